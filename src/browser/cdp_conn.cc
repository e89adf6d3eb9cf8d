// A DevTools-protocol connection over a WebSocket (Boost.Beast), plain or
// over TLS, reached directly or through an HTTP CONNECT tunnel.
//
// Every wait runs the connection's private io_context on the calling thread
// until the operation completes; a timer at the deadline and the context's
// end cancel the socket's pending operations, which is how the deadlines
// and cancellation reach Beast's operations.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <optional>

#include "base/format.h"
#include "base/url.h"
#include "browser/address.h"
#include "browser/cdp_internal.h"

namespace quillery::browser {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

// Standard Base64 with padding, for the proxy's Basic credentials.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool isIPAddress(const std::string& host) {
  ErrorCode ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Drives one connection's asynchronous operations on the calling thread.
class IODriver {
 public:
  explicit IODriver(std::function<void()> cancel)
      : timer_(io_), soft_timer_(io_), cancel_(std::move(cancel)) {}

  net::io_context& io() { return io_; }

  // Runs until *finished. A deadline or the context's end cancels what is
  // pending; the returned error says which, when one did. Reaching `soft`
  // first only stops driving: what is pending stays pending, for a later
  // call to finish, and SoftExpired() tells so.
  std::optional<Error> Drive(const Context& ctx, std::optional<Clock::time_point> deadline,
                             Error deadline_error, const bool& finished,
                             std::optional<Clock::time_point> soft = std::nullopt) {
    io_.restart();
    const uint64_t my = ++gen_;
    cut_.reset();
    soft_expired_ = false;
    if (deadline) {
      timer_.expires_at(*deadline);
      timer_.async_wait([this, my, deadline_error](const ErrorCode& ec) {
        if (!ec && gen_ == my) cutOff(deadline_error);
      });
    }
    if (soft) {
      soft_timer_.expires_at(*soft);
      soft_timer_.async_wait([this, my](const ErrorCode& ec) {
        if (!ec && gen_ == my && !cut_) soft_expired_ = true;
      });
    }
    {
      auto reg = ctx.OnDone([this, my, ctx] {
        net::post(io_, [this, my, ctx] {
          if (gen_ == my) {
            if (auto e = ctx.Err()) cutOff(*e);
          }
        });
      });
      while (!finished && !soft_expired_) {
        if (io_.run_one() == 0) break;
      }
      timer_.cancel();
      soft_timer_.cancel();
    }
    ++gen_;  // wake-ups posted from now on belong to no operation
    io_.restart();
    io_.poll();
    if (finished) soft_expired_ = false;
    return cut_;
  }

  bool SoftExpired() const { return soft_expired_; }

 private:
  void cutOff(const Error& why) {
    if (cut_) return;
    cut_ = why;
    cancel_();
  }

  net::io_context io_;
  net::steady_timer timer_;
  net::steady_timer soft_timer_;
  std::function<void()> cancel_;
  uint64_t gen_ = 0;
  std::optional<Error> cut_;
  bool soft_expired_ = false;
};

// The error of a failed operation: why it was cut short, or its own text.
Error opError(const std::optional<Error>& cut, const ErrorCode& ec) {
  if (cut) return *cut;
  return Error(ec.message());
}

template <typename NextLayer>
class cdpConn : public CDPEventConn {
 public:
  // `keep` holds what the stream refers to (the TLS context) until after
  // the stream is gone.
  template <typename... Args>
  explicit cdpConn(std::shared_ptr<void> keep, Args&&... args)
      : keep_(std::move(keep)),
        driver_([this] { cancelAll(); }),
        resolver_(driver_.io()),
        ws_(driver_.io(), std::forward<Args>(args)...) {}

  ~cdpConn() override {
    ErrorCode ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  websocket::stream<NextLayer>& ws() { return ws_; }
  tcp::resolver& resolver() { return resolver_; }
  IODriver& driver() { return driver_; }

  Status Close() override {
    ErrorCode ec;
    beast::get_lowest_layer(ws_).close(ec);
    if (ec) return Fail(ec.message());
    return {};
  }

  Result<Json> Send(const Context& ctx, std::string_view method, const Json& params) override {
    return send(ctx, "", method, params);
  }

  Result<Json> SendToSession(const Context& ctx, std::string_view session_id,
                             std::string_view method, const Json& params) override {
    return send(ctx, session_id, method, params);
  }

  void OnEvent(EventHandler handler) override { handler_ = std::move(handler); }

  Status Notify(const Context& ctx, std::string_view session_id, std::string_view method,
                const Json& params) override {
    const int64_t id = counter_.fetch_add(1) + 1;
    auto text = encode(id, session_id, method, params);
    if (!text) return Fail(Errorf("cdp notify: marshal: %w", text.error()));
    if (auto s = write(ctx, *text); !s) return Fail(Errorf("cdp notify: write: %w", s.error()));
    return {};
  }

  Result<bool> Await(const Context& ctx, std::optional<Clock::time_point> soft,
                     const std::function<bool()>& done) override {
    while (!done()) {
      auto msg = readMessage(ctx, soft);
      if (!msg) return Fail(Errorf("cdp read: %w", msg.error()));
      if (!*msg) return false;
      if (auto parsed = ParseJSON(**msg)) dispatch(ctx, *parsed);
    }
    return true;
  }

  bool Broken() const override { return broken_; }

 private:
  void cancelAll() {
    ErrorCode ec;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).cancel(ec);
  }

  static bool isEvent(const Json& j) {
    if (!j.is_object() || j.contains("id")) return false;
    auto m = j.find("method");
    return m != j.end() && m->is_string();
  }

  // Hands an event to the handler; false for any other message.
  bool dispatch(const Context& ctx, const Json& msg) {
    if (!handler_ || !isEvent(msg)) return false;
    handler_(ctx, msg);
    return true;
  }

  static Result<std::string> encode(int64_t id, std::string_view session_id,
                                    std::string_view method, const Json& params) {
    if (!params.is_null() && !params.is_object()) return Fail("params must be a JSON object");
    Json req = Json::object();
    req["id"] = id;
    req["method"] = std::string(method);
    if (params.is_object() && !params.empty()) req["params"] = params;
    if (!session_id.empty()) req["sessionId"] = std::string(session_id);
    return EncodeJSON(req);
  }

  // One text message.
  Status write(const Context& ctx, const std::string& text) {
    // Checked first: starting the write could already put bytes on the wire.
    if (auto e = ctx.Err()) return Fail(*e);
    if (broken_) return Fail("connection failed earlier");
    bool done = false;
    ErrorCode ec;
    ws_.text(true);
    ws_.async_write(net::buffer(text), [&](const ErrorCode& e, size_t) {
      ec = e;
      done = true;
    });
    // The deadline is the context's own, so it ends with the context's text
    // whether the timer or the context notices first.
    auto cut = driver_.Drive(ctx, ctx.Deadline(), DeadlineError(), done);
    if (ec || cut || !done) {
      // A write cut short leaves a partial frame on the wire.
      broken_ = true;
      return Fail(opError(cut, ec));
    }
    return {};
  }

  // One whole message of any type, or nullopt when `soft` passed first; the
  // read then stays pending for the next call.
  Result<std::optional<std::string>> readMessage(
      const Context& ctx, std::optional<Clock::time_point> soft = std::nullopt) {
    if (broken_) return Fail("connection failed earlier");
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      rbuf_.clear();
      ws_.async_read(rbuf_, [this](const ErrorCode& e, size_t) {
        read_ec_ = e;
        read_done_ = true;
      });
    }
    std::optional<Error> cut;
    if (!read_done_) {
      // The deadline is the context's own, so it ends with the context's
      // text whether the timer or the context notices first.
      cut = driver_.Drive(ctx, ctx.Deadline(), DeadlineError(), read_done_, soft);
      if (!read_done_ && !cut) return std::optional<std::string>();
    }
    reading_ = false;
    if (read_ec_ || cut) {
      broken_ = true;
      return Fail(opError(cut, read_ec_));
    }
    return std::optional<std::string>(beast::buffers_to_string(rbuf_.data()));
  }

  Result<Json> send(const Context& ctx, std::string_view session_id, std::string_view method,
                    const Json& params) {
    const int64_t id = counter_.fetch_add(1) + 1;
    auto text = encode(id, session_id, method, params);
    if (!text) return Fail(Errorf("cdp send: marshal: %w", text.error()));
    if (auto s = write(ctx, *text); !s) return Fail(Errorf("cdp send: write: %w", s.error()));
    for (;;) {
      auto msg = readMessage(ctx);
      if (!msg) return Fail(Errorf("cdp send: read: %w", msg.error()));
      auto parsed = ParseJSON(**msg);
      if (!parsed || dispatch(ctx, *parsed)) continue;
      auto reply = parseReply(*parsed);
      if (!reply || reply->id != id) continue;  // an event, another reply, or noise
      if (reply->error) {
        return Fail(Errorf("cdp error %d: %s", reply->error->first, reply->error->second));
      }
      return std::move(reply->result);
    }
  }

  struct Reply {
    int64_t id = 0;
    Json result;  // null when absent
    std::optional<std::pair<int64_t, std::string>> error;
  };

  // nullopt for a message that does not read as a reply record.
  static std::optional<Reply> parseReply(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    Reply r;
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) return std::nullopt;
      r.id = it->get<int64_t>();
    }
    if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return std::nullopt;
      r.result = *it;
    }
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return std::nullopt;
      int64_t code = 0;
      std::string message;
      if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
        if (!c->is_number_integer()) return std::nullopt;
        code = c->get<int64_t>();
      }
      if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
        if (!m->is_string()) return std::nullopt;
        message = m->get<std::string>();
      }
      r.error = std::make_pair(code, std::move(message));
    }
    return r;
  }

  std::shared_ptr<void> keep_;
  beast::flat_buffer rbuf_;  // the message of the read in flight; outlives the stream
  IODriver driver_;
  tcp::resolver resolver_;
  websocket::stream<NextLayer> ws_;
  std::atomic<int64_t> counter_{0};
  bool reading_ = false;  // a read is in flight (or done and not yet taken)
  bool read_done_ = false;
  ErrorCode read_ec_;
  EventHandler handler_;
  bool broken_ = false;
};

using PlainConn = cdpConn<tcp::socket>;
using TLSConn = cdpConn<net::ssl::stream<tcp::socket>>;

// Runs one asynchronous step of the opening under the handshake bound.
class Dialer {
 public:
  Dialer(const Context& ctx, const DialOptions& opts) : ctx_(ctx) {
    auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(opts.handshake_timeout);
    auto ctx_deadline = ctx.Deadline();
    if (ctx_deadline && *ctx_deadline <= limit) {
      deadline_ = *ctx_deadline;
      deadline_error_ = DeadlineError();
    } else {
      deadline_ = limit;
      deadline_error_ = Error("handshake timed out");
    }
  }

  template <typename Conn, typename Start>
  Status Step(Conn& conn, Start start) {
    bool done = false;
    ErrorCode ec;
    start([&](const ErrorCode& e) {
      ec = e;
      done = true;
    });
    auto cut = conn.driver().Drive(ctx_, deadline_, deadline_error_, done);
    if (cut || ec) return Fail(opError(cut, ec));
    return {};
  }

 private:
  const Context& ctx_;
  Clock::time_point deadline_;
  Error deadline_error_;
};

// Connects the TCP socket to the target, or to the proxy and then through a
// CONNECT tunnel to the target.
template <typename Conn>
Status connectTCP(Dialer& d, Conn& conn, const URLParts& target, const std::string& proxy) {
  URLParts hop = target;
  if (!proxy.empty()) {
    auto p = SplitURL(proxy);
    if (!p) return Fail(Errorf("proxy: %w", p.error()));
    if (p->scheme != "http") return Fail(Format("proxy: unsupported scheme %q", p->scheme));
    hop = *p;
  }
  tcp::resolver::results_type endpoints;
  auto& socket = beast::get_lowest_layer(conn.ws());
  if (auto s = d.Step(conn,
                      [&](auto done) {
                        conn.resolver().async_resolve(
                            hop.host, std::to_string(hop.port),
                            [&, done](const ErrorCode& ec, tcp::resolver::results_type r) {
                              endpoints = std::move(r);
                              done(ec);
                            });
                      });
      !s) {
    return s;
  }
  if (auto s = d.Step(conn,
                      [&](auto done) {
                        net::async_connect(
                            socket, endpoints,
                            [done](const ErrorCode& ec, const tcp::endpoint&) { done(ec); });
                      });
      !s) {
    return s;
  }
  if (proxy.empty()) return {};

  const std::string authority =
      (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" +
      std::to_string(target.port);
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!hop.userinfo.empty()) {
    req.set(http::field::proxy_authorization,
            "Basic " + base64(Unescape(hop.userinfo).value_or(hop.userinfo)));
  }
  if (auto s = d.Step(conn,
                      [&](auto done) {
                        http::async_write(socket, req,
                                          [done](const ErrorCode& ec, size_t) { done(ec); });
                      });
      !s) {
    return Fail(Errorf("proxy: %w", s.error()));
  }
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  if (auto s = d.Step(conn,
                      [&](auto done) {
                        http::async_read(socket, buf, parser,
                                         [done](const ErrorCode& ec, size_t) { done(ec); });
                      });
      !s) {
    return Fail(Errorf("proxy: %w", s.error()));
  }
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    return Fail(
        Format("proxy: CONNECT answered %d %s", res.result_int(), std::string(res.reason())));
  }
  return {};
}

template <typename Conn>
Status wsHandshake(Dialer& d, Conn& conn, const URLParts& target) {
  auto& ws = conn.ws();
  websocket::stream_base::timeout none;
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  ws.set_option(none);
  // No headers beyond the handshake's own.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  ws.read_message_max(std::size_t(1) << 30);
  websocket::response_type res;
  bool declined = false;
  auto s = d.Step(conn, [&](auto done) {
    ws.async_handshake(res, target.host_header, target.target,
                       [done, &declined](const ErrorCode& ec) {
                         declined = ec == websocket::error::upgrade_declined;
                         done(ec);
                       });
  });
  if (!s && declined) {
    return Fail(Format("websocket: bad handshake (status %d)", res.result_int()));
  }
  return s;
}

}  // namespace

Result<std::unique_ptr<CDPEventConn>> DialCDP(const Context& ctx, std::string_view url,
                                              const DialOptions& opts) {
  auto target = SplitURL(url);
  if (!target) return Fail(target.error());
  if (target->scheme != "ws" && target->scheme != "wss") {
    return Fail(Format("bad scheme %q", target->scheme));
  }
  const bool tls = target->scheme == "wss";
  std::string proxy = opts.proxy ? *opts.proxy
                                 : ProxyFor(ProxyEnv::FromEnvironment(), target->scheme,
                                            target->host, target->port);
  Dialer d(ctx, opts);
  if (!tls) {
    auto conn = std::make_unique<PlainConn>(nullptr);
    if (auto s = connectTCP(d, *conn, *target, proxy); !s) return Fail(s.error());
    if (auto s = wsHandshake(d, *conn, *target); !s) return Fail(s.error());
    return std::unique_ptr<CDPEventConn>(std::move(conn));
  }

  auto ssl = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  ErrorCode ec;
  ssl->set_default_verify_paths(ec);
  if (!opts.ca_file.empty()) {
    ssl->load_verify_file(opts.ca_file, ec);
    if (ec) return Fail(Format("tls: load %s: %s", opts.ca_file, ec.message()));
  }
  ssl->set_verify_mode(net::ssl::verify_peer);
  auto conn = std::make_unique<TLSConn>(ssl, *ssl);
  if (auto s = connectTCP(d, *conn, *target, proxy); !s) return Fail(s.error());
  SSL* native = conn->ws().next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  if (isIPAddress(target->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, target->host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, target->host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, target->host.c_str(), 0);
  }
  if (auto s = d.Step(*conn,
                      [&](auto done) {
                        conn->ws().next_layer().async_handshake(
                            net::ssl::stream_base::client, [done](const ErrorCode& e) { done(e); });
                      });
      !s) {
    return Fail(Errorf("tls: %w", s.error()));
  }
  if (auto s = wsHandshake(d, *conn, *target); !s) return Fail(s.error());
  return std::unique_ptr<CDPEventConn>(std::move(conn));
}

}  // namespace quillery::browser
