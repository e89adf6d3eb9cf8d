/*
 * Drives a running server over TCP and checks what a client and an operator see of it. Each test
 * starts a ServerHarness, talks to its port through a Conn, and reads back replies, log lines or
 * the Status that stopping gives. The first test covers the fixed replies. The others cover the
 * server's life: an idle stop, an address already in use, and a stop that runs out of its grace
 * period.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include "http/test_client.h"
#include "server/test_server.h"

namespace quillery::server {
namespace {

using namespace std::chrono_literals;
using http::testing::Conn;
using testing::ServerHarness;

// The cases share one connection, so a reply with a wrong length or a stray body also upsets the
// case after it.
TEST(ServerTest, HealthAndTheFixedReplies) {
  ServerHarness h;
  h.Start();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;
    const char* body;
    const char* allow;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "application/json", "{\"status\":\"ok\"}\n", ""},
      {"HEAD", "/health", 200, "application/json", "", ""},
      {"POST", "/health", 405, "text/plain; charset=utf-8", "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/no/such/page", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/books/some-book/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"POST", "/", 405, "text/plain; charset=utf-8", "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/scrape/book", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      // The JSON routes answer in JSON.
      {"GET", "/api/no-such", 404, "application/json", "{\"error\":\"404 page not found\"}\n", ""},
      {"GET", "/kosync/no-such", 404, "application/json", "{\"error\":\"404 page not found\"}\n",
       ""},
      {"PATCH", "/api/progress", 405, "application/json", "{\"error\":\"Method Not Allowed\"}\n",
       "GET, HEAD"},
  };
  Conn c(h.port());
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    ASSERT_TRUE(c.SendRequest(k.method, k.path));
    bool head = std::string(k.method) == "HEAD";
    // A HEAD reply announces a length but carries no body, so the reader has to be told, or it
    // would take the announced bytes as still to come.
    auto r = c.Read(5s, head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->header("Content-Type"), k.type);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(r->header("Allow"), k.allow);
    if (k.status != 200) {
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    }
    if (head) {
      // The length is that of the GET body: 15 characters of JSON and the line feed.
      EXPECT_EQ(r->header("Content-Length"), "16");
    }
  }
  // HEAD wrote no body: the next reply on the connection reads cleanly.
  ASSERT_TRUE(c.SendRequest("GET", "/health"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n");
}

TEST(ServerTest, LogsListeningAndStopsPromptlyWhenIdle) {
  ServerHarness h;
  h.Start();  // the production grace period of 10 s
  auto lines = h.Lines("HTTP server listening");
  ASSERT_EQ(lines.size(), 1u);
  // The log shows the address as configured. Port 0 asks the system for a free port, and h.port()
  // gives the one in use.
  EXPECT_NE(lines[0].find("level=INFO msg=\"HTTP server listening\" addr=127.0.0.1:0"),
            std::string::npos)
      << lines[0];
  // An idle keep-alive connection does not hold the shutdown up.
  Conn idle(h.port());
  ASSERT_TRUE(idle.SendRequest("GET", "/health"));
  ASSERT_TRUE(idle.Read());
  auto start = Clock::now();
  EXPECT_TRUE(h.Stop());
  // Far below the 10 s grace period, so a stop that waited it out would fail here.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(idle.ClosedWithin(1s));
  // A stopped server does not serve again: the call returns an error.
  EXPECT_FALSE(h.server()->ListenAndServe(Context::Background()));
}

TEST(ServerTest, ReturnsTheListenersErrorWhenTheAddressIsTaken) {
  ServerHarness first;
  first.Start();
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  // Declared before the logger and the server, because the logger's callback holds a reference to
  // it and must not outlive it.
  std::vector<std::string> lines;
  auto log =
      std::make_shared<Logger>(kLevelInfo, [&](std::string_view l) { lines.emplace_back(l); });
  auto second = New(addr, {}, nullptr, log, "", "af_bella");
  auto start = Clock::now();
  Status st = second->ListenAndServe(Context::Background());
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": bind: Address already in use");
  // The line is logged although the bind fails, so it announces the attempt and does not prove
  // that the port is open.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"HTTP server listening\" addr=" + addr), std::string::npos);
}

TEST(ServerTest, AShutdownThatOutlastsTheGracePeriodFailsWithADeadline) {
  ServerHarness h;
  Options opts;
  opts.shutdown_grace = 300ms;
  h.Start(opts);
  // A request still arriving counts as active: the shutdown waits for it.
  Conn c(h.port());
  // The header promises 100 bytes and only one is sent, so the request stays incomplete.
  ASSERT_TRUE(c.Send("POST /scrape/book HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"));
  // Gives the server time to read the partial request before the stop begins.
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  Status st = h.Stop();
  auto took = Clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsDeadline());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  // The lower bound leaves 10 ms of slack under the 300 ms grace; the upper one lies well under
  // the default 10 s, so it shows that the option took effect.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace quillery::server
