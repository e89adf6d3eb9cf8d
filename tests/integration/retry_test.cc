// The adapter, the direct client and the orchestrator together against the
// stand-in site, with the retry pauses shortened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/json.h"
#include "browser/browser_client.h"
#include "novelfire/scraper.h"
#include "orchestrator/orchestrator.h"
#include "testutil/fake_process.h"

namespace quillery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives an in-process scrape of a six-chapter book from a site told to fail two of its chapters,
// then reads the outcome from the stored files and the captured log. Chapter 3 answers 502 once,
// so one retry saves it. Chapter 5 answers 500 on every request, so it uses up its three attempts
// and stays missing, while the run still succeeds.
TEST(RetryTest, TransientFailureSavedAfterOnePausePermanentOneLeftMissing) {
  std::string dir = testutil::MakeTempDir();
  Json cfg = {{"books", {{{"slug", "flaky"}, {"chapters", 6}}}},
              {"faults",
               {{{"path", "chapter-3$"}, {"times", 1}, {"status", 502}, {"body", "bad gateway"}},
                {{"path", "chapter-5$"}, {"status", 500}, {"body", "gone"}}}}};
  std::ofstream(dir + "/site.json") << cfg.dump();
  testutil::FakeProcess site("source_site.py", {"--config", dir + "/site.json"});
  ASSERT_TRUE(site.ok());

  std::mutex mu;
  std::vector<std::string> lines;
  // Records may come from several workers at once, so the sink takes the lock before it appends.
  auto log = std::make_shared<Logger>(kLevelInfo, [&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  });
  browser::Config bcfg;
  bcfg.MaxConcurrent = 5;
  auto client = browser::NewDirectHTTPClient(bcfg);
  novelfire::Options opts;
  opts.BaseURL = site.url();
  opts.MaxAttempts = 3;
  opts.BaseDelay = 20ms;
  auto nf = novelfire::New(client, log, client, nullptr, opts);
  orchestrator::Config ocfg{3, dir + "/lib", site.url() + "/book/flaky"};
  ASSERT_TRUE(orchestrator::New(ocfg, nf, log)->Run(Context::Background()));

  // Counts matching lines, not occurrences. It reads without the lock, so call it only after Run
  // has returned.
  auto has = [&](const std::string& needle) {
    int n = 0;
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  };
  EXPECT_TRUE(fs::exists(dir + "/lib/flaky/vol-0/1-50/chapter-3.md"));
  EXPECT_FALSE(fs::exists(dir + "/lib/flaky/vol-0/1-50/chapter-5.md"));
  EXPECT_EQ(has("chapter fetch failed, retrying\" url=" + site.url() + "/book/flaky/chapter-3 attempt=1 "
                "max_attempts=3 retry_in=20ms err=\"http: unexpected status 502: bad gateway\""),
            1);
  EXPECT_EQ(has("chapter-3 attempt=2"), 0);
  // Two and not three: a retry record follows attempts 1 and 2, while the third failure is
  // reported as a failed chapter instead.
  EXPECT_EQ(has("chapter-5 attempt="), 2);
  EXPECT_EQ(has("msg=\"chapter scrape failed\" book=flaky chapter=5 url=" + site.url() +
                "/book/flaky/chapter-5 err=\"chapter 5 fetch: http: unexpected status 500: gone\""),
            1);
  EXPECT_EQ(has("msg=\"chapter saved\""), 5);
  EXPECT_EQ(has("msg=\"orchestrator finished\""), 1);
  testutil::RemoveTree(dir);
}

}  // namespace
}  // namespace quillery
