// Fuzzes content sniffing and the extension helpers that see request paths.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery/media_types.h"
#include "delivery/sniff.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string type = tavin::sniffContentType(bytes);
  check(!type.empty());
  // Only the first 512 bytes decide.
  if (size > 512) check(tavin::sniffContentType(bytes.substr(0, 512)) == type);

  std::string_view ext = tavin::extensionOfName(bytes);
  check(ext.empty() ||
        (ext.front() == '.' && bytes.ends_with(ext) && ext.find('/') == std::string_view::npos));

  std::string lower = tavin::lowerExtension(bytes);
  // Lower-casing is idempotent, also on text that is not valid UTF-8.
  check(tavin::lowerExtension(lower) == lower);
  return 0;
}
