// Pieces of the DevTools strategy that tests reach: the dial settings and a
// client built with them. Internal to the browser module.
#pragma once

#include <chrono>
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

// Opens a DevTools connection to a ws:// or wss:// address. The error text
// does not name the address.
Result<std::unique_ptr<CDPConn>> dialCDP(const Context& ctx, std::string_view url,
                                         const DialOptions& opts);

// NewCDPClient with dial settings of the caller's choosing.
std::shared_ptr<BrowserClient> newCDPClient(Config cfg, DialOptions opts);

}  // namespace quillery::browser
