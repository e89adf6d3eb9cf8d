#include "http/timeout_handler.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillery::http {

namespace {

// What the wrapped handler produced, shared between its thread and the
// wrapper's.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // the handler returned (or threw)
  bool in_time = false;    // it returned before its context ended
  bool failed = false;     // it threw
  bool ctx_ended = false;  // its context ended
  bool timed_out = false;  // the wrapper answered; later output is dropped
  bool wrote_header = false;
  int status = 200;
  std::string body;
  Header header;  // touched only by the handler's thread until `done`
};

class HeldWriter : public ResponseWriter {
 public:
  HeldWriter(std::shared_ptr<Held> held, Context ctx)
      : held_(std::move(held)), ctx_(std::move(ctx)) {}

  Header& header() override { return held_->header; }

  void WriteHeader(int status) override {
    std::lock_guard<std::mutex> l(held_->mu);
    if (held_->timed_out || held_->wrote_header) return;
    held_->wrote_header = true;
    held_->status = status;
  }

  Status Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(held_->mu);
    // Once the context has ended the wrapper answers, whatever comes later.
    // Asked directly, as its callback may still be on the way.
    if (held_->timed_out || held_->ctx_ended || ctx_.Done()) return Fail("http: Handler timeout");
    held_->wrote_header = true;
    held_->body.append(data);
    return {};
  }

  // Everything is held until the handler returns.
  Status Flush() override { return {}; }
  void SetWriteDeadline(Clock::time_point) override {}

 private:
  std::shared_ptr<Held> held_;
  Context ctx_;
};

}  // namespace

void LimitThreads::Add(std::jthread t, std::shared_ptr<std::atomic<bool>> done) {
  std::vector<Entry> ended;
  {
    MutexLock l(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.push_back(Entry{std::move(t), std::move(done)});
  }
  // Joined outside the lock; they are at their very end.
  for (auto& e : ended) e.thread.join();
}

void LimitThreads::Join() {
  std::vector<Entry> all;
  {
    MutexLock l(mu_);
    all.swap(threads_);
  }
  for (auto& e : all) {
    if (e.thread.joinable()) e.thread.join();
  }
}

size_t LimitThreads::Size() const {
  MutexLock l(mu_);
  return threads_.size();
}

Handler TimeoutHandler(Handler handler, Clock::duration limit, std::string body,
                       LimitThreads& threads, Clock::duration write_slack,
                       std::string content_type) {
  return [handler = std::move(handler), limit, body = std::move(body), &threads, write_slack,
          content_type = std::move(content_type)](
             ResponseWriter& w, const Request& r) {
    w.SetWriteDeadline(Clock::now() + limit + write_slack);
    auto [ctx, cancel] = WithTimeout(r.ctx, limit);
    auto held = std::make_shared<Held>();
    auto req = std::make_shared<Request>(r);
    req->ctx = ctx;
    auto reg = ctx.OnDone([held] {
      std::lock_guard<std::mutex> l(held->mu);
      held->ctx_ended = true;
      held->cv.notify_all();
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread t([handler, held, req, cancel = cancel, finished] {
      HeldWriter hw(held, req->ctx);
      bool failed = false;
      try {
        handler(hw, *req);
      } catch (...) {
        failed = true;
      }
      {
        std::lock_guard<std::mutex> l(held->mu);
        held->done = true;
        held->in_time = !held->ctx_ended && !req->ctx.Done();
        held->failed = failed;
        held->cv.notify_all();
      }
      cancel();
      finished->store(true, std::memory_order_release);
    });
    threads.Add(std::move(t), std::move(finished));

    std::unique_lock<std::mutex> l(held->mu);
    held->cv.wait(l, [&] { return held->done || held->ctx_ended; });
    if (held->done && held->in_time) {
      bool failed = held->failed;
      int status = held->status;
      std::string out = std::move(held->body);
      Header header = std::move(held->header);
      l.unlock();
      // The core closes the connection and logs the fault.
      if (failed) throw std::runtime_error("http: handler under time limit failed");
      std::vector<std::string> seen;
      for (const auto& [k, v] : header.fields()) {
        if (std::find(seen.begin(), seen.end(), k) == seen.end()) {
          seen.push_back(k);
          w.header().Del(k);
        }
        w.header().Add(k, v);
      }
      w.WriteHeader(status);
      (void)w.Write(out);
      return;
    }
    held->timed_out = true;
    l.unlock();
    // The request's own context still running means our limit ended it, not
    // the client's going away (the handler's own cancel on return may have
    // recorded a cancellation first).
    bool client_gone = r.ctx.Done();
    if (!content_type.empty()) {
      w.header().Set("Content-Type", content_type);
      w.header().Set("X-Content-Type-Options", "nosniff");
    }
    w.WriteHeader(503);
    if (!client_gone) (void)w.Write(body);
  };
}

}  // namespace quillery::http
