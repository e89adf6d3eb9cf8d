// The e-reader catalogue: OPDS 1.2 feeds (Atom) of the library, for reading
// apps such as KOReader, Moon+ Reader, Thorium and Calibre.
//
// Takes the books of one feed page (ordered by the caller, who may choose
// them with opdsMatches) and the origin the client reached the server at;
// gives the feed's XML text. Never reads the library and never answers a
// request itself: the web app serves these documents at the addresses below.
//
//   /opds                    the start: a navigation feed of the feeds below
//   /opds/books?page=n       every book by title (an acquisition feed), with
//                            facets by genre (&genre=g) and status (&status=s)
//   /opds/recent?page=n      books by their update time (the home page's "last
//                            updated"), newest first
//   /opds/popular?page=n     books of the stored ranking, in its order
//   /opds/search?q=t         books whose title or author holds every word of t
//   /opds/search.xml         the OpenSearch description of that search
//
// Acquisition feeds hold kOPDSPageSize entries a page and link the pages with
// first, previous, next and last. An entry has the title, the author, the
// summary, the genres as categories, the cover and its thumbnail when the
// book has a kept cover (each link with its type), the EPUB (at an address
// naming its chapter count) and the book
// page. Every address is absolute, from the origin the client reached the
// server at, since some clients (Calibre's) fetch no relative reference.
// Every text from the library is escaped, so the feeds stay well-formed
// whatever the titles hold.
//
// These are pure functions of their arguments; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scraper/novel.h"

namespace quillery::exports {

inline constexpr size_t kOPDSPageSize = 50;
inline constexpr char kOPDSNavigationType[] =
    "application/atom+xml;profile=opds-catalog;kind=navigation";
inline constexpr char kOPDSAcquisitionType[] =
    "application/atom+xml;profile=opds-catalog;kind=acquisition";
inline constexpr char kOpenSearchType[] = "application/opensearchdescription+xml";
inline constexpr char kOPDSSortNew[] = "http://opds-spec.org/sort/new";
inline constexpr char kOPDSSortPopular[] = "http://opds-spec.org/sort/popular";

struct OPDSBook {
  scraper::BookMeta Meta;
  std::chrono::system_clock::time_point Updated;
  // The kept cover's media type; "" when the book has none, and then no
  // cover is advertised.
  std::string CoverType;
  int64_t Chapters = 0;  // the chapters of its EPUB, which its address names
};

// One choice of a facet group ("Genre": "Fantasy").
struct OPDSFacet {
  std::string Group;
  std::string Title;
  std::string Href;  // the feed's path and query with this choice
  int64_t Count = 0;
  bool Active = false;
};

// One page of an acquisition feed.
struct OPDSFeed {
  std::string ID;     // an IRI, e.g. "urn:quillery:opds:books"
  std::string Title;  // e.g. "All books"
  // The feed's path and query without the page ("/opds/books",
  // "/opds/search?q=x"); the page is added as "page=n".
  std::string Base;
  // "http://host:port", the server as the client reached it.
  std::string Origin;
  int64_t Page = 1;             // 1-based
  int64_t Total = 0;            // books in all pages
  std::vector<OPDSBook> Books;  // this page's
  std::vector<OPDSFacet> Facets;
  std::chrono::system_clock::time_point Updated;
};

// The number of pages for total books, at least 1.
int64_t OpdsPages(int64_t total);

// The start of the catalogue.
std::string OpdsRoot(std::string_view origin, std::chrono::system_clock::time_point updated);
std::string OpdsAcquisitionFeed(const OPDSFeed& feed);
std::string OpdsOpenSearch(std::string_view origin);

// Text folded for searching: letters in lower case and without their
// diacritics (Latin letters of Latin-1 and Latin Extended-A become their base
// letters, "ß" becomes "ss", "æ" "ae"; Greek and Cyrillic letters lose case,
// tonos, dialytika, breve and diaeresis, final sigma becomes sigma),
// combining marks dropped, other bytes as they are.
std::string OpdsFold(std::string_view text);

// Whether the book matches a search: every blank-separated word of the
// query, folded, is part of its folded title or author, in any order. A query
// without words matches nothing.
bool OpdsMatches(const scraper::BookMeta& meta, std::string_view query);

}  // namespace quillery::exports
