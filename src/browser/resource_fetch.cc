/*
 * Downloads one resource over HTTP or HTTPS while refusing to connect to addresses that are not
 * public, except for a host and port the caller trusts. FetchResource follows redirects itself,
 * one loop turn with a fresh curl handle and Download per hop, so that every hop passes the same
 * checks. On a direct connection the address is judged when curl opens the socket; through a proxy
 * the host name is resolved and judged beforehand. The callbacks record in Download why they
 * stopped a transfer, and the loop reads those flags before curl's own result code.
 */
#include "browser/resource_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "browser/address.h"
#include "browser/curl_exchange.h"

namespace quillery::browser {

namespace {

bool publicIPv4(uint32_t a) {  // host order
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) ||   // "this network", unspecified
           in(0x0a000000, 8) ||   // private
           in(0x64400000, 10) ||  // shared (carrier NAT)
           in(0x7f000000, 8) ||   // loopback
           in(0xa9fe0000, 16) ||  // link-local
           in(0xac100000, 12) ||  // private
           in(0xc0000000, 24) ||  // protocol assignments
           in(0xc0a80000, 16) ||  // private
           in(0xc6120000, 15) ||  // benchmarking
           in(0xe0000000, 4) ||   // multicast
           in(0xf0000000, 4));    // reserved, broadcast
}

}  // namespace

// Families other than IPv4 and IPv6 count as not public. IPv6 forms that carry an IPv4 address are
// judged by that inner address, since otherwise a private IPv4 address could pass in IPv6 dress.
bool PublicAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return publicIPv4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  if (sa->sa_family != AF_INET6) return false;
  const auto* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char kNAT64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNAT64, 12) == 0) {
    uint32_t v4 = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    return publicIPv4(v4);
  }
  static const unsigned char kZero[15] = {};
  if (std::memcmp(b, kZero, 15) == 0) return false;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return false;           // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // site-local
  if (b[0] == 0xff) return false;                            // multicast
  if (b[0] == 0x20 && b[1] == 0x02) {                        // 6to4: the IPv4 inside
    return publicIPv4((uint32_t{b[2]} << 24) | (uint32_t{b[3]} << 16) | (uint32_t{b[4]} << 8) | b[5]);
  }
  return true;
}

namespace {

// State of one hop, reached from curl's callbacks through a plain pointer, so it must stay in
// place until the transfer has ended.
struct Download {
  const Context* ctx = nullptr;
  int64_t max_bytes = 0;
  std::string body;
  bool too_large = false;
  // This hop's host and port are the trusted ones; every address is fine.
  bool trusted = false;
  // A connection was refused for its address.
  bool refused = false;
  std::string refused_address;

  // curl calls this with the resolved address before it connects, so no second lookup can come
  // between check and use. CURL_SOCKET_BAD makes that attempt fail, and the flag keeps the reason,
  // which curl's result code would not show.
  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
    auto* d = static_cast<Download*>(user);
    if (!d->trusted && !PublicAddress(&a->addr)) {
      d->refused = true;
      char text[INET6_ADDRSTRLEN] = "?";
      if (a->family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a->addr)->sin_addr, text, sizeof text);
      } else if (a->family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a->addr)->sin6_addr, text,
                  sizeof text);
      }
      d->refused_address = text;
      return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
    return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* d = static_cast<Download*>(user);
    size_t len = size * n;
    // Tested before appending, so the body never grows past the limit. With a limit of 100 and 60
    // bytes held, a chunk of 40 is taken and one of 41 ends the transfer.
    if (static_cast<int64_t>(d->body.size() + len) > d->max_bytes) {
      d->too_large = true;
      return 0;  // ends the transfer with a write error
    }
    d->body.append(data, len);
    return len;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, the code FetchResource
    // looks for before it reports the context's error.
    return static_cast<Download*>(user)->ctx->Done() ? 1 : 0;
  }
};

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

}  // namespace

namespace {

// Checks one address of the chain before it is fetched.
Result<URLParts> checkHop(std::string_view url) {
  // An address without a colon gives an empty scheme and is refused below; lower-casing lets
  // HTTPS: pass.
  std::string scheme =
      ToLower(url.substr(0, url.find(':') == std::string_view::npos ? 0 : url.find(':')));
  if (scheme != "http" && scheme != "https") {
    return Fail(Errorf("fetch %q: only http and https addresses are fetched", url));
  }
  auto parts = SplitURL(url);
  if (!parts) return Fail(Errorf("fetch %q: %w", url, parts.error()));
  // A user name would go out as credentials to whoever the page names.
  if (!parts->userinfo.empty()) return Fail(Errorf("fetch %q: addresses with a user name are refused", url));
  return parts;
}

// Whether every address the name has is public; through a proxy the
// connection's own address is the proxy's, so the name is checked here.
Status checkResolved(const URLParts& p) {
  addrinfo hints{};
  // One socket type keeps getaddrinfo from listing each address several times; the family stays
  // open, so both IPv4 and IPv6 addresses are returned.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(p.host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    return {};  // the proxy resolves it, or the fetch fails on its own
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, &freeaddrinfo);
  // One address that is not public is enough to refuse the name, as the proxy may pick any of
  // them.
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (!PublicAddress(a->ai_addr)) return Fail(Errorf("%s is not a public address", p.host));
  }
  return {};
}

}  // namespace

Result<std::string> FetchResource(const Context& ctx, std::string_view url,
                                  const ResourceLimits& limits) {
  CurlGlobalInit();
  // Stays empty when the trusted address is missing or does not parse, and then no hop is trusted.
  std::optional<URLParts> trusted;
  if (!limits.trusted_url.empty()) {
    if (auto t = SplitURL(limits.trusted_url)) trusted = *t;
  }
  std::string current(url);
  for (int hop = 0;; ++hop) {
    auto parts = checkHop(current);
    if (!parts) return Fail(parts.error());
    if (auto e = ctx.Err()) return Fail(Errorf("fetch %q: %w", url, *e));

    // A new handle holds no connection from the hop before, so a direct hop has to open its own
    // socket and pass OnOpenSocket.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Fail(Errorf("fetch %q: cannot create a curl handle", url));
    CURL* e = easy.get();
    Download d;
    d.ctx = &ctx;
    d.max_bytes = limits.max_bytes;
    // Decided anew for each hop, so a redirect from the trusted host to another host or port loses
    // the exemption.
    d.trusted = trusted && trusted->host == parts->host && trusted->port == parts->port;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(e, CURLOPT_URL, current.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Each redirect is checked here before it is followed.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // Refused before the body when the server announces its size.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(e, CURLOPT_USERAGENT,
                     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                     "Gecko) Chrome/120.0.0.0 Safari/537.36");
    SetCallbacks(e, &d, &Download::OnBody, nullptr, &Download::OnProgress);
    SetEnvironmentProxy(e, current);
    // Picks the place of the address check. Through a proxy the socket goes to the proxy, which
    // may well have a private address, so OnOpenSocket would judge the wrong machine.
    bool proxied = !ProxyFor(ProxyEnv::FromEnvironment(), parts->scheme, parts->host, parts->port)
                        .empty();
    if (proxied) {
      if (!d.trusted) {
        if (auto st = checkResolved(*parts); !st) {
          return Fail(Errorf("fetch %q: refused: %s", url, st.error().message()));
        }
      }
    } else {
      // The address actually connected to, whatever the name resolved to.
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Download::OnOpenSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &d);
    }
    if (limits.timeout.count() > 0) {
      // Rounded up, because a limit under one millisecond would otherwise become 0, which curl
      // takes as no limit.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(limits.timeout).count();
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }

    CURLcode rc = curl_easy_perform(e);
    // Comes before the look at rc: one refused address fails the fetch even if curl then reached
    // the host at another address.
    if (d.refused) {
      return Fail(Errorf("fetch %q: refused: %s is not a public address", url, d.refused_address));
    }
    // Two ways to the same error: OnBody counted too many bytes, or curl saw an announced length
    // above the limit.
    if (d.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return Fail(Errorf("fetch %q: larger than %d bytes", url, limits.max_bytes));
    }
    if (rc != CURLE_OK) {
      // Both conditions are needed: a transfer that failed by itself just as the context ended
      // still reports its own reason.
      if (auto ce = ctx.Err(); ce && rc == CURLE_ABORTED_BY_CALLBACK) {
        return Fail(Errorf("fetch %q: %w", url, *ce));
      }
      std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
      return Fail(Errorf("fetch %q: %s", url, why));
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    // With redirects switched off, curl offers the target here as an absolute URL. The text
    // belongs to the handle, so it is copied into current before the handle goes at the end of
    // this turn.
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
    if (status >= 300 && status < 400 && next && *next) {
      // The first address is hop 0, so up to five redirects are followed in six requests; a
      // redirect answered on hop 5 fails.
      if (hop >= 5) return Fail(Errorf("fetch %q: more than 5 redirects", url));
      current = next;
      continue;
    }
    // A redirect status without a target ends here too, as does any other success code, such as
    // 204.
    if (status != 200) return Fail(Errorf("fetch %q: unexpected status %d", url, status));
    return std::move(d.body);
  }
}

}  // namespace quillery::browser
