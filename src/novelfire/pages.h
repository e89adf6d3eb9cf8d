// The site's page kinds: how each is fetched (one table: the element a fetch
// waits for, and its limits) and how each is read. The readers are pure
// functions from a parsed page to records, so they need no client; the
// crawls in scraper.cc fetch, pace and deliver around them. Internal to the
// novelfire module. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "browser/records.h"
#include "scraper/htmlutil/document.h"
#include "scraper/novel.h"

namespace quillery::novelfire {

// How one kind of page is fetched.
struct PageKind {
  // The element the browser service waits for, and for how long.
  std::string_view WaitSelector;
  int64_t WaitSelectorTimeoutMs = 0;
  // A further pause after the page has loaded; 0 for none.
  int64_t WaitTimeoutMs = 0;
  // Whether the service answers with what it has when a limit passes.
  bool BestAttempt = false;
};

// The page kinds. Every page also shares the navigation limit and the
// resource types skipped (rejectResourceTypes).
inline constexpr PageKind kBookPage{".novel-title", 5000};
inline constexpr PageKind kChapterListPage{".chapter-list", 15000, 2000};
inline constexpr PageKind kChapterPage{"#content", 5000, 0, true};
inline constexpr PageKind kCataloguePage{".novel-item", 5000};
inline constexpr PageKind kRankingPage{".novel-item", 5000};
inline constexpr int64_t kNavigationTimeoutMs = 60000;

// The 13 resource types every page request asks the browser service to skip.
const std::vector<std::string>& rejectResourceTypes();

// A request with the common settings and the page's own wait selector.
browser::ContentRequest PageRequest(const std::string& url, const std::string& wait_selector,
                                    int64_t wait_timeout_ms);
// The request for a page of this kind.
browser::ContentRequest PageRequest(const std::string& url, const PageKind& kind);
// The request's settings as the debug records show them: payload_url,
// payload_wait_selector, payload_wait_selector_timeout_ms, and
// payload_wait_timeout_ms when the kind pauses.
std::vector<LogAttr> PayloadAttrs(const std::string& url, const PageKind& kind);

// A book page: Title, Author, Cover (as written), Status, Genres, Summary and
// TotalChapters from the page; Slug and SourceURL from the book's address.
scraper::BookMeta ParseBookPage(const htmlutil::Node& root, const std::string& bookURL);

// One page of a chapter list.
struct ChapterListPage {
  // Whether the page has the list at all.
  bool HasList = false;
  // The list's items, with or without a link.
  size_t Items = 0;
  // An entry for each item with a link: URL (resolved) and Title; Number is
  // left to the walk.
  std::vector<scraper::ChapterRef> Refs;
};
ChapterListPage ParseChapterListPage(const htmlutil::Node& root, std::string_view base_url);

// A chapter page: the Markdown of its #content element; nullopt without one.
std::optional<std::string> ParseChapterPage(const htmlutil::Node& root);

// One page of the catalogue.
struct CataloguePage {
  // The book cards on the page, readable or not.
  size_t Cards = 0;
  // The cards with a title and a link, in page order.
  std::vector<scraper::CatalogueEntry> Entries;
  // The next page's address (resolved), or "" on the last page.
  std::string Next;
};
CataloguePage ParseCataloguePage(const htmlutil::Node& root, std::string_view base_url);

// One page of the ranking.
struct RankingPage {
  // The book cards on the page, readable or not.
  size_t Cards = 0;
  // The cards with a link and a title: Slug, Title, Cover and SourceURL, in
  // page order; Ranking is left to the walk. A "data:" cover is dropped; a
  // root-relative one is joined to base_url, other relative ones resolved.
  std::vector<scraper::BookMeta> Books;
  // Whether the page links to a next one (hasNextPageLink).
  bool HasNext = false;
};
RankingPage ParseRankingPage(const htmlutil::Node& root, std::string_view base_url);

// "1,234 Chapters" gives 1234; no leading number gives 0.
int64_t parseChapterCount(std::string_view s);
// Whether any a element has rel exactly "next".
bool hasNextPageLink(const htmlutil::Node& root);

}  // namespace quillery::novelfire
