// Addresses: the Browserless endpoints, the DevTools WebSocket address, the
// mask that keeps the token out of error texts, a small URL splitter and the
// proxy named by the usual environment variables. Pure functions (but
// ProxyEnv::FromEnvironment, which reads the environment); thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browser/browser_client.h"

namespace quillery::browser {

// cfg.BaseURL + path, then "?token=" and the token when one is set; nothing
// is percent-encoded.
std::string EndpointURL(const Config& cfg, std::string_view path);

// The DevTools address: BaseURL with its first "http://" made "ws://" and its
// first "https://" made "wss://", then "/devtools/browser", the token as
// "?token=..." when set, and "url=" with the page address as it stands.
std::string DevToolsURL(const Config& cfg, std::string_view page_url);

// The address of a local Chromium's own browser endpoint behind cfg.BaseURL:
// BaseURL made ws:// or wss:// as in devToolsURL, "/devtools/browser/" and
// the browser's id, then "?token=..." when a token is set.
std::string ChromiumDevToolsURL(const Config& cfg, std::string_view browser_id);

// The browser id of a webSocketDebuggerUrl in Chromium's form,
// ws[s]://host[:port]/devtools/browser/<id> with an id of ASCII letters,
// digits and "-"; nullopt for anything else.
std::optional<std::string> ChromiumBrowserID(std::string_view ws_url);

// The text with the token's value after every "token=" replaced by "***".
std::string RedactToken(std::string_view text, std::string_view token);

// The parts of an absolute URL scheme://[user@]host[:port][/path][?query][#f].
struct URLParts {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, without the "@"
  std::string host;      // lower case, without IPv6 brackets
  int port = 0;          // the scheme's default when none is written
  std::string target;    // path (at least "/") and "?query"; no fragment
  // host, or [host] for IPv6, with ":port" when one was written.
  std::string host_header;
};
// The authority is split by SplitAuthority, and the scheme and authority must
// parse as ParseURL reads them (its error otherwise); the target is kept as
// written. Fails on a missing scheme or host, a bad port, or blanks and
// control characters anywhere.
Result<URLParts> SplitURL(std::string_view url);

// The proxy settings of the environment: HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY, each also in lower case (the upper-case name wins).
struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  static ProxyEnv FromEnvironment();
};

// The proxy URL for a request to host:port with scheme "http" or "https"
// ("ws" and "wss" count as those), or "" for a direct connection. localhost
// and loopback addresses are never proxied. NO_PROXY is a comma-separated
// list of "*", host names (which also match their subdomains), ".domain"
// (only subdomains) and IP addresses, each optionally with ":port". A proxy
// given without a scheme is taken as http://.
std::string ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host, int port);

}  // namespace quillery::browser
