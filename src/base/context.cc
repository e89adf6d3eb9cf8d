#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace quillery {

struct Context::State {
  std::atomic<bool> done{false};
  std::mutex mu;
  std::optional<Error> err;                            // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                 // guarded by mu
  std::optional<Clock::time_point> deadline;            // fixed at creation
  // Held while callbacks run, so unregistering can wait for one in progress.
  // Recursive: a callback may drop the last reference to a child context,
  // whose unregistering then happens on this same thread.
  std::recursive_mutex running;
  bool never_ends = false;
  std::shared_ptr<State> parent;  // keeps the chain alive
  Registration parent_reg;

  void End(const Error& why) {
    std::map<uint64_t, std::function<void()>> fns;
    // Taken before mu, never under it: callbacks take locks of their own
    // (a queue's, a server's) under which others read this context.
    std::unique_lock<std::recursive_mutex> r(running);
    {
      std::lock_guard<std::mutex> l(mu);
      if (err) return;
      err = why;
      fns.swap(callbacks);
      done.store(true, std::memory_order_release);
    }
    for (auto& [id, fn] : fns) fn();
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
  ~Impl() {
    auto s = state.lock();
    if (!s) return;
    bool removed;
    {
      std::lock_guard<std::mutex> l(s->mu);
      removed = s->callbacks.erase(id) > 0;
    }
    if (!removed) {
      // The callback was taken by End(); wait until it has run.
      std::lock_guard<std::recursive_mutex> r(s->running);
    }
  }
};

Context::Registration::Registration(Registration&& o) noexcept : impl_(std::move(o.impl_)) {}
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  impl_ = std::move(o.impl_);
  return *this;
}
Context::Registration::~Registration() = default;

namespace {

// One thread ends contexts whose deadline passes. It starts with the first
// deadline and runs until StopDeadlineTimer.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    bool start = false;
    {
      MutexLock l(mu_);
      heap_.push(Entry{when, std::move(s)});
      if (!running_) {
        running_ = true;
        start = true;
      }
      cv_.NotifyOne();
    }
    // Started outside the lock: the new thread takes it at once.
    if (start) launch();
  }

  void Stop() {
    std::jthread t;
    {
      MutexLock l(mu_);
      cv_.Wait(l, [this] {
        mu_.AssertHeld();
        return !starting();
      });
      t = std::move(thread_);
      stopping_ = true;
      cv_.NotifyAll();
    }
    if (t.joinable()) t.join();
    MutexLock l(mu_);
    stopping_ = false;
    // Deadlines added while it stopped wait for the next Add to start it.
    running_ = false;
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  // Running, but its thread not yet stored.
  bool starting() const REQUIRES(mu_) { return running_ && !stored_; }

  void launch() {
    std::jthread t;
    try {
      t = std::jthread([this] { loop(); });
    } catch (...) {
      MutexLock l(mu_);
      running_ = false;
      cv_.NotifyAll();
      throw;
    }
    MutexLock l(mu_);
    thread_ = std::move(t);
    stored_ = true;
    cv_.NotifyAll();
  }

  void loop() {
    MutexLock l(mu_);
    for (;;) {
      if (stopping_) break;
      if (heap_.empty()) {
        cv_.Wait(l);
        continue;
      }
      auto when = heap_.top().when;
      if (Clock::now() < when) {
        cv_.WaitUntil(l, when);
        continue;
      }
      auto s = heap_.top().state.lock();
      heap_.pop();
      if (!s) continue;
      l.Unlock();
      s->End(DeadlineError());
      s.reset();
      l.Lock();
    }
    stored_ = false;
  }

  Mutex mu_;
  CondVar cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;   // a thread runs or is being started
  bool stored_ GUARDED_BY(mu_) = false;    // its handle is in thread_
  bool stopping_ GUARDED_BY(mu_) = false;  // Stop asked it to end
  std::jthread thread_ GUARDED_BY(mu_);
};

}  // namespace

void StopDeadlineTimer() { DeadlineTimer::Get().Stop(); }

Context Context::Background() {
  static const std::shared_ptr<State>* bg = [] {
    auto s = std::make_shared<State>();
    s->never_ends = true;
    return new std::shared_ptr<State>(s);
  }();
  return Context(*bg);
}

bool Context::Done() const {
  if (state_->done.load(std::memory_order_acquire)) return true;
  // A deadline may have passed before the timer thread got to it. Only that
  // thread ends the context: ending it here would run the callbacks on the
  // caller's thread, which may hold a lock they take (Queue, Gate).
  return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard<std::mutex> l(state_->mu);
  if (state_->err) return state_->err;
  return DeadlineError();
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (state_->never_ends) return reg;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.impl_ = std::make_shared<Registration::Impl>();
      reg.impl_->state = state_;
      reg.impl_->id = id;
      return reg;
    }
  }
  fn();
  return reg;
}

void CancelFunc::operator()() const {
  if (state_) state_->End(CanceledError());
}

namespace {

std::shared_ptr<Context::State> newChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = deadline;
  if (parent->deadline && (!deadline || *parent->deadline < *deadline)) {
    s->deadline = parent->deadline;
  }
  return s;
}

// Links the child to its parent's end. The callback holds the child weakly so
// a finished child can be freed while its parent lives on.
void link(const Context& parent, const std::shared_ptr<Context::State>& child) {
  std::weak_ptr<Context::State> weak = child;
  Context::State* p = child->parent.get();
  child->parent_reg = parent.OnDone([weak, p] {
    auto c = weak.lock();
    if (!c) return;
    Error why;
    {
      std::lock_guard<std::mutex> l(p->mu);
      why = *p->err;
    }
    c->End(why);
  });
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = newChild(parent.state_, std::nullopt);
  link(parent, s);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = newChild(parent.state_, deadline);
  link(parent, s);
  if (s->deadline && *s->deadline == deadline) DeadlineTimer::Get().Add(deadline, s);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Status Sleep(const Context& ctx, Clock::duration d) {
  auto until = Clock::now() + d;
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  auto reg = ctx.OnDone([&] {
    std::lock_guard<std::mutex> l(mu);
    woken = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_until(l, until, [&] { return woken; });
  }
  if (auto e = ctx.Err()) return Fail(*e);
  return {};
}

}  // namespace quillery
