// Pieces of the DevTools strategy that tests reach: the dial settings and a
// client built with them. Internal to the browser module.
#pragma once

#include <chrono>
#include <functional>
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

// A DevTools connection that also hands its events to the session that
// drives it. Not thread-safe, like CDPConn.
class CDPEventConn : public CDPConn {
 public:
  // Receives each event message (an object with a "method" and no "id") as
  // it is read, during Send and Await, on the calling thread, with the
  // context of that call. It may Notify, never Send.
  using EventHandler = std::function<void(const Context& ctx, const Json& event)>;
  virtual void OnEvent(EventHandler handler) = 0;

  // Writes a command with the next id and does not wait for its reply, which
  // is passed over when it comes ("cdp notify: ..." on failure).
  virtual Status Notify(const Context& ctx, std::string_view session_id, std::string_view method,
                        const Json& params) = 0;

  // Reads and hands on messages until done() holds (true) or `soft` passes
  // (false). The context bounds it like Send ("cdp read: %w"); reaching
  // `soft` leaves the connection as it was, where the context's end breaks
  // it.
  virtual Result<bool> Await(const Context& ctx, std::optional<Clock::time_point> soft,
                             const std::function<bool()>& done) = 0;

  // Whether a read or write has failed: the connection is of no more use.
  virtual bool Broken() const = 0;
};

// Opens a DevTools connection to a ws:// or wss:// address. The error text
// does not name the address.
Result<std::unique_ptr<CDPEventConn>> DialCDP(const Context& ctx, std::string_view url,
                                              const DialOptions& opts);

// NewCDPClient with dial settings of the caller's choosing.
std::shared_ptr<BrowserClient> NewCDPClientWithDial(Config cfg, DialOptions opts);

}  // namespace quillery::browser
