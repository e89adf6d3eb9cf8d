// Times the listings that every page view repeats: the chapters of a book of
// 5,000 chapters and the books of a library of 1,000, with the files in the
// page cache (each benchmark warms up before it is timed).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "testutil/fake_process.h"
#include "writer/writer.h"

namespace {

using quillery::scraper::BookMeta;
using quillery::scraper::Chapter;
using quillery::scraper::ChapterRef;
using quillery::writer::Writer;

constexpr int kChapters = 5000;
constexpr int kBooks = 1000;

// One library for the whole run, built through the Writer itself.
struct Library {
  std::string dir = quillery::testutil::MakeTempDir();
  Writer w{dir + "/books"};

  Library() {
    std::string body;
    for (int i = 0; i < 120; ++i)
      body += "A paragraph of the chapter body, long enough to be typical of one.\n\n";
    for (int n = 1; n <= kChapters; ++n) {
      std::string title = std::to_string(n) + " Chapter " + std::to_string(n) + ": The Long Road " +
                          std::to_string(n % 11 + 1) + " years ago";
      if (!w.WriteChapter("big-book", Chapter{ChapterRef{n, title, "https://x/c", 0}, body}))
        std::abort();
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
  }
  ~Library() { quillery::testutil::RemoveTree(dir); }
};

// A static object, so the temporary library is removed at exit.
Library& Lib() {
  static Library lib;
  return lib;
}

void BM_ListChapters(benchmark::State& state) {
  Writer& w = Lib().w;
  for (auto _ : state) {
    auto list = w.ListChapters("big-book");
    if (list.size() != kChapters) state.SkipWithError("wrong chapter count");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kChapters);
}
BENCHMARK(BM_ListChapters)->Unit(benchmark::kMillisecond);

void BM_CountChapters(benchmark::State& state) {
  Writer& w = Lib().w;
  for (auto _ : state) {
    if (w.CountChapters("big-book") != kChapters) state.SkipWithError("wrong chapter count");
  }
  state.SetItemsProcessed(state.iterations() * kChapters);
}
BENCHMARK(BM_CountChapters)->Unit(benchmark::kMillisecond);

void BM_ListBooks(benchmark::State& state) {
  Writer& w = Lib().w;
  for (auto _ : state) {
    auto books = w.ListBooks();
    if (!books || books->size() != kBooks) state.SkipWithError("wrong book count");
    benchmark::DoNotOptimize(books);
  }
  state.SetItemsProcessed(state.iterations() * kBooks);
}
BENCHMARK(BM_ListBooks)->Unit(benchmark::kMillisecond);

void BM_LocalSlugs(benchmark::State& state) {
  Writer& w = Lib().w;
  for (auto _ : state) {
    auto slugs = w.LocalSlugs();
    if (slugs.size() != kBooks) state.SkipWithError("wrong book count");
    benchmark::DoNotOptimize(slugs);
  }
}
BENCHMARK(BM_LocalSlugs)->Unit(benchmark::kMillisecond);

void BM_WriteChapter(benchmark::State& state) {
  Writer& w = Lib().w;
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

BENCHMARK_MAIN();
