// HTTP dates: IMF-fixdate out; IMF-fixdate, RFC 850 and asctime in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavin {

// Seconds since the Unix epoch as IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string formatHTTPDate(int64_t unixSeconds);

// Any of the three HTTP date forms; nullopt for anything else. A two-digit year (the obsolete
// RFC 850 form) is the one in this century, unless that lies more than 50 years after `now`
// (seconds since the epoch): then it is the same year of the century before.
std::optional<int64_t> parseHTTPDate(std::string_view text, int64_t now);

// As above, against the current time.
std::optional<int64_t> parseHTTPDate(std::string_view text);

}  // namespace tavin
