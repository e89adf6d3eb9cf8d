// Who may drive the server: the checks every request passes before the route
// table sees it.
//
// - The Host check: a request with no Host field or several is answered 400;
//   one whose host is not an IP literal, "localhost" (or a name under
//   ".localhost"), the machine's own name (also with ".local" and ".lan") or
//   an allowed name is answered 421, so a page that points its own name at
//   this server (DNS rebinding) reads nothing.
// - The cross-site check: a request that may change state (any method but
//   GET, HEAD, OPTIONS and TRACE) whose Origin names another origin than the
//   request's own, or whose Sec-Fetch-Site is "cross-site", is answered 403.
//   Clients that send neither (curl, e-reader apps) pass.
// - The password, when one is set: every path but /health and the login page
//   needs either the session cookie the login page hands out or HTTP Basic
//   credentials (any user name). A page request without them is sent to the
//   login page; others get 401 with a Basic challenge. More than ten wrong
//   passwords from one address within a minute get 429 with Retry-After.
//
// Forwarded fields (X-Forwarded-Host, X-Forwarded-Proto) count only when the
// owner says a reverse proxy sits in front (trust_proxy, SCRAPER_TRUST_PROXY),
// since any client can send them; the same rule holds for the catalogue's
// addresses (ForwardedFields).
//
// Thread-safe: Admit and the login handlers may run on many threads at once.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace quillery::server {

using http::Request;
using http::ResponseWriter;

struct AccessOptions {
  // Host names accepted besides IP literals, localhost and the machine's own
  // name; compared without regard to letter case, without the port.
  std::vector<std::string> allowed_hosts;
  // Empty: no password.
  std::string password;
  // Where the session key file lives (the library root).
  std::string key_dir;
  // The machine's own name; empty: asked of the system.
  std::string machine_name;
  // Whether X-Forwarded-Proto and X-Forwarded-Host speak for the client
  // (the server sets it from its own trust_proxy).
  bool trust_proxy = false;
};

// What a trusted reverse proxy says of the request the client sent it: the
// scheme ("http" or "https") and the host (with its port) from the first
// entry of X-Forwarded-Proto and X-Forwarded-Host. Each is empty when not
// sent, not of that form (a host holds only letters, digits, ".", "-", ":"
// and brackets), or when trust_proxy is false.
struct Forwarded {
  std::string scheme;
  std::string host;
};
Forwarded ForwardedFields(const Request& r, bool trust_proxy);
// A host as a client may name it: letters, digits, ".", "-", ":" and
// brackets (an IPv6 literal), with a port; at most 255 bytes.
bool PlainHost(std::string_view host);

class Access {
 public:
  Access(AccessOptions opts, std::shared_ptr<Logger> log);

  // Answers the request itself and returns false when it may not go on.
  bool Admit(ResponseWriter& w, const Request& r);

  // A login attempt with the password given in the form. On success the
  // Set-Cookie value of a new session and the local path to go on to.
  struct LoginResult {
    enum Outcome { kOK, kWrong, kLocked } outcome = kWrong;
    std::string set_cookie;
    std::string next;
    int64_t retry_after = 0;  // seconds, for kLocked
  };
  LoginResult Login(const Request& r, std::string_view password);
  // The Set-Cookie value that ends the session.
  std::string LogoutCookie(const Request& r) const;
  // next when it is a path on this server, else "/".
  static std::string SafeNext(std::string_view next);

  bool password_set() const { return !opts_.password.empty(); }

  // Credentials of a route's own that stand in for the password (KOReader's
  // sync sends its sync user's name and key, never HTTP Basic): nullopt when
  // the request offers none, else whether they are valid. Wrong ones count
  // as wrong passwords. Set before the server serves.
  using StandIn = std::function<std::optional<bool>(const Request& r)>;
  void SetStandIn(StandIn f) { stand_in_ = std::move(f); }

  // The session file's name in the library root.
  static constexpr std::string_view kKeyFile = "_session_key";
  static constexpr std::string_view kCookie = "quillery_session";
  static constexpr int kMaxFailures = 10;  // wrong passwords per address and minute

 private:
  bool hostAllowed(std::string_view host) const;
  // Whether the request carries a valid session cookie or Basic password.
  // *tried is set when it offered a password that was wrong.
  bool authenticated(const Request& r, bool* tried) const;
  bool passwordMatches(std::string_view given) const;
  std::string sessionValue(int64_t expires) const;
  bool sessionValid(std::string_view value) const;
  // Seconds until the address may try again; 0 when it may now.
  int64_t lockedFor(const std::string& addr);
  void recordFailure(const std::string& addr);
  void loadKey();

  const AccessOptions opts_;
  const std::shared_ptr<Logger> log_;
  std::vector<std::string> names_;  // lower case: the machine's names and the allowed ones
  std::array<unsigned char, 32> key_{};
  std::array<unsigned char, 32> password_digest_{};
  StandIn stand_in_;

  std::mutex mu_;  // guards failures_
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> failures_;
};

// The client's address without the port ("[::1]:5" -> "::1").
std::string PeerAddress(std::string_view remote_addr);
// Whether the request came over HTTPS through a trusted proxy.
bool ViaHTTPS(const Request& r, bool trust_proxy);
// Whether a method may change state.
bool ChangesState(std::string_view method);

}  // namespace quillery::server
