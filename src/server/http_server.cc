#include "server/http_server.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "server/reply.h"
#include "server/worker_pool.h"

namespace quillery::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const Error& ServerClosedError() {
  static const Error* e = new Error("http: Server closed");
  return *e;
}

namespace {

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The Date header's value, rebuilt once a second per thread.
const std::string& DateValue() {
  thread_local std::time_t last = 0;
  thread_local std::string value;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    value.assign(buf, n);
    last = now;
  }
  return value;
}

// A canned reply for requests the core refuses before any handler runs.
std::string CannedReply(int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  return Format(
             "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: %d\r\n"
             "\r\n",
             status, StatusText(status), body.size()) +
         body;
}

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

// Reads one request into the server's own fields. Beast's own message type
// refuses a field over 64 KiB by throwing, while a browser sends every cookie
// of the host in one field.
class RequestParser : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header header;
  std::string body;

 private:
  static std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

  void on_request_impl(http::verb, boost::beast::string_view method_str,
                       boost::beast::string_view target_str, int v, error_code&) override {
    method = View(method_str);
    target = View(target_str);
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    std::string_view v = View(value);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    header.Add(View(name), v);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The core has refused lengths over its body limit by now.
    if (length) body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(boost::beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

class Conn;

// Limits are positive: a zero limit would make its timer fire at once, forever.
HttpOptions Positive(HttpOptions o) {
  const Clock::duration min = std::chrono::milliseconds(1);
  o.read_timeout = std::max(o.read_timeout, min);
  o.write_timeout = std::max(o.write_timeout, min);
  o.idle_timeout = std::max(o.idle_timeout, min);
  o.max_handlers = std::max<size_t>(o.max_handlers, 1);
  return o;
}

// The body of the reply to a request no handler thread could be found for.
constexpr std::string_view kBusyText = "503 Service Unavailable: too many requests at once";

// Lets a record through at most once a period, so that a flood of refused
// requests does not flood the log too.
class LogThrottle {
 public:
  bool Allow() {
    int64_t now = Clock::now().time_since_epoch().count();
    int64_t last = last_.load(std::memory_order_relaxed);
    if (last != 0 && now - last < kPeriod) return false;
    return last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
  }

 private:
  static constexpr int64_t kPeriod =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(10)).count();
  std::atomic<int64_t> last_{0};
};

struct HttpServer::Impl {
  Impl(HttpOptions o, RootHandler h, std::shared_ptr<Logger> l)
      : opts(Positive(o)),
        handler(std::move(h)),
        log(l ? std::move(l) : Logger::Discard()),
        budget(std::make_shared<ThreadBudget>(opts.max_handlers)) {}

  // Runs a handler task on a thread of the shard's pool, or on an idle one
  // of another pool when this one may start no more; the task stays with
  // the caller on failure.
  Status SubmitHandler(size_t shard, std::function<void()>& task);
  // Logs, now and then, why requests are being refused.
  void NoteRefused(const Error& err);

  void Start();
  void Stop();
  void Accept();
  void Register(uint64_t id, const std::shared_ptr<Conn>& c);
  void Unregister(uint64_t id);
  std::vector<std::shared_ptr<Conn>> Conns();

  const HttpOptions opts;
  const RootHandler handler;
  const std::shared_ptr<Logger> log;

  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::optional<tcp::acceptor> acceptor;  // on ios[0]
  std::optional<asio::steady_timer> accept_retry;
  Clock::duration accept_pause{};
  size_t next_io = 0;  // used on ios[0] only
  int port = 0;

  // One pool per I/O thread, so that handing requests over does not make
  // every I/O thread contend for one lock; the budget bounds them together.
  const std::shared_ptr<ThreadBudget> budget;
  std::vector<std::unique_ptr<WorkerPool>> pools;
  LogThrottle busy_log, no_thread_log;

  std::atomic<bool> shutting_down{false};
  std::mutex mu;
  std::condition_variable changed;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;  // guarded by mu
  uint64_t next_id = 1;                                     // guarded by mu
  bool listening = false;                                   // guarded by mu
  bool closed = false;                                      // guarded by mu
};

// The state one request shares between its connection (I/O thread) and its
// handler (worker thread).
struct Exchange {
  CancelFunc cancel;
  std::atomic<bool> dead{false};  // the connection is closed; nothing reaches the client
};

// One client connection. Everything but the posted entry points runs on the
// connection's I/O thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(HttpServer::Impl* srv, size_t shard, tcp::socket sock, uint64_t id)
      : reg_{srv, id},
        srv_(srv),
        shard_(shard),
        sock_(std::move(sock)),
        read_timer_(sock_.get_executor()),
        write_timer_(sock_.get_executor()),
        linger_timer_(sock_.get_executor()) {}

  asio::any_io_executor executor() { return sock_.get_executor(); }

  void Start() {
    if (srv_->shutting_down.load()) return Close();
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    fd_ = sock_.native_handle();
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = Format("%s:%d", ep.address().to_string(), ep.port());
    state_ = State::kNew;
    ArmRead(srv_->opts.read_timeout);
    ReadSome();
  }

  // Called on the handler's thread with a whole final reply: sends it at
  // once when nothing else is being written, sparing the I/O thread a
  // wake-up. True when the reply is gone (or the connection is); otherwise
  // *bytes holds what is left for Send.
  // pieces follow bytes; what is left of both stays in them.
  bool SendFinalDirect(const std::shared_ptr<Exchange>& ex, std::string* bytes,
                       std::vector<std::string_view>* pieces, bool keep_alive);

  // Entry points for the handler thread; each is posted to the I/O thread.
  void Send(std::shared_ptr<Exchange> ex, std::string bytes, bool final, bool keep_alive,
            bool streaming, std::shared_ptr<Waiter> waiter);
  // A final reply: bytes, then pieces that keep holds alive.
  void SendKept(std::shared_ptr<Exchange> ex, std::string bytes,
                std::vector<std::string_view> pieces, std::shared_ptr<const void> keep,
                bool keep_alive);
  void SetWriteDeadline(std::shared_ptr<Exchange> ex, Clock::time_point when);
  void Abort(std::shared_ptr<Exchange> ex);
  // For Shutdown.
  void CloseIfIdle();
  void CloseNow();

  bool ShuttingDown() const { return srv_->shutting_down.load(); }

 private:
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

  void ArmRead(Clock::duration d);
  void ReadSome();
  void OnReadSome(error_code ec, size_t n);
  void StartRequest(bool arm);
  void OnHeader(error_code ec);
  void ReadBody();
  void OnBody(error_code ec);
  void Dispatch();
  void RefuseAndClose(int status, std::string_view text);
  void ArmWrite(Clock::time_point when);
  void WriteNext();
  void OnWritten(error_code ec);
  void ExchangeDone(bool keep_alive, Clock::time_point when);
  // Picks up an exchange the handler's thread finished on its own.
  bool TakeFinished();
  void Finished();
  void Linger();
  void Close();

  // Declared first, so the server hears of the end only after every other
  // member (socket, timers) is gone.
  struct Registration {
    HttpServer::Impl* srv;
    uint64_t id;
    ~Registration() { srv->Unregister(id); }
  } reg_;
  HttpServer::Impl* const srv_;
  const size_t shard_;  // the I/O thread, and its handler pool
  tcp::socket sock_;
  asio::steady_timer read_timer_, write_timer_, linger_timer_;
  std::string remote_;
  State state_ = State::kNew;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  bool read_pending_ = false;  // an async_read_some is outstanding
  std::shared_ptr<Exchange> ex_;
  int fd_ = -1;
  // Guards what the handler's thread shares with the I/O thread for a
  // direct send: the descriptor's life, and the finished exchange.
  std::mutex io_mu_;
  bool fd_closed_ = false;           // guarded by io_mu_
  bool watching_ = false;            // a read is pending that will see the next input; io_mu_
  bool direct_done_ = false;         // the handler's thread sent the whole reply; io_mu_
  bool direct_keep_alive_ = false;   // guarded by io_mu_
  Clock::time_point direct_when_{};  // guarded by io_mu_
  Clock::time_point write_deadline_{};
  bool explicit_deadline_ = false;
  bool streaming_ = false;
  std::deque<Out> outq_;
  bool writing_ = false;
  std::array<char, 4096> drain_{};
};

namespace {

// The handler's side of a reply. Runs on the handler's thread.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<Conn> conn, std::shared_ptr<Exchange> ex, const Request& r,
             bool keep_alive, size_t buffer_limit)
      : conn_(std::move(conn)),
        ex_(std::move(ex)),
        executor_(conn_->executor()),
        head_(r.method == "HEAD"),
        version_(r.version),
        keep_alive_(keep_alive),
        limit_(buffer_limit) {}

  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    if (status < 100 || status > 999) status = 500;
    wrote_header_ = true;
    status_ = status;
    sent_ = header_;  // later changes to header() have no effect
    if (auto cl = sent_.Get("Content-Length"); !cl.empty()) {
      if (auto n = ParseDecimalInt(TrimSpace(cl)); n && *n >= 0) {
        declared_ = *n;
      } else {
        sent_.Del("Content-Length");
      }
    }
  }

  Status Write(std::string_view data) override {
    if (ex_->dead.load()) return Fail("http: connection closed");
    if (!wrote_header_) WriteHeader(200);
    if (data.empty()) return {};
    if (!BodyAllowed(status_)) {
      return Fail("http: request method or response status code does not allow body");
    }
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return Fail("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_ && committed_) return {};
    // A piece that fills the buffer goes out with what is buffered, copied
    // once, rather than appended first.
    if (buf_.size() + data.size() >= limit_) return SendBuffered(data, /*wait=*/true);
    buf_.append(data);
    return {};
  }

  Status Flush() override {
    if (ex_->dead.load()) return Fail("http: connection closed");
    if (!wrote_header_) WriteHeader(200);
    return SendBuffered({}, /*wait=*/true);
  }

  Status WriteKept(std::shared_ptr<const void> keep,
                   std::span<const std::string_view> pieces) override {
    if (ex_->dead.load()) return Fail("http: connection closed");
    if (!wrote_header_) WriteHeader(200);
    int64_t total = 0;
    for (auto p : pieces) total += static_cast<int64_t>(p.size());
    // Only a whole reply of declared length goes out as it is; anything else
    // takes the buffered way.
    const bool whole = !committed_ && buf_.empty() && !head_ && written_ == 0 && !keep_ &&
                       declared_ >= 0 && total == declared_ && BodyAllowed(status_);
    if (!whole) return ResponseWriter::WriteKept(std::move(keep), pieces);
    written_ = total;
    keep_ = std::move(keep);
    kept_.assign(pieces.begin(), pieces.end());
    return {};
  }

  void SetWriteDeadline(Clock::time_point when) override {
    asio::post(executor_, [c = conn_, ex = ex_, when] { c->SetWriteDeadline(ex, when); });
  }

  // The handler has returned: send the rest of the reply.
  void Finish() {
    if (ex_->dead.load()) return;
    if (!wrote_header_) WriteHeader(200);
    if (!committed_) {
      std::string bytes = Commit(/*final=*/true, kept_.empty() ? std::string_view() : kept_[0]);
      if (!head_) bytes += buf_;
      buf_.clear();
      if (conn_->SendFinalDirect(ex_, &bytes, &kept_, keep_alive_)) return;
      if (kept_.empty()) {
        Post(std::move(bytes), true, nullptr);
        return;
      }
      asio::post(executor_, [c = conn_, ex = ex_, b = std::move(bytes), p = std::move(kept_),
                             k = std::move(keep_), keep = keep_alive_]() mutable {
        c->SendKept(ex, std::move(b), std::move(p), std::move(k), keep);
      });
      return;
    }
    std::string bytes;
    if (!head_) {
      if (chunked_) {
        if (!buf_.empty()) bytes += Chunk(buf_);
        bytes += "0\r\n\r\n";
      } else {
        bytes += buf_;
      }
    }
    buf_.clear();
    // A reply shorter than it said cannot be followed by another one.
    if (declared_ >= 0 && written_ < declared_) keep_alive_ = false;
    Post(std::move(bytes), true, nullptr);
  }

  // The handler failed: the reply is abandoned and the connection closed.
  void Abort() {
    asio::post(executor_, [c = conn_, ex = ex_] { c->Abort(ex); });
  }

 private:
  static std::string Chunk(std::string_view data) {
    return Format("%s\r\n", ToHex(data.size())) + std::string(data) + "\r\n";
  }
  static std::string ToHex(size_t n) {
    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf, static_cast<size_t>(len));
  }

  // The status line and headers. final: the whole body is in buf_. next: the
  // body's bytes that follow buf_, for telling its type.
  std::string Commit(bool final, std::string_view next = {}) {
    committed_ = true;
    Header& h = sent_;
    const bool has_te = h.Has("Transfer-Encoding");
    const bool body_ok = BodyAllowed(status_);
    if (final && declared_ < 0 && body_ok && !has_te && (!head_ || !buf_.empty())) {
      h.Set("Content-Length", std::to_string(buf_.size()));
    }
    if (!h.Has("Content-Type") && body_ok && !has_te && (!buf_.empty() || !next.empty())) {
      // Detection looks at the first 512 bytes.
      std::string head = buf_.substr(0, 512);
      if (head.size() < 512) head.append(next.substr(0, 512 - head.size()));
      h.Set("Content-Type", DetectContentType(head));
    }
    if (!h.Has("Date")) h.Set("Date", DateValue());
    if (!final && !head_ && body_ok && declared_ < 0) {
      if (version_ >= 11) {
        h.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      } else {
        keep_alive_ = false;  // the end of the body is the end of the connection
      }
    }
    if (!body_ok) h.Del("Transfer-Encoding");
    if (EqualFoldASCII(h.Get("Connection"), "close") || conn_->ShuttingDown()) keep_alive_ = false;
    if (!keep_alive_) {
      h.Set("Connection", "close");
    } else if (version_ < 11) {
      h.Set("Connection", "keep-alive");
    }
    std::string out =
        Format("HTTP/1.%d %d %s\r\n", version_ >= 11 ? 1 : 0, status_, StatusText(status_));
    out.reserve(out.size() + 256 + (final ? buf_.size() : 0));
    for (const auto& [k, v] : h.fields()) {
      // A value must not end the header block early.
      if (v.find_first_of("\r\n") != std::string::npos) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // Sends what is buffered, then extra.
  Status SendBuffered(std::string_view extra, bool wait) {
    std::string bytes;
    if (!committed_) bytes = Commit(/*final=*/false, extra);
    const size_t n = buf_.size() + extra.size();
    if (!head_ && n > 0) {
      bytes.reserve(bytes.size() + n + 24);
      if (chunked_) {
        bytes += ToHex(n);
        bytes += "\r\n";
      }
      bytes += buf_;
      bytes += extra;
      if (chunked_) bytes += "\r\n";
    }
    buf_.clear();
    if (bytes.empty()) return {};
    auto waiter = wait ? std::make_shared<Waiter>() : nullptr;
    Post(std::move(bytes), false, waiter);
    if (waiter && !waiter->Wait()) return Fail("http: connection closed");
    return {};
  }

  void Post(std::string bytes, bool final, std::shared_ptr<Waiter> waiter) {
    asio::post(executor_, [c = conn_, ex = ex_, b = std::move(bytes), final, keep = keep_alive_,
                           waiter = std::move(waiter)]() mutable {
      c->Send(ex, std::move(b), final, keep, /*streaming=*/!final, std::move(waiter));
    });
  }

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Exchange> ex_;
  asio::any_io_executor executor_;
  const bool head_;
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

}  // namespace

void Conn::ArmRead(Clock::duration d) {
  read_timer_.expires_after(d);
  read_timer_.async_wait([self = shared_from_this()](error_code ec) {
    // A wait that was already due when the timer was moved still runs.
    if (ec || self->read_timer_.expiry() > Clock::now()) return;
    // The client was too slow to send its request, or idle too long.
    if (self->state_ == State::kNew || self->state_ == State::kIdle ||
        self->state_ == State::kReading) {
      self->Close();
    }
  });
}

void Conn::ReadSome() {
  read_pending_ = true;
  sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
    self->OnReadSome(ec, n);
  });
}

void Conn::OnReadSome(error_code ec, size_t n) {
  read_pending_ = false;
  {
    std::lock_guard<std::mutex> l(io_mu_);
    watching_ = false;
  }
  if (state_ == State::kClosed) return;
  if (!ec) buf_.commit(n);
  if (state_ == State::kHandling) {
    if (TakeFinished()) return;
    // The client went away while its request was being handled; data is
    // the next request, kept for later.
    if (ec) ex_->cancel();
    return;
  }
  if (ec) return Close();
  StartRequest(/*arm=*/state_ == State::kIdle);
}

void Conn::StartRequest(bool arm) {
  if (arm) ArmRead(srv_->opts.read_timeout);
  state_ = State::kReading;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.max_header_bytes));
  parser_->body_limit(srv_->opts.max_body_bytes);
  http::async_read_header(
      sock_, buf_, *parser_,
      [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
}

void Conn::OnHeader(error_code ec) {
  if (state_ == State::kClosed) return;
  if (ec == http::error::body_limit) return RefuseAndClose(413, "request body too large");
  if (ec == http::error::header_limit) {
    return RefuseAndClose(431, "431 Request Header Fields Too Large");
  }
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    return Close();
  }
  if (ec) return RefuseAndClose(400, "400 Bad Request");
  write_deadline_ = Clock::now() + srv_->opts.write_timeout;
  explicit_deadline_ = false;
  streaming_ = false;
  if (auto len = parser_->content_length(); len && *len > srv_->opts.max_body_bytes) {
    return RefuseAndClose(413, "request body too large");
  }
  if (parser_->is_done()) return Dispatch();
  if (EqualFoldASCII(parser_->header.Get("Expect"), "100-continue") && parser_->version >= 11) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(sock_, asio::buffer(kContinue),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (self->state_ == State::kClosed) return;
                        if (ec) return self->Close();
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void Conn::ReadBody() {
  http::async_read(sock_, buf_, *parser_,
                   [self = shared_from_this()](error_code ec, size_t) { self->OnBody(ec); });
}

void Conn::OnBody(error_code ec) {
  if (state_ == State::kClosed) return;
  if (ec == http::error::body_limit) return RefuseAndClose(413, "request body too large");
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    return Close();
  }
  if (ec) return RefuseAndClose(400, "400 Bad Request");
  Dispatch();
}

void Conn::Dispatch() {
  read_timer_.cancel();
  auto req = std::make_shared<Request>();
  req->method = std::move(parser_->method);
  req->target = std::move(parser_->target);
  req->version = parser_->version >= 11 ? 11 : 10;
  req->header = std::move(parser_->header);
  const bool keep_alive = parser_->keep_alive();
  req->body = std::move(parser_->body);
  parser_.reset();
  req->remote_addr = remote_;
  if (!ParseTarget(req.get())) return RefuseAndClose(400, "400 Bad Request");

  auto ex = std::make_shared<Exchange>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  ex->cancel = cancel;
  req->ctx = ctx;
  ex_ = ex;
  state_ = State::kHandling;
  ArmWrite(write_deadline_);
  // Watch for the client going away while the handler runs.
  if (buf_.size() == 0 && !read_pending_) ReadSome();
  {
    std::lock_guard<std::mutex> l(io_mu_);
    watching_ = read_pending_;
    direct_done_ = false;
  }

  auto self = shared_from_this();
  std::function<void()> task = [self, ex, req, keep_alive, srv = srv_] {
    ConnWriter w(self, ex, *req, keep_alive, srv->opts.response_buffer_bytes);
    try {
      ParseForm(req.get());
      srv->handler(w, *req);
    } catch (const ReplyAborted&) {
      w.Abort();
      ex->cancel();
      return;
    } catch (const std::exception& e) {
      srv->log->Error(
          "http handler failed",
          {{"remote", req->remote_addr}, {"path", req->path}, {"err", std::string(e.what())}});
      w.Abort();
      ex->cancel();
      return;
    } catch (...) {
      srv->log->Error(
          "http handler failed",
          {{"remote", req->remote_addr}, {"path", req->path}, {"err", "unknown exception"}});
      w.Abort();
      ex->cancel();
      return;
    }
    w.Finish();
    // Work the handler started under this request ends with it.
    ex->cancel();
  };
  if (auto st = srv_->SubmitHandler(shard_, task); !st) {
    // Answered here, like any handler's reply, and the connection lives on.
    srv_->NoteRefused(st.error());
    ConnWriter w(self, ex, *req, keep_alive, srv_->opts.response_buffer_bytes);
    ReplyError(w, kBusyText, 503);
    w.Finish();
    ex->cancel();
    TakeFinished();
  }
}

void Conn::RefuseAndClose(int status, std::string_view text) {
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
                      self->Linger();
                    });
}

// Closes the sending side, then reads and drops what the client still sends
// for a moment, so the reply is not lost to a reset caused by unread input.
void Conn::Linger() {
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

void Conn::ArmWrite(Clock::time_point when) {
  write_deadline_ = when;
  // Wakes at least once an idle limit, so that an exchange finished on the
  // handler's thread starts its idle time on schedule.
  write_timer_.expires_at(std::min(when, Clock::now() + srv_->opts.idle_timeout));
  write_timer_.async_wait([self = shared_from_this(), ex = ex_](error_code ec) {
    if (ec || self->ex_ != ex || self->state_ == State::kClosed) return;
    if (self->write_timer_.expiry() > Clock::now()) return;
    if (self->TakeFinished()) return;
    // The reply did not make it in time: cut the connection.
    if (Clock::now() >= self->write_deadline_) return self->Close();
    self->ArmWrite(self->write_deadline_);
  });
}

void Conn::SetWriteDeadline(std::shared_ptr<Exchange> ex, Clock::time_point when) {
  if (ex != ex_ || state_ == State::kClosed) return;
  explicit_deadline_ = true;
  ArmWrite(when);
}

void Conn::Send(std::shared_ptr<Exchange> ex, std::string bytes, bool final, bool keep_alive,
                bool streaming, std::shared_ptr<Waiter> waiter) {
  if (ex != ex_ || state_ == State::kClosed) {
    if (waiter) waiter->Fire(false);
    return;
  }
  if (streaming && !streaming_) streaming_ = true;
  outq_.push_back(Out{std::move(bytes), final, keep_alive, streaming, std::move(waiter), {}, nullptr});
  if (!writing_) WriteNext();
}

void Conn::SendKept(std::shared_ptr<Exchange> ex, std::string bytes,
                    std::vector<std::string_view> pieces, std::shared_ptr<const void> keep,
                    bool keep_alive) {
  if (ex != ex_ || state_ == State::kClosed) return;
  outq_.push_back(
      Out{std::move(bytes), true, keep_alive, false, nullptr, std::move(pieces), std::move(keep)});
  if (!writing_) WriteNext();
}

void Conn::WriteNext() {
  if (outq_.empty()) return;
  writing_ = true;
  // A streaming reply is bounded by the pause between writes, not by its total.
  if (streaming_ && !explicit_deadline_) ArmWrite(Clock::now() + srv_->opts.write_timeout);
  const Out& out = outq_.front();
  auto done = [self = shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); };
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

void Conn::OnWritten(error_code ec) {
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
  if (ec) return Close();
  if (streaming_ && !explicit_deadline_) ArmWrite(Clock::now() + srv_->opts.write_timeout);
  if (out.final) return ExchangeDone(out.keep_alive, Clock::now());
  WriteNext();
}

void Conn::ExchangeDone(bool keep_alive, Clock::time_point when) {
  write_timer_.cancel();
  ex_.reset();
  if (!keep_alive || srv_->shutting_down.load()) {
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    return Close();
  }
  state_ = State::kIdle;
  if (buf_.size() > 0) return StartRequest(/*arm=*/true);
  ArmRead(when + srv_->opts.idle_timeout - Clock::now());
  if (!read_pending_) ReadSome();
}

bool Conn::TakeFinished() {
  bool keep_alive;
  Clock::time_point when;
  {
    std::lock_guard<std::mutex> l(io_mu_);
    if (!direct_done_) return false;
    direct_done_ = false;
    keep_alive = direct_keep_alive_;
    when = direct_when_;
  }
  ExchangeDone(keep_alive, when);
  return true;
}

void Conn::Finished() {
  if (state_ == State::kHandling) TakeFinished();
}

bool Conn::SendFinalDirect(const std::shared_ptr<Exchange>& ex, std::string* bytes,
                           std::vector<std::string_view>* pieces, bool keep_alive) {
  bool wake;
  {
    std::lock_guard<std::mutex> l(io_mu_);
    if (fd_closed_ || ex->dead.load()) return true;
    // One gathered send of the head and the pieces, as long as the socket
    // takes them; what it does not take is dropped from the front.
    std::erase_if(*pieces, [](std::string_view p) { return p.empty(); });
    while (!bytes->empty() || !pieces->empty()) {
      std::array<iovec, 64> iov;
      size_t n = 0;
      if (!bytes->empty()) iov[n++] = iovec{bytes->data(), bytes->size()};
      for (size_t i = 0; i < pieces->size() && n < iov.size(); ++i) {
        iov[n++] = iovec{const_cast<char*>((*pieces)[i].data()), (*pieces)[i].size()};
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n;
      ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;  // a full socket buffer or an error: the I/O thread takes over
      size_t left = static_cast<size_t>(sent);
      size_t from_bytes = std::min(left, bytes->size());
      bytes->erase(0, from_bytes);
      left -= from_bytes;
      size_t drop = 0;
      while (drop < pieces->size() && left >= (*pieces)[drop].size()) {
        left -= (*pieces)[drop].size();
        ++drop;
      }
      pieces->erase(pieces->begin(), pieces->begin() + static_cast<ptrdiff_t>(drop));
      if (left > 0) pieces->front().remove_prefix(left);
    }
    if (!bytes->empty() || !pieces->empty()) return false;
    direct_done_ = true;
    direct_keep_alive_ = keep_alive;
    direct_when_ = Clock::now();
    // Without a pending read nothing would make the I/O thread look.
    wake = !watching_ || !keep_alive;
  }
  if (wake) asio::post(executor(), [self = shared_from_this()] { self->Finished(); });
  return true;
}

void Conn::Abort(std::shared_ptr<Exchange> ex) {
  if (ex != ex_) return;
  Close();
}

void Conn::CloseIfIdle() {
  if (state_ == State::kHandling && TakeFinished()) return;  // closes, as we shut down
  if (state_ == State::kNew || state_ == State::kIdle) Close();
}

void Conn::CloseNow() {
  if (state_ != State::kClosed) Close();
}

void Conn::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  error_code ignored;
  read_timer_.cancel();
  write_timer_.cancel();
  linger_timer_.cancel();
  {
    // Not while the handler's thread is sending on the descriptor.
    std::lock_guard<std::mutex> l(io_mu_);
    fd_closed_ = true;
    sock_.close(ignored);
  }
  if (ex_) {
    ex_->dead.store(true);
    ex_->cancel();
  }
  for (auto& o : outq_) {
    if (o.waiter && !writing_) o.waiter->Fire(false);
  }
  if (!writing_) outq_.clear();
}

Status HttpServer::Impl::SubmitHandler(size_t shard, std::function<void()>& task) {
  Status st = pools[shard]->TrySubmit(task);
  if (st || !WorkerPool::IsBusy(st.error())) return st;
  for (size_t i = 1; i < pools.size(); ++i) {
    if (pools[(shard + i) % pools.size()]->TrySubmit(task, /*start_new=*/false)) return {};
  }
  return st;
}

void HttpServer::Impl::NoteRefused(const Error& err) {
  if (WorkerPool::IsBusy(err)) {
    if (busy_log.Allow()) {
      log->Warn("http handler limit reached, answering 503",
                {{"max_handlers", static_cast<int64_t>(opts.max_handlers)}});
    }
  } else if (no_thread_log.Allow()) {
    log->Error("http handler thread failed to start, answering 503", {{"err", err}});
  }
}

void HttpServer::Impl::Start() {
  int n = opts.io_threads;
  if (n <= 0) {
    unsigned hw = std::thread::hardware_concurrency();
    n = static_cast<int>(std::clamp(hw / 2, 1u, 8u));
  }
  for (int i = 0; i < n; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*ios.back()));
    pools.push_back(std::make_unique<WorkerPool>(std::chrono::seconds(30), budget));
  }
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([io = ios[static_cast<size_t>(i)].get()] { io->run(); });
  }
}

void HttpServer::Impl::Stop() {
  for (auto& g : guards) g.reset();
  for (auto& io : ios) io->stop();
  for (auto& t : threads) t.join();
  threads.clear();
}

void HttpServer::Impl::Register(uint64_t id, const std::shared_ptr<Conn>& c) {
  std::lock_guard<std::mutex> l(mu);
  conns.emplace(id, c);
}

void HttpServer::Impl::Unregister(uint64_t id) {
  std::lock_guard<std::mutex> l(mu);
  conns.erase(id);
  changed.notify_all();
}

std::vector<std::shared_ptr<Conn>> HttpServer::Impl::Conns() {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard<std::mutex> l(mu);
  for (auto& [id, w] : conns) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

// Runs on ios[0].
void HttpServer::Impl::Accept() {
  if (!acceptor || !acceptor->is_open() || shutting_down.load()) return;
  const size_t shard = next_io++ % ios.size();
  asio::io_context& target = *ios[shard];
  acceptor->async_accept(target, [this, &target, shard](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: pause and try again, doubling the pause.
      accept_pause = accept_pause == Clock::duration{}
                         ? std::chrono::milliseconds(5)
                         : std::min<Clock::duration>(accept_pause * 2, std::chrono::seconds(1));
      log->Error("http accept failed", {{"err", ec.message()}, {"retry_in", accept_pause}});
      accept_retry->expires_after(accept_pause);
      accept_retry->async_wait([this](error_code ec) {
        if (!ec) Accept();
      });
      return;
    }
    accept_pause = {};
    uint64_t id;
    {
      std::lock_guard<std::mutex> l(mu);
      id = next_id++;
    }
    auto conn = std::make_shared<Conn>(this, shard, std::move(sock), id);
    Register(id, conn);
    asio::post(target, [conn] { conn->Start(); });
    Accept();
  });
}

HttpServer::HttpServer(HttpOptions opts, RootHandler handler, std::shared_ptr<Logger> log)
    : impl_(std::make_shared<Impl>(opts, std::move(handler), std::move(log))) {
  impl_->Start();
}

HttpServer::~HttpServer() {
  Impl* s = impl_.get();
  s->shutting_down.store(true);
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->closed = true;
    s->changed.notify_all();
  }
  // Once the acceptor is gone on its own thread no connection can appear.
  std::promise<void> acceptor_gone;
  asio::post(*s->ios[0], [s, &acceptor_gone] {
    s->accept_retry.reset();
    s->acceptor.reset();
    acceptor_gone.set_value();
  });
  acceptor_gone.get_future().wait();
  // Connections close and their requests' contexts end; handlers that honour
  // their context return, and the last reference to each connection goes.
  for (auto& c : s->Conns()) {
    asio::post(c->executor(), [c] { c->CloseNow(); });
  }
  {
    std::unique_lock<std::mutex> l(s->mu);
    s->changed.wait(l, [&] { return s->conns.empty(); });
  }
  s->Stop();
}

Status HttpServer::Listen(const std::string& addr) {
  Impl* s = impl_.get();
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->closed || s->shutting_down.load()) return Fail(ServerClosedError());
    if (s->listening) return Fail(Format("listen tcp %s: already listening", addr));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return Fail(Format("listen tcp %s: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::io_context& io = *s->ios[0];
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (host.empty()) {
    auto n = ParseDecimalInt(port);
    if (n && *n >= 0 && *n <= 65535) {
      endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(*n));
      endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(*n));
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(tcp::v4(), "", port, asio::ip::resolver_base::passive, ec);
      if (ec) return Fail(Format("listen tcp %s: %s", addr, ec.message()));
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, port, ec);
    if (ec) return Fail(Format("listen tcp %s: %s", addr, ec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    // Prefer IPv4, as host names like "localhost" are usually meant so.
    std::stable_partition(endpoints.begin(), endpoints.end(),
                          [](const tcp::endpoint& e) { return e.address().is_v4(); });
  }
  if (endpoints.empty()) return Fail(Format("listen tcp %s: no address", addr));

  for (size_t i = 0; i < endpoints.size(); ++i) {
    const tcp::endpoint& ep = endpoints[i];
    tcp::acceptor acc(io);
    const char* op = "socket";
    acc.open(ep.protocol(), ec);
    if (!ec) {
      op = "setsockopt";
      acc.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec && ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
      op = "bind";
      acc.bind(ep, ec);
    }
    if (!ec) {
      op = "listen";
      acc.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      // Without IPv6 the wildcard listener falls back to IPv4.
      bool fallback = host.empty() && ep.address().is_v6() && i + 1 < endpoints.size() &&
                      ec != asio::error::address_in_use;
      if (fallback) continue;
      return Fail(Format("listen tcp %s: %s: %s", addr, op, ec.message()));
    }
    std::lock_guard<std::mutex> l(s->mu);
    if (s->closed || s->shutting_down.load()) return Fail(ServerClosedError());
    s->port = acc.local_endpoint(ec).port();
    s->acceptor.emplace(std::move(acc));
    s->accept_retry.emplace(io);
    s->listening = true;
    return {};
  }
  return Fail(Format("listen tcp %s: no usable address", addr));
}

int HttpServer::Port() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->port;
}

Status HttpServer::Serve() {
  std::shared_ptr<Impl> s = impl_;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->closed || s->shutting_down.load()) return Fail(ServerClosedError());
    if (!s->listening) return Fail("http: Serve called before Listen");
  }
  asio::post(*s->ios[0], [p = s.get()] { p->Accept(); });
  std::unique_lock<std::mutex> l(s->mu);
  s->changed.wait(l, [&] { return s->closed || s->shutting_down.load(); });
  return Fail(ServerClosedError());
}

Status HttpServer::Shutdown(const Context& ctx) {
  Impl* s = impl_.get();
  s->shutting_down.store(true);
  asio::post(*s->ios[0], [s] {
    error_code ignored;
    if (s->acceptor) s->acceptor->close(ignored);
    if (s->accept_retry) s->accept_retry->cancel();
  });
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->changed.notify_all();  // wakes Serve
  }
  for (auto& c : s->Conns()) {
    asio::post(c->executor(), [c] { c->CloseIfIdle(); });
  }
  // The context is not asked while mu is held: its callbacks take mu.
  auto ended = std::make_shared<bool>(false);  // guarded by mu
  auto reg = ctx.OnDone([s, ended] {
    std::lock_guard<std::mutex> l(s->mu);
    *ended = true;
    s->changed.notify_all();
  });
  bool all_done;
  {
    std::unique_lock<std::mutex> l(s->mu);
    s->changed.wait(l, [&] { return s->conns.empty() || *ended; });
    all_done = s->conns.empty();
  }
  if (all_done) return {};
  return Fail(ctx.Err().value_or(DeadlineError()));
}

}  // namespace quillery::server
