/*
 * Checks how page requests are built and how the page readers turn HTML into records, using small
 * inline snippets instead of fetched pages. A reader test parses a snippet, hands its root to one
 * reader and compares the outcome with literal values. Beside well-formed markup, the snippets
 * hold the broken variants the readers must tolerate, such as missing links, blank titles and
 * absent containers. The tests share only the parse helper and the base address and keep no state,
 * so they can run in any order.
 */
#include "novelfire/pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace quillery::novelfire {
namespace {

using scraper::BookMeta;
using scraper::CatalogueEntry;
using scraper::ChapterRef;

constexpr const char* kBase = "https://site.test";

htmlutil::Document parse(std::string html) {
  auto doc = htmlutil::ParseHTML(std::move(html));
  EXPECT_TRUE(doc.has_value());
  return std::move(*doc);
}

TEST(PageKindsTest, RequestsAndTheirDebugAttributes) {
  auto list = PageRequest("https://site.test/book/b/chapters?page=1", kChapterListPage);
  // The text is compared as a whole, so a change in key order, in a timeout or in the list of
  // rejected resource types fails here.
  EXPECT_EQ(
      EncodeJSON(browser::ToJSON(list)),
      R"({"url":"https://site.test/book/b/chapters?page=1","waitForSelector":{"selector":".chapter-list","timeout":15000},"waitForTimeout":2000,"rejectResourceTypes":["cspviolationreport","eventsource","fedcm","font","image","manifest","media","other","ping","signedexchange","stylesheet","texttrack","websocket"],"gotoOptions":{"timeout":60000}})");
  auto chapter = PageRequest("u", kChapterPage);
  EXPECT_TRUE(chapter.BestAttempt);
  EXPECT_EQ(chapter.WaitFor->Selector, "#content");
  std::vector<std::string> keys, values;
  // Keys and values are collected in order, so the sequence of the log attributes is checked too.
  // Text() gives numbers as decimal strings, hence "15000".
  for (const auto& a : PayloadAttrs("u", kChapterListPage)) {
    keys.push_back(a.key);
    values.push_back(a.value.Text());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"payload_url", "payload_wait_selector",
                                            "payload_wait_selector_timeout_ms",
                                            "payload_wait_timeout_ms"}));
  EXPECT_EQ(values, (std::vector<std::string>{"u", ".chapter-list", "15000", "2000"}));
  EXPECT_EQ(PayloadAttrs("u", kBookPage).size(), 3u);  // no pause, no key for it
}

TEST(BookPageTest, FieldsAndMissingOnes) {
  // The title ends in a non-breaking space, the middle genre is blank and the count has a comma
  // and a word after it. The expected record shows "T", only X and Y, and 2001.
  auto doc = parse(R"(<figure class="cover"><img src="/c.jpg"></figure>
    <h1 class="novel-title">T&nbsp;</h1><span class="author">A</span>
    <span class="chapter-count">2,001 Chapters</span><span class="status">Completed</span>
    <div class="genres"><a>X</a><a> </a><a>Y</a></div><div class="summary">S</div>)");
  // The cover stays as written in the page, "/c.jpg", whereas ParseRankingPage makes its covers
  // absolute.
  EXPECT_EQ(ParseBookPage(doc.root(), "https://site.test/book/t"),
            (BookMeta{"t",
                      "T",
                      "A",
                      "/c.jpg",
                      "Completed",
                      {"X", "Y"},
                      "S",
                      2001,
                      "https://site.test/book/t",
                      0,
                      ""}));
  // A page with none of the fields still gives a record: the slug and address come from the URL
  // argument, the rest stays empty or 0.
  auto bare = parse("<p>nothing</p>");
  EXPECT_EQ(ParseBookPage(bare.root(), "https://site.test/book/b"),
            (BookMeta{"b", "", "", "", "", {}, "", 0, "https://site.test/book/b", 0, ""}));
}

TEST(ChapterListPageTest, ItemsWithAndWithoutLinks) {
  auto doc = parse(R"(<ul class="chapter-list"><li><a href="/book/b/chapter-1"> One </a></li>
    <li><a>no href</a></li><li><a href="">empty</a></li><li>no link</li>
    <li><a href="https://x.test/c">Two</a></li></ul>)");
  auto page = ParseChapterListPage(doc.root(), kBase);
  EXPECT_TRUE(page.HasList);
  // Items counts list items, Refs only those with a usable link. ListWalk stops on Items == 0, so
  // the two must not be mixed up.
  EXPECT_EQ(page.Items, 5u);
  // The number stays 0 because the reader does not number chapters; ListWalk::Take does that
  // later.
  EXPECT_EQ(page.Refs, (std::vector<ChapterRef>{{0, "One", "https://site.test/book/b/chapter-1", 0},
                                                {0, "Two", "https://x.test/c", 0}}));
  // HasList tells an empty list from a page without the container. The walk ends at either, but
  // logs a different reason.
  auto empty = parse(R"(<div class="chapter-list"></div>)");
  EXPECT_TRUE(ParseChapterListPage(empty.root(), kBase).HasList);
  EXPECT_EQ(ParseChapterListPage(empty.root(), kBase).Items, 0u);
  auto none = parse("<ul><li><a href=/x>x</a></li></ul>");
  EXPECT_FALSE(ParseChapterListPage(none.root(), kBase).HasList);
}

TEST(ChapterPageTest, OnlyTheContentIdCounts) {
  // Script text must not reach the chapter, and bold text comes out with Markdown asterisks.
  auto doc = parse(R"(<div id="content"><p>One <b>two</b></p><script>ad()</script></div>)");
  EXPECT_EQ(ParseChapterPage(doc.root()), "One **two**");
  // The missing container gives nullopt rather than an empty string, which lets ScrapeChapterText
  // report it as an error.
  auto other = parse(R"(<div class="content">text</div>)");
  EXPECT_EQ(ParseChapterPage(other.root()), std::nullopt);
}

TEST(CataloguePageTest, CardsAndTheNextPage) {
  // Of the four cards only the first gives an entry: the second has no href, the third a blank
  // title and the fourth no heading.
  auto doc =
      parse(R"(<div class="novel-item"><h3 class="novel-title"><a href="/book/a">A</a></h3></div>
    <div class="novel-item"><h3 class="novel-title"><a>No link</a></h3></div>
    <div class="novel-item"><h3 class="novel-title"><a href="/book/b"> </a></h3></div>
    <div class="novel-item"><p>no heading</p></div>
    <a class="next" href="all-novel?page=2">Next</a>)");
  auto page = ParseCataloguePage(doc.root(), kBase);
  EXPECT_EQ(page.Cards, 4u);
  EXPECT_EQ(page.Entries, (std::vector<CatalogueEntry>{{"A", "https://site.test/book/a"}}));
  EXPECT_EQ(page.Next, "https://site.test/all-novel?page=2");
  // An empty Next is what ends the loop in crawlCatalogue.
  auto last = parse(R"(<div class="novel-item"></div>)");
  EXPECT_EQ(ParseCataloguePage(last.root(), kBase).Next, "");
  auto none = parse("<p>none</p>");
  EXPECT_EQ(ParseCataloguePage(none.root(), kBase).Cards, 0u);
}

TEST(RankingPageTest, CardsCoversAndTheNextLink) {
  // The cards exercise the fallbacks. In the first, data-src wins over the inline image and the
  // heading over the title attribute; the second has no title at all and is dropped; the third
  // takes its trimmed title attribute; the fourth has a cover address without a scheme.
  auto doc = parse(R"(<ul>
    <li class="novel-item"><a href="/book/r1" title="r1"><figure class="novel-cover"><img src="data:x" data-src="/c/r1.jpg"></figure><h4 class="novel-title">Title r1</h4></a></li>
    <li class="novel-item"><a href="/book/skip"></a></li>
    <li class="novel-item"><a href="/book/t" title=" From Attr "><figure class="novel-cover"><img src="data:x"></figure></a></li>
    <li class="novel-item"><a href="/book/abs"><h4 class="novel-title">Abs</h4><figure class="novel-cover"><img src="//cdn.test/abs.jpg"></figure></a></li>
    </ul><a rel="next" href="?page=2">next</a>)");
  auto page = ParseRankingPage(doc.root(), kBase);
  EXPECT_EQ(page.Cards, 4u);
  // Stops the test on a wrong size, since the indexing below would otherwise read past the end of
  // the vector.
  ASSERT_EQ(page.Books.size(), 3u);
  EXPECT_EQ(page.Books[0], (BookMeta{"r1",
                                     "Title r1",
                                     "",
                                     "https://site.test/c/r1.jpg",
                                     "",
                                     {},
                                     "",
                                     0,
                                     "https://site.test/book/r1",
                                     0,
                                     ""}));
  EXPECT_EQ(page.Books[1].Title, "From Attr");
  // An inline data: image is not taken as a cover, so without data-src the field stays empty.
  EXPECT_EQ(page.Books[1].Cover, "");
  EXPECT_EQ(page.Books[2].Cover, "https://cdn.test/abs.jpg");
  EXPECT_TRUE(page.HasNext);
  auto last =
      parse(R"(<li class="novel-item"><a href="/book/x">X</a></li><a rel="next prefetch">n</a>)");
  EXPECT_FALSE(ParseRankingPage(last.root(), kBase).HasNext);
}

// Commas are dropped, a non-breaking space ends the number as a plain one does, and text that is
// no whole number gives 0, so "1.5k" is not read as 1. A sign is kept, so the result can be
// negative.
TEST(FunctionsTest, ParseChapterCount) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {{"1,234 Chapters", 1234},
               {"N/A", 0},
               {"", 0},
               {"  56  ", 56},
               {"12\xC2\xA0"
                "Chapters",
                12},
               {"-3 x", -3},
               {"1.5k", 0},
               {",,,", 0}};
  for (const auto& c : cases) EXPECT_EQ(parseChapterCount(c.in), c.want) << c.in;
}

TEST(FunctionsTest, NextPageLinkNeedsExactRel) {
  // Only an anchor whose rel is exactly "next" counts: neither a longer rel that contains the word
  // nor a link element does.
  auto yes = htmlutil::ParseHTML(R"(<a rel="prev">p</a><a href="?page=2" rel="next">n</a>)");
  auto no = htmlutil::ParseHTML(R"(<a rel="next prefetch" href="x">n</a><link rel="next">)");
  EXPECT_TRUE(hasNextPageLink(yes->root()));
  EXPECT_FALSE(hasNextPageLink(no->root()));
}

}  // namespace
}  // namespace quillery::novelfire
