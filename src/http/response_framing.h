// The framing of the HTTP server's replies: the status line and headers,
// Content-Length or chunks, the Date header, and the canned replies the
// connection sends for requests it refuses before any handler runs.
//
// ConnWriter is the handler's side of one reply (the ResponseWriter a handler
// is given). It buffers what the handler writes; a reply that ends within the
// buffer goes out whole with a Content-Length, a larger one or a flushed one
// is streamed, chunked unless its length was declared (an HTTP/1.0 client
// gets the body up to the close instead). It hands its bytes to the
// connection by posting calls to its ReplyChannel (exchange.h). A ConnWriter lives on
// the handler's thread for one handler call; not thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace quillery::http {

class ReplyChannel;
struct Exchange;
struct Waiter;

// Whether a reply with this status may carry a body (not 1xx, 204, 304).
bool BodyAllowed(int status);

// The Date header's value for now, rebuilt once a second per thread.
const std::string& DateValue();

// A whole reply with a plain text body (text and a line feed) that closes
// the connection.
std::string CannedReply(int status, std::string_view text);

class ConnWriter : public ResponseWriter {
 public:
  // keep_alive: whether the request lets the connection serve another one.
  // buffer_limit: the largest reply sent whole.
  ConnWriter(std::shared_ptr<ReplyChannel> conn, std::shared_ptr<Exchange> ex, const Request& r,
             bool keep_alive, size_t buffer_limit);

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Status WriteKept(std::shared_ptr<const void> keep,
                   std::span<const std::string_view> pieces) override;
  void SetWriteDeadline(Clock::time_point when) override;

  // The handler has returned: send the rest of the reply.
  void Finish();
  // The handler failed: the reply is abandoned and the connection closed.
  void Abort();
  // Whether any of the reply has gone to the connection.
  bool committed() const { return committed_; }

 private:
  // The status line and headers. final: the whole body is in buf_. next: the
  // body's bytes that follow buf_, for telling its type.
  std::string commit(bool final, std::string_view next = {});
  // Sends what is buffered, then extra.
  Status sendBuffered(std::string_view extra, bool wait);
  void post(std::string bytes, bool final, std::shared_ptr<Waiter> waiter);

  std::shared_ptr<ReplyChannel> conn_;
  std::shared_ptr<Exchange> ex_;
  boost::asio::any_io_executor executor_;
  const bool head_;
  const bool on_io_thread_;
  const int version_;
  bool keep_alive_;
  const size_t limit_;
  Header header_, sent_;
  bool wrote_header_ = false;
  int status_ = 200;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  std::string buf_;
  // A whole reply given by WriteKept, sent when the handler returns.
  std::vector<std::string_view> kept_;
  std::shared_ptr<const void> keep_;
};

}  // namespace quillery::http
