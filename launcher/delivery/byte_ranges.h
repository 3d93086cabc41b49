// The Range header: parsing "bytes=" ranges against a content size, and the multipart body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavin {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeOutcome {
  ranges,     // `ranges` holds the ranges to send, in the order asked
  whole,      // send the whole content with 200 (empty content, or more asked than there is)
  invalid,    // 416 "invalid range"
  noOverlap,  // 416 "invalid range: failed to overlap", Content-Range bytes */size
};

struct RangeResult {
  RangeOutcome outcome = RangeOutcome::whole;
  std::vector<ByteRange> ranges;
};

RangeResult parseRanges(std::string_view header, int64_t size);

// What parseRanges decides, without holding the ranges: a request of many small ranges keeps only
// its head (whose bytes the head budget counts), and the ranges are read from it again as they
// are sent (RangeWalk).
struct RangeSummary {
  RangeOutcome outcome = RangeOutcome::whole;
  size_t count = 0;     // ranges to send
  ByteRange first;      // the first of them
  int64_t total = 0;    // their lengths added up
  bool forward = true;  // each starts at or after the end of the one before (movesForward)
};
RangeSummary summarizeRanges(std::string_view header, int64_t size);

// The ranges of a header that summarizeRanges found to hold ranges, in the order asked.
class RangeWalk {
 public:
  RangeWalk(std::string_view header, int64_t size);
  // The next range; false after the last.
  bool next(ByteRange& r);

 private:
  std::string_view rest_;
  int64_t size_;
  bool done_ = false;
};

// "bytes FIRST-LAST/SIZE"
std::string contentRange(const ByteRange& r, int64_t size);

// A multipart/byteranges body: its length, known before any byte is sent, and each part's head,
// made only when that part is sent (a request for many small ranges holds no head in advance).
struct MultipartLayout {
  std::string boundary;
  std::string contentType;
  int64_t size = 0;    // the content's
  int64_t length = 0;  // the whole body

  // Everything before the bytes of part `index`, which is `range`.
  std::string partHead(size_t index, const ByteRange& range) const;
  // CRLF "--" boundary "--" CRLF
  std::string tail() const;
};

MultipartLayout multipartLayout(const std::vector<ByteRange>& ranges, int64_t size, std::string_view boundary,
                                std::string_view contentType);
// The same for the ranges of a Range header, read from it (RangeWalk).
MultipartLayout multipartLayout(std::string_view header, int64_t size, std::string_view boundary,
                                std::string_view contentType);

// 60 lower-case hex characters from 30 random bytes.
std::string randomBoundary();

}  // namespace tavin
