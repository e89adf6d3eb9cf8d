// The state of one HTTP exchange over libcurl and the steps every way of
// running one shares: setting the easy handle up for the request, and
// reading the answer once the transfer has ended. Internal to the browser
// module; used by HttpTransport and ExchangeLoop.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "browser/curl_exchange.h"
#include "browser/http_transport.h"

namespace quillery::browser {

// State of one exchange, reached from curl's callbacks. It, and what it
// points at, must outlive the transfer.
struct Exchange {
  const Context* ctx = nullptr;
  CURL* easy = nullptr;
  size_t limit = 0;        // 0: none
  bool too_large = false;  // the body went past the limit
  std::string body;
  // True once the header block of the final answer is complete; a failure
  // after that is a body failure.
  bool headers_done = false;
  bool has_location = false;  // in the answer being read
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlHeaders headers;
  std::string op;     // "Get", "Post"
  std::string shown;  // the address as error texts show it

  static size_t OnBody(char* data, size_t size, size_t n, void* user);
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  // Aborts the transfer as soon as the caller's context ends.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
};

// The calling thread's easy handle, and on demand its multi handle, kept
// from one exchange to the next (curl_easy_reset in between): creating them,
// the multi handle with its wake-up socket pair, for every page costs more
// than a page over a kept-alive connection. An exchange inside an exchange
// (not expected) gets handles of its own.
class ThreadHandles {
 public:
  ThreadHandles();
  ~ThreadHandles();
  ThreadHandles(const ThreadHandles&) = delete;
  ThreadHandles& operator=(const ThreadHandles&) = delete;

  CURL* easy() const;    // nullptr when curl could not make one
  CURLM* multi() const;  // made on the first call; nullptr when curl could not

 private:
  struct Pair;
  static Pair& cached();  // the thread's own
  Pair* pair_;
};

// Sets e up for req through share, with the options' time limit, body limit
// and proxy, the callbacks pointing at x, and fills x's names and limit.
void PrepareExchange(CURL* e, const CurlShare& share, const TransportOptions& opts,
                     const Context& ctx, const HttpExchange& req, Exchange& x);

// The answer of a transfer that has ended: the status and body, with the
// body's error when the headers came but the body did not; an error when no
// headers came.
Result<HttpResponse> FinishExchange(const Context& ctx, const TransferEnd& end, Exchange& x);

}  // namespace quillery::browser
