// A bounded multi-producer, multi-consumer queue with close.
//
// Send waits while the queue is full; Receive waits while it is empty and
// open. Both waits end early with the context's error. After Close, Receive
// drains what is left and then reports the end; Send fails. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace quillery {

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room. Fails with the context's error, or "queue closed".
  Status Send(const Context& ctx, T item) {
    auto reg = ctx.OnDone([this] { wake(); });
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (closed_) return Fail("queue closed");
      if (auto e = ctx.Err()) return Fail(*e);
      if (items_.size() < capacity_) break;
      not_full_.wait(l);
    }
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return {};
  }

  // Adds the item only when there is room right now.
  bool TrySend(T item) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // The next item; nullopt once the queue is closed and empty. Fails with
  // the context's error.
  Result<std::optional<T>> Receive(const Context& ctx) {
    auto reg = ctx.OnDone([this] { wake(); });
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (!items_.empty()) break;
      if (closed_) return std::optional<T>();
      if (auto e = ctx.Err()) return Fail(*e);
      not_empty_.wait(l);
    }
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return std::optional<T>(std::move(item));
  }

  // Receive without a context: waits until an item or the close.
  std::optional<T> Receive() { return *Receive(Context::Background()); }

  // The next item when one is there right now.
  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> l(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  void wake() {
    std::lock_guard<std::mutex> l(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quillery
