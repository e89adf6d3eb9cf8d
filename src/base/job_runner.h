// One background job at a time, on a thread of its own.
//
// A JobRunner keeps its state under its owner's mutex, so that what the
// owner records when a job starts and ends changes together with the
// runner's "running" flag: a reader holding the mutex never sees a job that
// has finished while the runner still counts it as running, or the reverse.
//
// Start takes the slot unless a job holds it (kBusy) and runs the job on a
// std::jthread; the job's context ends when Cancel or Stop asks it to stop.
// Stop refuses new jobs, cancels the running one and joins its thread; the
// destructor does the same. No lock is held while a thread is created or
// joined.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"

namespace quillery {

class JobRunner {
 public:
  enum class Start { kStarted, kBusy, kFailed };

  struct Job {
    // Under the mutex, once the slot is taken and before the thread starts.
    std::function<void()> on_start;
    // On the job's thread, without the lock; ctx ends when the job is
    // cancelled. What it throws is dropped.
    std::function<void(const Context& ctx)> run;
    // Under the mutex, as the slot frees after run returned.
    std::function<void()> on_end;
    // Under the mutex, with the system's reason, when the thread could not
    // be started (the slot is free again and run never ran).
    std::function<void(const std::string& why)> on_fail;
  };

  explicit JobRunner(Mutex& mu) : mu_(mu) {}
  ~JobRunner() { Stop(); }
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  Start TryStart(Job job) EXCLUDES(mu_);
  // The runner's mutex is its owner's: an owner that has locked its own
  // mutex says so here, which lets the analysis see the two as one.
  void AssertHeld() const ASSERT_CAPABILITY(mu_) {}
  // Whether a job holds the slot.
  bool Running() const REQUIRES(mu_) { return running_; }
  // Asks the running job to stop; false when none runs.
  bool Cancel() EXCLUDES(mu_);
  // Waits, giving the lock up meanwhile, until no job runs or `until`
  // passes; true when none runs.
  bool WaitIdle(MutexLock& l, Clock::time_point until) REQUIRES(mu_);
  // Refuses new jobs from now on, cancels the running one and waits for its
  // thread to end.
  void Stop() EXCLUDES(mu_);

 private:
  void body(std::stop_token stop, Job job) EXCLUDES(mu_);

  Mutex& mu_;
  CondVar cv_;  // signalled under mu_ when running_ or starting_ clears
  bool running_ GUARDED_BY(mu_) = false;
  // Between taking the slot and storing the new thread.
  bool starting_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::jthread thread_ GUARDED_BY(mu_);
};

}  // namespace quillery
