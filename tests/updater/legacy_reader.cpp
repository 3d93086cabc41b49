// How launchers built before channels, stages, notes and dates read updates.json: the manifest
// decoder of that time (compiled from the repository's history, see CMakeLists.txt) and their rule
// for the build on offer, the app's "win" platform with a base beginning with "/". Prints
// "build N base B" for `app` in the manifest file, or "unavailable", or "unreadable".
#include <fstream>
#include <iostream>
#include <sstream>

#include "updater/manifest.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: legacy-manifest-reader UPDATES_JSON APP\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const auto manifest = tavin::decodeManifest(text.str());
  if (!manifest) {
    std::cout << "unreadable\n";
    return 0;
  }
  const auto app = manifest->find(argv[2]);
  if (app != manifest->end()) {
    const auto win = app->second.Platforms.find("win");
    if (win != app->second.Platforms.end() && win->second.Base.starts_with("/")) {
      std::cout << "build " << app->second.Build << " base " << win->second.Base << "\n";
      return 0;
    }
  }
  std::cout << "unavailable\n";
  return 0;
}
