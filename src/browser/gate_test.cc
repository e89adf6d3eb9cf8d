// The gate of one slot, alike for every strategy: while one exchange holds
// the slot, another waits for it; one whose context ends meanwhile takes
// nothing and never reaches the far end; operations the strategy does not
// support answer at once, slot or no slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/context.h"
#include "browser/browser_client.h"
#include "browser/test_helpers.h"
#include "testutil/fake_process.h"

namespace quillery::browser {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::GetJSON;
using testing::Post;

testutil::FakeProcess* service = nullptr;  // the Browserless stand-in
testutil::FakeProcess* pages = nullptr;    // the pages it and the direct client fetch

ContentRequest pageRequest(const std::string& path) {
  ContentRequest r;
  r.URL = pages->url() + path;
  return r;
}

Json pageStats() { return GetJSON(pages->url() + "/_stats"); }
Json serviceRequests() { return GetJSON(service->url() + "/_requests"); }

struct GateCase {
  const char* name;
  std::function<std::shared_ptr<BrowserClient>(Config)> make;
  // The prefix of the client's error texts.
  const char* prefix;
  // The texts of the operations the strategy does not support; nullptr for
  // one it does.
  const char* no_scrape;
  const char* no_cdp;
  // Whether the exchange holding the slot is a DevTools session (a page
  // fetch of /hold otherwise).
  bool session;
  // Exchanges that reached the far end: the page server, or the service.
  std::function<size_t()> reached;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class GateOfOneTest : public ::testing::TestWithParam<GateCase> {
 protected:
  static void SetUpTestSuite() {
    service = new testutil::FakeProcess("browserless.py");
    pages = new testutil::FakeProcess("page_server.py");
  }
  static void TearDownTestSuite() { testing::StopFakes({&service, &pages}); }
  void SetUp() override { testing::ResetFakes({service, pages}); }
};

TEST_P(GateOfOneTest, HoldsTheSlotUntilTheFirstExchangeEnds) {
  const GateCase& c = GetParam();
  auto client = c.make(Config{service->url(), "", {}, 1});
  const std::string key = std::string("gate-") + c.name;

  // The first exchange holds the slot until it is released.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread first([&] {
    if (c.session) {
      EXPECT_TRUE(client->CDPSession(Context::Background(), "one", [&](const Context&, CDPConn&) {
        released.wait();
        return Status();
      }));
      return;
    }
    auto r = client->GetContent(Context::Background(), pageRequest("/hold?key=" + key));
    // The scrape strategy finds no html element in the held text; the
    // exchange held its slot all the same.
    if (c.no_scrape != nullptr) {
      EXPECT_EQ(r.value_or("failed"), "first half-the rest.");
    }
  });
  ASSERT_TRUE(Eventually([&] { return c.reached() == 1; }));
  if (!c.session) {
    ASSERT_TRUE(Eventually([] { return pageStats()["holding"].size() == 1; }));
  }

  // Unsupported operations answer at once, slot or no slot.
  if (c.no_scrape != nullptr) {
    EXPECT_EQ(client->ScrapePage(Context::Background(), ScrapeRequest{}).error().message(),
              c.no_scrape);
  }
  if (c.no_cdp != nullptr) {
    EXPECT_EQ(client
                  ->CDPSession(Context::Background(), "p",
                               [](const Context&, CDPConn&) { return Status(); })
                  .error()
                  .message(),
              c.no_cdp);
  }

  const std::string canceled = std::string(c.prefix) + ": semaphore: context canceled";
  {
    // A context that has already ended takes nothing.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto refused = client->GetContent(ctx, pageRequest("/page?size=1"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), canceled);
    EXPECT_TRUE(refused.error().IsCanceled());
    if (c.no_cdp == nullptr) {
      auto session =
          client->CDPSession(ctx, "x", [](const Context&, CDPConn&) { return Status(); });
      EXPECT_EQ(session.error().message(), canceled);
    }
  }
  {
    // Nor does a waiter whose context is cancelled while it waits.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto waited = client->GetContent(ctx, pageRequest("/page?size=1"));
    canceller.join();
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().message(), canceled);
    EXPECT_TRUE(waited.error().IsCanceled());
  }
  {
    // Nor one whose deadline passes while it waits.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    auto waited = client->GetContent(ctx, pageRequest("/page?size=1"));
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().message(),
              std::string(c.prefix) + ": semaphore: context deadline exceeded");
    EXPECT_TRUE(waited.error().IsDeadline());
    cancel();
  }
  EXPECT_EQ(c.reached(), 1u) << "only the held exchange reached the far end";

  // A second exchange waits for the slot, then goes on.
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    if (c.session) {
      EXPECT_TRUE(client->CDPSession(Context::Background(), "two",
                                     [](const Context&, CDPConn&) { return Status(); }));
    } else {
      EXPECT_TRUE(
          client->GetContent(Context::Background(), pageRequest("/page?size=30")).has_value());
    }
    second_done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second_done.load());
  EXPECT_EQ(c.reached(), 1u) << "the second waits for the slot";

  release.set_value();
  Post(pages->url() + "/_release?key=" + key);
  first.join();
  second.join();
  EXPECT_TRUE(second_done.load());
  EXPECT_EQ(c.reached(), 2u);
  if (c.session) {
    EXPECT_TRUE(Eventually([] { return serviceRequests()["events"].size() == 4; }));
    EXPECT_EQ(serviceRequests()["events"][0], "ws 1 open");
  } else {
    // The page server saw the second request only after the first had ended.
    auto events = pageStats()["events"];
    ASSERT_EQ(events.size(), 4u) << events.dump();
    EXPECT_EQ(events[2], "hold " + key + " finished");
    EXPECT_EQ(events[3], "request /page?size=30");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, GateOfOneTest,
    ::testing::Values(GateCase{"direct", NewDirectHTTPClient, "http",
                               "http client does not support ScrapePage; use browserless",
                               "http client does not support CDP; use browserless", false,
                               [] { return pageStats()["requests"].size(); }},
                      GateCase{"content", NewContentClient, "content",
                               "content client does not support /scrape; use NewScrapeClient",
                               "content client does not support CDP; use NewCDPClient", false,
                               [] { return serviceRequests()["content"].size(); }},
                      GateCase{"scrape", NewScrapeClient, "scrape", nullptr,
                               "scrape client does not support CDP; use NewCDPClient", false,
                               [] { return serviceRequests()["scrape"].size(); }},
                      GateCase{"cdp", NewCDPClient, "cdp",
                               "CDP client does not support /scrape; use NewScrapeClient", nullptr,
                               true, [] { return serviceRequests()["devtools"].size(); }}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillery::browser
