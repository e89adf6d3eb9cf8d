/*
 * Covers the scope guard and the mutex wrappers. The guard tests count or record calls after the
 * scope has ended; the mutex tests use a second thread to show hand-over, waiting and exclusion.
 */
#include "base/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace quillery {
namespace {

TEST(ScopeExitTest, RunsOnEveryWayOutUnlessReleased) {
  struct Case {
    const char* name;
    bool release;
    bool do_throw;
    int want;
  } cases[] = {
      {"return", false, false, 1},
      {"throw", false, true, 1},
      {"released", true, false, 0},
      {"released then throw", true, true, 0},
  };
  for (const auto& c : cases) {
    int runs = 0;
    try {
      // The guard lives inside the try block, so unwinding runs it before the handler, and runs is
      // final when it is compared.
      auto undo = ScopeExit([&] { ++runs; });
      if (c.release) undo.Release();
      if (c.do_throw) throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, c.want) << c.name;
  }
}

TEST(ScopeExitTest, RunsInReverseOrder) {
  std::vector<int> order;
  {
    // Locals are destroyed in reverse order of construction, so b records 2 before a records 1.
    auto a = ScopeExit([&] { order.push_back(1); });
    auto b = ScopeExit([&] { order.push_back(2); });
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

// A bounded hand-over between threads through MutexLock and CondVar: no
// value is lost or seen twice, and Unlock/Lock give the mutex up for a while.
TEST(MutexTest, LockAndConditionHandOverEveryValue) {
  Mutex mu;
  CondVar cv;
  std::vector<int> box;  // guarded by mu
  bool closed = false;   // guarded by mu
  constexpr int kValues = 2000;
  long long sum = 0;
  std::thread consumer([&] {
    MutexLock l(mu);
    for (;;) {
      cv.Wait(l, [&] { return !box.empty() || closed; });
      // Testing the box rather than closed makes the consumer take values pushed before the close.
      if (box.empty()) return;
      std::vector<int> got;
      // Takes the whole batch in one step, so it can be added up without the lock.
      got.swap(box);
      cv.NotifyAll();
      l.Unlock();
      for (int v : got) sum += v;
      // Wait needs the mutex held again. sum itself needs no lock: only the consumer writes it,
      // and the main thread reads it after join.
      l.Lock();
    }
  });
  for (int i = 1; i <= kValues; ++i) {
    MutexLock l(mu);
    cv.Wait(l, [&] { return box.size() < 8; });
    box.push_back(i);
    cv.NotifyAll();
  }
  {
    MutexLock l(mu);
    closed = true;
    cv.NotifyAll();
  }
  consumer.join();
  EXPECT_EQ(sum, static_cast<long long>(kValues) * (kValues + 1) / 2);
}

TEST(MutexTest, TryLockFailsWhileHeld) {
  Mutex mu;
  MutexLock l(mu);
  bool got = true;
  // Calling try_lock on a std::mutex the same thread already holds is undefined, so another thread
  // tries.
  std::thread([&] { got = mu.TryLock(); }).join();
  EXPECT_FALSE(got);
  l.Unlock();
  std::thread([&] {
    got = mu.TryLock();
    // The thread that got the mutex must release it itself, before it ends.
    if (got) mu.Unlock();
  }).join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace quillery
