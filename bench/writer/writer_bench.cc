// Times the listings that every page view repeats: the chapters of a book of
// 5,000 chapters (and of 3,000) and the books of a library of 1,000 with
// their chapter counts, with the files in the page cache (each benchmark
// warms up before it is timed); each through the Writer and, warm, through
// the LibraryCache, whose checks against the disk are all it does then:
// with its directories watched (watch:1: a read of the inotify descriptor
// and a status call of the root) and by the status of every directory alone
// (watch:0). The ratios cached / uncached and watched / status alone are
// printed at the end; syscalls_per_call counts the checking system calls
// (status calls, reads of the inotify descriptor, watches added).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ratio.h"
#include "testutil/fake_process.h"
#include "writer/library_cache.h"
#include "writer/writer.h"

namespace {

using quillery::scraper::BookMeta;
using quillery::scraper::Chapter;
using quillery::scraper::ChapterRef;
using quillery::writer::LibraryCache;
using quillery::writer::Writer;

constexpr int kChapters = 5000;
constexpr int kMidChapters = 3000;
constexpr int kBooks = 1000;
constexpr int kBlocksPerBook = 20;

std::string chapterTitle(int n) {
  return std::to_string(n) + " Chapter " + std::to_string(n) + ": The Long Road " +
         std::to_string(n % 11 + 1) + " years ago";
}

// A library at rest: its directories changed longer ago than the cache's
// racy window, after which the cache trusts them.
void letTheRacyWindowPass() { std::this_thread::sleep_for(std::chrono::milliseconds(3500)); }

// One library for the whole run, built through the Writer itself but for
// the book of 3,000 chapters, whose files are written by hand (the same
// bytes, without the Writer's flush to the disk, to keep the set-up short).
struct Library {
  std::string dir = quillery::testutil::MakeTempDir();
  std::shared_ptr<Writer> shared = std::make_shared<Writer>(dir + "/books");
  Writer& w = *shared;

  Library() {
    std::string body;
    for (int i = 0; i < 120; ++i)
      body += "A paragraph of the chapter body, long enough to be typical of one.\n\n";
    for (int n = 1; n <= kChapters; ++n) {
      if (!w.WriteChapter("big-book",
                          Chapter{ChapterRef{n, chapterTitle(n), "https://x/c", 0}, body}))
        std::abort();
    }
    for (int n = 1; n <= kMidChapters; ++n) {
      int lo = (n - 1) / 50 * 50 + 1;
      std::string block =
          w.root() + "/mid-book/vol-0/" + std::to_string(lo) + "-" + std::to_string(lo + 49);
      if (n == lo) std::filesystem::create_directories(block);
      std::ofstream(block + "/chapter-" + std::to_string(n) + ".md")
          << "# " << chapterTitle(n) << "\n\n"
          << body << "\n";
    }
    std::string summary;
    for (int i = 0; i < 8; ++i)
      summary += "A line of the book's summary, telling what happens and to whom.\n";
    for (int b = 0; b < kBooks; ++b) {
      BookMeta m;
      m.Slug = "book-" + std::to_string(b);
      m.Title = "The Book Number " + std::to_string((b * 7919) % kBooks);
      m.Author = "Author " + std::to_string(b % 97);
      m.Cover = "https://novelfire.net/server-1/" + m.Slug + ".jpg";
      m.Status = b % 3 ? "Ongoing" : "Completed";
      m.Genres = {"Action", "Adventure", "Fantasy", "Romance"};
      m.Summary = summary;
      m.TotalChapters = 1000 + b;
      m.SourceURL = "https://novelfire.net/book/" + m.Slug;
      if (!w.WriteMetadata(m)) std::abort();
    }
    letTheRacyWindowPass();
  }
  ~Library() { quillery::testutil::RemoveTree(dir); }
};

// A static object, so the temporary library is removed at exit.
Library& benchLibrary() {
  static Library lib;
  return lib;
}

// A second library of 1,000 books whose chapters lie in 20 block directories
// each (one file in each), as a home page of books being read would see it;
// written by hand.
struct BlockLibrary {
  std::string dir = quillery::testutil::MakeTempDir();
  std::shared_ptr<Writer> shared = std::make_shared<Writer>(dir + "/books");

  BlockLibrary() {
    for (int b = 0; b < kBooks; ++b) {
      BookMeta m;
      m.Slug = "book-" + std::to_string(b);
      m.Title = "The Book Number " + std::to_string((b * 7919) % kBooks);
      m.Author = "Author " + std::to_string(b % 97);
      m.SourceURL = "https://novelfire.net/book/" + m.Slug;
      if (!shared->WriteMetadata(m)) std::abort();
      for (int k = 0; k < kBlocksPerBook; ++k) {
        int lo = k * 50 + 1;
        std::string block = shared->root() + "/" + m.Slug + "/vol-0/" + std::to_string(lo) + "-" +
                            std::to_string(lo + 49);
        std::filesystem::create_directories(block);
        std::ofstream(block + "/chapter-" + std::to_string(lo) + ".md") << "# Chapter\n\nText\n";
      }
    }
    letTheRacyWindowPass();
  }
  ~BlockLibrary() { quillery::testutil::RemoveTree(dir); }
};

BlockLibrary& blockLib() {
  static BlockLibrary lib;
  return lib;
}

// The home page's listing through the Writer: the books, then the count of
// each.
int64_t homeListing(const Writer& w) {
  auto books = w.ListBooks();
  if (!books) return -1;
  int64_t total = 0;
  for (const auto& b : *books) total += w.CountChapters(b.Slug);
  benchmark::DoNotOptimize(total);
  return static_cast<int64_t>(books->size());
}

// Cost counters of a cached benchmark: status checks and checking system
// calls per iteration.
void cacheCounters(benchmark::State& state, const LibraryCache& cache,
                   const LibraryCache::Stats& before) {
  auto after = cache.stats();
  double calls = static_cast<double>(after.calls - before.calls);
  if (calls == 0) return;
  state.counters["checks_per_call"] =
      static_cast<double>(after.stat_calls - before.stat_calls) / calls;
  state.counters["syscalls_per_call"] =
      static_cast<double>(after.stat_calls - before.stat_calls + after.watch_reads -
                          before.watch_reads + after.watch_adds - before.watch_adds) /
      calls;
  state.counters["reads_per_call"] =
      static_cast<double>(after.dirs_listed - before.dirs_listed + after.headings_read -
                          before.headings_read + after.metadata_read - before.metadata_read) /
      calls;
}

const char* bookOf(int64_t chapters) { return chapters == kChapters ? "big-book" : "mid-book"; }

void BM_ListChapters(benchmark::State& state) {
  Writer& w = benchLibrary().w;
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto list = w.ListChapters(bookOf(state.range(0)));
    if (list.size() != n) state.SkipWithError("wrong chapter count");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListChapters)->Arg(kMidChapters)->Arg(kChapters)->Unit(benchmark::kMillisecond);

LibraryCache::Options statusAlone() {
  LibraryCache::Options o;
  o.watch = false;
  return o;
}

// One cache per way of checking for the cached benchmarks, warmed by their
// first iterations: watched, or by status alone.
LibraryCache& openCache(int64_t watch) {
  static LibraryCache watched(benchLibrary().shared);
  static LibraryCache status(benchLibrary().shared, statusAlone());
  return watch ? watched : status;
}

void BM_CachedListChapters(benchmark::State& state) {
  LibraryCache& cache = openCache(state.range(1));
  const size_t n = static_cast<size_t>(state.range(0));
  if (cache.ListChapters(bookOf(state.range(0)))->size() != n) state.SkipWithError("wrong count");
  auto before = cache.stats();
  for (auto _ : state) {
    auto list = cache.ListChapters(bookOf(state.range(0)));
    if (list->size() != n) state.SkipWithError("wrong chapter count");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  if (state.thread_index() == 0) cacheCounters(state, cache, before);
}
BENCHMARK(BM_CachedListChapters)
    ->ArgNames({"", "watch"})
    ->ArgsProduct({{kMidChapters, kChapters}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedListChapters)
    ->ArgNames({"", "watch"})
    ->ArgsProduct({{kMidChapters}, {0, 1}})
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_CountChapters(benchmark::State& state) {
  Writer& w = benchLibrary().w;
  for (auto _ : state) {
    if (w.CountChapters("big-book") != kChapters) state.SkipWithError("wrong chapter count");
  }
  state.SetItemsProcessed(state.iterations() * kChapters);
}
BENCHMARK(BM_CountChapters)->Unit(benchmark::kMillisecond);

void BM_CachedCountChapters(benchmark::State& state) {
  LibraryCache& cache = openCache(state.range(0));
  auto before = cache.stats();
  for (auto _ : state) {
    if (cache.CountChapters("big-book") != kChapters) state.SkipWithError("wrong chapter count");
  }
  state.SetItemsProcessed(state.iterations() * kChapters);
  cacheCounters(state, cache, before);
}
BENCHMARK(BM_CachedCountChapters)->ArgName("watch")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ListBooks(benchmark::State& state) {
  Writer& w = benchLibrary().w;
  for (auto _ : state) {
    auto books = w.ListBooks();
    if (!books || books->size() != kBooks) state.SkipWithError("wrong book count");
    benchmark::DoNotOptimize(books);
  }
  state.SetItemsProcessed(state.iterations() * kBooks);
}
BENCHMARK(BM_ListBooks)->Unit(benchmark::kMillisecond);

// The home page: every book and its count; arg 1 for the library whose books
// have 20 block directories each.
const Writer& homeWriter(int64_t blocks) { return blocks ? *blockLib().shared : benchLibrary().w; }

void BM_Home(benchmark::State& state) {
  const Writer& w = homeWriter(state.range(0));
  for (auto _ : state) {
    if (homeListing(w) != kBooks) state.SkipWithError("wrong book count");
  }
  state.SetItemsProcessed(state.iterations() * kBooks);
}
BENCHMARK(BM_Home)->ArgName("blocks")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

LibraryCache& homeCache(int64_t blocks, int64_t watch) {
  static LibraryCache plain(benchLibrary().shared);
  static LibraryCache blocked(blockLib().shared);
  static LibraryCache plain_status(benchLibrary().shared, statusAlone());
  static LibraryCache blocked_status(blockLib().shared, statusAlone());
  if (watch) return blocks ? blocked : plain;
  return blocks ? blocked_status : plain_status;
}

void BM_CachedHome(benchmark::State& state) {
  LibraryCache& cache = homeCache(state.range(0), state.range(1));
  auto warm = cache.ListBooks();
  if (!warm || (*warm)->size() != kBooks) state.SkipWithError("wrong book count");
  auto before = cache.stats();
  for (auto _ : state) {
    auto books = cache.ListBooks();
    if (!books || (*books)->size() != kBooks) state.SkipWithError("wrong book count");
    benchmark::DoNotOptimize(books);
  }
  state.SetItemsProcessed(state.iterations() * kBooks);
  if (state.thread_index() == 0) cacheCounters(state, cache, before);
}
BENCHMARK(BM_CachedHome)
    ->ArgNames({"blocks", "watch"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedHome)
    ->ArgNames({"blocks", "watch"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_LocalSlugs(benchmark::State& state) {
  Writer& w = benchLibrary().w;
  for (auto _ : state) {
    auto slugs = w.LocalSlugs();
    if (slugs.size() != kBooks) state.SkipWithError("wrong book count");
    benchmark::DoNotOptimize(slugs);
  }
}
BENCHMARK(BM_LocalSlugs)->Unit(benchmark::kMillisecond);

void BM_WriteChapter(benchmark::State& state) {
  Writer& w = benchLibrary().w;
  std::string body(8000, 'x');
  int64_t n = 0;
  for (auto _ : state) {
    if (!w.WriteChapter("write-book", Chapter{ChapterRef{++n % 500 + 1, "Title", "u", 0}, body})) {
      state.SkipWithError("write failed");
    }
  }
}
BENCHMARK(BM_WriteChapter)->Unit(benchmark::kMicrosecond);

void BM_SplitChapterTitle(benchmark::State& state) {
  const std::string raw = "1234 Chapter 1234: The Long Road 3 years ago";
  for (auto _ : state) benchmark::DoNotOptimize(quillery::writer::SplitChapterTitle(raw));
}
BENCHMARK(BM_SplitChapterTitle);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* watch : {"watch:1", "watch:0"}) {
    for (const char* n : {"3000", "5000"}) {
      pairs.emplace_back(std::string("BM_CachedListChapters/") + n + "/" + watch,
                         std::string("BM_ListChapters/") + n);
    }
    pairs.emplace_back(std::string("BM_CachedCountChapters/") + watch, "BM_CountChapters");
    for (const char* blocks : {"blocks:0", "blocks:1"}) {
      pairs.emplace_back(std::string("BM_CachedHome/") + blocks + "/" + watch,
                         std::string("BM_Home/") + blocks);
    }
  }
  // Watched against status alone, the same cached listing.
  for (const std::string base :
       {"BM_CachedListChapters/3000/", "BM_CachedListChapters/5000/", "BM_CachedCountChapters/",
        "BM_CachedHome/blocks:0/", "BM_CachedHome/blocks:1/"}) {
    pairs.emplace_back(base + "watch:1", base + "watch:0");
  }
  for (const std::string base :
       {"BM_CachedListChapters/3000/watch:", "BM_CachedHome/blocks:0/watch:",
        "BM_CachedHome/blocks:1/watch:"}) {
    pairs.emplace_back(base + "1/real_time/threads:8", base + "0/real_time/threads:8");
  }
  return quillery::bench::RunWithRatios(argc, argv, pairs);
}
