// Tests of the connection state machine: keep-alive and pipelining, request
// limits, malformed requests, the read, write and idle limits, the request's
// context, and a failing handler.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/test_client.h"
#include "http/test_http_server.h"

namespace quillery::http::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(HttpServerTest, KeepsTheConnectionAliveAcrossRequests) {
  std::atomic<int> calls{0};
  startServer([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.header().Set("X-Path", r.path);
    (void)w.Write("hello " + r.query.Get("name"));
  });
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/a%20b?name=x+y"));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hello x y");
  EXPECT_EQ(r1->header("Content-Length"), "9");
  EXPECT_EQ(r1->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r1->header("X-Path"), "/a b");
  EXPECT_TRUE(r1->has("Date"));
  EXPECT_FALSE(r1->has("Connection"));
  // The same connection serves the next request, and a pipelined pair.
  ASSERT_TRUE(c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r2 = c.Read();
  auto r3 = c.Read();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(r2->header("X-Path"), "/1");
  EXPECT_EQ(r3->header("X-Path"), "/2");
  EXPECT_EQ(calls.load(), 3);
  // Connection: close is honoured.
  ASSERT_TRUE(c.SendRequest("GET", "/last", "", "Connection: close\r\n"));
  auto r4 = c.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST_F(HttpServerTest, RefusesLargeBodiesBeforeReadingThem) {
  HttpOptions opts;
  opts.max_body_bytes = 1000;
  std::atomic<int> calls{0};
  std::atomic<size_t> seen{0};
  startServer(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        seen = r.body.size();
        (void)w.Write("ok");
      },
      opts);
  {
    // At the limit: accepted.
    Conn c(port_);
    ASSERT_TRUE(c.SendRequest("POST", "/", std::string(1000, 'x')));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(seen.load(), 1000u);
  }
  {
    // Declared larger: refused on the headers alone, nothing of the body sent.
    Conn c(port_);
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "request body too large\n");
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {
    // Chunked without a declared size: refused once it passes the limit.
    Conn c(port_);
    std::string req = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) req += "1f4\r\n" + std::string(500, 'y') + "\r\n";
    ASSERT_TRUE(c.Send(req));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpServerTest, AnswersExpectContinue) {
  startServer([](ResponseWriter& w, Request& r) { (void)w.Write(r.body); });
  Conn c(port_);
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.Read(5s);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("abc"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndAClose) {
  startServer([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  for (const char* raw : {"NOT HTTP\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    Conn c(port_);
    ASSERT_TRUE(c.Send(raw));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
}

TEST_F(HttpServerTest, CutsOffAClientThatSendsItsHeadersTooSlowly) {
  HttpOptions opts;
  opts.read_timeout = 300ms;
  std::atomic<int> calls{0};
  startServer([&](ResponseWriter& w, Request&) { ++calls, (void)w.Write("ok"); }, opts);
  Conn c(port_);
  auto start = Clock::now();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(150ms);
  // Still sending, yet the limit counts from the start of the request.
  (void)c.Send("X-A: 1\r\n");
  EXPECT_TRUE(c.ClosedWithin(3s));
  EXPECT_GE(Clock::now() - start, 280ms);
  EXPECT_EQ(calls.load(), 0);

  // A body that does not arrive in time is cut off the same way.
  Conn d(port_);
  ASSERT_TRUE(d.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(d.ClosedWithin(3s));
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(HttpServerTest, ClosesAnIdleKeepAliveConnection) {
  HttpOptions opts;
  opts.idle_timeout = 300ms;
  opts.read_timeout = 5s;
  startServer([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  ASSERT_TRUE(c.Read());
  auto idle_from = Clock::now();
  EXPECT_TRUE(c.ClosedWithin(3s));
  EXPECT_GE(Clock::now() - idle_from, 250ms);

  // Within the idle limit the connection takes another request.
  Conn d(port_);
  ASSERT_TRUE(d.SendRequest("GET", "/"));
  ASSERT_TRUE(d.Read());
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(d.SendRequest("GET", "/"));
  EXPECT_TRUE(d.Read());
}

TEST_F(HttpServerTest, CutsAReplyThatMissesTheWriteLimit) {
  HttpOptions opts;
  opts.write_timeout = 200ms;
  std::promise<bool> ended;
  startServer(
      [&](ResponseWriter& w, Request& r) {
        ended.set_value(WaitDone(r.ctx, 5s));
        EXPECT_FALSE(w.Write("too late"));
      },
      opts);
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  EXPECT_TRUE(c.ClosedWithin(3s));
  // Nobody can receive the reply any more, so the handler is told.
  EXPECT_TRUE(ended.get_future().get());
}

TEST_F(HttpServerTest, AStreamIsBoundedByInactivityNotByItsTotal) {
  HttpOptions opts;
  opts.write_timeout = 300ms;
  startServer(
      [&](ResponseWriter& w, Request& r) {
        int pieces = r.path == "/steady" ? 8 : 2;
        auto pause = r.path == "/steady" ? 100ms : 700ms;
        for (int i = 0; i < pieces; ++i) {
          if (!w.Write("piece") || !w.Flush()) return;
          std::this_thread::sleep_for(pause);
        }
      },
      opts);
  // 8 pieces 100 ms apart: far longer than the limit in total, never idle for long.
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/steady"));
  auto r = c.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 40u);
  // A pause longer than the limit cuts it.
  Conn d(port_);
  ASSERT_TRUE(d.SendRequest("GET", "/stalls"));
  auto start = Clock::now();
  EXPECT_TRUE(d.ClosedWithin(3s));
  EXPECT_LT(Clock::now() - start, 1400ms);
}

TEST_F(HttpServerTest, AHandlerMayMoveItsWriteDeadline) {
  HttpOptions opts;
  opts.write_timeout = 100ms;
  startServer(
      [&](ResponseWriter& w, Request&) {
        w.SetWriteDeadline(Clock::now() + 2s);
        std::this_thread::sleep_for(300ms);
        (void)w.Write("made it");
      },
      opts);
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  auto r = c.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "made it");
}

TEST_F(HttpServerTest, TheContextEndsWhenTheClientGoesAway) {
  std::promise<bool> ended;
  std::latch started(1);
  startServer([&](ResponseWriter&, Request& r) {
    started.count_down();
    ended.set_value(WaitDone(r.ctx, 5s));
  });
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  started.wait();
  c.Close();
  EXPECT_TRUE(ended.get_future().get());
}

TEST_F(HttpServerTest, ManyIdleConnectionsDoNotDelayANewOne) {
  startServer([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<Conn>(port_);
    ASSERT_TRUE(c->ok());
    idle.push_back(std::move(c));
  }
  // Half of them have had a request and now wait in keep-alive.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(idle[i]->SendRequest("GET", "/"));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(idle[i]->Read());
  auto start = Clock::now();
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  auto r = c.Read(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // Generous: the point is that it is not queued behind the idle ones.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(HttpServerTest, HeadersUpToOneMiBAreRead) {
  startServer([](ResponseWriter& w, Request& r) {
    (void)w.Write(std::to_string(r.header.Get("Cookie").size()));
  });
  // Cookies of every local app on "localhost" add up.
  const std::string cookie(900 << 10, 'c');
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/", "", "Cookie: " + cookie + "\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(cookie.size()));

  Conn d(port_);
  ASSERT_TRUE(d.SendRequest("GET", "/", "", "Cookie: " + std::string(1 << 20, 'c') + "\r\n"));
  auto big = d.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
  EXPECT_TRUE(d.ClosedWithin(3s));
}

TEST_F(HttpServerTest, AFailingHandlerCostsOnlyItsConnection) {
  startServer([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    (void)w.Write("ok");
  });
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/throw"));
  EXPECT_FALSE(c.Read(3s));
  EXPECT_TRUE(c.ClosedWithin(1s));
  Conn d(port_);
  ASSERT_TRUE(d.SendRequest("GET", "/"));
  auto r = d.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  std::lock_guard<std::mutex> l(lines_mu_);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("level=ERROR msg=\"http handler failed\""), std::string::npos);
  EXPECT_NE(lines_[0].find("err=boom"), std::string::npos);
}

// With try_on_io_thread, GET and HEAD run first on the I/O thread; a handler
// that declines there, or whose reply cannot be held (too large, flushed),
// runs again from the start on a handler thread, and nothing of the first
// try reaches the client.
TEST_F(HttpServerTest, QuickRequestsAreTriedOnTheIOThreadFirst) {
  std::mutex mu;
  std::map<std::string, std::vector<bool>> tries;  // by "METHOD /path"
  std::map<std::string, std::vector<std::thread::id>> threads;
  const std::string big(3000, 'b');
  HttpOptions opts;
  opts.try_on_io_thread = true;
  opts.response_buffer_bytes = 1024;
  startServer(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard<std::mutex> l(mu);
          tries[r.method + " " + r.path].push_back(r.on_io_thread);
          threads[r.method + " " + r.path].push_back(std::this_thread::get_id());
        }
        if (r.path == "/declines" && r.on_io_thread) {
          // Begun before declining: none of it may leak into the reply.
          w.header().Set("X-First-Try", "yes");
          w.WriteHeader(201);
          (void)w.Write("first try ");
          RequireHandlerThread(r);
        }
        if (r.path == "/large") {
          (void)w.Write(big);
          return;
        }
        if (r.path == "/flush") {
          (void)w.Write("flushed ");
          (void)w.Flush();
        }
        (void)w.Write("from " + r.path);
      },
      opts);
  struct Case {
    std::string method, path;
    std::vector<bool> want_tries;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"GET", "/kept", {true}, 200, "from /kept"},
      {"HEAD", "/kept", {true}, 200, ""},
      {"POST", "/kept", {false}, 200, "from /kept"},
      {"GET", "/declines", {true, false}, 200, "from /declines"},
      {"GET", "/large", {true, false}, 200, big},
      {"GET", "/flush", {true, false}, 200, "flushed from /flush"},
  };
  Conn c(port_);  // one connection: every reply must leave it usable
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    ASSERT_TRUE(c.SendRequest(k.method, k.path));
    auto r = c.Read(10s, k.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.want_status);
    EXPECT_EQ(r->body, k.want_body);
    EXPECT_EQ(r->has("X-First-Try"), false);
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(tries[k.method + " " + k.path], k.want_tries);
    const auto& ids = threads[k.method + " " + k.path];
    if (ids.size() == 2) {
      EXPECT_NE(ids[0], ids[1]);
    }
  }
}

// Declining once the request already runs on a handler thread is a fault of
// the handler: its reply is abandoned and logged, like any other failure.
TEST_F(HttpServerTest, DecliningOnAHandlerThreadFailsTheReply) {
  HttpOptions opts;
  opts.try_on_io_thread = true;
  startServer([](ResponseWriter&, Request&) { throw NeedsHandlerThread{}; }, opts);
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  EXPECT_FALSE(c.Read(3s));
  EXPECT_TRUE(c.ClosedWithin(1s));
  std::lock_guard<std::mutex> l(lines_mu_);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("http handler failed"), std::string::npos);
}

}  // namespace
}  // namespace quillery::http::testing
