// The DevTools strategy: a caller's function drives the browser over one
// WebSocket connection per session.
#include <memory>

#include "base/format.h"
#include "base/gate.h"
#include "browser/address.h"
#include "browser/browser_client.h"
#include "browser/cdp_internal.h"
#include "browser/sem.h"

namespace quillery::browser {

namespace {

class cdpClient : public BrowserClient {
 public:
  cdpClient(Config cfg, DialOptions opts)
      : cfg_(std::move(cfg)), opts_(std::move(opts)), sem_(makeSem(cfg_.MaxConcurrent)) {}

  Result<std::string> GetContent(const Context&, const ContentRequest&) override {
    return Fail("CDP client does not support /content; use NewContentClient");
  }

  Result<ScrapeResponse> ScrapePage(const Context&, const ScrapeRequest&) override {
    return Fail("CDP client does not support /scrape; use NewScrapeClient");
  }

  browser::Strategy Strategy() const override { return std::string(kStrategyCDP); }

  // The slot is held from before the dial until the connection is closed.
  Status CDPSession(const Context& ctx, std::string_view page_url,
                    const CDPSessionFunc& fn) override {
    if (auto s = sem_->Acquire(ctx); !s) return Fail(Errorf("cdp: semaphore: %w", s.error()));
    GateSlot slot(sem_.get());
    const std::string url = DevToolsURL(cfg_, page_url);
    auto conn = dialCDP(ctx, url, opts_);
    if (!conn) {
      return Fail(Errorf("cdp: dial %s: %w", RedactToken(url, cfg_.Token), conn.error()));
    }
    Status result = fn(ctx, **conn);
    (void)(*conn)->Close();
    conn->reset();
    return result;
  }

 private:
  const Config cfg_;
  const DialOptions opts_;
  const std::unique_ptr<Gate> sem_;
};

}  // namespace

std::shared_ptr<BrowserClient> newCDPClient(Config cfg, DialOptions opts) {
  return std::make_shared<cdpClient>(std::move(cfg), std::move(opts));
}

std::shared_ptr<BrowserClient> NewCDPClient(Config cfg) {
  return newCDPClient(std::move(cfg), DialOptions{});
}

}  // namespace quillery::browser
