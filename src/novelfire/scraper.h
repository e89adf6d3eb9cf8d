// The novelfire source adapter: reads the novel site's catalogue, ranking,
// book, chapter-list and chapter pages through the fetch clients and turns
// them into novel records.
//
// Book, chapter, catalogue and ranking pages go through the page client,
// chapter-list pages through the chapter-list client, always with
// GetContent. Chapter pages are the only ones fetched with retries. Each
// page kind is described and read in pages.h, the site's addresses are in
// urls.h; this class fetches, paces and delivers. The adapter is read-only
// after New, so any number of operations may run at once; the two crawls run
// on tasks of their own that keep the adapter alive.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "browser/browser_client.h"
#include "scraper/novel.h"

namespace quillery::novelfire {

inline constexpr std::string_view kDefaultBaseURL = "https://novelfire.net";

struct Options {
  // Scheme and host of the site, no trailing slash (a mirror or a stand-in
  // may replace it).
  std::string BaseURL = std::string(kDefaultBaseURL);
  // Chapter pages: attempts, and the first pause (doubling after each wait).
  int MaxAttempts = 9;
  std::chrono::nanoseconds BaseDelay = std::chrono::seconds(6);
};

class Scraper : public scraper::NovelScraper, public std::enable_shared_from_this<Scraper> {
 public:
  scraper::Stream<scraper::CatalogueEntry> ScrapeCatalogue(const Context& ctx) override;
  std::pair<std::vector<scraper::ChapterRef>, std::optional<Error>> ScrapeChapterList(
      const Context& ctx, const std::string& bookURL) override;
  std::pair<std::vector<scraper::ChapterRef>, std::optional<Error>> WalkChapterList(
      const Context& ctx, const std::string& bookURL, const scraper::ListHint& hint) override;
  Result<scraper::Chapter> ScrapeChapterText(const Context& ctx,
                                             const scraper::ChapterRef& ref) override;
  Result<scraper::BookMeta> ScrapeMetadata(const Context& ctx, const std::string& bookURL) override;
  scraper::Stream<scraper::BookMeta> ScrapeRanking(const Context& ctx, int64_t maxPages) override;
  std::string SourceName() const override;
  std::string SiteURL() const override;
  std::string RankingPageURL() const override;

  const Options& options() const { return opts_; }

 private:
  friend std::shared_ptr<Scraper> New(std::shared_ptr<browser::BrowserClient>,
                                      std::shared_ptr<Logger>,
                                      std::shared_ptr<browser::BrowserClient>,
                                      std::shared_ptr<scraper::RankingPageCacher>, Options);
  Scraper() = default;

  struct ListPageResult;
  class ListWalk;
  // Fetches and reads one chapter-list page; logs all but the "scraping"
  // record, which the walk writes in page order.
  ListPageResult fetchListPage(const Context& ctx, const std::string& bookURL, int64_t page);
  void logListPageStart(const std::string& bookURL, int64_t page);
  // Fetches the pages first..last that `cache` lacks, at once through the
  // list client's gate, into `cache`.
  void fetchListPages(const Context& ctx, const std::string& bookURL, int64_t first, int64_t last,
                      std::map<int64_t, ListPageResult>& cache);
  void crawlCatalogue(const Context& ctx, const scraper::Stream<scraper::CatalogueEntry>& out);
  void crawlRanking(const Context& ctx, int64_t maxPages,
                    const scraper::Stream<scraper::BookMeta>& out);

  std::shared_ptr<browser::BrowserClient> client_;
  std::shared_ptr<browser::BrowserClient> url_client_;
  std::shared_ptr<scraper::RankingPageCacher> page_cache_;  // may be null
  std::shared_ptr<Logger> log_;
  Options opts_;
};

// An absent log becomes a logger at info on standard output; an absent
// urlClient becomes client; pageCache may be absent.
std::shared_ptr<Scraper> New(std::shared_ptr<browser::BrowserClient> client,
                             std::shared_ptr<Logger> log,
                             std::shared_ptr<browser::BrowserClient> urlClient,
                             std::shared_ptr<scraper::RankingPageCacher> pageCache,
                             Options opts = {});

}  // namespace quillery::novelfire
