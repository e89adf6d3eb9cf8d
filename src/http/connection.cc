// The connection state machine (connection.h): reading, dispatch to a
// handler thread, writing, the limits, lingering after a refusal.
#include "http/connection.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <functional>

#include "base/format.h"
#include "base/text.h"
#include "http/reply.h"
#include "http/response_framing.h"

namespace quillery::http {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The body of the reply to a request no handler thread could be found for.
constexpr std::string_view kBusyText = "503 Service Unavailable: too many requests at once";

}  // namespace

Conn::Conn(HttpServer::Impl* srv, size_t shard, tcp::socket sock, uint64_t id)
    : reg_{srv, id},
      srv_(srv),
      shard_(shard),
      sock_(std::move(sock)),
      read_timer_(sock_.get_executor()),
      write_timer_(sock_.get_executor()),
      linger_timer_(sock_.get_executor()) {}

void Conn::Start() {
  if (srv_->shutting_down.load()) return close();
  error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  // readSome reads only when told the socket is readable, and must never
  // block the I/O thread if it is wrong.
  sock_.non_blocking(true, ec);
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) remote_ = Format("%s:%d", ep.address().to_string(), ep.port());
  state_ = State::kNew;
  armRead(srv_->opts.read_timeout);
  readSome();
}

// The limits move on every request and almost never pass. A timer is set
// only when a limit comes earlier than the wait already set; a wait that ends
// before the limit then in force waits again for it. One request after
// another thus costs no timer call, where moving the timer each time would
// reset the system's timer as often.
void Conn::setLimit(boost::asio::steady_timer& timer, Limit& limit, Clock::time_point when,
                    void (Conn::*pass)()) {
  limit.deadline = when;
  if (limit.waiting && timer.expiry() <= when) return;
  timer.expires_at(when);  // a wait set before ends as cancelled
  limit.waiting = true;
  waitLimit(timer, limit, pass);
}

void Conn::waitLimit(boost::asio::steady_timer& timer, Limit& limit, void (Conn::*pass)()) {
  timer.async_wait([self = shared_from_this(), &timer, &limit, pass](error_code ec) {
    if (ec) return;  // replaced by a later wait, or the connection closed
    if (limit.deadline == Clock::time_point::max()) {
      limit.waiting = false;
      return;
    }
    if (Clock::now() < limit.deadline) {
      timer.expires_at(limit.deadline);
      return self->waitLimit(timer, limit, pass);
    }
    limit.waiting = false;
    ((*self).*pass)();
  });
}

void Conn::armRead(Clock::duration d) {
  setLimit(read_timer_, read_limit_, Clock::now() + d, &Conn::onReadLimit);
}

void Conn::onReadLimit() {
  // The client was too slow to send its request, or idle too long.
  if (state_ == State::kNew || state_ == State::kIdle || state_ == State::kReading) close();
}

// Waits for the socket to become readable, then reads what is there. A kept
// connection is idle between requests, so reading first, as a plain
// asynchronous read does, would find nothing almost every time: one system
// call wasted per request.
void Conn::readSome() {
  read_pending_ = true;
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    size_t n = 0;
    if (!ec && self->state_ != State::kClosed) {
      n = self->sock_.read_some(self->buf_.prepare(4096), ec);
      // Readable was a false alarm: wait again.
      if (ec == asio::error::would_block || ec == asio::error::try_again) return self->readSome();
    }
    self->onReadSome(ec, n);
  });
}

void Conn::onReadSome(error_code ec, size_t n) {
  read_pending_ = false;
  if (state_ == State::kClosed) return;
  if (!ec) buf_.commit(n);
  if (state_ == State::kHandling) {
    // The client went away while its request was being handled; data is
    // the next request, kept for later.
    if (ec) ex_->cancel();
    return;
  }
  if (ec) return close();
  startRequest(/*arm=*/state_ == State::kIdle);
}

void Conn::startRequest(bool arm) {
  if (arm) armRead(srv_->opts.read_timeout);
  state_ = State::kReading;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.max_header_bytes));
  parser_->body_limit(srv_->opts.max_body_bytes);
  http::async_read_header(
      sock_, buf_, *parser_,
      [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
}

void Conn::onHeader(error_code ec) {
  if (state_ == State::kClosed) return;
  if (ec == http::error::body_limit) return refuseAndClose(413, "request body too large");
  if (ec == http::error::header_limit) {
    return refuseAndClose(431, "431 Request Header Fields Too Large");
  }
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    return close();
  }
  if (ec) return refuseAndClose(400, "400 Bad Request");
  write_deadline_ = Clock::now() + srv_->opts.write_timeout;
  explicit_deadline_ = false;
  streaming_ = false;
  if (auto len = parser_->content_length(); len && *len > srv_->opts.max_body_bytes) {
    return refuseAndClose(413, "request body too large");
  }
  if (parser_->is_done()) return dispatch();
  if (EqualFoldASCII(parser_->header.Get("Expect"), "100-continue") && parser_->version >= 11) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(sock_, asio::buffer(kContinue),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (self->state_ == State::kClosed) return;
                        if (ec) return self->close();
                        self->readBody();
                      });
    return;
  }
  readBody();
}

void Conn::readBody() {
  http::async_read(sock_, buf_, *parser_,
                   [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
}

void Conn::onBody(error_code ec) {
  if (state_ == State::kClosed) return;
  if (ec == http::error::body_limit) return refuseAndClose(413, "request body too large");
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    return close();
  }
  if (ec) return refuseAndClose(400, "400 Bad Request");
  dispatch();
}

void Conn::dispatch() {
  read_limit_.deadline = Clock::time_point::max();
  auto req = std::make_shared<Request>();
  req->method = std::move(parser_->method);
  req->target = std::move(parser_->target);
  req->version = parser_->version >= 11 ? 11 : 10;
  req->header = std::move(parser_->header);
  const bool keep_alive = parser_->keep_alive();
  req->body = std::move(parser_->body);
  parser_.reset();
  req->remote_addr = remote_;
  if (!ParseTarget(req.get())) return refuseAndClose(400, "400 Bad Request");

  auto ex = std::make_shared<Exchange>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  ex->cancel = cancel;
  req->ctx = ctx;
  ex_ = ex;
  state_ = State::kHandling;
  armWrite(write_deadline_);
  // Watch for the client going away while the handler runs.
  if (buf_.size() == 0 && !read_pending_) readSome();

  auto self = shared_from_this();
  if (srv_->opts.try_on_io_thread && (req->method == "GET" || req->method == "HEAD")) {
    req->on_io_thread = true;
    if (runHandler(self, ex, req, keep_alive, srv_)) return;
    // Tried again from the start, as if the first try had not been.
    req->on_io_thread = false;
    req->path_values.clear();
  }
  std::function<void()> task = [self, ex, req, keep_alive, srv = srv_] {
    (void)runHandler(self, ex, req, keep_alive, srv);
  };
  if (auto st = srv_->handlers.Submit(shard_, task); !st) {
    // Answered here, like any handler's reply, and the connection lives on.
    srv_->handlers.NoteRefused(st.error());
    ConnWriter w(self, ex, *req, keep_alive, srv_->opts.response_buffer_bytes);
    if (srv_->opts.json_errors && srv_->opts.json_errors(*req)) {
      ReplyJSONError(w, kBusyText, 503);
    } else {
      ReplyError(w, kBusyText, 503);
    }
    w.Finish();
    ex->cancel();
  }
}

bool Conn::runHandler(const std::shared_ptr<Conn>& self, const std::shared_ptr<Exchange>& ex,
                      const std::shared_ptr<Request>& req, bool keep_alive,
                      HttpServer::Impl* srv) {
  ConnWriter w(self, ex, *req, keep_alive, srv->opts.response_buffer_bytes);
  auto fail = [&](std::string_view err) {
    srv->log->Error("http handler failed",
                    {{"remote", req->remote_addr}, {"path", req->path}, {"err", std::string(err)}});
    w.Abort();
    ex->cancel();
  };
  try {
    ParseForm(req.get());
    srv->handler(w, *req);
  } catch (const NeedsHandlerThread&) {
    if (req->on_io_thread && !w.committed()) return false;
    fail("a handler asked for a handler thread after its reply had begun");
    return true;
  } catch (const ReplyAborted&) {
    w.Abort();
    ex->cancel();
    return true;
  } catch (const std::exception& e) {
    fail(e.what());
    return true;
  } catch (...) {
    fail("unknown exception");
    return true;
  }
  w.Finish();
  // Work the handler started under this request ends with it.
  ex->cancel();
  return true;
}

void Conn::refuseAndClose(int status, std::string_view text) {
  read_timer_.cancel();
  state_ = State::kClosed;
  auto reply = std::make_shared<std::string>(CannedReply(status, text));
  asio::async_write(sock_, asio::buffer(*reply),
                    [self = shared_from_this(), reply](error_code ec, size_t) {
                      if (ec) {
                        error_code ignored;
                        self->sock_.close(ignored);
                        return;
                      }
                      self->linger();
                    });
}

// Closes the sending side, then reads and drops what the client still sends
// for a moment, so the reply is not lost to a reset caused by unread input.
void Conn::linger() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  linger_timer_.expires_after(std::chrono::milliseconds(500));
  linger_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec) return;
    error_code ignored;
    self->sock_.close(ignored);
  });
  struct Drain {
    std::shared_ptr<Conn> self;
    size_t left;
    void operator()(error_code ec, size_t n) {
      if (ec || n >= left) {
        self->linger_timer_.cancel();
        error_code ignored;
        self->sock_.close(ignored);
        return;
      }
      left -= n;
      self->sock_.async_read_some(asio::buffer(self->drain_), std::move(*this));
    }
  };
  sock_.async_read_some(asio::buffer(drain_), Drain{shared_from_this(), 1 << 20});
}

void Conn::armWrite(Clock::time_point when) {
  write_deadline_ = when;
  setLimit(write_timer_, write_limit_, when, &Conn::onWriteLimit);
}

void Conn::onWriteLimit() {
  // The reply did not make it in time: cut the connection.
  if (ex_ && state_ != State::kClosed) close();
}

void Conn::SetWriteDeadline(std::shared_ptr<Exchange> ex, Clock::time_point when) {
  if (ex != ex_ || state_ == State::kClosed) return;
  explicit_deadline_ = true;
  armWrite(when);
}

void Conn::Send(std::shared_ptr<Exchange> ex, std::string bytes, bool final, bool keep_alive,
                bool streaming, std::shared_ptr<Waiter> waiter) {
  if (ex != ex_ || state_ == State::kClosed) {
    if (waiter) waiter->Fire(false);
    return;
  }
  if (streaming && !streaming_) streaming_ = true;
  outq_.push_back(
      Out{std::move(bytes), final, keep_alive, streaming, std::move(waiter), {}, nullptr});
  if (!writing_) writeNext();
}

void Conn::SendKept(std::shared_ptr<Exchange> ex, std::string bytes,
                    std::vector<std::string_view> pieces, std::shared_ptr<const void> keep,
                    bool keep_alive) {
  if (ex != ex_ || state_ == State::kClosed) return;
  outq_.push_back(
      Out{std::move(bytes), true, keep_alive, false, nullptr, std::move(pieces), std::move(keep)});
  if (!writing_) writeNext();
}

void Conn::writeNext() {
  if (outq_.empty()) return;
  writing_ = true;
  // A streaming reply is bounded by the pause between writes, not by its total.
  if (streaming_ && !explicit_deadline_) armWrite(Clock::now() + srv_->opts.write_timeout);
  const Out& out = outq_.front();
  auto done = [self = shared_from_this()](error_code ec, size_t) { self->onWritten(ec); };
  if (out.pieces.empty()) {
    asio::async_write(sock_, asio::buffer(out.bytes), std::move(done));
    return;
  }
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(out.pieces.size() + 1);
  bufs.push_back(asio::buffer(out.bytes));
  for (auto p : out.pieces) bufs.push_back(asio::buffer(p.data(), p.size()));
  asio::async_write(sock_, bufs, std::move(done));
}

void Conn::onWritten(error_code ec) {
  writing_ = false;
  Out out = std::move(outq_.front());
  outq_.pop_front();
  if (out.waiter) out.waiter->Fire(!ec && state_ != State::kClosed);
  if (state_ == State::kClosed) {
    for (auto& o : outq_) {
      if (o.waiter) o.waiter->Fire(false);
    }
    outq_.clear();
    return;
  }
  if (ec) return close();
  if (streaming_ && !explicit_deadline_) armWrite(Clock::now() + srv_->opts.write_timeout);
  if (out.final) return exchangeDone(out.keep_alive);
  writeNext();
}

void Conn::exchangeDone(bool keep_alive) {
  write_limit_.deadline = Clock::time_point::max();
  ex_.reset();
  if (!keep_alive || srv_->shutting_down.load()) {
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    return close();
  }
  state_ = State::kIdle;
  if (buf_.size() > 0) return startRequest(/*arm=*/true);
  armRead(srv_->opts.idle_timeout);
  if (!read_pending_) readSome();
}

void Conn::Abort(std::shared_ptr<Exchange> ex) {
  if (ex != ex_) return;
  close();
}

void Conn::CloseIfIdle() {
  if (state_ == State::kNew || state_ == State::kIdle) close();
}

void Conn::CloseNow() {
  if (state_ != State::kClosed) close();
}

void Conn::close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  error_code ignored;
  read_timer_.cancel();
  write_timer_.cancel();
  linger_timer_.cancel();
  sock_.close(ignored);
  if (ex_) {
    ex_->dead.store(true);
    ex_->cancel();
  }
  for (auto& o : outq_) {
    if (o.waiter && !writing_) o.waiter->Fire(false);
  }
  if (!writing_) outq_.clear();
}

}  // namespace quillery::http
