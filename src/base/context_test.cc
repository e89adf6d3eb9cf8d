/*
 * Checks how contexts end and how a Gate behaves when the context it waits on ends. The waiting
 * tests pair a delay of some milliseconds, which triggers the event, with a far longer sleep or
 * limit, so a lost wakeup shows up as a failure or a long stall while a slow machine still passes.
 * Threads started here are joined before their results are read. The gate tests use InUse to see
 * that each slot taken is given back.
 */
#include "base/context.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/gate.h"

namespace quillery {
namespace {

using namespace std::chrono_literals;

// The grandchild's own timeout is an hour away, so within the test it can end only through its
// parent's cancellation, and its error must then be the cancelled kind.
TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->IsCanceled());
  EXPECT_FALSE(parent.Done());
  cancelParent();
  // The first reason sticks.
  EXPECT_TRUE(child.Err()->IsCanceled());
}

TEST(ContextTest, DeadlineEndsContextAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto start = Clock::now();
  auto st = Sleep(ctx, 10s);
  // The deadline is 30ms and the sleep 10s, so the 5s limit proves the sleep was cut short and
  // still leaves slack for a loaded machine.
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().IsDeadline());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  // A child of an expired context is born ended.
  auto [late, c2] = WithCancel(ctx);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(late.Err()->IsDeadline());
}

// The deadline timer's thread ends when asked and comes back with the next
// deadline, which still ends its context (callbacks run) on time.
TEST(ContextTest, DeadlineTimerStopsAndStartsAgain) {
  // On Linux /proc/self/task holds one entry per thread of the process; names starting with a dot
  // are the directory's own entries. It returns 0 when the directory can't be opened, and the
  // count below then fails, as 0 is not -1.
  auto threads = [] {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  };
  // The second and third rounds set a deadline after the thread was stopped, which shows that it
  // starts again.
  for (int round = 0; round < 3; ++round) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    std::promise<void> fired;
    // Declared after the promise, so it is destroyed first and the callback can't touch a promise
    // that is gone.
    auto reg = ctx.OnDone([&] { fired.set_value(); });
    ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready) << round;
    EXPECT_TRUE(ctx.Err()->IsDeadline());
    // The timer's thread outlives the deadline it served, so it is still in this count and
    // stopping it lowers the count by exactly one.
    int before = threads();
    StopDeadlineTimer();
    EXPECT_EQ(threads(), before - 1) << round;
  }
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1s);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
}

TEST(ContextTest, SleepRunsItsCourseWithoutCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(Sleep(ctx, 5ms).has_value());
}

TEST(ContextTest, CancelFromAnotherThreadWakesSleep) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread gets its own copy of the cancel handle.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto st = Sleep(ctx, 1h);
  t.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().IsCanceled());
}

TEST(ContextTest, OnDoneOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  bool ran = false;
  auto reg = ctx.OnDone([&] { ran = true; });
  // Read without any wait, because the callback must already have run on this thread inside
  // OnDone.
  EXPECT_TRUE(ran);
}

TEST(ContextTest, ManyShortLivedChildrenOfOneParent) {
  // Children unregister from their parent when they go away.
  auto [parent, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, p = parent] {
      for (int i = 0; i < 2000; ++i) {
        auto [c, cc] = WithCancel(p);
        // Odd rounds cancel, so each thread counts 1000 of its 2000 children. The parent is
        // cancelled only after the join, so it can't end a child and raise the count.
        if (i % 2) cc();
        if (c.Done()) ended++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended.load(), 8 * 1000);
  cancel();
}

TEST(GateTest, BoundsHoldersAndHonoursCancel) {
  Gate gate(1);
  ASSERT_TRUE(gate.Acquire(Context::Background()).has_value());
  EXPECT_EQ(gate.InUse(), 1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // The one slot is held by this thread, so the call can return only through the cancellation.
  auto st = gate.Acquire(ctx);
  t.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().IsCanceled());
  EXPECT_EQ(gate.InUse(), 1);  // the cancelled waiter took nothing
  gate.Release();
  EXPECT_EQ(gate.InUse(), 0);
  {
    auto slot = gate.Hold(Context::Background());
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(gate.InUse(), 1);
  }
  EXPECT_EQ(gate.InUse(), 0);
}

TEST(GateTest, NoGateAtZeroOrLess) {
  for (int64_t cap : {0, -3}) {
    Gate gate(cap);
    // No gate never waits, so even an ended context gets through.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(gate.Acquire(ctx).has_value());
    {
      std::vector<GateSlot> slots;
      for (int i = 0; i < 100; ++i) {
        auto slot = gate.Hold(ctx);
        ASSERT_TRUE(slot.has_value());
        slots.push_back(std::move(*slot));
      }
      // A gate without capacity keeps no count, so even a hundred live slots report 0.
      EXPECT_EQ(gate.InUse(), 0);
    }
    gate.Release();
    EXPECT_EQ(gate.InUse(), 0);
  }
}

TEST(GateTest, WaiterGetsSlotWhenReleased) {
  Gate gate(2);
  ASSERT_TRUE(gate.Acquire(Context::Background()));
  ASSERT_TRUE(gate.Acquire(Context::Background()));
  std::atomic<bool> got{false};
  std::thread t([&] {
    ASSERT_TRUE(gate.Acquire(Context::Background()));
    got = true;
  });
  // A waiter that has not started yet also leaves the flag false, so this check may miss an early
  // pass but never fails by chance.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load());
  gate.Release();
  t.join();
  EXPECT_TRUE(got.load());
  // One slot was given back and the waiter took it: 2 - 1 + 1 = 2.
  EXPECT_EQ(gate.InUse(), 2);
}

}  // namespace
}  // namespace quillery
