/*
 * Answers the page about update channels and releases, and stores a newly chosen channel. The
 * stored release record and the active build are read afresh for each answer, and nothing is
 * cached here. Both handlers pass their non-POST or general requests through readOnly, which
 * refuses other methods.
 */
#include "routes/release_routes.h"

#include "base/settings.h"
#include "http/reply_forms.h"
#include "updater/build_info.h"
#include "updater/release_policy.h"
#include "updater/release_state.h"

namespace tavin {
namespace {

// On false the 405 has already been written, so the caller must return at once. `allow` differs by
// route because "/__channel" also takes POST.
bool readOnly(http::Reply& w, http::Request& r, const char* allow) {
  if (r.method == "GET" || r.method == "HEAD") return true;
  w.header().set("Allow", allow);
  writeError(w, 405, "405 method not allowed");
  return false;
}

void changeChannel(http::Reply& w, http::Request& r) {
  constexpr std::string_view kKey = "channel=";
  // The key must open the query: "channel=beta" gives "beta", while "x=1&channel=beta" gives an
  // empty name. Nothing is split at "&", so "channel=beta&x=1" is tested as the name "beta&x=1".
  const std::string name = r.rawQuery.starts_with(kKey) ? r.rawQuery.substr(kKey.size()) : std::string();
  if (!isChannelName(name)) {
    writeJSON(
        w, 400,
        {{"error", std::string("A channel's name is lower-case letters, digits, '.', '_' and '-', at most " +
                               std::to_string(kMaxChannelBytes) + " of them: send ?channel=NAME.")},
         {"ok", false}});
    return;
  }
  // Success is reported only after the choice has been stored.
  if (!chooseChannel(name)) {
    writeJSON(
        w, 500,
        {{"error", std::string("The channel couldn't be saved in the app's data folder.")}, {"ok", false}});
    return;
  }
  writeJSON(w, 200, {{"channel", name}, {"ok", true}});
}

}  // namespace

int64_t requiredBuild() {
  const int64_t minimum = readReleaseRecord().minimumBuild;
  // Meeting the minimum is enough: with a minimum of 120, build 119 gives 120 and build 120 gives
  // 0.
  return activeBuild().Build < minimum ? minimum : 0;
}

http::Handler handleChannel(std::string baseURL) {
  return [baseURL = std::move(baseURL)](http::Reply& w, http::Request& r) {
    if (r.method == "POST") {
      // Checked before the pool and the write, so a foreign POST changes nothing.
      if (!sameOrigin(r, baseURL)) {
        writeJSON(w, 403, {{"error", std::string("Not allowed.")}, {"ok", false}});
        return;
      }
      if (http::movedToPool(w)) return;  // the choice is written and synced to the data folder
      changeChannel(w, r);
      return;
    }
    if (!readOnly(w, r, "GET, HEAD, POST")) return;
    writeJSON(w, 200, {{"channel", installChannel()}, {"default", std::string(settings::defaultChannel)}});
  };
}

void handleRelease(http::Reply& w, http::Request& r) {
  if (!readOnly(w, r, "GET, HEAD")) return;
  // Read once, so the offer, the notes and "required" in one reply come from the same record;
  // calling requiredBuild() would read it again.
  const releaseRecord record = readReleaseRecord();
  const buildInfo active = activeBuild();
  // Notes belong to the build they were published with; another build in force has none here.
  const bool noted = record.installed.build == active.Build && active.Build != 0;
  writeJSON(w, 200,
            JsonObject{{"channel", installChannel()},
                       {"installedBuild", active.Build},
                       {"installedNotes", noted ? record.installed.notes : std::string()},
                       {"installedVersion", active.Version},
                       {"offeredBuild", record.offered.build},
                       {"offeredNotes", record.offered.notes},
                       {"offeredVersion", record.offered.version},
                       {"required", active.Build < record.minimumBuild ? record.minimumBuild : int64_t{0}}});
}

}  // namespace tavin
