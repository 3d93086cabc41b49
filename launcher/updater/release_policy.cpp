/*
 * Judges app entries and answers which build an install gets, without touching files or the
 * network. releaseProblem comes first: chooseRelease calls it before channelOf and offeredRelease,
 * which therefore work on entries whose shares, build numbers and names have been checked.
 * channelOf then gathers a channel's build and its staged one, rolloutBucket turns the install's
 * id into a number, and offeredRelease compares that number with the share. Problems travel back
 * as plain text, the first one found ending the check.
 */
#include "updater/release_policy.h"

#include <ctime>

#include "base/sha256.h"

namespace tavin {
namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The next number of a version from `pos` on, moving `pos` past it and its dot; 0 past the end.
int64_t nextNumber(std::string_view v, size_t& pos) {
  int64_t n = 0;
  for (; pos < v.size() && v[pos] != '.'; ++pos) n = n < 1'000'000'000 ? n * 10 + (v[pos] - '0') : n;
  if (pos < v.size()) ++pos;
  return n;
}

std::string buildName(const releaseEntry& r) {
  return "build " + std::to_string(r.Build);
}

// `staged` decides whether a share is required; a channel's own build passes whatever its share
// says. The missing share must be caught before the range test, which dereferences it.
std::optional<std::string> problemOf(const releaseEntry& r, bool staged) {
  if (r.Notes.size() > kMaxNotesBytes) {
    return "the notes of " + buildName(r) + " are " + std::to_string(r.Notes.size()) + " bytes; at most " +
           std::to_string(kMaxNotesBytes) + " are allowed";
  }
  if (r.MinimumBuild < 0 || r.MinimumBuild > r.Build) {
    return "the minimum build " + std::to_string(r.MinimumBuild) + " of " + buildName(r) +
           " is not between 0 and the build offered";
  }
  if (!r.MinimumLauncher.empty() && !isLauncherVersion(r.MinimumLauncher)) {
    return "the minimum launcher version \"" + r.MinimumLauncher + "\" of " + buildName(r) +
           " is not a version such as 1.2.0";
  }
  if (staged && !r.Share) return "the staged " + buildName(r) + " has no share";
  if (staged && (*r.Share < 0 || *r.Share > kFullShare)) {
    return "the share of " + buildName(r) + " is " + std::to_string(*r.Share) + "; a share is 0 to " +
           std::to_string(kFullShare);
  }
  return std::nullopt;
}

std::optional<std::string> problemOf(const channelOffer& c, std::string_view channel) {
  if (auto p = problemOf(c.release, false)) return p;
  if (!c.staged) return std::nullopt;
  if (auto p = problemOf(*c.staged, true)) return p;
  // Equal numbers are refused too: a staged build 12 beside a build 12 would leave nothing to roll
  // out.
  if (c.staged->Build <= c.release.Build) {
    return "the staged " + buildName(*c.staged) + " of the channel \"" + std::string(channel) +
           "\" is not newer than its " + buildName(c.release);
  }
  return std::nullopt;
}

}  // namespace

bool isChannelName(std::string_view name) {
  if (name.empty() || name.size() > kMaxChannelBytes) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = digit(c) || (c >= 'a' && c <= 'z');
    // The punctuation is accepted only after the first character, so "beta-2" passes and "-beta"
    // does not.
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

bool isLauncherVersion(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  // Starts false and ends as the result, so a dot at the start, a second dot in a row and a dot at
  // the end are all refused.
  bool afterDigit = false;
  for (const char c : version) {
    if (c == '.' && !afterDigit) return false;
    if (c != '.' && !digit(c)) return false;
    afterDigit = c != '.';
  }
  return afterDigit;
}

// Runs until both texts are used up. For "1.10" and "1.9" the first numbers tie, then 10 beats 9
// and the answer is 1, where comparing characters would say the opposite.
int compareVersions(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    const int64_t x = nextNumber(a, i), y = nextNumber(b, j);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<int64_t> parseManifestTime(std::string_view t) {
  // 2026-12-18T06:00:00Z
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    if (kShape[i] == 'd' ? !digit(t[i]) : t[i] != kShape[i]) return std::nullopt;
  }
  const auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm rewrites tm in normal form, so the fields as given are kept for comparison. Hour 24
  // comes back as hour 0 of the next day and is refused. The year needs no test, as it cannot
  // carry without the month changing.
  const std::tm asked = tm;
  const time_t secs = timegm(&tm);
  // timegm carries a day 31 of a 30-day month over: such a date is no date.
  if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon || tm.tm_hour != asked.tm_hour ||
      tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec)
    return std::nullopt;
  return int64_t(secs);
}

std::string formatManifestTime(int64_t unixSeconds) {
  const auto t = time_t(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Takes the first 16 hex digits of the digest, exactly the 64 bits n can hold, and reduces them to
// 0 to 9999. The hashed text, id, slash, build, must stay as it is: another form would move
// installs to other buckets in the middle of a rollout.
int64_t rolloutBucket(std::string_view installID, int64_t build) {
  Sha256 digest;
  digest.update(installID);
  digest.update("/" + std::to_string(build));
  const std::string hex = digest.hex();
  uint64_t n = 0;
  for (size_t i = 0; i < 16 && i < hex.size(); ++i)
    n = n * 16 + uint64_t(digit(hex[i]) ? hex[i] - '0' : hex[i] - 'a' + 10);
  return int64_t(n % uint64_t(kFullShare));
}

std::optional<channelOffer> channelOf(const appEntry& app, std::string_view channel) {
  if (channel == kMainChannel) {
    // The app's own fields are listed by position, so this must follow the order in which
    // releaseEntry declares them.
    return channelOffer{
        releaseEntry{
            app.Version, app.Build, app.Platforms, app.Notes, app.MinimumBuild, app.MinimumLauncher, {}},
        app.Staged};
  }
  const auto c = app.Channels.find(std::string(channel));
  if (c == app.Channels.end()) return std::nullopt;
  return channelOffer{c->second.Release, c->second.Staged};
}

// The result refers into `offer`, which must outlive it. With a share of 2500, bucket 2499 gets
// the staged build, while 2500 and -1 get the channel's own.
const releaseEntry& offeredRelease(const channelOffer& offer, int64_t bucket) {
  if (offer.staged && bucket >= 0 && bucket < offer.staged->Share.value_or(0)) return *offer.staged;
  return offer.release;
}

std::optional<std::string> releaseProblem(const appEntry& app, bool dated) {
  if (dated) {
    const auto issued = parseManifestTime(app.Issued), expires = parseManifestTime(app.Expires);
    if (!app.Issued.empty() && !issued)
      return "its date of issue \"" + app.Issued + "\" is not a date such as 2026-12-18T06:00:00Z";
    if (!app.Expires.empty() && !expires)
      return "its expiry \"" + app.Expires + "\" is not a date such as 2026-12-18T06:00:00Z";
    if (issued && expires && *expires <= *issued)
      return "it expires (" + app.Expires + ") before it was issued (" + app.Issued + ")";
  }
  // The main channel is always found, so the dereference holds.
  if (auto p = problemOf(*channelOf(app, kMainChannel), kMainChannel)) return p;
  for (const auto& [name, channel] : app.Channels) {
    // channelOf answers the main name from the app's own fields, so an entry under that name could
    // never be reached. One bad channel refuses the whole app entry, whichever channel the install
    // follows.
    if (!isChannelName(name) || name == kMainChannel) {
      return "\"" + name + "\" cannot name a channel (lower-case letters, digits, '.', '_' and '-'; not \"" +
             std::string(kMainChannel) + "\", the app's own)";
    }
    if (auto p = problemOf(channelOffer{channel.Release, channel.Staged}, name)) return p;
  }
  return std::nullopt;
}

}  // namespace tavin
