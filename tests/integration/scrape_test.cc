// Scrapes through the real binary against the stand-in source site (and the
// Browserless stand-in): whole books, re-runs, refresh, catalogue, a kill in
// the middle of a large book.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/json.h"
#include "testutil/fake_process.h"

namespace quillery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::FakeProcess;
using testutil::HttpRequest;

const std::string kBinary = std::string(QUILLERY_BINARY_DIR) + "/quillery";

// A file that can't be opened reads as an empty string, so a missing chapter shows up as a failed
// comparison. Binary mode keeps the bytes as stored.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A body that does not parse becomes a null value, which callers can tell apart with is_object.
Json getJSON(const std::string& url) {
  auto r = HttpRequest("GET", url);
  auto j = ParseJSON(r.body);
  return j ? *j : Json();
}

// Chapters lie in directories of fifty, counted from 1. Integer division finds the range: 50 gives
// 49 / 50 * 50 + 1 = 1, so 1-50, and 101 gives 100 / 50 * 50 + 1 = 101, so 101-150.
fs::path chapterPath(const fs::path& root, const std::string& slug, int64_t n) {
  int64_t lo = (n - 1) / 50 * 50 + 1;
  return root / slug / "vol-0" / (std::to_string(lo) + "-" + std::to_string(lo + 49)) /
         ("chapter-" + std::to_string(n) + ".md");
}

class ScrapeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testutil::MakeTempDir(); }
  // Runs after the test body has returned, also after a failed ASSERT, so the processes held in
  // its local variables are destroyed before their directory goes.
  void TearDown() override { testutil::RemoveTree(dir_); }

  // Starts the source site with the given configuration.
  std::unique_ptr<FakeProcess> startSite(const Json& config) {
    std::string path = dir_ + "/site.json";
    // The unnamed stream is closed at the end of this statement, so the whole configuration is on
    // disk before the site starts and reads it.
    std::ofstream(path) << config.dump();
    auto p =
        std::make_unique<FakeProcess>("source_site.py", std::vector<std::string>{"--config", path});
    // ASSERT_TRUE would not compile here, because it returns without a value and this function
    // returns a pointer.
    EXPECT_TRUE(p->ok());
    return p;
  }

  // Builds the child's environment from defaults, with entries in extra replacing the defaults of
  // the same name.
  std::vector<std::string> siteEnv(const FakeProcess& site, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {
        "SCRAPER_SOURCE_URL=" + site.url(), "SCRAPER_STATIC_ROOT=" + root(),   "SCRAPER_WORKERS=4",
        "BROWSERLESS_STRATEGY=direct",      "BROWSERLESS_URL_STRATEGY=direct", "LOG_LEVEL=info"};
    for (const auto& x : extra) {
      // The key keeps its '=', so BROWSERLESS_URL= does not also remove BROWSERLESS_URL_STRATEGY=.
      // An entry must contain '=', since an empty key would match every default.
      std::string key = x.substr(0, x.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
      env.push_back(x);
    }
    return env;
  }

  testutil::CommandResult quillery(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), kBinary);
    return testutil::RunCommand(args, env);
  }

  // Checks every file of the book against what the site serves.
  void expectBookStored(const FakeProcess& site, const std::string& slug) {
    Json book = getJSON(site.url() + "/_admin/expected/book/" + slug);
    // A failed ASSERT leaves only this helper; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(book.is_object());
    std::string meta = readFile(fs::path(root()) / slug / "metadata.yaml");
    // The newline in the pattern ends the value, so a longer slug that merely starts the same does
    // not match.
    EXPECT_NE(meta.find("slug: " + slug + "\n"), std::string::npos) << meta;
    EXPECT_NE(meta.find("source_url: " + book["source_url"].get<std::string>() + "\n"),
              std::string::npos)
        << meta;
    for (const auto& ch : book["chapters"]) {
      int64_t n = ch["number"].get<int64_t>();
      std::string md = HttpRequest("GET", site.url() + "/_admin/expected/chapter/" + slug + "/" +
                                              std::to_string(n))
                           .body;
      // The stored form is a heading with the title, a blank line, the chapter's Markdown and one
      // final newline. Comparing the full text catches a cut file as well as a wrong one.
      std::string want = "# " + ch["title"].get<std::string>() + "\n\n" + md + "\n";
      ASSERT_EQ(readFile(chapterPath(root(), slug, n)), want) << slug << " chapter " << n;
    }
  }

  // SetUp does not create this directory, so a test can tell whether a run stored anything.
  std::string root() const { return dir_ + "/lib"; }
  std::string dir_;
};

// Starts `<binary> run --url <url>` with only `env` as its environment and
// its standard output on out_fd; returns its pid.
pid_t spawnRun(const std::string& url, std::vector<std::string> env, int out_fd,
               const std::string& binary = kBinary) {
  // The parent returns at once without waiting; the caller has to reap the pid with waitpid.
  pid_t pid = fork();
  if (pid == 0) {
    std::string u = url;
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("run"),
                               const_cast<char*>("--url"), u.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    dup2(out_fd, 1);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and stream buffers that the
    // child copied from the test process.
    _exit(127);
  }
  return pid;
}

// Adds up the requests for all paths that contain the given text. It is a plain substring and not
// a regular expression, so "/book/the-gate" also takes in the pages below it.
int64_t counted(const FakeProcess& site, const std::string& path_regex_part) {
  Json stats = getJSON(site.url() + "/_admin/stats");
  int64_t n = 0;
  for (auto it = stats["paths"].begin(); it != stats["paths"].end(); ++it) {
    if (it.key().find(path_regex_part) != std::string::npos) n += it.value().get<int64_t>();
  }
  return n;
}

TEST_F(ScrapeTest, WholeBookDirectThenRerunThenRefresh) {
  auto site = startSite(
      {{"books", {{{"slug", "the-gate"}, {"chapters", 130}}}}, {"chapter_list_page_size", 50}});
  std::string url = site->url() + "/book/the-gate";
  auto r = quillery({"run", "--url", url}, siteEnv(*site));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(
      r.out.find("msg=\"starting one-shot scrape\" strategy=direct workers=4 max_concurrent=5 "
                 "static_root=" +
                 root() + " single_book=" + url),
      std::string::npos);
  expectBookStored(*site, "the-gate");
  // The hyphen keeps the list pages under /chapters out of this count.
  EXPECT_EQ(counted(*site, "/chapter-"), 130);

  // A second run reads the book page and the list again, and no chapter page.
  HttpRequest("POST", site->url() + "/_admin/reset");
  ASSERT_EQ(quillery({"run", "--url", url}, siteEnv(*site)).status, 0);
  EXPECT_EQ(counted(*site, "/chapter-"), 0);
  EXPECT_EQ(counted(*site, "/book/the-gate/chapters"), 4);  // 3 pages and the empty one
  // One request for the book page plus the four list requests above, which contain the same text.
  EXPECT_EQ(counted(*site, "/book/the-gate"), 5);

  // refresh fetches only the chapters whose files are missing.
  fs::remove(chapterPath(root(), "the-gate", 7));
  // Chapters 7 and 101 lie in different range directories, 1-50 and 101-150.
  fs::remove(chapterPath(root(), "the-gate", 101));
  HttpRequest("POST", site->url() + "/_admin/reset");
  auto rr = quillery({"refresh", "the-gate"}, siteEnv(*site));
  ASSERT_EQ(rr.status, 0) << rr.out;
  EXPECT_NE(rr.out.find("msg=\"refreshing book from source_url\" slug=the-gate source_url=" + url),
            std::string::npos);
  EXPECT_EQ(counted(*site, "/chapter-"), 2);
  expectBookStored(*site, "the-gate");

  // The slug is used as typed.
  auto upper = quillery({"refresh", "THE-GATE"}, siteEnv(*site));
  EXPECT_EQ(upper.status, 1);
  // The log puts err in quotes and escapes the quotes inside it, so the pattern needs a backslash
  // before each one.
  EXPECT_NE(upper.out.find("err=\"book \\\"THE-GATE\\\" not found in " + root() + "\""),
            std::string::npos)
      << upper.out;
}

TEST_F(ScrapeTest, WholeBookThroughBrowserlessContent) {
  auto site =
      startSite({{"books", {{{"slug", "via-content"}, {"chapters", 12}, {"url_style", "ch"}}}}});
  FakeProcess browserless("browserless.py");
  ASSERT_TRUE(browserless.ok());
  std::string url = site->url() + "/book/via-content";
  auto r = quillery(
      {"run", "--url", url},
      siteEnv(*site, {"BROWSERLESS_STRATEGY=content", "BROWSERLESS_URL_STRATEGY=content",
                      "BROWSERLESS_URL=" + browserless.url(), "BROWSERLESS_TOKEN=s3cret"}));
  ASSERT_EQ(r.status, 0) << r.out;
  expectBookStored(*site, "via-content");
  Json rec = getJSON(browserless.url() + "/_requests");
  EXPECT_EQ(rec["content"].size(), 1u + 2u + 12u);  // book page, two list pages, chapters
  // The token is passed in the environment and must not turn up in the log on standard output.
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
}

// libvips is opened at the first image, not at start: a command without
// images never loads it, and a scrape still keeps the cover and its
// thumbnail. The dynamic loader's own record (LD_DEBUG) tells which
// libraries the process opened.
TEST_F(ScrapeTest, ImageLibraryIsOpenedOnlyForAnImage) {
  // Searches both output streams, and leaves the version suffix out of the library name so that
  // any version matches.
  auto loaded = [](const testutil::CommandResult& r, const std::string& lib) {
    return (r.out + r.err).find("file=" + lib) != std::string::npos;
  };
  auto usage = quillery({}, {"LD_DEBUG=files"});
  EXPECT_EQ(usage.status, 0);
  // This guards the check after it: without the loader's record, the absence of libvips would
  // prove nothing.
  EXPECT_TRUE(loaded(usage, "libcurl.so")) << "the loader's record is missing";
  EXPECT_FALSE(loaded(usage, "libvips.so"));

  auto site = startSite({{"books", {{{"slug", "pictured"}, {"chapters", 3}}}}});
  auto r = quillery({"run", "--url", site->url() + "/book/pictured"},
                    siteEnv(*site, {"LD_DEBUG=files"}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(loaded(r, "libvips.so"));
  EXPECT_TRUE(fs::exists(fs::path(root()) / "pictured" / "cover.gif"));
  EXPECT_TRUE(fs::exists(fs::path(root()) / "pictured" / "thumbnail.jpg"));
}

// Covers three ways a refresh fails before it has a page to fetch: no such book, metadata without
// a source_url, and metadata that is not valid YAML. The site therefore needs no books.
TEST_F(ScrapeTest, RefreshErrors) {
  auto site = startSite({{"books", Json::array()}});
  auto missing = quillery({"refresh", "nope"}, siteEnv(*site));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("book \\\"nope\\\" not found in"), std::string::npos) << missing.out;

  fs::create_directories(fs::path(root()) / "nourl");
  std::ofstream(fs::path(root()) / "nourl" / "metadata.yaml") << "slug: nourl\ntitle: T\n";
  auto nourl = quillery({"refresh", "nourl"}, siteEnv(*site));
  EXPECT_NE(nourl.out.find("book \\\"nourl\\\" has no source_url in metadata"), std::string::npos)
      << nourl.out;

  fs::create_directories(fs::path(root()) / "broken");
  std::ofstream(fs::path(root()) / "broken" / "metadata.yaml") << "slug: [unclosed\n";
  auto broken = quillery({"refresh", "broken"}, siteEnv(*site));
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.out.find("failed to read metadata for broken: "), std::string::npos)
      << broken.out;
}

// Without --url the run takes its books from the catalogue. Every book is checked for its second
// and last chapter, and only the last book is compared in full.
TEST_F(ScrapeTest, CatalogueStoresEveryBook) {
  auto site =
      startSite({{"generate_books", 45}, {"chapters_per_book", 2}, {"link_style", "relative"}});
  auto r = quillery({"run"}, siteEnv(*site));
  ASSERT_EQ(r.status, 0) << r.out;
  for (int i = 1; i <= 45; ++i) {
    std::string slug = "generated-novel-" + std::to_string(i);
    ASSERT_TRUE(fs::exists(chapterPath(root(), slug, 2))) << slug;
  }
  expectBookStored(*site, "generated-novel-45");
  EXPECT_NE(r.out.find("msg=\"orchestrator finished\""), std::string::npos);
}

// The fault has no times limit, so retries cannot get past it and the catalogue ends on page 1.
TEST_F(ScrapeTest, CatalogueWhoseFirstPageFails) {
  auto site = startSite({{"generate_books", 5},
                         {"faults", {{{"path", "sort-new"}, {"status", 500}, {"body", "down"}}}}});
  auto r = quillery({"run"}, siteEnv(*site));
  // The run ends, but says that it did not get everything.
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.err, "finished with the catalogue not read to its end\n");
  size_t first = r.out.find("msg=\"catalogue error\"");
  ASSERT_NE(first, std::string::npos) << r.out;
  // Searching again from just after the first hit shows that the error was logged exactly once.
  EXPECT_EQ(r.out.find("msg=\"catalogue error\"", first + 1), std::string::npos);
  EXPECT_NE(r.out.find("err=\"catalogue page 1: http: unexpected status 500: down\""),
            std::string::npos);
  // The exists test comes first because is_empty throws for a path that is not there.
  EXPECT_FALSE(fs::exists(root()) && !fs::is_empty(root()));
}

TEST_F(ScrapeTest, KilledMidBookLeavesNothingTruncated) {
  auto site =
      startSite({{"books", {{{"slug", "long"}, {"chapters", 2000}, {"chapter_paragraphs", 40}}}},
            {"chapter_list_page_size", 500},
            {"faults", {{{"path", "chapter-"}, {"chunk_size", 2048}, {"chunk_delay", 0.001}}}}});
  std::string url = site->url() + "/book/long";
  auto env = siteEnv(*site, {"SCRAPER_WORKERS=8"});
  int devnull = open("/dev/null", O_WRONLY);
  pid_t pid = spawnRun(url, env, devnull);
  close(devnull);
  // Kill it once a few hundred chapters are on disk.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Only names ending in .md count, so temporaries ending in .tmp are left out. The directory is
  // tested first, since iterating over a missing one throws.
  auto count = [&] {
    int n = 0;
    if (fs::exists(fs::path(root()) / "long")) {
      for (auto& e : fs::recursive_directory_iterator(fs::path(root()) / "long")) {
        n += e.path().extension() == ".md";
      }
    }
    return n;
  };
  while (count() < 300 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  kill(pid, SIGKILL);
  int st;
  // Once the child is reaped it can write nothing more, so the count that follows is final.
  waitpid(pid, &st, 0);
  int before = count();
  ASSERT_GE(before, 300);
  // The kill must land inside the book: with all 2000 chapters stored, the second run would have
  // nothing left to complete.
  ASSERT_LT(before, 2000) << "the scrape finished before it could be killed";

  HttpRequest("POST", site->url() + "/_admin/faults", "[]");
  auto r = quillery({"run", "--url", url}, env);
  ASSERT_EQ(r.status, 0);
  // A rerun does not fetch chapters that already have a file, so one cut short by the kill would
  // still be there and fail this comparison.
  expectBookStored(*site, "long");
  // Nothing but the metadata, the cover and its thumbnail, and chapter files.
  for (auto& e : fs::recursive_directory_iterator(fs::path(root()))) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "metadata.yaml" || name == "cover.gif" || name == "thumbnail.jpg" ||
                (name.rfind("chapter-", 0) == 0 && e.path().extension() == ".md"))
        << e.path();
  }
}

// quillery with a hook that kills it between the flush of a batch and the
// renames of its files.
const std::string kKillAfterFlush =
    std::string(QUILLERY_BINARY_DIR) + "/tests/integration/kill_after_flush";

// Returns only lines that end in a newline; text after the last one is dropped, and empty input
// gives an empty list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// A crash at the worst moment for the files in flight: their batch is
// durable, none of them is renamed yet. They exist only as complete
// temporaries, every file under a final name is whole, and the next run
// completes the book and clears the temporaries.
TEST_F(ScrapeTest, KilledBetweenFlushAndRenameLeavesOnlyWholeFiles) {
  const int kChapters = 400;
  auto site =
      startSite({{"books", {{{"slug", "long"}, {"chapters", kChapters}}}}, {"chapter_paragraphs", 20}});
  std::string url = site->url() + "/book/long";
  Json book = getJSON(site->url() + "/_admin/expected/book/long");
  ASSERT_TRUE(book.is_object());
  // Chapter numbers are unique within the book, so the bare file name is enough as a key whatever
  // range directory the file is in. The map also serves as the set of permitted chapter names.
  std::map<std::string, std::string> want;  // chapter file name -> content
  for (const auto& ch : book["chapters"]) {
    int64_t n = ch["number"].get<int64_t>();
    std::string md =
        HttpRequest("GET", site->url() + "/_admin/expected/chapter/long/" + std::to_string(n)).body;
    want["chapter-" + std::to_string(n) + ".md"] =
        "# " + ch["title"].get<std::string>() + "\n\n" + md + "\n";
  }
  ASSERT_EQ(want.size(), static_cast<size_t>(kChapters));

  // The first batch holds the metadata file, so the third holds chapters.
  std::string batch_file = dir_ + "/batch.txt";
  auto env = siteEnv(*site, {"SCRAPER_WORKERS=8", "QUILLERY_TEST_KILL_AT_BATCH=3",
                         "QUILLERY_TEST_BATCH_PATHS=" + batch_file});
  int devnull = open("/dev/null", O_WRONLY);
  pid_t pid = spawnRun(url, env, devnull, kKillAfterFlush);
  close(devnull);
  int st;
  waitpid(pid, &st, 0);
  // Death by SIGKILL shows that the hook fired. A normal exit would mean that the run finished or
  // that execve failed with 127.
  ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;

  std::vector<std::string> batch = lines(readFile(batch_file));
  ASSERT_FALSE(batch.empty());
  for (const auto& p : batch) {
    SCOPED_TRACE(p);
    std::string name = fs::path(p).filename().string();
    ASSERT_TRUE(want.count(name));
    // The batch file lists final paths, and none of them may exist yet because the renames had not
    // begun.
    EXPECT_FALSE(fs::exists(p));
    std::vector<std::string> temporaries;
    for (const auto& e : fs::directory_iterator(fs::path(p).parent_path())) {
      std::string t = e.path().filename().string();
      // A temporary sits beside its final file, named with a leading dot, the final name, a
      // further part and .tmp.
      if (t.rfind("." + name + ".", 0) == 0 && t.ends_with(".tmp")) temporaries.push_back(e.path());
    }
    // This has to stop the test on a mismatch, because the next line indexes the first element.
    ASSERT_EQ(temporaries.size(), 1u);
    EXPECT_EQ(readFile(temporaries[0]), want[name]);
  }
  int stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(root()) / "long")) {
    std::string name = e.path().filename().string();
    // Temporaries are passed over here, as their names are not keys of want.
    if (!e.is_regular_file() || !want.count(name)) continue;
    EXPECT_EQ(readFile(e.path()), want[name]) << e.path();
    stored++;
  }
  EXPECT_LT(stored, kChapters);

  // This run uses the ordinary binary and a fresh environment without the kill settings, so it can
  // go to the end.
  auto r = quillery({"run", "--url", url}, siteEnv(*site, {"SCRAPER_WORKERS=8"}));
  ASSERT_EQ(r.status, 0) << r.out;
  expectBookStored(*site, "long");
  for (const auto& e : fs::recursive_directory_iterator(fs::path(root()))) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "metadata.yaml" || name == "cover.gif" || name == "thumbnail.jpg" ||
                want.count(name))
        << e.path();
  }
}

// With 50 chapters, half a second each and four workers, the scrape needs over six seconds, so the
// interrupt at 800 ms finds it still working.
TEST_F(ScrapeTest, InterruptEndsWithCancellationError) {
  auto site = startSite({{"books", {{{"slug", "slow"}, {"chapters", 50}}}},
                    {"faults", {{{"path", "chapter-"}, {"delay", 0.5}}}}});
  std::string url = site->url() + "/book/slow";
  auto env = siteEnv(*site);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = spawnRun(url, env, out[1]);
  // The parent must give up its write end, or the read loop would never see end of file after the
  // child exits.
  close(out[1]);
  std::this_thread::sleep_for(800ms);
  kill(pid, SIGINT);
  std::this_thread::sleep_for(50ms);
  kill(pid, SIGINT);  // absorbed
  std::string log;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st;
  // The pipe is drained before this wait, because a child blocked on a full pipe could not exit.
  waitpid(pid, &st, 0);
  // A child killed by SIGINT's default action would fail here; it has to handle both signals and
  // exit by itself.
  ASSERT_TRUE(WIFEXITED(st)) << log;
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(
      log.find("level=ERROR msg=fatal err=\"orchestrator: context cancelled: context canceled\""),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace quillery
