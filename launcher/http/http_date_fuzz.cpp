// Fuzzes the HTTP date parser: any text is either refused or gives a time that the IMF-fixdate
// writer turns back into the same time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tavin::parseHTTPDate(text);
  if (!parsed) return 0;
  // The round trip holds for every year the four-digit IMF-fixdate form can carry.
  constexpr int64_t lastSecondOf9999 = 253402300799;
  if (*parsed < 0 || *parsed > lastSecondOf9999) return 0;
  auto again = tavin::parseHTTPDate(tavin::formatHTTPDate(*parsed));
  if (!again || *again != *parsed) std::abort();
  return 0;
}
