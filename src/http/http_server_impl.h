// HttpServer::Impl: the state the server's lifecycle (http_server.cc), its
// listener and its connections share.
//
// The options, root handler and logger are fixed at construction. The I/O
// threads are started by Start, before anything else runs, and stopped by
// Stop only after every connection has gone, so a connection's plain pointer
// to its Impl stays valid for the connection's whole life. The listener is
// made by Listen and from then on touched only on ios[0]. mu guards the
// fields marked so; changed is notified whenever one of them changes and when
// shutting down begins.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "http/handler_threads.h"
#include "http/http_server.h"
#include "http/listener.h"

namespace quillery::http {

class Conn;

struct HttpServer::Impl {
  Impl(HttpOptions o, RootHandler h, std::shared_ptr<Logger> l);

  // Starts the I/O threads: opts.io_threads, or one for each processor the
  // process may use (1 to 16).
  void Start();
  // Stops the I/O threads and waits for them to end.
  void Stop();
  // Takes an accepted socket: registers a connection for it and starts the
  // connection on I/O thread shard.
  void Adopt(size_t shard, boost::asio::ip::tcp::socket sock);
  // Called by each connection as it ends.
  void Unregister(uint64_t id);
  // Answers a socket past the connection limit with 503 and closes it.
  void Refuse(boost::asio::ip::tcp::socket sock);
  // The connections alive now.
  std::vector<std::shared_ptr<Conn>> Conns();

  const HttpOptions opts;
  const RootHandler handler;
  const std::shared_ptr<Logger> log;
  const size_t io_count;  // I/O threads

  std::vector<std::unique_ptr<boost::asio::io_context>> ios;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::optional<Listener> listener;  // on ios[0]
  int port = 0;                      // guarded by mu

  HandlerThreads handlers;
  LogThrottle full_log;  // the connection limit's warning

  std::atomic<bool> shutting_down{false};
  std::mutex mu;
  std::condition_variable changed;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;  // guarded by mu
  uint64_t next_id = 1;                                     // guarded by mu
  bool listening = false;                                   // guarded by mu
  bool closed = false;                                      // guarded by mu
};

}  // namespace quillery::http
