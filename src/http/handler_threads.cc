// The handler threads and the throttled log of refusals (handler_threads.h).
#include "http/handler_threads.h"

#include <chrono>

#include "base/context.h"

namespace quillery::http {

namespace {

// Counted in ticks of Clock, so Allow can compare it directly with a difference of raw
// time_since_epoch counts.
constexpr int64_t kLogPeriod =
    std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(10)).count();

}  // namespace

bool LogThrottle::Allow() {
  int64_t now = Clock::now().time_since_epoch().count();
  int64_t last = last_.load(std::memory_order_relaxed);
  // Zero means nothing has been let through yet, so the first call is not held back by the period.
  if (last != 0 && now - last < kLogPeriod) return false;
  // Threads racing past the check hold the same last; the exchange succeeds for one and fails for
  // the others, which stay silent.
  return last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

HandlerThreads::HandlerThreads(size_t pools, size_t max_handlers, std::shared_ptr<Logger> log)
    : max_handlers_(max_handlers),
      log_(std::move(log)),
      budget_(std::make_shared<ThreadBudget>(max_handlers)) {
  for (size_t i = 0; i < pools; ++i) {
    pools_.push_back(std::make_unique<WorkerPool>(std::chrono::seconds(30), budget_));
  }
}

Status HandlerThreads::Submit(size_t shard, std::function<void()>& task) {
  Status st = pools_[shard]->TrySubmit(task);
  // Success and errors other than busy return at once; only a busy pool leads to trying the
  // neighbours.
  if (st || !st.error().IsBusy()) return st;
  for (size_t i = 1; i < pools_.size(); ++i) {
    // With 4 pools and shard 2 the order is 3, 0, 1.
    if (pools_[(shard + i) % pools_.size()]->TrySubmit(task, /*start_new=*/false)) return {};
  }
  return st;
}

// Each cause has its own throttle, so a run of busy refusals cannot hide a failure to start a
// thread.
void HandlerThreads::NoteRefused(const Error& err) {
  if (err.IsBusy()) {
    if (busy_log_.Allow()) {
      log_->Warn("http handler limit reached, answering 503",
                 {{"max_handlers", static_cast<int64_t>(max_handlers_)}});
    }
  } else if (no_thread_log_.Allow()) {
    log_->Error("http handler thread failed to start, answering 503", {{"err", err}});
  }
}

}  // namespace quillery::http
