// The vendor's rules for what an install is offered: channels, a staged build's share of installs
// with the channel's build as the fallback, the builds and launcher versions a release requires,
// its notes, and the dates of a signed manifest. Pure rules: bytes and numbers in, answers out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/manifest.h"

namespace tavin {

// The channel an app entry's own build is offered in; other channels are under "channels".
inline constexpr std::string_view kMainChannel = "stable";
// A share is in basis points: kFullShare offers a staged build to every install, 0 holds it.
inline constexpr int64_t kFullShare = 10000;
inline constexpr size_t kMaxNotesBytes = 4000;
inline constexpr size_t kMaxChannelBytes = 64;

// A channel's name: lower-case ASCII letters and digits, '.', '_' and '-', the first a letter or
// digit, at most kMaxChannelBytes bytes.
bool isChannelName(std::string_view name);

// A launcher version: decimal numbers joined by dots ("1", "1.4.2").
bool isLauncherVersion(std::string_view version);
// Negative, 0 or positive as a is older than, the same as or newer than b, number by number (a
// missing number counts as 0: "1.2" is "1.2.0"). Both must be launcher versions.
int compareVersions(std::string_view a, std::string_view b);

// A manifest's date, "YYYY-MM-DDTHH:MM:SSZ" (UTC), as Unix seconds; nothing when it is not one.
std::optional<int64_t> parseManifestTime(std::string_view text);
std::string formatManifestTime(int64_t unixSeconds);

// The stable bucket, 0 to kFullShare - 1, of an install for one build: from the SHA-256 of the
// install's id and the build number, so each release draws its own share of installs. An install
// is offered a staged build when its bucket is below the share, so raising a share only adds
// installs.
int64_t rolloutBucket(std::string_view installID, int64_t build);

// What `app` offers in `channel`: the channel's build and a staged one; nothing for a channel the
// entry does not name.
struct channelOffer {
  releaseEntry release;
  std::optional<releaseEntry> staged;
};
std::optional<channelOffer> channelOf(const appEntry& app, std::string_view channel);

// The build offered to an install in `bucket` (below 0: an install outside every stage): the
// staged one inside its share, else the channel's own.
const releaseEntry& offeredRelease(const channelOffer& offer, int64_t bucket);

// The first thing wrong with `app` that no launcher may act on, in plain words ("the share of
// build 13 is 12000; a share is 0 to 10000"); nothing when all is well. With `dated` (a signed
// manifest) its "issued" and "expires", where given, must be dates, the second after the first.
std::optional<std::string> releaseProblem(const appEntry& app, bool dated);

}  // namespace tavin
