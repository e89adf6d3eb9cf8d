/*
 * Checks that a LibraryCache gives the same answers as a plain Writer over one library on disk
 * while that library changes, whether the changes are found by watches, by events alone or by
 * status checks alone. A test changes files through the Writer or directly, asks the cache, and
 * compares the results; the counters in stats() show how an answer was reached. Two long bodies
 * are fixture members defined at the end: everyChange supplies an ordered script of changes, and
 * serveWhileWritten sets reader threads against a writing thread. They act on the fixture's
 * current library and cache, so a library is chosen before they run.
 */
#include "writer/library_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "writer/book_files.h"
#include "writer/test_library_cache.h"

namespace quillery::writer {
namespace {

namespace fs = std::filesystem;
using testing::LibraryCacheTest;
using testing::Step;

TEST_F(LibraryCacheTest, GivesWhatTheWriterGivesThroughEveryChange) {
  // Slugs b and c are asked for before their books exist, "missing" never arrives, and ".." and ""
  // would lead to the root's parent and the root itself if joined to its path unchecked.
  const std::vector<std::string> slugs = {"a", "b", "c", "missing", "..", ""};
  struct Mode {
    std::string name;
    LibraryCache::Options options;
  };
  // A watch limit reached part-way leaves the rest to status checks: the
  // root and a few books, or a book's directories up to one of its blocks.
  std::vector<Mode> modes = {
      {"watched", isWatched()}, {"events alone", eventsAlone()}, {"status alone", statusAlone()}};
  for (int limit : {0, 1, 2, 4, 6, 9}) {
    modes.push_back({"at most " + std::to_string(limit) + " watches", watchLimit(limit)});
  }
  for (size_t m = 0; m < modes.size(); ++m) {
    SCOPED_TRACE(modes[m].name);
    // The script starts with no root and its steps build on one another, so a mode needs a library
    // directory of its own.
    useLibrary("lib-" + std::to_string(m), modes[m].options);
    for (const Step& s : everyChange()) {
      SCOPED_TRACE(s.name);
      s.change();
      expectSame(slugs);
      // And once more from what was just cached.
      expectSame(slugs);
      // A negative limit means that none was set for this mode; 0 is a real limit, under which no
      // watch may exist.
      if (modes[m].options.watch_limit_for_testing >= 0) {
        EXPECT_LE(cache_->stats().watches, size_t(modes[m].options.watch_limit_for_testing));
      }
    }
    auto st = cache_->stats();
    // With a limit of 0 watching is still attempted, but the attempts show up as watch_failures,
    // not as watch_adds or events.
    if (modes[m].options.watch && modes[m].options.watch_limit_for_testing != 0) {
      EXPECT_GT(st.events, 0u);
    } else {
      EXPECT_EQ(st.watch_adds, 0u);
    }
    if (modes[m].options.watch_limit_for_testing >= 0) {
      // Even the limit of 9 must run out: once book c has its block, the script's library has 13
      // directories to watch, namely the root, 3 books, 4 volumes and 5 blocks.
      EXPECT_GT(st.watch_failures, 0u);
    }
  }

  // Status checks that see nothing, without watches, miss most changes:
  // what the events alone caught above was theirs to catch.
  useLibrary("lib-blind", nothingSeen());
  std::vector<std::string> missed;
  for (const Step& s : everyChange()) {
    s.change();
    // The cache is not renewed between steps, so it goes on from whatever it held after the step
    // before.
    if (stale(slugs)) missed.push_back(s.name);
  }
  std::string names;
  for (const auto& n : missed) names += n + "; ";
  // Half is enough because some steps, such as "no root", change nothing that could be missed.
  // With 25 steps the integer division asks for at least 12.
  EXPECT_GE(missed.size(), everyChange().size() / 2) << names;
}

// The listing's cover and newest chapter follow the files by their events
// alone: a cover renamed into the book directory, a chapter file whose time
// moves in place, with no other change to the directories.
TEST_F(LibraryCacheTest, ListingFollowsCoversAndChapterTimesByTheirEvents) {
  useLibrary("events", eventsAlone());
  writeMetadata(meta("a", "Alpha"));
  writeChapter("a", 1, "Chapter 1");
  writeChapter("a", 2, "Chapter 2");
  // Uses EXPECT and an early return because the ASSERT macros need a function returning void; a
  // failed or empty listing gives a blank BookListing instead of a bad dereference.
  auto first = [&]() -> BookListing {
    auto got = cache_->ListBooks();
    EXPECT_TRUE(got);
    if (!got || (*got)->empty()) return {};
    return (**got)[0];
  };
  EXPECT_EQ(first().Cover, "");
  EXPECT_EQ(first().Numbers, 2);
  // WriteCover gets no file name, so the extension expected below follows from the leading bytes.
  // The length of 8 covers the PNG signature exactly.
  ASSERT_TRUE(WriteCover(*w_, "a", std::string("\x89PNG\r\n\x1A\n", 8) + "data"));
  EXPECT_EQ(first().Cover, "cover.png");
  ASSERT_TRUE(WriteCover(*w_, "a", "GIF89a..."));
  EXPECT_EQ(first().Cover, "cover.gif");
  // The first entry is the access time, left as it is by UTIME_OMIT; the second sets the
  // modification time to base_ plus 259200 seconds.
  timespec later[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(base_ + 3 * 86400), 0}};
  // Setting a file's times does not alter its directory's modification time, so the block's Stamp
  // stays equal and cannot reveal this change.
  ASSERT_EQ(utimensat(AT_FDCWD, path("a/vol-0/1-50/chapter-1.md").c_str(), later, 0), 0);
  BookListing b = first();
  EXPECT_EQ(b.Updated, std::chrono::system_clock::time_point(std::chrono::seconds(base_ + 3 * 86400)));
  fs::remove(path("a/cover.gif"));
  // An empty name here also shows that the GIF had replaced the earlier cover.png, which would
  // otherwise be found now.
  EXPECT_EQ(first().Cover, "");
  // Nothing of it read a chapter file after the first listing.
  EXPECT_EQ(cache_->stats().headings_read, 0u);
}

TEST_F(LibraryCacheTest, KeepsOnlyBooksThatExist) {
  for (const char* s : {"a", "b", "c"}) {
    writeMetadata(meta(s, s));
    writeChapter(s, 1, "Chapter 1");
  }
  ASSERT_TRUE(cache_->ListBooks());
  EXPECT_EQ(cache_->stats().books, 3u);
  // The last name would resolve on disk to the existing book b, so an empty answer shows that such
  // a slug is refused, not followed.
  for (const char* s : {"nope", "..", "a/../b"}) {
    EXPECT_TRUE(cache_->ListChapters(s)->empty()) << s;
    EXPECT_EQ(cache_->CountChapters(s), 0) << s;
  }
  EXPECT_EQ(cache_->stats().books, 3u) << "absent books are not kept";

  remove("b");
  ASSERT_EQ((*cache_->ListBooks())->size(), 2u);
  EXPECT_EQ(cache_->stats().books, 2u);
  remove("c");
  // No ListBooks comes between the removal and this call: asking for the chapters of a vanished
  // book must by itself drop its entry.
  EXPECT_TRUE(cache_->ListChapters("c")->empty());
  EXPECT_EQ(cache_->stats().books, 1u);
  expectSame({"a", "b", "c"});
}

TEST_F(LibraryCacheTest, ChapterListsStayWithinTheirBudget) {
  for (const char* s : {"a", "b", "c"}) {
    // The headings are longer than the 15 characters that stringBytes counts as free, so the
    // measured size includes text as well as rows.
    for (int n = 1; n <= 120; ++n)
      writeChapter(s, n,
                   std::string("Chapter ") + std::to_string(n) + " of a long enough title " + s, 0,
                   true);
  }
  auto one = makeCache({});
  ASSERT_EQ(one->ListChapters("a")->size(), 120u);
  const size_t per_book = one->stats().chapter_bytes;
  // ReadTree counts the rows of the blocks and those of the joined list, so a book of 120 chapters
  // accounts for at least 240 rows.
  ASSERT_GT(per_book, 120u * sizeof(ChapterInfo));

  LibraryCache::Options small;
  // If a book takes 100 units the budget is 150, while two books would need 200, so listing b has
  // to push out the lists of a.
  small.chapter_bytes = per_book + per_book / 2;  // room for one book
  cache_ = makeCache(small);
  for (const char* s : {"a", "b", "c"}) ASSERT_EQ(cache_->ListChapters(s)->size(), 120u);
  EXPECT_LE(cache_->stats().chapter_bytes, small.chapter_bytes);
  // A block's count is a field apart from its rows, so it can stay when the rows are dropped.
  EXPECT_EQ(cache_->CountChapters("a"), 120) << "counts outlive the lists";
  auto before = cache_->stats();
  expectSame({"a", "b", "c"});
  EXPECT_GT(cache_->stats().headings_read, before.headings_read) << "an evicted list is read again";
  EXPECT_LE(cache_->stats().chapter_bytes, small.chapter_bytes);
}

TEST_F(LibraryCacheTest, ServesReadersWhileTheLibraryIsWritten) {
  const std::pair<const char*, LibraryCache::Options> modes[] = {
      {"watched", isWatched()}, {"events alone", eventsAlone()}, {"status alone", statusAlone()}};
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    useLibrary(std::string("lib-") + name, mode);
    serveWhileWritten(mode);
  }
}

TEST_F(LibraryCacheTest, RootErrorsAreTheWritersErrors) {
  expectSame({});  // no root: an empty library
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the cache is asked. The cache has just dealt with a missing root and must now notice a
  // different state.
  std::ofstream(root_) << "a file where the root should be";
  auto got = cache_->ListBooks();
  auto want = w_->ListBooks();
  ASSERT_FALSE(want);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), want.error().message());
}

}  // namespace

// The fixture's helpers that only these tests use.
namespace testing {

// Changes of every kind, in an order in which each builds on the last.
std::vector<Step> LibraryCacheTest::everyChange() {
  // The lambdas outlive this call, which is sound because they capture the fixture and no local of
  // this function. Their order matters: later steps remove or replace what earlier ones made.
  return {
      {"no root", [] {}},
      {"a book arrives",
       [&] {
         writeMetadata(meta("a", "Alpha"));
         for (int n = 1; n <= 3; ++n)
           writeChapter("a", n,
                        std::to_string(n) + " Chapter " + std::to_string(n) + ": Dawn " +
                            std::to_string(n) + " days ago");
       }},
      {"a chapter in a new block", [&] { writeChapter("a", 51, "Chapter 51: Far"); }},
      {"a chapter in a new volume", [&] { writeChapter("a", 2, "Chapter 2, again", 1); }},
      {"a chapter rewritten", [&] { writeChapter("a", 3, "Chapter 3: Dusk 1 hour ago"); }},
      {"a cover arrives",
       [&] {
         ASSERT_TRUE(WriteCover(*w_, "a", std::string("\x89PNG\r\n\x1A\n", 8) + "data"));
         bump("a");
       }},
      {"the cover in another format",
       [&] {
         ASSERT_TRUE(WriteCover(*w_, "a", "\xFF\xD8\xFF jpeg"));
         bump("a");
       }},
      {"a chapter deleted", [&] { remove("a/vol-0/1-50/chapter-1.md"); }},
      {"a block replaced by another directory of the same name",
       [&] {
         // The replacement is built while the old block still exists, so the two have different
         // inodes. Both hold chapters 2 and 3, as chapter 1 was deleted before, so names and count
         // agree and the headings alone differ.
         fs::create_directories(path("a/vol-0/next"));
         std::ofstream(path("a/vol-0/next/chapter-2.md")) << "# Chapter 2: Replaced\n";
         std::ofstream(path("a/vol-0/next/chapter-3.md")) << "# Chapter 3: Replaced\n";
         fs::remove_all(path("a/vol-0/1-50"));
         fs::rename(path("a/vol-0/next"), path("a/vol-0/1-50"));
         bump("a/vol-0/1-50");
         bump("a/vol-0");
       }},
      {"a second book, a bare directory, a file, the ranking cache",
       [&] {
         writeMetadata(meta("b", "Beta"));
         writeChapter("b", 7, "Chapter 7");
         fs::create_directories(path("c/vol-0/1-50"));
         bump("");
         std::ofstream(path("ranking.json")) << "[]";
         fs::create_directories(path("_ranking_cache"));
         bump("");
       }},
      {"chapters in a directory without metadata", [&] { writeChapter("c", 1, "Chapter 1"); }},
      {"its metadata arrives", [&] { writeMetadata(meta("c", "Gamma")); }},
      {"metadata changed through the Writer", [&] { writeMetadata(meta("b", "Aardvark")); }},
      {"metadata edited in place",
       [&] { putInPlace("a/metadata.yaml", "slug: a\ntitle: Zulu\nauthor: Someone Else\n"); }},
      {"metadata that does not parse", [&] { putInPlace("b/metadata.yaml", "title: [oops\n"); }},
      {"metadata naming another slug",
       [&] { putInPlace("b/metadata.yaml", "slug: a\ntitle: B\n"); }},
      {"a book replaced by another directory of the same name",
       [&] {
         // The volume and block are made before the move, so they reach the name b through a
         // single rename in the root, with no creation seen inside b.
         fs::create_directories(path(".next/vol-0/1-50"));
         std::ofstream(path(".next/vol-0/1-50/chapter-9.md")) << "# Chapter 9: Anew\n";
         std::ofstream(path(".next/metadata.yaml")) << "slug: b\ntitle: Beta anew\n";
         fs::remove_all(path("b"));
         fs::rename(path(".next"), path("b"));
         bump("b/vol-0/1-50");
         bump("b/vol-0");
         bump("b");
         bump("");
       }},
      {"a book moved away, and another made under its name",
       [&] {
         // The old directory lives on as b-old, with metadata that still says slug b. A watch or
         // handle on it stays valid but no longer speaks for the book named b.
         fs::rename(path("b"), path("b-old"));
         bump("");
         writeMetadata(meta("b", "Beta the third"));
         writeChapter("b", 9, "Chapter 9: The third");
       }},
      {"odd names in a book",
       [&] {
         std::ofstream(path("a/vol-0/1-50/chapter-x.md")) << "# X\n";
         std::ofstream(path("a/vol-0/1-50/notes.txt")) << "n";
         fs::create_directories(path("a/vol-0/1-50/chapter-9.md"));  // a directory
         bump("a/vol-0/1-50");
         // This has a volume's name but is a file, which the IsDir check in bookEntries turns
         // away; misc below is a directory whose name has to pass IsBlockName.
         std::ofstream(path("a/vol-9")) << "not a directory";
         fs::create_directories(path("a/vol-2/misc"));
         bump("a");
         writeChapter("a", 4, "   \n\n   ", 2);  // blank heading
       }},
      {"the cover removed", [&] { remove("a/cover.jpg"); }},
      {"a block emptied", [&] { remove("a/vol-0/51-100/chapter-51.md"); }},
      {"a volume removed", [&] { remove("a/vol-1"); }},
      {"a book removed", [&] { remove("a"); }},
      {"the root removed", [&] { fs::remove_all(path("")); }},
      {"a new root", [&] { writeMetadata(meta("c", "Gamma")); }},
  };
}

void LibraryCacheTest::serveWhileWritten(LibraryCache::Options mode) {
  // The real clock, as in the server.
  cache_ = std::make_unique<LibraryCache>(w_, mode);
  // Written before the readers start, since they count a home listing without exactly one book as
  // bad.
  writeMetadata(meta("live", "Live"));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      size_t last = 0;
      while (!done.load()) {
        // Threads 1 and 3 check chapter lists, threads 0 and 2 the home listing and the count.
        // Each keeps its own last, so sizes are compared within one thread.
        auto list = t % 2 ? cache_->ListChapters("live") : nullptr;
        if (list) {
          std::set<int64_t> seen;
          for (size_t i = 0; i < list->size(); ++i) {
            const ChapterInfo& c = (*list)[i];
            // A list caught halfway through the writing must still be a proper one: numbers from 1
            // to 120, ascending, none twice, each with its own title.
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
  // A failed write ends the loop but does not return: leaving here would make the jthread
  // destructors join readers that still wait for done.
  bool written = true;
  for (int n = 1; n <= 120 && written; ++n) {
    written = w_->WriteChapter("live",
                               Chapter{ChapterRef{n, "Chapter " + std::to_string(n), "u", 0}, "t"})
                  .has_value();
    // Changes the metadata at chapters 40, 80 and 120, so that the title ends as "Live 120", which
    // the last check expects.
    if (n % 40 == 0) {
      written = written && w_->WriteMetadata(meta("live", "Live " + std::to_string(n))).has_value();
    }
  }
  done = true;
  // Destroying the jthreads joins them, so done must be set first, and bad is final when it is
  // read below.
  readers.clear();
  ASSERT_TRUE(written);
  EXPECT_EQ(bad.load(), 0);
  expectSame({"live"});
  EXPECT_EQ((*cache_->ListBooks())->at(0).Meta->Title, "Live 120");
}

}  // namespace testing
}  // namespace quillery::writer
