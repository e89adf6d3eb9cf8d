#include "browser/http_transport.h"

#include <curl/curl.h>

#include "base/format.h"
#include "browser/curl_exchange.h"
#include "browser/http_exchange.h"

namespace quillery::browser {

std::string_view BodyExcerpt(std::string_view body) {
  constexpr size_t kMax = 512;
  if (body.size() <= kMax) return body;
  size_t cut = kMax;
  // Back over the continuation bytes of a character that would be split.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return body.substr(0, cut);
}

struct HttpTransport::Shared {
  CurlShare share{/*tls_sessions=*/true};
};

HttpTransport::HttpTransport(TransportOptions opts) : opts_(std::move(opts)) {
  CurlGlobalInit();
  shared_ = std::make_unique<Shared>();
}

HttpTransport::~HttpTransport() = default;

Status HttpTransport::CheckURL(std::string_view url, std::string_view display_url) {
  return CheckCurlURL(url, display_url);
}

Result<HttpResponse> HttpTransport::Do(const Context& ctx, const HttpExchange& req) const {
  const std::string& shown = req.display_url.empty() ? req.url : req.display_url;
  if (auto e = ctx.Err()) return Fail(Errorf("%s %q: %w", OpName(req.method), shown, *e));

  // Declared before the handle that points at it, so it outlives it.
  Exchange x;
  ThreadHandles handles;
  CURL* e = handles.easy();
  CURLM* m = handles.multi();
  if (e == nullptr || m == nullptr) {
    return Fail(Errorf("%s %q: cannot create a curl handle", OpName(req.method), shown));
  }
  PrepareExchange(e, shared_->share, opts_, ctx, req, x);
  // A multi handle of the exchange's own lets the context's end wake the
  // wait at once.
  return FinishExchange(ctx, RunTransfer(ctx, m, e), x);
}

}  // namespace quillery::browser
