// The fixture of the LibraryCache's tests (LibraryCacheTest): a library under
// a temporary directory that a test changes by hand or through the Writer,
// each change giving the directories it touches a modification time of their
// own, and a cache of it whose clock stands still unless the test moves it;
// with checks of every listing of the cache against the Writer's. Shared by
// the test files of the cache's parts and of its watches, so that their
// tests form one suite. Test-only; the fixture belongs to its test's thread
// (the cache it makes may be used from any).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "scraper/novel.h"
#include "testutil/fake_process.h"
#include "writer/book_files.h"
#include "writer/library_cache.h"
#include "writer/writer.h"

namespace quillery::writer::testing {

namespace fs = std::filesystem;
using scraper::BookMeta;
using scraper::Chapter;
using scraper::ChapterRef;
using Clock = std::chrono::system_clock;

// Rows in a fixed order: the order among equal numbers is unspecified.
inline std::vector<ChapterInfo> Canonical(std::vector<ChapterInfo> v) {
  std::sort(v.begin(), v.end(), [](const ChapterInfo& a, const ChapterInfo& b) {
    return std::tie(a.Number, a.Title, a.Date) < std::tie(b.Number, b.Title, b.Date);
  });
  return v;
}

inline std::string Show(const std::vector<ChapterInfo>& v) {
  std::string s;
  for (const auto& c : v)
    s += std::to_string(c.Number) + " " + Quote(c.Title) + " " + Quote(c.Date) + "\n";
  return s;
}

// One change of the library, by name.
struct Step {
  const char* name;
  std::function<void()> change;
};

// A library the tests change by hand or through the Writer. The cache's
// clock stands still unless a test moves it, and every directory a change
// touches gets a modification time of its own, so that no two states share
// one by accident (tests of the racy case make them share one on purpose).
class LibraryCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = testutil::MakeTempDir();
    root_ = tmp_ + "/lib";
    w_ = New(root_);
    // File times are set in the past; the clock is far ahead of them, so
    // nothing is racy unless a test says so.
    base_ =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() -
        86400;
    now_ = Clock::now() + std::chrono::hours(1);
    cache_ = makeCache({});
  }
  void TearDown() override { testutil::RemoveTree(tmp_); }

  std::unique_ptr<LibraryCache> makeCache(LibraryCache::Options o) {
    o.now = [this] { return now_.load(); };
    return std::make_unique<LibraryCache>(w_, std::move(o));
  }

  // A fresh library under name, and a cache of it with o.
  void useLibrary(const std::string& name, LibraryCache::Options o) {
    cache_.reset();
    root_ = tmp_ + "/" + name;
    w_ = New(root_);
    cache_ = makeCache(std::move(o));
  }

  // The ways of checking the cache: watches and status checks (the
  // default), watches alone (status checks that never see a change), status
  // checks alone, and status checks that see nothing (which must miss
  // changes, or the tests of watches alone would prove nothing).
  static LibraryCache::Options isWatched() { return {}; }
  static LibraryCache::Options eventsAlone() {
    LibraryCache::Options o;
    o.status_blind_for_testing = true;
    return o;
  }
  static LibraryCache::Options statusAlone() {
    LibraryCache::Options o;
    o.watch = false;
    return o;
  }
  static LibraryCache::Options nothingSeen() {
    LibraryCache::Options o = statusAlone();
    o.status_blind_for_testing = true;
    return o;
  }
  static LibraryCache::Options watchLimit(int n) {
    LibraryCache::Options o;
    o.watch_limit_for_testing = n;
    return o;
  }

  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  bool exists(const std::string& rel) const { return fs::exists(path(rel)); }

  // Gives the entry a modification time no earlier state had.
  void bump(const std::string& rel) { setMTime(rel, base_ + ++ticks_, 0); }
  void setMTime(const std::string& rel, int64_t sec, int64_t nsec) {
    timespec t[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), static_cast<long>(nsec)}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  struct timespec mTime(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(stat(path(rel).c_str(), &st), 0);
    return st.st_mtim;
  }

  // Bumps the directories of chain up to the first that existed before.
  void bumpCreated(const std::vector<bool>& existed, const std::vector<std::string>& chain) {
    for (size_t i = 0; i < chain.size(); ++i) {
      bump(chain[i]);
      if (existed[i]) break;
    }
  }

  static std::string blockOf(int64_t n) {
    int64_t lo = (n - 1) / 50 * 50 + 1;
    return std::to_string(lo) + "-" + std::to_string(lo + 49);
  }

  // Writes a chapter through the Writer, or by hand (fast, no flush) when
  // by_hand, and bumps what it changed.
  void writeChapter(const std::string& slug, int64_t n, const std::string& title, int64_t vol = 0,
                    bool by_hand = false) {
    std::string book = slug, volume = book + "/vol-" + std::to_string(vol),
                block = volume + "/" + blockOf(n);
    std::vector<std::string> chain = {block, volume, book, ""};
    std::vector<bool> existed;
    for (const auto& d : chain) existed.push_back(exists(d));
    if (by_hand) {
      fs::create_directories(path(block));
      std::ofstream(path(block + "/chapter-" + std::to_string(n) + ".md"))
          << "# " << title << "\n\nThe text.\n";
    } else {
      ASSERT_TRUE(w_->WriteChapter(slug, Chapter{ChapterRef{n, title, "u", vol}, "The text."}));
    }
    bumpCreated(existed, chain);
  }
  void writeMetadata(const BookMeta& m) {
    bool existed = exists(m.Slug);
    ASSERT_TRUE(w_->WriteMetadata(m));
    bump(m.Slug);
    if (!existed) bump("");
  }
  BookMeta meta(const std::string& slug, const std::string& title) {
    BookMeta m;
    m.Slug = slug;
    m.Title = title;
    m.Author = "Someone";
    m.SourceURL = "https://example.com/book/" + slug;
    return m;
  }
  // Writes a file in place, without a rename: only the file's own time
  // changes.
  void putInPlace(const std::string& rel, const std::string& content) {
    std::ofstream(path(rel), std::ios::binary | std::ios::trunc) << content;
    bump(rel);
  }
  void remove(const std::string& rel) {
    std::string parent = rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
    fs::remove_all(path(rel));
    if (exists(parent)) bump(parent);
  }

  // Whether any listing of the cache differs from the Writer's.
  bool stale(const std::vector<std::string>& slugs) {
    for (const auto& slug : slugs) {
      auto got = cache_->ListChapters(slug);
      if (got == nullptr || Canonical(*got) != Canonical(w_->ListChapters(slug)) ||
          cache_->CountChapters(slug) != w_->CountChapters(slug))
        return true;
    }
    auto got = cache_->ListBooks();
    auto want = w_->ListBooks();
    if (got.has_value() != want.has_value()) return true;
    if (!want) return got.error().message() != want.error().message();
    if ((*got)->size() != want->size()) return true;
    for (size_t i = 0; i < want->size(); ++i) {
      const BookListing& b = (**got)[i];
      if (b.Meta == nullptr || !(*b.Meta == (*want)[i]) ||
          b.Downloaded != w_->CountChapters((*want)[i].Slug))
        return true;
    }
    return false;
  }

  // Every listing of the cache against the Writer's.
  void expectSame(const std::vector<std::string>& slugs) {
    for (const auto& slug : slugs) {
      SCOPED_TRACE("slug " + slug);
      auto got = cache_->ListChapters(slug);
      ASSERT_NE(got, nullptr);
      auto want = w_->ListChapters(slug);
      EXPECT_EQ(Show(Canonical(*got)), Show(Canonical(want)));
      EXPECT_EQ(cache_->CountChapters(slug), w_->CountChapters(slug));
    }
    auto got = cache_->ListBooks();
    auto want = w_->ListBooks();
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message());
      return;
    }
    ASSERT_EQ((*got)->size(), want->size());
    for (size_t i = 0; i < want->size(); ++i) {
      const BookListing& b = (**got)[i];
      ASSERT_NE(b.Meta, nullptr);
      EXPECT_EQ(*b.Meta, (*want)[i]) << i;
      EXPECT_EQ(b.Downloaded, w_->CountChapters((*want)[i].Slug)) << (*want)[i].Slug;
      expectFacts(b, (*want)[i].Slug);
    }
  }

  // What a listing carries beside the count, against what the files say:
  // the newest chapter time (else the metadata file's), the distinct
  // chapter numbers, the kept cover.
  void expectFacts(const BookListing& b, const std::string& slug) {
    SCOPED_TRACE("facts of " + slug);
    // Without chapters, the time of the metadata file of the directory the
    // book was listed from, which may name another slug.
    if (auto newest = NewestChapterTime(*w_, slug)) {
      EXPECT_EQ(b.Updated, *newest);
    } else {
      EXPECT_NE(b.Updated, Clock::time_point{});
    }
    auto rows = w_->ListChapters(slug);
    std::set<int64_t> numbers;
    for (const auto& c : rows) numbers.insert(c.Number);
    // -1 only where two volumes' blocks may hold the same number.
    if (b.Numbers < 0) {
      int vols = 0;
      for (const auto& e : fs::directory_iterator(path(slug))) {
        vols += e.is_directory() && e.path().filename().string().starts_with("vol-");
      }
      EXPECT_GT(vols, 1);
    } else {
      EXPECT_EQ(b.Numbers, static_cast<int64_t>(numbers.size()));
    }
    auto cover = FindCover(*w_, slug);
    EXPECT_EQ(b.Cover, cover ? fs::path(cover->Path).filename().string() : "");
  }

  // Defined beside the tests that use them.
  std::vector<Step> everyChange();
  void sameSecondChanges(const LibraryCache::Options& mode, bool watched);
  void rereadsOnlyWhatChangedWith(bool watched);
  void serveWhileWritten(LibraryCache::Options mode);

  std::string tmp_, root_;
  std::shared_ptr<Writer> w_;
  int64_t base_ = 0;
  int64_t ticks_ = 0;
  std::atomic<Clock::time_point> now_;
  std::unique_ptr<LibraryCache> cache_;
};

}  // namespace quillery::writer::testing
