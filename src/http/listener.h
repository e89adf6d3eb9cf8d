// The HTTP server's listening socket and its accept loop.
//
// openAcceptor binds and listens on an address. Listener accepts on the bound
// socket and hands each new connection to the I/O threads in turn; when an
// accept fails (out of descriptors and the like) it logs the failure and
// tries again after a pause that starts at 5 ms and doubles up to 1 s, reset
// by the next success.
//
// openAcceptor may be called from any thread. A Listener is used only on the
// thread that runs its acceptor's io_context.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace quillery::http {

// Binds a listening socket on "host:port" with io. An empty host listens on
// every interface: IPv6 and IPv4 together, or IPv4 alone where IPv6 cannot
// be used. A host name that resolves to both prefers IPv4. Fails with
// "listen tcp <addr>: ..." when the address is taken or cannot be used.
Result<boost::asio::ip::tcp::acceptor> OpenAcceptor(boost::asio::io_context& io,
                                                    const std::string& addr);

class Listener {
 public:
  // Receives each accepted socket, already on the io_context of I/O thread
  // shard.
  using OnAccept = std::function<void(size_t shard, boost::asio::ip::tcp::socket sock)>;

  // ios: the I/O threads' io_contexts, which outlive the Listener. stopping:
  // once set, no new accept is started.
  Listener(boost::asio::ip::tcp::acceptor acceptor, std::vector<boost::asio::io_context*> ios,
           const std::atomic<bool>& stopping, std::shared_ptr<Logger> log, OnAccept on_accept);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound port.
  int Port() const;
  // Accepts one connection, then the next, until Close (or destruction).
  void Accept();
  // Stops accepting: closes the socket and cancels a pending retry.
  void Close();

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  const std::vector<boost::asio::io_context*> ios_;
  const std::atomic<bool>& stopping_;
  const std::shared_ptr<Logger> log_;
  const OnAccept on_accept_;
  Clock::duration pause_{};
  size_t next_io_ = 0;
};

}  // namespace quillery::http
