// Drives a real headless Chromium: CDPSession with commands of the test's
// own, and GetContent against the stand-in site, both at Chromium's own
// endpoint and behind a Browserless-style address (the Browserless stand-in
// in forwarding mode puts /devtools/browser?url=... in front of Chromium).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/context.h"
#include "browser/browser_client.h"
#include "browser/http_transport.h"
#include "browser/test_chromium.h"
#include "browser/test_helpers.h"
#include "testutil/fake_process.h"

namespace quillery::browser {
namespace {

using namespace std::chrono_literals;
using testing::Chromium;
using testing::Eventually;
using testing::GetJSON;
using testing::Post;
using testing::StartsWithText;
using testutil::FakeProcess;

// request() puts this list into each ContentRequest. Neither documents nor scripts are in it, so a
// page and its scripts still load. The zero counts for /static/ and /covers/ in the tests below
// rest on the stylesheet and image entries.
const std::vector<std::string> kRejected = {
    "cspviolationreport", "eventsource", "fedcm",    "font", "image",
    "manifest",           "media",       "other",    "ping", "signedexchange",
    "stylesheet",         "texttrack",   "websocket"};

// Despite the name it never aborts: a good result passes through, and a failed one comes back as a
// new error that reads "attach: ..." for the label "attach" and is built with the first error
// behind it. Callers still have to check what they get.
Result<Json> must(Result<Json> r, const char* what) {
  if (!r) return Fail(Error(std::string(what) + ": " + r.error().message(), r.error()));
  return r;
}

// A session body that sends nothing and succeeds, so the outcome of a CDPSession run with it tells
// only whether the session itself could be had.
Status noop(const Context&, CDPConn&) { return {}; }

// A loopback port that nothing listens on (just now).
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address leaves sin_port at 0, which makes the kernel choose a free port. There is
  // no listen(), and the socket is closed before the port is returned, so a connection to it is
  // refused unless another process takes the port in between.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The chosen port is known only to the kernel until it is read back here, in network byte order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class ChromiumTest : public ::testing::Test {
 protected:
  // The order matters: the directory comes before Chromium and the site's config, and Chromium
  // before the forwarder, which needs its endpoint as an argument. Without a Chromium binary only
  // binary_ is set and the other pointers stay null.
  static void SetUpTestSuite() {
    binary_ = new std::string(testing::FindChromium());
    if (binary_->empty()) return;
    dir_ = new std::string(testutil::MakeTempDir());
    chromium_ = new Chromium(*binary_, *dir_);
    std::ofstream(*dir_ + "/site.json")
        << R"({"books": [{"slug": "tale", "chapters": 12}], "chapter_paragraphs": 40})";
    site_ = new FakeProcess("source_site.py", {"--config", *dir_ + "/site.json"});
    pages_ = new FakeProcess("page_server.py");
    const std::string endpoint = chromium_->BrowserEndpoint();
    // Without an endpoint forwarder_ stays null, and SetUp turns that into a failed assertion for
    // each test.
    if (!endpoint.empty()) {
      forwarder_ = new FakeProcess("browserless.py", {"--forward-devtools", endpoint});
    }
  }
  // Runs after a suite that was skipped too, where most pointers are null: delete accepts that,
  // but dir_ is dereferenced and needs the check. The processes go before the directory, because
  // Chromium was given it to work in.
  static void TearDownTestSuite() {
    delete forwarder_;
    delete pages_;
    delete site_;
    delete chromium_;
    if (dir_ != nullptr) testutil::RemoveTree(*dir_);
    delete dir_;
    delete binary_;
    forwarder_ = pages_ = site_ = nullptr;
    chromium_ = nullptr;
    dir_ = binary_ = nullptr;
  }
  // The check for the binary has to come first, as the pointers used further down are null without
  // it. A failed assertion here keeps the test body from running.
  void SetUp() override {
    if (binary_->empty())
      GTEST_SKIP() << "chromium is not installed; skipping the real-browser test";
    ASSERT_GT(chromium_->WaitForPort(), 0)
        << "chromium did not open its DevTools port; see " << *dir_;
    ASSERT_TRUE(site_->ok());
    ASSERT_TRUE(pages_->ok());
    ASSERT_TRUE(forwarder_ != nullptr && forwarder_->ok());
    // An empty rule list drops the faults of the test before; the two resets that follow matter
    // because tests compare exact request counts.
    Post(site_->url() + "/_admin/faults", "[]");
    Post(site_->url() + "/_admin/reset");
    Post(forwarder_->url() + "/_reset");
  }

  // Chromium's own endpoint, or the Browserless-style one in front of it.
  static std::string address(bool local) {
    return local ? chromium_->BaseURL() : forwarder_->url();
  }
  static std::string pageRequest(const std::string& path) { return site_->url() + path; }
  // What the adapter asks for a chapter page.
  static ContentRequest request(const std::string& url, std::string selector = "#content",
                                int64_t timeout = 5000) {
    // The defaults suit a chapter page: wait up to 5000 ms for #content and up to 60000 ms for the
    // navigation. An empty selector leaves WaitFor unset, so that no wait for an element is asked
    // for.
    ContentRequest r;
    r.URL = url;
    if (!selector.empty()) r.WaitFor = WaitForSelector{selector, timeout};
    r.RejectResourceTypes = kRejected;
    r.GotoOptions = GotoOptions{60000, ""};
    return r;
  }
  static void faults(const std::string& rules) { Post(site_->url() + "/_admin/faults", rules); }
  // Requests the site counted whose path holds the text.
  static int64_t counted(const std::string& part) {
    Json stats = GetJSON(site_->url() + "/_admin/stats");
    int64_t n = 0;
    for (auto it = stats["paths"].begin(); it != stats["paths"].end(); ++it) {
      // The match is by substring and sums over paths: "/book/tale" also takes in
      // "/book/tale/chapter-3". A text such as "chapter-1" would count chapter-10 as well.
      if (it.key().find(part) != std::string::npos) n += it.value().get<int64_t>();
    }
    return n;
  }
  // Chromium's list of targets. (Its DevTools server keeps connections
  // open, so a client that reads to the end of the stream would wait.)
  static Json targets(const std::string& base) {
    HttpTransport http(TransportOptions{10s, std::nullopt});
    HttpExchange x;
    x.method = "GET";
    x.url = base + "/json/list";
    auto r = http.Do(Context::Background(), x);
    // A request that fails and a body that does not parse both end as a null Json.
    auto j = r ? ParseJSON(r->body) : Result<Json>(Fail("no answer"));
    return j ? *j : Json();
  }
  // Page targets open in the browser that show a page of the site.
  static size_t sitePagesOpen(const std::string& base) {
    size_t n = 0;
    for (const auto& t : targets(base)) {
      // The test on the address leaves out tabs that belong to no fetch, such as a blank one. The
      // defaults of value() let a target without one of the keys pass as a non-match instead of
      // throwing.
      if (t.value("type", "") == "page" && StartsWithText(t.value("url", ""), site_->url())) ++n;
    }
    return n;
  }
  // Whether the client's slot came back: a session gets one at once.
  static bool slotFree(BrowserClient& client) {
    // With a client of one slot, a slot still held makes the session wait until these 10 s are
    // over, and the result is false. The session also has to connect, so this is of use only while
    // the browser is alive.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto st = client.CDPSession(ctx, "free", noop);
    cancel();
    return st.has_value();
  }

  // Owned by SetUpTestSuite and TearDownTestSuite. They are plain pointers, so nothing is started
  // or destroyed outside those two calls.
  static std::string* binary_;
  static std::string* dir_;
  static Chromium* chromium_;
  static FakeProcess* site_;
  static FakeProcess* pages_;
  static FakeProcess* forwarder_;
};
std::string* ChromiumTest::binary_ = nullptr;
std::string* ChromiumTest::dir_ = nullptr;
Chromium* ChromiumTest::chromium_ = nullptr;
FakeProcess* ChromiumTest::site_ = nullptr;
FakeProcess* ChromiumTest::pages_ = nullptr;
FakeProcess* ChromiumTest::forwarder_ = nullptr;

// Goes through the steps of a fetch by hand, over the forwarder: open a tab, attach to it,
// navigate, poll until loaded, read the HTML, close the tab. Each failure returns early with a
// label naming its step, which then shows in the assertion after the session.
TEST_F(ChromiumTest, SessionReadsAPageThroughDevTools) {
  const std::string page = pages_->url() + "/gzip";
  std::string html;
  auto client = NewCDPClient(Config{forwarder_->url(), "", {}, 1});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto st = client->CDPSession(ctx, page, [&](const Context& c, CDPConn& conn) -> Status {
    auto target =
        must(conn.Send(c, "Target.createTarget", Json{{"url", "about:blank"}}), "create target");
    if (!target) return Fail(target.error());
    const std::string target_id = (*target)["targetId"].get<std::string>();
    // With flatten set, commands for the tab travel over this same connection, marked with the
    // returned sessionId. That is the id SendToSession needs below.
    auto attached = must(
        conn.Send(c, "Target.attachToTarget", Json{{"targetId", target_id}, {"flatten", true}}),
        "attach");
    if (!attached) return Fail(attached.error());
    const std::string session = (*attached)["sessionId"].get<std::string>();
    auto nav =
        must(conn.SendToSession(c, session, "Page.navigate", Json{{"url", page}}), "navigate");
    if (!nav) return Fail(nav.error());
    // Events are passed over by Send, so wait for the load by asking.
    for (int i = 0; i < 200; ++i) {
      // The address is part of the expression because the blank page the tab starts with is itself
      // "complete". "about:blank complete" does not match, so the loop goes on until the new page
      // is both current and loaded.
      auto state =
          must(conn.SendToSession(c, session, "Runtime.evaluate",
                                  Json{{"expression", "location.href + ' ' + document.readyState"},
                                       {"returnByValue", true}}),
               "ready state");
      if (!state) return Fail(state.error());
      if ((*state)["result"]["value"] == page + " complete") break;
      // 200 rounds of 50 ms give the page at least 10 s. If it never gets there the loop just
      // ends, and the comparison of the HTML at the end of the test fails.
      std::this_thread::sleep_for(50ms);
    }
    auto outer = must(conn.SendToSession(c, session, "Runtime.evaluate",
                                         Json{{"expression", "document.documentElement.outerHTML"},
                                              {"returnByValue", true}}),
                      "evaluate");
    if (!outer) return Fail(outer.error());
    html = (*outer)["result"]["value"].get<std::string>();
    auto closed =
        must(conn.Send(c, "Target.closeTarget", Json{{"targetId", target_id}}), "close target");
    if (!closed) return Fail(closed.error());
    return {};
  });
  cancel();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto seen = GetJSON(forwarder_->url() + "/_requests");
  ASSERT_EQ(seen["devtools"].size(), 1u);
  // The forwarder records the request target, which shows that the session's page address went
  // into the url parameter unescaped.
  EXPECT_EQ(seen["devtools"][0]["target"], "/devtools/browser?url=" + page);
  EXPECT_EQ(html, "<html><head></head><body>zipped page</body></html>");
}

// Fetches a book page and a chapter page by each of the two addresses, then judges by the site's
// own counters what the browser asked for. A last fetch with nothing rejected shows that those
// counters do move.
TEST_F(ChromiumTest, GetContentReadsThePageWithoutImagesOrStylesheets) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "Chromium's own endpoint" : "Browserless-style address");
    // Clears only the forwarder's record, so each round sees its own connections. The site's
    // counters run on through both rounds and are checked after the loop.
    Post(forwarder_->url() + "/_reset");
    auto client = NewCDPClient(Config{address(local), "", {}, 2});
    const std::string book = pageRequest("/book/tale");
    auto html = client->GetContent(Context::Background(), request(book, ".novel-title"));
    ASSERT_TRUE(html.has_value()) << html.error().message();
    EXPECT_TRUE(StartsWithText(*html, "<!DOCTYPE html><html lang=\"en\"><head>")) << *html;
    EXPECT_NE(html->find("<h1 class=\"novel-title text2row\">Tale&nbsp;</h1>"), std::string::npos)
        << *html;

    ContentRequest chapter = request(pageRequest("/book/tale/chapter-3"));
    chapter.BestAttempt = true;
    html = client->GetContent(Context::Background(), chapter);
    ASSERT_TRUE(html.has_value()) << html.error().message();
    EXPECT_NE(html->find("<div id=\"content\" class=\"chapter-content\">\n<p>This is chapter 3 of "
                         "tale.</p>"),
              std::string::npos)
        << *html;

    auto seen = GetJSON(forwarder_->url() + "/_requests")["devtools"];
    // Chromium's own address must not pass through the forwarder, so none are seen there. By the
    // other address, each of the two GetContent calls opens one connection.
    if (local) {
      EXPECT_EQ(seen.size(), 0u) << seen.dump();
    } else {
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0]["target"], "/devtools/browser?url=" + book);
    }
  }
  // Two rounds of one book page and one chapter page each: 2 x 2 = 4.
  EXPECT_EQ(counted("/book/tale"), 4);
  EXPECT_EQ(counted("/static/"), 0) << "the stylesheet and the logo are rejected";
  EXPECT_EQ(counted("/covers/"), 0) << "the cover is rejected";

  // The same page without rejected types: the counts above could tell.
  ContentRequest all = request(pageRequest("/book/tale"), ".novel-title");
  all.RejectResourceTypes.clear();
  auto html =
      NewCDPClient(Config{address(true), "", {}, 1})->GetContent(Context::Background(), all);
  ASSERT_TRUE(html.has_value()) << html.error().message();
  // Both counts stood at 0 before this fetch, so they belong to it alone: the stylesheet and the
  // logo make 2, the cover makes 1.
  EXPECT_EQ(counted("/static/"), 2);
  EXPECT_EQ(counted("/covers/"), 1);
}

// Runs each case on one client with a single slot, so a case that kept the slot would also hold up
// the ones after it. Each case starts from the same chapter-1 request and changes only what it is
// about.
TEST_F(ChromiumTest, StepsEndWithinTheirLimitsAndFreeTheSlot) {
  struct Case {
    const char* name;
    std::string faults;  // the site's fault rules
    std::function<void(ContentRequest&)> change;
    std::string want;    // the error text, or "" for a page; a final "*" matches any rest
    // The bound tells a step's own limit from the end of the fault: a navigation limited to 500 ms
    // against a 30 s delay must be over before 8 s.
    double max_seconds;  // well below the 30 s a fault would hold the page
    // For cases that succeed only after a wait. It shows that the time was really spent, such as
    // 0.3 s for a selector limit of 300 ms.
    double min_seconds = 0;
  };
  const std::string ch1 = pageRequest("/book/tale/chapter-1");
  const std::string ch2 = pageRequest("/book/tale/chapter-2");
  const std::string ch3 = pageRequest("/book/tale/chapter-3");
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  const std::vector<Case> cases = {
      {"selector never appears", "[]",
       [&](ContentRequest& r) {
         r.URL = ch1;
         r.WaitFor = WaitForSelector{"#never", 300};
       },
       R"(cdp: wait for selector "#never": not found within 300ms)", 8},
      {"best attempt goes on without the selector", "[]",
       [&](ContentRequest& r) {
         r.URL = ch1;
         r.WaitFor = WaitForSelector{"#never", 300};
         r.BestAttempt = true;
       },
       "", 8, 0.3},
      {"selector that does not parse", "[]",
       [&](ContentRequest& r) {
         r.URL = ch1;
         r.WaitFor = WaitForSelector{"##", 5000};
       },
       R"(cdp: wait for selector "##": SyntaxError*)", 8},
      {"document that never comes", R"([{"path": "chapter-2$", "delay": 30}])",
       [&](ContentRequest& r) {
         r.URL = ch2;
         r.GotoOptions = GotoOptions{500, ""};
       },
       "cdp: navigate " + ch2 + ": timed out after 500ms", 8},
      {"page that never finishes loading",
       R"([{"path": "chapter-3$", "chunk_size": 512, "chunk_delay": 0.5}])",
       [&](ContentRequest& r) {
         r.URL = ch3;
         // The site sends 512 bytes at a time, half a second apart, so the document has begun to
         // arrive but is not finished when the 1000 ms are over. That differs from the case
         // before, where nothing comes at all.
         r.GotoOptions = GotoOptions{1000, ""};
       },
       "cdp: navigate " + ch3 + ": timed out after 1000ms", 8},
      {"best attempt reads the page as far as it came",
       R"([{"path": "chapter-3$", "chunk_size": 512, "chunk_delay": 0.5}])",
       [&](ContentRequest& r) {
         r.URL = ch3;
         r.GotoOptions = GotoOptions{1000, ""};
         // Without a selector the navigation limit is the only wait asked for, which ties the
         // minimum of 1 s to it.
         r.WaitFor.reset();
         r.BestAttempt = true;
       },
       "", 8, 1},
      {"error page", "[]",
       [&](ContentRequest& r) {
         r.URL = pageRequest("/book/tale/no-such-chapter");
         r.WaitFor.reset();
       },
       "cdp: read document: the page answered with status 404", 8},
      {"address that refuses", "[]", [&](ContentRequest& r) { r.URL = refused; },
       "cdp: navigate " + refused + ": net::ERR_CONNECTION_REFUSED", 8},
      {"plain wait after the page", "[]",
       [&](ContentRequest& r) {
         r.URL = ch1;
         r.WaitForTimeout = 400;
       },
       "", 8, 0.4},
  };
  auto client = NewCDPClient(Config{address(true), "", {}, 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Posted anew for each case, so that a delay meant for one does not reach the next.
    faults(c.faults);
    ContentRequest req = request(ch1);
    c.change(req);
    const auto start = Clock::now();
    auto r = client->GetContent(Context::Background(), req);
    const double took = seconds(Clock::now() - start);
    // The empty text has to be ruled out first, since back() may not be called on an empty string.
    // A final "*" is cut off and the rest compared as a prefix, for errors whose ending is the
    // browser's own wording.
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(StartsWithText(*r, "<!DOCTYPE html><html lang=\"en\">")) << *r;
    } else if (c.want.back() == '*') {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(StartsWithText(r.error().message(), c.want.substr(0, c.want.size() - 1)))
          << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_LT(took, c.max_seconds);
    EXPECT_GE(took, c.min_seconds);
    EXPECT_TRUE(slotFree(*client));
  }
  // Each page's tab is closed, whatever became of it.
  EXPECT_TRUE(Eventually([] { return sitePagesOpen(chromium_->BaseURL()) == 0; }))
      << targets(chromium_->BaseURL()).dump();
}

// Cancels a fetch from another thread while the site holds back the document, and checks that it
// returns soon, reports the cancellation under the navigate step, and gives back both slot and
// tab.
TEST_F(ChromiumTest, CancelDuringNavigation) {
  faults(R"([{"path": "chapter-4$", "delay": 30}])");
  auto client = NewCDPClient(Config{address(true), "", {}, 1});
  const std::string url = pageRequest("/book/tale/chapter-4");
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::string> r = Fail("not run");
  // The context is copied into the thread's closure, while r is shared by reference. Only the
  // thread writes r, and it is read here after join(), so no lock is needed.
  std::jthread fetch([&, c = ctx] { r = client->GetContent(c, request(url)); });
  // The site having counted the request proves that the navigation is under way. Cancelling sooner
  // could end the fetch in an earlier step, with another error text.
  EXPECT_TRUE(Eventually([] { return counted("chapter-4") == 1; }));
  const auto start = Clock::now();
  cancel();
  fetch.join();
  // Far below the 30 s delay, so the fetch cannot have ended by the page arriving.
  EXPECT_LT(seconds(Clock::now() - start), 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsCanceled()) << r.error().message();
  EXPECT_TRUE(StartsWithText(r.error().message(), "cdp: navigate " + url + ": "))
      << r.error().message();
  EXPECT_TRUE(slotFree(*client));
  // The cancelled command broke the connection; the tab is closed all the same.
  EXPECT_TRUE(Eventually([] { return sitePagesOpen(chromium_->BaseURL()) == 0; }))
      << targets(chromium_->BaseURL()).dump();
}

// Kills the browser during a navigation and checks that the fetch fails at once with the read
// error, and that the client can still start another session afterwards.
TEST_F(ChromiumTest, BrowserDyingMidSession) {
  const std::string dir = testutil::MakeTempDir();
  {
    // A browser of the test's own, since the shared one has to outlive this test. The inner block
    // ends its life before its directory is removed.
    Chromium doomed(*binary_, dir);
    ASSERT_GT(doomed.WaitForPort(), 0);
    faults(R"([{"path": "chapter-5$", "delay": 30}])");
    auto client = NewCDPClient(Config{doomed.BaseURL(), "", {}, 1});
    const std::string url = pageRequest("/book/tale/chapter-5");
    Result<std::string> r = Fail("not run");
    std::jthread fetch([&] { r = client->GetContent(Context::Background(), request(url)); });
    EXPECT_TRUE(Eventually([] { return counted("chapter-5") == 1; }));
    const auto start = Clock::now();
    doomed.Stop(SIGKILL);
    fetch.join();
    EXPECT_LT(seconds(Clock::now() - start), 5);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(StartsWithText(r.error().message(), "cdp: navigate " + url + ": cdp send: read: "))
        << r.error().message();
    // The slot is back: the next session gets as far as the dial.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    // slotFree would not do here, as no session can succeed with the browser gone. An error from
    // the dial is the proof instead: a session still waiting for the slot would not have got that
    // far.
    auto next = client->CDPSession(ctx, "p", noop);
    cancel();
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(StartsWithText(next.error().message(), "cdp: dial ")) << next.error().message();
  }
  testutil::RemoveTree(dir);
}

// Runs five fetches at once on a client with room for five, and checks that each gets its own page
// back and that no tab is left open.
TEST_F(ChromiumTest, SessionsRunSideBySide) {
  auto client = NewCDPClient(Config{address(false), "", {}, 5});
  std::vector<std::jthread> threads;
  std::vector<Result<std::string>> got(5, Fail("not run"));
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only its own element, and the vector has its full size from the start,
      // so the threads need no lock. The index is captured by value because the loop goes on
      // changing it.
      got[i] =
          client->GetContent(Context::Background(),
                             request(pageRequest("/book/tale/chapter-" + std::to_string(6 + i))));
    });
  }
  // All threads must be done before the results are read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(got[i].has_value()) << got[i].error().message();
    // Thread 0 asked for chapter 6 and thread 4 for chapter 10. Looking for the number in the text
    // would show up replies handed to the wrong session.
    EXPECT_NE(got[i]->find("This is chapter " + std::to_string(6 + i) + " of tale."),
              std::string::npos);
  }
  // One connection for each fetch: sessions that run side by side do not share one.
  EXPECT_EQ(GetJSON(forwarder_->url() + "/_requests")["devtools"].size(), 5u);
  EXPECT_EQ(counted("/static/"), 0);
  EXPECT_TRUE(Eventually([] { return sitePagesOpen(chromium_->BaseURL()) == 0; }))
      << targets(chromium_->BaseURL()).dump();
}

}  // namespace
}  // namespace quillery::browser
