/*
 * Checks that touch() advances the shared activity time and that an Instant can be moved back on
 * both clocks. The tests that use the shared values first call initProcessState, since other tests
 * in the process may have changed them, and read them under activityMu.
 */
#include "base/state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavin {
namespace {

TEST(ActivityClock, TouchMovesLastSeenAndSetsSeen) {
  initProcessState();
  Instant before;
  {
    std::lock_guard<std::mutex> lock(activityMu);
    before = lastSeen;
    EXPECT_FALSE(seen);
  }
  // The strict comparison below needs the steady clock to have moved on.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  touch();
  std::lock_guard<std::mutex> lock(activityMu);
  EXPECT_TRUE(seen);
  EXPECT_GT(lastSeen.mono, before.mono);
}

TEST(ActivityClock, MinusMovesBothReadingsBack) {
  const Instant now = Instant::now();
  const Instant back = now.minus(std::chrono::seconds(25));
  EXPECT_EQ(now.mono - back.mono, std::chrono::seconds(25));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(now.wall - back.wall), std::chrono::seconds(25));
}

TEST(ActivityClock, ConcurrentTouchesAreSafe) {
  initProcessState();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < 1000; ++j) touch();
    });
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> lock(activityMu);
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tavin
