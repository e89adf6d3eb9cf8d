#include "browser/resource_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/json.h"
#include "testutil/fake_process.h"

namespace quillery::browser {
namespace {

using ::testing::HasSubstr;

class ResourceFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pages_ = new testutil::FakeProcess("page_server.py"); }
  static void TearDownTestSuite() {
    delete pages_;
    pages_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pages_->ok()); }
  static std::string url(const std::string& path) { return pages_->url() + path; }
  // The stand-in is on loopback: it is fetched as the source site.
  static ResourceLimits trusted(ResourceLimits l = {}) {
    l.trusted_url = pages_->url();
    return l;
  }
  static size_t requests() {
    auto stats = ParseJSON(testutil::HttpRequest("GET", url("/_stats")).body);
    return stats ? (*stats)["requests"].size() : 0;
  }

  static testutil::FakeProcess* pages_;
};
testutil::FakeProcess* ResourceFetchTest::pages_ = nullptr;

TEST_F(ResourceFetchTest, FetchesBodyAndFollowsRedirects) {
  auto body = FetchResource(Context::Background(), url("/page?size=2000"), trusted());
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), 2000u);
  auto redirected = FetchResource(Context::Background(), url("/redirect/3"), trusted());
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(*redirected, "redirected");
}

TEST_F(ResourceFetchTest, RefusesWhatItMustNotFetch) {
  ResourceLimits small;
  small.max_bytes = 1000;
  struct Case {
    std::string name;
    std::string url;
    ResourceLimits limits;
    std::string error;
  } cases[] = {
      {"larger than the limit", url("/page?size=1001"), small, "larger than 1000 bytes"},
      {"larger than the default limit", url("/page?size=9000000"), {}, "larger than 8388608"},
      {"a local file", "file:///etc/passwd", {}, "only http and https addresses are fetched"},
      {"another protocol", "ftp://127.0.0.1/x", {}, "only http and https addresses are fetched"},
      {"no address", "not a url", {}, "only http and https addresses are fetched"},
      {"no host", "http:///x", {}, "fetch \"http:///x\""},
      {"an error status", url("/status/404?body=gone"), {}, "unexpected status 404"},
  };
  for (const auto& c : cases) {
    auto got = FetchResource(Context::Background(), c.url, trusted(c.limits));
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name;
  }
  // Exactly at the limit is fine.
  auto at = FetchResource(Context::Background(), url("/page?size=1000"), trusted(small));
  ASSERT_TRUE(at) << at.error().message();
}

TEST_F(ResourceFetchTest, EndsWithTheContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto got = FetchResource(ctx, url("/slow?ms=5000"), trusted());
  cancel();
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(got.error().IsDeadline()) << got.error().message();
}

TEST_F(ResourceFetchTest, InsideServicesAreNeverContacted) {
  const std::string port = std::to_string(pages_->port());
  ResourceLimits elsewhere;
  elsewhere.trusted_url = "https://source.test";
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/page", "127.0.0.1 is not a public address"},
      {"http://127.8.9.10:" + port + "/page", "is not a public address"},
      {"http://localhost:" + port + "/page", "is not a public address"},
      {"http://[::1]:" + port + "/page", "::1 is not a public address"},
      {"http://[::ffff:127.0.0.1]:" + port + "/page", "is not a public address"},
      {"http://0.0.0.0:" + port + "/page", "is not a public address"},
      {"http://2130706433:" + port + "/page", "is not a public address"},
      {"http://10.1.2.3:" + port + "/x", "10.1.2.3 is not a public address"},
      {"http://172.16.0.1/x", "is not a public address"},
      {"http://192.168.1.1/x", "is not a public address"},
      {"http://169.254.169.254/latest/meta-data/", "is not a public address"},
      {"http://100.64.0.1/x", "is not a public address"},
      {"http://224.0.0.1/x", "is not a public address"},
      {"http://[fd00::1]/x", "is not a public address"},
      {"http://[fe80::1]/x", "is not a public address"},
      {"http://[ff02::1]/x", "is not a public address"},
      {"http://[::]:" + port + "/x", "is not a public address"},
      {"https://user:secret@source.test/cover.jpg", "addresses with a user name are refused"},
      {"https://user@source.test/cover.jpg", "addresses with a user name are refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    size_t before = requests();
    auto got = FetchResource(Context::Background(), c.url, elsewhere);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    EXPECT_EQ(requests(), before) << "the inside service was contacted";
  }

  // The trusted host redirecting inside: the redirect is checked too.
  ResourceLimits ours = trusted();
  for (std::string inside : {"http://localhost:" + port + "/page", "http://[::1]:" + port + "/page",
                             "http://127.0.0.2:" + port + "/page"}) {
    SCOPED_TRACE(inside);
    size_t before = requests();
    auto got = FetchResource(Context::Background(), url("/redirect-to?url=" + inside), ours);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr("is not a public address"));
    EXPECT_EQ(requests(), before + 1) << "only the redirect itself";
  }
  // A user name in a redirect is refused as well.
  auto got = FetchResource(Context::Background(),
                           url("/redirect-to?url=http://u:p@127.0.0.1:" + port + "/page"), ours);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("user name"));
}

TEST(PublicAddressTest, Ranges) {
  struct Case {
    const char* ip;
    bool pub;
  } cases[] = {
      {"8.8.8.8", true},      {"93.184.216.34", true}, {"172.15.255.255", true},
      {"172.32.0.0", true},   {"100.128.0.1", true},   {"2606:4700::1111", true},
      {"127.0.0.1", false},   {"10.0.0.0", false},     {"172.31.255.255", false},
      {"192.168.0.1", false}, {"169.254.1.1", false},  {"0.0.0.0", false},
      {"255.255.255.255", false}, {"::1", false},      {"::", false},
      {"fc00::1", false},     {"fe80::1", false},      {"ff02::1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},
      {"64:ff9b::a00:1", false},  {"2002:7f00:1::", false},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, c.ip, &a4->sin_addr) == 1) {
      a4->sin_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.ip, &a6->sin6_addr), 1) << c.ip;
      a6->sin6_family = AF_INET6;
    }
    EXPECT_EQ(PublicAddress(reinterpret_cast<sockaddr*>(&ss)), c.pub) << c.ip;
  }
}

}  // namespace
}  // namespace quillery::browser
