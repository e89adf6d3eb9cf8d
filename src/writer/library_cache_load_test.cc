// Tests of the LibraryCache's re-reading: only what changed is read again.
#include "writer/library_cache_load.h"

#include <gtest/gtest.h>

#include <string>

#include "writer/library_cache.h"
#include "writer/test_library_cache.h"

namespace quillery::writer {
namespace {

using testing::LibraryCacheTest;

TEST_F(LibraryCacheTest, RereadsOnlyWhatChanged) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "status alone");
    useLibrary(watched ? "lib-watched" : "lib-status", watched ? isWatched() : statusAlone());
    rereadsOnlyWhatChangedWith(watched);
  }
}

}  // namespace

// The fixture's helpers that only these tests use.
namespace testing {

void LibraryCacheTest::rereadsOnlyWhatChangedWith(bool watched) {
  writeMetadata(meta("big", "Big"));
  for (int n = 1; n <= 450; ++n) writeChapter("big", n, "Chapter " + std::to_string(n), 0, true);
  for (int b = 0; b < 20; ++b)
    writeMetadata(meta("book-" + std::to_string(b), "Book " + std::to_string(b)));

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
  writeChapter("big", 120, "Chapter 120: Rewritten", 0, true);
  auto changed = cache_->ListChapters("big");
  auto s2 = cache_->stats();
  EXPECT_EQ(s2.headings_read - s1.headings_read, 50u);
  EXPECT_EQ(s2.dirs_listed - s1.dirs_listed, 1u);
  EXPECT_EQ((*changed)[119].Title, "Chapter 120: Rewritten");
  EXPECT_EQ(Show(*changed), Show(w_->ListChapters("big")));

  // One book's metadata changed: that file alone is read again, and the
  // home listing is built anew.
  writeMetadata(meta("book-7", "Book Seven"));
  auto home = cache_->ListBooks();
  ASSERT_TRUE(home);
  EXPECT_EQ(cache_->stats().metadata_read - s2.metadata_read, 1u);
  EXPECT_NE(*home, *books);
  expectSame({"big", "book-7"});
}

}  // namespace testing
}  // namespace quillery::writer
