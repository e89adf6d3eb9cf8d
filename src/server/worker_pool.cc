/*
 * Passes each task through a slot in its Worker record: Submit fills the slot under the lock, and
 * Loop empties it and runs the task unlocked. An ending thread cannot join itself, so it leaves
 * its handle in finished_ for the next Submit or the destructor.
 */
#include "server/worker_pool.h"

#include <algorithm>

namespace quillery::server {

struct WorkerPool::Worker {
  std::condition_variable cv;
  std::function<void()> task;  // guarded by the pool's mu_
  std::thread thread;
};

WorkerPool::WorkerPool(std::chrono::steady_clock::duration idle_time) : idle_time_(idle_time) {}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> l(mu_);
  stopping_ = true;
  for (Worker* w : idle_) w->cv.notify_one();
  // Busy workers need no notice: after their task they see stopping_ and leave.
  all_done_.wait(l, [&] { return threads_ == 0; });
  std::vector<std::thread> finished;
  finished.swap(finished_);
  l.unlock();
  for (auto& t : finished) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> l(mu_);
    finished.swap(finished_);
    if (!idle_.empty()) {
      // The most recently idle thread is the likeliest to be warm.
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
      w->cv.notify_one();
    } else {
      auto* w = new Worker;
      w->task = std::move(task);
      ++threads_;
      // The lock is still held here, so Loop cannot touch w->thread before this assignment is
      // complete.
      w->thread = std::thread([this, w] { Loop(w); });
    }
  }
  for (auto& t : finished) t.join();
}

void WorkerPool::Loop(Worker* w) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    std::function<void()> task = std::move(w->task);
    w->task = nullptr;
    l.unlock();
    task();
    // Destroys the task's captures while unlocked and before the worker is listed as idle.
    task = nullptr;
    l.lock();
    idle_.push_back(w);
    bool woken = w->cv.wait_for(l, idle_time_, [&] { return w->task != nullptr || stopping_; });
    if (!woken || (stopping_ && !w->task)) {
      // Still listed as idle unless Submit took it in the meantime, which
      // would have set a task.
      idle_.erase(std::find(idle_.begin(), idle_.end(), w));
      break;
    }
  }
  // Must precede the delete, because destroying a joinable std::thread terminates the program.
  finished_.push_back(std::move(w->thread));
  delete w;
  if (--threads_ == 0) all_done_.notify_all();
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> l(mu_);
  return threads_;
}

size_t WorkerPool::Idle() const {
  std::lock_guard<std::mutex> l(mu_);
  return idle_.size();
}

}  // namespace quillery::server
