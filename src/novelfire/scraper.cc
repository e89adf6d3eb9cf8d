/*
 * Fetches the site's pages through two browser clients, hands the HTML to the page readers and
 * delivers the records as return values or through queues. Metadata and chapter text give one
 * result per call. The chapter list is walked in page order by ListWalk, which takes pages that
 * several threads may have fetched ahead into a map. Catalogue and ranking are crawled by producer
 * tasks that feed a stream and report a failed page on its error queue. Walks and crawls also stop
 * on pages without content and on pages that lead back to what was already seen.
 */
#include "novelfire/scraper.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/format.h"
#include "browser/retry.h"
#include "novelfire/pages.h"
#include "novelfire/urls.h"

namespace quillery::novelfire {

using scraper::BookMeta;
using scraper::CatalogueEntry;
using scraper::Chapter;
using scraper::ChapterRef;

namespace {

// Leading attributes, then a page kind's request settings, then trailing ones.
std::vector<LogAttr> withPayload(std::vector<LogAttr> head, const std::string& url,
                                 const PageKind& kind, std::vector<LogAttr> tail = {}) {
  for (auto& a : PayloadAttrs(url, kind)) head.push_back(std::move(a));
  for (auto& a : tail) head.push_back(std::move(a));
  return head;
}

}  // namespace

std::shared_ptr<Scraper> New(std::shared_ptr<browser::BrowserClient> client,
                             std::shared_ptr<Logger> log,
                             std::shared_ptr<browser::BrowserClient> urlClient,
                             std::shared_ptr<scraper::RankingPageCacher> pageCache,
                             Options opts) {
  // The constructor is private and open only to this friend, so make_shared cannot be used. The
  // object must be owned by a shared_ptr, because the crawls call shared_from_this.
  std::shared_ptr<Scraper> s(new Scraper());
  s->client_ = client;
  // client is copied above rather than moved, as it may be needed again here.
  s->url_client_ = urlClient ? urlClient : client;
  s->page_cache_ = std::move(pageCache);
  s->log_ = log ? std::move(log) : std::make_shared<Logger>(kLevelInfo);
  while (opts.BaseURL.size() > 1 && opts.BaseURL.back() == '/') opts.BaseURL.pop_back();
  // Keeps zero or a negative count from reaching retryGetContent.
  if (opts.MaxAttempts < 1) opts.MaxAttempts = 1;
  s->opts_ = std::move(opts);
  return s;
}

std::string Scraper::SourceName() const {
  std::string_view b = opts_.BaseURL;
  size_t sep = b.find("://");
  return std::string(sep == std::string_view::npos ? b : b.substr(sep + 3));
}

std::string Scraper::SiteURL() const { return opts_.BaseURL; }

// The qualifier is needed because this method hides the free function of the same name.
std::string Scraper::RankingPageURL() const { return novelfire::RankingPageURL(opts_.BaseURL, 1); }

Result<BookMeta> Scraper::ScrapeMetadata(const Context& ctx, const std::string& bookURL) {
  log_->Log(kLevelDebug, "metadata fetch starting", withPayload({}, bookURL, kBookPage));
  auto html = client_->GetContent(ctx, PageRequest(bookURL, kBookPage));
  if (!html) {
    log_->Debug("metadata fetch failed", {{"url", bookURL}, {"err", html.error()}});
    return Fail(Errorf("metadata fetch %s: %w", bookURL, html.error()));
  }
  // The size has to be logged before the next statement moves the string into the parser.
  log_->Debug("metadata fetch completed", {{"url", bookURL}, {"response_bytes", html->size()}});
  auto doc = htmlutil::ParseHTML(std::move(*html));
  if (!doc) return Fail(Errorf("metadata parse %s: %w", bookURL, doc.error()));
  // The reader reports no failure, so a page without the expected elements still succeeds here,
  // with empty fields and a count of 0.
  BookMeta m = ParseBookPage(doc->root(), bookURL);
  log_->Debug("metadata parsed", {{"url", bookURL},
                                  {"slug", m.Slug},
                                  {"title", m.Title},
                                  {"author", m.Author},
                                  {"status", m.Status},
                                  {"genres", m.Genres},
                                  {"total_chapters", m.TotalChapters}});
  return m;
}

// Outcome of one list page. Failures are kept as values so that a thread can store them and
// ListWalk::Take can meet them in page order; when err is set, list is left empty.
struct Scraper::ListPageResult {
  std::optional<Error> err;
  ChapterListPage list;
};

void Scraper::logListPageStart(const std::string& bookURL, int64_t page) {
  std::string url = ChapterListPageURL(bookURL, page);
  log_->Info("scraping chapter list", {{"page", page}, {"url", url}});
  log_->Log(kLevelDebug, "chapter list fetch starting",
            withPayload({{"page", page}}, url, kChapterListPage,
                        {{"strategy", url_client_->Strategy()}}));
}

// Called from several threads at once by fetchListPages, so it reports only through its return
// value and changes no member.
Scraper::ListPageResult Scraper::fetchListPage(const Context& ctx, const std::string& bookURL,
                                               int64_t page) {
  std::string url = ChapterListPageURL(bookURL, page);
  auto html = url_client_->GetContent(ctx, PageRequest(url, kChapterListPage));
  if (!html) {
    log_->Debug("chapter list fetch failed", {{"page", page}, {"url", url}, {"err", html.error()}});
    return {Errorf("chapter list page %d: %w", page, html.error()), {}};
  }
  log_->Debug("chapter list fetch completed",
              {{"page", page}, {"url", url}, {"response_bytes", html->size()}});
  auto doc = htmlutil::ParseHTML(std::move(*html));
  if (!doc) return {Errorf("chapter list page %d parse: %w", page, doc.error()), {}};
  // A page without the list container is not an error at this point; ListWalk::Take decides what
  // it means.
  return {std::nullopt, ParseChapterListPage(doc->root(), opts_.BaseURL)};
}

// Gathers the missing page numbers, lets the threads claim them through a shared counter and fills
// the map only after they have ended, so the map needs no lock. An empty range, such as 2 to 1,
// does nothing. Failed pages go into the map too, with their error.
void Scraper::fetchListPages(const Context& ctx, const std::string& bookURL, int64_t first,
                             int64_t last, std::map<int64_t, ListPageResult>& cache) {
  std::vector<int64_t> pages;
  for (int64_t p = first; p <= last; ++p) {
    if (!cache.count(p)) pages.push_back(p);
  }
  if (pages.empty()) return;
  // Written before the first fetch starts, so the records stand in page order whichever thread
  // gets which page.
  for (int64_t p : pages) logListPageStart(bookURL, p);
  // Sized in advance: each thread writes only the slots it has claimed, and the vector never
  // reallocates under them.
  std::vector<ListPageResult> results(pages.size());
  std::atomic<size_t> next{0};
  auto take = [&] {
    // The atomic increment gives out each index once. With 3 pages, the claims 0, 1 and 2 are
    // served and a thread that draws 3 or more leaves.
    for (size_t i; (i = next++) < pages.size();) {
      if (auto err = ctx.Err()) {
        // After a cancellation the remaining slots are still claimed and filled with the error. A
        // slot left untouched would look like a page without a list, which Take treats as a normal
        // end.
        results[i] = {*err, {}};
        continue;
      }
      results[i] = fetchListPage(ctx, bookURL, pages[i]);
    }
  };
  {
    // The gate of the list client bounds the fetches in flight; a few more
    // threads than it admits keep it full. This thread takes pages too, so
    // the walk goes on even when no thread can be started.
    constexpr size_t kMaxHelpers = 15;
    // Declared inside the block so that the jthread destructors join the helpers at its closing
    // brace, before results is read.
    std::vector<std::jthread> helpers;
    // This thread counts as one worker: 2 pages start one helper, 40 pages start 15. The early
    // return above keeps the subtraction from wrapping around.
    size_t want = std::min(pages.size() - 1, kMaxHelpers);
    for (size_t i = 0; i < want; ++i) {
      try {
        helpers.emplace_back(take);
      } catch (const std::system_error&) {
        break;
      }
    }
    take();
  }
  for (size_t i = 0; i < pages.size(); ++i) cache.emplace(pages[i], std::move(results[i]));
}

// The walk's list so far and the rules that end it.
class Scraper::ListWalk {
 public:
  // Keeps references to both arguments, so they must outlive the walk.
  ListWalk(Logger& log, const std::string& bookURL) : log_(log), book_url_(bookURL) {}

  // Adds the page's entries, numbering those whose address holds no number
  // by their position (`before` entries precede the page). False when the
  // walk ends here, with `err` set when it fails.
  bool Take(int64_t page, ListPageResult& r, size_t before) {
    if (r.err) {
      err = r.err;
      return false;
    }
    ChapterListPage& list = r.list;
    if (!list.HasList) {
      log_.Debug("chapter list container not found, stopping pagination", {{"page", page}});
      return false;
    }
    log_.Debug("chapter list page parsed", {{"page", page},
                                            {"url", ChapterListPageURL(book_url_, page)},
                                            {"chapters_on_page", list.Items},
                                            {"total_refs_so_far", refs.size()}});
    // Items decides, not Refs: a page whose items all lack links does not end the walk.
    if (list.Items == 0) {
      log_.Debug("no chapters on page, stopping pagination", {{"page", page}});
      return false;
    }
    bool any_new = false;
    // The whole page is compared before anything is added, so a repeated page leaves no trace in
    // the list. One new address is enough for the page to be taken with all its entries.
    for (const auto& ref : list.Refs) {
      if (!seen_.count(ref.URL)) any_new = true;
    }
    if (!list.Refs.empty() && !any_new) {
      log_.Debug("chapter list page repeats earlier pages, stopping pagination", {{"page", page}});
      return false;
    }
    // The position also advances over entries that have a number of their own. With before = 100,
    // the third entry of the page falls back to 103.
    size_t position = before;
    for (auto& ref : list.Refs) {
      seen_.insert(ref.URL);
      ref.Number = chapterNumberFromURL(ref.URL);
      ++position;
      if (ref.Number <= 0) {
        ref.Number = static_cast<int64_t>(position);
        log_.Warn("chapter number not parseable from URL, falling back to position",
                  {{"url", ref.URL}, {"position", ref.Number}});
      }
      // The move comes last, as the set and the log record above still need the address.
      refs.push_back(std::move(ref));
    }
    return true;
  }

  std::vector<ChapterRef> refs;
  std::optional<Error> err;

 private:
  Logger& log_;
  const std::string& book_url_;
  // Addresses already collected: a site that answers every page number past
  // the end with its last page would otherwise be walked forever.
  std::unordered_set<std::string> seen_;
};

std::pair<std::vector<ChapterRef>, std::optional<Error>> Scraper::ScrapeChapterList(
    const Context& ctx, const std::string& bookURL) {
  return WalkChapterList(ctx, bookURL, {});
}

namespace {

// Whether the page is laid out as a list of `size` entries a page numbered
// from 1 has it: its first entry numbered (page - 1) * size + 1 and, unless
// it is the last page, `size` entries.
bool pageAsExpected(const ChapterListPage& list, int64_t page, int64_t size, bool last) {
  // If an item gave no link, the entry count no longer matches the item count, and positions could
  // not be worked out from the page number.
  if (!list.HasList || list.Refs.empty() || list.Refs.size() != list.Items) return false;
  // With 100 entries a page, page 3 has to begin with chapter 201. The numbers after the first
  // entry are not compared.
  if (chapterNumberFromURL(list.Refs.front().URL) != (page - 1) * size + 1) return false;
  // The last page may be short: 250 chapters at 100 a page leave 50 for page 3.
  if (last) return static_cast<int64_t>(list.Items) <= size;
  return static_cast<int64_t>(list.Items) == size;
}

}  // namespace

// Has two routes. When the first wanted chapter lies beyond page 1, it tries page 1 plus the pages
// from that chapter on, and the returned list then lacks the pages between. Otherwise, or when the
// layout does not fit, it reads the list from the start. On failure the entries collected so far
// are returned along with the error.
std::pair<std::vector<ChapterRef>, std::optional<Error>> Scraper::WalkChapterList(
    const Context& ctx, const std::string& bookURL, const scraper::ListHint& hint) {
  ListWalk walk(*log_, bookURL);
  // Pages fetched ahead, by page number. If the short route is given up, the full read uses them
  // again.
  std::map<int64_t, ListPageResult> cache;
  // Moves the list and the error out of the walk, so it may be called only once, as the last step
  // before returning.
  auto done = [&] { return std::pair{std::move(walk.refs), std::move(walk.err)}; };

  if (auto err = ctx.Err()) return {{}, *err};
  logListPageStart(bookURL, 1);
  ListPageResult first = fetchListPage(ctx, bookURL, 1);
  // The first page's item count serves as the page size. On an error it is 0, which turns off the
  // estimates below and leaves the error for Take to pass on.
  const int64_t size = first.err ? 0 : static_cast<int64_t>(first.list.Items);
  // The page count is rounded up: 250 chapters at 100 a page give (250 + 99) / 100 = 3 pages.
  // Without a positive size and total it is 1.
  const int64_t total = hint.TotalChapters;
  // The pages the book page's count says there are.
  const int64_t known_pages = size > 0 && total > 0 ? (total + size - 1) / size : 1;

  // Only the pages from the one holding the first wanted chapter: when
  // the first page and those pages are numbered as expected, the list
  // ends at the page that reaches the count (or at a short one).
  const int64_t from = size > 0 && hint.FirstWanted > 1 ? (hint.FirstWanted - 1) / size + 1 : 1;
  // Only a call that asks for later chapters may stop at the count. A full read goes on to the
  // page that ends the walk and so also finds chapters beyond the count.
  bool stop_at_count = hint.FirstWanted > 1 && total > 0;
  // At 100 entries a page, chapter 200 is looked for from page 2 and chapter 201 from page 3. If
  // that page lies beyond the known ones, as for chapter 301 of 250, the short route is skipped.
  if (from > 1 && from <= known_pages && pageAsExpected(first.list, 1, size, false)) {
    fetchListPages(ctx, bookURL, from, known_pages, cache);
    bool expected = true;
    // The pages are checked before the first one is taken: Take moves entries into the walk, which
    // must still be empty if the full read has to follow.
    for (int64_t p = from; p <= known_pages && expected; ++p) {
      // fetchListPages has filled the whole range, so the index operator adds no entry.
      const ListPageResult& r = cache[p];
      if (r.err) break;  // the walk below fails on it
      expected = pageAsExpected(r.list, p, size, p == known_pages);
    }
    if (expected) {
      if (!walk.Take(1, first, 0)) return done();
      for (int64_t p = from; p <= known_pages; ++p) {
        // The skipped pages count towards the position: page 3 at 100 a page starts after 200
        // entries, though the walk itself holds fewer.
        if (!walk.Take(p, cache[p], static_cast<size_t>((p - 1) * size))) return done();
      }
      return done();
    }
    log_->Info("chapter list not laid out as expected, reading it whole",
               {{"url", bookURL}, {"page_size", size}});
    // With the layout in doubt, the count no longer ends the walk.
    stop_at_count = false;
  }

  // The whole list: the first page, then the pages the count gives at once,
  // then one page at a time until the page that ends the walk (for a check,
  // also the page that reaches the count).
  auto reached = [&](int64_t page) {
    // The page number alone is not enough: if items without links left the list shorter than the
    // count, the walk goes on past the known pages.
    return stop_at_count && page >= known_pages &&
           static_cast<int64_t>(walk.refs.size()) >= total;
  };
  // Take has to run before reached, which counts the entries that Take adds.
  if (!walk.Take(1, first, 0) || reached(1)) return done();
  if (known_pages > 1) fetchListPages(ctx, bookURL, 2, known_pages, cache);
  // The loop has no upper bound of its own. It ends through Take, through the count or when the
  // context is cancelled.
  for (int64_t page = 2;; ++page) {
    auto it = cache.find(page);
    if (it == cache.end()) {
      // Only pages not fetched ahead need this check; a cancellation inside fetchListPages is
      // stored in the page's result and comes out through Take.
      if (auto err = ctx.Err()) {
        walk.err = *err;
        return done();
      }
      logListPageStart(bookURL, page);
      it = cache.emplace(page, fetchListPage(ctx, bookURL, page)).first;
    }
    if (!walk.Take(page, it->second, walk.refs.size()) || reached(page)) return done();
    // The entries have been moved into the walk, so the page is dropped rather than kept until the
    // end.
    cache.erase(it);
  }
}

Result<Chapter> Scraper::ScrapeChapterText(const Context& ctx, const ChapterRef& ref) {
  // The records below copy the page's address, title and first bytes: built
  // only when they are written, as this runs for every chapter.
  const bool debug = log_->Enabled(kLevelDebug);
  if (debug) {
    log_->Log(kLevelDebug, "chapter text fetch starting",
              withPayload({{"chapter", ref.Number}, {"title", ref.Title}}, ref.URL, kChapterPage));
  }
  auto html = browser::retryGetContent(ctx, *log_, *client_, PageRequest(ref.URL, kChapterPage),
                                       opts_.MaxAttempts, opts_.BaseDelay);
  if (!html) {
    log_->Debug("chapter text fetch failed",
                {{"chapter", ref.Number}, {"url", ref.URL}, {"err", html.error()}});
    return Fail(Errorf("chapter %d fetch: %w", ref.Number, html.error()));
  }
  // The preview holds at most 500 bytes; substr stops at the end of a shorter page.
  if (debug && !html->empty()) {
    log_->Debug("chapter text fetch partial content", {{"chapter", ref.Number},
                                                       {"url", ref.URL},
                                                       {"response_bytes", html->size()},
                                                       {"preview", html->substr(0, 500)}});
  }
  if (debug) {
    log_->Debug("chapter text fetch completed",
                {{"chapter", ref.Number}, {"url", ref.URL}, {"response_bytes", html->size()}});
  }
  auto doc = htmlutil::ParseHTML(std::move(*html));
  if (!doc) return Fail(Errorf("chapter %d parse: %w", ref.Number, doc.error()));
  auto text = ParseChapterPage(doc->root());
  // This comes after the retries, so a page that arrives without the container fails here without
  // another fetch.
  if (!text) {
    return Fail(Errorf("chapter %d: #content container not found in %s", ref.Number, ref.URL));
  }
  Chapter ch{ref, std::move(*text)};
  if (debug) {
    log_->Debug("chapter text parsed",
                {{"chapter", ref.Number}, {"url", ref.URL}, {"text_bytes", ch.Text.size()}});
  }
  return ch;
}

scraper::Stream<CatalogueEntry> Scraper::ScrapeCatalogue(const Context& ctx) {
  scraper::Stream<CatalogueEntry> out{std::make_shared<Queue<CatalogueEntry>>(64),
                                      std::make_shared<Queue<Error>>(16)};
  // The task runs on after this call returns, so it holds its own copy of the context and a shared
  // pointer to the adapter.
  out.StartProducer("catalogue", [self = shared_from_this(), ctx](const auto& queues) {
    self->crawlCatalogue(ctx, queues);
  });
  return out;
}

// Follows the link found on each page instead of building addresses from a number; page serves
// only the messages. A failed fetch or parse sends one error and ends the crawl, while a
// cancellation noticed between pages or by a refused Send ends it without one.
void Scraper::crawlCatalogue(const Context& ctx, const scraper::Stream<CatalogueEntry>& out) {
  std::string url = CatalogueURL(opts_.BaseURL);
  // Pages of this walk: a "next" link back to one of them (a page linking to
  // itself, or two linking to each other) would otherwise loop forever.
  // Entries are not compared, since new books shift a long walk's pages.
  std::unordered_set<std::string> visited;
  for (int64_t page = 1; !url.empty(); ++page) {
    // Recorded before the fetch, so that a page linking to itself is caught by the check at the
    // end of the loop body.
    visited.insert(url);
    if (ctx.Done()) return;
    log_->Info("scraping catalogue page", {{"page", page}, {"url", url}});
    log_->Log(kLevelDebug, "catalogue page fetch starting",
              withPayload({{"page", page}}, url, kCataloguePage));
    auto html = client_->GetContent(ctx, PageRequest(url, kCataloguePage));
    // The error goes out under the background context, so a cancelled ctx, which may be why the
    // fetch failed, does not hold it back.
    if (!html) {
      log_->Debug("catalogue page fetch failed", {{"page", page}, {"url", url}, {"err", html.error()}});
      (void)out.errors->Send(Context::Background(), Errorf("catalogue page %d: %w", page, html.error()));
      return;
    }
    log_->Debug("catalogue page fetch completed",
                {{"page", page}, {"url", url}, {"response_bytes", html->size()}});
    auto doc = htmlutil::ParseHTML(std::move(*html));
    if (!doc) {
      (void)out.errors->Send(Context::Background(),
                             Errorf("catalogue page %d parse: %w", page, doc.error()));
      return;
    }
    CataloguePage listing = ParseCataloguePage(doc->root(), opts_.BaseURL);
    // Cards, not Entries, is tested: a page whose cards gave no entry still leads on to its next
    // page.
    if (listing.Cards == 0) {
      log_->Warn("no novel cards found, stopping pagination", {{"page", page}});
      return;
    }
    for (auto& entry : listing.Entries) {
      if (!out.items->Send(ctx, std::move(entry))) return;
    }
    url = std::move(listing.Next);
    if (!url.empty() && visited.count(url)) {
      log_->Debug("catalogue next page already visited, stopping pagination",
                  {{"page", page}, {"url", url}});
      return;
    }
  }
}

scraper::Stream<BookMeta> Scraper::ScrapeRanking(const Context& ctx, int64_t maxPages) {
  scraper::Stream<BookMeta> out{std::make_shared<Queue<BookMeta>>(32),
                                std::make_shared<Queue<Error>>(16)};
  out.StartProducer("ranking", [self = shared_from_this(), ctx, maxPages](const auto& queues) {
    self->crawlRanking(ctx, maxPages, queues);
  });
  return out;
}

// Takes each page from the cache or, failing that, from the site, and runs both through the same
// parser. Addresses are built from the page number, so the next link only tells whether to go on.
void Scraper::crawlRanking(const Context& ctx, int64_t maxPages,
                           const scraper::Stream<BookMeta>& out) {
  // Runs on across pages and counts delivered books only: if page 1 gives 20 books, page 2 starts
  // at rank 21, and a dropped card uses up no rank.
  int64_t rank = 1;
  // Book addresses delivered in this walk: a site that answers every page
  // number past the end with its last page would otherwise be walked forever.
  std::unordered_set<std::string> delivered;
  // A maxPages below 1 means no limit; the pages themselves then end the crawl.
  for (int64_t page = 1; maxPages < 1 || page <= maxPages; ++page) {
    if (ctx.Done()) return;
    std::string url = novelfire::RankingPageURL(opts_.BaseURL, page);
    std::string html;
    if (page_cache_) {
      auto cached = page_cache_->ReadRankingPageCache(page);
      // A read error and an empty cached page both leave html empty, which leads to the fetch
      // below.
      if (!cached) {
        log_->Warn("ranking page cache read error", {{"page", page}, {"err", cached.error()}});
      } else if (!cached->empty()) {
        log_->Info("serving ranking page from cache", {{"page", page}});
        html = std::move(*cached);
      }
    }
    if (html.empty()) {
      log_->Info("scraping popular ranking page", {{"page", page}, {"url", url}});
      auto fetched = client_->GetContent(ctx, PageRequest(url, kRankingPage));
      if (!fetched) {
        log_->Debug("ranking page fetch failed", {{"page", page}, {"url", url}, {"err", fetched.error()}});
        (void)out.errors->Send(Context::Background(),
                               Errorf("ranking page %d: %w", page, fetched.error()));
        return;
      }
      html = std::move(*fetched);
      if (page_cache_) {
        // The page is stored before parsing, which moves the string away. A failed write is only
        // logged, since the page is already in hand.
        if (auto st = page_cache_->WriteRankingPageCache(page, html); !st) {
          log_->Warn("ranking page cache write error", {{"page", page}, {"err", st.error()}});
        }
      }
    }
    auto doc = htmlutil::ParseHTML(std::move(html));
    if (!doc) {
      (void)out.errors->Send(Context::Background(),
                             Errorf("ranking page %d parse: %w", page, doc.error()));
      return;
    }
    RankingPage listing = ParseRankingPage(doc->root(), opts_.BaseURL);
    if (listing.Cards == 0) {
      log_->Debug("no novel cards found, stopping pagination", {{"page", page}});
      return;
    }
    // One new address is enough to go on. Books already delivered are then sent again with the
    // rest of the page, under a new rank.
    bool any_new = false;
    for (const auto& m : listing.Books) {
      if (!delivered.count(m.SourceURL)) any_new = true;
    }
    if (!listing.Books.empty() && !any_new) {
      log_->Debug("ranking page repeats earlier pages, stopping pagination", {{"page", page}});
      return;
    }
    for (auto& m : listing.Books) {
      // The address must be recorded before Send, which is given the record by move.
      delivered.insert(m.SourceURL);
      m.Ranking = rank;
      if (!out.items->Send(ctx, std::move(m))) return;
      ++rank;
    }
    if (!listing.HasNext) {
      log_->Debug("no next-page link found, stopping pagination", {{"page", page}});
      return;
    }
  }
}

}  // namespace quillery::novelfire
