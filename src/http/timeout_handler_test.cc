/*
 * Tests the time limit both by calling the wrapped handler directly, with a recorder as the reply,
 * and through a real server on a loopback port. The handlers poll their context or overrun it on
 * purpose, so each test steers which comes first: the return, the limit or the client's
 * cancellation. The handlers run on threads kept in a LimitThreads, and the last tests check how
 * that list is joined and reaped.
 */
#include "http/timeout_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http/http_server.h"
#include "http/test_client.h"

namespace quillery::http {
namespace {

using namespace std::chrono_literals;

const char kTimedOut[] = R"({"error":"audio generation timed out"})";

// Records what the wrapper writes.
class Recorder : public ResponseWriter {
 public:
  Header& header() override { return headers; }
  void WriteHeader(int status) override {
    // The first status wins; 0 means none has been written yet.
    if (status_code == 0) status_code = status;
  }
  Status Write(std::string_view data) override {
    if (status_code == 0) status_code = 200;
    body.append(data);
    return {};
  }
  Status Flush() override { return {}; }
  void SetWriteDeadline(Clock::time_point when) override { write_deadline = when; }

  Header headers;
  int status_code = 0;
  std::string body;
  // Empty until the wrapper sets a deadline, so a test can tell "never set" from any time.
  std::optional<Clock::time_point> write_deadline;
};

TEST(TimeoutHandlerTest, PassesOnAReplyMadeInTime) {
  LimitThreads threads;
  Handler h = TimeoutHandler(
      [](ResponseWriter& w, const Request& r) {
        w.header().Set("X-Slug", r.PathValue("slug"));
        w.header().Set("Content-Type", "application/json");
        w.WriteHeader(201);
        (void)w.Write("ab");
        (void)w.Flush();
        (void)w.Write("cd");
      },
      5s, kTimedOut, threads, 60s);
  Recorder rec;
  // Already on the reply before the handler runs: the wrapper must replace this value, not add "s"
  // beside it.
  rec.headers.Set("X-Slug", "old");
  Request r;
  r.path_values = {{"slug", "s"}};
  auto before = Clock::now();
  h(rec, r);
  EXPECT_EQ(rec.status_code, 201);
  EXPECT_EQ(rec.body, "abcd");
  EXPECT_EQ(rec.headers.Values("X-Slug"), std::vector<std::string>{"s"});
  EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json");
  // The write limit is raised to cover the time limit and the time to send.
  ASSERT_TRUE(rec.write_deadline);
  // 5 s of limit plus 60 s of slack; `before` is read ahead of the call, so the difference cannot
  // come out below 65 s.
  EXPECT_GE(*rec.write_deadline - before, 65s);
}

TEST(TimeoutHandlerTest, AnswersItselfWhenTheLimitPasses) {
  std::promise<std::pair<bool, bool>> seen;  // deadline error, later write refused
  // Declared after `seen` so that it is destroyed first: its destructor joins the handler's
  // thread, which may still be using the promise.
  LimitThreads threads;
  Handler h = TimeoutHandler(
      [&](ResponseWriter& w, const Request& r) {
        w.header().Set("Content-Type", "application/json");
        (void)w.Write("partial");
        while (!r.ctx.Done()) std::this_thread::sleep_for(1ms);
        // The handler has not returned yet, so the wrapper's own cancel has not run and the error
        // is the deadline's.
        bool deadline = r.ctx.Err()->IsDeadline();
        seen.set_value({deadline, !w.Write("late")});
      },
      150ms, kTimedOut, threads);
  Recorder rec;
  Request r;
  auto start = Clock::now();
  h(rec, r);
  // Leaves 10 ms of tolerance below the 150 ms limit.
  EXPECT_GE(Clock::now() - start, 140ms);
  EXPECT_EQ(rec.status_code, 503);
  EXPECT_EQ(rec.body, kTimedOut);
  // Nothing the handler set reaches the reply.
  EXPECT_FALSE(rec.headers.Has("Content-Type"));
  // The wrapper may answer before the handler has made its late write, so this waits for the
  // handler's result.
  auto [deadline, refused] = seen.get_future().get();
  EXPECT_TRUE(deadline);
  EXPECT_TRUE(refused);
}

TEST(TimeoutHandlerTest, WritesNoBodyWhenTheClientWentAwayFirst) {
  std::promise<bool> canceled;
  LimitThreads threads;
  Handler h = TimeoutHandler(
      [&](ResponseWriter&, const Request& r) {
        while (!r.ctx.Done()) std::this_thread::sleep_for(1ms);
        canceled.set_value(r.ctx.Err()->IsCanceled());
      },
      10s, kTimedOut, threads);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Request r;
  r.ctx = ctx;
  std::thread goes_away([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  Recorder rec;
  auto start = Clock::now();
  h(rec, r);
  goes_away.join();
  // Far below the 10 s limit, so it was the cancellation after about 50 ms that ended the wait.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(rec.body, "");
  EXPECT_TRUE(canceled.get_future().get());
}

TEST(TimeoutHandlerTest, OverTheWireTheReplyOutlivesTheServersWriteLimit) {
  HttpOptions opts;
  // Shorter than the 250 ms that /fits takes, so that reply arrives only because the wrapper moves
  // the write deadline to 500 + 100 = 600 ms from the start.
  opts.write_timeout = 100ms;
  LimitThreads threads;
  Handler slow = TimeoutHandler(
      [](ResponseWriter& w, const Request& r) {
        // Against the 500 ms limit, 250 ms fits and 2 s overruns.
        auto pause = r.path == "/fits" ? 250ms : 2s;
        auto until = Clock::now() + pause;
        while (Clock::now() < until && !r.ctx.Done()) std::this_thread::sleep_for(1ms);
        if (!r.ctx.Done()) (void)w.Write("generated");
      },
      500ms, kTimedOut, threads, opts.write_timeout);
  HttpServer s(
      opts, [&](ResponseWriter& w, Request& r) { slow(w, r); }, nullptr);
  ASSERT_TRUE(s.Listen("127.0.0.1:0"));
  std::thread t([&] { (void)s.Serve(); });

  testing::Conn c(s.Port());
  ASSERT_TRUE(c.SendRequest("POST", "/fits"));
  auto r = c.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "generated");

  // Sent on the same connection, which must still be usable after the first reply.
  ASSERT_TRUE(c.SendRequest("POST", "/overruns"));
  r = c.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, kTimedOut);
  // No content type was given to the wrapper, so the type is detected from the bytes, and JSON
  // text is detected as plain text.
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");

  EXPECT_TRUE(s.Shutdown(Context::Background()));
  t.join();
}

// A handler that overruns goes on after the wrapper has answered; Join
// returns only once it has returned, so whatever it uses may go after Join.
TEST(TimeoutHandlerTest, JoinWaitsForAHandlerThatOverran) {
  std::atomic<bool> returned{false};
  LimitThreads threads;
  Handler h = TimeoutHandler(
      [&](ResponseWriter&, const Request& r) {
        while (!r.ctx.Done()) std::this_thread::sleep_for(1ms);
        // Well past the limit, ignoring it.
        std::this_thread::sleep_for(300ms);
        returned = true;
      },
      50ms, kTimedOut, threads);
  Recorder rec;
  Request r;
  h(rec, r);
  EXPECT_EQ(rec.status_code, 503);
  // The wrapper answers at about 50 ms, while the handler still has most of its 300 ms sleep
  // ahead.
  EXPECT_FALSE(returned);
  EXPECT_EQ(threads.Size(), 1u);
  threads.Join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(threads.Size(), 0u);
}

// Threads that ended are joined as new ones come, so the list does not grow
// with every request.
TEST(TimeoutHandlerTest, EndedThreadsAreReaped) {
  LimitThreads threads;
  Handler h = TimeoutHandler([](ResponseWriter& w, const Request&) { (void)w.Write("ok"); }, 5s,
                             kTimedOut, threads);
  for (int i = 0; i < 20; ++i) {
    Recorder rec;
    Request r;
    h(rec, r);
    ASSERT_EQ(rec.body, "ok");
    // The answer comes when the handler has returned; its thread ends just after.
    std::this_thread::sleep_for(2ms);
  }
  // Ended threads are reaped only when another is added, so the last one is still listed here.
  // Without reaping the size would be 20; the bound of 10 allows for threads that were slow to
  // end.
  EXPECT_LE(threads.Size(), 10u);
}

}  // namespace
}  // namespace quillery::http
