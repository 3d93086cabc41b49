// Fuzzes the build.json decoder and the member-name matcher it shares with the manifest reader.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "updater/build_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tavin::buildInfo info = tavin::decodeBuildInfo(text);
  // Decoding reads nothing but its input: the same text always gives the same record.
  if (!(tavin::decodeBuildInfo(text) == info)) std::abort();

  static constexpr std::array<std::string_view, 3> names{"app", "version", "build"};
  int index = tavin::matchMember(text, names);
  if (index < -1 || index >= static_cast<int>(names.size())) std::abort();
  if (index >= 0 && text.size() > 3 * names[index].size()) std::abort();  // a fold never triples a name
  return 0;
}
