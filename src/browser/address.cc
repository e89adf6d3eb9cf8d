/*
 * Builds the HTTP and WebSocket addresses of a browser service from a Config, masks the token in
 * texts, takes URLs apart and chooses a proxy. The address builders only join strings and check
 * nothing, whereas SplitURL returns an error for what it cannot read. ChromiumBrowserID relies on
 * SplitURL and yields the id that ChromiumDevToolsURL puts into an address. ProxyFor works on a
 * ProxyEnv filled beforehand and rules out loopback hosts and no_proxy entries before it names a
 * proxy.
 */
#include "browser/address.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <charconv>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"

namespace quillery::browser {

std::string EndpointURL(const Config& cfg, std::string_view path) {
  std::string url = cfg.BaseURL;
  url += path;
  if (!cfg.Token.empty()) {
    url += "?token=";
    url += cfg.Token;
  }
  return url;
}

namespace {

void replaceFirst(std::string* s, std::string_view from, std::string_view to) {
  size_t pos = s->find(from);
  if (pos != std::string::npos) s->replace(pos, from.size(), to);
}

// Changes only A to Z, whatever the locale; bytes of multi-byte characters stay as they are.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

namespace {

std::string webSocketBase(const Config& cfg) {
  std::string url = cfg.BaseURL;
  replaceFirst(&url, "http://", "ws://");
  replaceFirst(&url, "https://", "wss://");
  return url;
}

}  // namespace

std::string DevToolsURL(const Config& cfg, std::string_view page_url) {
  std::string url = webSocketBase(cfg);
  url += "/devtools/browser";
  std::string sep = "?";
  if (!cfg.Token.empty()) {
    url += "?token=";
    url += cfg.Token;
    sep = "&";
  }
  url += sep;
  url += "url=";
  url += page_url;
  return url;
}

std::string ChromiumDevToolsURL(const Config& cfg, std::string_view browser_id) {
  std::string url = webSocketBase(cfg);
  url += "/devtools/browser/";
  url += browser_id;
  if (!cfg.Token.empty()) {
    url += "?token=";
    url += cfg.Token;
  }
  return url;
}

std::optional<std::string> ChromiumBrowserID(std::string_view ws_url) {
  auto parts = SplitURL(ws_url);
  if (!parts || (parts->scheme != "ws" && parts->scheme != "wss")) return std::nullopt;
  constexpr std::string_view kPrefix = "/devtools/browser/";
  std::string_view target = parts->target;
  if (!target.starts_with(kPrefix)) return std::nullopt;
  std::string_view id = target.substr(kPrefix.size());
  if (id.empty()) return std::nullopt;
  // The id is later joined to an address unescaped, so "/", "?" and "%" must not get through. The
  // target still holds the query, hence "a?url=x" fails here at the "?".
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

std::string RedactToken(std::string_view text, std::string_view token) {
  std::string out(text);
  if (token.empty()) return out;
  const std::string needle = "token=" + std::string(token);
  // The search goes on 9 characters later, past "token=" (6) and "***" (3), so the mask itself is
  // not searched again and the loop ends.
  for (size_t pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + 9)) {
    out.replace(pos + 6, token.size(), "***");
  }
  return out;
}

Result<URLParts> SplitURL(std::string_view url) {
  // The bytes are read as unsigned: as signed char, those from 0x80 up would be negative and count
  // as control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Fail("invalid character in URL");
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail("missing scheme in URL");
  // The search starts behind "://" so that its slashes do not end the authority.
  const size_t end = url.find_first_of("/?#", sep + 3);
  const std::string_view head = url.substr(0, end);
  auto authority = SplitAuthority(head.substr(sep + 3));
  if (!authority) return Fail(authority.error());
  if (authority->host.empty()) return Fail("missing host in URL");
  URLParts p;
  p.scheme = lowerASCII(url.substr(0, sep));
  p.userinfo = authority->userinfo;
  p.host = lowerASCII(authority->host);
  // Without a path, query or fragment end is npos, and substr(npos) would throw.
  std::string_view tail = end == std::string_view::npos ? std::string_view() : url.substr(end);
  tail = tail.substr(0, tail.find('#'));
  // A request target must start with a slash: "" becomes "/" and "?q" becomes "/?q".
  p.target = tail.empty() || tail[0] == '?' ? "/" + std::string(tail) : std::string(tail);
  if (std::string_view port = authority->port; !port.empty()) {
    int n = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // from_chars stops at the first non-digit, so the ptr test is what refuses "80x"; "99999" fits
    // an int but fails the range test.
    if (ec != std::errc() || ptr != port.data() + port.size() || n <= 0 || n > 65535) {
      return Fail(Format("invalid port %q in URL", port));
    }
    p.port = n;
  } else if (p.scheme == "http" || p.scheme == "ws") {
    p.port = 80;
  } else if (p.scheme == "https" || p.scheme == "wss") {
    p.port = 443;
  } else {
    return Fail(Format("no port for scheme %q", p.scheme));
  }
  // The scheme and the authority must read as an address does everywhere
  // else; the target stays as written, as the request line carries it.
  if (auto parsed = ParseURL(head); !parsed) return Fail(parsed.error());
  std::string_view host_header = head.substr(sep + 3);
  if (size_t at = host_header.rfind('@'); at != std::string_view::npos) {
    host_header.remove_prefix(at + 1);
  }
  p.host_header = std::string(host_header);
  return p;
}

ProxyEnv ProxyEnv::FromEnvironment() {
  auto get = [](const char* upper, const char* lower) {
    const char* v = getenv(upper);
    // An upper-case variable that is set but empty counts as unset.
    if (v == nullptr || *v == '\0') v = getenv(lower);
    return std::string(v ? v : "");
  };
  ProxyEnv env;
  env.http_proxy = get("HTTP_PROXY", "http_proxy");
  env.https_proxy = get("HTTPS_PROXY", "https_proxy");
  env.no_proxy = get("NO_PROXY", "no_proxy");
  return env;
}

namespace {

bool isLoopback(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Whether one NO_PROXY entry covers host:port.
bool matches(std::string_view entry, std::string_view host, int port) {
  std::string_view name = entry;
  int want_port = 0;
  if (!entry.empty() && entry[0] == '[') {  // [v6]:port
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    if (close + 2 < entry.size() && entry[close + 1] == ':') {
      want_port = std::atoi(std::string(entry.substr(close + 2)).c_str());
    }
  } else if (size_t c = entry.rfind(':');
             c != std::string_view::npos && entry.find(':') == c) {  // host:port, not bare v6
    name = entry.substr(0, c);
    want_port = std::atoi(std::string(entry.substr(c + 1)).c_str());
  }
  // A want_port of 0 means the entry named no port and covers them all.
  if (want_port != 0 && want_port != port) return false;
  // "*.example" turns into ".example" and from here on matches subdomains only.
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (!name.empty() && name[0] == '.') return host.ends_with(name);
  // The dot before the suffix keeps whole labels together: "skip.example" covers "a.skip.example"
  // but not "noskip.example".
  return host == name || (host.ends_with(name) && host.size() > name.size() &&
                          host[host.size() - name.size() - 1] == '.');
}

}  // namespace

std::string ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     int port) {
  std::string proxy;
  if (scheme == "http" || scheme == "ws") {
    proxy = env.http_proxy;
  } else if (scheme == "https" || scheme == "wss") {
    proxy = env.https_proxy;
  }
  if (proxy.empty()) return "";
  std::string h = lowerASCII(host);
  if (isLoopback(h)) return "";
  std::string_view list = env.no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Entries are lowered like the host, since matches compares exactly. For the last entry comma
    // is npos, and substr then takes the whole rest.
    std::string entry = lowerASCII(TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return "";
    if (matches(entry, h, port)) return "";
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace quillery::browser
