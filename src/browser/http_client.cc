// The direct strategy: a plain HTTP GET of the page.
#include <chrono>
#include <memory>

#include "base/format.h"
#include "browser/browser_client.h"
#include "browser/exchange_loop.h"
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
        http_(TransportOptions{TimeoutOr(cfg_.Timeout, std::chrono::seconds(30)), std::nullopt},
              cfg_.MaxConcurrent) {}

  Status CDPSession(const Context&, std::string_view, const CDPSessionFunc&) override {
    return Fail("http client does not support CDP; use browserless");
  }

  Result<ScrapeResponse> ScrapePage(const Context&, const ScrapeRequest&) override {
    return Fail("http client does not support ScrapePage; use browserless");
  }

  browser::Strategy Strategy() const override { return std::string(kStrategyDirect); }

  // Fetches req.URL; every other field of the request is ignored.
  Result<std::string> GetContent(const Context& ctx, const ContentRequest& req) override {
    HttpExchange x;
    x.method = "GET";
    x.url = req.URL;
    x.headers = {kUserAgent, kAccept, kAcceptLanguage};
    auto resp = http_.Do(ctx, x);
    if (!resp) {
      switch (resp.error().stage) {
        case ExchangeLoop::Stage::kSlot:
          return Fail(Errorf("http: semaphore: %w", resp.error().error));
        case ExchangeLoop::Stage::kAddress:
          return Fail(Errorf("http: build request: %w", resp.error().error));
        case ExchangeLoop::Stage::kExchange:
          return Fail(Errorf("http: do request: %w", resp.error().error));
      }
    }
    if (resp->status != 200) {
      return Fail(Errorf("http: unexpected status %d: %s", resp->status, BodyExcerpt(resp->body)));
    }
    if (resp->body_error) return Fail(Errorf("http: read body: %w", *resp->body_error));
    return std::move(resp->body);
  }

 private:
  const Config cfg_;
  // The gate and the HTTP client in one: at most MaxConcurrent exchanges at
  // once, the others waiting in order (none waiting for 0 or less).
  ExchangeLoop http_;
};

}  // namespace

std::shared_ptr<BrowserClient> NewDirectHTTPClient(Config cfg) {
  return std::make_shared<httpClient>(std::move(cfg));
}

}  // namespace quillery::browser
