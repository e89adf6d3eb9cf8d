// What one reply's two sides share: the connection (on its I/O thread) and
// the handler's writer (ConnWriter, on a handler thread). The writer sees the
// connection only as a ReplyChannel, so the framing does not depend on the
// connection's state machine (connection.h), which builds on the framing.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace quillery::http {

// One-shot signal that a write the handler waits for has completed.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool ok = false;

  void Fire(bool success) {
    std::lock_guard<std::mutex> l(mu);
    fired = true;
    ok = success;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return fired; });
    return ok;
  }
};

// The state one request shares between its connection (I/O thread) and its
// handler (worker thread).
struct Exchange {
  CancelFunc cancel;
  std::atomic<bool> dead{false};  // the connection is closed; nothing reaches the client
};

// The connection's entry points for the handler's side of a reply. The
// writer posts each call to executor(), the connection's I/O thread;
// executor() and ShuttingDown() may be called from any thread.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;

  virtual boost::asio::any_io_executor executor() = 0;
  virtual bool ShuttingDown() const = 0;

  virtual void Send(std::shared_ptr<Exchange> ex, std::string bytes, bool final, bool keep_alive,
                    bool streaming, std::shared_ptr<Waiter> waiter) = 0;
  // A final reply: bytes, then pieces that keep holds alive.
  virtual void SendKept(std::shared_ptr<Exchange> ex, std::string bytes,
                        std::vector<std::string_view> pieces, std::shared_ptr<const void> keep,
                        bool keep_alive) = 0;
  virtual void SetWriteDeadline(std::shared_ptr<Exchange> ex, Clock::time_point when) = 0;
  virtual void Abort(std::shared_ptr<Exchange> ex) = 0;
};

}  // namespace quillery::http
