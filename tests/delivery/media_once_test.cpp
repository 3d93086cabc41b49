// The process-wide table is built exactly once even when several threads need it first together.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "delivery/media_types.h"

namespace tavin {
namespace {

TEST(MediaTypes, ConcurrentFirstUse) {
  constexpr int threads = 8;
  std::barrier start(threads);
  std::vector<std::string> seen(threads);
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i)
      pool.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[i] = typeByExtension(i % 2 ? ".png" : ".PNG");
      });
  }
  for (const auto& type : seen) EXPECT_EQ(type, "image/png");
}

}  // namespace
}  // namespace tavin
