#include "delivery/forward_ranges.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>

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

bool GatheredRanges::gather(ByteSource& src, std::string_view rangeHeader, int64_t size) {
  // The ranges merged as they are read into spans that neither overlap nor touch, in file order:
  // what is held grows with the spans, not with the ranges (a piece asked for again costs nothing).
  {
    std::map<int64_t, int64_t> merged;  // start -> end
    RangeWalk walk(rangeHeader, size);
    for (ByteRange r; walk.next(r);) {
      int64_t start = r.start, end = r.start + r.length;
      auto it = merged.upper_bound(start);
      if (it != merged.begin() && std::prev(it)->second >= start) {
        --it;
        start = it->first;
        end = std::max(end, it->second);
        it = merged.erase(it);
      }
      while (it != merged.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = merged.erase(it);
      }
      merged.emplace_hint(it, start, end);
    }
    spans_.reserve(merged.size());
    for (const auto& [start, end] : merged) spans_.push_back({start, end, 0});
  }
  size_t held = 0;
  for (Span& s : spans_) {
    s.at = held;
    held += size_t(s.end - s.start);
  }
  bytes_.resize(held);
  for (const Span& s : spans_) {
    if (src.seek(s.start, SEEK_SET) != s.start) return false;
    for (int64_t done = 0; done < s.end - s.start;) {
      const int64_t got = src.read(bytes_.data() + s.at + done, s.end - s.start - done);
      if (got <= 0) return false;
      done += got;
    }
  }
  return true;
}

std::string_view GatheredRanges::part(const ByteRange& r) const {
  // The last span that starts at or before the range: the one that holds it.
  auto it = std::upper_bound(spans_.begin(), spans_.end(), r.start,
                             [](int64_t start, const Span& s) { return start < s.start; });
  if (it == spans_.begin()) return {};
  --it;
  return std::string_view(bytes_).substr(it->at + size_t(r.start - it->start), size_t(r.length));
}

}  // namespace tavin
