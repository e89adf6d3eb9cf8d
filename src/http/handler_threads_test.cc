// Tests of the handler threads: a blocked handler stalls no other request,
// and requests past the handler bound or without a thread get 503.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/test_client.h"
#include "http/test_http_server.h"
#include "testutil/thread_failure.h"

namespace quillery::http::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(HttpServerTest, ABlockedHandlerStallsNoOtherRequest) {
  Gate release;
  std::latch blocked(1);
  startServer([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      blocked.count_down();
      release.Wait();
    }
    (void)w.Write("ok");
  });
  Conn slow(port_);
  ASSERT_TRUE(slow.SendRequest("GET", "/block"));
  blocked.wait();
  for (int i = 0; i < 5; ++i) {
    Conn c(port_);
    ASSERT_TRUE(c.SendRequest("GET", "/fast"));
    auto r = c.Read(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  release.Open();
  EXPECT_TRUE(slow.Read());
}

TEST_F(HttpServerTest, RequestsPastTheHandlerBoundGet503AndTheServerGoesOn) {
  HttpOptions opts;
  opts.max_handlers = 2;
  opts.io_threads = 2;  // connections take the two I/O threads in turn
  opts.json_errors = [](const Request& r) { return r.path.starts_with("/api/"); };
  Gate release;
  std::latch blocked(2);
  startServer(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          blocked.count_down();
          release.Wait();
        }
        (void)w.Write("ok");
      },
      opts);
  std::vector<std::unique_ptr<Conn>> c;
  for (int i = 0; i < 4; ++i) c.push_back(std::make_unique<Conn>(port_));
  // Both handlers run on the first I/O thread's pool.
  ASSERT_TRUE(c[0]->SendRequest("GET", "/block"));
  ASSERT_TRUE(c[2]->SendRequest("GET", "/block"));
  blocked.wait();
  for (int i : {1, 3}) {
    // A JSON route is told in JSON.
    bool json = i == 3;
    ASSERT_TRUE(c[i]->SendRequest("GET", json ? "/api/x" : "/page"));
    auto r = c[i]->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, json ? "{\"error\":\"503 Service Unavailable: too many requests at once\"}\n"
                            : "503 Service Unavailable: too many requests at once\n");
    EXPECT_EQ(r->header("Content-Type"), json ? "application/json" : "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(r->header("Connection"), "close");
  }
  release.Open();
  for (int i : {0, 2}) {
    auto r = c[i]->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  // The refused connections are still usable; their requests now run on
  // the idle threads of the other I/O thread's pool. A handler's thread
  // goes back to idle a moment after its reply is out, so a request sent at
  // once may still find every thread busy and get another 503.
  for (int i : {1, 3}) {
    int status = 0;
    for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(c[i]->SendRequest("GET", "/page"));
      auto r = c[i]->Read();
      ASSERT_TRUE(r);
      status = r->status;
      if (status != 503) {
        EXPECT_EQ(r->body, "ok");
      }
    }
    EXPECT_EQ(status, 200);
  }
  std::lock_guard<std::mutex> l(lines_mu_);
  ASSERT_EQ(lines_.size(), 1u) << "one record for a burst of refusals";
  EXPECT_NE(lines_[0].find("level=WARN msg=\"http handler limit reached, answering 503\" "
                           "max_handlers=2"),
            std::string::npos)
      << lines_[0];
}

TEST_F(HttpServerTest, AThreadTheSystemWillNotCreateGets503) {
  startServer([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Conn c(port_);
  {
    testutil::FailThreadCreation fail;
    ASSERT_TRUE(c.SendRequest("GET", "/"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "503 Service Unavailable: too many requests at once\n");
    EXPECT_EQ(fail.refused(), 1);
  }
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  std::lock_guard<std::mutex> l(lines_mu_);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("level=ERROR msg=\"http handler thread failed to start, answering "
                           "503\" err=\"worker pool: start thread: "),
            std::string::npos)
      << lines_[0];
}

}  // namespace
}  // namespace quillery::http::testing
