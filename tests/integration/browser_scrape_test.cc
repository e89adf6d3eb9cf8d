// Whole books through a real browser: `quillery run --url` with the cdp
// strategy through Debian's chromium (started here, used at its own DevTools
// endpoint) and with the scrape strategy through the Browserless stand-in.
// Each library must equal, byte for byte, the one the direct strategy stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/json.h"
#include "browser/test_chromium.h"
#include "testutil/fake_process.h"

namespace quillery {
namespace {

namespace fs = std::filesystem;
using testutil::FakeProcess;
using testutil::HttpRequest;

const std::string kBinary = std::string(QUILLERY_BINARY_DIR) + "/quillery";

// Every file under root by its relative path, with its bytes.
std::map<std::string, std::string> listTree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    out[fs::relative(e.path(), root).string()] =
        std::string((std::istreambuf_iterator<char>(f)), {});
  }
  return out;
}

class BrowserScrapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::MakeTempDir();
    std::ofstream(dir_ + "/site.json")
        << R"({"books": [{"slug": "far-shore", "chapters": 20}], "chapter_list_page_size": 15})";
    site_ = std::make_unique<FakeProcess>(
        "source_site.py", std::vector<std::string>{"--config", dir_ + "/site.json"});
    ASSERT_TRUE(site_->ok());
    url_ = site_->url() + "/book/far-shore";
  }
  void TearDown() override {
    site_.reset();
    testutil::RemoveTree(dir_);
  }

  // `run --url` with the strategy for both clients, into dir_/<lib>.
  testutil::CommandResult run(const std::string& lib, const std::string& strategy,
                              const std::string& browserless) {
    return testutil::RunCommand(
        {kBinary, "run", "--url", url_},
        {"SCRAPER_SOURCE_URL=" + site_->url(), "SCRAPER_STATIC_ROOT=" + dir_ + "/" + lib,
         "SCRAPER_WORKERS=4", "BROWSERLESS_STRATEGY=" + strategy,
         "BROWSERLESS_URL_STRATEGY=" + strategy, "BROWSERLESS_URL=" + browserless,
         "LOG_LEVEL=info"});
  }

  int64_t counted(const std::string& part) {
    auto stats = ParseJSON(HttpRequest("GET", site_->url() + "/_admin/stats").body);
    int64_t n = 0;
    if (!stats) return -1;
    for (auto it = (*stats)["paths"].begin(); it != (*stats)["paths"].end(); ++it) {
      if (it.key().find(part) != std::string::npos) n += it.value().get<int64_t>();
    }
    return n;
  }

  // Runs the direct strategy as the reference; checks that it stored the book.
  void reference() {
    auto r = run("direct", "direct", "http://127.0.0.1:1");
    ASSERT_EQ(r.status, 0) << r.out;
    reference_ = listTree(dir_ + "/direct");
    ASSERT_EQ(reference_.size(), 23u) << "metadata, cover, thumbnail and 20 chapters";
    HttpRequest("POST", site_->url() + "/_admin/reset");
  }

  void expectSameLibrary(const std::string& lib) {
    auto got = listTree(dir_ + "/" + lib);
    ASSERT_EQ(got.size(), reference_.size());
    for (const auto& [path, bytes] : reference_) {
      auto it = got.find(path);
      ASSERT_NE(it, got.end()) << path;
      EXPECT_EQ(it->second, bytes) << path;
    }
  }

  std::string dir_;
  std::unique_ptr<FakeProcess> site_;
  std::string url_;
  std::map<std::string, std::string> reference_;
};

TEST_F(BrowserScrapeTest, CDPThroughChromiumStoresTheSameLibrary) {
  const std::string binary = browser::testing::FindChromium();
  if (binary.empty()) GTEST_SKIP() << "chromium is not installed; skipping the real-browser test";
  ASSERT_NO_FATAL_FAILURE(reference());
  browser::testing::Chromium chromium(binary, dir_ + "/chromium");
  ASSERT_GT(chromium.WaitForPort(), 0) << "chromium did not open its DevTools port";
  auto r = run("cdp", "cdp", chromium.BaseURL());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("level=WARN"), std::string::npos) << r.out;
  expectSameLibrary("cdp");
  // Book page, two list pages and the empty one past them, 20 chapters.
  EXPECT_EQ(counted("/book/far-shore"), 24);
  EXPECT_EQ(counted("/static/"), 0) << "stylesheet and logo are rejected";
  // The browser loads no image; the scrape fetches the cover once, to keep it.
  EXPECT_EQ(counted("/covers/"), 1) << "the browser rejects the cover";
}

TEST_F(BrowserScrapeTest, ScrapeThroughBrowserlessStoresTheSameLibrary) {
  ASSERT_NO_FATAL_FAILURE(reference());
  FakeProcess browserless("browserless.py");
  ASSERT_TRUE(browserless.ok());
  auto r = run("scrape", "scrape", browserless.url());
  ASSERT_EQ(r.status, 0) << r.out;
  expectSameLibrary("scrape");
  auto seen = ParseJSON(HttpRequest("GET", browserless.url() + "/_requests").body);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["scrape"].size(), 24u);
  EXPECT_EQ((*seen)["content"].size(), 0u);
}

}  // namespace
}  // namespace quillery
