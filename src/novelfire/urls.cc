/*
 * Builds the site's listing addresses and reads slugs and chapter numbers back out of links. The
 * builders join text without checking the base, so a base ending in a slash would give a double
 * one. The readers parse the address first and work on its path, so a query string has no effect
 * on a slug or a number.
 */
#include "novelfire/urls.h"

#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"

namespace quillery::novelfire {

namespace {

constexpr std::string_view kCataloguePath = "/genre-all/sort-new/status-all/all-novel";
constexpr std::string_view kRankingPath = "/genre-all/sort-popular/status-all/all-novel";

}  // namespace

std::string CatalogueURL(std::string_view base_url) {
  return std::string(base_url) + std::string(kCataloguePath);
}

std::string RankingPageURL(std::string_view base_url, int64_t page) {
  return Format("%s%s?page=%d", base_url, kRankingPath, page);
}

std::string ChapterListPageURL(std::string_view bookURL, int64_t page) {
  while (!bookURL.empty() && bookURL.back() == '/') bookURL.remove_suffix(1);
  return Format("%s/chapters?page=%d", bookURL, page);
}

std::string resolveURL(std::string_view base, std::string_view href) {
  if (href.starts_with("http://") || href.starts_with("https://")) return std::string(href);
  auto b = ParseURL(base);
  auto h = ParseURL(href);
  if (!b || !h) return std::string(base) + std::string(href);
  return ResolveReference(*b, *h).String();
}

std::string slugFromURL(std::string_view bookURL) {
  auto u = ParseURL(bookURL);
  if (!u) return std::string(bookURL);
  std::string path = u->Path();
  size_t start = path.find_first_not_of('/');
  // Covers an empty path as well as one made only of slashes.
  if (start == std::string::npos) return "";
  size_t end = path.find_last_not_of('/');
  std::string_view trimmed = std::string_view(path).substr(start, end - start + 1);
  std::vector<std::string_view> segs;
  // Splits at each slash and adds at least one segment before it can break, so segs.back() below
  // is valid.
  for (size_t i = 0;;) {
    size_t j = trimmed.find('/', i);
    segs.push_back(trimmed.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (segs.size() >= 2 && segs[0] == "book") return std::string(segs[1]);
  return std::string(segs.back());
}

int64_t chapterNumberFromURL(std::string_view chapterURL) {
  auto u = ParseURL(chapterURL);
  if (!u) return 0;
  std::string path = u->Path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string_view last = path;
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos)
    last.remove_prefix(slash + 1);
  for (std::string_view prefix : {"chapter-", "chap-", "ch-"}) {
    if (last.starts_with(prefix)) last.remove_prefix(prefix.size());
  }
  // Without a known prefix the first digits still count: "v2-chapter-5" gives 2.
  size_t d = last.find_first_of("0123456789");
  if (d == std::string_view::npos) return 0;
  size_t e = last.find_first_not_of("0123456789", d);
  auto n = ParseDecimalInt(last.substr(d, e == std::string_view::npos ? e : e - d));
  // Digits that don't fit the integer give 0, the same as no digits, so 0 can't be told apart from
  // a real "chapter-0".
  return n ? *n : 0;
}

}  // namespace quillery::novelfire
