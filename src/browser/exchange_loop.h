// HTTP exchanges of one fetch client, run on one thread over one curl multi
// handle, at most `slots` at once; the others wait for a slot in the order
// they came.
//
// This is the client's gate and its transport in one. When an exchange ends,
// its slot goes to the next waiting exchange in the same turn of the loop,
// and that request is on the wire before the finished caller is even woken:
// the far end never waits for a thread to be scheduled, as it does when each
// caller sends its own request after taking a semaphore. The transfers share
// one connection cache, so consecutive requests to a host reuse kept-alive
// connections.
//
// Each exchange has the transport options' time limit, body limit and proxy,
// and everything else HttpTransport gives (http_transport.h). A caller's
// Context ends its wait for a slot, or its exchange, at once. The thread
// starts with the first exchange. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "browser/http_transport.h"

namespace quillery::browser {

class ExchangeLoop {
 public:
  // slots <= 0: no limit.
  ExchangeLoop(TransportOptions opts, int64_t slots);
  ~ExchangeLoop();
  ExchangeLoop(const ExchangeLoop&) = delete;
  ExchangeLoop& operator=(const ExchangeLoop&) = delete;

  // Where an exchange stopped.
  enum class Stage {
    kSlot,      // the Context ended while it waited for a slot; nothing was sent
    kAddress,   // it had a slot, and the address does not parse (CheckCurlURL)
    kExchange,  // as HttpTransport::Do fails, or the loop's thread cannot start
  };
  struct Failure {
    Stage stage;
    Error error;  // the Context's own error at kSlot
  };

  // Waits for a slot, checks the address, then runs the exchange; the slot
  // is given back once the whole answer has been read.
  std::expected<HttpResponse, Failure> Do(const Context& ctx, const HttpExchange& req);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillery::browser
