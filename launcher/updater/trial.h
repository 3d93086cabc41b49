// The trial of a newly installed build. A run that installs a build writes dataDir/web.trial
// ({"build": N, "starts": K}); the page's first sign of life from that build ends the trial (the
// record goes). Every start that finds the record naming the build in force counts one more start:
// a start of the running instance, and a start that joins it to open its window there. A start
// that finds two counted starts without a sign of life sets the build aside before its window
// opens: web becomes web.bad, web.prev (the build it replaced) comes back as web when it is a valid
// install, else the pack's build is in force. In the process whose run installed the build, a
// window of the build that shows no sign of life within kTrialSilence of its page being served (or
// before the process ends) counts as a start too.
//
// Set-aside order, and what a kill between two steps leaves for the next start to finish:
//   1. the older web.bad is removed        (record and web unchanged: the start sets aside again)
//   2. web is renamed to web.bad           (web.bad holds the record's build: finish at step 3)
//   3. a valid web.prev is renamed to web  (finish: only the record remains to go)
//   4. the record is removed
// The bad build is never served after step 2; before it, no start serves it either.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavin {

struct trialRecord {
  int64_t build = 0;   // the build on trial
  int64_t starts = 0;  // starts of that build counted without a sign of life from its page
};

// Counted starts at which the next start sets the build aside.
inline constexpr int64_t kTrialStarts = 2;

// How long the page of the build on trial may stay silent after it was served before its window
// counts as a failed start (divided by the build's lifetime divisor).
inline constexpr std::chrono::seconds kTrialSilence{30};

// dataDir/web.trial; none when missing or not a record with a build above 0.
std::optional<trialRecord> readTrial();

// Writes the record through a temporary file and a rename; false when it could not be written.
bool writeTrial(const trialRecord& record);

// An update run is about to put `build` in force: its trial starts at zero starts. The page that
// asked for the run is still the previous build's; only a page served from `build` ends the trial.
void beginTrial(int64_t build);

// The run that called beginTrial did not put the build in force: the record goes.
void cancelTrial();

// The newly installed build is in force: an older set-aside build (web.bad) is removed.
void dropSetAside();

// At the start of the running instance, after recoverInstall: finishes a set-aside cut short, drops
// a record whose build is not in force, sets the build aside at kTrialStarts, else counts this start.
// Every page this process serves is then the build's own (or a copy of it from a service worker's
// cache), so any sign of life ends the trial.
void startTrial();

// Another start joined the running instance to open a window on it: while the build in force is on
// trial without a sign of life, the join counts as a start, and at kTrialStarts the build is set
// aside before the joining window opens.
void trialJoin();

// The start page of `build` was served: a sign of life from now on comes from that build's page.
void trialPageServed(int64_t build);

// Called now and then by the watchdog: in the process whose run installed the build on trial, a
// window of that build still silent kTrialSilence after its page was served counts as a start, and
// so does one still silent when the process ends (`ending`) before that time is up.
void trialTick(bool ending = false);

// A sign of life: ends the trial of the build in force once its page has been served. Without a
// record it costs one atomic read; with one, one unlink.
void trialAlive();
// Whether trialAlive would take the trial's lock and unlink the record (it may then wait): for a
// server's event loop, which hands such a sign of life to a pool thread.
bool trialAliveWaits();

// The build number in web.bad, 0 when there is none (as of the last start or change).
int64_t setAsideBuild();

}  // namespace tavin
