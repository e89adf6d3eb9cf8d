// Tests of the server's lifecycle: Shutdown closes idle connections, waits
// for active ones, and gives up at its context's deadline.
#include "http/http_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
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

namespace quillery::http::testing {
namespace {

// Sets the soft open-file limit for the test's length; the old one comes back
// at the end.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit l = saved_;
    l.rlim_cur = std::min(soft, saved_.rlim_max);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &l), 0);
  }
  ~SoftFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
};

TEST(ConnectionLimitTest, IsAShareOfTheSoftOpenFileLimit) {
  struct Case {
    rlim_t soft;
    size_t want;
  } cases[] = {{1024, 768}, {4096, 3072}, {100, 75}, {10, 16}};
  for (const auto& c : cases) {
    SoftFileLimit limit(c.soft);
    if (limit.hard() < c.soft) continue;  // a machine whose hard limit is lower
    EXPECT_EQ(ConnectionLimitForFiles(), c.want) << c.soft;
  }
}

TEST(ConnectionLimitTest, FollowsTheRaisedLimit) {
  SoftFileLimit limit(256);
  ASSERT_GE(limit.hard(), rlim_t{256});
  EXPECT_EQ(ConnectionLimitForFiles(), 192u);
  uint64_t raised = RaiseOpenFileLimit();
  EXPECT_EQ(raised, limit.hard());
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, limit.hard());
  if (limit.hard() != RLIM_INFINITY) {
    EXPECT_EQ(ConnectionLimitForFiles(), std::max<size_t>(limit.hard() / 4 * 3, 16));
  }
}

TEST_F(HttpServerTest, PastTheConnectionLimitIdleConnectionsMakeRoom) {
  HttpOptions opts;
  opts.max_connections = 3;
  Gate release;
  std::latch started(1);
  startServer(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") {
          started.count_down();
          release.Wait();
        }
        (void)w.Write("ok");
      },
      opts);
  // One connection waits for its reply, one is kept alive after a reply,
  // one has sent nothing yet.
  Conn busy(port_), kept(port_), silent(port_);
  ASSERT_TRUE(busy.SendRequest("GET", "/slow"));
  started.wait();
  ASSERT_TRUE(kept.SendRequest("GET", "/"));
  ASSERT_TRUE(kept.Read());

  Conn extra(port_);
  auto refused = extra.Read(5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "503 Service Unavailable: too many connections\n");
  EXPECT_EQ(refused->header("Connection"), "close");

  // The two that only waited were closed; the busy one goes on.
  EXPECT_FALSE(kept.Read(5s));
  EXPECT_FALSE(silent.Read(5s));
  release.Open();
  auto done = busy.Read(5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "ok");

  // Room again.
  Conn next(port_);
  ASSERT_TRUE(next.SendRequest("GET", "/"));
  auto r = next.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::lock_guard<std::mutex> l(lines_mu_);
  EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(), [](const std::string& line) {
    return line.find("http connection limit reached") != std::string::npos;
  }));
}

}  // namespace
}  // namespace quillery::http::testing
