// The direct strategy: a plain HTTP GET of the page.
#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/gate.h"
#include "browser/browser_client.h"
#include "browser/http_transport.h"
#include "browser/sem.h"

namespace quillery::browser {

namespace {

// Looks like a desktop browser, since some sites turn away plain clients.
const char kUserAgent[] =
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
    "Gecko) Chrome/120.0.0.0 Safari/537.36";
const char kAccept[] = "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
const char kAcceptLanguage[] = "Accept-Language: en-US,en;q=0.5";

class httpClient : public BrowserClient {
 public:
  explicit httpClient(Config cfg)
      : cfg_(std::move(cfg)),
        http_(TransportOptions{timeoutOr(cfg_.Timeout, std::chrono::seconds(30)), std::nullopt}),
        sem_(makeSem(cfg_.MaxConcurrent)) {}

  Status CDPSession(const Context&, std::string_view, const CDPSessionFunc&) override {
    return Fail("http client does not support CDP; use browserless");
  }

  Result<ScrapeResponse> ScrapePage(const Context&, const ScrapeRequest&) override {
    return Fail("http client does not support ScrapePage; use browserless");
  }

  browser::Strategy Strategy() const override { return std::string(kStrategyDirect); }

  // Fetches req.URL; every other field of the request is ignored.
  Result<std::string> GetContent(const Context& ctx, const ContentRequest& req) override {
    auto slot = sem_->Hold(ctx);
    if (!slot) return Fail(Errorf("http: semaphore: %w", slot.error()));
    if (auto s = HttpTransport::CheckURL(req.URL, req.URL); !s) {
      return Fail(Errorf("http: build request: %w", s.error()));
    }
    HttpExchange x;
    x.method = "GET";
    x.url = req.URL;
    x.headers = {kUserAgent, kAccept, kAcceptLanguage};
    auto resp = http_.Do(ctx, x);
    if (!resp) return Fail(Errorf("http: do request: %w", resp.error()));
    if (resp->status != 200) {
      return Fail(Errorf("http: unexpected status %d: %s", resp->status, bodyExcerpt(resp->body)));
    }
    if (resp->body_error) return Fail(Errorf("http: read body: %w", *resp->body_error));
    return std::move(resp->body);
  }

 private:
  const Config cfg_;
  const HttpTransport http_;
  const std::unique_ptr<Gate> sem_;
};

}  // namespace

std::shared_ptr<BrowserClient> NewDirectHTTPClient(Config cfg) {
  return std::make_shared<httpClient>(std::move(cfg));
}

}  // namespace quillery::browser
