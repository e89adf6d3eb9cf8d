/*
 * Checks the pool's thread count, reuse, expiry and shutdown from outside, using latches to hold
 * tasks at known points and polling for states that workers reach on their own.
 */
#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace quillery::server {
namespace {

using namespace std::chrono_literals;

// Polls about every millisecond, up to 2000 times, so a failing condition costs at least two
// seconds; the last call covers the final sleep.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(WorkerPoolTest, ThreadsFollowTheTasksRunningAtOnce) {
  WorkerPool pool(500ms);
  std::latch running(8);
  std::latch release(1);
  for (int i = 0; i < 8; ++i) {
    pool.Submit([&] {
      running.count_down();
      release.wait();
    });
  }
  // Eight blocked tasks, eight threads: none waits behind another.
  running.wait();
  EXPECT_EQ(pool.Threads(), 8u);
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 8; }));

  // Idle threads are reused rather than added to.
  std::atomic<int> done{0};
  // The last idle thread is picked first, so the other seven may sit unused throughout; the loop
  // has to finish within the 500ms idle time for the count to stay at eight.
  for (int i = 0; i < 100; ++i) {
    pool.Submit([&] { ++done; });
    ASSERT_TRUE(Eventually([&] { return done.load() == i + 1 && pool.Idle() == 8; }));
  }
  EXPECT_EQ(pool.Threads(), 8u);

  // Left idle past the idle time, they end.
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  pool.Submit([&] { ++done; });
  EXPECT_TRUE(Eventually([&] { return done.load() == 101; }));
}

TEST(WorkerPoolTest, DestructionWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  std::latch started(1);
  {
    // The inner scope runs the destructor before the flag is read, and the flag and latch outlive
    // the pool.
    WorkerPool pool;
    pool.Submit([&] {
      started.count_down();
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    started.wait();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace quillery::server
