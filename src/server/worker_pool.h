// Threads for handlers: one per task that is running, reused afterwards.
//
// Submit hands the task to an idle thread or starts a new one, so a task that
// blocks for minutes delays no other, and the number of threads follows the
// number of tasks running at once rather than the number of connections. A
// thread left idle longer than the idle time ends. The destructor waits for
// running tasks to end. Thread-safe.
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

namespace quillery::server {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::steady_clock::duration idle_time = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the task on a thread of the pool. The task must not throw.
  void Submit(std::function<void()> task);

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

  void Loop(Worker* w);

  const std::chrono::steady_clock::duration idle_time_;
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

}  // namespace quillery::server
