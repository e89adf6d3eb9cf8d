// The server's lifecycle: its I/O threads, Listen and Serve, and the two
// ways it ends (Shutdown drains, the destructor cuts). The listener is in
// listener.cc, each connection's state machine in connection.cc and the
// reply framing in response_framing.cc.
#include "http/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <sched.h>

#include "base/format.h"
#include "http/connection.h"
#include "http/http_server_impl.h"

namespace quillery::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const Error& ServerClosedError() {
  static const Error* e = new Error("http: Server closed");
  return *e;
}

namespace {

// Limits are positive: a zero limit would make its timer fire at once, forever.
HttpOptions positive(HttpOptions o) {
  if (o.max_connections == 0) o.max_connections = ConnectionLimitForFiles();
  const Clock::duration min = std::chrono::milliseconds(1);
  o.read_timeout = std::max(o.read_timeout, min);
  o.write_timeout = std::max(o.write_timeout, min);
  o.idle_timeout = std::max(o.idle_timeout, min);
  o.max_handlers = std::max<size_t>(o.max_handlers, 1);
  return o;
}

// The processors this process may run on: its affinity mask (taskset, a
// container's cpuset), not every processor of the machine.
unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

// Replies kept in memory are written from the I/O threads themselves, so
// there is one for each usable processor.
size_t ioThreads(const HttpOptions& o) {
  if (o.io_threads > 0) return static_cast<size_t>(o.io_threads);
  return std::clamp(usableProcessors(), 1u, 16u);
}

}  // namespace

size_t ConnectionLimitForFiles() {
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) {
    return size_t{1} << 20;
  }
  return std::max<size_t>(static_cast<size_t>(nofile.rlim_cur) / 4 * 3, 16);
}

uint64_t RaiseOpenFileLimit() {
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) != 0) return 0;
  if (nofile.rlim_cur < nofile.rlim_max) {
    rlimit raised = nofile;
    raised.rlim_cur = nofile.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) nofile = raised;
  }
  return static_cast<uint64_t>(nofile.rlim_cur);
}

HttpServer::Impl::Impl(HttpOptions o, RootHandler h, std::shared_ptr<Logger> l)
    : opts(positive(o)),
      handler(std::move(h)),
      log(l ? std::move(l) : Logger::Discard()),
      io_count(ioThreads(opts)),
      handlers(io_count, opts.max_handlers, log) {}

void HttpServer::Impl::Start() {
  for (size_t i = 0; i < io_count; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*ios.back()));
  }
  for (auto& io : ios) {
    threads.emplace_back([io = io.get()] { io->run(); });
  }
}

void HttpServer::Impl::Stop() {
  for (auto& g : guards) g.reset();
  for (auto& io : ios) io->stop();
  for (auto& t : threads) t.join();
  threads.clear();
}

// Runs on ios[0].
void HttpServer::Impl::Adopt(size_t shard, tcp::socket sock) {
  uint64_t id;
  bool full;
  {
    std::lock_guard<std::mutex> l(mu);
    full = conns.size() >= opts.max_connections;
    id = next_id++;
  }
  if (full) {
    // Connections that only wait for a request give their files back, so
    // that the next client gets in; this one is told to come again.
    for (auto& c : Conns()) {
      asio::post(c->executor(), [c] { c->CloseIfIdle(); });
    }
    Refuse(std::move(sock));
    if (full_log.Allow()) {
      log->Warn("http connection limit reached, closing idle connections",
                {{"max_connections", static_cast<int64_t>(opts.max_connections)}});
    }
    return;
  }
  auto conn = std::make_shared<Conn>(this, shard, std::move(sock), id);
  {
    std::lock_guard<std::mutex> l(mu);
    conns.emplace(id, conn);
  }
  asio::post(*ios[shard], [conn] { conn->Start(); });
}

void HttpServer::Impl::Refuse(tcp::socket sock) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 46\r\nConnection: close\r\nRetry-After: 1\r\n\r\n"
      "503 Service Unavailable: too many connections\n";
  error_code ec;
  // Never waits: a client that does not read loses the answer, not a thread.
  sock.non_blocking(true, ec);
  if (!ec) sock.write_some(asio::buffer(kReply.data(), kReply.size()), ec);
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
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
  // Once the listener is gone on its own thread no connection can appear.
  std::promise<void> listener_gone;
  asio::post(*s->ios[0], [s, &listener_gone] {
    s->listener.reset();
    listener_gone.set_value();
  });
  listener_gone.get_future().wait();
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
  asio::io_context& io = *s->ios[0];
  auto acceptor = OpenAcceptor(io, addr);
  if (!acceptor) return Fail(acceptor.error());
  std::lock_guard<std::mutex> l(s->mu);
  if (s->closed || s->shutting_down.load()) return Fail(ServerClosedError());
  std::vector<asio::io_context*> ios;
  for (auto& c : s->ios) ios.push_back(c.get());
  s->listener.emplace(std::move(*acceptor), std::move(ios), s->shutting_down, s->log,
                      [s](size_t shard, tcp::socket sock) { s->Adopt(shard, std::move(sock)); });
  s->port = s->listener->Port();
  s->listening = true;
  return {};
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
  asio::post(*s->ios[0], [p = s.get()] {
    if (p->listener) p->listener->Accept();
  });
  std::unique_lock<std::mutex> l(s->mu);
  s->changed.wait(l, [&] { return s->closed || s->shutting_down.load(); });
  return Fail(ServerClosedError());
}

Status HttpServer::Shutdown(const Context& ctx) {
  Impl* s = impl_.get();
  s->shutting_down.store(true);
  asio::post(*s->ios[0], [s] {
    if (s->listener) s->listener->Close();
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

}  // namespace quillery::http
