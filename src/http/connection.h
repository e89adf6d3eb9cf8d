// One client connection of the HTTP server: the state machine that reads a
// request, hands it to a handler thread, writes the reply and waits for the
// next request, under the read, write and idle limits (see http_server.h).
//
// A Conn lives on one I/O thread, which alone reads and writes its socket:
// every member runs there, except executor() and ShuttingDown(), which any
// thread may call. The handler's side of a reply (ConnWriter,
// response_framing.h) reaches the connection only by posting calls to the
// entry points below, and through the Exchange the two share for one
// request.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "http/exchange.h"
#include "http/http_server_impl.h"
#include "http/request_parser.h"

namespace quillery::http {

class Conn : public ReplyChannel, public std::enable_shared_from_this<Conn> {
 public:
  Conn(HttpServer::Impl* srv, size_t shard, boost::asio::ip::tcp::socket sock, uint64_t id);

  boost::asio::any_io_executor executor() override { return sock_.get_executor(); }

  // Starts reading the first request, under the read limit from now.
  void Start();

  // Entry points for the handler's side, which posts each call to the I/O
  // thread.
  void Send(std::shared_ptr<Exchange> ex, std::string bytes, bool final, bool keep_alive,
            bool streaming, std::shared_ptr<Waiter> waiter) override;
  // A final reply: bytes, then pieces that keep holds alive.
  void SendKept(std::shared_ptr<Exchange> ex, std::string bytes,
                std::vector<std::string_view> pieces, std::shared_ptr<const void> keep,
                bool keep_alive) override;
  void SetWriteDeadline(std::shared_ptr<Exchange> ex, Clock::time_point when) override;
  void Abort(std::shared_ptr<Exchange> ex) override;
  // For Shutdown.
  void CloseIfIdle();
  void CloseNow();

  bool ShuttingDown() const override { return srv_->shutting_down.load(); }

 private:
  // Runs the root handler for req and finishes or abandons its reply. False
  // when a try on the I/O thread was declined (NeedsHandlerThread) before
  // anything was written: the request is then left for a handler thread.
  static bool runHandler(const std::shared_ptr<Conn>& self, const std::shared_ptr<Exchange>& ex,
                         const std::shared_ptr<Request>& req, bool keep_alive,
                         HttpServer::Impl* srv);

  // The states, each with the limit that runs in it. Every change of state
  // happens on the I/O thread, which alone reads and writes the socket.
  //   kNew       accepted; waiting for the first request: the read limit from
  //              the accept (read_timer_).
  //   kIdle      a reply is done and the connection kept alive; waiting for
  //              the next request: the idle limit (read_timer_).
  //   kReading   reading a request's headers and body: the read limit, which
  //              runs on from the accept for a first request and starts at
  //              the first byte for a later one (read_timer_).
  //   kHandling  the handler runs and its reply is written: the write limit
  //              from the end of the request headers, once a reply streams
  //              from its last write, or the deadline the handler set
  //              (write_timer_). A read stays pending to notice the client
  //              going away; what it reads is the next request, kept in buf_.
  //   kClosed    the socket is closed, or after a refused request lingers
  //              half-closed for up to 500 ms to drain the client's input.
  enum class State { kNew, kIdle, kReading, kHandling, kClosed };

  struct Out {
    std::string bytes;
    bool final;
    bool keep_alive;
    bool streaming;
    std::shared_ptr<Waiter> waiter;
    // Sent after bytes, straight from memory that keep holds.
    std::vector<std::string_view> pieces;
    std::shared_ptr<const void> keep;
  };

  // A read or write limit: its deadline (max when lifted) and whether a wait
  // for it is set.
  struct Limit {
    Clock::time_point deadline = Clock::time_point::max();
    bool waiting = false;
  };
  void setLimit(boost::asio::steady_timer& timer, Limit& limit, Clock::time_point when,
                void (Conn::*pass)());
  void waitLimit(boost::asio::steady_timer& timer, Limit& limit, void (Conn::*pass)());
  void onReadLimit();
  void onWriteLimit();

  void armRead(Clock::duration d);
  void readSome();
  void onReadSome(boost::system::error_code ec, size_t n);
  void startRequest(bool arm);
  void onHeader(boost::system::error_code ec);
  void readBody();
  void onBody(boost::system::error_code ec);
  void dispatch();
  void refuseAndClose(int status, std::string_view text);
  void armWrite(Clock::time_point when);
  void writeNext();
  void onWritten(boost::system::error_code ec);
  void exchangeDone(bool keep_alive);
  void linger();
  void close();

  // Declared first, so the server hears of the end only after every other
  // member (socket, timers) is gone.
  struct Registration {
    HttpServer::Impl* srv;
    uint64_t id;
    ~Registration() { srv->Unregister(id); }
  } reg_;
  HttpServer::Impl* const srv_;
  const size_t shard_;  // the I/O thread, and its handler pool
  boost::asio::ip::tcp::socket sock_;
  boost::asio::steady_timer read_timer_, write_timer_, linger_timer_;
  Limit read_limit_, write_limit_;
  std::string remote_;
  State state_ = State::kNew;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  bool read_pending_ = false;  // an async_read_some is outstanding
  std::shared_ptr<Exchange> ex_;
  Clock::time_point write_deadline_{};
  bool explicit_deadline_ = false;
  bool streaming_ = false;
  std::deque<Out> outq_;
  bool writing_ = false;
  std::array<char, 4096> drain_{};
};

}  // namespace quillery::http
