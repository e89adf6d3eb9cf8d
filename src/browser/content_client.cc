// The Browserless REST strategies: POST /content for a page's HTML and
// POST /scrape for the elements matching a list of selectors.
#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/gate.h"
#include "browser/address.h"
#include "browser/browser_client.h"
#include "browser/http_transport.h"
#include "browser/sem.h"

namespace quillery::browser {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(90);

// What both REST clients share: the gate and one POST of a JSON body.
class restCall {
 public:
  restCall(const Config& cfg, std::string_view prefix, std::string_view path)
      : cfg_(cfg),
        prefix_(prefix),
        url_(EndpointURL(cfg, path)),
        shown_(RedactToken(url_, cfg.Token)),
        http_(TransportOptions{timeoutOr(cfg.Timeout, kDefaultTimeout), std::nullopt}),
        sem_(makeSem(cfg.MaxConcurrent)) {}

  // The body of a 200 answer; every other outcome is an error in the
  // prefix's family. `read_failure` names the step for an unreadable body.
  Result<std::string> Post(const Context& ctx, const Json& body, std::string_view read_failure) {
    if (auto s = sem_->Acquire(ctx); !s) {
      return Fail(Errorf("%s: semaphore: %w", prefix_, s.error()));
    }
    GateSlot slot(sem_.get());
    if (auto s = HttpTransport::CheckURL(url_, shown_); !s) {
      return Fail(Errorf("%s: build request: %w", prefix_, s.error()));
    }
    HttpExchange x;
    x.method = "POST";
    x.url = url_;
    x.display_url = shown_;
    x.headers = {"Content-Type: application/json"};
    x.body = EncodeJSON(body);
    auto resp = http_.Do(ctx, x);
    if (!resp) return Fail(Errorf("%s: do request: %w", prefix_, resp.error()));
    if (resp->status != 200) {
      return Fail(Errorf("%s: unexpected status %d: %s", prefix_, resp->status, resp->body));
    }
    if (resp->body_error) {
      return Fail(Errorf("%s: %s: %w", prefix_, read_failure, *resp->body_error));
    }
    return std::move(resp->body);
  }

 private:
  const Config cfg_;
  const std::string prefix_;
  const std::string url_;
  const std::string shown_;  // url_ with the token masked
  const HttpTransport http_;
  const std::unique_ptr<Gate> sem_;
};

class contentClient : public BrowserClient {
 public:
  explicit contentClient(Config cfg) : cfg_(std::move(cfg)), call_(cfg_, "content", "/content") {}

  Status CDPSession(const Context&, std::string_view, const CDPSessionFunc&) override {
    return Fail("content client does not support CDP; use NewCDPClient");
  }

  Result<ScrapeResponse> ScrapePage(const Context&, const ScrapeRequest&) override {
    return Fail("content client does not support /scrape; use NewScrapeClient");
  }

  browser::Strategy Strategy() const override { return std::string(kStrategyContent); }

  Result<std::string> GetContent(const Context& ctx, const ContentRequest& req) override {
    return call_.Post(ctx, ToJSON(req), "read body");
  }

 private:
  const Config cfg_;
  restCall call_;
};

class scrapeClient : public BrowserClient {
 public:
  explicit scrapeClient(Config cfg) : cfg_(std::move(cfg)), call_(cfg_, "scrape", "/scrape") {}

  Status CDPSession(const Context&, std::string_view, const CDPSessionFunc&) override {
    return Fail("scrape client does not support CDP; use NewCDPClient");
  }

  Result<std::string> GetContent(const Context&, const ContentRequest&) override {
    return Fail("scrape client does not support /content; use NewContentClient");
  }

  browser::Strategy Strategy() const override { return std::string(kStrategyScrape); }

  Result<ScrapeResponse> ScrapePage(const Context& ctx, const ScrapeRequest& req) override {
    auto body = call_.Post(ctx, ToJSON(req), "decode response");
    if (!body) return Fail(body.error());
    auto decoded = DecodeScrapeResponse(*body);
    if (!decoded) return Fail(Errorf("scrape: decode response: %w", decoded.error()));
    return std::move(*decoded);
  }

 private:
  const Config cfg_;
  restCall call_;
};

}  // namespace

std::shared_ptr<BrowserClient> NewContentClient(Config cfg) {
  return std::make_shared<contentClient>(std::move(cfg));
}

std::shared_ptr<BrowserClient> NewScrapeClient(Config cfg) {
  return std::make_shared<scrapeClient>(std::move(cfg));
}

}  // namespace quillery::browser
