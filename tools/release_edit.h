// The publisher's edits of an app's entry in updates.json: where a build goes in its channel (the
// channel's own build, or a staged build with its share while the channel's build stays the
// fallback), a stage's share raised, halted or completed, and the dates of a signed manifest. The
// layout keeps the default channel's fallback build in the entry's own "version", "build" and
// "platforms", the only members launchers without channels read, so they are never offered a
// build still held back.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "updater/release_policy.h"

namespace tavin {

// What goes with a published build besides its files.
struct releaseDetails {
  std::string channel{kMainChannel};  // kMainChannel for the entry's own build
  std::optional<int64_t> share;       // stage the build at this share (basis points)
  std::optional<std::string> notes;   // plain text
  std::optional<int64_t> minimumBuild;
  std::optional<std::string> minimumLauncher;
};

// The object of `channel` in `entry` (the entry itself for kMainChannel); nullptr when it has none.
const boost::json::object* channelObject(const boost::json::object& entry, const std::string& channel);

// The newest build `channel` offers, staged or not; 0 when none.
int64_t newestBuild(const boost::json::object& entry, const std::string& channel);

// The object that holds the build `details` publishes (the channel's, or its staged one); nullptr
// when there is none yet.
const boost::json::object* releaseObject(const boost::json::object& entry, const releaseDetails& details);

// Puts the build (version, number, its "win" platform) into `entry` as `details` say. A staged
// build needs a build of the channel to fall back on; the channel's own build drops a staged one
// it reaches. Throws ToolFailure with the reason.
void placeRelease(boost::json::object& entry, const std::string& version, int64_t build,
                  boost::json::object win, const releaseDetails& details);

// Sets the share of `channel`'s staged build; kFullShare completes the stage (the staged build
// becomes the channel's own, for launchers without channels too). What was done, in words.
std::string setShare(boost::json::object& entry, const std::string& channel, int64_t share);

// "issued" and "expires" of an entry.
void stampDates(boost::json::object& entry, int64_t issued, int64_t expires);
// The newest "issued" date among the manifest's entries (Unix seconds); nothing when none.
std::optional<int64_t> newestIssued(const boost::json::object& manifest);

}  // namespace tavin
