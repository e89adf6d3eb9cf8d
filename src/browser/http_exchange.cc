// The steps of one HTTP exchange over libcurl (http_exchange.h).
#include "browser/http_exchange.h"

#include "base/format.h"
#include "base/text.h"

namespace quillery::browser {

namespace {

// "64 MiB", or a count of bytes when it is not a whole number of MiB.
std::string sizeText(size_t n) {
  if (n % (1 << 20) == 0) return Format("%d MiB", n >> 20);
  return Format("%d bytes", n);
}

// Past this size a growing body gets room for the whole limit at once:
// doubling would briefly hold a large body twice and leave freed blocks in
// the heap, while reserved pages cost no memory until they are written.
constexpr size_t kReserveLimitPast = 1 << 20;

constexpr long kReceiveBufferBytes = 100 << 10;

}  // namespace

size_t Exchange::OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  const size_t want = x->body.size() + len;
  if (x->limit > 0 && want > x->limit) {
    x->too_large = true;
    return 0;  // anything but len ends the transfer
  }
  if (want > x->body.capacity() && want > kReserveLimitPast && x->limit > 0) {
    x->body.reserve(x->limit);
  }
  x->body.append(data, len);
  return len;
}

size_t Exchange::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    x->headers_done = false;
    x->has_location = false;
  } else if (line.size() > 9 && EqualFoldASCII(line.substr(0, 9), "location:")) {
    x->has_location = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    // curl follows these when they name a Location; their bodies are skipped.
    bool followed = x->has_location &&
                    (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
    x->headers_done = code >= 200 && !followed;
    // Room for the whole body at once when the answer gives its length, so
    // the body is copied once as it arrives. Only within the limit: a longer
    // body fails anyway, and a length that lies then costs address space
    // only, never more than the limit.
    curl_off_t length = -1;
    if (x->headers_done && x->limit > 0 &&
        curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && static_cast<size_t>(length) <= x->limit) {
      x->body.reserve(static_cast<size_t>(length));
    }
  }
  return size * n;
}

int Exchange::OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

struct ThreadHandles::Pair {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool in_use = false;
  ~Pair() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

ThreadHandles::Pair& ThreadHandles::cached() {
  thread_local Pair pair;
  return pair;
}

ThreadHandles::ThreadHandles() {
  if (!cached().in_use) {
    pair_ = &cached();
    pair_->in_use = true;
  } else {
    pair_ = new Pair;  // not expected: an exchange inside an exchange
  }
  if (pair_->easy == nullptr) pair_->easy = curl_easy_init();
}

ThreadHandles::~ThreadHandles() {
  if (pair_->easy != nullptr) {
    // Left without the share, so that a transport or loop can end while the
    // thread lives on.
    curl_easy_setopt(pair_->easy, CURLOPT_SHARE, nullptr);
    curl_easy_reset(pair_->easy);
  }
  if (pair_ == &cached()) {
    pair_->in_use = false;
  } else {
    delete pair_;
  }
}

CURL* ThreadHandles::easy() const { return pair_->easy; }

CURLM* ThreadHandles::multi() const {
  if (pair_->multi == nullptr) {
    pair_->multi = curl_multi_init();
    // The connection cache is the share's, but its size limit comes from
    // the multi handle: by default four per transfer, so with one transfer
    // per multi handle and several exchanges in flight curl would close the
    // connection it just returned. Keep a pool large enough for them.
    if (pair_->multi != nullptr) curl_multi_setopt(pair_->multi, CURLMOPT_MAXCONNECTS, 32L);
  }
  return pair_->multi;
}

void PrepareExchange(CURL* e, const CurlShare& share, const TransportOptions& opts,
                     const Context& ctx, const HttpExchange& req, Exchange& x) {
  x.ctx = &ctx;
  x.easy = e;
  x.limit = opts.max_body_bytes;
  x.op = OpName(req.method);
  x.shown = req.display_url.empty() ? req.url : req.display_url;
  x.headers = SetExchange(e, share, x.errbuf, req.method, req.url, req.body, req.headers);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Larger reads cost fewer calls into the body callback and the kernel.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  SetCallbacks(e, &x, &Exchange::OnBody, &Exchange::OnHeader, &Exchange::OnProgress);
  if (opts.timeout.count() > 0) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(opts.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (opts.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, opts.proxy->c_str());  // curl copies it
  } else {
    SetEnvironmentProxy(e, req.url);
  }
}

Result<HttpResponse> FinishExchange(const Context& ctx, const TransferEnd& end, Exchange& x) {
  if (end.multi != CURLM_OK) {
    return Fail(Errorf("%s %q: %s", x.op, x.shown, curl_multi_strerror(end.multi)));
  }
  Error cause;
  bool failed = end.canceled || end.result != CURLE_OK;
  if (failed) {
    if (x.too_large && !EndedByContext(ctx, end)) {
      cause = Error(
          Format("%s %q: response body larger than %s", x.op, x.shown, sizeText(x.limit)));
    } else {
      cause = TransferError(ctx, end, x.errbuf, x.op, x.shown);
    }
    if (!x.headers_done) return Fail(cause);
  }
  HttpResponse resp;
  curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(x.body);
  if (failed) resp.body_error = cause;
  return resp;
}

}  // namespace quillery::browser
