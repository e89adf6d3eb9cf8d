/*
 * Checks the direct fetch client against a scripted page server: a test makes a client, fetches
 * paths that select the server's behaviour, and compares the page or error text with what is
 * expected and with the server's own counts from /_stats. The server process is shared by the
 * suite and reset before each test, so the counts belong to one test. Exchanges that must overlap
 * are parked on /hold and let go through /_release. Two tests go round the client: one calls
 * BodyExcerpt alone, the other uses HttpTransport directly to set a proxy.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/context.h"
#include "browser/browser_client.h"
#include "browser/http_transport.h"
#include "browser/test_helpers.h"
#include "testutil/fake_process.h"
#include "testutil/thread_failure.h"

namespace quillery::browser {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::GetJSON;
using testing::Post;
using testing::StartsWithText;

class DirectClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pages_ = new testutil::FakeProcess("page_server.py"); }
  static void TearDownTestSuite() { testing::StopFakes({&pages_}); }
  void SetUp() override { testing::ResetFakes({pages_}); }

  static std::string url(const std::string& path) { return pages_->url() + path; }
  static Json stats() { return GetJSON(url("/_stats")); }
  static ContentRequest requestFor(const std::string& path) {
    ContentRequest r;
    r.URL = url(path);
    return r;
  }
  static int64_t holding() { return static_cast<int64_t>(stats()["holding"].size()); }
  static size_t requests() { return stats()["requests"].size(); }

  // Static because the suite-level set-up and tear-down that start and stop the process are static
  // and run outside any one test object.
  static testutil::FakeProcess* pages_;
};
testutil::FakeProcess* DirectClientTest::pages_ = nullptr;

TEST_F(DirectClientTest, FetchesPageWithBrowserHeaders) {
  // The direct client reads only the last two fields, the time limit and the number of slots; the
  // first two are filled in to show that they do no harm.
  auto client = NewDirectHTTPClient(Config{"ignored", "tok", {}, 5});
  EXPECT_EQ(client->Strategy(), "direct");

  ContentRequest req = requestFor("/page?size=5000");
  // Browserless-only fields change nothing for a plain fetch.
  req.WaitFor = WaitForSelector{"#content", 5000};
  req.RejectResourceTypes = {"image"};
  req.BestAttempt = true;
  auto page = client->GetContent(Context::Background(), req);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->size(), 5000u);
  EXPECT_TRUE(StartsWithText(*page, "<html><body>xxx"));

  auto headers = client->GetContent(Context::Background(), requestFor("/headers"));
  ASSERT_TRUE(headers.has_value()) << headers.error().message();
  auto list = ParseJSON(*headers);
  ASSERT_TRUE(list.has_value());
  std::map<std::string, std::string> got;
  // A header sent twice would leave only its last value here, since the map keeps one entry per
  // name.
  for (const auto& kv : *list) got[kv[0].get<std::string>()] = kv[1].get<std::string>();
  EXPECT_EQ(got["User-Agent"],
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Safari/537.36");
  EXPECT_EQ(got["Accept"], "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(got["Accept-Language"], "en-US,en;q=0.5");
  // The client passes just the three headers above, so this one is added below it, by the
  // transport that also undoes the compression.
  EXPECT_EQ(got["Accept-Encoding"], "gzip");
}

TEST_F(DirectClientTest, BodiesArriveDecodedAndByteForByte) {
  auto client = NewDirectHTTPClient(Config{});
  auto zipped = client->GetContent(Context::Background(), requestFor("/gzip"));
  ASSERT_TRUE(zipped.has_value()) << zipped.error().message();
  EXPECT_EQ(*zipped, "<html><body>zipped page</body></html>");
  // The bytes e9, ff and fe do not form valid UTF-8 here, so any transcoding or repair of the body
  // on the way would change them.
  auto raw = client->GetContent(Context::Background(), requestFor("/bytes"));
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(*raw, "<p>caf\xe9 \xff\xfe</p>");
  // Ten redirects are the most that are followed; ErrorTexts has the other side of the limit,
  // where /redirect/11 fails.
  auto redirected = client->GetContent(Context::Background(), requestFor("/redirect/10"));
  ASSERT_TRUE(redirected.has_value()) << redirected.error().message();
  EXPECT_EQ(*redirected, "redirected");
}

TEST_F(DirectClientTest, ErrorTexts) {
  auto client = NewDirectHTTPClient(Config{});
  struct Case {
    std::string url;
    std::string want;  // the whole text, or its start when exact is false
    bool exact;
  };
  // The words after "http: " tell the stage that failed. An address that does not parse gives
  // "build request", a failed exchange gives "do request", and a 200 answer whose body broke off
  // gives "read body". The ftp address parses, so it fails only as an exchange. Inexact cases end
  // in a cause whose wording is left open.
  const Case cases[] = {
      {url("/status/404"), "http: unexpected status 404: ", true},
      {url("/status/201?body=made"), "http: unexpected status 201: made", true},
      {url("/status/204"), "http: unexpected status 204: ", true},
      {url("/status/503?body=busy%20now"), "http: unexpected status 503: busy now", true},
      // Only the start of a long body goes into the text.
      {url("/status/500?body=ab&size=100000"),
       "http: unexpected status 500: " +
           [] {
             // Adds two bytes a round, so it stops after 256 rounds at exactly 512, the length at
             // which the excerpt is cut.
             std::string s;
             while (s.size() < 512) s += "ab";
             return s;
           }(),
       true},
      {url("/redirect/11"), "http: do request: Get \"" + url("/redirect/11") + "\": ", false},
      {url("/truncated"), "http: read body: Get \"" + url("/truncated") + "\": ", false},
      {url("/drop"), "http: do request: Get \"" + url("/drop") + "\": ", false},
      {"http://127.0.0.1:1/", "http: do request: Get \"http://127.0.0.1:1/\": ", false},
      {"ftp://127.0.0.1/x", "http: do request: ", false},
      {"", "http: build request: parse \"\": ", false},
      {"not a url", "http: build request: parse \"not a url\": ", false},
  };
  for (const auto& c : cases) {
    ContentRequest req;
    req.URL = c.url;
    auto got = client->GetContent(Context::Background(), req);
    ASSERT_FALSE(got.has_value()) << c.url;
    const std::string& msg = got.error().message();
    if (c.exact) {
      EXPECT_EQ(msg, c.want) << c.url;
    } else {
      EXPECT_TRUE(StartsWithText(msg, c.want)) << c.url << ": " << msg;
      // The prefix alone would also match a text with nothing after it, so the length shows that a
      // cause was appended.
      EXPECT_GT(msg.size(), c.want.size()) << "a cause follows: " << msg;
    }
  }
}

TEST(BodyExcerptTest, FirstBytesCutAtACharacterBoundary) {
  const std::string e = "\xC3\xA9";            // é, two bytes
  const std::string cat = "\xF0\x9F\x90\x88";  // a four-byte character
  // The trailing z pushes a body past the limit so that a cut really happens: 508 + 4 + 1 is 513
  // bytes, and the cut at 512 falls just behind the four-byte character, which stays whole.
  struct Case {
    std::string body;
    size_t want;
  } cases[] = {
      {"", 0},
      {std::string(512, 'a'), 512},
      {std::string(513, 'a'), 512},
      {std::string(511, 'a') + e, 511},        // é would straddle byte 512
      {std::string(510, 'a') + e + "z", 512},  // é ends at byte 512
      {std::string(510, 'a') + cat, 510},      // the cat would straddle it
      {std::string(508, 'a') + cat + "z", 512},
      {std::string(600, '\x80'), 509},  // not UTF-8: at most three bytes back
  };
  for (const auto& c : cases) {
    auto got = BodyExcerpt(c.body);
    EXPECT_EQ(got.size(), c.want) << c.body.size();
    EXPECT_EQ(got, std::string_view(c.body).substr(0, c.want));
  }
}

// The sanitizers keep freed memory in quarantine, so only a plain build can
// tell how much a fetch holds.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QUILLERY_MEASURES_MEMORY 1
// The most memory this process has held at once, in bytes.
size_t peakResidentBytes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in units of 1024 bytes. It is a high-water mark that never falls, so
  // whatever ran earlier in this process counts too.
  return static_cast<size_t>(ru.ru_maxrss) * 1024;
}
#endif

TEST_F(DirectClientTest, BodiesOverTheLimitAreRefusedWithinBoundedMemory) {
  // One slot, so each fetch also needs the refused one before it to have given its slot back; the
  // long time limit leaves room for the large transfers.
  auto client = NewDirectHTTPClient(Config{"", "", 60s, 1});
  // 1 GiB announced and sent, and 1 GiB of zeros compressed to about 1 MiB.
  for (std::string path :
       {"/big?mb=1024", "/gzipbomb?mb=1024", "/status/500?body=x&size=100000000"}) {
    auto r = client->GetContent(Context::Background(), requestFor(path));
    ASSERT_FALSE(r.has_value()) << path;
    // GetContent looks at the status before the body error, so an oversized error page is reported
    // by its status and excerpt, not by the size limit.
    if (StartsWithText(path, "/status")) {
      EXPECT_EQ(r.error().message(), "http: unexpected status 500: " + std::string(512, 'x'));
    } else {
      EXPECT_EQ(r.error().message(),
                "http: read body: Get \"" + url(path) + "\": response body larger than 64 MiB");
    }
  }
  // A body of exactly the limit still arrives whole.
  auto whole = client->GetContent(Context::Background(), requestFor("/big?mb=64"));
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->size(), size_t{64} << 20);
  whole->clear();
#ifdef QUILLERY_MEASURES_MEMORY
  // One whole body takes 64 MiB, which leaves 36 MiB for everything else; holding a second full
  // copy would need 128 MiB and fail here.
  EXPECT_LT(peakResidentBytes(), size_t{100} << 20);
#endif
}

TEST_F(DirectClientTest, NoGateAtZeroOrLess) {
  for (int64_t n : {0, -3}) {
    // Clears the counts of the round before; the keys contain n as well, so the two rounds never
    // share a held page.
    Post(url("/_reset"));
    auto client = NewDirectHTTPClient(Config{"", "", {}, n});
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // i is copied because the loop changes it while the thread runs; n can be taken by
      // reference, as the threads are joined before it changes.
      threads.emplace_back([&, i] {
        auto key = std::to_string(n) + "-" + std::to_string(i);
        EXPECT_TRUE(client->GetContent(Context::Background(), requestFor("/hold?key=" + key)));
      });
    }
    // An EXPECT, not an ASSERT: returning here would skip the releases and joins below, and
    // destroying a joinable std::thread ends the process.
    EXPECT_TRUE(Eventually([] { return holding() == 4; })) << "all four at once with " << n;
    for (int i = 0; i < 4; ++i) {
      Post(url("/_release?key=" + std::to_string(n) + "-" + std::to_string(i)));
    }
    for (auto& t : threads) t.join();
  }
}

TEST_F(DirectClientTest, TimeLimitEndsExchangeAndFreesSlot) {
  auto client = NewDirectHTTPClient(Config{"", "", 200ms, 1});
  auto start = std::chrono::steady_clock::now();
  auto slow = client->GetContent(Context::Background(), requestFor("/slow?ms=3000"));
  // Lies between the 200 ms limit and the 3000 ms the page takes, with slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(StartsWithText(slow.error().message(), "http: do request: Get \""))
      << slow.error().message();
  // The client's own time limit must not look like a cancellation by the caller, whose context is
  // still live.
  EXPECT_FALSE(slow.error().IsCanceled());
  // With a single slot and a context that never ends, this fetch would wait for good if the
  // timed-out exchange kept its slot.
  auto next = client->GetContent(Context::Background(), requestFor("/page?size=10"));
  EXPECT_TRUE(next.has_value()) << "the slot came back";
}

TEST_F(DirectClientTest, ContextEndsExchangePromptly) {
  auto client = NewDirectHTTPClient(Config{});
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = client->GetContent(ctx, requestFor("/slow?ms=5000"));
    // The loop's fallback poll lasts 1000 ms while a transfer runs, so 900 ms is met only if the
    // cancellation itself wakes the loop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    // Joined before the ASSERT, which may return from the test while the thread is still joinable.
    t.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "http: do request: Get \"" + url("/slow?ms=5000") + "\": context canceled");
    EXPECT_TRUE(r.error().IsCanceled());
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    auto r = client->GetContent(ctx, requestFor("/slow?ms=5000"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().IsDeadline()) << r.error().message();
    cancel();
  }
}

TEST_F(DirectClientTest, ConsecutiveFetchesReuseOneConnection) {
  auto client = NewDirectHTTPClient(Config{"", "", {}, 5});
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(client->GetContent(Context::Background(), requestFor("/page?size=20000")));
  }
  EXPECT_EQ(stats()["connections"], 1);

  // Two workers at a time never need more than two connections.
  Post(url("/_reset"));
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(client->GetContent(Context::Background(), requestFor("/page?size=1000")));
      }
    });
  }
  for (auto& t : workers) t.join();
  // Two workers with ten fetches each; the six fetches before the reset are not counted.
  EXPECT_EQ(stats()["requests"].size(), 20u);
  EXPECT_LE(stats()["connections"].get<int>(), 2);
}

// The exchange thread is started by the first fetch, and a failed start leaves no joinable thread
// behind, so the next fetch simply tries again.
TEST_F(DirectClientTest, WithoutAThreadForItsExchangesAFetchFailsAndALaterOneStartsIt) {
  auto client = NewDirectHTTPClient(Config{"", "", {}, 5});
  const std::string page = url("/page?size=10");
  {
    // Thread creation fails only while this object lives, so the fetch after the block can start
    // the thread.
    testutil::FailThreadCreation fail;
    auto r = client->GetContent(Context::Background(), requestFor("/page?size=10"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(StartsWithText(r.error().message(),
                               "http: do request: Get \"" + page + "\": start exchange thread: "))
        << r.error().message();
    EXPECT_EQ(fail.refused(), 1);
  }
  // The thread is started before the job is queued, so a failed start leaves nothing that could be
  // sent later.
  EXPECT_EQ(requests(), 0u) << "nothing was sent";
  auto r = client->GetContent(Context::Background(), requestFor("/page?size=10"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(requests(), 1u);
}

TEST_F(DirectClientTest, TransportGoesThroughAGivenProxy) {
  // Built directly because the direct client always passes no proxy; here the page server itself
  // plays the proxy.
  HttpTransport t(TransportOptions{5s, pages_->url()});
  HttpExchange x;
  x.method = "GET";
  // Names under .invalid are reserved and never resolve, so an answer can only have come through
  // the proxy, which echoes the full address it was asked for.
  x.url = "http://site.invalid/book/1";
  auto r = t.Do(Context::Background(), x);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "proxied http://site.invalid/book/1");
}

}  // namespace
}  // namespace quillery::browser
