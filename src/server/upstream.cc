#include "server/upstream.h"

#include <curl/curl.h>

#include "base/format.h"
#include "base/text.h"
#include "browser/curl_exchange.h"

namespace quillery::server {

using http::Header;

namespace {

std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State of one exchange, reached from curl's callbacks.
struct Exchange {
  const Context* ctx = nullptr;
  CURL* easy = nullptr;
  const UpstreamClient::OnHead* on_head = nullptr;
  const UpstreamClient::OnBody* on_body = nullptr;
  Header header;              // of the answer being read
  bool has_location = false;  // in the answer being read
  bool head_done = false;     // the final answer's head was handed over
  bool stopped = false;       // a callback asked to stop

  static size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (x->head_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
      x->header = Header();
      x->has_location = false;
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
      // curl follows these when they name a Location and skips their bodies.
      bool followed = x->has_location &&
                      (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
      if (code < 200 || followed) return len;
      x->head_done = true;
      if (!(*x->on_head)(static_cast<int>(code), x->header)) {
        x->stopped = true;
        return 0;
      }
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    std::string_view name = line.substr(0, colon);
    if (EqualFoldASCII(name, "location")) x->has_location = true;
    x->header.Add(name, trimASCII(line.substr(colon + 1)));
    return len;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t len = size * n;
    if (len == 0) return 0;
    if (!(*x->on_body)(std::string_view(data, len))) {
      x->stopped = true;
      return 0;
    }
    return len;
  }

  // Aborts the transfer as soon as the caller's context ends.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
  }
};

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

struct UpstreamClient::Shared {
  browser::CurlShare share{/*tls_sessions=*/false};
};

UpstreamClient::UpstreamClient() {
  browser::CurlGlobalInit();
  shared_ = std::make_unique<Shared>();
}

UpstreamClient::~UpstreamClient() = default;

Status UpstreamClient::CheckURL(std::string_view url) { return browser::CheckCurlURL(url, url); }

Result<UpstreamEnd> UpstreamClient::Do(const Context& ctx, const UpstreamRequest& req,
                                       const OnHead& on_head, const OnBody& on_body) const {
  const std::string op = browser::OpName(req.method);
  if (auto e = ctx.Err()) return Fail(Errorf("%s %q: %w", op, req.url, *e));

  // Declared before the handle that points at them, so they outlive it.
  browser::CurlHeaders headers;
  Exchange x;
  x.ctx = &ctx;
  x.on_head = &on_head;
  x.on_body = &on_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(Errorf("%s %q: cannot create a curl handle", op, req.url));
  CURL* e = easy.get();
  x.easy = e;

  headers =
      browser::SetExchange(e, shared_->share, errbuf, req.method, req.url, req.body, req.headers);
  // Larger pieces cost fewer hand-overs to the reply; memory stays constant.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L << 10);
  browser::SetCallbacks(e, &x, &Exchange::OnData, &Exchange::OnHeaderLine, &Exchange::OnProgress);
  browser::SetEnvironmentProxy(e, req.url);

  // A multi handle of its own lets the context's end wake the wait at once.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  CURLM* m = multi.get();
  // The connection cache is the share's, but its size limit comes from the
  // multi handle (by default four per transfer); keep a pool large enough
  // for the exchanges in flight.
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 32L);
  browser::TransferEnd run = browser::RunTransfer(ctx, m, e);
  if (run.multi != CURLM_OK) {
    return Fail(Errorf("%s %q: %s", op, req.url, curl_multi_strerror(run.multi)));
  }

  UpstreamEnd end;
  end.stopped = x.stopped;
  if (x.stopped || (!run.canceled && run.result == CURLE_OK)) {
    if (!x.head_done) return Fail(Errorf("%s %q: no answer", op, req.url));
    return end;
  }
  Error cause = browser::TransferError(ctx, run, errbuf, op, req.url);
  if (!x.head_done) return Fail(cause);
  end.body_error = cause;
  return end;
}

}  // namespace quillery::server
