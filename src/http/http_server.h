// The HTTP/1.1 server core: listening, connections, limits and shutdown.
//
// Connection input and output run on a small fixed set of I/O threads; each
// request's handler runs on a thread of a WorkerPool, so a handler that
// blocks stalls no other connection and idle keep-alive connections cost no
// thread. The request body is read whole before the handler runs; a body
// larger than the body limit is refused with 413 and the connection closed
// before the body is read into memory.
//
// Limits: the request (headers and body) must arrive within the read limit
// from its first byte (from the accept, for a connection's first request);
// the reply must be complete within the write limit from the end of the
// request headers, except that a reply which has started streaming is cut
// only after the write limit passes with nothing written; a kept-alive
// connection waits at most the idle limit for its next request. A handler
// may move its own write deadline (ResponseWriter::SetWriteDeadline).
//
// At most max_handlers handlers run at once (each holds a thread of its own,
// some for minutes); a request that arrives while all of them are busy, or
// whose thread the system will not create, is answered 503 with a short plain
// body, and the server goes on.
//
// A request's context ends when the client goes away or the connection is
// cut at a limit, not when the server shuts down.
//
// Listen, Serve and Shutdown may be called from different threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace quillery::http {

struct HttpOptions {
  // Each limit is at least 1 ms.
  Clock::duration read_timeout = std::chrono::seconds(15);
  Clock::duration write_timeout = std::chrono::seconds(60);
  Clock::duration idle_timeout = std::chrono::seconds(60);
  size_t max_body_bytes = 1 << 20;
  // Browsers send every cookie set for the host name by any local app.
  size_t max_header_bytes = 1 << 20;
  // Handlers running at once, at least 1. Narration requests each hold one
  // for up to ten minutes, so the default leaves room for many of them
  // while pages still answer.
  size_t max_handlers = kDefaultMaxHandlers;
  // Replies up to this size go out whole with a Content-Length.
  size_t response_buffer_bytes = 64 << 10;
  // 0: chosen from the number of processors.
  int io_threads = 0;
  // GET and HEAD requests are first run on the connection's I/O thread, with
  // Request::on_io_thread set, sparing a reply kept in memory two thread
  // hand-offs; a handler that would block there throws NeedsHandlerThread
  // and the request goes to a handler thread as any other.
  bool try_on_io_thread = false;
  // Whether the core's own error answers to a request (503 when every
  // handler is busy) go out as JSON, {"error": ...}; unset: plain text.
  std::function<bool(const Request&)> json_errors;
  // Connections open at once; 0: ConnectionLimitForFiles(). One more is
  // answered 503 and closed, and the connections waiting idle for a request
  // are closed to make room.
  size_t max_connections = 0;

  static constexpr size_t kDefaultMaxHandlers = 256;
};

// The share of the process's open-file soft limit that connections may take
// (three quarters, at least 16): the rest stays for the library's files,
// upstream connections and the browser. Read when called, so after the
// program has raised the soft limit it follows the raised one.
size_t ConnectionLimitForFiles();

// Raises the process's soft open-file limit to its hard one (every
// connection holds a file, and a soft limit of 1,024 would stop all answers
// long before the machine runs out). Returns the soft limit in force after.
uint64_t RaiseOpenFileLimit();

// The root handler may change the request (the Router sets path values).
using RootHandler = std::function<void(ResponseWriter& w, Request& r)>;

class HttpServer {
 public:
  // log receives the core's own records (handler faults, accept failures).
  HttpServer(HttpOptions opts, RootHandler handler, std::shared_ptr<Logger> log);
  // Closes every connection, cancels the contexts of running requests and
  // waits for their handlers to return.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds a listening socket on "host:port" (an empty host: every interface;
  // port 0: any free port). Fails with "listen tcp <addr>: ..." when the
  // address is taken or cannot be used.
  Status Listen(const std::string& addr);
  // The bound port, once Listen has succeeded.
  int Port() const;

  // Serves connections until Shutdown; always ends with an error, "http:
  // Server closed" after Shutdown.
  Status Serve();

  // Stops accepting, closes idle connections and waits until every other
  // connection has finished its current request. Fails with the context's
  // error when it ends first; requests still running are left running.
  Status Shutdown(const Context& ctx);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The error Serve ends with after Shutdown.
const Error& ServerClosedError();

}  // namespace quillery::http
