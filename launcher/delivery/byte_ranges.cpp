/*
 * Turns a Range header and a content size into byte ranges, and computes the multipart body that
 * carries them. parsePiece judges one comma-separated piece; parseRanges collects the results in a
 * vector, summarizeRanges keeps only their count, sum and order, and RangeWalk reads the header
 * again to hand the ranges out one by one. A walk therefore belongs after a summary whose outcome
 * is ranges, with the same header and size. multipartLayout adds up the body's length in advance,
 * so its arithmetic must stay in step with the text that partHead and tail produce.
 */
#include "delivery/byte_ranges.h"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "base/text.h"

namespace tavin {
namespace {

// A non-negative decimal integer, digits only. A number too large for int64 is still a number:
// it saturates at the largest one, which lies beyond any content.
std::optional<int64_t> parseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr int64_t largest = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The test comes before the multiplication, so nothing overflows: at v = 922337203685477580
    // the digit 7 still fits and 8 saturates. A saturated v stays at the largest value, but the
    // loop goes on, so a later character that is no digit still makes the text invalid.
    v = v > (largest - (c - '0')) / 10 ? largest : v * 10 + (c - '0');
  }
  return v;
}

// A dropped piece selects no byte of this content and is left out; an invalid one spoils the whole
// header.
enum class Piece { range, dropped, invalid };

// One trimmed, non-empty piece of the Range value.
Piece parsePiece(std::string_view piece, int64_t size, ByteRange& r) {
  // Splits at the first dash. A second one ends up in the last part, where parseCount refuses it.
  // The caller may use r only after Piece::range, since "5-2" sets r.start before it is refused.
  size_t dash = piece.find('-');
  if (dash == std::string_view::npos) return Piece::invalid;
  std::string_view first = trimSpace(piece.substr(0, dash));
  std::string_view last = trimSpace(piece.substr(dash + 1));
  if (first.empty()) {
    // -N: the last N bytes, all of them when N exceeds the size. No bytes at all (-0, or any
    // suffix of empty content) overlap nothing, like a start beyond the end.
    auto n = parseCount(last);
    if (!n) return Piece::invalid;
    if (*n == 0 || size == 0) return Piece::dropped;
    // With size 100, "-30" gives start 70 and length 30, and "-500" gives start 0 and length 100.
    r.start = size - std::min(*n, size);
    r.length = size - r.start;
    return Piece::range;
  }
  auto f = parseCount(first);
  if (!f) return Piece::invalid;
  if (*f >= size) return Piece::dropped;  // begins beyond the content: no overlap
  r.start = *f;
  if (last.empty()) {
    r.length = size - r.start;
    return Piece::range;
  }
  auto l = parseCount(last);
  if (!l || *l < *f) return Piece::invalid;
  // With size 100, "90-200" gives 99 - 90 + 1 = 10 bytes. Cutting the end to size - 1 first also
  // keeps a saturated end from overflowing at the + 1.
  r.length = std::min(*l, size - 1) - r.start + 1;
  return Piece::range;
}

}  // namespace

// The prefix is matched exactly, letter case included. Empty pieces between commas are skipped,
// and a header with no other pieces ends as whole.
RangeResult parseRanges(std::string_view header, int64_t size) {
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return {RangeOutcome::invalid, {}};
  RangeResult result;
  bool dropped = false;
  std::string_view rest = header.substr(prefix.size());
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = trimSpace(rest.substr(0, comma));
    if (!piece.empty()) {
      ByteRange r;
      switch (parsePiece(piece, size, r)) {
        case Piece::range:
          result.ranges.push_back(r);
          break;
        case Piece::dropped:
          dropped = true;
          break;
        case Piece::invalid:
          return {RangeOutcome::invalid, {}};
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Dropped pieces matter only when no range is left: with size 100, "0-9,200-300" simply yields
  // the first range.
  if (result.ranges.empty() && dropped)
    return {size == 0 ? RangeOutcome::whole : RangeOutcome::noOverlap, {}};
  // More bytes asked for than there are: send everything once instead.
  int64_t sum = 0;
  for (const ByteRange& r : result.ranges) {
    sum += r.length;
    if (sum > size) return {RangeOutcome::whole, {}};
  }
  result.outcome = result.ranges.empty() ? RangeOutcome::whole : RangeOutcome::ranges;
  return result;
}

namespace {
// The other fields keep their defaults, so figures gathered before the outcome was settled do not
// reach the caller.
RangeSummary outcomeOnly(RangeOutcome outcome) {
  RangeSummary s;
  s.outcome = outcome;
  return s;
}
RangeSummary invalidSummary() {
  return outcomeOnly(RangeOutcome::invalid);
}
}  // namespace

// Has to reach the same outcome as parseRanges for each header and size, so a change to the rules
// in one belongs in the other too.
RangeSummary summarizeRanges(std::string_view header, int64_t size) {
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return invalidSummary();
  RangeSummary s;
  bool dropped = false, tooMuch = false;
  int64_t end = 0;
  std::string_view rest = header.substr(prefix.size());
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = trimSpace(rest.substr(0, comma));
    if (!piece.empty()) {
      ByteRange r;
      switch (parsePiece(piece, size, r)) {
        case Piece::range:
          if (s.count == 0) s.first = r;
          // Compared with the end of the range just before, not the furthest end so far.
          // "0-9,10-19" moves forward; "20-29,0-9" does not, because 0 lies below 30.
          if (s.count > 0 && r.start < end) s.forward = false;
          end = r.start + r.length;
          ++s.count;
          // Lengths never exceed the size, so the sum stays in range until it passes the size.
          if (!tooMuch) {
            s.total += r.length;
            // The loop goes on after this is set, because an invalid piece further along still
            // turns the whole header invalid.
            tooMuch = s.total > size;
          }
          break;
        case Piece::dropped:
          dropped = true;
          break;
        case Piece::invalid:
          return invalidSummary();
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (s.count == 0 && dropped) return outcomeOnly(size == 0 ? RangeOutcome::whole : RangeOutcome::noOverlap);
  if (tooMuch || s.count == 0) return outcomeOnly(RangeOutcome::whole);
  s.outcome = RangeOutcome::ranges;
  return s;
}

// Keeps a view of the header, so the header's text must outlive the walk. A header without the
// prefix gives a walk that is over at once.
RangeWalk::RangeWalk(std::string_view header, int64_t size) : size_(size) {
  constexpr std::string_view prefix = "bytes=";
  done_ = !header.starts_with(prefix);
  if (!done_) rest_ = header.substr(prefix.size());
}

bool RangeWalk::next(ByteRange& r) {
  while (!done_) {
    const size_t comma = rest_.find(',');
    const std::string_view piece = trimSpace(rest_.substr(0, comma));
    if (comma == std::string_view::npos) {
      // Noted before the last piece is parsed, so that piece is still returned and the following
      // call ends the walk.
      done_ = true;
    } else {
      rest_.remove_prefix(comma + 1);
    }
    // Dropped and invalid pieces are passed over alike, with no error reported; the summary has to
    // rule out invalid ones beforehand. r means something only when true is returned.
    if (!piece.empty() && parsePiece(piece, size_, r) == Piece::range) return true;
  }
  return false;
}

// The header names the last byte itself, hence the - 1: start 90, length 10 and size 100 give
// "bytes 90-99/100". The length must be at least 1, which parsePiece ensures for the ranges it
// accepts.
std::string contentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string MultipartLayout::partHead(size_t index, const ByteRange& range) const {
  // The line break before a later boundary ends the bytes of the previous part; the first part has
  // nothing before it to end.
  std::string head = index == 0 ? "--" : "\r\n--";
  head.append(boundary);
  head += "\r\nContent-Range: " + contentRange(range, size) + "\r\nContent-Type: ";
  head.append(contentType);
  head += "\r\n\r\n";
  return head;
}

std::string MultipartLayout::tail() const {
  return "\r\n--" + boundary + "--\r\n";
}

MultipartLayout multipartLayout(const std::vector<ByteRange>& ranges, int64_t size, std::string_view boundary,
                                std::string_view contentType) {
  MultipartLayout layout{std::string(boundary), std::string(contentType), size, 0};
  // Each part's head is the same text but for its first line break and its Content-Range.
  const auto fixed = static_cast<int64_t>(boundary.size() + contentType.size() +
                                          std::string_view("\r\n--"
                                                           "\r\nContent-Range: "
                                                           "\r\nContent-Type: "
                                                           "\r\n\r\n")
                                              .size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const int64_t rangeText = static_cast<int64_t>(contentRange(ranges[i], size).size());
    // The 2 taken off for the first part is the line break that partHead leaves out at index 0.
    layout.length += fixed - (i == 0 ? 2 : 0) + rangeText + ranges[i].length;
  }
  layout.length += static_cast<int64_t>(layout.tail().size());
  return layout;
}

MultipartLayout multipartLayout(std::string_view header, int64_t size, std::string_view boundary,
                                std::string_view contentType) {
  MultipartLayout layout = multipartLayout(std::vector<ByteRange>{}, size, boundary, contentType);
  // The call above, given no ranges, has already counted the tail. Starting again from 0 keeps it
  // from being counted twice, since it is added after the walk.
  layout.length = 0;
  const auto fixed = static_cast<int64_t>(boundary.size() + contentType.size() +
                                          std::string_view("\r\n--"
                                                           "\r\nContent-Range: "
                                                           "\r\nContent-Type: "
                                                           "\r\n\r\n")
                                              .size());
  RangeWalk walk(header, size);
  ByteRange r;
  for (bool first = true; walk.next(r); first = false) {
    layout.length += fixed - (first ? 2 : 0) + static_cast<int64_t>(contentRange(r, size).size()) + r.length;
  }
  layout.length += static_cast<int64_t>(layout.tail().size());
  return layout;
}

std::string randomBoundary() {
  unsigned char bytes[30];
  // RAND_bytes returns 1 on success. Anything else throws, so a boundary is never made from bytes
  // that were not filled in.
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("no random bytes for a multipart boundary");
  return lowerHex(bytes);
}

}  // namespace tavin
