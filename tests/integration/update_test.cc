// `quillery update` against the stand-in site, counting what it asks the
// site for: an unchanged book costs its book page, new chapters only the
// list pages that can hold them, and surprises fall back to the whole list.
// Also the exit statuses of runs that end with failures, a full disk, and a
// killed check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "testutil/fake_process.h"

namespace quillery {
namespace {

namespace fs = std::filesystem;
using testutil::FakeProcess;
using testutil::HttpRequest;

const std::string kBinary = std::string(QUILLERY_BINARY_DIR) + "/quillery";
const std::string kKillAfterFlush =
    std::string(QUILLERY_BINARY_DIR) + "/tests/integration/kill_after_flush";

Json getJSON(const std::string& url) {
  auto j = ParseJSON(HttpRequest("GET", url).body);
  return j ? *j : Json();
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

fs::path chapterPath(const fs::path& root, const std::string& slug, int64_t n) {
  int64_t lo = (n - 1) / 50 * 50 + 1;
  return root / slug / "vol-0" / (std::to_string(lo) + "-" + std::to_string(lo + 49)) /
         ("chapter-" + std::to_string(n) + ".md");
}

// Requests the site counted: all of them, list pages, chapter pages.
struct Counts {
  int64_t total = 0, lists = 0, chapters = 0;
  std::vector<std::string> list_targets;
};

Counts counts(const FakeProcess& site) {
  Json stats = getJSON(site.url() + "/_admin/stats");
  Counts c;
  c.total = stats["total"].get<int64_t>();
  for (auto it = stats["requests"].begin(); it != stats["requests"].end(); ++it) {
    const std::string& target = it.key();
    int64_t n = it.value().get<int64_t>();
    if (target.find("/chapters") != std::string::npos) {
      c.lists += n;
      for (int64_t i = 0; i < n; ++i) c.list_targets.push_back(target);
    } else if (target.find("/chapter-") != std::string::npos) {
      c.chapters += n;
    }
  }
  std::sort(c.list_targets.begin(), c.list_targets.end());
  return c;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testutil::MakeTempDir(); }
  void TearDown() override { testutil::RemoveTree(dir_); }

  std::unique_ptr<FakeProcess> startSite(const Json& config) {
    std::string path = dir_ + "/site.json";
    std::ofstream(path) << config.dump();
    auto p =
        std::make_unique<FakeProcess>("source_site.py", std::vector<std::string>{"--config", path});
    EXPECT_TRUE(p->ok());
    return p;
  }

  std::vector<std::string> env(const FakeProcess& site) const {
    return {"SCRAPER_SOURCE_URL=" + site.url(), "SCRAPER_STATIC_ROOT=" + root(),
            "SCRAPER_WORKERS=4",               "BROWSERLESS_STRATEGY=direct",
            "BROWSERLESS_URL_STRATEGY=direct", "LOG_LEVEL=info"};
  }

  testutil::CommandResult quillery(std::vector<std::string> args, const FakeProcess& site,
                                   const std::string& binary = kBinary) {
    args.insert(args.begin(), binary);
    return testutil::RunCommand(args, env(site));
  }

  // A book as an earlier scrape left it: its metadata as the site gives it
  // and the chapter files of `numbers`.
  void plant(const FakeProcess& site, const std::string& slug, const std::vector<int64_t>& numbers,
             const std::string& status = "Ongoing", int64_t total = -1) {
    Json book = getJSON(site.url() + "/_admin/expected/book/" + slug);
    fs::create_directories(fs::path(root()) / slug);
    std::ofstream(fs::path(root()) / slug / "metadata.yaml")
        << "slug: " << slug << "\ntitle: " << book["title"].get<std::string>()
        << "\nauthor: Anonymous\nstatus: " << status << "\ntotal_chapters: "
        << (total >= 0 ? total : static_cast<int64_t>(numbers.size()))
        << "\nsource_url: " << book["source_url"].get<std::string>() << "\n";
    for (int64_t n : numbers) {
      fs::path p = chapterPath(root(), slug, n);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "# Chapter " << n << "\n\nText.\n";
    }
  }

  std::string root() const { return dir_ + "/lib"; }
  std::string dir_;
};

std::vector<int64_t> upTo(int64_t n, std::vector<int64_t> without = {}) {
  std::vector<int64_t> v;
  for (int64_t i = 1; i <= n; ++i) {
    if (std::find(without.begin(), without.end(), i) == without.end()) v.push_back(i);
  }
  return v;
}

std::string listTarget(const std::string& slug, int page) {
  return "/book/" + slug + "/chapters?page=" + std::to_string(page);
}

TEST_F(UpdateTest, ACheckCostsOnlyWhatCanHoldNewChapters) {
  struct Case {
    std::string name;
    int64_t site_chapters;
    std::vector<int64_t> on_disk;
    std::vector<int> pages;  // the list pages read, each once
    int64_t chapters;        // chapter pages fetched
  } cases[] = {
      {"unchanged", 3000, upTo(3000), {}, 0},
      {"three new on the last page", 3000, upTo(2997), {1, 30}, 3},
      {"a new page begun", 3002, upTo(3000), {1, 31}, 2},
      {"one missing in the middle", 3000, upTo(3000, {1750}), {1, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}, 1},
      {"new on the first page", 80, upTo(78), {1}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RemoveTree(root());
    auto site = startSite({{"books", {{{"slug", "serial"}, {"chapters", c.site_chapters}}}}});
    plant(*site, "serial", c.on_disk);
    auto r = quillery({"update"}, *site);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Counts n = counts(*site);
    std::vector<std::string> want;
    for (int p : c.pages) want.push_back(listTarget("serial", p));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(n.list_targets, want);
    EXPECT_EQ(n.chapters, c.chapters);
    EXPECT_EQ(n.total, 1 + static_cast<int64_t>(c.pages.size()) + c.chapters);
    for (int64_t i = 1; i <= c.site_chapters; ++i) {
      ASSERT_TRUE(fs::exists(chapterPath(root(), "serial", i))) << i;
    }
    std::string summary = "checked 1 book: " + std::string(c.chapters ? "1" : "0") + " with " +
                          std::to_string(c.chapters) +
                          (c.chapters == 1 ? " new chapter\n" : " new chapters\n");
    EXPECT_EQ(r.err, summary);
  }
}

TEST_F(UpdateTest, ListNotLaidOutAsExpectedFallsBackToTheWholeList) {
  // The site dropped chapter 150 from its list: every page after the second
  // starts one number later than the page size says.
  auto site = startSite({{"books", {{{"slug", "shifted"}, {"chapters", 300}, {"list_omit", {150}}}}}});
  plant(*site, "shifted", upTo(297));
  auto r = quillery({"update"}, *site);
  ASSERT_EQ(r.status, 0) << r.out;
  Counts n = counts(*site);
  // Page 3, read first, did not start at 201: the whole list, each page once.
  EXPECT_EQ(n.list_targets, (std::vector<std::string>{listTarget("shifted", 1), listTarget("shifted", 2),
                                                     listTarget("shifted", 3), listTarget("shifted", 4)}));
  EXPECT_NE(r.out.find("msg=\"chapter list not laid out as expected, reading it whole\""),
            std::string::npos);
  EXPECT_EQ(n.chapters, 3);
  for (int64_t i : {298, 299, 300}) EXPECT_TRUE(fs::exists(chapterPath(root(), "shifted", i)));
}

TEST_F(UpdateTest, FailedCheckLeavesTheBookAsItWasAndGoesOn) {
  auto site = startSite({{"books",
                          {{{"slug", "alpha"}, {"chapters", 250}, {"status", "Finished soon"}},
                           {{"slug", "beta"}, {"chapters", 12}},
                           {{"slug", "done"}, {"chapters", 5}, {"status", "Completed"}}}},
                         {"faults",
                          {{{"path", "^/book/alpha/chapters\\?page=3$"}, {"status", 503},
                            {"body", "busy"}}}}});
  plant(*site, "alpha", upTo(200));
  plant(*site, "beta", upTo(10));
  plant(*site, "done", upTo(5), "Completed", 5);
  std::string alpha_meta = readFile(fs::path(root()) / "alpha" / "metadata.yaml");
  auto r = quillery({"update"}, *site);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.err, "checked 2 books: 1 with 2 new chapters, 1 failed\n");
  // alpha: untouched, not even its metadata (the site's status differs).
  EXPECT_EQ(readFile(fs::path(root()) / "alpha" / "metadata.yaml"), alpha_meta);
  EXPECT_FALSE(fs::exists(chapterPath(root(), "alpha", 201)));
  // beta: checked and brought up to date.
  EXPECT_TRUE(fs::exists(chapterPath(root(), "beta", 12)));
  // done: completed and complete, so not asked for at all.
  Json stats = getJSON(site->url() + "/_admin/stats");
  EXPECT_FALSE(stats["paths"].contains("/book/done"));
  // The history names the failure and the new chapters.
  auto history = ParseJSON(readFile(fs::path(root()) / "updates.json"));
  ASSERT_TRUE(history);
  ASSERT_EQ((*history)["failed"].size(), 1u);
  EXPECT_EQ((*history)["failed"][0]["slug"], "alpha");
  EXPECT_NE((*history)["failed"][0]["error"].get<std::string>().find("chapter list page 3"),
            std::string::npos);
  ASSERT_EQ((*history)["events"].size(), 1u);
  EXPECT_EQ((*history)["events"][0]["slug"], "beta");
  EXPECT_EQ((*history)["events"][0]["chapters"], Json::parse("[11, 12]"));
}

// Exit statuses: 2 with a summary line when part of the work failed.
TEST_F(UpdateTest, RunsThatEndWithFailuresExitWithTwo) {
  auto site = startSite({{"books", {{{"slug", "holes"}, {"chapters", 30}, {"no_content", {7, 19}}},
                                    {{"slug", "fine"}, {"chapters", 3}}}}});
  auto one = quillery({"run", "--url", site->url() + "/book/holes"}, *site);
  EXPECT_EQ(one.status, 2) << one.out;
  EXPECT_EQ(one.err, "finished with 2 of 30 chapters failed\n");
  EXPECT_NE(one.out.find("level=ERROR msg=\"finished with failures\" "
                         "summary=\"finished with 2 of 30 chapters failed\""),
            std::string::npos)
      << one.out;
  // The same book again: only the two are fetched, and fail again.
  auto again = quillery({"refresh", "holes"}, *site);
  EXPECT_EQ(again.status, 2);
  auto missing = quillery({"run", "--url", site->url() + "/book/nope"}, *site);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "finished with 1 of 1 book failed\n");
  auto ok = quillery({"run", "--url", site->url() + "/book/fine"}, *site);
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.err, "");
}

// A full disk ends the run at its first failed write instead of fetching
// every remaining chapter to fail.
TEST_F(UpdateTest, FullDiskStopsTheRunAtOnce) {
  fs::create_directories(root());
  if (mount("tmpfs", root().c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno) << "); needs root";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{root()};
  auto site = startSite({{"books", {{{"slug", "huge"}, {"chapters", 3000}}}}, {"chapter_paragraphs", 30}});
  auto r = quillery({"run", "--url", site->url() + "/book/huge"}, *site);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("msg=\"disk full, stopping the run\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("msg=fatal err=\"orchestrator: stopped: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no space left on device\""), std::string::npos) << r.out;
  Counts n = counts(*site);
  // What was in flight when the first write failed, no more.
  EXPECT_LT(n.chapters, 600);
  // Nothing half-written: every file under its final name is whole.
  for (auto& e : fs::recursive_directory_iterator(root())) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    EXPECT_NE(name[0], '.') << e.path();
    if (name.starts_with("chapter-")) {
      EXPECT_NE(readFile(e.path()).find("Paragraph 30 of chapter"), std::string::npos) << e.path();
    }
  }
}

// A check killed between a batch's flush and its renames leaves temporaries;
// the next check removes them (also those of a book it does not check) and
// ends the work.
TEST_F(UpdateTest, KilledCheckResumesWithNothingLost) {
  auto site = startSite({{"books",
                          {{{"slug", "growing"}, {"chapters", 400}},
                           {{"slug", "finished"}, {"chapters", 2}, {"status", "Completed"}}}}});
  plant(*site, "growing", upTo(100));
  plant(*site, "finished", upTo(2), "Completed", 2);
  // A temporary of a run long gone in the book no check reads.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  fs::path stale = chapterPath(root(), "finished", 2).parent_path() /
                   (".chapter-3.md." + std::to_string(gone) + "-1.tmp");
  std::ofstream(stale) << "half";

  std::vector<std::string> e = env(*site);
  e.push_back("QUILLERY_TEST_KILL_AT_BATCH=2");
  e.push_back("QUILLERY_TEST_BATCH_PATHS=" + dir_ + "/batch.txt");
  auto killed = testutil::RunCommand({kKillAfterFlush, "update"}, e);
  EXPECT_NE(killed.status, 0);
  int temporaries = 0;
  for (auto& f : fs::recursive_directory_iterator(fs::path(root()) / "growing")) {
    temporaries += f.path().extension() == ".tmp";
  }
  ASSERT_GT(temporaries, 0) << "the kill left no temporary to clear";

  auto r = quillery({"update"}, *site);
  ASSERT_EQ(r.status, 0) << r.out;
  for (int64_t i = 1; i <= 400; ++i) ASSERT_TRUE(fs::exists(chapterPath(root(), "growing", i))) << i;
  for (auto& f : fs::recursive_directory_iterator(root())) {
    EXPECT_NE(f.path().extension(), ".tmp") << f.path();
  }
}

}  // namespace
}  // namespace quillery
