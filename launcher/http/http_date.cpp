/*
 * Turns Unix seconds into HTTP date text and back. Parsing tries the three forms in turn; each
 * parser puts a fresh Cursor on the whole text and accepts it only when nothing is left over. The
 * fields then go through toUnix, which checks their ranges before daysFromCivil makes a day count
 * of them. Formatting runs the other way, from a day count through civilFromDays to names and
 * numbers.
 */
#include "http/http_date.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace tavin {
namespace {

constexpr std::array<std::string_view, 7> shortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other date.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, 0 for 1 March. For 6 November: (153 * 8 + 2) / 5 = 245 days in
  // the months before, plus 6 - 1, gives 250.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so negative day counts are lowered by 146096 first to round
  // down; the day within the 400-year era then stays in 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. Day 1460, the leap day ending the
  // fourth year, gives 1459 / 365 = 3; uncorrected it would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverse of the month formula in daysFromCivil: day 250 gives 1252 / 153 = 8, which is
  // November, and the day is 250 - 245 + 1 = 6.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// A small cursor over the text; every take* consumes on success only.
struct Cursor {
  std::string_view s;

  bool literal(std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly `width` digits, or 1..2 digits when width is 0.
  bool number(int width, int64_t& out) {
    size_t n = 0;
    size_t limit = width ? static_cast<size_t>(width) : 2;
    while (n < limit && n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || (width && n != static_cast<size_t>(width))) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = out * 10 + (s[i] - '0');
    s.remove_prefix(n);
    return true;
  }
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, unsigned* index = nullptr) {
    for (size_t i = 0; i < N; ++i)
      if (literal(names[i])) {
        if (index) *index = static_cast<unsigned>(i);
        return true;
      }
    return false;
  }
  bool clock(int64_t& h, int64_t& mi, int64_t& sec) {
    // Parts matched before a failure stay consumed; the parsers give up on the whole text in that
    // case.
    return number(2, h) && literal(":") && number(2, mi) && literal(":") && number(2, sec);
  }
};

std::optional<int64_t> toUnix(int64_t y, unsigned month, int64_t d, int64_t h, int64_t mi, int64_t sec) {
  // The month must already be 1..12, because daysInMonth indexes its table with it. The day is
  // checked before it is narrowed to unsigned, and a leap second (60) is refused.
  if (d < 1 || d > daysInMonth(y, month) || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return daysFromCivil(y, month, static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<int64_t> parseIMF(std::string_view text) {
  Cursor c{text};
  unsigned month = 0;
  int64_t d, y, h, mi, sec;
  // The weekday must be a known name but is not compared with the date. A long name such as
  // "Sunday" fails at the comma after "Sun", which leaves the text to the RFC 850 parser.
  if (!(c.name(shortDays) && c.literal(", ") && c.number(2, d) && c.literal(" ") && c.name(months, &month) &&
        c.literal(" ") && c.number(4, y) && c.literal(" ") && c.clock(h, mi, sec) && c.literal(" GMT") &&
        c.s.empty()))
    return std::nullopt;
  return toUnix(y, month + 1, d, h, mi, sec);
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<int64_t> parseRFC850(std::string_view text, int64_t now) {
  Cursor c{text};
  unsigned month = 0;
  int64_t d, y, h, mi, sec;
  if (!(c.name(longDays) && c.literal(", ") && c.number(2, d) && c.literal("-") && c.name(months, &month) &&
        c.literal("-") && c.number(2, y) && c.literal(" ") && c.clock(h, mi, sec) && c.literal(" GMT") &&
        c.s.empty()))
    return std::nullopt;
  // The latest year ending in these two digits that is not more than 50 years ahead of now,
  // compared as whole dates against now moved 50 years on.
  int64_t nowYear;
  unsigned nowMonth, nowDay;
  // Rounds down for times before 1970 too: -1 gives day -1, not day 0.
  const int64_t nowDays = now >= 0 ? now / 86400 : (now - 86399) / 86400;
  civilFromDays(nowDays, nowYear, nowMonth, nowDay);
  // 29 February moved on 50 years never lands in a leap year, so the limit falls back to the 28th.
  const unsigned limitDay = std::min(nowDay, daysInMonth(nowYear + 50, nowMonth));
  const int64_t limit = daysFromCivil(nowYear + 50, nowMonth, limitDay) * 86400 + (now - nowDays * 86400);
  const int64_t century = nowYear >= 0 ? nowYear / 100 * 100 : (nowYear - 99) / 100 * 100;
  // Tries the latest century first. With now in 2025, "94" gives 2194 and 2094, both past the
  // limit, then 1994. Years in which the date does not exist are passed over, so 29 February can
  // settle on an earlier century.
  for (int64_t year = century + 100 + y; year > century - 200; year -= 100) {
    auto t = toUnix(year, month + 1, d, h, mi, sec);
    if (t && *t <= limit) return t;
  }
  return std::nullopt;
}

// Sun Nov  6 08:49:37 1994
std::optional<int64_t> parseAsctime(std::string_view text) {
  Cursor c{text};
  unsigned month = 0;
  int64_t d, y, h, mi, sec;
  if (!(c.name(shortDays) && c.literal(" ") && c.name(months, &month) && c.literal(" "))) return std::nullopt;
  c.literal(" ");  // a one-digit day is padded with a space
  if (!(c.number(0, d) && c.literal(" ") && c.clock(h, mi, sec) && c.literal(" ") && c.number(4, y) &&
        c.s.empty()))
    return std::nullopt;
  return toUnix(y, month + 1, d, h, mi, sec);
}

}  // namespace

std::string formatHTTPDate(int64_t unixSeconds) {
  int64_t days = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  // The remainder takes the sign of the dividend, so -1 first gives day 0 and second -1; this
  // makes it day -1, second 86399.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // Adding 11, which is 4 + 7, sets day 0 to index 4 and keeps the sum positive for negative days:
  // day -1 gives 10 % 7 = 3, Wednesday.
  int64_t weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  char buf[64];
  // Passing data() to %s relies on the name tables holding views of whole string literals, which
  // end in a null byte.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", shortDays[weekday].data(), d,
                months[m - 1].data(), static_cast<long long>(y), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

// Only the RFC 850 form needs `now`; the other two carry four-digit years.
std::optional<int64_t> parseHTTPDate(std::string_view text, int64_t now) {
  if (auto t = parseIMF(text)) return t;
  if (auto t = parseRFC850(text, now)) return t;
  return parseAsctime(text);
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return parseHTTPDate(text, std::chrono::floor<std::chrono::seconds>(now).count());
}

}  // namespace tavin
