// The threads the HTTP server runs its handlers on.
//
// One WorkerPool per I/O thread, so that handing requests over does not make
// every I/O thread contend for one lock; one ThreadBudget bounds the pools
// together at the server's handler limit. A request refused for want of a
// thread is logged now and then, not once per request, so that a flood of
// refusals does not flood the log too. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "http/worker_pool.h"

namespace quillery::http {

// Lets a record through at most once a period. Thread-safe.
class LogThrottle {
 public:
  bool Allow();

 private:
  std::atomic<int64_t> last_{0};
};

class HandlerThreads {
 public:
  // pools: one per I/O thread; max_handlers: at least 1.
  HandlerThreads(size_t pools, size_t max_handlers, std::shared_ptr<Logger> log);

  // Runs task on a thread of the shard's pool, or on an idle one of another
  // pool when this one may start no more; the task stays with the caller on
  // failure (see WorkerPool::TrySubmit for the errors).
  Status Submit(size_t shard, std::function<void()>& task);
  // Logs, now and then, why requests are being refused.
  void NoteRefused(const Error& err);

 private:
  const size_t max_handlers_;
  const std::shared_ptr<Logger> log_;
  const std::shared_ptr<ThreadBudget> budget_;
  std::vector<std::unique_ptr<WorkerPool>> pools_;
  LogThrottle busy_log_, no_thread_log_;
};

}  // namespace quillery::http
