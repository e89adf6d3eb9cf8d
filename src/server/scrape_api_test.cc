#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "server/server.h"
#include "server/test_client.h"
#include "server/test_server.h"
#include "testutil/fake_process.h"

namespace quillery::server {
namespace {

using namespace std::chrono_literals;
using testing::ServerHarness;
using testutil::HttpRequest;

const char kAccepted[] = "{\"status\":\"accepted\"}\n";
const char kBusy[] = "{\"error\":\"a scrape job is already running\"}\n";
const char kBadBody[] = "{\"error\":\"request body must be JSON with \\\"url\\\" field\"}\n";

TEST(ScrapeAPITest, OneJobAtATime) {
  ServerHarness h;
  h.Start();
  auto r = HttpRequest("POST", h.url("/scrape/book"), R"({"url":"http://site.test/book/a"})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, kAccepted);
  ASSERT_TRUE(h.novel()->WaitStarted(1));
  EXPECT_TRUE(h.server()->ScrapeRunning());

  // While it runs, both routes refuse, and the running job is untouched.
  for (const char* path : {"/scrape/book", "/scrape"}) {
    SCOPED_TRACE(path);
    r = HttpRequest("POST", h.url(path), R"({"url":"http://site.test/book/b"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, kBusy);
  }
  EXPECT_EQ(h.novel()->urls(), std::vector<std::string>{"http://site.test/book/a"});

  h.novel()->Release();
  ASSERT_TRUE(h.WaitIdle());
  // A failed book is the orchestrator's to log; the job itself did not fail.
  EXPECT_EQ(h.Lines("metadata scrape failed").size(), 1u);
  EXPECT_TRUE(h.Lines("scrape job failed").empty());

  // Free again: a catalogue job is taken, with any body at all.
  r = HttpRequest("POST", h.url("/scrape"), "this is not JSON");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, kAccepted);
  ASSERT_TRUE(h.novel()->WaitStarted(2));
  EXPECT_EQ(h.novel()->urls()[1], "http://site.test/book/catalogue-book");
  h.novel()->Release();
  ASSERT_TRUE(h.WaitIdle());
}

TEST(ScrapeAPITest, OfTwoSimultaneousRequestsExactlyOneIsAccepted) {
  ServerHarness h;
  h.Start();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::latch go(2);
    int status[2] = {0, 0};
    std::thread a([&] {
      go.arrive_and_wait();
      status[0] = HttpRequest("POST", h.url("/scrape/book"), R"({"url":"x"})").status;
    });
    std::thread b([&] {
      go.arrive_and_wait();
      status[1] = HttpRequest("POST", h.url("/scrape"), "").status;
    });
    a.join();
    b.join();
    EXPECT_EQ(std::min(status[0], status[1]), 202);
    EXPECT_EQ(std::max(status[0], status[1]), 409);
    ASSERT_TRUE(h.novel()->WaitStarted(static_cast<size_t>(round + 1)));
    h.novel()->Release();
    ASSERT_TRUE(h.WaitIdle());
  }
}

TEST(ScrapeAPITest, RefusesABodyWithoutAURL) {
  ServerHarness h;
  h.Start();
  const char* bodies[] = {
      "",   "{}",   R"({"url":""})", R"({"url": 5})", R"({"url":null})", R"({"url":["x"]})",
      "[]", "null", "\"http://x\"",  "{\"url\":",     "not json",        R"({"URL":"x"})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto r = HttpRequest("POST", h.url("/scrape/book"), body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, kBadBody);
    EXPECT_FALSE(h.server()->ScrapeRunning());
  }
  EXPECT_TRUE(h.novel()->urls().empty());
}

TEST(ScrapeAPITest, TakesTheAddressAsSent) {
  ServerHarness h;
  h.Start();
  // Neither trimmed nor checked; other members and what follows the value are ignored.
  auto r = HttpRequest("POST", h.url("/scrape/book"),
                       R"({"other":1,"url":" not an address "} and more)");
  EXPECT_EQ(r.status, 202);
  ASSERT_TRUE(h.novel()->WaitStarted(1));
  EXPECT_EQ(h.novel()->urls()[0], " not an address ");
  h.novel()->Release();
  ASSERT_TRUE(h.WaitIdle());
}

TEST(ScrapeAPITest, AJobAtItsDeadlineIsLoggedAndFreesTheFlag) {
  ServerHarness h;
  Options opts;
  opts.job_deadline = 150ms;
  h.Start(opts);
  auto r = HttpRequest("POST", h.url("/scrape/book"), R"({"url":"http://site.test/book/slow"})");
  EXPECT_EQ(r.status, 202);
  ASSERT_TRUE(h.WaitIdle());
  auto failed = h.Lines("scrape job failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("level=ERROR msg=\"scrape job failed\" "
                           "err=\"orchestrator: context cancelled: context deadline exceeded\""),
            std::string::npos)
      << failed[0];
  EXPECT_EQ(HttpRequest("POST", h.url("/scrape"), "").status, 202);
  ASSERT_TRUE(h.novel()->WaitStarted(2));
  h.novel()->Release();
  ASSERT_TRUE(h.WaitIdle());
}

TEST(ScrapeAPITest, AJobOutlivesTheServersShutdown) {
  ServerHarness h;
  h.Start();
  ASSERT_EQ(HttpRequest("POST", h.url("/scrape/book"), R"({"url":"u"})").status, 202);
  ASSERT_TRUE(h.novel()->WaitStarted(1));
  auto start = Clock::now();
  EXPECT_TRUE(h.Stop());
  EXPECT_LT(Clock::now() - start, 2s);
  // Neither cancelled nor waited for.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(h.server()->ScrapeRunning());
  EXPECT_TRUE(h.Lines("metadata scrape failed").empty());
  h.novel()->Release();
  ASSERT_TRUE(h.WaitIdle());
}

}  // namespace
}  // namespace quillery::server
