// The pieces every HTTP exchange over libcurl shares: initialising libcurl,
// the share handle that lets exchanges reuse connections, the request's
// method, body and headers, the transfer loop that the caller's Context ends
// at once, and the error texts. Used by HttpTransport and ExchangeLoop (the
// fetch clients) and by the server's UpstreamClient (narration). Thread-safe,
// except that one easy handle and its multi handle serve one exchange at a
// time.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillery::browser {

// Initialises libcurl once per process.
void CurlGlobalInit();

// The method as error texts name the operation: "Get", "Post".
std::string OpName(std::string_view method);

// Whether curl parses the address as an absolute URL; the error names it as
// shown: parse "SHOWN": reason.
Status CheckCurlURL(std::string_view url, std::string_view shown);

// A share handle through which exchanges share the connection and DNS
// caches and, when tls_sessions is set, TLS sessions.
class CurlShare {
 public:
  explicit CurlShare(bool tls_sessions);
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlockShare(CURL*, curl_lock_data data, void* user);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Sets e up for one exchange through share: the address (http and https
// only, redirects too, at most ten followed), HTTP/1.1, curl's reason
// written to errbuf (CURL_ERROR_SIZE bytes), no signals; the method ("GET" or
// "POST") with the body of a POST, sent without waiting for 100 Continue;
// the header lines ("Name: value"). The returned list, and errbuf, must
// outlive the transfer.
CurlHeaders SetExchange(CURL* e, const CurlShare& share, char* errbuf, std::string_view method,
                        const std::string& url, const std::string& body,
                        const std::vector<std::string>& headers);

// Points e's callbacks at data: the body's pieces to on_body, the header
// lines to on_header (none when null), and progress to on_progress, which
// aborts the transfer by returning non-zero.
void SetCallbacks(CURL* e, void* data, curl_write_callback on_body, curl_write_callback on_header,
                  curl_xferinfo_callback on_progress);

// Sends e through the proxy the environment names for url, or through none
// (loopback never, nor an address that does not parse). The explicit empty
// proxy also keeps curl from reading the environment by rules of its own.
void SetEnvironmentProxy(CURL* e, std::string_view url);

// How a transfer ended.
struct TransferEnd {
  CURLMcode multi = CURLM_OK;  // not CURLM_OK: the multi handle failed
  bool canceled = false;       // the Context ended before the transfer did
  CURLcode result = CURLE_OK;  // the transfer's own result, when not canceled
};

// Runs the transfer e, on a multi handle m of its own, until it ends or ctx
// ends; e is removed from m at the end.
TransferEnd RunTransfer(const Context& ctx, CURLM* m, CURL* e);

// The error of a transfer that did not end well: the Context's own, wrapped,
// when it ended the transfer (`Get "ADDR": context canceled`), otherwise
// curl's reason (errbuf when filled).
Error TransferError(const Context& ctx, const TransferEnd& end, const char* errbuf,
                    std::string_view op, std::string_view shown);
// Whether the Context ended the transfer.
bool EndedByContext(const Context& ctx, const TransferEnd& end);

}  // namespace quillery::browser
