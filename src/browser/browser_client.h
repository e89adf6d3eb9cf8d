// The fetch contract: one way of obtaining the HTML of a web page.
//
// A BrowserClient is one of four strategies: "direct" (a plain HTTP GET),
// "content" and "scrape" (the Browserless /content and /scrape REST calls)
// and "cdp" (a DevTools-protocol session with Browserless, or with a local
// Chromium's own DevTools endpoint, over WebSocket).
// Each client owns a gate of Config::MaxConcurrent slots (none at 0 or less)
// that bounds its simultaneous exchanges; a slot is held for the whole
// exchange, body included, and released on every way out. Operations a
// strategy does not support fail at once with a fixed text and take no slot.
// Clients neither log nor retry. A client never changes after construction
// and is safe to call from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "browser/records.h"

namespace quillery::browser {

// The name of a strategy: "direct", "content", "scrape" or "cdp".
using Strategy = std::string;
inline constexpr std::string_view kStrategyDirect = "direct";
inline constexpr std::string_view kStrategyContent = "content";
inline constexpr std::string_view kStrategyScrape = "scrape";
inline constexpr std::string_view kStrategyCDP = "cdp";

struct Config {
  // Base address of the Browserless service; paths are appended to it as it
  // stands. Not used by the direct strategy.
  std::string BaseURL;
  // Browserless API token; empty sends none.
  std::string Token;
  // Total limit of one HTTP exchange (request, response and body); 0 picks
  // the strategy's default, a negative value means no limit. Not used by cdp.
  std::chrono::nanoseconds Timeout{0};
  // Capacity of the client's gate; 0 or less means no gate.
  int64_t MaxConcurrent = 0;
};

// An open DevTools-protocol connection, handed to a session function. Send
// assumes it is the connection's only reader and writer: issue commands one
// at a time. Not thread-safe.
class CDPConn {
 public:
  virtual ~CDPConn() = default;

  // Closes the network connection at once (no WebSocket close handshake).
  virtual Status Close() = 0;
  // Sends one command with the next id of this connection (1, 2, ...) and
  // waits for the reply with that id, passing over events and unreadable
  // messages. `params` is a JSON object or null (absent). Returns the reply's
  // "result" object, or null when the reply has none. The context's deadline
  // bounds the write and the reads; its cancellation interrupts them too.
  virtual Result<Json> Send(const Context& ctx, std::string_view method, const Json& params) = 0;
  // Send addressed to an attached target's session (flattened sessions):
  // the command carries "sessionId" beside its id, method and params.
  virtual Result<Json> SendToSession(const Context& ctx, std::string_view session_id,
                                     std::string_view method, const Json& params) = 0;
};

// The body of a DevTools session. The connection is valid only during the
// call.
using CDPSessionFunc = std::function<Status(const Context& ctx, CDPConn& conn)>;

class BrowserClient {
 public:
  virtual ~BrowserClient() = default;

  // Opens a DevTools session for the page address, runs fn on it, closes the
  // connection and returns fn's result (or an error of its own).
  virtual Status CDPSession(const Context& ctx, std::string_view page_url,
                            const CDPSessionFunc& fn) = 0;
  // The HTML of the requested page: byte for byte as received from the site
  // (direct) or the service (content); as the browser serialises the
  // document (cdp); rebuilt from the html element /scrape reports (scrape).
  virtual Result<std::string> GetContent(const Context& ctx, const ContentRequest& req) = 0;
  // The elements matching the request's selectors.
  virtual Result<ScrapeResponse> ScrapePage(const Context& ctx, const ScrapeRequest& req) = 0;
  virtual browser::Strategy Strategy() const = 0;
};

// A plain HTTP GET of the page (default Timeout 30 s).
std::shared_ptr<BrowserClient> NewDirectHTTPClient(Config cfg);
// Browserless POST /content (default Timeout 90 s).
std::shared_ptr<BrowserClient> NewContentClient(Config cfg);
// Browserless POST /scrape (default Timeout 90 s).
std::shared_ptr<BrowserClient> NewScrapeClient(Config cfg);
// Browserless DevTools WebSocket at /devtools/browser; when BaseURL is a
// Chromium's own DevTools endpoint (its /json/version names a browser
// WebSocket), that browser's endpoint at the same host.
std::shared_ptr<BrowserClient> NewCDPClient(Config cfg);

}  // namespace quillery::browser
