/*
 * Runs a real HttpServer on a local port and drives it with Conn, a small client, to check reply
 * framing, size and time limits, handler limits, logging and shutdown. In the fixture tests, Start
 * listens, notes the port the system chose and runs Serve on a thread of its own, while the test
 * body sends requests and the handler it supplied runs on a server thread. Gates, latches,
 * promises and atomics carry state between the two sides, so a test can hold a handler at a known
 * point. TearDown shuts the server down and joins the thread, unless the test has already done so
 * and cleared server_. The last two tests use HttpServer directly, without the fixture.
 */
#include "server/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "server/reply.h"
#include "server/test_client.h"
#include "testutil/thread_failure.h"

namespace quillery::server {
namespace {

using namespace std::chrono_literals;
using testing::Conn;

// A latch a handler waits on until the test opens it (or a second passes
// ten times over, so a failing test cannot hang).
class Gate {
 public:
  // The flag is set under the mutex, so a waiter that has just found it false cannot miss the
  // notification. It is not cleared again, so a later Wait returns at once.
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate covers both spurious wakeups and an Open that came before the wait. The result
  // is false when max runs out first; handlers that ignore it simply carry on then.
  bool Wait(std::chrono::milliseconds max = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, max, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits for a context to end, up to a limit; true when it did.
bool WaitDone(const Context& ctx, std::chrono::milliseconds max) {
  // Done is tested before the clock, so a context that has already ended gives true even when max
  // is zero.
  auto until = Clock::now() + max;
  while (!ctx.Done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The server logs through a lambda that captures this, so lines_ and lines_mu_ are declared ahead
// of log_ and server_ and are destroyed after them.
class HttpServerTest : public ::testing::Test {
 protected:
  // Port 0 asks the system for a free port, which is why Port is read only after Listen. Listen
  // finishes before the thread starts, so a test may connect as soon as Start returns.
  void Start(RootHandler h, HttpOptions opts = {}) {
    server_ = std::make_unique<HttpServer>(opts, std::move(h), log_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    port_ = server_->Port();
    // served_ is written on this thread without a lock, so it may be read only after serving_ has
    // been joined.
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    // A test that shut down and joined by itself resets server_ to end here; joining the same
    // thread twice would throw.
    if (!server_) return;
    // Shutdown has to come before the join, because it is what makes Serve return, and the join
    // before the reset, because the thread still uses server_. The limit bounds how long a handler
    // that is still running can hold up the shutdown call.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
    (void)server_->Shutdown(ctx);
    cancel();
    serving_.join();
    server_.reset();
  }

  std::vector<std::string> lines_;
  std::mutex lines_mu_;
  std::shared_ptr<Logger> log_ = std::make_shared<Logger>(kLevelDebug, [this](std::string_view l) {
    // Server threads can log while a test runs, so tests take the same mutex before they look at
    // lines_. The text is copied into a string, as the view need not outlive the call.
    std::lock_guard<std::mutex> g(lines_mu_);
    lines_.emplace_back(l);
  });
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  Status served_;
  int port_ = 0;
};

TEST_F(HttpServerTest, KeepsTheConnectionAliveAcrossRequests) {
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.header().Set("X-Path", r.path);
    (void)w.Write("hello " + r.query.Get("name"));
  });
  Conn c(port_);
  // Both decodings are covered: %20 turns into a space in the path, giving "/a b", and + turns
  // into a space in the query, giving "x y". The body "hello x y" is then 9 bytes long.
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
  // The two requests went out in one send, so the second is already waiting while the first is
  // handled. Replies must come back in request order.
  auto r2 = c.Read();
  auto r3 = c.Read();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(r2->header("X-Path"), "/1");
  EXPECT_EQ(r3->header("X-Path"), "/2");
  // One call for the first request and two for the pair; "/last" has not been sent yet.
  EXPECT_EQ(calls.load(), 3);
  // Connection: close is honoured.
  ASSERT_TRUE(c.SendRequest("GET", "/last", "", "Connection: close\r\n"));
  auto r4 = c.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(2s));
}

// The handler has one branch per way of framing a reply, and the table below states what the
// client must see. The cases share one connection, so a wrong length or a stray byte in one reply
// also upsets the cases after it.
TEST_F(HttpServerTest, ReplyFraming) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/html") {
      (void)w.Write("  <!DOCTYPE html><html></html>");
    } else if (r.path == "/empty") {
      w.WriteHeader(201);
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      // A 204 reply cannot carry a body, so the write is refused rather than sent.
      EXPECT_FALSE(w.Write("x"));
    } else if (r.path == "/big") {
      // Larger than the reply buffer: streamed in chunks.
      (void)w.Write(std::string(100000, 'a'));
      (void)w.Write(std::string(50000, 'b'));
    } else if (r.path == "/declared") {
      // The Flush sends the headers before any body byte exists, which is why the table expects no
      // Content-Type here. With a length declared the reply is not chunked, and "ab" plus "cd"
      // fill the 4 bytes, so a fifth is refused.
      w.header().Set("Content-Length", "4");
      (void)w.Flush();
      (void)w.Write("ab");
      (void)w.Write("cd");
      EXPECT_FALSE(w.Write("e"));
    } else if (r.path == "/error") {
      // This stale length must not survive ReplyError: the table expects 5, for "oops" and its
      // newline.
      w.header().Set("Content-Length", "99");
      ReplyError(w, "oops", 418);
    } else if (r.path == "/json") {
      WriteJSON(w, 200, Json{{"a", "<b>"}});
    }
  });
  Conn c(port_);
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;    // "" for absent
    const char* length;  // "" for absent
    std::string body;
    bool chunked;
  };
  // For "/html" the length is 2 spaces + 15 + 6 + 7 = 30, and the type is found in spite of the
  // leading spaces. In "/json" the angle brackets are escaped to six characters apiece, which with
  // the newline makes 22. An empty GET reply declares length 0, while its HEAD counterpart
  // declares none.
  const Case cases[] = {
      {"GET", "/html", 200, "text/html; charset=utf-8", "30", "  <!DOCTYPE html><html></html>",
       false},
      {"GET", "/empty", 201, "", "0", "", false},
      {"GET", "/nocontent", 204, "", "", "", false},
      {"GET", "/big", 200, "text/plain; charset=utf-8", "",
       std::string(100000, 'a') + std::string(50000, 'b'), true},
      {"GET", "/declared", 200, "", "4", "abcd", false},
      {"GET", "/error", 418, "text/plain; charset=utf-8", "5", "oops\n", false},
      {"GET", "/json", 200, "application/json", "22", "{\"a\":\"\\u003cb\\u003e\"}\n", false},
      {"HEAD", "/json", 200, "application/json", "22", "", false},
      {"HEAD", "/empty", 201, "", "", "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    ASSERT_TRUE(c.SendRequest(k.method, k.path));
    // The client has to know that the request was a HEAD: such a reply can declare 22 bytes and
    // send none, and waiting for them would run into the time limit.
    auto r = c.Read(10s, std::string(k.method) == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->header("Content-Type"), k.type);
    EXPECT_EQ(r->header("Content-Length"), k.length);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(r->chunked, k.chunked);
  }
  // Nothing stray followed the HEAD replies: the connection still reads cleanly.
  ASSERT_TRUE(c.SendRequest("GET", "/empty"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
}

TEST_F(HttpServerTest, KeptPiecesGoOutWhole) {
  // A large piece that no socket buffer takes at once, so the rest goes out
  // from the I/O thread after the handler has returned and dropped its own
  // references: the kept owner must hold the bytes until then.
  std::string big(8 << 20, 'x');
  // Each 4096-byte block starts with a letter that cycles through a to z, so blocks that are lost,
  // repeated or swapped between neighbours change the result, which a uniform fill would hide.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  Start([&](ResponseWriter& w, Request& r) {
    auto owner = std::make_shared<std::string>(big);
    std::string head = "<p>" + r.path + "</p>";
    // The empty second piece is deliberate input: it must neither end the reply early nor add to
    // it.
    const std::string_view parts[] = {head, "", std::string_view(*owner).substr(0, 100),
                                      std::string_view(*owner).substr(100)};
    std::string_view mode = r.query.Get("mode");
    // For "/x" the head is 9 bytes, so the total is 9 + 8388608 = 8388617.
    size_t total = head.size() + owner->size();
    if (mode == "wrong") ++total;  // a length that does not match: written in turn
    w.header().Set("Content-Type", "text/plain");
    if (mode != "undeclared") w.header().Set("Content-Length", std::to_string(total));
    // head is a local the reply no longer needs once WriteKept has it.
    struct Both {
      std::shared_ptr<std::string> big;
      std::string head;
    };
    // The views for WriteKept must point into memory that keep owns. The head is therefore read
    // from keep->head and not from the local string, which is gone once the handler returns. The
    // large string is shared through its pointer, so parts[2] and parts[3] stay valid for as long
    // as keep lives.
    auto keep = std::make_shared<Both>(Both{owner, head});
    const std::string_view kept[] = {keep->head, parts[1], parts[2], parts[3]};
    // The head goes out through Write, so subspan(1) leaves it out of the kept pieces and the
    // declared total still fits.
    if (mode == "after") {
      // Something written before: the pieces are copied in turn.
      (void)w.Write(head);
      (void)w.WriteKept(keep, std::span<const std::string_view>(kept).subspan(1));
      return;
    }
    (void)w.WriteKept(keep, kept);
  });
  Conn c(port_);
  // The last "kept" repeats the first on the same connection, to show that the modes between them
  // left it in step.
  for (const char* mode : {"kept", "undeclared", "after", "kept"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(c.SendRequest("GET", std::string("/x?mode=") + mode));
    auto r = c.Read(20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == "<p>/x</p>" + big) << r->body.size() << " bytes";
  }
  // A declared length the pieces do not fill is not sent as if whole.
  ASSERT_TRUE(c.SendRequest("GET", "/x?mode=wrong"));
  // The declared length is one byte more than the pieces supply. Keeping the connection open would
  // leave the client waiting for that byte or taking it from the next reply, so the connection
  // must end instead.
  EXPECT_FALSE(c.Read(5s));
  EXPECT_TRUE(c.ClosedWithin(5s));
}

TEST_F(HttpServerTest, FlushStreamsBeforeTheHandlerReturns) {
  // Holds the handler between its two writes, so whatever the client sees before Open can only
  // have come from the Flush.
  Gate more;
  Start([&](ResponseWriter& w, Request&) {
    (void)w.Write("first");
    EXPECT_TRUE(w.Flush());
    more.Wait();
    (void)w.Write("second");
  });
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  std::string got = c.ReadSome(5s);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("5\r\nfirst\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("second"), std::string::npos);
  more.Open();
  std::string rest;
  // Collects raw bytes up to the zero-length chunk that ends the body. An empty read also stops
  // the loop, so a reply that breaks off fails the comparison below instead of looping on.
  while (rest.find("0\r\n\r\n") == std::string::npos) {
    std::string s = c.ReadSome(5s);
    if (s.empty()) break;
    rest += s;
  }
  EXPECT_EQ(rest, "6\r\nsecond\r\n0\r\n\r\n");
}

TEST_F(HttpServerTest, RefusesLargeBodiesBeforeReadingThem) {
  HttpOptions opts;
  opts.max_body_bytes = 1000;
  std::atomic<int> calls{0};
  // Written by the handler and read by the test thread, hence atomic.
  std::atomic<size_t> seen{0};
  Start(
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
    // The body was announced but not read, so whatever followed on this connection could not be
    // told apart from a new request; closing avoids that.
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "request body too large\n");
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {
    // Chunked without a declared size: refused once it passes the limit.
    Conn c(port_);
    std::string req = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 1f4 is hex for 500, so the running total goes 500, 1000, 1500 and passes the limit of 1000
    // with the third chunk. No closing chunk is sent, so the refusal cannot depend on seeing the
    // end of the body.
    for (int i = 0; i < 3; ++i) req += "1f4\r\n" + std::string(500, 'y') + "\r\n";
    ASSERT_TRUE(c.Send(req));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  // Only the request exactly at the limit reached the handler; both refusals happened before it.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpServerTest, AnswersExpectContinue) {
  Start([](ResponseWriter& w, Request& r) { (void)w.Write(r.body); });
  Conn c(port_);
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  // The interim reply is read before the client sends a single body byte. A server that waited for
  // the body first would leave both sides waiting.
  auto cont = c.Read(5s);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("abc"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndAClose) {
  Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  // In turn: a line that is not an HTTP request, a broken percent escape, and a target without a
  // leading slash. Each gets a new connection, because the server closes it after the 400.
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
  Start([&](ResponseWriter& w, Request&) { ++calls, (void)w.Write("ok"); }, opts);
  Conn c(port_);
  auto start = Clock::now();
  // The blank line that ends the headers is left out, so the request stays incomplete and the
  // handler must not run.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(150ms);
  // Still sending, yet the limit counts from the start of the request.
  (void)c.Send("X-A: 1\r\n");
  EXPECT_TRUE(c.ClosedWithin(3s));
  // Slightly under the 300 ms limit, to leave room for timer differences.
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
  // Much longer than the idle limit and than the 3 s wait below, so the close seen there cannot
  // come from the read limit.
  opts.read_timeout = 5s;
  Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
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
  // A promise accepts a single value, so this handler may serve just one request.
  std::promise<bool> ended;
  Start(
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
  Start(
      [&](ResponseWriter& w, Request& r) {
        // "/steady" takes about 8 × 100 = 800 ms in total against a limit of 300 ms, but pauses
        // only 100 ms at a time. "/stalls" pauses 700 ms after its first piece and so exceeds the
        // limit in a single gap.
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
  // Eight times the five bytes of "piece", so nothing was cut.
  EXPECT_EQ(r->body.size(), 40u);
  // A pause longer than the limit cuts it.
  Conn d(port_);
  ASSERT_TRUE(d.SendRequest("GET", "/stalls"));
  auto start = Clock::now();
  EXPECT_TRUE(d.ClosedWithin(3s));
  // Left alone, the "/stalls" handler would take 2 × 700 = 1400 ms, so an earlier close must come
  // from the limit and not from the handler ending.
  EXPECT_LT(Clock::now() - start, 1400ms);
}

TEST_F(HttpServerTest, AHandlerMayMoveItsWriteDeadline) {
  HttpOptions opts;
  opts.write_timeout = 100ms;
  Start(
      [&](ResponseWriter& w, Request&) {
        // Must be set before the sleep: the 300 ms pause is longer than the configured 100 ms
        // limit, which would otherwise cut the reply.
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
  Start([&](ResponseWriter&, Request& r) {
    started.count_down();
    ended.set_value(WaitDone(r.ctx, 5s));
  });
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  // Without this wait the client could close before the handler had started, and the test would
  // not show a running handler being told.
  started.wait();
  c.Close();
  EXPECT_TRUE(ended.get_future().get());
}

TEST_F(HttpServerTest, ABlockedHandlerStallsNoOtherRequest) {
  Gate release;
  std::latch blocked(1);
  Start([&](ResponseWriter& w, Request& r) {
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
    // The 2 s limit is well below the 10 s that the gate can hold "/block", so a server that
    // queued these requests behind it would fail here and not merely be slow.
    auto r = c.Read(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  release.Open();
  EXPECT_TRUE(slow.Read());
}

TEST_F(HttpServerTest, ManyIdleConnectionsDoNotDelayANewOne) {
  Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<Conn>(port_);
    ASSERT_TRUE(c->ok());
    idle.push_back(std::move(c));
  }
  // Half of them have had a request and now wait in keep-alive.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(idle[i]->SendRequest("GET", "/"));
  // Replies are read only after all 500 requests have been sent, so many may be in progress at the
  // same time.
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

TEST_F(HttpServerTest, RequestsPastTheHandlerBoundGet503AndTheServerGoesOn) {
  HttpOptions opts;
  opts.max_handlers = 2;
  opts.io_threads = 2;  // connections take the two I/O threads in turn
  Gate release;
  std::latch blocked(2);
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          blocked.count_down();
          release.Wait();
        }
        (void)w.Write("ok");
      },
      opts);
  std::vector<std::unique_ptr<Conn>> c;
  // The order of opening matters: with two I/O threads taken in turn, connections 0 and 2 share
  // one and 1 and 3 share the other. The indexes used below rely on this.
  for (int i = 0; i < 4; ++i) c.push_back(std::make_unique<Conn>(port_));
  // Both handlers run on the first I/O thread's pool.
  ASSERT_TRUE(c[0]->SendRequest("GET", "/block"));
  ASSERT_TRUE(c[2]->SendRequest("GET", "/block"));
  // Both handler slots must be taken before the next requests go out, otherwise one of those could
  // still be accepted.
  blocked.wait();
  for (int i : {1, 3}) {
    ASSERT_TRUE(c[i]->SendRequest("GET", "/page"));
    auto r = c[i]->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "503 Service Unavailable: too many requests at once\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    // Unlike the 413 and 400 replies, a 503 leaves the connection open, and the last loop reuses
    // it.
    EXPECT_NE(r->header("Connection"), "close");
  }
  release.Open();
  for (int i : {0, 2}) {
    auto r = c[i]->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  // The refused connections are still usable; their requests now run on
  // the idle threads of the other I/O thread's pool.
  for (int i : {1, 3}) {
    ASSERT_TRUE(c[i]->SendRequest("GET", "/page"));
    auto r = c[i]->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  std::lock_guard<std::mutex> l(lines_mu_);
  ASSERT_EQ(lines_.size(), 1u) << "one record for a burst of refusals";
  EXPECT_NE(lines_[0].find("level=WARN msg=\"http handler limit reached, answering 503\" "
                           "max_handlers=2"),
            std::string::npos)
      << lines_[0];
}

TEST_F(HttpServerTest, AThreadTheSystemWillNotCreateGets503) {
  Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Conn c(port_);
  {
    // Created after Start and the connection, because Start needs a new thread itself. The inner
    // braces end its effect, so the second request can get a thread again.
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

TEST_F(HttpServerTest, HeadersUpToOneMiBAreRead) {
  Start([](ResponseWriter& w, Request& r) {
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
  // The cookie value alone fills 1 MiB, so its name and the request line push the total over.
  ASSERT_TRUE(d.SendRequest("GET", "/", "", "Cookie: " + std::string(1 << 20, 'c') + "\r\n"));
  auto big = d.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
  EXPECT_TRUE(d.ClosedWithin(3s));
}

TEST_F(HttpServerTest, AFailingHandlerCostsOnlyItsConnection) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    (void)w.Write("ok");
  });
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/throw"));
  // The exception leaves the client without a reply, not with an error status; the message appears
  // only in the log.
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

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  Gate release;
  std::latch started(1);
  Start([&](ResponseWriter& w, Request& r) {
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

  // Shutdown blocks while "/slow" is running, so it needs its own thread; the test has to open the
  // gate in the meantime.
  auto shutdown = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    Status st = server_->Shutdown(ctx);
    cancel();
    return st;
  });
  EXPECT_TRUE(idle.ClosedWithin(2s));
  // Still waiting after 200 ms, although the idle connection is gone: the active request is what
  // holds it.
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
  // New connections are no longer taken.
  Conn late(port_);
  // The refusal may show at any of three stages: the connection fails, the send fails, or no reply
  // arrives within a second.
  EXPECT_TRUE(!late.ok() || !late.SendRequest("GET", "/") || !late.Read(1s));
  release.Open();
  auto r = active.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(shutdown.get());
  // The join makes served_ readable. Serve reports an error even after an orderly shutdown, and
  // resetting server_ afterwards makes TearDown return early.
  serving_.join();
  EXPECT_EQ(served_.error().message(), "http: Server closed");
  server_.reset();
}

TEST_F(HttpServerTest, ShutdownGivesUpAtItsDeadline) {
  Gate release;
  std::latch started(1);
  Start([&](ResponseWriter& w, Request&) {
    started.count_down();
    release.Wait();
    (void)w.Write("late");
  });
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  started.wait();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = Clock::now();
  Status st = server_->Shutdown(ctx);
  cancel();
  // The lower bound shows that Shutdown used its whole allowance before giving up, with 10 ms of
  // slack.
  EXPECT_GE(Clock::now() - start, 190ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsDeadline());
  // The request was not interrupted: it still completes.
  release.Open();
  // The server still exists after the failed Shutdown, so the handler can finish its reply, and
  // TearDown later calls Shutdown a second time.
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
}

TEST(HttpServerListenTest, ReportsAnAddressInUse) {
  HttpServer first(
      {}, [](ResponseWriter&, Request&) {}, nullptr);
  // Listening alone is enough to hold the port; Serve is not needed for the second bind to fail.
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  HttpServer second(
      {}, [](ResponseWriter&, Request&) {}, nullptr);
  std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  Status st = second.Listen(addr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": bind: Address already in use");
  // An address without a port is refused, and so is a host that cannot be resolved; the .invalid
  // domain is reserved for names that do not exist.
  EXPECT_FALSE(second.Listen("127.0.0.1"));
  EXPECT_FALSE(second.Listen("no-such-host.invalid:80"));
}

TEST(HttpServerListenTest, AnEmptyHostListensOnEveryInterface) {
  HttpServer s(
      {}, [](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, nullptr);
  ASSERT_TRUE(s.Listen(":0"));
  std::thread t([&] { (void)s.Serve(); });
  Conn c(s.Port());
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // Shutdown comes before the join, since t runs until Serve returns.
  EXPECT_TRUE(s.Shutdown(Context::Background()));
  t.join();
}

}  // namespace
}  // namespace quillery::server
