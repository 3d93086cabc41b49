// The data folder's layout (dataDir, one per user and app), named here once. What each entry
// holds, and who moves what to where:
//   web         the installed update: a build with its index.html and build.json. In force when
//               its build is above the pack's (updater/build_info.h).
//   web.new     staging: the update run downloads and checks the offered build here (staging.h),
//               then install (install.h) renames it to web.
//   web.old     the installed build during a swap: install renames web to web.old, web.new to
//               web, and web.old to web.prev (or drops it) once web reads back as the new build.
//   web.prev    the build the last install replaced, kept as the way back for the trial.
//   web.trial   the trial record of a newly installed build ({"build": N, "starts": K}, trial.h);
//               written through web.trial.tmp.
//   web.bad     a build set aside by the trial after starts that never showed its page: web
//               becomes web.bad, web.prev comes back as web.
//   web.next    background staging (only with background updates, background.h): a newer build
//               downloaded while the app runs, file by file; a file already there whose size and
//               digest match the listing is kept, so a cut or a restart resumes. Never installed
//               until web.next.ready names it.
//   web.next.ready  the record that web.next is a whole, checked build ({"app", "build",
//               "channel", "version", "notes"}), written through web.next.ready.tmp once the
//               build passed its checks. The next start installs web.next through web.old as a
//               run would, or drops both when the build is no longer newer or not this app's or
//               channel's.
//   manifest.validator  the ETag and Last-Modified of the manifest a background check last
//               settled on (with the channel, build in force and launcher version then), sent back so that an
//               unchanged manifest is answered 304; written through manifest.validator.tmp.
//   WebProfile  the browser's profile for the app window (desktop start-up makes it).
//   launcher.log, launcher.log.1
//               what the launcher did, for support (base/event_log.h, which names them: the log
//               sits below this floor).
//   port        the account's own port, only for an account that once found the app's port held
//               by another account (desktop/account_port.h); kept for good.
//   install.id  the install's random id, made once: its buckets in staged rollouts.
//   channel     the update channel the page chose; none means the build's default channel.
//   manifest.issued  the date of issue of the newest signed manifest accepted.
//   release.json     the last offer (build, notes, minimum build) and the installed build's notes.
//               These four (release_state.h) are written through <name>.tmp and a rename.
//
// The invariant, at every instant (a kill or a power cut may stop any step): one of these holds,
// so a start always finds a valid build:
//   web is a valid install (web.old and web.new are left-overs), or
//   web is missing or incomplete and web.old is the previous valid install, or
//   neither is valid, and the pack's build is in force.
// web.next never counts for this: it is only ever renamed to web, by installBuild, and only when
// web.next.ready names it, so a kill while it is written leaves at most a part of it, kept for the
// next download, and a kill during its install leaves what a run's install leaves.
// Starts repair what a cut-short step leaves: recoverInstall (install.h) drops web.new and puts a
// valid web.old back, then installReadyBuild (background.h) installs a ready web.next, then
// startTrial (trial.h) finishes a set-aside cut short. Only the update run (under activityMu) and
// those start-up steps move web, web.new, web.old and web.prev; only the background download and a
// run that takes it over (never both at once) write web.next; only the trial writes web.trial and
// web.bad.
#pragma once

#include <string>
#include <string_view>

namespace tavin::dataFolder {

inline constexpr std::string_view kWeb = "web";
inline constexpr std::string_view kStaging = "web.new";
inline constexpr std::string_view kOld = "web.old";
inline constexpr std::string_view kPrev = "web.prev";
inline constexpr std::string_view kTrial = "web.trial";
inline constexpr std::string_view kBad = "web.bad";
inline constexpr std::string_view kNext = "web.next";
inline constexpr std::string_view kNextReady = "web.next.ready";
inline constexpr std::string_view kValidator = "manifest.validator";
inline constexpr std::string_view kProfile = "WebProfile";
inline constexpr std::string_view kPort = "port";
inline constexpr std::string_view kInstallID = "install.id";
inline constexpr std::string_view kChannel = "channel";
inline constexpr std::string_view kIssued = "manifest.issued";
inline constexpr std::string_view kRelease = "release.json";

// dataDir/<entry>, for an entry above.
std::string path(std::string_view entry);

// dataDir/<entry>/<file>: a file of a build folder above ("web.bad", "build.json").
std::string path(std::string_view entry, std::string_view file);

}  // namespace tavin::dataFolder
