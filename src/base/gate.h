// A counting semaphore that bounds simultaneous work.
//
// A Gate of capacity n > 0 has n slots; Acquire waits for a free slot or the
// end of the context (then it takes nothing and returns the context's own
// error); Release gives a slot back. A Gate of capacity 0 or less is no gate:
// Acquire succeeds at once and Release does nothing. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace quillery {

class Gate {
 public:
  explicit Gate(int64_t capacity) : capacity_(capacity), free_(capacity > 0 ? capacity : 0) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  Status Acquire(const Context& ctx);
  void Release();

  int64_t Capacity() const { return capacity_; }
  int64_t InUse() const;

 private:
  const int64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
};

// Holds one slot from construction (when Acquire succeeded) until destruction.
class GateSlot {
 public:
  GateSlot() = default;
  explicit GateSlot(Gate* g) : gate_(g) {}
  GateSlot(GateSlot&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
  GateSlot& operator=(GateSlot&& o) noexcept {
    if (this != &o) {
      Reset();
      gate_ = o.gate_;
      o.gate_ = nullptr;
    }
    return *this;
  }
  ~GateSlot() { Reset(); }
  void Reset() {
    if (gate_) gate_->Release();
    gate_ = nullptr;
  }

 private:
  Gate* gate_ = nullptr;
};

}  // namespace quillery
