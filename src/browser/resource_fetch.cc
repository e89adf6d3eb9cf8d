#include "browser/resource_fetch.h"

#include <curl/curl.h>

#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "browser/address.h"
#include "browser/curl_exchange.h"

namespace quillery::browser {

namespace {

struct Download {
  const Context* ctx = nullptr;
  int64_t max_bytes = 0;
  std::string body;
  bool too_large = false;

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* d = static_cast<Download*>(user);
    size_t len = size * n;
    if (static_cast<int64_t>(d->body.size() + len) > d->max_bytes) {
      d->too_large = true;
      return 0;  // ends the transfer with a write error
    }
    d->body.append(data, len);
    return len;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Download*>(user)->ctx->Done() ? 1 : 0;
  }
};

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

}  // namespace

Result<std::string> FetchResource(const Context& ctx, std::string_view url,
                                  const ResourceLimits& limits) {
  CurlGlobalInit();

  std::string scheme =
      ToLower(url.substr(0, url.find(':') == std::string_view::npos ? 0 : url.find(':')));
  if (scheme != "http" && scheme != "https") {
    return Fail(Errorf("fetch %q: only http and https addresses are fetched", url));
  }
  auto parts = splitURL(url);
  if (!parts) return Fail(Errorf("fetch %q: %w", url, parts.error()));
  if (auto e = ctx.Err()) return Fail(Errorf("fetch %q: %w", url, *e));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(Errorf("fetch %q: cannot create a curl handle", url));
  CURL* e = easy.get();
  Download d;
  d.ctx = &ctx;
  d.max_bytes = limits.max_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string u(url);

  curl_easy_setopt(e, CURLOPT_URL, u.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Refused before the body when the server announces its size.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(e, CURLOPT_USERAGENT,
                   "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                   "Gecko) Chrome/120.0.0.0 Safari/537.36");
  SetCallbacks(e, &d, &Download::OnBody, nullptr, &Download::OnProgress);
  SetEnvironmentProxy(e, u);
  if (limits.timeout.count() > 0) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(limits.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }

  CURLcode rc = curl_easy_perform(e);
  if (d.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Fail(Errorf("fetch %q: larger than %d bytes", url, limits.max_bytes));
  }
  if (rc != CURLE_OK) {
    if (auto ce = ctx.Err(); ce && rc == CURLE_ABORTED_BY_CALLBACK) {
      return Fail(Errorf("fetch %q: %w", url, *ce));
    }
    std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    return Fail(Errorf("fetch %q: %s", url, why));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Fail(Errorf("fetch %q: unexpected status %d", url, status));
  return std::move(d.body);
}

}  // namespace quillery::browser
