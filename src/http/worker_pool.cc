#include "http/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/format.h"

namespace quillery::http {

namespace {

// Tells the processor this is a wait loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A one-slot signal. libstdc++ 12's std::binary_semaphore can miss a release
// while a timed acquire sleeps (its waiters then wake only at their timeout),
// so the hand-off uses a mutex and a condition variable.
class Signal {
 public:
  void release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      set_ = true;
    }
    cv_.notify_one();
  }
  void acquire() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return set_; });
    set_ = false;
  }
  bool try_acquire_for(std::chrono::steady_clock::duration d) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, d, [&] { return set_; })) return false;
    set_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

const Error& busyError() {
  static const Error* e = new Error("worker pool: every thread is busy", ErrorKind::kBusy);
  return *e;
}

}  // namespace

struct WorkerPool::Worker {
  Signal wake;  // released once per task handed over (or at the stop)
  // Released once the thread's handle is stored: the thread waits for it
  // before it can end and hand the handle over.
  Signal stored;
  std::function<void()> task;     // set under lock_ before wake is released
  std::thread thread;
};

void WorkerPool::SpinLock::lock() {
  while (flag_.test_and_set(std::memory_order_acquire)) {
    while (flag_.test(std::memory_order_relaxed)) cpuRelax();
  }
}

bool ThreadBudget::TryTake() {
  size_t n = used_.load(std::memory_order_acquire);
  do {
    if (n >= max_) return false;
  } while (!used_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return true;
}

WorkerPool::WorkerPool(std::chrono::steady_clock::duration idle_time,
                       std::shared_ptr<ThreadBudget> budget)
    : idle_time_(idle_time), budget_(std::move(budget)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<SpinLock> l(lock_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.release();
    idle_.clear();
  }
  {
    std::unique_lock<std::mutex> l(done_mu_);
    all_done_.wait(l, [&] {
      std::lock_guard<SpinLock> g(lock_);
      return threads_ == 0;
    });
  }
  for (auto& t : finished_) t.join();
}

Status WorkerPool::TrySubmit(std::function<void()>& task, bool start_new) {
  std::vector<std::thread> finished;
  Worker* woken = nullptr;
  Worker* starting = nullptr;
  Status st;
  {
    std::lock_guard<SpinLock> l(lock_);
    finished.swap(finished_);
    if (!idle_.empty()) {
      // The most recently idle thread is the likeliest to be warm.
      woken = idle_.back();
      idle_.pop_back();
      woken->task = std::move(task);
    } else if (!start_new || (budget_ && !budget_->TryTake())) {
      st = Fail(busyError());
    } else {
      Worker* w;
      if (!retired_.empty()) {
        w = retired_.back();
        retired_.pop_back();
      } else {
        all_.push_back(std::make_unique<Worker>());
        w = all_.back().get();
      }
      w->task = std::move(task);
      ++threads_;
      starting = w;
    }
  }
  if (starting) {
    // Started outside the lock; the thread waits for its handle to be
    // stored before it may end.
    std::thread t;
    try {
      t = std::thread([this, w = starting] {
        w->stored.acquire();
        loop(w);
      });
    } catch (const std::system_error& e) {
      bool last;
      {
        std::lock_guard<SpinLock> l(lock_);
        task = std::move(starting->task);
        starting->task = nullptr;
        last = --threads_ == 0;
        retired_.push_back(starting);
      }
      if (budget_) budget_->Give();
      if (last) {
        std::lock_guard<std::mutex> l(done_mu_);
        all_done_.notify_all();
      }
      st = Fail(Errorf("worker pool: start thread: %s", std::string(e.what())));
    }
    if (t.joinable()) {
      {
        std::lock_guard<SpinLock> l(lock_);
        starting->thread = std::move(t);
      }
      starting->stored.release();
    }
  }
  if (woken) woken->wake.release();
  for (auto& t : finished) t.join();
  return st;
}

void WorkerPool::loop(Worker* w) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<SpinLock> l(lock_);
      task = std::move(w->task);
      w->task = nullptr;
    }
    if (task) task();
    task = nullptr;
    {
      std::lock_guard<SpinLock> l(lock_);
      if (stopping_) break;
      idle_.push_back(w);
    }
    if (!w->wake.try_acquire_for(idle_time_)) {
      bool still_idle;
      {
        std::lock_guard<SpinLock> l(lock_);
        auto it = std::find(idle_.begin(), idle_.end(), w);
        still_idle = it != idle_.end();
        if (still_idle) idle_.erase(it);
      }
      if (still_idle) break;
      // Submit, or the stop, took it just after the timeout: its release
      // is on the way.
      w->wake.acquire();
    }
    std::lock_guard<SpinLock> l(lock_);
    if (!w->task && stopping_) break;
  }
  bool last;
  {
    std::lock_guard<SpinLock> l(lock_);
    finished_.push_back(std::move(w->thread));
    retired_.push_back(w);  // not touched again by this thread
    last = --threads_ == 0;
  }
  if (budget_) budget_->Give();
  if (last) {
    std::lock_guard<std::mutex> l(done_mu_);
    all_done_.notify_all();
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard<SpinLock> l(lock_);
  return threads_;
}

size_t WorkerPool::Idle() const {
  std::lock_guard<SpinLock> l(lock_);
  return idle_.size();
}

}  // namespace quillery::http
