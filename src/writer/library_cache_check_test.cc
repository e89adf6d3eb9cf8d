// Tests of the LibraryCache's checks by status: the racy-timestamp rule, and
// watches, which need none.
#include "writer/library_cache_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "writer/library_cache.h"
#include "writer/test_library_cache.h"

namespace quillery::writer {
namespace {

using testing::LibraryCacheTest;

// The racy-timestamp rule of status checks, and watches, which need none.
TEST_F(LibraryCacheTest, SameSecondChangesAfterACachedListingAreSeen) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "events alone" : "status alone");
    LibraryCache::Options mode = watched ? eventsAlone() : statusAlone();
    useLibrary(watched ? "lib-watched" : "lib-status", mode);
    sameSecondChanges(mode, watched);
  }
}

}  // namespace

// The fixture's helpers that only these tests use.
namespace testing {

void LibraryCacheTest::sameSecondChanges(const LibraryCache::Options& mode, bool watched) {
  for (int n = 1; n <= 3; ++n) writeChapter("racy", n, "Chapter " + std::to_string(n));
  writeMetadata(meta("racy", "Racy"));
  // The block directory's time is X; the listing is made half a second
  // later, within the same second.
  const int64_t x = base_ + 1000;
  const std::string block = "racy/vol-0/1-50";
  setMTime(block, x, 0);
  setMTime("racy", x, 0);
  auto at = [&](int64_t ns) {
    return Clock::time_point(std::chrono::nanoseconds(x * 1000000000 + ns));
  };
  now_ = at(500000000);
  auto late = makeCache(mode);  // a cache whose listing comes seconds later
  ASSERT_EQ(cache_->ListChapters("racy")->size(), 3u);
  ASSERT_EQ((*cache_->ListBooks())->at(0).Downloaded, 3);

  // Within the same second: chapter 2 rewritten and chapter 4 added through
  // the Writer, the metadata changed; the file system's clock did not tick.
  ASSERT_TRUE(w_->WriteChapter("racy", Chapter{ChapterRef{2, "Chapter 2: Changed", "u", 0}, "t"}));
  ASSERT_TRUE(w_->WriteChapter("racy", Chapter{ChapterRef{4, "Chapter 4: New", "u", 0}, "t"}));
  ASSERT_TRUE(w_->WriteMetadata(meta("racy", "Racy, renamed")));
  setMTime(block, x, 0);
  setMTime("racy", x, 0);
  setMTime("racy/metadata.yaml", x, 0);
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
  setMTime(block, x, 0);
  EXPECT_EQ(late->ListChapters("racy")->size(), watched ? 5u : 4u);
}

}  // namespace testing
}  // namespace quillery::writer
