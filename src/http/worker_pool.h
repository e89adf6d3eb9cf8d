// Threads for handlers: one per task that is running, reused afterwards.
//
// Submit hands the task to an idle thread or starts a new one, so a task that
// blocks for minutes delays no other, and the number of threads follows the
// number of tasks running at once rather than the number of connections. A
// thread left idle longer than the idle time ends. Pools may share a
// ThreadBudget, which bounds their threads together; a task that would need a
// thread past the bound, or one the system will not create, is refused with an
// error and stays with the caller. The destructor waits for running tasks to
// end. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace quillery::http {

// The number of threads a set of pools may have alive at once. Thread-safe.
class ThreadBudget {
 public:
  explicit ThreadBudget(size_t max) : max_(max < 1 ? 1 : max) {}
  // Takes a slot; false when every slot is taken.
  bool TryTake();
  void Give() { used_.fetch_sub(1, std::memory_order_acq_rel); }
  size_t max() const { return max_; }
  size_t used() const { return used_.load(std::memory_order_acquire); }

 private:
  const size_t max_;
  std::atomic<size_t> used_{0};
};

class WorkerPool {
 public:
  // budget may be null: threads are then bounded only by the system.
  explicit WorkerPool(std::chrono::steady_clock::duration idle_time = std::chrono::seconds(30),
                      std::shared_ptr<ThreadBudget> budget = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the task on an idle thread of the pool or, when start_new is set and
  // the budget has room, on a new one. On failure the task is left with the
  // caller and the error says why: every thread is busy (Error::IsBusy:
  // the budget was spent or, without start_new, no thread was idle), or the
  // system would not create a thread ("worker pool: start thread: ...").
  // The task must not throw.
  Status TrySubmit(std::function<void()>& task, bool start_new = true);
  Status Submit(std::function<void()> task) { return TrySubmit(task); }
  size_t Threads() const;  // alive, busy or idle
  size_t Idle() const;

 private:
  struct Worker;
  // Guards the lists below. Held for a few instructions at a time, by the
  // submitting thread and by workers going idle; spinning is cheaper than
  // putting either to sleep.
  class SpinLock {
   public:
    void lock();
    void unlock() { flag_.clear(std::memory_order_release); }

   private:
    std::atomic_flag flag_;
  };

  void loop(Worker* w);

  const std::chrono::steady_clock::duration idle_time_;
  const std::shared_ptr<ThreadBudget> budget_;  // may be null
  mutable SpinLock lock_;
  std::vector<std::unique_ptr<Worker>> all_;  // every worker record, kept until the end
  std::vector<Worker*> idle_;                 // most recently idle last
  std::vector<Worker*> retired_;              // records whose thread ended, for reuse
  std::vector<std::thread> finished_;         // threads that ended, joined later
  size_t threads_ = 0;
  bool stopping_ = false;

  std::mutex done_mu_;  // for the destructor's wait only
  std::condition_variable all_done_;
};

}  // namespace quillery::http
