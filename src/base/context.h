// Cancellation contexts.
//
// A Context is a cheap shared handle with cancellation, an optional deadline
// and a parent: it ends when it is cancelled, when its deadline passes or when
// its parent ends, and from then on Err() tells why (CanceledError() or
// DeadlineError()). Every blocking wait in quillery takes a Context and
// returns its error when it ends. All operations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace quillery {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // Whether the context has ended.
  bool Done() const;
  // Why it ended, or nullopt while it runs.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its parents, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Registers a callback run once when the context ends (at once, on the
  // calling thread, when it already has). The callback runs on the thread
  // that ends the context and must not block. Destroying the returned handle
  // unregisters it and waits for a callback already running to finish; so do
  // not destroy the handle while holding a lock the callback takes.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent,
                                                           Clock::time_point deadline);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Cancels the context it came with (and so its children). Copyable; calling it
// more than once does nothing more.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Ends the thread that ends contexts at their deadline, and waits for it.
// `main` calls it last, when no other thread is left; a deadline set later
// starts the thread again.
void StopDeadlineTimer();

// Waits for the duration or until the context ends; returns the context's error
// in the second case.
Status Sleep(const Context& ctx, Clock::duration d);

}  // namespace quillery
