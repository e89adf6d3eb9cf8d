#include "browser/http_transport.h"

#include <curl/curl.h>

#include "base/format.h"
#include "browser/curl_exchange.h"
#include "browser/http_exchange.h"

namespace quillery::browser {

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
  if (auto e = ctx.Err()) return Fail(Errorf("%s %q: %w", OpName(req.method), shown, *e));

  // Declared before the handle that points at it, so it outlives it.
  Exchange x;
  Handles handles;
  CURL* e = handles.easy();
  CURLM* m = handles.multi();
  if (e == nullptr || m == nullptr) {
    return Fail(Errorf("%s %q: cannot create a curl handle", OpName(req.method), shown));
  }
  prepareExchange(e, shared_->share, opts_, ctx, req, x);
  // A multi handle of the exchange's own lets the context's end wake the
  // wait at once.
  return finishExchange(ctx, RunTransfer(ctx, m, e), x);
}

}  // namespace quillery::browser
