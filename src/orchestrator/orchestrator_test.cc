/*
 * Runs the orchestrator with real threads and a real temporary directory, against a source that
 * makes up its books and chapters in memory. A test sets up the source, calls Run, then judges the
 * outcome by the files on disk, the captured log lines and the progress counters. Source methods
 * are called from several worker and book threads at once, so their counters are atomic, while the
 * plain settings are filled in before Run starts and not changed during it. Several tests depend
 * on the sizes Run derives from its worker count: a chapter queue of four slots per worker and the
 * limit from MaxBookTasks.
 */
#include "orchestrator/orchestrator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "testutil/fake_process.h"
#include "testutil/thread_failure.h"

namespace quillery::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scraper::BookMeta;
using scraper::CatalogueEntry;
using scraper::Chapter;
using scraper::ChapterRef;

// A source with books "b0".."bN" of `chapters` chapters each, addressed as
// "https://site/book/<slug>". Chapters listed in `fail` always fail.
class FakeSource : public scraper::NovelScraper {
 public:
  FakeSource(int books, int chapters) : books_(books), chapters_(chapters) {}

  // Pairs of slug and chapter number. Workers read the set without a lock, so it has to be
  // complete before Run is called.
  std::set<std::pair<std::string, int64_t>> fail;
  std::optional<Error> catalogue_error;  // sent after the entries
  std::atomic<int> text_calls{0};
  std::atomic<int> active_books{0};
  // Peak number of ScrapeMetadata calls in progress at once. It samples one step of a book task,
  // so it can be lower than the number of live tasks.
  std::atomic<int> max_active_books{0};
  // When set, chapter fetches wait for it.
  std::shared_future<void> hold;

  scraper::Stream<CatalogueEntry> ScrapeCatalogue(const Context& ctx) override {
    // The error queue has room for the one error sent below, so the producer can finish even if
    // nothing reads errors, as when the orchestrator's error reader cannot be started.
    scraper::Stream<CatalogueEntry> s{std::make_shared<Queue<CatalogueEntry>>(64),
                                      std::make_shared<Queue<Error>>(16)};
    // The detached thread holds its own copies of the stream's shared queues, but reads the book
    // count and the error through `this`. It closes the items last, after its final use of the
    // source, so a caller that reads the items to their end has outlasted that use.
    std::thread([this, s, ctx] {
      for (int i = 0; i < books_; ++i) {
        if (!s.items->Send(ctx, CatalogueEntry{"Book", "https://site/book/b" + std::to_string(i)}))
          break;
      }
      // Sent under the background context, not the crawl's, so that cancelling the crawl does not
      // lose the error.
      if (catalogue_error) (void)s.errors->Send(Context::Background(), *catalogue_error);
      s.errors->Close();
      s.items->Close();
    }).detach();
    return s;
  }

  std::pair<std::vector<ChapterRef>, std::optional<Error>> ScrapeChapterList(
      const Context& ctx, const std::string& url) override {
    if (auto e = ctx.Err()) return {{}, *e};
    std::vector<ChapterRef> refs;
    for (int n = 1; n <= chapters_; ++n) {
      refs.push_back(
          ChapterRef{n, Format("%d Chapter %d", n, n), url + "/chapter-" + std::to_string(n), 0});
    }
    return {refs, std::nullopt};
  }

  Result<Chapter> ScrapeChapterText(const Context& ctx, const ChapterRef& ref) override {
    // Counts attempts: a call that is still held, cancelled or set to fail is included.
    text_calls++;
    // A default-constructed shared_future is not valid, so fetches do not wait unless a test
    // assigned one.
    if (hold.valid()) hold.wait();
    if (auto e = ctx.Err()) return Fail(Errorf("chapter %d fetch: %w", ref.Number, *e));
    std::string slug = ref.URL.substr(ref.URL.find("/book/") + 6);
    slug = slug.substr(0, slug.find('/'));
    if (fail.count({slug, ref.Number})) return Fail(Errorf("chapter %d fetch: boom", ref.Number));
    return Chapter{ref, "Text of " + slug + " " + std::to_string(ref.Number)};
  }

  Result<BookMeta> ScrapeMetadata(const Context& ctx, const std::string& url) override {
    // Raises the recorded peak without a lock. A failed exchange reloads `seen`, so the loop ends
    // either when this call's count is stored or when another thread has stored one at least as
    // high.
    int now = ++active_books;
    int seen = max_active_books.load();
    while (now > seen && !max_active_books.compare_exchange_weak(seen, now)) {
    }
    // Keeps the call open long enough for other book tasks to overlap it; otherwise the peak might
    // stay at 1 even with several runners.
    std::this_thread::sleep_for(1ms);
    active_books--;
    if (auto e = ctx.Err()) return Fail(Errorf("metadata fetch %s: %w", url, *e));
    BookMeta m;
    m.Slug = url.substr(url.rfind('/') + 1);
    m.Title = "Title " + m.Slug;
    m.SourceURL = url;
    return m;
  }

  scraper::Stream<BookMeta> ScrapeRanking(const Context&, int64_t) override {
    scraper::Stream<BookMeta> s{std::make_shared<Queue<BookMeta>>(32),
                                std::make_shared<Queue<Error>>(16)};
    s.errors->Close();
    s.items->Close();
    return s;
  }

  std::string SourceName() const override { return "site"; }
  std::string SiteURL() const override { return "https://site"; }
  std::string RankingPageURL() const override { return "https://site/ranking?page=1"; }

 private:
  int books_, chapters_;
};

// Collects log lines under a mutex, as workers, book tasks and publisher callbacks log
// concurrently. The logger keeps a pointer to this object, which must therefore outlive the run.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<Logger> logger(int level = kLevelDebug) {
    return std::make_shared<Logger>(level, [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    });
  }
  // Counts matching lines, not occurrences: a line that holds the needle twice adds one.
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testutil::MakeTempDir(); }
  void TearDown() override { testutil::RemoveTree(root_); }
  // Chapters lie in folders of 50, found by integer division: chapter 50 gives 49 / 50 * 50 + 1 =
  // 1, so "1-50", and chapter 51 gives 51, so "51-100".
  std::string chapterFile(const std::string& slug, int n) {
    int lo = (n - 1) / 50 * 50 + 1;
    return root_ + "/" + slug + "/vol-0/" + std::to_string(lo) + "-" + std::to_string(lo + 49) +
           "/chapter-" + std::to_string(n) + ".md";
  }
  std::string root_;
};

// Sixty chapters reach into a second folder of 50, and the content check takes chapter 51, the
// first one there.
TEST_F(OrchestratorTest, SingleBookThenRerunSkipsEverything) {
  auto src = std::make_shared<FakeSource>(0, 60);
  Captured cap;
  Config cfg{3, root_, "https://site/book/b7"};
  ASSERT_TRUE(New(cfg, src, cap.logger())->Run(Context::Background()));
  EXPECT_TRUE(fs::exists(root_ + "/b7/metadata.yaml"));
  for (int n = 1; n <= 60; ++n) ASSERT_TRUE(fs::exists(chapterFile("b7", n))) << n;
  std::ifstream f(chapterFile("b7", 51));
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "# 51 Chapter 51\n\nText of b7 51\n");
  EXPECT_EQ(cap.Count("msg=\"chapter saved\""), 60);
  EXPECT_EQ(cap.Count("msg=\"orchestrator starting\" source=site workers=3 static_root="), 1);
  EXPECT_EQ(cap.Count("msg=\"single-book mode\" url=https://site/book/b7"), 1);
  EXPECT_EQ(cap.Count("msg=\"metadata saved\" slug=b7 title=\"Title b7\""), 1);
  EXPECT_EQ(cap.Count("msg=\"chapter list fetched\" slug=b7 chapters=60"), 1);
  EXPECT_EQ(cap.Count("msg=\"orchestrator finished\""), 1);

  Captured again;
  int calls = src->text_calls;
  ASSERT_TRUE(New(cfg, src, again.logger())->Run(Context::Background()));
  // Workers look for the file before they fetch, so the rerun requests no chapter text.
  EXPECT_EQ(src->text_calls, calls);
  EXPECT_EQ(again.Count("level=DEBUG msg=\"chapter already exists, skipping\" book=b7 chapter="),
            60);
  // A scrape publishes the metadata again even when nothing changed; comparing it with the stored
  // copy is done for update checks.
  EXPECT_EQ(again.Count("msg=\"metadata saved\""), 1);
  EXPECT_EQ(again.Count("msg=\"orchestrator finished\""), 1);
}

// The cover hook runs once per scraped book, with its directory in place,
// and the run ends after it. A book with more chapters than the workers'
// queue holds (2 workers: 8) gets it while its chapters are still being
// queued: here no chapter can be fetched until the hook has run, so a hook
// taken only after the queueing would never come.
TEST_F(OrchestratorTest, CoverHookRunsBesideALongBooksChapters) {
  for (int chapters : {5, 60}) {
    SCOPED_TRACE(chapters);
    // Both rounds use book b3. With the first round's five files left in place, the second would
    // skip them and save 55 chapters instead of 60.
    testutil::RemoveTree(root_);
    auto src = std::make_shared<FakeSource>(0, chapters);
    std::promise<void> go;
    src->hold = go.get_future().share();
    // Both the hook and the test body release the chapters, and a second set_value on a promise
    // throws, so the flag lets one call through.
    std::once_flag released;
    auto release = [&] { std::call_once(released, [&] { go.set_value(); }); };
    std::atomic<int> calls{0};
    std::atomic<bool> dir_there{false}, finished{false};
    Config cfg{2, root_, "https://site/book/b3"};
    cfg.OnBook = [&](const Context&, const BookMeta& m) {
      calls++;
      dir_there = m.Slug == "b3" && fs::is_directory(root_ + "/b3");
      release();
      // Gives a run that does not wait for its hook time to return first, which would leave
      // `finished` false.
      std::this_thread::sleep_for(50ms);
      finished = true;
    };
    Captured cap;
    auto run = std::async(std::launch::async,
                          [&] { return New(cfg, src, cap.logger())->Run(Context::Background()); });
    // The wait is bounded and followed by a release, so a hook that comes too late fails the test
    // instead of hanging it.
    bool ended = run.wait_for(10s) == std::future_status::ready;
    release();
    EXPECT_TRUE(ended) << "the chapters waited for the cover hook";
    ASSERT_TRUE(run.get());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(dir_there);
    EXPECT_TRUE(finished) << "the run ended before the cover hook";
    EXPECT_EQ(cap.Count("msg=\"chapter saved\""), chapters);
  }
}

// One failed fetch leaves Run successful, and the counters add up: 5 queued, 4 saved, 1 failed.
TEST_F(OrchestratorTest, FailedChapterIsLoggedAndLeftMissing) {
  auto src = std::make_shared<FakeSource>(0, 5);
  src->fail.insert({"b1", 3});
  Captured cap;
  auto progress = std::make_shared<Progress>();
  ASSERT_TRUE(New(Config{2, root_, "https://site/book/b1"}, src, cap.logger(), progress)
                  ->Run(Context::Background()));
  EXPECT_FALSE(fs::exists(chapterFile("b1", 3)));
  EXPECT_TRUE(fs::exists(chapterFile("b1", 4)));
  EXPECT_EQ(cap.Count("level=ERROR msg=\"chapter scrape failed\" book=b1 chapter=3 "
                      "url=https://site/book/b1/chapter-3 err=\"chapter 3 fetch: boom\""),
            1);
  EXPECT_EQ(progress->queued, 5);
  EXPECT_EQ(progress->saved, 4);
  EXPECT_EQ(progress->failed, 1);
}

TEST_F(OrchestratorTest, CancelledBeforeRun) {
  auto src = std::make_shared<FakeSource>(0, 5);
  Captured cap;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto st = New(Config{2, root_, "https://site/book/b1"}, src, cap.logger())->Run(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "orchestrator: context cancelled: context canceled");
  EXPECT_TRUE(st.error().IsCanceled());
  // Single-book mode does not look at the context before it asks for the metadata, so the
  // cancellation shows up once as a failed metadata scrape before Run reports it.
  EXPECT_EQ(cap.Count("msg=\"metadata scrape failed\""), 1);
  EXPECT_EQ(cap.Count("orchestrator finished"), 0);
}

// An empty book address selects catalogue mode. The error that follows the entries is logged, but
// neither fails the run nor costs any of the 300 books.
TEST_F(OrchestratorTest, CatalogueProcessesEveryBookWithBoundedTasks) {
  auto src = std::make_shared<FakeSource>(300, 2);
  src->catalogue_error = Error("catalogue page 4: http: unexpected status 500: x");
  Captured cap;
  ASSERT_TRUE(New(Config{2, root_, ""}, src, cap.logger(kLevelInfo))->Run(Context::Background()));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(fs::exists(chapterFile("b" + std::to_string(i), 2))) << i;
  }
  EXPECT_EQ(cap.Count("msg=\"catalogue error\" err=\"catalogue page 4: "), 1);
  EXPECT_EQ(cap.Count("msg=\"metadata saved\""), 300);
  // Two workers allow max(4, 2 * 2) = 4 book tasks. The lower bound below shows that books really
  // do overlap.
  EXPECT_LE(src->max_active_books.load(), MaxBookTasks(2));
  EXPECT_GE(src->max_active_books.load(), 2);
}

TEST_F(OrchestratorTest, MetadataWriteFailureStillScrapesChapters) {
  // A plain file where the book directory should be: every write fails.
  std::ofstream(root_ + "/b2") << "not a directory";
  auto src = std::make_shared<FakeSource>(0, 3);
  Captured cap;
  ASSERT_TRUE(
      New(Config{1, root_, "https://site/book/b2"}, src, cap.logger())->Run(Context::Background()));
  EXPECT_EQ(cap.Count("msg=\"metadata write failed\" slug=b2"), 1);
  EXPECT_EQ(cap.Count("msg=\"metadata saved\""), 0);
  // Just a full disk stops a run. This write error is of another kind, so the single worker still
  // fetches the three chapters and each write fails by itself.
  EXPECT_EQ(src->text_calls, 3);
  EXPECT_EQ(cap.Count("msg=\"chapter write failed\" book=b2"), 3);
}

// The progress line's total is right from the first chapter: the whole
// chapter list counts as soon as it is known, long before the bounded queue
// has taken all of it.
TEST_F(OrchestratorTest, ProgressCountsTheWholeChapterListAtOnce) {
  auto src = std::make_shared<FakeSource>(0, 2000);
  std::promise<void> release;
  src->hold = release.get_future().share();
  Captured cap;
  auto progress = std::make_shared<Progress>();
  auto orch = New(Config{2, root_, "https://site/book/b1"}, src, cap.logger(kLevelInfo), progress);
  std::thread run([&] { EXPECT_TRUE(orch->Run(Context::Background())); });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The list is added to `listed` before its first chapter is queued, so once `queued` is above
  // zero the full 2000 must already show.
  while (progress->queued == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // These checks are EXPECT, not ASSERT: returning early here would destroy a joinable thread,
  // which terminates the program, and leave the fetches held.
  EXPECT_EQ(progress->listed, 2000);
  // Two held workers and a queue of 8: the rest waits.
  EXPECT_LE(progress->queued, 10);
  release.set_value();
  run.join();
  EXPECT_EQ(progress->listed, 2000);
  EXPECT_EQ(progress->queued, 2000);
  EXPECT_EQ(progress->saved, 2000);
}

TEST_F(OrchestratorTest, ATaskThatCannotStartEndsTheRunWithAnError) {
  // Threads a run starts, in order: the file publisher's (1), the workers
  // (2), in catalogue mode the book runners (4), the crawl (1, the fake
  // source's) and its error reader.
  struct Case {
    std::string name, url;
    // Thread starts that succeed before one is refused. For the third book runner, 1 + 2 + 2 = 5
    // succeed and the sixth is refused.
    int allowed;
    std::string want;
  } cases[] = {
      {"second worker", "https://site/book/b1", 1 + 1, "orchestrator: start worker: "},
      {"first worker", "", 1, "orchestrator: start worker: "},
      {"third book runner", "", 1 + 2 + 2, "orchestrator: start book task: "},
      {"catalogue error reader", "", 1 + 2 + 4 + 1, "orchestrator: start catalogue task: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<FakeSource>(50, 2);
    Captured cap;
    auto orch = New(Config{2, root_, c.url}, src, cap.logger());
    std::optional<testutil::FailThreadCreation> fail;
    fail.emplace(c.allowed);
    // Returns only once the threads that did start have ended.
    Status st = orch->Run(Context::Background());
    // Exactly one refusal means the run gave up at the first thread it could not start and tried
    // no further ones.
    EXPECT_EQ(fail->refused(), 1);
    fail.reset();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    // In each case the failure comes before a book address is handed to a task, so nothing is
    // written under the root.
    EXPECT_TRUE(fs::is_empty(root_)) << "no book was started";
    EXPECT_EQ(cap.Count("orchestrator finished"), 0);
  }
}

// One worker would give 2 and is raised to the minimum of 4; eight give 16.
TEST(MaxBookTasksTest, SmallMultipleOfWorkers) {
  EXPECT_EQ(MaxBookTasks(1), 4);
  EXPECT_EQ(MaxBookTasks(8), 16);
}

}  // namespace
}  // namespace quillery::orchestrator
