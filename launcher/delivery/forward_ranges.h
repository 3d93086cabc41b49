// Byte ranges from a source that is read forward only (a streamed, inflated pack entry), where a
// read before the last one starts again from the source's first byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.h"
#include "delivery/byte_ranges.h"

namespace tavin {

// The most bytes a set of ranges that steps back may ask of a forward-only source: they are
// collected in memory in one forward pass. A larger set is answered with the whole content.
inline constexpr int64_t kGatherLimit = int64_t{1} << 20;

// Whether the ranges, in the order asked, only ever move forward: each starts at or after the end
// of the one before, so sending them in turn reads the source in one forward pass.
bool movesForward(const std::vector<ByteRange>& ranges);

// The ranges' lengths added up.
int64_t totalLength(const std::vector<ByteRange>& ranges);

// The bytes of every range, read in one forward pass over the spans the ranges cover (a byte asked
// for twice is read once). Holds the spans' bytes (at most totalLength(ranges)) and one record a
// span, never one a range: a range asked for many times costs nothing more once gathered.
class GatheredRanges {
 public:
  // Reads the ranges of a Range header (see RangeWalk) from `src`; false when the source fails or
  // ends early.
  bool gather(ByteSource& src, std::string_view rangeHeader, int64_t size);

  // The bytes of a range that was gathered.
  std::string_view part(const ByteRange& r) const;

 private:
  struct Span {
    int64_t start, end;
    size_t at;  // where its bytes lie in bytes_
  };
  std::string bytes_;
  std::vector<Span> spans_;
};

}  // namespace tavin
