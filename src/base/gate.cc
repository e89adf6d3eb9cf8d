/*
 * Implements the counting semaphore: a mutex guards the free count, and waiters sleep on a
 * condition variable.
 */
#include "base/gate.h"

namespace quillery {

Status Gate::Acquire(const Context& ctx) {
  if (capacity_ <= 0) return {};
  // Registered before mu_ is taken, because an ended context runs this at once on the calling
  // thread. Taking mu_ here keeps the wakeup from falling between the Err check and the wait.
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (free_ > 0) {
      --free_;
      return {};
    }
    if (auto e = ctx.Err()) return Fail(*e);
    cv_.wait(l);
  }
}

Result<GateSlot> Gate::Hold(const Context& ctx) {
  if (auto st = Acquire(ctx); !st) return Fail(st.error());
  return GateSlot(this);
}

void Gate::Release() {
  if (capacity_ <= 0) return;
  std::lock_guard<std::mutex> l(mu_);
  if (free_ < capacity_) ++free_;
  cv_.notify_one();
}

int64_t Gate::InUse() const {
  if (capacity_ <= 0) return 0;
  std::lock_guard<std::mutex> l(mu_);
  return capacity_ - free_;
}

}  // namespace quillery
