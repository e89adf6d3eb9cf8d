// The reply side of one request, and the handler contract.
//
// A handler sets headers, then the status (WriteHeader; 200 when it writes
// without one), then writes the body. Output is buffered: a reply that ends
// within the buffer goes out whole with a Content-Length; Flush, or a body
// larger than the buffer, sends what is there and streams the rest (chunked
// unless the handler set Content-Length). Headers changed after the status
// was written have no effect. A reply without Content-Type gets one detected
// from its first bytes. For HEAD requests the body is counted, not sent.
//
// One ResponseWriter belongs to one handler call and is not thread-safe; it
// is valid only until the handler returns.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/header.h"
#include "http/request.h"

namespace quillery::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Header& header() = 0;
  // Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Fails once the connection is gone or was cut at a limit, and for replies
  // that may carry no body (1xx, 204, 304).
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered and waits until the client has taken it.
  virtual Status Flush() = 0;
  // Writes pieces that stay valid as long as keep lives. When they are the
  // whole reply (its Content-Length set to their total, nothing written
  // before), they may go to the client as they are, without being copied;
  // otherwise they are written in turn as by Write.
  virtual Status WriteKept(std::shared_ptr<const void> keep,
                           std::span<const std::string_view> pieces) {
    (void)keep;
    for (auto p : pieces) {
      if (auto st = Write(p); !st) return st;
    }
    return {};
  }
  // Replaces the server's write limit for this reply: the connection is cut
  // if the reply is not complete by then.
  virtual void SetWriteDeadline(Clock::time_point deadline) = 0;
};

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

// Thrown by a handler to abandon a reply it has begun: the connection is
// closed without the end of the body, so the client cannot take a broken
// reply for a whole one. Nothing is logged.
struct ReplyAborted {};

// Thrown by a handler running on a connection's I/O thread
// (Request::on_io_thread) when answering would block that thread: a render,
// a slow compression, a disk or network wait. It must be thrown before
// anything of the reply was written; the request then runs again, from the
// start, on a handler thread.
struct NeedsHandlerThread {};

// Throws NeedsHandlerThread when the request is being tried on the I/O thread.
inline void RequireHandlerThread(const Request& r) {
  if (r.on_io_thread) throw NeedsHandlerThread{};
}

// handler, run on handler threads only: tried on the I/O thread, it hands
// the request off before doing anything.
inline Handler OnHandlerThread(Handler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, const Request& r) {
    RequireHandlerThread(r);
    handler(w, r);
  };
}

}  // namespace quillery::http
