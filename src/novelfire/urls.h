// The site's addresses: where each listing lives, how links on its pages
// resolve, and what an address says about a book or a chapter. Internal to
// the novelfire module. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillery::novelfire {

// The first page of the catalogue, newest books first; later pages are
// reached through each page's "next" link.
std::string CatalogueURL(std::string_view base_url);
// One page of the popularity ranking (1 for the first).
std::string RankingPageURL(std::string_view base_url, int64_t page);
// One page of a book's chapter list (1 for the first); trailing slashes of
// the book's address are dropped.
std::string ChapterListPageURL(std::string_view bookURL, int64_t page);

// Absolute http(s) hrefs unchanged; others resolved against base, or joined
// to it as they stand when either does not parse.
std::string resolveURL(std::string_view base, std::string_view href);
// "book/<slug>" gives the slug, any other path its last segment; an address
// that does not parse is its own slug.
std::string slugFromURL(std::string_view bookURL);
// The first run of digits of the last path segment after a "chapter-",
// "chap-" or "ch-" prefix; 0 when there is none.
int64_t chapterNumberFromURL(std::string_view chapterURL);

}  // namespace quillery::novelfire
