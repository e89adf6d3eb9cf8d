/*
 * Builds the requests for a novel site's pages and reads the parsed pages into records. The list
 * readers share one pattern: find the cards or items, count them all, then keep those whose needed
 * parts are present, with links resolved against base_url. An incomplete entry is skipped without
 * an error, so a caller can compare the count with the records to tell an empty page from one that
 * couldn't be read. Nothing here fetches or keeps state between calls, apart from one constant
 * list.
 */
#include "novelfire/pages.h"

#include "base/text.h"
#include "novelfire/urls.h"
#include "scraper/htmlutil/htmlutil.h"
#include "scraper/htmlutil/markdown.h"

namespace quillery::novelfire {

using browser::ContentRequest;
using htmlutil::ExtractAll;
using htmlutil::ExtractFirst;
using htmlutil::ExtractText;
using htmlutil::FindAll;
using htmlutil::FindFirst;
using htmlutil::Node;
using htmlutil::Selector;
using scraper::BookMeta;
using scraper::ChapterRef;

namespace {

// The arguments go by position: tag, class, id, attribute. An empty string leaves that part out,
// so sel("", "", "content") asks for an id on any tag. With an attribute named, the extractors
// give its value in place of the text.
Selector sel(std::string tag, std::string cls = "", std::string id = "", std::string attr = "",
             bool multiple = false) {
  return Selector{std::move(tag), std::move(cls), std::move(id), std::move(attr), multiple};
}

// A missing attribute and an empty one both give "", so callers need only one empty() test. The
// result is a copy of its own.
std::string attr(const Node& n, std::string_view key) {
  return std::string(n.attr(key).value_or(""));
}

}  // namespace

// Built once, on the first call, which C++ makes safe across threads. It is deliberately never
// freed, so the reference stays valid even while other static objects are destroyed at exit.
const std::vector<std::string>& rejectResourceTypes() {
  static const std::vector<std::string>* types = new std::vector<std::string>{
      "cspviolationreport", "eventsource", "fedcm",    "font", "image",
      "manifest",           "media",       "other",    "ping", "signedexchange",
      "stylesheet",         "texttrack",   "websocket"};
  return *types;
}

ContentRequest PageRequest(const std::string& url, const std::string& wait_selector,
                           int64_t wait_timeout_ms) {
  ContentRequest req;
  req.URL = url;
  req.WaitFor = browser::WaitForSelector{wait_selector, wait_timeout_ms};
  req.RejectResourceTypes = rejectResourceTypes();
  req.GotoOptions = browser::GotoOptions{kNavigationTimeoutMs, ""};
  return req;
}

// Adds to the common request what only a kind knows. For kChapterListPage that is a selector wait
// of 15000 ms and a further pause of 2000 ms; for kChapterPage it is no pause, but BestAttempt
// set.
ContentRequest PageRequest(const std::string& url, const PageKind& kind) {
  ContentRequest req = PageRequest(url, std::string(kind.WaitSelector), kind.WaitSelectorTimeoutMs);
  req.WaitForTimeout = kind.WaitTimeoutMs;
  req.BestAttempt = kind.BestAttempt;
  return req;
}

std::vector<LogAttr> PayloadAttrs(const std::string& url, const PageKind& kind) {
  std::vector<LogAttr> attrs{{"payload_url", url},
                             {"payload_wait_selector", kind.WaitSelector},
                             {"payload_wait_selector_timeout_ms", kind.WaitSelectorTimeoutMs}};
  if (kind.WaitTimeoutMs != 0) attrs.push_back({"payload_wait_timeout_ms", kind.WaitTimeoutMs});
  return attrs;
}

BookMeta ParseBookPage(const Node& root, const std::string& bookURL) {
  BookMeta m;
  m.Slug = slugFromURL(bookURL);
  m.Title = ExtractFirst(root, sel("h1", "novel-title"));
  m.Author = ExtractFirst(root, sel("span", "author"));
  // The image is looked for inside the cover figure only, so another picture on the page is not
  // taken for the cover.
  if (auto fig = FindFirst(root, sel("figure", "cover"))) {
    m.Cover = ExtractFirst(*fig, sel("img", "", "", "src"));
  }
  m.Status = ExtractFirst(root, sel("span", "status"));
  if (auto genres = FindFirst(root, sel("div", "genres"))) {
    m.Genres = ExtractAll(*genres, sel("a", "", "", "", true));
  }
  m.Summary = ExtractFirst(root, sel("div", "summary"));
  // A count that can't be read becomes 0, so 0 doesn't prove that the book has no chapters.
  m.TotalChapters = parseChapterCount(ExtractFirst(root, sel("span", "chapter-count")));
  m.SourceURL = bookURL;
  return m;
}

ChapterListPage ParseChapterListPage(const Node& root, std::string_view base_url) {
  ChapterListPage page;
  auto container = FindFirst(root, sel("", "chapter-list"));
  // HasList is still false here, which sets a page without the list apart from one whose list is
  // empty.
  if (!container) return page;
  page.HasList = true;
  auto items = FindAll(*container, sel("li"));
  // Counted before items are skipped: three items, one of them without a link, give Items 3 and
  // two Refs.
  page.Items = items.size();
  for (const Node& item : items) {
    auto a = FindFirst(item, sel("a"));
    if (!a) continue;
    std::string href = attr(*a, "href");
    if (href.empty()) continue;
    ChapterRef ref;
    ref.URL = resolveURL(base_url, href);
    // An empty title doesn't drop the chapter, unlike in the catalogue, where an entry needs both
    // title and link.
    ref.Title = ExtractText(*a, sel(""));
    page.Refs.push_back(std::move(ref));
  }
  return page;
}

std::optional<std::string> ParseChapterPage(const Node& root) {
  auto content = FindFirst(root, sel("", "", "content"));
  if (!content) return std::nullopt;
  return htmlutil::NodeToMarkdown(*content);
}

CataloguePage ParseCataloguePage(const Node& root, std::string_view base_url) {
  CataloguePage page;
  auto cards = FindAll(root, sel("div", "novel-item", "", "", true));
  page.Cards = cards.size();
  // Next stays "" here even if the page has a next link, so a page without cards reads as the last
  // one.
  if (cards.empty()) return page;
  for (const Node& card : cards) {
    auto heading = FindFirst(card, sel("h3", "novel-title"));
    if (!heading) continue;
    auto a = FindFirst(*heading, sel("a"));
    if (!a) continue;
    std::string title = ExtractText(*a, sel(""));
    std::string href = attr(*a, "href");
    if (title.empty() || href.empty()) continue;
    page.Entries.push_back(scraper::CatalogueEntry{title, resolveURL(base_url, href)});
  }
  std::string next = ExtractFirst(root, sel("a", "next", "", "href"));
  // An empty link is kept as "" and not resolved, because "" is what marks the last page.
  page.Next = next.empty() ? "" : resolveURL(base_url, next);
  return page;
}

RankingPage ParseRankingPage(const Node& root, std::string_view base_url) {
  RankingPage page;
  auto cards = FindAll(root, sel("li", "novel-item", "", "", true));
  page.Cards = cards.size();
  if (cards.empty()) return page;
  for (const Node& card : cards) {
    auto a = FindFirst(card, sel("a"));
    if (!a) continue;
    std::string href = attr(*a, "href");
    if (href.empty()) continue;
    std::string bookURL = resolveURL(base_url, href);
    std::string title = ExtractFirst(card, sel("h4", "novel-title"));
    // The link's title attribute stands in only when the card's heading gives no text; with
    // neither, the card is skipped.
    if (title.empty()) title = std::string(TrimSpace(attr(*a, "title")));
    if (title.empty()) continue;
    std::string cover;
    if (auto fig = FindFirst(card, sel("figure", "novel-cover"))) {
      if (auto img = FindFirst(*fig, sel("img"))) {
        // Pages that load images lazily keep the real address in data-src and often a placeholder
        // in src, so data-src is tried first.
        cover = attr(*img, "data-src");
        if (cover.empty()) cover = attr(*img, "src");
      }
    }
    // Must come before the next test, which would take a "data:" address for a relative one and
    // join it to the base. The book is kept, without a cover.
    if (cover.starts_with("data:")) cover.clear();
    if (!cover.empty() && !cover.starts_with("http")) {
      // Root-relative covers are joined to the base as they stand; the
      // others ("//cdn/a.jpg", "img/a.jpg") are resolved as links are.
      bool root_relative = cover.starts_with("/") && !cover.starts_with("//");
      // Plain joining expects a base_url without a final slash; with one, "/a.jpg" would follow a
      // double slash.
      cover = root_relative ? std::string(base_url) + cover : resolveURL(base_url, cover);
    }
    BookMeta m;
    m.Slug = slugFromURL(bookURL);
    m.Title = title;
    m.Cover = cover;
    m.SourceURL = bookURL;
    page.Books.push_back(std::move(m));
  }
  // Reached only when the page has cards; otherwise HasNext keeps its false.
  page.HasNext = hasNextPageLink(root);
  return page;
}

// Commas go first, so that "1,234" stays one field, and only the first field is read: "1234
// Chapters" gives 1234, while "Chapters: 12" gives 0 because its first field is no number.
int64_t parseChapterCount(std::string_view s) {
  std::string no_commas;
  for (char c : s) {
    if (c != ',') no_commas.push_back(c);
  }
  auto fields = SplitFields(no_commas);
  if (fields.empty()) return 0;
  auto n = ParseDecimalInt(fields[0]);
  return n ? *n : 0;
}

bool hasNextPageLink(const Node& root) {
  for (const Node& a : FindAll(root, sel("a", "", "", "", true))) {
    // The whole value is compared, so a rel holding several words, such as "nofollow next",
    // doesn't count.
    if (attr(a, "rel") == "next") return true;
  }
  return false;
}

}  // namespace quillery::novelfire
