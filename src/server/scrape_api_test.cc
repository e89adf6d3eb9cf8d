#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "base/json.h"
#include "server/server.h"
#include "http/test_client.h"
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
    EXPECT_EQ(r.header("Content-Type"), "application/json");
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
      status[0] =
          HttpRequest("POST", h.url("/scrape/book"), R"({"url":"http://site.test/book/x"})")
              .status;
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
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, kBadBody);
    EXPECT_FALSE(h.server()->ScrapeRunning());
  }
  EXPECT_TRUE(h.novel()->urls().empty());
}

TEST(ScrapeAPITest, TakesOnlyAddressesOfTheSourceSite) {
  ServerHarness h;
  h.novel()->SetSiteURL("https://books.test:8443");
  h.Start();
  struct Case {
    const char* url;
    bool taken;
  };
  const Case cases[] = {
      {"https://books.test:8443/book/a", true},
      {"https://BOOKS.test:8443/book/a?x=1", true},
      {"https://www.books.test:8443/book/a", true},
      {"https://books.test/book/a", false},  // another port
      {"https://books.test:8444/book/a", false},
      {"https://attacker.test:8443/book/a", false},
      {"https://books.test.attacker.test:8443/book/a", false},
      {"https://books.test:8443@attacker.test/book/a", false},
      {"https://user@books.test:8443/book/a", false},
      {"https://user:pw@books.test:8443/book/a", false},
      {"http://127.0.0.1:8443/book/a", false},
      {"file:///etc/passwd", false},
      {"ftp://books.test:8443/book/a", false},
      {"/book/a", false},
      {" not an address ", false},
  };
  size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Json body = {{"other", 1}, {"url", c.url}};
    auto r = HttpRequest("POST", h.url("/scrape/book"), EncodeJSON(body) + " and more");
    if (!c.taken) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, "{\"error\":\"url must be an address of books.test:8443\"}\n");
      continue;
    }
    EXPECT_EQ(r.status, 202);
    ASSERT_TRUE(h.novel()->WaitStarted(++started));
    EXPECT_EQ(h.novel()->urls().back(), c.url);
    h.novel()->Release();
    ASSERT_TRUE(h.WaitIdle());
  }
  EXPECT_EQ(h.novel()->urls().size(), started);
}

TEST(ScrapeAPITest, ARunningJobIsCancelledWithinASecond) {
  ServerHarness h;
  h.Start();
  auto r = HttpRequest("DELETE", h.url("/scrape"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"no scrape job is running\"}\n");

  // A job that would wait for ever (the stand-in never lets it go).
  ASSERT_EQ(HttpRequest("POST", h.url("/scrape/book"), R"({"url":"http://site.test/b"})").status,
            202);
  ASSERT_TRUE(h.novel()->WaitStarted(1));
  auto start = Clock::now();
  r = HttpRequest("DELETE", h.url("/scrape"));
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"status\":\"cancelled\"}\n");
  EXPECT_FALSE(h.server()->ScrapeRunning());
  EXPECT_EQ(h.Lines("scrape job cancelled").size(), 1u);
  // The next job is taken at once.
  ASSERT_EQ(HttpRequest("POST", h.url("/scrape"), "").status, 202);
  ASSERT_TRUE(h.novel()->WaitStarted(2));

  // From the interface, through the pill's button.
  http::testing::Conn c(h.port());
  ASSERT_TRUE(c.SendRequest("POST", "/ui/scrape/cancel", "", "HX-Request: true\r\n"));
  auto pill = c.Read();
  ASSERT_TRUE(pill.has_value());
  EXPECT_NE(pill->body.find("Cancelled. The chapters saved so far are kept."), std::string::npos);
  EXPECT_FALSE(h.server()->ScrapeRunning());
  ASSERT_TRUE(c.SendRequest("POST", "/ui/scrape/cancel", ""));
  EXPECT_NE(c.Read()->body.find("No scrape is running."), std::string::npos);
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

// Shutdown cancels the running job and waits for it: when ListenAndServe
// returns the job has ended, through its context, well within the grace
// period.
TEST(ScrapeAPITest, ShutdownCancelsAndWaitsForTheJob) {
  ServerHarness h;
  Options opts;
  opts.shutdown_grace = 5s;
  h.Start(opts);
  ASSERT_EQ(HttpRequest("POST", h.url("/scrape/book"), R"({"url":"http://site.test/u"})").status,
            202);
  ASSERT_TRUE(h.novel()->WaitStarted(1));
  auto start = Clock::now();
  EXPECT_TRUE(h.Stop());
  EXPECT_LT(Clock::now() - start, 2s);
  // Nothing was released: only the cancellation ended the job.
  EXPECT_FALSE(h.server()->ScrapeRunning());
  auto failed = h.Lines("metadata scrape failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("context canceled"), std::string::npos) << failed[0];
}

}  // namespace
}  // namespace quillery::server
