// Tests of the server's lifecycle: Shutdown closes idle connections, waits
// for active ones, and gives up at its context's deadline.
#include "http/http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "http/test_client.h"
#include "http/test_http_server.h"

namespace quillery::http::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  Gate release;
  std::latch started(1);
  startServer([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      started.count_down();
      release.Wait();
    }
    (void)w.Write("done");
  });
  Conn idle(port_);
  ASSERT_TRUE(idle.SendRequest("GET", "/"));
  ASSERT_TRUE(idle.Read());
  Conn active(port_);
  ASSERT_TRUE(active.SendRequest("GET", "/slow"));
  started.wait();

  auto shutdown = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    Status st = server_->Shutdown(ctx);
    cancel();
    return st;
  });
  EXPECT_TRUE(idle.ClosedWithin(2s));
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
  // New connections are no longer taken.
  Conn late(port_);
  EXPECT_TRUE(!late.ok() || !late.SendRequest("GET", "/") || !late.Read(1s));
  release.Open();
  auto r = active.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(shutdown.get());
  serving_.join();
  EXPECT_EQ(served_.error().message(), "http: Server closed");
  server_.reset();
}

TEST_F(HttpServerTest, ShutdownGivesUpAtItsDeadline) {
  Gate release;
  std::latch started(1);
  startServer([&](ResponseWriter& w, Request&) {
    started.count_down();
    release.Wait();
    (void)w.Write("late");
  });
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  started.wait();
  // The clock starts before the deadline is set, so a slow machine between the two
  // cannot make the wait look shorter than the deadline.
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  Status st = server_->Shutdown(ctx);
  cancel();
  EXPECT_GE(Clock::now() - start, 190ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsDeadline());
  // The request was not interrupted: it still completes.
  release.Open();
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
}

}  // namespace
}  // namespace quillery::http::testing
