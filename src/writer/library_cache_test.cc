#include "writer/library_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/text.h"
#include "testutil/fake_process.h"

namespace quillery::writer {
namespace {

namespace fs = std::filesystem;
using scraper::BookMeta;
using scraper::Chapter;
using scraper::ChapterRef;
using Clock = std::chrono::system_clock;

// Rows in a fixed order: the order among equal numbers is unspecified.
std::vector<ChapterInfo> Canonical(std::vector<ChapterInfo> v) {
  std::sort(v.begin(), v.end(), [](const ChapterInfo& a, const ChapterInfo& b) {
    return std::tie(a.Number, a.Title, a.Date) < std::tie(b.Number, b.Title, b.Date);
  });
  return v;
}

std::string Show(const std::vector<ChapterInfo>& v) {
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
    cache_ = MakeCache({});
  }
  void TearDown() override { testutil::RemoveTree(tmp_); }

  std::unique_ptr<LibraryCache> MakeCache(LibraryCache::Options o) {
    o.now = [this] { return now_.load(); };
    return std::make_unique<LibraryCache>(w_, std::move(o));
  }

  // A fresh library under name, and a cache of it with o.
  void UseLibrary(const std::string& name, LibraryCache::Options o) {
    cache_.reset();
    root_ = tmp_ + "/" + name;
    w_ = New(root_);
    cache_ = MakeCache(std::move(o));
  }

  // The ways of checking the cache: watches and status checks (the
  // default), watches alone (status checks that never see a change), status
  // checks alone, and status checks that see nothing (which must miss
  // changes, or the tests of watches alone would prove nothing).
  static LibraryCache::Options Watched() { return {}; }
  static LibraryCache::Options EventsAlone() {
    LibraryCache::Options o;
    o.status_blind_for_testing = true;
    return o;
  }
  static LibraryCache::Options StatusAlone() {
    LibraryCache::Options o;
    o.watch = false;
    return o;
  }
  static LibraryCache::Options NothingSeen() {
    LibraryCache::Options o = StatusAlone();
    o.status_blind_for_testing = true;
    return o;
  }
  static LibraryCache::Options WatchLimit(int n) {
    LibraryCache::Options o;
    o.watch_limit_for_testing = n;
    return o;
  }

  std::string Path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  bool Exists(const std::string& rel) const { return fs::exists(Path(rel)); }

  // Gives the entry a modification time no earlier state had.
  void Bump(const std::string& rel) { SetMTime(rel, base_ + ++ticks_, 0); }
  void SetMTime(const std::string& rel, int64_t sec, int64_t nsec) {
    timespec t[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), static_cast<long>(nsec)}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  struct timespec MTime(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(stat(Path(rel).c_str(), &st), 0);
    return st.st_mtim;
  }

  // Bumps the directories of chain up to the first that existed before.
  void BumpCreated(const std::vector<bool>& existed, const std::vector<std::string>& chain) {
    for (size_t i = 0; i < chain.size(); ++i) {
      Bump(chain[i]);
      if (existed[i]) break;
    }
  }

  static std::string BlockOf(int64_t n) {
    int64_t lo = (n - 1) / 50 * 50 + 1;
    return std::to_string(lo) + "-" + std::to_string(lo + 49);
  }

  // Writes a chapter through the Writer, or by hand (fast, no flush) when
  // by_hand, and bumps what it changed.
  void WriteChapter(const std::string& slug, int64_t n, const std::string& title, int64_t vol = 0,
                    bool by_hand = false) {
    std::string book = slug, volume = book + "/vol-" + std::to_string(vol),
                block = volume + "/" + BlockOf(n);
    std::vector<std::string> chain = {block, volume, book, ""};
    std::vector<bool> existed;
    for (const auto& d : chain) existed.push_back(Exists(d));
    if (by_hand) {
      fs::create_directories(Path(block));
      std::ofstream(Path(block + "/chapter-" + std::to_string(n) + ".md"))
          << "# " << title << "\n\nThe text.\n";
    } else {
      ASSERT_TRUE(w_->WriteChapter(slug, Chapter{ChapterRef{n, title, "u", vol}, "The text."}));
    }
    BumpCreated(existed, chain);
  }
  void WriteMetadata(const BookMeta& m) {
    bool existed = Exists(m.Slug);
    ASSERT_TRUE(w_->WriteMetadata(m));
    Bump(m.Slug);
    if (!existed) Bump("");
  }
  BookMeta Meta(const std::string& slug, const std::string& title) {
    BookMeta m;
    m.Slug = slug;
    m.Title = title;
    m.Author = "Someone";
    m.SourceURL = "https://example.com/book/" + slug;
    return m;
  }
  // Writes a file in place, without a rename: only the file's own time
  // changes.
  void PutInPlace(const std::string& rel, const std::string& content) {
    std::ofstream(Path(rel), std::ios::binary | std::ios::trunc) << content;
    Bump(rel);
  }
  void Remove(const std::string& rel) {
    std::string parent = rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
    fs::remove_all(Path(rel));
    if (Exists(parent)) Bump(parent);
  }

  // Whether any listing of the cache differs from the Writer's.
  bool Stale(const std::vector<std::string>& slugs) {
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
  void ExpectSame(const std::vector<std::string>& slugs) {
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
    }
  }

  std::vector<Step> EveryChange();
  void SameSecondChanges(const LibraryCache::Options& mode, bool watched);
  void RereadsOnlyWhatChangedWith(bool watched);
  void ServeWhileWritten(LibraryCache::Options mode);

  std::string tmp_, root_;
  std::shared_ptr<Writer> w_;
  int64_t base_ = 0;
  int64_t ticks_ = 0;
  std::atomic<Clock::time_point> now_;
  std::unique_ptr<LibraryCache> cache_;
};

// Changes of every kind, in an order in which each builds on the last.
std::vector<Step> LibraryCacheTest::EveryChange() {
  return {
      {"no root", [] {}},
      {"a book arrives",
       [&] {
         WriteMetadata(Meta("a", "Alpha"));
         for (int n = 1; n <= 3; ++n)
           WriteChapter("a", n,
                        std::to_string(n) + " Chapter " + std::to_string(n) + ": Dawn " +
                            std::to_string(n) + " days ago");
       }},
      {"a chapter in a new block", [&] { WriteChapter("a", 51, "Chapter 51: Far"); }},
      {"a chapter in a new volume", [&] { WriteChapter("a", 2, "Chapter 2, again", 1); }},
      {"a chapter rewritten", [&] { WriteChapter("a", 3, "Chapter 3: Dusk 1 hour ago"); }},
      {"a chapter deleted", [&] { Remove("a/vol-0/1-50/chapter-1.md"); }},
      {"a block replaced by another directory of the same name",
       [&] {
         fs::create_directories(Path("a/vol-0/next"));
         std::ofstream(Path("a/vol-0/next/chapter-2.md")) << "# Chapter 2: Replaced\n";
         std::ofstream(Path("a/vol-0/next/chapter-3.md")) << "# Chapter 3: Replaced\n";
         fs::remove_all(Path("a/vol-0/1-50"));
         fs::rename(Path("a/vol-0/next"), Path("a/vol-0/1-50"));
         Bump("a/vol-0/1-50");
         Bump("a/vol-0");
       }},
      {"a second book, a bare directory, a file, the ranking cache",
       [&] {
         WriteMetadata(Meta("b", "Beta"));
         WriteChapter("b", 7, "Chapter 7");
         fs::create_directories(Path("c/vol-0/1-50"));
         Bump("");
         std::ofstream(Path("ranking.json")) << "[]";
         fs::create_directories(Path("_ranking_cache"));
         Bump("");
       }},
      {"chapters in a directory without metadata", [&] { WriteChapter("c", 1, "Chapter 1"); }},
      {"its metadata arrives", [&] { WriteMetadata(Meta("c", "Gamma")); }},
      {"metadata changed through the Writer", [&] { WriteMetadata(Meta("b", "Aardvark")); }},
      {"metadata edited in place",
       [&] { PutInPlace("a/metadata.yaml", "slug: a\ntitle: Zulu\nauthor: Someone Else\n"); }},
      {"metadata that does not parse", [&] { PutInPlace("b/metadata.yaml", "title: [oops\n"); }},
      {"metadata naming another slug",
       [&] { PutInPlace("b/metadata.yaml", "slug: a\ntitle: B\n"); }},
      {"a book replaced by another directory of the same name",
       [&] {
         fs::create_directories(Path(".next/vol-0/1-50"));
         std::ofstream(Path(".next/vol-0/1-50/chapter-9.md")) << "# Chapter 9: Anew\n";
         std::ofstream(Path(".next/metadata.yaml")) << "slug: b\ntitle: Beta anew\n";
         fs::remove_all(Path("b"));
         fs::rename(Path(".next"), Path("b"));
         Bump("b/vol-0/1-50");
         Bump("b/vol-0");
         Bump("b");
         Bump("");
       }},
      {"a book moved away, and another made under its name",
       [&] {
         fs::rename(Path("b"), Path("b-old"));
         Bump("");
         WriteMetadata(Meta("b", "Beta the third"));
         WriteChapter("b", 9, "Chapter 9: The third");
       }},
      {"odd names in a book",
       [&] {
         std::ofstream(Path("a/vol-0/1-50/chapter-x.md")) << "# X\n";
         std::ofstream(Path("a/vol-0/1-50/notes.txt")) << "n";
         fs::create_directories(Path("a/vol-0/1-50/chapter-9.md"));  // a directory
         Bump("a/vol-0/1-50");
         std::ofstream(Path("a/vol-9")) << "not a directory";
         fs::create_directories(Path("a/vol-2/misc"));
         Bump("a");
         WriteChapter("a", 4, "   \n\n   ", 2);  // blank heading
       }},
      {"a block emptied", [&] { Remove("a/vol-0/51-100/chapter-51.md"); }},
      {"a volume removed", [&] { Remove("a/vol-1"); }},
      {"a book removed", [&] { Remove("a"); }},
      {"the root removed", [&] { fs::remove_all(Path("")); }},
      {"a new root", [&] { WriteMetadata(Meta("c", "Gamma")); }},
  };
}

TEST_F(LibraryCacheTest, GivesWhatTheWriterGivesThroughEveryChange) {
  const std::vector<std::string> slugs = {"a", "b", "c", "missing", "..", ""};
  struct Mode {
    std::string name;
    LibraryCache::Options options;
  };
  // A watch limit reached part-way leaves the rest to status checks: the
  // root and a few books, or a book's directories up to one of its blocks.
  std::vector<Mode> modes = {
      {"watched", Watched()}, {"events alone", EventsAlone()}, {"status alone", StatusAlone()}};
  for (int limit : {0, 1, 2, 4, 6, 9}) {
    modes.push_back({"at most " + std::to_string(limit) + " watches", WatchLimit(limit)});
  }
  for (size_t m = 0; m < modes.size(); ++m) {
    SCOPED_TRACE(modes[m].name);
    UseLibrary("lib-" + std::to_string(m), modes[m].options);
    for (const Step& s : EveryChange()) {
      SCOPED_TRACE(s.name);
      s.change();
      ExpectSame(slugs);
      // And once more from what was just cached.
      ExpectSame(slugs);
      if (modes[m].options.watch_limit_for_testing >= 0) {
        EXPECT_LE(cache_->stats().watches, size_t(modes[m].options.watch_limit_for_testing));
      }
    }
    auto st = cache_->stats();
    if (modes[m].options.watch && modes[m].options.watch_limit_for_testing != 0) {
      EXPECT_GT(st.events, 0u);
    } else {
      EXPECT_EQ(st.watch_adds, 0u);
    }
    if (modes[m].options.watch_limit_for_testing >= 0) {
      EXPECT_GT(st.watch_failures, 0u);
    }
  }

  // Status checks that see nothing, without watches, miss most changes:
  // what the events alone caught above was theirs to catch.
  UseLibrary("lib-blind", NothingSeen());
  std::vector<std::string> missed;
  for (const Step& s : EveryChange()) {
    s.change();
    if (Stale(slugs)) missed.push_back(s.name);
  }
  std::string names;
  for (const auto& n : missed) names += n + "; ";
  EXPECT_GE(missed.size(), EveryChange().size() / 2) << names;
}

// The racy-timestamp rule of status checks, and watches, which need none.
TEST_F(LibraryCacheTest, SameSecondChangesAfterACachedListingAreSeen) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "events alone" : "status alone");
    LibraryCache::Options mode = watched ? EventsAlone() : StatusAlone();
    UseLibrary(watched ? "lib-watched" : "lib-status", mode);
    SameSecondChanges(mode, watched);
  }
}

void LibraryCacheTest::SameSecondChanges(const LibraryCache::Options& mode, bool watched) {
  for (int n = 1; n <= 3; ++n) WriteChapter("racy", n, "Chapter " + std::to_string(n));
  WriteMetadata(Meta("racy", "Racy"));
  // The block directory's time is X; the listing is made half a second
  // later, within the same second.
  const int64_t x = base_ + 1000;
  const std::string block = "racy/vol-0/1-50";
  SetMTime(block, x, 0);
  SetMTime("racy", x, 0);
  auto at = [&](int64_t ns) {
    return Clock::time_point(std::chrono::nanoseconds(x * 1000000000 + ns));
  };
  now_ = at(500000000);
  auto late = MakeCache(mode);  // a cache whose listing comes seconds later
  ASSERT_EQ(cache_->ListChapters("racy")->size(), 3u);
  ASSERT_EQ((*cache_->ListBooks())->at(0).Downloaded, 3);

  // Within the same second: chapter 2 rewritten and chapter 4 added through
  // the Writer, the metadata changed; the file system's clock did not tick.
  ASSERT_TRUE(w_->WriteChapter("racy", Chapter{ChapterRef{2, "Chapter 2: Changed", "u", 0}, "t"}));
  ASSERT_TRUE(w_->WriteChapter("racy", Chapter{ChapterRef{4, "Chapter 4: New", "u", 0}, "t"}));
  ASSERT_TRUE(w_->WriteMetadata(Meta("racy", "Racy, renamed")));
  SetMTime(block, x, 0);
  SetMTime("racy", x, 0);
  SetMTime("racy/metadata.yaml", x, 0);
  now_ = at(900000000);

  auto list = cache_->ListChapters("racy");
  EXPECT_EQ(Show(*list), Show(w_->ListChapters("racy")));
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[1].Title, "Chapter 2: Changed");
  EXPECT_EQ((*list)[3].Title, "Chapter 4: New");
  EXPECT_EQ(cache_->CountChapters("racy"), 4);
  auto books = cache_->ListBooks();
  ASSERT_TRUE(books);
  EXPECT_EQ((*books)->at(0).Meta->Title, "Racy, renamed");
  EXPECT_EQ((*books)->at(0).Downloaded, 4);

  // Once the clock has moved on, a reading trusts the directory again.
  now_ = at(10 * 1000000000LL);
  ASSERT_EQ(cache_->ListChapters("racy")->size(), 4u);
  auto before = cache_->stats();
  ASSERT_EQ(cache_->ListChapters("racy")->size(), 4u);
  EXPECT_EQ(cache_->stats().dirs_listed, before.dirs_listed);
  EXPECT_EQ(cache_->stats().headings_read, before.headings_read);

  // The window is what saves the first cache: one that read the same state
  // seconds after X trusts it and cannot see a same-second change, unless
  // it watches.
  ASSERT_EQ(late->ListChapters("racy")->size(), 4u);
  ASSERT_TRUE(w_->WriteChapter("racy", Chapter{ChapterRef{5, "Chapter 5", "u", 0}, "t"}));
  SetMTime(block, x, 0);
  EXPECT_EQ(late->ListChapters("racy")->size(), watched ? 5u : 4u);
}

TEST_F(LibraryCacheTest, RereadsOnlyWhatChanged) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "status alone");
    UseLibrary(watched ? "lib-watched" : "lib-status", watched ? Watched() : StatusAlone());
    RereadsOnlyWhatChangedWith(watched);
  }
}

void LibraryCacheTest::RereadsOnlyWhatChangedWith(bool watched) {
  WriteMetadata(Meta("big", "Big"));
  for (int n = 1; n <= 450; ++n) WriteChapter("big", n, "Chapter " + std::to_string(n), 0, true);
  for (int b = 0; b < 20; ++b)
    WriteMetadata(Meta("book-" + std::to_string(b), "Book " + std::to_string(b)));

  ASSERT_EQ(cache_->ListChapters("big")->size(), 450u);
  ASSERT_TRUE(cache_->ListBooks());
  auto s0 = cache_->stats();
  EXPECT_EQ(s0.headings_read, 450u);  // with helper threads
  EXPECT_EQ(s0.metadata_read, 21u);

  // Nothing changed: only status checks. The chapters: the book and its
  // volume opened and checked, and a check of each of the 9 blocks. The
  // home page: the root opened and checked, a check of each metadata file,
  // the big book as above and a check of each of the other 20.
  auto list = cache_->ListChapters("big");
  auto books = cache_->ListBooks();
  auto s1 = cache_->stats();
  EXPECT_EQ(s1.dirs_listed, s0.dirs_listed);
  EXPECT_EQ(s1.headings_read, s0.headings_read);
  EXPECT_EQ(s1.metadata_read, s0.metadata_read);
  EXPECT_LE(s1.stat_calls - s0.stat_calls, (2u + 2u + 9u) + (2u + 21u + (2u + 2u + 9u) + 20u));
  if (watched) {
    // Watched: per call one read of the events and a check of the root's
    // path; the root, 21 book directories, a volume and 9 blocks watched.
    EXPECT_EQ(s1.stat_calls - s0.stat_calls, 2u);
    EXPECT_EQ(s1.watch_reads - s0.watch_reads, 2u);
    EXPECT_EQ(s1.watches, 1u + 21u + 1u + 9u);
  }
  EXPECT_EQ(cache_->ListChapters("big"), list) << "the same list is shared";
  EXPECT_EQ(*cache_->ListBooks(), *books);

  // One chapter of block 101-150 rewritten: that block alone is read again.
  WriteChapter("big", 120, "Chapter 120: Rewritten", 0, true);
  auto changed = cache_->ListChapters("big");
  auto s2 = cache_->stats();
  EXPECT_EQ(s2.headings_read - s1.headings_read, 50u);
  EXPECT_EQ(s2.dirs_listed - s1.dirs_listed, 1u);
  EXPECT_EQ((*changed)[119].Title, "Chapter 120: Rewritten");
  EXPECT_EQ(Show(*changed), Show(w_->ListChapters("big")));

  // One book's metadata changed: that file alone is read again, and the
  // home listing is built anew.
  WriteMetadata(Meta("book-7", "Book Seven"));
  auto home = cache_->ListBooks();
  ASSERT_TRUE(home);
  EXPECT_EQ(cache_->stats().metadata_read - s2.metadata_read, 1u);
  EXPECT_NE(*home, *books);
  ExpectSame({"big", "book-7"});
}

TEST_F(LibraryCacheTest, KeepsOnlyBooksThatExist) {
  for (const char* s : {"a", "b", "c"}) {
    WriteMetadata(Meta(s, s));
    WriteChapter(s, 1, "Chapter 1");
  }
  ASSERT_TRUE(cache_->ListBooks());
  EXPECT_EQ(cache_->stats().books, 3u);
  for (const char* s : {"nope", "..", "a/../b"}) {
    EXPECT_TRUE(cache_->ListChapters(s)->empty()) << s;
    EXPECT_EQ(cache_->CountChapters(s), 0) << s;
  }
  EXPECT_EQ(cache_->stats().books, 3u) << "absent books are not kept";

  Remove("b");
  ASSERT_EQ((*cache_->ListBooks())->size(), 2u);
  EXPECT_EQ(cache_->stats().books, 2u);
  Remove("c");
  EXPECT_TRUE(cache_->ListChapters("c")->empty());
  EXPECT_EQ(cache_->stats().books, 1u);
  ExpectSame({"a", "b", "c"});
}

TEST_F(LibraryCacheTest, ChapterListsStayWithinTheirBudget) {
  for (const char* s : {"a", "b", "c"}) {
    for (int n = 1; n <= 120; ++n)
      WriteChapter(s, n,
                   std::string("Chapter ") + std::to_string(n) + " of a long enough title " + s, 0,
                   true);
  }
  auto one = MakeCache({});
  ASSERT_EQ(one->ListChapters("a")->size(), 120u);
  const size_t per_book = one->stats().chapter_bytes;
  ASSERT_GT(per_book, 120u * sizeof(ChapterInfo));

  LibraryCache::Options small;
  small.chapter_bytes = per_book + per_book / 2;  // room for one book
  cache_ = MakeCache(small);
  for (const char* s : {"a", "b", "c"}) ASSERT_EQ(cache_->ListChapters(s)->size(), 120u);
  EXPECT_LE(cache_->stats().chapter_bytes, small.chapter_bytes);
  EXPECT_EQ(cache_->CountChapters("a"), 120) << "counts outlive the lists";
  auto before = cache_->stats();
  ExpectSame({"a", "b", "c"});
  EXPECT_GT(cache_->stats().headings_read, before.headings_read) << "an evicted list is read again";
  EXPECT_LE(cache_->stats().chapter_bytes, small.chapter_bytes);
}

TEST_F(LibraryCacheTest, ServesReadersWhileTheLibraryIsWritten) {
  const std::pair<const char*, LibraryCache::Options> modes[] = {
      {"watched", Watched()}, {"events alone", EventsAlone()}, {"status alone", StatusAlone()}};
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    UseLibrary(std::string("lib-") + name, mode);
    ServeWhileWritten(mode);
  }
}

void LibraryCacheTest::ServeWhileWritten(LibraryCache::Options mode) {
  // The real clock, as in the server.
  cache_ = std::make_unique<LibraryCache>(w_, mode);
  WriteMetadata(Meta("live", "Live"));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      size_t last = 0;
      while (!done.load()) {
        auto list = t % 2 ? cache_->ListChapters("live") : nullptr;
        if (list) {
          std::set<int64_t> seen;
          for (size_t i = 0; i < list->size(); ++i) {
            const ChapterInfo& c = (*list)[i];
            if (c.Number < 1 || c.Number > 120 || !seen.insert(c.Number).second ||
                c.Title != "Chapter " + std::to_string(c.Number) ||
                (i > 0 && (*list)[i - 1].Number > c.Number))
              ++bad;
          }
          if (list->size() < last) ++bad;  // chapters are only added
          last = list->size();
        } else {
          auto books = cache_->ListBooks();
          if (!books || (*books)->size() != 1) ++bad;
          int64_t n = cache_->CountChapters("live");
          if (n < static_cast<int64_t>(last)) ++bad;
          last = static_cast<size_t>(n);
        }
      }
    });
  }
  bool written = true;
  for (int n = 1; n <= 120 && written; ++n) {
    written = w_->WriteChapter("live",
                               Chapter{ChapterRef{n, "Chapter " + std::to_string(n), "u", 0}, "t"})
                  .has_value();
    if (n % 40 == 0) {
      written = written && w_->WriteMetadata(Meta("live", "Live " + std::to_string(n))).has_value();
    }
  }
  done = true;
  readers.clear();
  ASSERT_TRUE(written);
  EXPECT_EQ(bad.load(), 0);
  ExpectSame({"live"});
  EXPECT_EQ((*cache_->ListBooks())->at(0).Meta->Title, "Live 120");
}

TEST_F(LibraryCacheTest, RootErrorsAreTheWritersErrors) {
  ExpectSame({});  // no root: an empty library
  std::ofstream(root_) << "a file where the root should be";
  auto got = cache_->ListBooks();
  auto want = w_->ListBooks();
  ASSERT_FALSE(want);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), want.error().message());
}

// The names in a directory ("." and ".." left out).
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// The kernel's watches of this process's inotify instances, from their
// /proc/self/fdinfo entries.
size_t KernelWatches() {
  size_t n = 0;
  for (const std::string& fd : Entries("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink("/proc/self/fd/" + fd, ec) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd);
    for (std::string line; std::getline(info, line);) n += line.starts_with("inotify wd:");
  }
  return n;
}

TEST_F(LibraryCacheTest, AChapterRewrittenInPlaceIsSeen) {
  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "events alone" : "watched");
    UseLibrary(alone ? "lib-alone" : "lib-watched", alone ? EventsAlone() : Watched());
    WriteMetadata(Meta("a", "Alpha"));
    for (int n = 1; n <= 60; ++n) WriteChapter("a", n, "Chapter " + std::to_string(n), 0, true);
    ASSERT_EQ(cache_->ListChapters("a")->size(), 60u);
    ASSERT_TRUE(cache_->ListBooks());
    const std::string file = Path("a/vol-0/1-50/chapter-7.md");
    const struct timespec block_time = MTime("a/vol-0/1-50");

    // Written without a rename, and still open: each write is an event.
    int fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string half = "# Chapter 7: Being written\n";
    ASSERT_EQ(write(fd, half.data(), half.size()), ssize_t(half.size()));
    auto before = cache_->stats();
    auto list = cache_->ListChapters("a");
    EXPECT_EQ((*list)[6].Title, "Chapter 7: Being written");
    // Its block alone is read again.
    EXPECT_EQ(cache_->stats().headings_read - before.headings_read, 50u);
    EXPECT_EQ(cache_->stats().dirs_listed - before.dirs_listed, 1u);

    const std::string done = "\n\n# Chapter 7: Done\n\nThe text.\n";
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, done.data(), done.size(), 0), ssize_t(done.size()));
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ((*cache_->ListChapters("a"))[6].Title, "Chapter 7: Done");
    const struct timespec after = MTime("a/vol-0/1-50");
    EXPECT_TRUE(after.tv_sec == block_time.tv_sec && after.tv_nsec == block_time.tv_nsec)
        << "the block directory did not change";
    ExpectSame({"a"});
  }
}

TEST_F(LibraryCacheTest, ALostEventQueueRereadsEverything) {
  int64_t max_events = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
  if (max_events <= 0 || max_events > (1 << 20)) GTEST_SKIP() << "queue of " << max_events;
  UseLibrary("lib", EventsAlone());
  WriteMetadata(Meta("a", "Alpha"));
  WriteMetadata(Meta("b", "Beta"));
  for (int n = 1; n <= 3; ++n) WriteChapter("a", n, "Chapter " + std::to_string(n));
  ExpectSame({"a", "b", "c"});
  const size_t fds = Entries("/proc/self/fd").size();

  // The queue is filled with attribute events of two chapter files by turns
  // (the kernel merges only repeats of the last event)...
  for (int64_t i = 0; i <= max_events; ++i) {
    SetMTime("a/vol-0/1-50/chapter-" + std::to_string(1 + i % 2) + ".md", base_, i);
  }
  // ...so that the events of these changes are lost.
  WriteChapter("a", 4, "Chapter 4");
  PutInPlace("a/vol-0/1-50/chapter-2.md", "# Chapter 2: In place\n");
  WriteMetadata(Meta("b", "Beta, renamed"));
  WriteMetadata(Meta("c", "Gamma"));
  WriteChapter("c", 1, "Chapter 1");
  ExpectSame({"a", "b", "c"});
  auto st = cache_->stats();
  EXPECT_EQ(st.overflows, 1u);
  EXPECT_EQ(st.watches, KernelWatches()) << "a new instance, watching what was read";
  EXPECT_EQ(Entries("/proc/self/fd").size(), fds) << "the old instance was closed";

  // The new instance reports.
  WriteChapter("a", 5, "Chapter 5");
  Remove("b/metadata.yaml");
  ExpectSame({"a", "b", "c"});
}

TEST_F(LibraryCacheTest, SeesWhatAnotherProcessChanges) {
  // By hand, with the shell's tools, as a user or another program would.
  const std::string script = R"(set -e
cd "$1"
printf '# Chapter 4: From afar\n\nText.\n' > a/vol-0/1-50/.part
mv a/vol-0/1-50/.part a/vol-0/1-50/chapter-4.md
printf '# Chapter 2: Rewritten in place\n' > a/vol-0/1-50/chapter-2.md
rm a/vol-0/1-50/chapter-3.md
mkdir -p a/vol-0/51-100 a/vol-1/1-50
printf '# Chapter 51\n' > a/vol-0/51-100/chapter-51.md
printf '# Chapter 1 again\n' > a/vol-1/1-50/chapter-1.md
printf 'slug: b\ntitle: Beta from afar\n' > b/metadata.yaml
mkdir -p c/vol-0/1-50
printf '# One\n' > c/vol-0/1-50/chapter-1.md
printf 'slug: c\ntitle: Gamma\n' > c/metadata.yaml
mv b old-b
mkdir -p b/vol-0/1-50
printf '# Chapter 3: Anew\n' > b/vol-0/1-50/chapter-3.md
printf 'slug: b\ntitle: Beta again\n' > b/metadata.yaml
)";
  const std::vector<std::string> slugs = {"a", "b", "c", "old-b"};
  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "events alone" : "watched");
    UseLibrary(alone ? "lib-alone" : "lib-watched", alone ? EventsAlone() : Watched());
    WriteMetadata(Meta("a", "Alpha"));
    WriteMetadata(Meta("b", "Beta"));
    for (int n = 1; n <= 3; ++n) WriteChapter("a", n, "Chapter " + std::to_string(n));
    WriteChapter("b", 1, "Chapter 1");
    ExpectSame(slugs);
    auto r = testutil::RunCommand({"/bin/sh", "-c", script, "sh", root_});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectSame(slugs);
    auto a = cache_->ListChapters("a");
    auto two = std::find_if(a->begin(), a->end(), [](const auto& c) { return c.Number == 2; });
    ASSERT_NE(two, a->end());
    EXPECT_EQ(two->Title, "Chapter 2: Rewritten in place");
  }
}

TEST_F(LibraryCacheTest, WatchesOnlyWhatItKeeps) {
  cache_.reset();
  const size_t fds = Entries("/proc/self/fd").size();
  ASSERT_EQ(KernelWatches(), 0u);
  UseLibrary("lib", Watched());
  for (const char* s : {"a", "b", "c"}) {
    WriteMetadata(Meta(s, s));
    for (int n : {1, 51, 101}) WriteChapter(s, n, "Chapter " + std::to_string(n), 0, true);
  }
  ExpectSame({"a", "b", "c", "nope"});
  // The root; per book its directory, its volume and its three blocks.
  EXPECT_EQ(cache_->stats().watches, 1u + 3u * 5u);
  EXPECT_EQ(KernelWatches(), cache_->stats().watches);

  Remove("b");
  ExpectSame({"a", "b", "c"});
  EXPECT_EQ(cache_->stats().watches, 1u + 2u * 5u);
  Remove("a/vol-0/51-100");
  ExpectSame({"a", "c"});
  EXPECT_EQ(cache_->stats().watches, 1u + 2u * 5u - 1u);
  EXPECT_EQ(KernelWatches(), cache_->stats().watches);

  // A book renamed is another book; the old name's watches go.
  fs::rename(Path("c"), Path("d"));
  Bump("");
  ExpectSame({"a", "c", "d"});
  EXPECT_EQ(cache_->stats().watches, 1u + 2u * 5u - 1u);
  EXPECT_EQ(KernelWatches(), cache_->stats().watches);

  cache_.reset();
  EXPECT_EQ(KernelWatches(), 0u);
  EXPECT_EQ(Entries("/proc/self/fd").size(), fds) << "no descriptor left open";
}

}  // namespace
}  // namespace quillery::writer
