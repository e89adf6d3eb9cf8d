// A time limit around one handler.
//
// The wrapped handler runs on a thread of its own with a request context that
// also ends `limit` after the start. What it writes is held back and sent
// only when it returns in time. If the limit passes first, the client gets
// 503 with `body` (typed `content_type`; when that is empty no type is set,
// so it is detected) and whatever
// the handler writes afterwards is dropped; if the client goes away first,
// the handler's context ends at once and no body is written. The wrapper does
// not wait for a handler that overran; that handler goes on until it returns,
// on a thread kept in `threads`, which its owner joins before anything the
// handler uses goes away.
//
// The reply's write deadline is moved to `limit` + `write_slack` from the
// start, so that a reply produced just inside the limit can still be sent.
// The returned handler is thread-safe as long as `handler` is.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "http/response_writer.h"

namespace quillery::http {

// The threads wrapped handlers run on. Join waits for all of them, also for
// those that overran their limit; the destructor joins too.
class LimitThreads {
 public:
  LimitThreads() = default;
  ~LimitThreads() { Join(); }
  LimitThreads(const LimitThreads&) = delete;
  LimitThreads& operator=(const LimitThreads&) = delete;

  void Join() EXCLUDES(mu_);
  // Threads not yet joined (running, or ended and not yet reaped).
  size_t Size() const EXCLUDES(mu_);

  // Keeps a started thread; `done` is set by the thread as it ends. Threads
  // that have ended are joined on the way.
  void Add(std::jthread t, std::shared_ptr<std::atomic<bool>> done) EXCLUDES(mu_);

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable Mutex mu_;
  std::vector<Entry> threads_ GUARDED_BY(mu_);
};

// `threads` must outlive the returned handler.
Handler TimeoutHandler(Handler handler, Clock::duration limit, std::string body,
                       LimitThreads& threads,
                       Clock::duration write_slack = std::chrono::seconds(60),
                       std::string content_type = "");

}  // namespace quillery::http
