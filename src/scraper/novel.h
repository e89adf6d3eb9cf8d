// The novel records that travel between the source adapter, the library, the
// orchestrator and the server, and the two contracts through which they meet.
// Records are plain values; any task may keep a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"

namespace quillery::scraper {

// One book's metadata; the content of its metadata file.
struct BookMeta {
  std::string Slug;
  std::string Title;
  std::string Author;
  std::string Cover;
  std::string Status;
  std::vector<std::string> Genres;
  std::string Summary;
  int64_t TotalChapters = 0;
  std::string SourceURL;
  int64_t Ranking = 0;
  // The language of the text as a BCP 47 tag ("en", "pt-BR"); "" when not known.
  std::string Language;

  bool operator==(const BookMeta&) const = default;
};

// One entry of a book's chapter list.
struct ChapterRef {
  int64_t Number = 0;
  std::string Title;
  std::string URL;
  int64_t Volume = 0;

  bool operator==(const ChapterRef&) const = default;
};

// One scraped chapter: the reference it was scraped for and its Markdown body.
struct Chapter {
  ChapterRef Ref;
  std::string Text;

  bool operator==(const Chapter&) const = default;
};

// One book of the site's catalogue listing.
struct CatalogueEntry {
  std::string Title;
  std::string URL;

  bool operator==(const CatalogueEntry&) const = default;
};

// A crawl's two streams. The producer sends items in site order, sends at most
// one error (the error queue has room for it, so it never waits), and closes
// both queues when it ends, items first. The caller reads items until the
// queue is closed.
// The thread filling a stream, when it has one of its own. The last copy of
// the stream to go closes both queues, so that a producer blocked on a full
// one gives up, and joins the thread; the thread must not hold the stream's
// producer itself.
class StreamProducer {
 public:
  StreamProducer(std::jthread thread, std::function<void()> close)
      : thread_(std::move(thread)), close_(std::move(close)) {}
  ~StreamProducer() {
    if (close_) close_();
    if (thread_.joinable()) thread_.join();
  }
  StreamProducer(const StreamProducer&) = delete;
  StreamProducer& operator=(const StreamProducer&) = delete;

 private:
  std::jthread thread_;
  std::function<void()> close_;
};

template <typename T>
struct Stream {
  std::shared_ptr<Queue<T>> items;
  std::shared_ptr<Queue<Error>> errors;
  std::shared_ptr<StreamProducer> producer = nullptr;  // may be null

  // Starts fn(ctx, stream) on a thread of its own; the queues close when it
  // returns. When no thread can be started, the error arrives on the
  // stream.
  template <typename Fn>
  void StartProducer(const std::string& what, Fn fn) {
    Stream queues{items, errors, nullptr};
    try {
      producer = std::make_shared<StreamProducer>(
          std::jthread([queues, fn = std::move(fn)]() mutable {
            fn(queues);
            queues.errors->Close();
            queues.items->Close();
          }),
          [queues] {
            queues.errors->Close();
            queues.items->Close();
          });
    } catch (const std::system_error& e) {
      (void)errors->TrySend(Error(what + ": start crawl: " + e.what()));
      errors->Close();
      items->Close();
    }
  }
};

// What a chapter-list walk may know before it starts.
struct ListHint {
  // The chapter count of the book page; 0 when unknown. With the length of
  // the first list page it gives the number of pages, which are then fetched
  // at once instead of one after another.
  int64_t TotalChapters = 0;
  // 1 or less: the whole list. Otherwise only the chapters from this number
  // on are wanted (the ones before are on disk): the walk may skip the list
  // pages before the one that holds it and stop at the page that reaches
  // TotalChapters. The list then holds the first page's entries and those of
  // the pages read, and whenever the pages are not laid out as expected the
  // walk reads the whole list.
  int64_t FirstWanted = 0;
};

// The contract of a source adapter. Implementations are thread-safe.
class NovelScraper {
 public:
  virtual ~NovelScraper() = default;

  // Returns at once; a producer task fills the streams (64 entries, 16 errors).
  virtual Stream<CatalogueEntry> ScrapeCatalogue(const Context& ctx) = 0;
  // The whole list in site order; with an error, the entries gathered so far.
  virtual std::pair<std::vector<ChapterRef>, std::optional<Error>> ScrapeChapterList(
      const Context& ctx, const std::string& bookURL) = 0;
  // The same list, walked with what the caller knows of the book (see
  // ListHint). The default ignores the hint.
  virtual std::pair<std::vector<ChapterRef>, std::optional<Error>> WalkChapterList(
      const Context& ctx, const std::string& bookURL, const ListHint& hint);
  // A chapter whose Ref equals the argument.
  virtual Result<Chapter> ScrapeChapterText(const Context& ctx, const ChapterRef& ref) = 0;
  // On success SourceURL is bookURL and Slug derives from it.
  virtual Result<BookMeta> ScrapeMetadata(const Context& ctx, const std::string& bookURL) = 0;
  // Returns at once; items carry Slug, Title, Cover, SourceURL and Ranking
  // (1, 2, 3, ... across pages). maxPages 0 or less means no limit.
  virtual Stream<BookMeta> ScrapeRanking(const Context& ctx, int64_t maxPages) = 0;
  // The source's name, for log records.
  virtual std::string SourceName() const = 0;
  // The site's address, scheme and host without a trailing slash: the
  // addresses a scrape may be asked for are on it.
  virtual std::string SiteURL() const = 0;
  // The address of the first page of the site's own ranking, for readers
  // who want to see it there.
  virtual std::string RankingPageURL() const = 0;
};

// A store of fetched ranking pages keyed by page number (1 for the first).
class RankingPageCacher {
 public:
  virtual ~RankingPageCacher() = default;
  // Empty text and no error when nothing is stored for the page.
  virtual Result<std::string> ReadRankingPageCache(int64_t page) = 0;
  // Stores the page, replacing an earlier copy.
  virtual Status WriteRankingPageCache(int64_t page, const std::string& html) = 0;
};

inline std::pair<std::vector<ChapterRef>, std::optional<Error>> NovelScraper::WalkChapterList(
    const Context& ctx, const std::string& bookURL, const ListHint&) {
  return ScrapeChapterList(ctx, bookURL);
}

}  // namespace quillery::scraper
