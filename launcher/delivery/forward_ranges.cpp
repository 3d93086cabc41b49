#include "delivery/forward_ranges.h"

#include <algorithm>
#include <cstdio>

namespace tavin {

bool movesForward(const std::vector<ByteRange>& ranges) {
  int64_t end = 0;
  for (const ByteRange& r : ranges) {
    if (r.start < end) return false;
    end = r.start + r.length;
  }
  return true;
}

int64_t totalLength(const std::vector<ByteRange>& ranges) {
  int64_t sum = 0;
  for (const ByteRange& r : ranges) sum += r.length;
  return sum;
}

bool GatheredRanges::gather(ByteSource& src, const std::vector<ByteRange>& ranges) {
  // The ranges by start, merged into spans that neither overlap nor touch, in file order.
  std::vector<size_t> order(ranges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  struct Span {
    int64_t start, end;
    size_t at;  // where its bytes lie in bytes_
  };
  std::vector<Span> spans;
  size_t held = 0;
  at_.assign(ranges.size(), 0);
  length_.assign(ranges.size(), 0);
  for (size_t i : order) {
    const ByteRange& r = ranges[i];
    const int64_t end = r.start + r.length;
    if (spans.empty() || r.start > spans.back().end) {
      spans.push_back({r.start, end, held});
    } else {
      spans.back().end = std::max(spans.back().end, end);
    }
    Span& s = spans.back();
    held = s.at + size_t(s.end - s.start);
    at_[i] = s.at + size_t(r.start - s.start);
    length_[i] = size_t(r.length);
  }
  bytes_.resize(held);
  for (const Span& s : spans) {
    if (src.seek(s.start, SEEK_SET) != s.start) return false;
    for (int64_t done = 0; done < s.end - s.start;) {
      const int64_t got = src.read(bytes_.data() + s.at + done, s.end - s.start - done);
      if (got <= 0) return false;
      done += got;
    }
  }
  return true;
}

}  // namespace tavin
