#include "base/state.h"

namespace tavin {

std::string dataDir;
const Pack* appPack = nullptr;

Instant Instant::now() {
  return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

std::mutex activityMu;
Instant lastSeen = Instant::now();
bool seen = false;
std::chrono::steady_clock::time_point joinedAt;
bool joined = false;
bool ending = false;

void touch() {
  std::lock_guard<std::mutex> lock(activityMu);
  // Read the clock once the lock is held: a sign of life that waited for an update run counts
  // from when it was recorded, not from when it arrived.
  lastSeen = Instant::now();
  seen = true;
}

bool touchNow() {
  std::unique_lock<std::mutex> lock(activityMu, std::try_to_lock);
  if (!lock) return false;
  lastSeen = Instant::now();
  seen = true;
  return true;
}

void initProcessState() {
  std::lock_guard<std::mutex> lock(activityMu);
  lastSeen = Instant::now();
  seen = false;
}

}  // namespace tavin
