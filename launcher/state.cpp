/*
 * In touch and initProcessState, lastSeen and seen change together under activityMu, so a reader
 * holding that lock sees a matching pair.
 */
#include "state.h"

namespace tavin {

std::string dataDir;
const Pack* appPack = nullptr;

Instant Instant::now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

std::mutex activityMu;
Instant lastSeen = Instant::now();
bool seen = false;

void touch() {
  const Instant now = Instant::now();
  std::lock_guard<std::mutex> lock(activityMu);
  lastSeen = now;
  seen = true;
}

void initProcessState() {
  std::lock_guard<std::mutex> lock(activityMu);
  lastSeen = Instant::now();
  seen = false;
}

}  // namespace tavin
