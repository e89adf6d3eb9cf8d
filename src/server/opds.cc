/*
 * Builds the catalogue's XML by appending strings: one function for the root, one for a page of
 * books, one for the search description, plus the page count and the match test behind a search.
 * Both feeds begin with kFeedStart and close the element themselves, and their addresses and texts
 * go through xmlEscape, mostly inside link. The page of books is rendered as given: the caller
 * picks the books, counts the total and sets the page number, and opdsPages turns that total into
 * the paging links.
 */
#include "server/opds.h"

#include "base/format.h"
#include "base/text.h"
#include "server/render.h"
#include "server/xml.h"

namespace quillery::server {

namespace {

// Leaves the feed element open, so each user must append the closing tag. The dc and opensearch
// prefixes written further down are declared here; without them a namespace-aware parser would
// refuse the feed.
constexpr char kFeedStart[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:dc=\"http://purl.org/dc/terms/\" "
    "xmlns:opds=\"http://opds-spec.org/2010/catalog\" "
    "xmlns:opensearch=\"http://a9.com/-/spec/opensearch/1.1/\">\n";

// Escapes its arguments itself, so callers pass them raw; text escaped beforehand would come out
// escaped twice. An empty type or title drops that attribute, which lets a cover of unknown type
// go out without one.
std::string link(std::string_view rel, std::string_view href, std::string_view type,
                 std::string_view title = "") {
  std::string o = "<link rel=\"" + xmlEscape(rel) + "\" href=\"" + xmlEscape(href) + "\"";
  if (!type.empty()) o += " type=\"" + xmlEscape(type) + "\"";
  if (!title.empty()) o += " title=\"" + xmlEscape(title) + "\"";
  return o + "/>\n";
}

// The links every feed carries: the start, and both forms of the search.
std::string commonLinks() {
  return link("start", "/opds", kOPDSNavigationType, "quillery") +
         link("search", "/opds/search.xml", kOpenSearchType, "Search the library") +
         link("search", "/opds/search?q={searchTerms}", kOPDSAcquisitionType, "Search the library");
}

// Joins with "&" when the base already has a query: "/opds/books" gives "/opds/books?page=2",
// "/opds/search?q=x" gives "/opds/search?q=x&page=2". The result is not yet XML-escaped; link does
// that.
std::string pageHref(std::string_view base, int64_t page) {
  std::string o(base);
  o += base.find('?') == std::string_view::npos ? "?" : "&";
  return o + Format("page=%d", page);
}

std::string entry(const OPDSBook& b) {
  const auto& m = b.Meta;
  // The path-escaped slug serves the id and each address below, while the title falls back to the
  // raw m.Slug because it is shown to people. Changing this escaping would change the ids too, and
  // readers would take known books for new ones.
  std::string slug = escapePathSegment(m.Slug);
  std::string title = TrimSpace(m.Title).empty() ? m.Slug : m.Title;
  std::string o = "<entry>\n";
  o += "<title>" + xmlEscape(title) + "</title>\n";
  o += "<id>urn:quillery:book:" + xmlEscape(slug) + "</id>\n";
  o += "<updated>" + xmlTime(b.Updated) + "</updated>\n";
  if (!TrimSpace(m.Author).empty()) {
    o += "<author><name>" + xmlEscape(m.Author) + "</name></author>\n";
  }
  o += "<dc:language>en</dc:language>\n";
  for (const auto& g : m.Genres) {
    // Blank genres are skipped, since a category needs a term to mean anything.
    if (TrimSpace(g).empty()) continue;
    o += "<category term=\"" + xmlEscape(g) + "\" label=\"" + xmlEscape(g) + "\"/>\n";
  }
  if (!TrimSpace(m.Summary).empty()) {
    o += "<summary type=\"text\">" + xmlEscape(m.Summary) + "</summary>\n";
  }
  if (b.HasCover) {
    std::string cover = "/books/" + slug + "/cover";
    o += link("http://opds-spec.org/image", cover, b.CoverType);
    o += link("http://opds-spec.org/image/thumbnail", cover, b.CoverType);
  }
  // The chapter count ends the address, so a book that grows from 12 to 13 chapters moves from
  // ".../epub/12" to ".../epub/13".
  o += link("http://opds-spec.org/acquisition",
            "/books/" + slug + "/epub/" + std::to_string(b.Chapters), "application/epub+zip",
            "EPUB");
  o += link("alternate", "/books/" + slug, "text/html", "Read in the browser");
  o += "</entry>\n";
  return o;
}

// The updated text goes in unescaped and must already be an XML time, as opdsRoot passes it. The
// link has the acquisition type because the feeds it leads to list books.
std::string navEntry(std::string_view id, std::string_view title, std::string_view href,
                     std::string_view text, std::string_view updated) {
  std::string o = "<entry>\n<title>" + xmlEscape(title) + "</title>\n";
  o += "<id>" + xmlEscape(id) + "</id>\n<updated>" + std::string(updated) + "</updated>\n";
  o += link("subsection", href, kOPDSAcquisitionType);
  o += "<content type=\"text\">" + xmlEscape(text) + "</content>\n</entry>\n";
  return o;
}

}  // namespace

int64_t opdsPages(int64_t total) {
  // Rounds up in signed arithmetic: 100 books give 2 pages, 101 give 3, and 0 give 1, so an empty
  // feed still has a first and last page.
  constexpr auto size = static_cast<int64_t>(kOPDSPageSize);
  return std::max<int64_t>(1, (total + size - 1) / size);
}

std::string opdsRoot(std::chrono::system_clock::time_point updated) {
  std::string when = xmlTime(updated);
  std::string o = kFeedStart;
  o += "<id>urn:quillery:opds</id>\n<title>quillery</title>\n";
  o += "<updated>" + when + "</updated>\n";
  o += "<author><name>quillery</name></author>\n";
  o += link("self", "/opds", kOPDSNavigationType);
  o += commonLinks();
  o += navEntry("urn:quillery:opds:books", "All books", "/opds/books",
                "Every book in the library, by title.", when);
  o += navEntry("urn:quillery:opds:recent", "Recently updated", "/opds/recent",
                "Books with the newest chapters first.", when);
  o += "</feed>\n";
  return o;
}

std::string opdsAcquisitionFeed(const OPDSFeed& f) {
  int64_t last = opdsPages(f.Total);
  std::string o = kFeedStart;
  o += "<id>" + xmlEscape(f.ID) + "</id>\n";
  o += "<title>" + xmlEscape(f.Title) + "</title>\n";
  o += "<updated>" + xmlTime(f.Updated) + "</updated>\n";
  // Atom asks for an author of the feed when an entry has none.
  o += "<author><name>quillery</name></author>\n";
  o += link("self", pageHref(f.Base, f.Page), kOPDSAcquisitionType);
  o += link("up", "/opds", kOPDSNavigationType);
  o += commonLinks();
  o += link("first", pageHref(f.Base, 1), kOPDSAcquisitionType);
  // A page past the end steps back to the last real one: with 3 pages, page 9 links to page 3 as
  // previous and has no next.
  if (f.Page > 1)
    o += link("previous", pageHref(f.Base, std::min(f.Page - 1, last)), kOPDSAcquisitionType);
  if (f.Page < last) o += link("next", pageHref(f.Base, f.Page + 1), kOPDSAcquisitionType);
  o += link("last", pageHref(f.Base, last), kOPDSAcquisitionType);
  o += Format("<opensearch:totalResults>%d</opensearch:totalResults>\n", f.Total);
  o += Format("<opensearch:itemsPerPage>%d</opensearch:itemsPerPage>\n", kOPDSPageSize);
  // A page past the last starts past the end (and its number may be huge).
  int64_t start =
      f.Page <= last ? (f.Page - 1) * static_cast<int64_t>(kOPDSPageSize) + 1 : f.Total + 1;
  o += Format("<opensearch:startIndex>%d</opensearch:startIndex>\n", start);
  for (const auto& b : f.Books) o += entry(b);
  o += "</feed>\n";
  return o;
}

// The origin is put straight before "/opds/search", so it must not end in a slash.
std::string opdsOpenSearch(std::string_view origin) {
  std::string o =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">\n"
      "<ShortName>quillery</ShortName>\n"
      "<Description>Search the library by title or author</Description>\n"
      "<InputEncoding>UTF-8</InputEncoding>\n"
      "<OutputEncoding>UTF-8</OutputEncoding>\n";
  o += "<Url type=\"" + std::string(kOPDSAcquisitionType) + "\" template=\"" +
       xmlEscape(std::string(origin) + "/opds/search?q={searchTerms}") + "\"/>\n";
  o += "</OpenSearchDescription>\n";
  return o;
}

bool opdsMatches(const scraper::BookMeta& meta, std::string_view query) {
  std::string q = ToLower(TrimSpace(query));
  // Without this, find would locate the empty string in every title and the search would return
  // the whole library.
  if (q.empty()) return false;
  return ToLower(meta.Title).find(q) != std::string::npos ||
         ToLower(meta.Author).find(q) != std::string::npos;
}

}  // namespace quillery::server
