#include "updater/install.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "paths.h"
#include "state.h"
#include "updater/build_info.h"

namespace tavin {
namespace {

// Removes the path with everything inside it; a failure leaves what could not be removed.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

bool validInstall(const std::string& dir) {
  struct stat st;
  if (::stat(joinPath(dir, "index.html").c_str(), &st) != 0) return false;
  return readBuildInfo(joinPath(dir, "build.json")).Build > 0;
}

void recoverInstall() {
  const std::string staging = joinPath(dataDir, "web.new");
  const std::string web = joinPath(dataDir, "web");
  const std::string old = joinPath(dataDir, "web.old");
  removeAll(staging);
  if (validInstall(web)) {
    removeAll(old);
  } else if (validInstall(old)) {
    removeAll(web);
    std::rename(old.c_str(), web.c_str());
  } else {
    removeAll(old);
  }
}

}  // namespace tavin
