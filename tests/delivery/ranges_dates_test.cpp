/*
 * Checks byte-range requests and HTTP dates by running tables of inputs against exact expected
 * results. Each range header goes through the parser that collects ranges and the summary that
 * doesn't; where ranges are expected, the walk and both ways of computing a multipart layout are
 * compared as well, so these paths must agree. The multipart tests then pin the framing text and
 * the boundary's form. The date tests start with a round trip, go on to accepted and refused
 * spellings, and end with two-digit years, where the current time is passed in so that the results
 * are fixed.
 */
#include <gtest/gtest.h>

#include <set>

#include "delivery/byte_ranges.h"
#include "http/http_date.h"

namespace tavin {
namespace {

using R = std::vector<ByteRange>;
using O = RangeOutcome;

// Four outcomes are kept apart. A syntax error anywhere is invalid; valid pieces that all lie past
// the end are noOverlap; an empty list, empty content or a request for more bytes than exist is
// whole. So "bytes=0-,0-" asks 20 bytes of 10 and gives whole, while "bytes=-20" is cut to exactly
// 10 and stays a range.
TEST(ParseRanges, Table) {
  struct {
    const char* header;
    int64_t size;
    RangeOutcome outcome;
    // Pairs of start and length, not first and last byte: "bytes=3-100" of 10 bytes is {3, 7},
    // which is bytes 3 to 9.
    R ranges;
  } cases[] = {
      {"bytes=0-0", 10, O::ranges, {{0, 1}}},
      {"bytes=-5", 10, O::ranges, {{5, 5}}},
      {"bytes=-20", 10, O::ranges, {{0, 10}}},
      {"bytes=5-", 10, O::ranges, {{5, 5}}},
      {"bytes=3-100", 10, O::ranges, {{3, 7}}},
      {"bytes= 1 - 2 ,\t4-4 ,, ", 10, O::ranges, {{1, 2}, {4, 1}}},
      {"bytes=8-9,0-1", 10, O::ranges, {{8, 2}, {0, 2}}},
      {"bytes=20-30,2-3", 10, O::ranges, {{2, 2}}},
      {"bytes=0-,0-", 10, O::whole, {}},
      {"bytes=0-5,3-9", 10, O::whole, {}},  // 13 bytes asked of 10
      {"bytes=", 10, O::whole, {}},
      {"bytes=10-", 10, O::noOverlap, {}},
      {"bytes=100-,20-30", 10, O::noOverlap, {}},
      {"bytes=100-", 0, O::whole, {}},
      {"items=0-5", 10, O::invalid, {}},
      {"Bytes=0-5", 10, O::invalid, {}},
      {"bytes=a-b", 10, O::invalid, {}},
      {"bytes=5", 10, O::invalid, {}},
      {"bytes=-", 10, O::invalid, {}},
      {"bytes=--5", 10, O::invalid, {}},
      {"bytes=5-3", 10, O::invalid, {}},
      {"bytes=+1-2", 10, O::invalid, {}},
      {"bytes=0-0,x", 10, O::invalid, {}},  // one bad piece spoils the value
      {"bytes=100-,x", 10, O::invalid, {}},
      // A suffix of no bytes overlaps nothing; on empty content every piece is dropped.
      {"bytes=-0", 26, O::noOverlap, {}},
      {"bytes=-0,2-3", 26, O::ranges, {{2, 2}}},
      {"bytes=-0", 0, O::whole, {}},
      {"bytes=-5", 0, O::whole, {}},
      // Numbers beyond 64 bits are large numbers, not syntax errors.
      {"bytes=0-99999999999999999999", 26, O::ranges, {{0, 26}}},
      {"bytes=-99999999999999999999", 26, O::ranges, {{0, 26}}},
      {"bytes=99999999999999999999-", 26, O::noOverlap, {}},
      {"bytes=9223372036854775807-9223372036854775807", 26, O::noOverlap, {}},
      {"bytes=99999999999999999999-5", 26, O::noOverlap, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    RangeResult r = parseRanges(c.header, c.size);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.ranges, c.ranges);
    // The summary decides alike without holding the ranges, and the walk gives them again.
    const RangeSummary s = summarizeRanges(c.header, c.size);
    EXPECT_EQ(s.outcome, c.outcome);
    // The other outcomes have no ranges, and front() on an empty vector below would be undefined.
    if (c.outcome != O::ranges) continue;
    EXPECT_EQ(s.count, c.ranges.size());
    EXPECT_EQ(s.first, c.ranges.front());
    int64_t total = 0;
    bool forward = true;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      total += c.ranges[i].length;
      // Touching ranges still count as forward. For "8-9,0-1" the second start 0 lies before 8 +
      // 2, so forward turns false; for "1-2,4-4" 4 is not below 3 and it stays true.
      if (i > 0 && c.ranges[i].start < c.ranges[i - 1].start + c.ranges[i - 1].length) forward = false;
    }
    EXPECT_EQ(s.total, total);
    EXPECT_EQ(s.forward, forward);
    R walked;
    RangeWalk walk(c.header, c.size);
    for (ByteRange one; walk.next(one);) walked.push_back(one);
    EXPECT_EQ(walked, c.ranges);
    // The layout built straight from the header must promise the same length as the one built from
    // the parsed list.
    EXPECT_EQ(multipartLayout(c.header, c.size, "b", "t/x").length,
              multipartLayout(c.ranges, c.size, "b", "t/x").length);
  }
}

TEST(Multipart, LengthMatchesLayout) {
  R ranges = {{0, 1}, {2, 2}, {9, 1}};
  MultipartLayout l = multipartLayout(ranges, 10, "b", "t/x");
  // The last byte is inclusive here, so {0, 1} is written 0-0. Only the first head starts without
  // a line break; later heads and the tail begin with one, which ends the part body before them.
  EXPECT_EQ(l.partHead(0, ranges[0]), "--b\r\nContent-Range: bytes 0-0/10\r\nContent-Type: t/x\r\n\r\n");
  EXPECT_EQ(l.partHead(1, ranges[1]), "\r\n--b\r\nContent-Range: bytes 2-3/10\r\nContent-Type: t/x\r\n\r\n");
  EXPECT_EQ(l.tail(), "\r\n--b--\r\n");
  // The 4 is the content itself, 1 + 2 + 1 bytes; heads and tail make up the rest of the length.
  int64_t sum = 4 + static_cast<int64_t>(l.tail().size());
  for (size_t i = 0; i < ranges.size(); ++i) sum += static_cast<int64_t>(l.partHead(i, ranges[i]).size());
  EXPECT_EQ(l.length, sum);
}

TEST(Multipart, BoundaryIsFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string b = randomBoundary();
    EXPECT_EQ(b.size(), 60u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    seen.insert(b);
  }
  // The set drops duplicates, so a size of 4 means that no two boundaries were equal.
  EXPECT_EQ(seen.size(), 4u);
}

TEST(HTTPDate, Format) {
  struct {
    int64_t t;
    const char* text;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},    {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatHTTPDate(c.t), c.text);
    // Each text must also read back to the same second, including the one before 1970 and the last
    // one with a four-digit year.
    EXPECT_EQ(parseHTTPDate(c.text), c.t) << c.text;
  }
}

// The weekday must be a known name but is not compared with the date: 16 November 1994 was a
// Wednesday, yet "Sun Nov 16" is accepted, while "Xyz" is refused.
TEST(HTTPDate, ParseForms) {
  struct {
    const char* text;
    std::optional<int64_t> t;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHTTPDate(c.text), c.t) << c.text;
}

// The year is taken from the century that puts it at most 50 years after now, to the second. Seen
// from 2070, "10" is 2110, 40 years ahead, but "30" would be 60 years ahead as 2130 and so becomes
// 2030. The 29 February case is seen from the start of 2101.
TEST(HTTPDate, TwoDigitYearsAreNeverMoreThan50YearsAhead) {
  const int64_t now = 1750000000;  // Sun, 15 Jun 2025 15:06:40 GMT
  struct {
    const char* text;
    int64_t now;
    std::optional<int64_t> t;
  } cases[] = {
      {"Thursday, 01-Jan-70 00:00:00 GMT", now, 3155760000},  // 2070
      {"Saturday, 01-Jan-00 00:00:00 GMT", now, 946684800},   // 2000
      {"Sunday, 06-Nov-94 08:49:37 GMT", now, 784111777},     // 1994
      {"Saturday, 15-Jun-75 15:06:40 GMT", now, 3327836800},  // exactly 50 years ahead: 2075
      {"Sunday, 15-Jun-75 15:06:41 GMT", now, 172076801},     // one second more: 1975
      {"Thursday, 01-Jan-70 00:00:00 GMT", 3155760000, 3155760000},
      {"Wednesday, 01-Jan-10 00:00:00 GMT", 3155760000, 4417977600},  // seen in 2070: 2110
      {"Tuesday, 01-Jan-30 00:00:00 GMT", 3155760000, 1893456000},    // seen in 2070: 2030
      {"Monday, 01-Jan-99 00:00:00 GMT", 3155760000, 4070908800},     // seen in 2070: 2099
      {"Tuesday, 29-Feb-00 00:00:00 GMT", 4133980800, 951782400},     // 2100 has no 29 Feb: 2000
      {"Thursday, 31-Nov-00 00:00:00 GMT", now, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHTTPDate(c.text, c.now), c.t) << c.text << " at " << c.now;
}

}  // namespace
}  // namespace tavin
