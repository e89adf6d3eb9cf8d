/*
 * Checks the address helpers on plain strings, with no scraper or client involved. The tables pair
 * an input with the expected result and print the input on a mismatch, so a failing row can be
 * found. They also fix what happens to addresses that don't parse, for which "%zz" serves as a bad
 * escape.
 */
#include "novelfire/urls.h"

#include <gtest/gtest.h>

#include <string>

namespace quillery::novelfire {
namespace {

constexpr const char* kBase = "https://site.test";

TEST(URLsTest, Listings) {
  EXPECT_EQ(CatalogueURL(kBase), "https://site.test/genre-all/sort-new/status-all/all-novel");
  EXPECT_EQ(RankingPageURL(kBase, 3),
            "https://site.test/genre-all/sort-popular/status-all/all-novel?page=3");
  EXPECT_EQ(ChapterListPageURL("https://site.test/book/b//", 2),
            "https://site.test/book/b/chapters?page=2");
  EXPECT_EQ(ChapterListPageURL("https://site.test/book/b", 1),
            "https://site.test/book/b/chapters?page=1");
}

TEST(FunctionsTest, SlugFromURL) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://site.test/book/the-gate", "the-gate"},
      {"https://site.test/book/the-gate/", "the-gate"},
      {"https://site.test/book/the-gate/chapters", "the-gate"},
      {"https://site.test/novel/other-one", "other-one"},
      {"https://site.test/book", "book"},
      {"https://site.test/", ""},
      {"https://site.test", ""},
      {"https://site.test/book/a%20b", "a b"},
      {"https://site.test/book/a%zz", "https://site.test/book/a%zz"},  // does not parse
  };
  // The path is decoded before it is split, so "a%20b" gives "a b". A bare site address has no
  // slug and gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(slugFromURL(c.in), c.want) << c.in;
}

TEST(FunctionsTest, ChapterNumberFromURL) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"https://s/book/x/chapter-12", 12}, {"https://s/book/x/chapter-12-part-2", 12},
      {"https://s/book/x/chap-7/", 7},     {"https://s/book/x/ch-3", 3},
      {"https://s/book/x/41", 41},         {"https://s/book/x/prologue", 0},
      {"https://s/book/x/chapter-0", 0},   {"https://s/book/x/v2-chapter-5", 2},
      {"https://s/book/x/chapter-%zz", 0}, {"https://s/book/x/chapter-99999999999999999999", 0},
  };
  // The twenty-digit number is too large for int64_t and gives 0, as do "prologue" and an address
  // that doesn't parse.
  for (const auto& c : cases) EXPECT_EQ(chapterNumberFromURL(c.in), c.want) << c.in;
}

TEST(FunctionsTest, ResolveURL) {
  EXPECT_EQ(resolveURL(kBase, "https://cdn.test/x"), "https://cdn.test/x");
  EXPECT_EQ(resolveURL(kBase, "/book/x"), "https://site.test/book/x");
  EXPECT_EQ(resolveURL(kBase, "book/x"), "https://site.test/book/x");
  // An empty href resolves to the base itself, so a caller that wants to skip such links must test
  // the href beforehand.
  EXPECT_EQ(resolveURL(kBase, ""), "https://site.test");
  EXPECT_EQ(resolveURL(kBase, "/a%zz"), "https://site.test/a%zz");  // joined as it stands
}

}  // namespace
}  // namespace quillery::novelfire
