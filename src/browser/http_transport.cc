#include "browser/http_transport.h"

#include <curl/curl.h>

#include "base/format.h"
#include "base/text.h"
#include "browser/address.h"
#include "browser/curl_exchange.h"

namespace quillery::browser {

namespace {

// "64 MiB", or a count of bytes when it is not a whole number of MiB.
std::string sizeText(size_t n) {
  if (n % (1 << 20) == 0) return Format("%d MiB", n >> 20);
  return Format("%d bytes", n);
}

}  // namespace

std::string_view bodyExcerpt(std::string_view body) {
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

namespace {

// Past this size a growing body gets room for the whole limit at once:
// doubling would briefly hold a large body twice and leave freed blocks in
// the heap, while reserved pages cost no memory until they are written.
constexpr size_t kReserveLimitPast = 1 << 20;

// State of one exchange, reached from curl's callbacks.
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

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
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

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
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
    }
    return size * n;
  }

  // Aborts the transfer as soon as the caller's context ends.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
  }
};

// The easy handle and the multi handle of one exchange. Each thread keeps
// one pair and reuses it from one exchange to the next (curl_easy_reset in
// between): creating both, with the multi handle's wake-up socket pair, for
// every page costs more than a page over a kept-alive connection.
class Handles {
 public:
  Handles() {
    if (!cached().in_use) {
      pair_ = &cached();
      pair_->in_use = true;
    } else {
      pair_ = new Pair;  // not expected: an exchange inside an exchange
    }
    pair_->Init();
  }
  ~Handles() {
    if (pair_->easy != nullptr) {
      // Left without the share, so that a transport can end while the thread
      // lives on.
      curl_easy_setopt(pair_->easy, CURLOPT_SHARE, nullptr);
      curl_easy_reset(pair_->easy);
    }
    if (pair_ == &cached()) {
      pair_->in_use = false;
    } else {
      delete pair_;
    }
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  CURL* easy() const { return pair_->easy; }
  CURLM* multi() const { return pair_->multi; }

 private:
  struct Pair {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    bool in_use = false;
    void Init() {
      if (easy == nullptr) easy = curl_easy_init();
      if (multi == nullptr) {
        multi = curl_multi_init();
        // The connection cache is the share's, but its size limit comes from
        // the multi handle: by default four per transfer, so with one
        // transfer per multi handle and several exchanges in flight curl
        // would close the connection it just returned. Keep a pool large
        // enough for them.
        if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 32L);
      }
    }
    ~Pair() {
      if (multi != nullptr) curl_multi_cleanup(multi);
      if (easy != nullptr) curl_easy_cleanup(easy);
    }
  };
  static Pair& cached() {
    thread_local Pair pair;
    return pair;
  }
  Pair* pair_;
};

}  // namespace

Result<HttpResponse> HttpTransport::Do(const Context& ctx, const HttpExchange& req) const {
  const std::string& shown = req.display_url.empty() ? req.url : req.display_url;
  const std::string op = OpName(req.method);
  if (auto e = ctx.Err()) return Fail(Errorf("%s %q: %w", op, shown, *e));

  // Declared before the handle that points at them, so they outlive it.
  CurlHeaders headers;
  Exchange x;
  x.ctx = &ctx;
  x.limit = opts_.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Handles handles;
  CURL* e = handles.easy();
  CURLM* m = handles.multi();
  if (e == nullptr || m == nullptr) {
    return Fail(Errorf("%s %q: cannot create a curl handle", op, shown));
  }
  x.easy = e;

  headers = SetExchange(e, shared_->share, errbuf, req.method, req.url, req.body, req.headers);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  if (opts_.timeout.count() > 0) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(opts_.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  std::string proxy;
  if (opts_.proxy) {
    proxy = *opts_.proxy;
  } else if (auto parts = SplitURL(req.url)) {
    proxy = ProxyFor(ProxyEnv::FromEnvironment(), parts->scheme, parts->host, parts->port);
  }
  // An explicit empty proxy also keeps curl from reading the environment
  // by rules of its own.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

  // A multi handle of the exchange's own lets the context's end wake the
  // wait at once.
  TransferEnd end = RunTransfer(ctx, m, e);
  if (end.multi != CURLM_OK) {
    return Fail(Errorf("%s %q: %s", op, shown, curl_multi_strerror(end.multi)));
  }

  Error cause;
  bool failed = end.canceled || end.result != CURLE_OK;
  if (failed) {
    if (x.too_large && !EndedByContext(ctx, end)) {
      cause = Error(Format("%s %q: response body larger than %s", op, shown, sizeText(x.limit)));
    } else {
      cause = TransferError(ctx, end, errbuf, op, shown);
    }
    if (!x.headers_done) return Fail(cause);
  }
  HttpResponse resp;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(x.body);
  if (failed) resp.body_error = cause;
  return resp;
}

}  // namespace quillery::browser
