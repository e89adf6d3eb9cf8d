/*
 * Checks the two REST clients end to end against fake processes: one plays the Browserless
 * service, the other serves pages. A test builds a client from a Config that points at the fake
 * service, makes a call, then compares the returned page, data or error text, and often the
 * request the service recorded. Faults sent to the service beforehand make it answer with a chosen
 * status or body, late, or not at all. The fakes are shared by the whole suite and reset before
 * each test, so recorded requests are counted from zero in each one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "browser/browser_client.h"
#include "browser/test_helpers.h"
#include "testutil/fake_process.h"

namespace quillery::browser {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::GetJSON;
using testing::Post;
using testing::StartsWithText;

class RestClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so the fakes' URLs exist by the time a test body calls
  // testConfig or pageRequest.
  static void SetUpTestSuite() {
    service_ = new testutil::FakeProcess("browserless.py");
    pages_ = new testutil::FakeProcess("page_server.py");
  }
  static void TearDownTestSuite() { testing::StopFakes({&service_, &pages_}); }
  void SetUp() override { testing::ResetFakes({service_, pages_}); }

  // Fetches a fresh snapshot on each call, so a value kept in a local does not show requests made
  // after it. Bodies are recorded under the endpoint's name as raw text, and "paths" includes the
  // query string.
  static Json requests() { return GetJSON(service_->url() + "/_requests"); }
  // Tells the service how to answer: "status" and "body" set the reply, "delay_ms" holds it back
  // and "drop" breaks the exchange. An empty object brings back ordinary answers.
  static void fault(const std::string& json) { Post(service_->url() + "/_fault", json); }
  // The max argument ends up as the size of the client's gate; a test that needs calls to queue
  // behind each other passes 1.
  static Config testConfig(std::string token = "", std::chrono::nanoseconds timeout = {},
                           int64_t max = 5) {
    return Config{service_->url(), std::move(token), timeout, max};
  }
  static ContentRequest pageRequest(const std::string& path) {
    ContentRequest r;
    r.URL = pages_->url() + path;
    return r;
  }

  // Static because SetUpTestSuite is static and runs before any fixture object exists.
  static testutil::FakeProcess* service_;
  static testutil::FakeProcess* pages_;
};
testutil::FakeProcess* RestClientTest::service_ = nullptr;
testutil::FakeProcess* RestClientTest::pages_ = nullptr;

TEST_F(RestClientTest, ContentPostsTheRequestAndReturnsThePage) {
  auto client = NewContentClient(testConfig());
  EXPECT_EQ(client->Strategy(), "content");
  auto page = client->GetContent(Context::Background(), pageRequest("/page?size=300"));
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->size(), 300u);

  ContentRequest full = pageRequest("/gzip");
  full.WaitFor = WaitForSelector{"#content", 5000};
  full.BestAttempt = true;
  ASSERT_TRUE(client->GetContent(Context::Background(), full).has_value());

  auto got = requests();
  ASSERT_EQ(got["content"].size(), 2u);
  // The body is compared as text, not as parsed JSON, so this also proves that unset options are
  // left out and, below, that the keys keep their order.
  EXPECT_EQ(got["content"][0], R"({"url":")" + pages_->url() + R"(/page?size=300"})");
  EXPECT_EQ(got["content"][1], R"({"url":")" + pages_->url() +
                                   R"(/gzip","waitForSelector":{"selector":"#content",)"
                                   R"("timeout":5000},"bestAttempt":true})");
  EXPECT_EQ(got["paths"][0], "/content");
  EXPECT_EQ(got["content_types"][0], "application/json");
}

TEST_F(RestClientTest, TokenIsSentButNeverShown) {
  auto client = NewContentClient(testConfig("sekret"));
  ASSERT_TRUE(client->GetContent(Context::Background(), pageRequest("/page?size=5")).has_value());
  // The service has to receive the real token; only texts meant for people carry the mask.
  EXPECT_EQ(requests()["paths"][0], "/content?token=sekret");

  // Nothing is expected to listen on this port, so the call fails in the transport, where the
  // address becomes part of the error text.
  auto refused = NewContentClient(Config{"http://127.0.0.1:1", "sekret", {}, 1});
  auto r = refused->GetContent(Context::Background(), pageRequest("/page"));
  ASSERT_FALSE(r.has_value());
  const std::string& msg = r.error().message();
  EXPECT_TRUE(
      StartsWithText(msg, "content: do request: Post \"http://127.0.0.1:1/content?token=***\": "))
      << msg;
  EXPECT_EQ(msg.find("sekret"), std::string::npos) << msg;
  // A wrapped error can be reached and logged on its own, so a masked outer message is not enough:
  // every link of the cause chain must be free of the token.
  for (const Error* e = &r.error(); e != nullptr; e = e->cause()) {
    EXPECT_EQ(e->message().find("sekret"), std::string::npos) << e->message();
  }
}

// Only status 200 counts as success, so 201 and 204 are failures here just like 500. The 2000 ms
// delay exceeds the client's 300 ms timeout and so ends as a transport error.
TEST_F(RestClientTest, FailuresOfTheService) {
  auto client = NewContentClient(testConfig("", 300ms));
  struct Case {
    std::string fault;
    std::string want;
    // False where the text ends in the transport's own reason, which is not fixed; only the prefix
    // is compared then.
    bool exact;
  };
  // A status without a body still leaves the colon and space at the end of the text. Of the
  // 5000-byte body, 512 bytes are kept.
  const Case cases[] = {
      {R"({"status":500,"body":"browser crashed"})",
       "content: unexpected status 500: browser crashed", true},
      {R"({"status":404})", "content: unexpected status 404: ", true},
      {R"({"status":201,"body":"x"})", "content: unexpected status 201: x", true},
      {R"({"status":204})", "content: unexpected status 204: ", true},
      // Only the start of a long body goes into the text.
      {R"({"status":503,"body":")" + std::string(5000, 'b') + R"("})",
       "content: unexpected status 503: " + std::string(512, 'b'), true},
      {R"({"drop":true})",
       "content: do request: Post \"" + service_->url() + "/content\": ", false},
      {R"({"delay_ms":2000,"status":200})",
       "content: do request: Post \"" + service_->url() + "/content\": ", false},
  };
  for (const auto& c : cases) {
    fault(c.fault);
    auto r = client->GetContent(Context::Background(), pageRequest("/page"));
    ASSERT_FALSE(r.has_value()) << c.fault;
    if (c.exact) {
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      EXPECT_TRUE(StartsWithText(r.error().message(), c.want)) << r.error().message();
    }
  }
  // The address fails the URL check that precedes the exchange, hence "build request" rather than
  // "do request".
  auto bad = NewContentClient(Config{"no base", "", {}, 1});
  auto r = bad->GetContent(Context::Background(), pageRequest("/page"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      StartsWithText(r.error().message(), "content: build request: parse \"no base/content\": "))
      << r.error().message();
}

TEST_F(RestClientTest, SlowServiceFreesTheSlot) {
  // With one slot, a slot still held after the timeout would leave the second call waiting in the
  // gate, and the background Context has no deadline to end that wait.
  auto client = NewContentClient(testConfig("", 200ms, 1));
  fault(R"({"delay_ms":1500,"status":200,"body":"late"})");
  auto r = client->GetContent(Context::Background(), pageRequest("/page"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(StartsWithText(r.error().message(), "content: do request: ")) << r.error().message();
  // Lifts the delay, since the second call runs under the same 200 ms timeout.
  fault("{}");
  EXPECT_TRUE(client->GetContent(Context::Background(), pageRequest("/page?size=7")).has_value());
}

TEST_F(RestClientTest, ScrapeDecodesTheData) {
  auto client = NewScrapeClient(testConfig("t0k"));
  EXPECT_EQ(client->Strategy(), "scrape");
  ScrapeRequest req;
  req.URL = "https://novels.example/book";
  // A timeout of 0 means unset and is left out of the JSON, while 700 is written; the expected
  // body below shows both.
  req.Elements = std::vector<ScrapeElement>{{"h1.title", 0}, {".chapter", 700}};
  auto r = client->ScrapePage(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Extra keys of the result objects (text, html, attributes) are dropped.
  ScrapeResponse want{{{"h1.title", {{"h1.title", 0}}}, {".chapter", {{".chapter", 700}}}}};
  EXPECT_EQ(*r, want);
  auto got = requests();
  EXPECT_EQ(got["paths"][0], "/scrape?token=t0k");
  EXPECT_EQ(got["scrape"][0],
            R"({"url":"https://novels.example/book","elements":[{"selector":"h1.title"},)"
            R"({"selector":".chapter","timeout":700}]})");

  fault(R"({"status":200,"body":"<html>not json"})");
  auto bad = client->ScrapePage(Context::Background(), req);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(StartsWithText(bad.error().message(), "scrape: decode response: json: "))
      << bad.error().message();

  // ScrapePage takes an answer without "data" as an empty result, whereas GetContent of the same
  // client reports an error for it.
  fault(R"({"status":200,"body":"{\"other\":[1]}"})");
  auto empty = client->ScrapePage(Context::Background(), req);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->Data.empty());

  fault(R"({"status":502,"body":"bad gateway"})");
  EXPECT_EQ(client->ScrapePage(Context::Background(), req).error().message(),
            "scrape: unexpected status 502: bad gateway");
}

TEST_F(RestClientTest, ScrapeGetContentRebuildsTheDocument) {
  auto client = NewScrapeClient(testConfig());
  // A page on loopback: the stand-in answers with its html element as served.
  auto small = client->GetContent(Context::Background(), pageRequest("/page?size=40"));
  ASSERT_TRUE(small.has_value()) << small.error().message();
  // The 40 bytes served are the 12 of "<html><body>" and 28 of filler. The rebuilt page adds the
  // doctype and the closing html tag.
  EXPECT_EQ(*small, "<!DOCTYPE html><html><body>" + std::string(28, 'x') + "</html>");
  // Plain text gives no html element, so the results list is empty and the call must fail rather
  // than return an empty document.
  auto plain = client->GetContent(Context::Background(), pageRequest("/status/200?body=plain"));
  ASSERT_FALSE(plain.has_value()) << *plain;
  EXPECT_EQ(plain.error().message(), "scrape: decode response: the page has no html element");

  // Sets every option GetContent forwards, to show that those ScrapeRequest has no field for still
  // reach the service.
  ContentRequest full;
  full.URL = "https://novels.example/book/x";
  full.WaitFor = WaitForSelector{"#content", 5000};
  full.WaitForTimeout = 2000;
  full.RejectResourceTypes = {"image", "stylesheet"};
  full.GotoOptions = GotoOptions{60000, ""};
  full.BestAttempt = true;
  auto canned = client->GetContent(Context::Background(), full);
  ASSERT_TRUE(canned.has_value()) << canned.error().message();
  EXPECT_EQ(*canned, R"(<!DOCTYPE html><html class="x"><b>html</b></html>)");
  auto got = requests();
  // The failed plain-text call was sent too, so the full request is the third, at index 2.
  ASSERT_EQ(got["scrape"].size(), 3u);
  EXPECT_EQ(got["scrape"][2],
            R"({"url":"https://novels.example/book/x","elements":[{"selector":"html"}],)"
            R"("waitForSelector":{"selector":"#content","timeout":5000},)"
            R"("gotoOptions":{"timeout":60000},"waitForTimeout":2000,)"
            R"("rejectResourceTypes":["image","stylesheet"],"bestAttempt":true})");

  struct Case {
    std::string body;
    std::string want;  // the page, or the error text
    bool ok;
  };
  // In the first case the quote and ampersand in lang are escaped, "bad name" is dropped because
  // of its space, and dir, having no value, becomes an empty one. In the second, the entry for
  // body is skipped and an empty html string still counts as a page.
  const std::vector<Case> cases = {
      {R"({"data":[{"selector":"html","results":[{"html":"<body>x</body>","attributes":[)"
       R"({"name":"lang","value":"a\"&b"},{"name":"bad name","value":"x"},{"name":"dir"}]}]}]})",
       R"(<!DOCTYPE html><html lang="a&quot;&amp;b" dir=""><body>x</body></html>)", true},
      {R"({"data":[{"selector":"body","results":[]},{"selector":"html","results":[{"html":""}]}]})",
       "<!DOCTYPE html><html></html>", true},
      {R"({"data":[]})", R"(scrape: decode response: no result for the selector "html")", false},
      {R"({"data":[{"selector":"html","results":[]}]})",
       "scrape: decode response: the page has no html element", false},
      {R"({"data":[{"selector":"html","results":[{"text":"t"}]}]})",
       R"(scrape: decode response: no "html" text in the result for "html")", false},
      {R"({"other":1})", R"(scrape: decode response: no "data" list in the answer)", false},
  };
  for (const auto& c : cases) {
    // Built through Json so that the quotes inside the nested answer are escaped.
    fault(Json{{"status", 200}, {"body", c.body}}.dump());
    auto r = client->GetContent(Context::Background(), full);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().message(), c.want) << c.body;
    }
  }
  fault(R"({"status":200,"body":"<html>not json"})");
  EXPECT_TRUE(StartsWithText(client->GetContent(Context::Background(), full).error().message(),
                             "scrape: decode response: json: "));
  fault(R"({"status":500,"body":"boom"})");
  EXPECT_EQ(client->GetContent(Context::Background(), full).error().message(),
            "scrape: unexpected status 500: boom");
}

TEST_F(RestClientTest, UnsupportedOperations) {
  auto content = NewContentClient(testConfig());
  auto scrape = NewScrapeClient(testConfig());
  auto session = [](const Context&, CDPConn&) { return Status(); };
  EXPECT_EQ(content->ScrapePage(Context::Background(), {}).error().message(),
            "content client does not support /scrape; use NewScrapeClient");
  EXPECT_EQ(content->CDPSession(Context::Background(), "p", session).error().message(),
            "content client does not support CDP; use NewCDPClient");
  EXPECT_EQ(scrape->CDPSession(Context::Background(), "p", session).error().message(),
            "scrape client does not support CDP; use NewCDPClient");
  // The refusals must come from the clients themselves, without any request to the service.
  EXPECT_EQ(requests()["paths"].size(), 0u);
}

}  // namespace
}  // namespace quillery::browser
