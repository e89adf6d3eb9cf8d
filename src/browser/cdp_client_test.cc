/*
 * Exercises the DevTools client over real sockets against a scripted service that runs as a
 * separate process. The tests steer that service with posts to its control paths, open a session
 * or fetch content through a client, and then read back what the service recorded. Since it
 * records on its own side, checks on a connection's end have to poll. Most tests share one process
 * that is reset before each of them; the TLS tests start their own process with a certificate made
 * on the spot. Error texts are compared closely because each layer adds its own prefix to them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "browser/browser_client.h"
#include "browser/cdp_internal.h"
#include "browser/test_helpers.h"
#include "testutil/fake_process.h"

namespace quillery::browser {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::GetJSON;
using testing::Post;
using testing::StartsWithText;

// The process lives for the whole suite and SetUp() resets it, so index 0 in its "devtools" record
// means the first connection of the current test.
class CDPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new testutil::FakeProcess("browserless.py"); }
  static void TearDownTestSuite() { testing::StopFakes({&service_}); }
  void SetUp() override { testing::ResetFakes({service_}); }

  // Fetches a new snapshot on every call; a polling lambda must call it again and not hold on to
  // an earlier result.
  static Json requests() { return GetJSON(service_->url() + "/_requests"); }
  // `max` bounds the sessions a client holds at once: with 1, a single held session fills the
  // gate.
  static Config testConfig(std::string token = "", int64_t max = 5) {
    return Config{service_->url(), std::move(token), {}, max};
  }
  // Runs fn in a session of a fresh client and returns the session's result.
  static Status openSession(const CDPSessionFunc& fn, const Context& ctx = Context::Background()) {
    // The temporary client lives until the end of this full expression, so it outlasts the session
    // it runs.
    return NewCDPClient(testConfig())->CDPSession(ctx, "http://page.example/p", fn);
  }

  static testutil::FakeProcess* service_;
};
testutil::FakeProcess* CDPClientTest::service_ = nullptr;

TEST_F(CDPClientTest, CommandsGetTheirRepliesPastEventsAndNoise) {
  auto client = NewCDPClient(testConfig());
  EXPECT_EQ(client->Strategy(), "cdp");
  const std::string page = "http://page.example/b?x=1&y=2";
  // Two sessions of one client must give two connections. The id counter belongs to the
  // connection, so both records are expected to hold ids starting at 1 again.
  for (int session = 0; session < 2; ++session) {
    auto st = client->CDPSession(Context::Background(), page, [&](const Context& ctx, CDPConn& c) {
      auto first = c.Send(ctx, "Page.navigate", Json{{"url", "http://x/"}});
      EXPECT_TRUE(first.has_value()) << first.error().message();
      // The failed expectation is already recorded; returning success here only keeps the lines
      // below from reading an empty result.
      if (!first) return Status();
      EXPECT_EQ((*first)["method"], "Page.navigate");
      EXPECT_EQ((*first)["params"]["url"], "http://x/");
      EXPECT_EQ((*first)["url"], page);

      // Null params are left out of the request, and a reply without a result counts as success
      // with a null value.
      auto none = c.Send(ctx, "Fake.noResult", nullptr);
      EXPECT_TRUE(none.has_value() && none->is_null());
      // An error reply fails only this command. It does not mark the connection as broken, so the
      // sends after it still work.
      auto err = c.Send(ctx, "Fake.error", Json::object());
      EXPECT_EQ(err.error().message(), "cdp error -32601: no such method");
      // The read path ignores the message type, so a reply that arrives as binary is parsed like a
      // text one.
      auto binary = c.Send(ctx, "Fake.binary", nullptr);
      EXPECT_TRUE(binary.has_value() && (*binary)["method"] == "Fake.binary");
      // Draws from the same counter as Send(), which is why this fifth command carries id 5.
      auto scoped = c.SendToSession(ctx, "S1", "Runtime.evaluate", nullptr);
      EXPECT_TRUE(scoped.has_value() && (*scoped)["sessionId"] == "S1");
      return Status();
    });
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  // The stand-in notes the end of a connection on its own thread.
  EXPECT_TRUE(Eventually([] {
    // One snapshot serves all three checks, and the size is tested first so that the indexing
    // stays within the array.
    auto c = requests()["devtools"];
    return c.size() == 2 && c[0]["ended"] == true && c[1]["ended"] == true;
  }));
  auto conns = requests()["devtools"];
  ASSERT_EQ(conns.size(), 2u);
  for (const auto& conn : conns) {
    // The page address goes into the query as it is, with its own ? and & not escaped.
    EXPECT_EQ(conn["target"], "/devtools/browser?url=" + page);
    ASSERT_EQ(conn["messages"].size(), 5u);
    // Messages are compared as raw text, so key order counts too, and so does the absence of
    // "params" for null and for an empty object.
    EXPECT_EQ(conn["messages"][0],
              R"({"id":1,"method":"Page.navigate","params":{"url":"http://x/"}})");
    EXPECT_EQ(conn["messages"][1], R"({"id":2,"method":"Fake.noResult"})");
    EXPECT_EQ(conn["messages"][2], R"({"id":3,"method":"Fake.error"})");
    EXPECT_EQ(conn["messages"][4], R"({"id":5,"method":"Runtime.evaluate","sessionId":"S1"})");
    EXPECT_TRUE(conn["ended"]);
    // Both Close() and the destructor of the connection close the TCP socket directly and send no
    // WebSocket close frame.
    EXPECT_FALSE(conn["close_frame"]) << "closed without a close handshake";
  }
}

TEST_F(CDPClientTest, SessionResultIsReturnedUnchanged) {
  auto st = openSession([](const Context&, CDPConn&) -> Status {
    // %w keeps the cancellation inside the new error, so IsCanceled() still holds although the
    // text has changed.
    return Fail(Errorf("session step: %w", CanceledError()));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "session step: context canceled");
  EXPECT_TRUE(st.error().IsCanceled());
  EXPECT_TRUE(Eventually([] { return requests()["devtools"][0]["ended"] == true; }));

  auto marshal = openSession([](const Context& ctx, CDPConn& c) -> Status {
    // Params must be null or an object. The check comes before the write, so nothing of this
    // command reaches the wire, though its id is used up.
    auto r = c.Send(ctx, "X.y", Json::array({1}));
    if (!r) return Fail(r.error());
    return {};
  });
  EXPECT_EQ(marshal.error().message(), "cdp send: marshal: params must be a JSON object");
}

TEST_F(CDPClientTest, TokenInAddressAndMaskedInErrors) {
  auto client = NewCDPClient(testConfig("sek"));
  ASSERT_TRUE(client->CDPSession(Context::Background(), "p",
                                 [](const Context&, CDPConn&) { return Status(); }));
  // The stand-in records the connection on its own thread.
  EXPECT_TRUE(Eventually([] {
    return requests()["devtools"][0]["target"] == "/devtools/browser?token=sek&url=p";
  })) << requests()["devtools"].dump();

  // Nothing is expected to listen on port 1, so the connect fails and the error has to quote the
  // address.
  auto refused = NewCDPClient(Config{"http://127.0.0.1:1", "sek", {}, 1});
  auto st = refused->CDPSession(Context::Background(), "p", [](const Context&, CDPConn&) {
    ADD_FAILURE() << "no session without a connection";
    return Status();
  });
  ASSERT_FALSE(st.has_value());
  // What follows the prefix is the system's own connect error, so only the start is compared.
  EXPECT_TRUE(StartsWithText(st.error().message(),
                             "cdp: dial ws://127.0.0.1:1/devtools/browser?token=***&url=p: "))
      << st.error().message();
  EXPECT_EQ(st.error().message().find("sek&"), std::string::npos);
}

TEST_F(CDPClientTest, DeadlineAndCancellationEndAWaitingSend) {
  {
    // The 200 ms also cover the dial, which must finish within them for the error to come from the
    // read.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto start = std::chrono::steady_clock::now();
    auto st = openSession(
        [](const Context& c, CDPConn& conn) -> Status {
          auto r = conn.Send(c, "Fake.silent", nullptr);
          if (!r) return Fail(r.error());
          return {};
        },
        ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "cdp send: read: context deadline exceeded");
    EXPECT_TRUE(st.error().IsDeadline());
    cancel();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancels from a second thread while Send() waits. The context's callback only posts to the
    // connection's io_context, so the socket is still cancelled on the thread that drives it.
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    auto st = openSession(
        [](const Context& c, CDPConn& conn) -> Status {
          auto r = conn.Send(c, "Fake.silent", nullptr);
          if (!r) return Fail(r.error());
          return {};
        },
        ctx);
    // Joined before the assertions, because a fatal one returns at once and destroying a joinable
    // std::thread ends the program.
    t.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "cdp send: read: context canceled");
    EXPECT_TRUE(st.error().IsCanceled());
  }
  {
    auto st = openSession([](const Context& c, CDPConn& conn) -> Status {
      // Here the peer ends the wait, not the context, so the text after the prefix is the
      // library's and is not compared.
      auto r = conn.Send(c, "Fake.close", nullptr);
      if (!r) return Fail(r.error());
      return {};
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(StartsWithText(st.error().message(), "cdp send: read: ")) << st.error().message();
  }
}

TEST_F(CDPClientTest, DialFailures) {
  auto noop = [](const Context&, CDPConn&) { return Status(); };
  const std::string addr = "ws://" + service_->url().substr(7) + "/devtools/browser?url=p";

  Post(service_->url() + "/_fault", R"({"status":403,"body":"no"})");
  auto declined = NewCDPClient(testConfig())->CDPSession(Context::Background(), "p", noop);
  EXPECT_EQ(declined.error().message(),
            "cdp: dial " + addr + ": websocket: bad handshake (status 403)");

  Post(service_->url() + "/_fault", R"({"delay_ms":2000,"status":500})");
  DialOptions quick;
  // The dial is bounded by the earlier of this timeout and the context's deadline, and the earlier
  // one also picks the error text. The background context sets no deadline, so the handshake text
  // is expected.
  quick.handshake_timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto slow =
      NewCDPClientWithDial(testConfig(), quick)->CDPSession(Context::Background(), "p", noop);
  // The limit lies below the 2000 ms delay, which shows that the dial did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(slow.error().message(), "cdp: dial " + addr + ": handshake timed out");

  // No new fault is posted: this step relies on the 2000 ms delay still being in force. Now the
  // context's 100 ms end first, so its own error is expected.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto bounded = NewCDPClient(testConfig())->CDPSession(ctx, "p", noop);
  EXPECT_EQ(bounded.error().message(), "cdp: dial " + addr + ": context deadline exceeded");
  EXPECT_TRUE(bounded.error().IsDeadline());
  cancel();
}

TEST_F(CDPClientTest, ThroughAConnectTunnel) {
  DialOptions via;
  // The service acts as proxy and as target at once. A proxy set here takes the place of the
  // lookup in the environment.
  via.proxy = service_->url();
  auto st =
      NewCDPClientWithDial(testConfig(), via)
          ->CDPSession(Context::Background(), "p", [](const Context& ctx, CDPConn& c) -> Status {
            auto r = c.Send(ctx, "Browser.getVersion", nullptr);
            if (!r) return Fail(r.error());
            return {};
          });
  EXPECT_TRUE(st.has_value()) << st.error().message();
  auto got = requests();
  ASSERT_EQ(got["connects"].size(), 1u);
  // The CONNECT request names the target as host and port, without a scheme.
  EXPECT_EQ(got["connects"][0], service_->url().substr(7));
  EXPECT_EQ(got["devtools"][0]["messages"].size(), 1u);
}

TEST_F(CDPClientTest, GetContentNamesTheStepThatFailed) {
  // The scripted stand-in echoes every command, so the first step finds no
  // target in its reply.
  ContentRequest req;
  req.URL = "http://page.example/c";
  auto r = NewCDPClient(testConfig())->GetContent(Context::Background(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cdp: create target: no targetId in the reply");
  auto conns = requests()["devtools"];
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]["target"], "/devtools/browser?url=http://page.example/c");
  // The first command opens a blank target; at this point the page's address appears only in the
  // connection's query.
  EXPECT_EQ(conns[0]["messages"][0],
            R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank"}})");

  // A deadline that passes in the first step is the caller's own.
  Post(service_->url() + "/_reset");
  // The 150 ms already run while the fault is posted; the 1000 ms delay outlasts whatever is left
  // of them.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
  Post(service_->url() + "/_fault", R"({"delay_ms":1000})");
  auto late = NewCDPClient(testConfig())->GetContent(ctx, req);
  cancel();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().IsDeadline()) << late.error().message();
}

TEST_F(CDPClientTest, BadRequestsFailBeforeAnyConnection) {
  auto client = NewCDPClient(testConfig("", 1));
  std::promise<void> release;
  auto released = release.get_future().share();
  // Occupies the client's only slot by blocking inside the session until `release` is set.
  std::thread holder([&] {
    EXPECT_TRUE(client->CDPSession(Context::Background(), "held", [&](const Context&, CDPConn&) {
      released.wait();
      return Status();
    }));
  });
  // Without this wait the cases could run before the slot is taken and would prove nothing about
  // the gate.
  ASSERT_TRUE(Eventually([] { return requests()["devtools"].size() == 1; }));
  struct Case {
    std::vector<std::string> reject;
    std::string wait_until;
    std::string want;
  };
  // In the first case "image" is accepted and only the unknown name is reported. The second
  // rejects no types, so the check gets as far as waitUntil.
  const Case cases[] = {
      {{"image", "pictures"}, "", R"(cdp: reject resource types: unknown type "pictures")"},
      {{}, "networkidle9", R"(cdp: navigate http://p/: unknown waitUntil "networkidle9")"},
  };
  for (const auto& c : cases) {
    ContentRequest req;
    req.URL = "http://p/";
    req.RejectResourceTypes = c.reject;
    req.GotoOptions = GotoOptions{1000, c.wait_until};
    // The gate is full: an answer at all shows that no slot was asked for.
    auto r = client->GetContent(Context::Background(), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Must come before the join, since the holder's session returns only once the future is ready.
  release.set_value();
  holder.join();
  EXPECT_EQ(requests()["devtools"].size(), 1u);
}

TEST_F(CDPClientTest, LocalChromiumEndpointFromJsonVersion) {
  struct Case {
    Json version;  // what /json/version answers; null: 404
    std::string token;
    std::string want;  // the address the client opened
  };
  // The id is used only when the address is a string with a plain id after /devtools/browser/. A
  // missing path, dot segments, a number or an array all lead to the other form, the only one that
  // carries the url parameter.
  const std::vector<Case> cases = {
      // Only the id is taken; the host stays the configured one.
      {Json{{"Browser", "Chrome/1"},
            {"webSocketDebuggerUrl", "ws://10.9.8.7:9222/devtools/browser/ab-12"}},
       "", "/devtools/browser/ab-12"},
      {Json{{"webSocketDebuggerUrl", "ws://127.0.0.1:9/devtools/browser/ab-12"}}, "sek",
       "/devtools/browser/ab-12?token=sek"},
      // Anything else is Browserless.
      {nullptr, "", "/devtools/browser?url=p"},
      {Json{{"webSocketDebuggerUrl", "ws://localhost:3000"}}, "sek",
       "/devtools/browser?token=sek&url=p"},
      {Json{{"webSocketDebuggerUrl", "ws://h/devtools/browser/a/../../json"}}, "",
       "/devtools/browser?url=p"},
      {Json{{"webSocketDebuggerUrl", 7}}, "", "/devtools/browser?url=p"},
      {Json::array({1}), "", "/devtools/browser?url=p"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's connection, so that size 1 and index 0 below refer to this case.
    Post(service_->url() + "/_reset");
    Post(service_->url() + "/_version", c.version.dump());
    auto st = NewCDPClient(testConfig(c.token))
                  ->CDPSession(Context::Background(), "p",
                               [](const Context&, CDPConn&) { return Status(); });
    EXPECT_TRUE(st.has_value()) << st.error().message();
    EXPECT_TRUE(Eventually([] { return requests()["devtools"].size() == 1; }));
    EXPECT_EQ(requests()["devtools"][0]["target"], c.want) << c.version.dump();
  }
}

class CDPOverTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::MakeTempDir();
    // The certificate is self-signed, so the same file can serve as the CA file. The
    // subjectAltName entry is needed because OpenSSL matches an IP address against such entries
    // and not against the common name.
    auto r = testutil::RunCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048",
                                   "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                   "subjectAltName=IP:127.0.0.1", "-keyout", dir_ + "/key.pem",
                                   "-out", dir_ + "/cert.pem"});
    // TearDown() still runs after a skip; `service_` is then null, and resetting it does nothing.
    if (r.status != 0) GTEST_SKIP() << "openssl could not make a certificate: " << r.err;
    service_ = std::make_unique<testutil::FakeProcess>(
        "browserless.py",
        std::vector<std::string>{"--tls-cert", dir_ + "/cert.pem", "--tls-key", dir_ + "/key.pem"});
    ASSERT_TRUE(service_->ok());
  }
  void TearDown() override {
    // The process goes first, as its certificate and key lie in the directory removed next.
    service_.reset();
    testutil::RemoveTree(dir_);
  }

  Status run(const std::string& host, const std::string& ca) {
    DialOptions opts;
    // A CA file is added to the default verify paths and does not replace them.
    opts.ca_file = ca;
    Config cfg{"https://" + host + ":" + std::to_string(service_->port()), "", {}, 1};
    return NewCDPClientWithDial(cfg, opts)->CDPSession(
        Context::Background(), "p", [](const Context& ctx, CDPConn& c) -> Status {
          auto r = c.Send(ctx, "Browser.getVersion", nullptr);
          if (!r) return Fail(r.error());
          return {};
        });
  }

  std::string dir_;
  std::unique_ptr<testutil::FakeProcess> service_;
};

TEST_F(CDPOverTLSTest, VerifiesTheCertificate) {
  auto trusted = run("127.0.0.1", dir_ + "/cert.pem");
  EXPECT_TRUE(trusted.has_value()) << trusted.error().message();

  auto untrusted = run("127.0.0.1", "");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
      << untrusted.error().message();

  // The certificate names 127.0.0.1, not localhost.
  auto wrong_name = run("localhost", dir_ + "/cert.pem");
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_NE(wrong_name.error().message().find("certificate verify failed"), std::string::npos)
      << wrong_name.error().message();
}

}  // namespace
}  // namespace quillery::browser
