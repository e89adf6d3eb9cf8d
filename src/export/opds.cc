/*
 * Builds the XML of an OPDS catalogue as strings (the root feed, the paged feeds of books and the
 * OpenSearch description) and decides whether a book matches a search. The feeds share one
 * opening, one link writer and one set of common links; entries follow in the order given, and the
 * builder closes the feed. Addresses are the caller's origin plus a path. Searching folds the
 * query and the book's title and author alike, so letter case and many accents make no difference,
 * and then looks for each word.
 */
#include "export/opds.h"

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "export/epub.h"
#include "export/xml.h"

namespace quillery::exports {

namespace {

// Leaves the feed element open, so each builder that starts with it must append the closing tag.
// The prefixes declared here are used by later elements and attributes; removing one would make
// those names unbound and the feed unreadable to a namespace-aware parser.
constexpr char kFeedStart[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:dc=\"http://purl.org/dc/terms/\" "
    "xmlns:opds=\"http://opds-spec.org/2010/catalog\" "
    "xmlns:opensearch=\"http://a9.com/-/spec/opensearch/1.1/\" "
    "xmlns:thr=\"http://purl.org/syndication/thread/1.0\">\n";

// Escapes its arguments except extra, which is appended as it stands: the caller escapes the
// values in it and begins it with a space. An empty type or title leaves its attribute out.
std::string link(std::string_view rel, std::string_view href, std::string_view type,
                 std::string_view title = "", std::string_view extra = "") {
  std::string o = "<link rel=\"" + XmlEscape(rel) + "\" href=\"" + XmlEscape(href) + "\"";
  if (!type.empty()) o += " type=\"" + XmlEscape(type) + "\"";
  if (!title.empty()) o += " title=\"" + XmlEscape(title) + "\"";
  o += extra;
  return o + "/>\n";
}

// The links every feed carries: the start, and both forms of the search.
std::string commonLinks(std::string_view origin) {
  std::string o(origin);
  // The first search link leads to the description document, the second is itself a template.
  // Clients replace {searchTerms} with the encoded query.
  return link("start", o + "/opds", kOPDSNavigationType, "quillery") +
         link("search", o + "/opds/search.xml", kOpenSearchType, "Search the library") +
         link("search", o + "/opds/search?q={searchTerms}", kOPDSAcquisitionType,
              "Search the library");
}

// base may already have a query: "/opds/search?q=x" with page 2 becomes "/opds/search?q=x&page=2".
// The result is not XML-escaped, since link() does that and the ampersand would otherwise be
// escaped twice.
std::string pageHref(std::string_view origin, std::string_view base, int64_t page) {
  std::string o = std::string(origin) + std::string(base);
  o += base.find('?') == std::string_view::npos ? "?" : "&";
  return o + Format("page=%d", page);
}

std::string entry(const OPDSBook& b, std::string_view origin) {
  const auto& m = b.Meta;
  // The slug in its percent-encoded form is used for the addresses and for the id. Atom ids are
  // permanent, so a change to this form would make readers take known books for new ones.
  std::string slug = EscapePathSegment(m.Slug);
  std::string book = std::string(origin) + "/books/" + slug;
  // A title of blanks counts as none, but a title with text in it is written untrimmed.
  std::string title = TrimSpace(m.Title).empty() ? m.Slug : m.Title;
  std::string o = "<entry>\n";
  o += "<title>" + XmlEscape(title) + "</title>\n";
  o += "<id>urn:quillery:book:" + XmlEscape(slug) + "</id>\n";
  o += "<updated>" + XmlTime(b.Updated) + "</updated>\n";
  if (!TrimSpace(m.Author).empty()) {
    o += "<author><name>" + XmlEscape(m.Author) + "</name></author>\n";
  }
  o += "<dc:language>" + XmlEscape(EpubLanguage(m)) + "</dc:language>\n";
  for (const auto& g : m.Genres) {
    if (TrimSpace(g).empty()) continue;
    o += "<category term=\"" + XmlEscape(g) + "\" label=\"" + XmlEscape(g) + "\"/>\n";
  }
  if (!TrimSpace(m.Summary).empty()) {
    o += "<summary type=\"text\">" + XmlEscape(m.Summary) + "</summary>\n";
  }
  // An empty cover type means no cover, and then neither image is offered. The thumbnail is
  // announced as JPEG whatever the cover's own type.
  if (!b.CoverType.empty()) {
    o += link("http://opds-spec.org/image", book + "/cover", b.CoverType);
    o += link("http://opds-spec.org/image/thumbnail", book + "/thumbnail", "image/jpeg");
  }
  // The chapter count is part of the download address, for example /books/the-gate/epub/12, so the
  // address changes whenever the count does.
  o += link("http://opds-spec.org/acquisition", book + "/epub/" + std::to_string(b.Chapters),
            "application/epub+zip", "EPUB");
  o += link("alternate", book, "text/html", "Read in the browser");
  o += "</entry>\n";
  return o;
}

// updated is written without escaping and must be a finished timestamp. The link is typed as an
// acquisition feed, because these entries lead to lists of books and not to further navigation.
std::string navEntry(std::string_view id, std::string_view title, std::string_view href,
                     std::string_view rel, std::string_view text, std::string_view updated) {
  std::string o = "<entry>\n<title>" + XmlEscape(title) + "</title>\n";
  o += "<id>" + XmlEscape(id) + "</id>\n<updated>" + std::string(updated) + "</updated>\n";
  o += link(rel, href, kOPDSAcquisitionType);
  o += "<content type=\"text\">" + XmlEscape(text) + "</content>\n</entry>\n";
  return o;
}

// The folded forms of U+00C0 to U+017F; "" keeps the character.
std::string_view latinFold(uint32_t cp) {
  // Built on the first call and then only read; C++ makes the initialization of a local static
  // thread-safe. The views point to string literals, so they never dangle.
  static const std::vector<std::string_view> kTable = [] {
    std::vector<std::string_view> t(0x180 - 0xC0);
    auto set = [&t](uint32_t from, uint32_t to, std::string_view v) {
      for (uint32_t c = from; c <= to; ++c) t[c - 0xC0] = v;
    };
    set(0xC0, 0xC5, "a"), set(0xC6, 0xC6, "ae"), set(0xC7, 0xC7, "c"), set(0xC8, 0xCB, "e");
    set(0xCC, 0xCF, "i"), set(0xD0, 0xD0, "d"), set(0xD1, 0xD1, "n"), set(0xD2, 0xD6, "o");
    set(0xD8, 0xD8, "o"), set(0xD9, 0xDC, "u"), set(0xDD, 0xDD, "y"), set(0xDE, 0xDE, "th");
    set(0xDF, 0xDF, "ss"), set(0xE0, 0xE5, "a"), set(0xE6, 0xE6, "ae"), set(0xE7, 0xE7, "c");
    set(0xE8, 0xEB, "e"), set(0xEC, 0xEF, "i"), set(0xF0, 0xF0, "d"), set(0xF1, 0xF1, "n");
    set(0xF2, 0xF6, "o"), set(0xF8, 0xF8, "o"), set(0xF9, 0xFC, "u"), set(0xFD, 0xFD, "y");
    set(0xFE, 0xFE, "th"), set(0xFF, 0xFF, "y");
    set(0x100, 0x105, "a"), set(0x106, 0x10D, "c"), set(0x10E, 0x111, "d");
    set(0x112, 0x11B, "e"), set(0x11C, 0x123, "g"), set(0x124, 0x127, "h");
    set(0x128, 0x131, "i"), set(0x132, 0x133, "ij"), set(0x134, 0x135, "j");
    set(0x136, 0x138, "k"), set(0x139, 0x142, "l"), set(0x143, 0x14B, "n");
    set(0x14C, 0x151, "o"), set(0x152, 0x153, "oe"), set(0x154, 0x159, "r");
    set(0x15A, 0x161, "s"), set(0x162, 0x167, "t"), set(0x168, 0x173, "u");
    set(0x174, 0x175, "w"), set(0x176, 0x178, "y"), set(0x179, 0x17E, "z");
    set(0x17F, 0x17F, "s");
    return t;
  }();
  // The range check has to come before the subtraction, which would wrap for smaller code points.
  // Inside the range, unset places such as U+00D7, the multiplication sign, also return "".
  if (cp < 0xC0 || cp >= 0x180) return "";
  return kTable[cp - 0xC0];
}

// The folded form of a Greek or Cyrillic letter: lower case without its
// accents (tonos, dialytika; Cyrillic breve and diaeresis, so "й" and "ё"
// match their decomposed forms, whose marks are dropped); 0 keeps the
// character.
uint32_t greekCyrillicFold(uint32_t cp) {
  // These cases must be tried before the ranges below: U+0419 would otherwise become U+0439, its
  // lower case with the breve still on, instead of U+0438.
  switch (cp) {
    case 0x386: case 0x3AC: return 0x3B1;  // alpha
    case 0x388: case 0x3AD: return 0x3B5;  // epsilon
    case 0x389: case 0x3AE: return 0x3B7;  // eta
    case 0x38A: case 0x3AA: case 0x3AF: case 0x3CA: case 0x390: return 0x3B9;  // iota
    case 0x38C: case 0x3CC: return 0x3BF;  // omicron
    case 0x38E: case 0x3AB: case 0x3CD: case 0x3CB: case 0x3B0: return 0x3C5;  // upsilon
    case 0x38F: case 0x3CE: return 0x3C9;  // omega
    case 0x3C2: return 0x3C3;              // final sigma
    case 0x400: case 0x401: case 0x450: case 0x451: return 0x435;  // ie with grave, io
    case 0x419: case 0x439: return 0x438;  // short i
    case 0x40E: case 0x45E: return 0x443;  // short u
    case 0x407: case 0x457: return 0x456;  // yi
    default: break;
  }
  // Capitals lie a fixed distance below their small letters: U+0391 plus 0x20 is U+03B1, and
  // U+0402 plus 0x50 is U+0452. U+03A2 is left out because no letter is assigned there.
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 0x20;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  return 0;
}

// Folds first and splits afterwards on ASCII blanks, which folding leaves alone. Blank text gives
// an empty list, and runs of blanks give no empty words.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string folded = OpdsFold(text);
  size_t i = 0;
  while (i < folded.size()) {
    size_t from = folded.find_first_not_of(" \t\r\n\f\v", i);
    if (from == std::string::npos) break;
    size_t to = folded.find_first_of(" \t\r\n\f\v", from);
    if (to == std::string::npos) to = folded.size();
    out.push_back(folded.substr(from, to - from));
    i = to;
  }
  return out;
}

}  // namespace

// Rounds up, and an empty list still has one page. With a page size of 50, for example, 50 books
// give 1 page and 51 give (51 + 49) / 50 = 2.
int64_t OpdsPages(int64_t total) {
  constexpr auto kSize = static_cast<int64_t>(kOPDSPageSize);
  return std::max<int64_t>(1, (total + kSize - 1) / kSize);
}

std::string OpdsRoot(std::string_view origin, std::chrono::system_clock::time_point updated) {
  std::string when = XmlTime(updated);
  std::string base(origin);
  std::string o = kFeedStart;
  o += "<id>urn:quillery:opds</id>\n<title>quillery</title>\n";
  o += "<updated>" + when + "</updated>\n";
  o += "<author><name>quillery</name></author>\n";
  o += link("self", base + "/opds", kOPDSNavigationType);
  o += commonLinks(origin);
  o += navEntry("urn:quillery:opds:books", "All books", base + "/opds/books", "subsection",
                "Every book in the library, by title.", when);
  o += navEntry("urn:quillery:opds:recent", "Recently updated", base + "/opds/recent",
                kOPDSSortNew, "Books with the newest chapters first.", when);
  o += navEntry("urn:quillery:opds:popular", "Popular", base + "/opds/popular", kOPDSSortPopular,
                "Books of the site's ranking, in its order.", when);
  o += "</feed>\n";
  return o;
}

// Page counts from 1. Books must already be just the books of that page: they are all written as
// given, while Total alone decides the last page and the paging links.
std::string OpdsAcquisitionFeed(const OPDSFeed& f) {
  int64_t last = OpdsPages(f.Total);
  std::string o = kFeedStart;
  o += "<id>" + XmlEscape(f.ID) + "</id>\n";
  o += "<title>" + XmlEscape(f.Title) + "</title>\n";
  o += "<updated>" + XmlTime(f.Updated) + "</updated>\n";
  // Atom asks for an author of the feed when an entry has none.
  o += "<author><name>quillery</name></author>\n";
  o += link("self", pageHref(f.Origin, f.Base, f.Page), kOPDSAcquisitionType);
  o += link("up", f.Origin + "/opds", kOPDSNavigationType);
  o += commonLinks(f.Origin);
  o += link(kOPDSSortNew, f.Origin + "/opds/recent", kOPDSAcquisitionType, "Recently updated");
  o += link(kOPDSSortPopular, f.Origin + "/opds/popular", kOPDSAcquisitionType, "Popular");
  o += link("first", pageHref(f.Origin, f.Base, 1), kOPDSAcquisitionType);
  // A page beyond the end leads back to the last real one: on page 9 of 3, "previous" is page 3
  // and not 8, and there is no "next".
  if (f.Page > 1)
    o += link("previous", pageHref(f.Origin, f.Base, std::min(f.Page - 1, last)),
              kOPDSAcquisitionType);
  if (f.Page < last) o += link("next", pageHref(f.Origin, f.Base, f.Page + 1), kOPDSAcquisitionType);
  o += link("last", pageHref(f.Origin, f.Base, last), kOPDSAcquisitionType);
  for (const auto& facet : f.Facets) {
    // link() does not escape extra, so the group's name is escaped here, and each piece starts
    // with the space that separates the attributes.
    std::string extra = " opds:facetGroup=\"" + XmlEscape(facet.Group) + "\"";
    if (facet.Active) extra += " opds:activeFacet=\"true\"";
    extra += Format(" thr:count=\"%d\"", facet.Count);
    o += link("http://opds-spec.org/facet", f.Origin + facet.Href, kOPDSAcquisitionType,
              facet.Title, extra);
  }
  o += Format("<opensearch:totalResults>%d</opensearch:totalResults>\n", f.Total);
  o += Format("<opensearch:itemsPerPage>%d</opensearch:itemsPerPage>\n", kOPDSPageSize);
  // A page past the last starts past the end (and its number may be huge).
  int64_t start =
      f.Page <= last ? (f.Page - 1) * static_cast<int64_t>(kOPDSPageSize) + 1 : f.Total + 1;
  // The index counts from 1: with 50 to a page, page 3 starts at 101. An empty list gives 1 on its
  // first page.
  o += Format("<opensearch:startIndex>%d</opensearch:startIndex>\n", start);
  for (const auto& b : f.Books) o += entry(b, f.Origin);
  o += "</feed>\n";
  return o;
}

std::string OpdsOpenSearch(std::string_view origin) {
  std::string o =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">\n"
      "<ShortName>quillery</ShortName>\n"
      "<Description>Search the library by title or author</Description>\n"
      "<InputEncoding>UTF-8</InputEncoding>\n"
      "<OutputEncoding>UTF-8</OutputEncoding>\n";
  o += "<Url type=\"" + std::string(kOPDSAcquisitionType) + "\" template=\"" +
       XmlEscape(std::string(origin) + "/opds/search?q={searchTerms}") + "\"/>\n";
  o += "</OpenSearchDescription>\n";
  return o;
}

// Composed and decomposed spellings come out alike: U+00E9 becomes "e" through the table, and "e"
// followed by U+0301 becomes "e" because the mark is dropped. Query and book text must both pass
// through here to be comparable.
std::string OpdsFold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    // Two-byte sequences cover U+0080 to U+07FF: the Latin letters and the
    // combining marks that a decomposed text carries.
    if ((c & 0xE0) == 0xC0 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // Joins five bits of the first byte and six of the second: C3 A9 gives 0xE9, which folds to
      // "e".
      uint32_t cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      std::string_view f = latinFold(cp);
      if (!f.empty()) {
        out += f;
      } else if (uint32_t g = greekCyrillicFold(cp); g != 0) {
        // Two bytes are enough, as the folded letters end at U+045F, below U+0800. U+03B1 is
        // written as CE B1.
        out.push_back(static_cast<char>(0xC0 | (g >> 6)));
        out.push_back(static_cast<char>(0x80 | (g & 0x3F)));
      } else if (cp < 0x300 || cp > 0x36F) {
        // Reached by two-byte characters that have no fold and are not combining marks; they are
        // copied unchanged.
        out.append(text.substr(i, 2));
      }
      i += 2;
      continue;
    }
    // Longer sequences, such as Chinese characters, and stray bytes are copied one byte at a time,
    // so they match only themselves.
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// Each word of the query must occur somewhere in the title or the author, in any order and also
// inside a longer word: "gat auth" finds "The Gate" by "An Author". A blank query matches no book,
// not the whole library.
bool OpdsMatches(const scraper::BookMeta& meta, std::string_view query) {
  auto want = words(query);
  if (want.empty()) return false;
  // The line break keeps the two fields apart. Words contain no blanks, so none can match across
  // the end of the title and the start of the author.
  std::string hay = OpdsFold(meta.Title) + "\n" + OpdsFold(meta.Author);
  for (const auto& w : want) {
    if (hay.find(w) == std::string::npos) return false;
  }
  return true;
}

}  // namespace quillery::exports
