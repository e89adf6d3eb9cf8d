// A counting semaphore that bounds simultaneous work.
//
// A Gate of capacity n > 0 has n slots; Acquire waits for a free slot or the
// end of the context (then it takes nothing and returns the context's own
// error); Release gives a slot back. Hold is Acquire with the release tied to
// a GateSlot's life. A Gate of capacity 0 or less is no gate: Acquire and
// Hold succeed at once and Release does nothing. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace quillery {

class Gate;

// One slot of a Gate, held from Gate::Hold until the slot is destroyed or
// reset. Movable, not copyable; an empty slot (default-constructed, moved
// from or reset) holds nothing.
class GateSlot {
 public:
  GateSlot() = default;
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
  // Gives the slot back now.
  void Reset();

 private:
  friend class Gate;
  explicit GateSlot(Gate* g) : gate_(g) {}
  Gate* gate_ = nullptr;
};

class Gate {
 public:
  explicit Gate(int64_t capacity) : capacity_(capacity), free_(capacity > 0 ? capacity : 0) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  Status Acquire(const Context& ctx);
  void Release();
  // Acquire, with the slot given back when the returned GateSlot goes, so it
  // is released on every way out of the caller.
  Result<GateSlot> Hold(const Context& ctx);

  int64_t Capacity() const { return capacity_; }
  int64_t InUse() const;

 private:
  const int64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
};

inline void GateSlot::Reset() {
  if (gate_) gate_->Release();
  gate_ = nullptr;
}

}  // namespace quillery
