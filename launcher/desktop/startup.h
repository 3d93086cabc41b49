// Pieces of desktop start-up and of its lifetime: the port and the listening socket, the
// executable's own path, the data folder, the probe for a running instance and the idle watchdog.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/instance_probe.h"

namespace tavin {

// The desktop port from its decimal setting; text that is not a decimal number gives 0.
int portFromSetting(std::string_view text);

// The executable's path as it was started: a relative `handed` path is made absolute against the
// working directory at start (one leading "./" dropped); otherwise it is returned unchanged.
std::string absoluteExecutablePath(std::string_view handed, std::string_view startCwd);

// The path the system handed to execve for this process (argv0 when it is not known), made
// absolute as above.
std::string ownExecutablePath(const char* argv0, std::string_view startCwd);

// The window's address for a link the launcher was started with: baseURL + "#" + the link's text
// after "<appID>:", with what a fragment may not hold percent-encoded. Nothing when the argument is
// not such a link: another scheme, more than 2,000 bytes, or a control character anywhere.
std::optional<std::string> linkWindowURL(std::string_view argument, std::string_view appID,
                                         std::string_view baseURL);

// Whether a reply body's first JSON value is an object whose member "app" is the string appID.
bool isOurVersionReply(std::string_view body);

// Asks 127.0.0.1:port for "/__version" within 2 seconds (askInstance: only this user's socket is
// asked); `ours` tells whether the reply names this application.
instanceAnswer askVersion(int port, bool& ours);

// Whether this user's instance of this application answers at 127.0.0.1:port.
bool alreadyRunning(int port);

// The watchdog's intervals and limits, divided by the build's lifetime divisor.
struct WatchdogTimes {
  std::chrono::milliseconds poll, idleLimit, graceLimit;
};
WatchdogTimes watchdogTimes();

// One check: with signs of life, done once more than idleLimit has passed since the last one;
// without, once more than graceLimit has passed since the watchdog started. Both limits strict.
bool watchdogDone(bool seen, std::chrono::steady_clock::duration sinceLastSeen,
                  std::chrono::steady_clock::duration sinceStart, const WatchdogTimes& times);

// Polls the activity clock until watchdogDone, and no window joined within the grace limit;
// start is when the window was opened. Between checks it lets the trial judge its window
// (trialTick). On its way out it sets `ending`, under activityMu.
void runWatchdog(std::chrono::steady_clock::time_point start);

}  // namespace tavin
