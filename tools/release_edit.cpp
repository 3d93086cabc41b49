/*
 * Edits the JSON of one app's entry in place, so members it does not touch stay as they were.
 * placeRelease writes a new build either straight into the channel's object or into that object's
 * "staged" member; setShare later changes the staged build's share or moves that build up into the
 * channel. For kMainChannel the channel's object is the entry itself. The lookups read a missing
 * or mistyped member as no build, and the dates are handled apart from the builds.
 */
#include "release_edit.h"

#include "tool_failure.h"
#include "updater/release_policy.h"

namespace json = boost::json;

namespace tavin {
namespace {

// The members that belong to one build, cleared together when setShare replaces a channel's build.
// A member newly written by describe has to be listed here too, or the old build's value could
// outlive a completed stage.
constexpr std::string_view kReleaseMembers[] = {"version", "build",        "platforms",
                                                "notes",   "minimumBuild", "minimumLauncher"};

// Creates the levels that are missing, and replaces a value there that is not an object. The
// result refers into `entry`, so the caller's writes land there directly.
json::object& channelToFill(json::object& entry, const std::string& channel) {
  if (channel == kMainChannel) return entry;
  json::value& channels = entry["channels"];
  if (!channels.is_object()) channels = json::object{};
  json::value& c = channels.as_object()[channel];
  if (!c.is_object()) c = json::object{};
  return c.as_object();
}

// 0 stands for "no build", so callers can compare numbers without a separate test for a missing
// object or member.
int64_t buildOf(const json::object* o) {
  const json::value* b = o ? o->if_contains("build") : nullptr;
  return b && b->is_int64() ? b->as_int64() : 0;
}

const json::object* stagedOf(const json::object* channel) {
  const json::value* s = channel ? channel->if_contains("staged") : nullptr;
  return s ? s->if_object() : nullptr;
}

// The members that describe a build, as `details` give them (a member not given is left out).
void describe(json::object& o, const std::string& version, int64_t build, json::object win,
              const releaseDetails& details) {
  o["version"] = version;
  o["build"] = build;
  json::value& platforms = o["platforms"];
  if (!platforms.is_object()) platforms = json::object{};
  platforms.as_object()["win"] = std::move(win);
  // Cleared first, because the object may still describe the previous build: its notes or minimums
  // must not pass to a build published without them.
  o.erase("notes");
  o.erase("minimumBuild");
  o.erase("minimumLauncher");
  if (details.notes) o["notes"] = *details.notes;
  if (details.minimumBuild) o["minimumBuild"] = *details.minimumBuild;
  if (details.minimumLauncher) o["minimumLauncher"] = *details.minimumLauncher;
}

}  // namespace

const json::object* channelObject(const json::object& entry, const std::string& channel) {
  if (channel == kMainChannel) return &entry;
  const json::value* channels = entry.if_contains("channels");
  const json::value* c =
      channels && channels->is_object() ? channels->as_object().if_contains(channel) : nullptr;
  return c ? c->if_object() : nullptr;
}

int64_t newestBuild(const json::object& entry, const std::string& channel) {
  const json::object* c = channelObject(entry, channel);
  // With build 41 in the channel and 43 staged this gives 43; a side that is missing counts as 0.
  return std::max(buildOf(c), buildOf(stagedOf(c)));
}

const json::object* releaseObject(const json::object& entry, const releaseDetails& details) {
  const json::object* c = channelObject(entry, details.channel);
  return details.share ? stagedOf(c) : c;
}

void placeRelease(json::object& entry, const std::string& version, int64_t build, json::object win,
                  const releaseDetails& details) {
  json::object& channel = channelToFill(entry, details.channel);
  if (!details.share) {
    describe(channel, version, build, std::move(win), details);
    // A staged build that is not newer has nothing left to offer: publishing 42 drops a staged 41
    // or 42, while a staged 43 stays.
    if (buildOf(stagedOf(&channel)) <= build) channel.erase("staged");
    return;
  }
  if (buildOf(&channel) <= 0) {
    throw ToolFailure("the channel \"" + details.channel +
                      "\" has no build to fall back on for the installs outside the stage: publish a "
                      "first build there without --share");
  }
  // Built from an empty object and then put in place whole, so nothing of an earlier staged build,
  // its share included, carries over.
  json::object staged;
  describe(staged, version, build, std::move(win), details);
  staged["share"] = *details.share;
  channel["staged"] = std::move(staged);
}

std::string setShare(json::object& entry, const std::string& channel, int64_t share) {
  json::object* c = &entry;
  if (channel != kMainChannel) {
    json::value* channels = entry.if_contains("channels");
    json::value* found =
        channels && channels->is_object() ? channels->as_object().if_contains(channel) : nullptr;
    c = found ? found->if_object() : nullptr;
  }
  json::value* s = c ? c->if_contains("staged") : nullptr;
  if (!s || !s->is_object()) throw ToolFailure("the channel \"" + channel + "\" has no staged build");
  // A copy, since erasing "staged" below destroys the object that `s` points to before its members
  // are moved up.
  json::object staged = s->as_object();
  const std::string build = std::to_string(buildOf(&staged));
  if (share < kFullShare) {
    (*s).as_object()["share"] = share;
    return share == 0 ? "held build " + build + " back (share 0): no install is offered it"
                      : "build " + build + " now goes to " + std::to_string(share) + " of 10000 installs";
  }
  // The whole channel has it: it becomes the channel's own build, for launchers without stages too.
  staged.erase("share");
  c->erase("staged");
  // Cleared before the copy, so that a member the staged build lacks, such as "notes", does not
  // remain from the old build. Other members, such as "channels" or the dates, are kept.
  for (std::string_view m : kReleaseMembers) c->erase(m);
  for (auto& [k, v] : staged) (*c)[k] = v;
  return "build " + build + " now goes to every install: it is the channel's build";
}

void stampDates(json::object& entry, int64_t issued, int64_t expires) {
  entry["issued"] = formatManifestTime(issued);
  entry["expires"] = formatManifestTime(expires);
}

std::optional<int64_t> newestIssued(const json::object& manifest) {
  std::optional<int64_t> newest;
  for (const auto& [app, v] : manifest) {
    const json::object* o = v.if_object();
    const json::value* issued = o ? o->if_contains("issued") : nullptr;
    // An entry without a text date is passed over, and so is one whose date does not parse;
    // neither stops the search.
    if (!issued || !issued->is_string()) continue;
    const auto t = parseManifestTime(std::string_view(issued->as_string()));
    if (t && (!newest || *t > *newest)) newest = t;
  }
  return newest;
}

}  // namespace tavin
