// Outgoing HTTP exchanges of the narration routes, streamed.
//
// The answer's status and headers are handed to the caller as soon as they
// have arrived, and its body piece by piece as it arrives, so an answer of any
// size passes in constant memory; a caller that blocks in a callback holds
// the transfer (and, through TCP, the sender) until it returns. There is no
// time limit of its own: the caller's Context ends an exchange at once.
// Redirects are followed (at most ten), the proxy comes from the environment
// (loopback never), and kept-alive connections are reused across exchanges.
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/header.h"

namespace quillery::server {

using http::Header;

struct UpstreamRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when method is POST
};

// How an exchange whose answer head arrived ended.
struct UpstreamEnd {
  // The transfer broke during the body (not when a callback stopped it).
  std::optional<Error> body_error;
  // A callback returned false.
  bool stopped = false;
};

class UpstreamClient {
 public:
  // Runs once, with the final answer's status and headers. False ends the
  // exchange there; the body is not read.
  using OnHead = std::function<bool(int status, const Header& header)>;
  // Runs for each piece of the body, in order. False ends the exchange.
  using OnBody = std::function<bool(std::string_view data)>;

  UpstreamClient();
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Whether the address is an absolute URL curl can use; the error reads
  // `parse "ADDR": reason`.
  static Status CheckURL(std::string_view url);

  // Fails when no answer head came (a refused connection, a broken exchange,
  // the context's end): `Post "ADDR": reason`, carrying the context's
  // cancellation or deadline kind when the context ended it.
  Result<UpstreamEnd> Do(const Context& ctx, const UpstreamRequest& req, const OnHead& on_head,
                         const OnBody& on_body) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace quillery::server
