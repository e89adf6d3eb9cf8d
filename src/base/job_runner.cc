#include "base/job_runner.h"

#include <system_error>
#include <utility>

namespace quillery {

JobRunner::Start JobRunner::TryStart(Job job) {
  std::jthread previous;
  {
    MutexLock l(mu_);
    if (stopped_ || running_ || starting_) return Start::kBusy;
    running_ = true;
    starting_ = true;
    previous = std::move(thread_);
    if (job.on_start) job.on_start();
  }
  // The previous job has freed the slot; its thread is at its very end.
  if (previous.joinable()) previous.join();
  auto on_fail = job.on_fail;
  std::jthread t;
  try {
    t = std::jthread([this, job = std::move(job)](std::stop_token stop) mutable {
      body(std::move(stop), std::move(job));
    });
  } catch (const std::system_error& e) {
    MutexLock l(mu_);
    running_ = false;
    starting_ = false;
    if (on_fail) on_fail(e.what());
    cv_.NotifyAll();
    return Start::kFailed;
  }
  MutexLock l(mu_);
  thread_ = std::move(t);
  starting_ = false;
  cv_.NotifyAll();
  return Start::kStarted;
}

void JobRunner::body(std::stop_token stop, Job job) {
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::stop_callback on_stop(stop, [c = cancel] { c(); });
    try {
      if (job.run) job.run(ctx);
    } catch (...) {
      // The job reports its own failures; the slot must free all the same.
    }
    cancel();
  }
  MutexLock l(mu_);
  running_ = false;
  if (job.on_end) job.on_end();
  cv_.NotifyAll();
}

bool JobRunner::Cancel() {
  std::stop_source stop;
  {
    MutexLock l(mu_);
    if (!running_) return false;
    // A job still starting has no thread yet: wait for it to be stored.
    cv_.Wait(l, [this] {
      mu_.AssertHeld();
      return !starting_;
    });
    if (!running_) return false;
    stop = thread_.get_stop_source();
  }
  // Outside the lock: the job's context callbacks may take it.
  stop.request_stop();
  return true;
}

bool JobRunner::WaitIdle(MutexLock& l, Clock::time_point until) {
  return cv_.WaitUntil(l, until, [this] {
    mu_.AssertHeld();
    return !running_;
  });
}

void JobRunner::Stop() {
  std::jthread t;
  {
    MutexLock l(mu_);
    stopped_ = true;
    cv_.Wait(l, [this] {
      mu_.AssertHeld();
      return !starting_;
    });
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

}  // namespace quillery
