#include "browser/resource_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

  static testutil::FakeProcess* pages_;
};
testutil::FakeProcess* ResourceFetchTest::pages_ = nullptr;

TEST_F(ResourceFetchTest, FetchesBodyAndFollowsRedirects) {
  auto body = FetchResource(Context::Background(), url("/page?size=2000"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), 2000u);
  auto redirected = FetchResource(Context::Background(), url("/redirect/3"));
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
    auto got = FetchResource(Context::Background(), c.url, c.limits);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name;
  }
  // Exactly at the limit is fine.
  auto at = FetchResource(Context::Background(), url("/page?size=1000"), small);
  ASSERT_TRUE(at) << at.error().message();
}

TEST_F(ResourceFetchTest, EndsWithTheContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto got = FetchResource(ctx, url("/slow?ms=5000"));
  cancel();
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(got.error().IsDeadline()) << got.error().message();
}

}  // namespace
}  // namespace quillery::browser
