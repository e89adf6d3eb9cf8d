// Pieces of the DevTools strategy that tests reach: the dial settings and a
// client built with them. Internal to the browser module.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "browser/browser_client.h"

namespace quillery::browser {

struct DialOptions {
  // Bound of the whole opening: connect, proxy tunnel, TLS and WebSocket
  // handshakes. The caller's context bounds it too.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);
  // When set, used instead of the environment's proxy ("" for none).
  std::optional<std::string> proxy;
  // A PEM file of certificates trusted beside the system's (for wss).
  std::string ca_file;
};

// A DevTools connection that can also hand its events to the session that
// drives it. While keeping is on, every event message (an object with a
// "method" and no "id") that a Send reads past is kept, oldest first, up to
// kMaxKeptEvents; more than that marks the connection Overflowed and drops
// the rest. Not thread-safe, like CDPConn.
class cdpEventConn : public CDPConn {
 public:
  static constexpr size_t kMaxKeptEvents = 100000;

  virtual void KeepEvents(bool on) = 0;
  // The oldest kept event, if any.
  virtual std::optional<Json> TakeKept() = 0;
  // The next event read from the connection (replies are passed over),
  // bounded by the context like Send ("cdp read event: %w" on failure), or
  // nullopt when `soft` passes first. Reaching `soft` leaves the connection
  // as it was, where the context's end breaks it.
  virtual Result<std::optional<Json>> ReadEvent(const Context& ctx,
                                                std::optional<Clock::time_point> soft) = 0;
  // Whether a read or write has failed: the connection is of no more use.
  virtual bool Broken() const = 0;
  // Whether events were dropped because too many were kept.
  virtual bool Overflowed() const = 0;
};

// Opens a DevTools connection to a ws:// or wss:// address. The error text
// does not name the address.
Result<std::unique_ptr<cdpEventConn>> dialCDP(const Context& ctx, std::string_view url,
                                              const DialOptions& opts);

// NewCDPClient with dial settings of the caller's choosing.
std::shared_ptr<BrowserClient> newCDPClient(Config cfg, DialOptions opts);

}  // namespace quillery::browser
