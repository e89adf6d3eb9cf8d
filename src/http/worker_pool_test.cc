/*
 * Drives real pools with blocking tasks and checks their thread counts, a budget shared by two
 * pools, a failed thread start and destruction while a task runs. Latches hold tasks at a known
 * point, so counts of busy threads are read while they cannot change. What a worker does after its
 * task's last visible effect has no such signal and is polled with eventually.
 */
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "testutil/thread_failure.h"

namespace quillery::http {
namespace {

using namespace std::chrono_literals;

// Tries up to 2000 times with at least 1 ms between, so a false result comes only after two
// seconds or more. The final call counts a condition that came true during the last sleep.
bool eventually(const std::function<bool()>& cond) {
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
  ASSERT_TRUE(eventually([&] { return pool.Idle() == 8; }));

  // Idle threads are reused rather than added to.
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) {
    pool.Submit([&] { ++done; });
    // done rises inside the task, before its thread is idle again; waiting for both starts each
    // round with all eight idle.
    ASSERT_TRUE(eventually([&] { return done.load() == i + 1 && pool.Idle() == 8; }));
  }
  EXPECT_EQ(pool.Threads(), 8u);

  // Left idle past the idle time, they end.
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; }));
  pool.Submit([&] { ++done; });
  EXPECT_TRUE(eventually([&] { return done.load() == 101; }));
}

TEST(WorkerPoolTest, ASharedBudgetBoundsThreadsAcrossPools) {
  auto budget = std::make_shared<ThreadBudget>(3);
  WorkerPool a(10s, budget), b(10s, budget);
  std::latch running(3);
  std::latch release(1);
  auto block = [&] {
    running.count_down();
    release.wait();
  };
  ASSERT_TRUE(a.Submit(block));
  ASSERT_TRUE(a.Submit(block));
  ASSERT_TRUE(b.Submit(block));
  running.wait();
  EXPECT_EQ(budget->used(), 3u);

  // Past the bound the task is refused and stays with the caller.
  bool ran = false;
  std::function<void()> task = [&] { ran = true; };
  auto st = b.TrySubmit(task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsBusy()) << st.error().message();
  ASSERT_TRUE(task);
  // Without start_new only an idle thread will do.
  st = a.TrySubmit(task, /*start_new=*/false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsBusy());

  release.count_down();
  ASSERT_TRUE(eventually([&] { return a.Idle() == 2 && b.Idle() == 1; }));
  std::atomic<bool> done{false};
  std::function<void()> idle_task = [&] { done = true; };
  ASSERT_TRUE(a.TrySubmit(idle_task, /*start_new=*/false));
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  // Idle threads keep their slots, so running a task on one of a's two leaves the count at 3.
  EXPECT_EQ(budget->used(), 3u);
}

TEST(WorkerPoolTest, AThreadThatCannotStartIsAnErrorAndCostsNothing) {
  auto budget = std::make_shared<ThreadBudget>(4);
  WorkerPool pool(10s, budget);
  std::atomic<int> runs{0};
  std::function<void()> task = [&] { ++runs; };
  {
    testutil::FailThreadCreation fail;
    auto st = pool.TrySubmit(task);
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().IsBusy());
    EXPECT_TRUE(st.error().message().starts_with("worker pool: start thread: "))
        << st.error().message();
    EXPECT_EQ(fail.refused(), 1);
  }
  ASSERT_TRUE(task) << "the task stays with the caller";
  EXPECT_EQ(pool.Threads(), 0u);
  // A slot kept by a failed start would shrink the bound for good.
  EXPECT_EQ(budget->used(), 0u);
  ASSERT_TRUE(pool.TrySubmit(task));
  EXPECT_TRUE(eventually([&] { return runs.load() == 1; }));
}

TEST(WorkerPoolTest, DestructionWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  std::latch started(1);
  {
    WorkerPool pool;
    pool.Submit([&] {
      started.count_down();
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    // Keeps the destructor from being reached before the task has begun, so the 100 ms sleep is
    // normally still running when it is.
    started.wait();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace quillery::http
