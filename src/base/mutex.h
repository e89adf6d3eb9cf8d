// A mutex the compiler can check: std::mutex with Clang's thread-safety
// attributes, so that `clang -Wthread-safety` reports state read or written
// without the lock that guards it.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bump() REQUIRES(mu_);
//   { MutexLock l(mu_); ++count_; }
//
// Under GCC the attributes are empty and Mutex is a plain std::mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUILLERY_THREAD_ATTR(x) __attribute__((x))
#else
#define QUILLERY_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) QUILLERY_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY QUILLERY_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) QUILLERY_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) QUILLERY_THREAD_ATTR(pt_guarded_by(x))
#define REQUIRES(...) QUILLERY_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLERY_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QUILLERY_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUILLERY_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILLERY_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QUILLERY_THREAD_ATTR(lock_returned(x))
#define ASSERT_CAPABILITY(x) QUILLERY_THREAD_ATTR(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS QUILLERY_THREAD_ATTR(no_thread_safety_analysis)

namespace quillery {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the mutex (a condition's predicate
  // runs under it, which the analysis cannot see inside a lambda).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds the mutex for its scope; Unlock and Lock let a scope give it up for
// a while (a call that must not run under it).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on under a MutexLock. Start a predicate that
// reads guarded state with the mutex's AssertHeld().
class CondVar {
 public:
  void Wait(MutexLock& l) { cv_.wait(l.lock_); }
  template <typename Pred>
  void Wait(MutexLock& l, Pred pred) {
    cv_.wait(l.lock_, std::move(pred));
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(MutexLock& l, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv_.wait_for(l.lock_, d, std::move(pred));
  }
  template <typename C, typename D, typename Pred>
  bool WaitUntil(MutexLock& l, std::chrono::time_point<C, D> t, Pred pred) {
    return cv_.wait_until(l.lock_, t, std::move(pred));
  }
  template <typename C, typename D>
  std::cv_status WaitUntil(MutexLock& l, std::chrono::time_point<C, D> t) {
    return cv_.wait_until(l.lock_, t);
  }
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace quillery
