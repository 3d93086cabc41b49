// Updates in the background: with backgroundPolicy on, a low-priority thread checks the update site
// at start (once the page is served) and every interval while the launcher runs, downloads a newer
// build into web.next, marks it ready once checked (web.next.ready), and the next start installs it
// before serving, as a run would and on trial as any update. An unchanged manifest costs one
// conditional request (manifest.validator keeps what identifies it). The thread never takes
// activityMu or any lock a route takes; a run (under activityMu) pauses it and uses its work.
// The data folder's names and their invariant: data_folder.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "updater/manifest.h"
#include "updater/manifest_signature.h"
#include "updater/messages.h"

namespace tavin {

// Whether updates come in the background, and how often the site is checked. The one place that
// decides it: today the build settings (settings::backgroundUpdates, backgroundInterval).
struct backgroundPolicy {
  bool on = false;
  std::chrono::seconds interval{0};
};
backgroundPolicy backgroundUpdatePolicy();

// web.next.ready: the whole, checked build waiting in web.next for the next start.
struct readyRecord {
  std::string app;
  int64_t build = 0;
  std::string channel;  // the channel it was offered in
  std::string version;
  std::string notes;
};
std::optional<readyRecord> readReadyRecord();  // none when missing or unreadable
// Written through a temporary file and a rename, so the record is whole or absent.
bool writeReadyRecord(const readyRecord& record);
void removeReadyRecord();  // and readyBuild() is 0

// What a start does with a ready record, given the app, the install's channel, the build in force
// and the build set aside (web.bad, 0 for none): install it only when it is this app's and
// channel's, newer than the build in force and not the build set aside.
bool readyToInstall(const readyRecord& record, std::string_view app, std::string_view channel,
                    int64_t inForce, int64_t setAside);

// At start, after recoverInstall and before startTrial (which then counts this start of it): a ready
// build in web.next is installed through installBuild with its trial begun, or dropped (web.next
// and the record) when readyToInstall says no or its folder fails the run's checks. No-op with the
// policy off.
void installReadyBuild();

// The build ready in web.next for the next start, 0 when none (for /__progress).
int64_t readyBuild();

// Brings every file of `platform` into `folder` (web.next), keeping a file already there whose size
// and digest match its listing (each hashed once) and removing whatever the listing does not hold;
// the rest is staged by stageFile. `report`: each file counts in updateProgress (a run taking the
// folder over). Ends early, with no failure, when `stop` becomes true between two files (*stopped
// says so). The first failure is returned; the files verified so far stay.
std::optional<updateFailure> stageResuming(http::Client& client, const platformEntry& platform,
                                           const std::string& folder, bool report,
                                           const std::atomic<bool>* stop = nullptr, bool* stopped = nullptr);

// One background check, on the calling thread: the manifest (conditional when a validator is
// kept), the offer as a run would choose it (channels, rollout, signature under `keys` when
// `verify`, dates), and a newer build staged into web.next and marked ready. Takes only the
// background lock (which a run takes to pause it). What happened, for the log and the tests.
enum class backgroundOutcome { unchanged, current, ready, failed, stopped, busy };
backgroundOutcome checkInBackground(bool verify, const std::vector<ed25519Key>& keys);

// Starts the background thread (with the policy on; otherwise nothing): a check now, then one per
// interval, at the lowest CPU and I/O priority. Called once the page is being served.
void startBackgroundUpdates();

// Held by an update run for its whole length (under activityMu), with the policy on: asks the
// background check to stop between two files and waits for it, so one writer at a time touches
// web.next. `staged()` says whether web.next holds work the run can take over.
class BackgroundPause {
 public:
  BackgroundPause();
  ~BackgroundPause();
  BackgroundPause(const BackgroundPause&) = delete;
  BackgroundPause& operator=(const BackgroundPause&) = delete;

  bool holding() const { return holding_; }
  // web.next exists: the run stages there (stageResuming keeps the verified files) instead of web.new.
  bool staged() const;
  // web.next.ready names `build` for this app: the run installs it without staging again.
  bool readyFor(int64_t build) const;

 private:
  bool holding_ = false;
};

}  // namespace tavin
