// Process-wide state: filled by start-up before the server starts, then only read; the activity
// clock is the one thing that changes afterwards, always under activityMu.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace tavin {

class Pack;

// Written once by desktop start-up; empty / null in content-server mode.
extern std::string dataDir;
extern const Pack* appPack;  // never closed: its file stays open for the life of the process

// A point in time with both a wall-clock and a monotonic reading. Elapsed times use the
// monotonic one, so a change of the system clock neither shortens nor lengthens the launcher's life.
struct Instant {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
  static Instant now();
  Instant minus(std::chrono::steady_clock::duration d) const {
    return {wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(d), mono - d};
  }
};

// The activity clock. activityMu guards lastSeen and seen; an update run holds it throughout.
extern std::mutex activityMu;
extern Instant lastSeen;  // the moment the process started, until the first sign of life
extern bool seen;         // set by touch only, never back to false

// A start that joined this instance to open its window here, under activityMu like the clock: the
// watchdog gives that window the grace of a window of its own from joinedAt on (joined). Once the
// watchdog has decided to end the process (ending), a join is refused, so that a joining start
// never opens its window on an instance that is about to go.
extern std::chrono::steady_clock::time_point joinedAt;
extern bool joined;
extern bool ending;

// A sign of life: lastSeen = now, seen = true, under activityMu.
void touch();
// The same without waiting: false, and nothing noted, while another holds activityMu (an update run).
bool touchNow();

// Sets lastSeen to the process start; called first thing in main (static initialisation does
// the same, so tests that never call it still see a sane clock).
void initProcessState();

}  // namespace tavin
