// The e-reader catalogue: OPDS 1.2 feeds (Atom) of the library, for reading
// apps such as KOReader, Moon+ Reader and Thorium.
//
//   /opds                 the start: a navigation feed of the feeds below
//   /opds/books?page=n    every book by title (an acquisition feed)
//   /opds/recent?page=n   books by their update time (the home page's "last updated"), newest first
//   /opds/search?q=t      books whose title or author holds t (any case)
//   /opds/search.xml      the OpenSearch description of that search
//
// Acquisition feeds hold kOPDSPageSize entries a page and link the pages with
// first, previous, next and last. An entry has the title, the author, the
// summary, the genres as categories, the cover (/books/{slug}/cover), the
// EPUB (/books/{slug}/epub) and the book page. Every text from the library is
// escaped, so the feeds stay well-formed whatever the titles hold. Addresses
// are root-relative, but for the OpenSearch template, which clients expect
// absolute.
//
// These are pure functions of their arguments; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scraper/novel.h"

namespace quillery::server {

inline constexpr size_t kOPDSPageSize = 50;
inline constexpr char kOPDSNavigationType[] =
    "application/atom+xml;profile=opds-catalog;kind=navigation";
inline constexpr char kOPDSAcquisitionType[] =
    "application/atom+xml;profile=opds-catalog;kind=acquisition";
inline constexpr char kOpenSearchType[] = "application/opensearchdescription+xml";

struct OPDSBook {
  scraper::BookMeta Meta;
  std::chrono::system_clock::time_point Updated;
  bool HasCover = false;  // a cover can be asked for at /books/{slug}/cover
  std::string CoverType;  // its media type when known, else ""
  int64_t Chapters = 0;   // the chapters of its EPUB, which its address names
};

// One page of an acquisition feed.
struct OPDSFeed {
  std::string ID;     // an IRI, e.g. "urn:quillery:opds:books"
  std::string Title;  // e.g. "All books"
  // The feed's address without the page ("/opds/books", "/opds/search?q=x");
  // the page is added as "page=n".
  std::string Base;
  int64_t Page = 1;             // 1-based
  int64_t Total = 0;            // books in all pages
  std::vector<OPDSBook> Books;  // this page's
  std::chrono::system_clock::time_point Updated;
};

// The number of pages for total books, at least 1.
int64_t opdsPages(int64_t total);

// The start of the catalogue.
std::string opdsRoot(std::chrono::system_clock::time_point updated);
std::string opdsAcquisitionFeed(const OPDSFeed& feed);
// origin: "http://host:port" the clients reached this server at.
std::string opdsOpenSearch(std::string_view origin);

// Whether the book matches a search: the trimmed query, lower-cased, is part
// of its lower-cased title or author. An empty query matches nothing.
bool opdsMatches(const scraper::BookMeta& meta, std::string_view query);

}  // namespace quillery::server
