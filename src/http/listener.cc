// Binding the listening socket and the accept loop (listener.h).
#include "http/listener.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>

#include "base/format.h"
#include "base/text.h"

namespace quillery::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Splits addr at its last colon, so "[::1]:80" gives host "::1" and port "80", gathers candidate
// endpoints and returns an acceptor for the first that binds and listens. Only an empty host may
// move on after a failed candidate; for a named host the first failure ends the call.
Result<tcp::acceptor> OpenAcceptor(asio::io_context& io, const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return Fail(Format("listen tcp %s: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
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
      // Lets the IPv6 wildcard socket take IPv4 clients as well, which is why it is tried before
      // the IPv4 one. A named IPv6 host keeps the system default.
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
      // A port in use is no reason to fall back: IPv4 alone might still bind and hide that another
      // program holds the port.
      if (fallback) continue;
      return Fail(Format("listen tcp %s: %s: %s", addr, op, ec.message()));
    }
    return acc;
  }
  return Fail(Format("listen tcp %s: no usable address", addr));
}

// The timer takes its executor from the member acceptor_, as the parameter has been moved from by
// then; acceptor_ must therefore stay declared before retry_.
Listener::Listener(tcp::acceptor acceptor, std::vector<asio::io_context*> ios,
                   const std::atomic<bool>& stopping, std::shared_ptr<Logger> log,
                   OnAccept on_accept)
    : acceptor_(std::move(acceptor)),
      retry_(acceptor_.get_executor()),
      ios_(std::move(ios)),
      stopping_(stopping),
      log_(std::move(log)),
      on_accept_(std::move(on_accept)) {}

// On a closed acceptor local_endpoint sets ec and returns an empty endpoint, so the result is 0.
int Listener::Port() const {
  error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void Listener::Accept() {
  if (!acceptor_.is_open() || stopping_.load()) return;
  // Round robin: three contexts give shards 0, 1, 2, 0. A failed accept uses up its turn too.
  const size_t shard = next_io_++ % ios_.size();
  // The handler runs on the acceptor's executor although the socket belongs to ios_[shard], so
  // next_io_ and pause_ need no lock.
  acceptor_.async_accept(*ios_[shard], [this, shard](error_code ec, tcp::socket sock) {
    // The abort test stands first because destroying the Listener also aborts the accept, and this
    // handler may then run with the members already gone. The open test catches an accept that had
    // succeeded before Close.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: pause and try again, doubling the pause.
      pause_ = pause_ == Clock::duration{}
                   ? std::chrono::milliseconds(5)
                   : std::min<Clock::duration>(pause_ * 2, std::chrono::seconds(1));
      // Failures in a row wait 5, 10, 20 and so on to 640 ms, then 1 s from the ninth.
      log_->Error("http accept failed", {{"err", ec.message()}, {"retry_in", pause_}});
      retry_.expires_after(pause_);
      retry_.async_wait([this](error_code ec) {
        if (!ec) Accept();
      });
      return;
    }
    pause_ = {};
    on_accept_(shard, std::move(sock));
    Accept();
  });
}

void Listener::Close() {
  error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

}  // namespace quillery::http
