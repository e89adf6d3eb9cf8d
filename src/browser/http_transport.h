// HTTP exchanges over libcurl for the direct, content and scrape strategies.
//
// Each thread keeps one easy handle and reuses it for its exchanges; every
// exchange of one transport shares the connection, DNS and TLS-session
// caches, so consecutive requests to a host reuse a kept-alive connection.
// Each exchange has a total time limit, follows at most ten redirects in a
// row, accepts gzip and hands the body on decoded, and goes through the proxy
// the environment names (loopback never). A body larger than the limit
// (64 MiB by default), counted after decoding, ends the exchange with an
// error, so neither a huge reply nor a small compressed one that expands to
// gigabytes can exhaust memory. The caller's Context ends an
// exchange at once. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillery::browser {

struct TransportOptions {
  // Total limit of one exchange; 0 or less means none.
  std::chrono::nanoseconds timeout{0};
  // When set, used instead of the environment's proxy ("" for none).
  std::optional<std::string> proxy;
  // Largest body accepted, after decoding; 0 means no limit.
  size_t max_body_bytes = kMaxBodyBytes;

  static constexpr size_t kMaxBodyBytes = 64 << 20;
};

// What an error text shows of an unexpected answer's body: at most its first
// 512 bytes, cut at a character boundary.
std::string_view BodyExcerpt(std::string_view body);

struct HttpExchange {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value", replacing defaults
  std::string body;                  // sent when method is POST
  // The address as error texts show it (already masked); url when empty.
  std::string display_url;
};

struct HttpResponse {
  long status = 0;  // the final status after redirects
  std::string body;
  // Set when the status line and headers came but the body did not arrive in
  // full, or was larger than the limit; body then holds what did arrive.
  std::optional<Error> body_error;
};

class HttpTransport {
 public:
  explicit HttpTransport(TransportOptions opts);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Whether the address parses as an absolute URL; the error names it
  // (display_url) in the form: parse "ADDR": reason.
  static Status CheckURL(std::string_view url, std::string_view display_url);

  // Sends the request and reads the whole answer. Fails when no status and
  // headers came: the error reads `Get "ADDR": reason` and carries the
  // context's cancellation or deadline kind when the context ended it.
  Result<HttpResponse> Do(const Context& ctx, const HttpExchange& req) const;

 private:
  struct Shared;
  TransportOptions opts_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace quillery::browser
