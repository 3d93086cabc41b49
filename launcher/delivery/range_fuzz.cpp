// Fuzzes the Range header parser and the multipart layout built from its ranges. Input: 8 bytes
// of content size, then the header value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "delivery/byte_ranges.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t raw;
  std::memcpy(&raw, data, 8);
  // Sizes up to 2^40 reach every branch and keep start + length far from overflow.
  const auto contentSize = static_cast<int64_t>(raw & ((uint64_t{1} << 40) - 1));
  std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);

  tavin::RangeResult r = tavin::parseRanges(header, contentSize);
  if (r.outcome != tavin::RangeOutcome::ranges) return 0;
  check(!r.ranges.empty());
  int64_t total = 0;
  for (const auto& br : r.ranges) {
    check(br.start >= 0 && br.length >= 0 && br.start + br.length <= contentSize);
    total += br.length;
  }
  // More bytes asked than there are means the whole content, never ranges.
  check(total <= contentSize);
  for (const auto& br : r.ranges)
    if (br.length > 0) check(!tavin::contentRange(br, contentSize).empty());
  if (r.ranges.size() > 1 && r.ranges.size() < 64) {
    std::string boundary(60, 'a');
    auto layout = tavin::multipartLayout(r.ranges, contentSize, boundary, "text/plain");
    int64_t length = static_cast<int64_t>(layout.tail().size()) + total;
    for (size_t i = 0; i < r.ranges.size(); ++i)
      length += static_cast<int64_t>(layout.partHead(i, r.ranges[i]).size());
    check(layout.length == length);
  }
  return 0;
}
