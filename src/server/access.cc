/*
 * Decides which requests the server answers: Admit checks the Host field, then where a
 * state-changing request came from, and last the password. The password may be proven by a session
 * cookie, by Basic credentials or by the stand_in_ callback. Login hands out the cookie that
 * authenticated checks later; the cookie carries its own expiry and a MAC made with key_, so no
 * table of sessions is kept. Both entry points count wrong passwords per peer address in
 * failures_, guarded by mu_, and call lockedFor before they judge a password. The constructor must
 * have set the digest and key before either of them runs.
 */
#include "server/access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "server/render.h"
#include "http/reply.h"

namespace quillery::server {

using http::ReplyError;
using http::Request;
using http::ResponseWriter;

namespace {

using SteadyClock = std::chrono::steady_clock;
// 30 days, 2592000 seconds. Login uses it for both the cookie's Max-Age and the signed expiry, and
// sessionValid for the furthest expiry it accepts.
constexpr int64_t kSessionSeconds = 30 * 24 * 3600;
constexpr auto kFailureWindow = std::chrono::seconds(60);
// Addresses remembered for failed attempts; past this the oldest records go
// first, so a flood of addresses cannot grow memory without bound.
constexpr size_t kMaxTrackedAddresses = 4096;

// High half first, in lower case: 0x2F gives "2f". Session values are compared as text, so a
// change of case here would end every session already handed out.
std::string hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Takes exactly 2n digits of either case. When a bad digit turns up midway, out already holds the
// bytes before it, so a caller must not use out after false.
bool unhex(std::string_view s, unsigned char* out, size_t n) {
  if (s.size() != n * 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

// Standard alphabet, with the padding optional. Each character adds six bits and a byte leaves as
// soon as eight are there: "YTpi" is 24, 19, 41, 34 and decodes to "a:b". Any other character, a
// blank inside included, gives nullopt.
std::optional<std::string> base64Decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    // Bits already written out are shifted off the top in time; at most twelve unread bits are
    // held, so 32 are plenty.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Two characters in the last group leave 4 bits over and three leave 2; only a single one leaves
  // 6, too few for a byte.
  if (bits >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// "host[:port]" or "[v6][:port]" -> host (brackets kept off), false when the
// field is not of that form.
bool splitHost(std::string_view v, std::string* host, bool* bracketed) {
  std::string_view port;
  *bracketed = false;
  if (!v.empty() && v.front() == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(v.substr(1, close - 1));
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    *bracketed = true;
  } else {
    size_t colon = v.find(':');
    if (colon != std::string_view::npos) {
      // A second colon means an IPv6 address without brackets, where the port could not be told
      // from the address.
      if (v.find(':', colon + 1) != std::string_view::npos) return false;
      port = v.substr(colon + 1);
      v = v.substr(0, colon);
    }
    *host = std::string(v);
  }
  // Only digits are checked, not the range; an empty port, as in "x:", passes.
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return !host->empty();
}

// host[:port] in lower case, without a port that is the default of http or
// https, so that "Origin: https://x" and "Host: x" compare equal.
std::string normalAuthority(std::string_view v) {
  // Default ports go before the final dot, so "X.:443" becomes "x." and then "x". A dot in front
  // of a port that stays is handled below.
  std::string s = ToLower(v);
  for (std::string_view dflt : {":80", ":443"}) {
    if (s.size() > dflt.size() && s.ends_with(dflt)) s.resize(s.size() - dflt.size());
  }
  if (s.ends_with(".")) s.pop_back();
  size_t colon = s.rfind(':');
  if (colon != std::string::npos && colon > 0 && s[colon - 1] == '.' &&
      s.find(']') == std::string::npos) {
    s.erase(colon - 1, 1);  // "x.:8080" -> "x:8080"
  }
  return s;
}

// HttpOnly keeps page scripts from reading the cookie. Secure is added only for HTTPS, as a
// browser would not send such a cookie back over plain HTTP. A max_age of 0 makes the browser drop
// the cookie.
std::string sessionCookie(std::string_view value, int64_t max_age, bool secure) {
  std::string c = Format("%s=%s; Path=/; Max-Age=%d; HttpOnly; SameSite=Lax",
                         std::string(Access::kCookie), value, max_age);
  if (secure) c += "; Secure";
  return c;
}

// A local path to send the browser to after logging in; anything else
// (another host, "//host", a backslash form) becomes "/".
std::string localNext(std::string_view next) {
  // Browsers read "//host" as another host and treat a backslash like a slash, so both forms would
  // leave this site.
  if (next.empty() || next.front() != '/' || next.starts_with("//") ||
      next.find('\\') != std::string_view::npos) {
    return "/";
  }
  // Browsers strip tabs and line breaks from an address, which could turn "/", tab, "/host" into
  // "//host"; a line break has no place in a header either.
  for (unsigned char c : next) {
    if (c < 0x20 || c == 0x7f) return "/";
  }
  return std::string(next);
}

// Paths that apps, not people, fetch: they get a Basic challenge instead of
// the login page.
bool machinePath(const Request& r) {
  std::string_view p = r.path;
  // Other methods count as machine requests: a 303 to the login page would turn them into a GET
  // and lose their body.
  if (!(r.method == "GET" || r.method == "HEAD")) return true;
  for (std::string_view prefix : {"/opds", "/api/", "/kosync"}) {
    if (p.starts_with(prefix)) return true;
  }
  return p.ends_with("/epub") || p.find("/epub/") != std::string_view::npos;
}

}  // namespace

std::string PeerAddress(std::string_view remote_addr) {
  if (!remote_addr.empty() && remote_addr.front() == '[') {
    size_t close = remote_addr.find(']');
    return std::string(remote_addr.substr(1, close == std::string_view::npos ? std::string_view::npos
                                                                            : close - 1));
  }
  size_t colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(remote_addr);
  return std::string(remote_addr.substr(0, colon));
}

// Checks the characters and the length, not the form: "a:b:c" passes.
bool PlainHost(std::string_view h) {
  if (h.empty() || h.size() > 255) return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// Without trust_proxy both fields stay empty, since any client can send these headers itself. A
// value that is not http or https, or not a plain host, is dropped likewise, so callers need only
// test for empty.
Forwarded ForwardedFields(const Request& r, bool trust_proxy) {
  Forwarded f;
  if (!trust_proxy) return f;
  // A chain of proxies lists the client's side first.
  auto first = [&](std::string_view name) {
    // With no comma find gives npos and the whole value is taken; "https, http" gives "https".
    std::string v = r.header.Get(name);
    return std::string(TrimSpace(std::string_view(v).substr(0, v.find(','))));
  };
  std::string proto = ToLower(first("X-Forwarded-Proto"));
  if (proto == "http" || proto == "https") f.scheme = proto;
  std::string host = first("X-Forwarded-Host");
  if (PlainHost(host)) f.host = host;
  return f;
}

bool ViaHTTPS(const Request& r, bool trust_proxy) {
  return ForwardedFields(r, trust_proxy).scheme == "https";
}

// Methods not listed here count as changing state, so an unknown one gets the cross-site check in
// Admit.
bool ChangesState(std::string_view m) {
  return !(m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE");
}

// Collects the names hostAllowed will accept, in lower case. A machine called "nas.home" gives
// nas.home and nas, each also with .local and .lan.
Access::Access(AccessOptions opts, std::shared_ptr<Logger> log)
    : opts_(std::move(opts)), log_(log ? std::move(log) : Logger::Discard()) {
  std::string machine = opts_.machine_name;
  if (machine.empty()) {
    char buf[256] = {};
    // One byte is held back so that buf ends in a zero even when the name is cut short.
    if (gethostname(buf, sizeof buf - 1) == 0) machine = buf;
  }
  machine = ToLower(machine);
  if (!machine.empty()) {
    std::vector<std::string> bases{machine};
    if (size_t dot = machine.find('.'); dot != std::string::npos) {
      bases.push_back(machine.substr(0, dot));
    }
    for (const auto& b : bases) {
      names_.push_back(b);
      names_.push_back(b + ".local");
      names_.push_back(b + ".lan");
    }
  }
  // Entries are brought to the form hostAllowed compares: lower case, no final dot. An entry with
  // a port never matches, because the port is taken off the Host field first.
  for (const auto& n : opts_.allowed_hosts) {
    std::string name = ToLower(TrimSpace(n));
    if (name.ends_with(".")) name.pop_back();
    if (!name.empty()) names_.push_back(std::move(name));
  }
  // Without a password no key is needed: Admit lets requests through before it looks at sessions,
  // and Login refuses.
  if (password_set()) {
    password_digest_ = sha256(opts_.password);
    loadKey();
  }
}

// Reuses the saved key so that sessions outlive a restart; otherwise makes a new one and tries to
// save it.
void Access::loadKey() {
  namespace fs = std::filesystem;
  fs::path path = fs::path(opts_.key_dir) / std::string(kKeyFile);
  {
    std::ifstream in(path);
    std::string text;
    // A file that is cut short or damaged fails unhex and is replaced below, which ends the
    // sessions signed with the earlier key.
    if (in && std::getline(in, text) && unhex(TrimSpace(text), key_.data(), key_.size())) {
      // The key signs every session: nobody else on the machine reads it.
      ::chmod(path.c_str(), 0600);
      return;
    }
  }
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    // Without the random source, sessions are tied to this run only.
    log_->Error("session key: no random bytes; sessions end with this run", {});
    auto d = sha256(opts_.password + std::to_string(::getpid()) +
                    std::to_string(SteadyClock::now().time_since_epoch().count()));
    key_ = d;
    return;
  }
  std::error_code ec;
  // The error is not looked at: if the directory is missing, the open below fails and is reported
  // there.
  fs::create_directories(opts_.key_dir, ec);
  std::string tmp = path.string() + ".tmp";
  std::string text = hex(key_.data(), key_.size()) + "\n";
  ::unlink(tmp.c_str());
  // O_EXCL makes the open fail if the name exists, hence the unlink before it. The mode is given
  // at creation, so the key is at no moment readable by others.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The bytes must be on disk before the rename, or a crash could leave the final name on an empty
  // file.
  if (ok) ok = ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  // key_ keeps the new bytes, so logins still work until the process ends.
  if (!ok) {
    ::unlink(tmp.c_str());
    log_->Warn("session key could not be saved; sessions end with this run",
               {{"file", std::string(kKeyFile)}});
  }
}

// Literal addresses pass without being listed: a page that reached this server through a foreign
// name sends that name in Host, not the address. Names must match names_ exactly, apart from case,
// port and one final dot.
bool Access::hostAllowed(std::string_view field) const {
  std::string host;
  bool bracketed;
  if (!splitHost(field, &host, &bracketed)) return false;
  // Brackets are for IPv6 only, so a bracketed name is refused here and never compared with
  // names_.
  if (bracketed) {
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
  host = ToLower(host);
  if (host.ends_with(".")) host.pop_back();
  // Names under .localhost always resolve to loopback in browsers.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  for (const auto& n : names_) {
    if (host == n) return true;
  }
  return false;
}

// Compares digests, which are 32 bytes whatever was typed, in a time that tells nothing of where
// they differ.
bool Access::passwordMatches(std::string_view given) const {
  auto d = sha256(given);
  return CRYPTO_memcmp(d.data(), password_digest_.data(), d.size()) == 0;
}

// Gives "expires.mac", the MAC in 64 hex digits. The password's digest is part of the signed
// message, so changing the password ends every session although the key stays.
std::string Access::sessionValue(int64_t expires) const {
  std::string msg = Format("session:%d:%s", expires,
                           hex(password_digest_.data(), password_digest_.size()));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return Format("%d.%s", expires, hex(mac, len));
}

bool Access::sessionValid(std::string_view value) const {
  size_t dot = value.find('.');
  if (dot == std::string_view::npos) return false;
  auto expires = ParseDecimalInt(value.substr(0, dot));
  if (!expires) return false;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // A fresh value expires at now + 2592000 and passes; the 60 seconds on top allow for a clock set
  // back a little since it was issued.
  if (*expires <= now || *expires > now + kSessionSeconds + 60) return false;
  // The value is built anew from the expiry and compared whole, so a number spelled differently
  // from what Format prints fails too.
  std::string want = sessionValue(*expires);
  // The comparison below reads want.size() bytes from both sides, so the lengths must agree first.
  if (want.size() != value.size()) return false;
  return CRYPTO_memcmp(want.data(), value.data(), want.size()) == 0;
}

// Sets *tried only when Basic credentials were sent. A stale or foreign cookie leaves it false, so
// an expired session is not counted as a wrong password.
bool Access::authenticated(const Request& r, bool* tried) const {
  *tried = false;
  for (const auto& line : r.header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != kCookie) continue;
      // A failed value does not end the search, as a browser may send several cookies of the same
      // name.
      if (sessionValid(pair.substr(eq + 1))) return true;
    }
  }
  std::string auth = r.header.Get("Authorization");
  std::string_view a = TrimSpace(auth);
  if (a.size() > 6 && EqualFoldASCII(a.substr(0, 6), "basic ")) {
    *tried = true;
    auto decoded = base64Decode(TrimSpace(a.substr(6)));
    if (!decoded) return false;
    // The user name is ignored. The split is at the first colon, so a password may hold colons:
    // "a:b:c" gives "b:c".
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    return passwordMatches(std::string_view(*decoded).substr(colon + 1));
  }
  return false;
}

// Seconds until addr may try again, 0 when it may now. The lock lasts until the oldest kept
// failure leaves the window; callers record nothing while it holds, so further attempts do not
// lengthen it.
int64_t Access::lockedFor(const std::string& addr) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = failures_.find(addr);
  if (it == failures_.end()) return 0;
  auto now = SteadyClock::now();
  auto& q = it->second;
  while (!q.empty() && now - q.front() >= kFailureWindow) q.pop_front();
  if (q.empty()) {
    failures_.erase(it);
    return 0;
  }
  if (q.size() < static_cast<size_t>(kMaxFailures)) return 0;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(q.front() + kFailureWindow - now);
  // Rounded up so that a client which waits this long is not early: a failure 20.5 seconds old
  // leaves 39.5, cut to 39, and 40 is returned.
  return std::max<int64_t>(1, left.count() + 1);
}

void Access::recordFailure(const std::string& addr) {
  std::lock_guard<std::mutex> l(mu_);
  auto now = SteadyClock::now();
  // Only a new address can make the table grow, so a known one skips the scan.
  if (failures_.size() >= kMaxTrackedAddresses && !failures_.count(addr)) {
    // Forget addresses whose records are all old, else the one with the
    // oldest record.
    auto oldest = failures_.end();
    for (auto it = failures_.begin(); it != failures_.end();) {
      // Times are appended in order, so when the last one is old all of them are.
      if (it->second.empty() || now - it->second.back() >= kFailureWindow) {
        it = failures_.erase(it);
        continue;
      }
      if (oldest == failures_.end() || it->second.back() < oldest->second.back()) oldest = it;
      ++it;
    }
    // One removal is enough, since the table never holds more than the limit.
    if (failures_.size() >= kMaxTrackedAddresses && oldest != failures_.end()) {
      failures_.erase(oldest);
    }
  }
  auto& q = failures_[addr];
  q.push_back(now);
  while (q.size() > static_cast<size_t>(kMaxFailures)) q.pop_front();
}

// On true the caller goes on with the request; on false the reply has already been written. The
// Host and cross-site checks come before the password, so they also hold for the open paths and
// when no password is set.
bool Access::Admit(ResponseWriter& w, const Request& r) {
  auto hosts = r.header.Values("Host");
  if (hosts.size() != 1 || TrimSpace(hosts[0]).empty()) {
    ReplyErrorFor(w, r, "400 Bad Request: one Host field is required", 400);
    return false;
  }
  if (!hostAllowed(TrimSpace(hosts[0]))) {
    log_->Debug("request for an unknown host name refused",
                {{"host", hosts[0]}, {"path", r.path}, {"remote", r.remote_addr}});
    ReplyErrorFor(w, r,
                  Format("421 Misdirected Request: this server does not answer to the name %q. "
                         "To reach it by that name, add it to SCRAPER_ALLOWED_HOSTS "
                         "(comma-separated) and restart it.",
                         std::string(TrimSpace(hosts[0]))),
                  421);
    return false;
  }
  if (ChangesState(r.method)) {
    std::string site = ToLower(TrimSpace(r.header.Get("Sec-Fetch-Site")));
    std::string origin(TrimSpace(r.header.Get("Origin")));
    // This value settles it; with any other, or none, the Origin field decides. A request with
    // neither passes, as programs other than browsers commonly send neither.
    bool cross = site == "cross-site";
    if (!cross && r.header.Has("Origin")) {
      size_t sep = origin.find("://");
      if (sep == std::string::npos) {
        cross = true;  // "null" and other opaque origins
      } else {
        std::string theirs = normalAuthority(std::string_view(origin).substr(sep + 3));
        std::string ours = normalAuthority(TrimSpace(hosts[0]));
        cross = theirs != ours;
        if (cross) {
          // Behind a proxy Host may be the inner name, so the forwarded name gets a second
          // comparison. It is empty unless trust_proxy is set, and then the mismatch stands.
          std::string fwd = ForwardedFields(r, opts_.trust_proxy).host;
          cross = fwd.empty() || normalAuthority(fwd) != theirs;
        }
      }
    }
    if (cross) {
      log_->Debug("cross-site request refused", {{"method", r.method},
                                                 {"path", r.path},
                                                 {"origin", origin},
                                                 {"sec_fetch_site", site},
                                                 {"remote", r.remote_addr}});
      ReplyErrorFor(w, r, "403 Forbidden: cross-site request", 403);
      return false;
    }
  }
  // The stylesheet, htmx, icons and manifest are the same for everyone and
  // the login page needs them (browsers fetch a manifest without cookies).
  if (!password_set() || r.path == "/health" || r.path == "/login" ||
      r.path.starts_with("/assets/") || r.path == "/manifest.webmanifest") {
    return true;
  }

  bool tried = false;
  std::string addr = PeerAddress(r.remote_addr);
  // No value means the callback found nothing to judge; true or false is its verdict on what was
  // offered.
  std::optional<bool> stood_in = stand_in_ ? stand_in_(r) : std::nullopt;
  bool offered = r.header.Has("Authorization") || stood_in.has_value();
  // Only requests that offer credentials are held back, so someone with a session at the same
  // address can go on reading while another client there is locked out.
  if (int64_t wait = offered ? lockedFor(addr) : 0; wait > 0) {
    w.header().Set("Retry-After", std::to_string(wait));
    ReplyErrorFor(w, r, "429 Too Many Requests: too many wrong passwords, try again later", 429);
    return false;
  }
  if (stood_in == true) return true;
  if (authenticated(r, &tried)) return true;
  // A refusal by the callback counts as a wrong password, but only after a valid cookie or Basic
  // password had its chance.
  tried = tried || stood_in.has_value();
  if (tried) {
    recordFailure(addr);
    log_->Info("wrong password", {{"remote", r.remote_addr}, {"path", r.path}});
  }
  // A plain redirect would be followed by the script's own request and the login page swapped into
  // a part of the page; HX-Redirect makes htmx load it as a whole page.
  if (isHTMX(r)) {
    w.header().Set("HX-Redirect", "/login");
    ReplyErrorFor(w, r, "401 Unauthorized: log in first", 401);
    return false;
  }
  // After wrong credentials the Basic challenge is sent again, so that the client asks for them
  // anew.
  if (!machinePath(r) && !tried) {
    std::string target = r.raw_path.empty() ? "/" : r.raw_path;
    // The query joins the target before encoding, so that its own "&" cannot end the next field.
    if (!r.raw_query.empty()) target += "?" + r.raw_query;
    w.header().Set("Location", "/login?next=" + PercentEncode(target, "-._~/"));
    // A stored redirect would send the browser back to the login page even after logging in.
    w.header().Set("Cache-Control", "no-store");
    ReplyErrorFor(w, r, "303 See Other: log in first", 303);
    return false;
  }
  w.header().Set("WWW-Authenticate", "Basic realm=\"quillery\", charset=\"UTF-8\"");
  ReplyErrorFor(w, r, "401 Unauthorized: the password is required", 401);
  return false;
}

Access::LoginResult Access::Login(const Request& r, std::string_view password) {
  LoginResult out;
  std::string addr = PeerAddress(r.remote_addr);
  // While the lock holds even the right password is refused, and the attempt is not recorded.
  if (int64_t wait = lockedFor(addr); wait > 0) {
    out.outcome = LoginResult::kLocked;
    out.retry_after = wait;
    return out;
  }
  if (!password_set() || !passwordMatches(password)) {
    recordFailure(addr);
    log_->Info("wrong password", {{"remote", r.remote_addr}, {"path", r.path}});
    out.outcome = LoginResult::kWrong;
    return out;
  }
  // The wall clock, as in sessionValid: the expiry must keep its meaning after a restart, which
  // the steady clock used for failures does not promise.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  out.outcome = LoginResult::kOK;
  out.set_cookie = sessionCookie(sessionValue(now + kSessionSeconds), kSessionSeconds, ViaHTTPS(r, opts_.trust_proxy));
  out.next = localNext(r.FormValue("next"));
  return out;
}

// Name and path are the same as in Login's cookie, because a browser replaces a cookie only when
// these match.
std::string Access::LogoutCookie(const Request& r) const {
  return sessionCookie("", 0, ViaHTTPS(r, opts_.trust_proxy));
}

// Gives callers outside the rule Login applies to its next field: "/a?b=1" stays, "//host" becomes
// "/".
std::string Access::SafeNext(std::string_view next) { return localNext(next); }

}  // namespace quillery::server
