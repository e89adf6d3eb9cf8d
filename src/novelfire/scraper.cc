#include "novelfire/scraper.h"

#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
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
using scraper::CatalogueEntry;
using scraper::Chapter;
using scraper::ChapterRef;

namespace {

constexpr std::string_view kCataloguePath = "/genre-all/sort-new/status-all/all-novel";
constexpr std::string_view kRankingPath = "/genre-all/sort-popular/status-all/all-novel";

Selector Sel(std::string tag, std::string cls = "", std::string id = "", std::string attr = "",
             bool multiple = false) {
  return Selector{std::move(tag), std::move(cls), std::move(id), std::move(attr), multiple};
}

std::string Attr(const Node& n, std::string_view key) {
  return std::string(n.attr(key).value_or(""));
}

}  // namespace

const std::vector<std::string>& rejectResourceTypes() {
  static const std::vector<std::string>* types = new std::vector<std::string>{
      "cspviolationreport", "eventsource", "fedcm",          "font",      "image",
      "manifest",           "media",       "other",          "ping",      "signedexchange",
      "stylesheet",         "texttrack",   "websocket"};
  return *types;
}

ContentRequest pageRequest(const std::string& url, const std::string& waitSelector,
                           int64_t waitTimeoutMs) {
  ContentRequest req;
  req.URL = url;
  req.WaitFor = browser::WaitForSelector{waitSelector, waitTimeoutMs};
  req.RejectResourceTypes = rejectResourceTypes();
  req.GotoOptions = browser::GotoOptions{60000, ""};
  return req;
}

std::shared_ptr<Scraper> New(std::shared_ptr<browser::BrowserClient> client,
                             std::shared_ptr<Logger> log,
                             std::shared_ptr<browser::BrowserClient> urlClient,
                             std::shared_ptr<scraper::RankingPageCacher> pageCache,
                             Options opts) {
  std::shared_ptr<Scraper> s(new Scraper());
  s->client_ = client;
  s->urlClient_ = urlClient ? urlClient : client;
  s->pageCache_ = std::move(pageCache);
  s->log_ = log ? std::move(log) : std::make_shared<Logger>(kLevelInfo);
  while (opts.BaseURL.size() > 1 && opts.BaseURL.back() == '/') opts.BaseURL.pop_back();
  if (opts.MaxAttempts < 1) opts.MaxAttempts = 1;
  s->opts_ = std::move(opts);
  return s;
}

std::string Scraper::SourceName() const {
  std::string_view b = opts_.BaseURL;
  size_t sep = b.find("://");
  return std::string(sep == std::string_view::npos ? b : b.substr(sep + 3));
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
  if (start == std::string::npos) return "";
  size_t end = path.find_last_not_of('/');
  std::string_view trimmed = std::string_view(path).substr(start, end - start + 1);
  std::vector<std::string_view> segs;
  for (size_t i = 0;;) {
    size_t j = trimmed.find('/', i);
    segs.push_back(trimmed.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (segs.size() >= 2 && segs[0] == "book") return std::string(segs[1]);
  return std::string(segs.back());
}

int64_t parseChapterCount(std::string_view s) {
  std::string noCommas;
  for (char c : s) {
    if (c != ',') noCommas.push_back(c);
  }
  auto fields = SplitFields(noCommas);
  if (fields.empty()) return 0;
  auto n = ParseDecimalInt(fields[0]);
  return n ? *n : 0;
}

int64_t chapterNumberFromURL(std::string_view chapterURL) {
  auto u = ParseURL(chapterURL);
  if (!u) return 0;
  std::string path = u->Path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string_view last = path;
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  for (std::string_view prefix : {"chapter-", "chap-", "ch-"}) {
    if (last.starts_with(prefix)) last.remove_prefix(prefix.size());
  }
  size_t d = last.find_first_of("0123456789");
  if (d == std::string_view::npos) return 0;
  size_t e = last.find_first_not_of("0123456789", d);
  auto n = ParseDecimalInt(last.substr(d, e == std::string_view::npos ? e : e - d));
  return n ? *n : 0;
}

bool hasNextPageLink(const Node& root) {
  for (const Node& a : FindAll(root, Sel("a", "", "", "", true))) {
    if (Attr(a, "rel") == "next") return true;
  }
  return false;
}

Result<std::string> retryGetContent(const Context& ctx, const Logger& log,
                                    browser::BrowserClient& client, const ContentRequest& req,
                                    int maxAttempts, std::chrono::nanoseconds baseDelay) {
  auto pause = baseDelay;
  Error last("no attempt made");
  for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
    auto html = client.GetContent(ctx, req);
    if (html) return html;
    last = html.error();
    if (ctx.Done()) return Fail(last);
    if (attempt < maxAttempts) {
      log.Warn("chapter fetch failed, retrying", {{"url", req.URL},
                                                  {"attempt", attempt},
                                                  {"max_attempts", maxAttempts},
                                                  {"retry_in", pause},
                                                  {"err", last}});
      if (auto st = Sleep(ctx, pause); !st) return Fail(st.error());
      pause *= 2;
    }
  }
  return Fail(last);
}

Result<BookMeta> Scraper::ScrapeMetadata(const Context& ctx, const std::string& bookURL) {
  log_->Debug("metadata fetch starting", {{"payload_url", bookURL},
                                          {"payload_wait_selector", ".novel-title"},
                                          {"payload_wait_selector_timeout_ms", 5000}});
  auto html = client_->GetContent(ctx, pageRequest(bookURL, ".novel-title", 5000));
  if (!html) {
    log_->Debug("metadata fetch failed", {{"url", bookURL}, {"err", html.error()}});
    return Fail(Errorf("metadata fetch %s: %w", bookURL, html.error()));
  }
  log_->Debug("metadata fetch completed", {{"url", bookURL}, {"response_bytes", html->size()}});
  auto doc = htmlutil::ParseHTML(std::move(*html));
  if (!doc) return Fail(Errorf("metadata parse %s: %w", bookURL, doc.error()));
  Node root = doc->root();

  BookMeta m;
  m.Slug = slugFromURL(bookURL);
  m.Title = ExtractFirst(root, Sel("h1", "novel-title"));
  m.Author = ExtractFirst(root, Sel("span", "author"));
  if (auto fig = FindFirst(root, Sel("figure", "cover"))) {
    m.Cover = ExtractFirst(*fig, Sel("img", "", "", "src"));
  }
  m.Status = ExtractFirst(root, Sel("span", "status"));
  if (auto genres = FindFirst(root, Sel("div", "genres"))) {
    m.Genres = ExtractAll(*genres, Sel("a", "", "", "", true));
  }
  m.Summary = ExtractFirst(root, Sel("div", "summary"));
  m.TotalChapters = parseChapterCount(ExtractFirst(root, Sel("span", "chapter-count")));
  m.SourceURL = bookURL;
  log_->Debug("metadata parsed", {{"url", bookURL},
                                  {"slug", m.Slug},
                                  {"title", m.Title},
                                  {"author", m.Author},
                                  {"status", m.Status},
                                  {"genres", m.Genres},
                                  {"total_chapters", m.TotalChapters}});
  return m;
}

std::pair<std::vector<ChapterRef>, std::optional<Error>> Scraper::ScrapeChapterList(
    const Context& ctx, const std::string& bookURL) {
  std::string listURL = bookURL;
  while (!listURL.empty() && listURL.back() == '/') listURL.pop_back();
  listURL += "/chapters";
  std::vector<ChapterRef> refs;
  // Addresses already collected: a site that answers every page number past
  // the end with its last page would otherwise be walked forever.
  std::unordered_set<std::string> seen;
  for (int64_t page = 1;; ++page) {
    if (auto err = ctx.Err()) return {refs, *err};
    std::string url = Format("%s?page=%d", listURL, page);
    log_->Info("scraping chapter list", {{"page", page}, {"url", url}});
    log_->Debug("chapter list fetch starting", {{"page", page},
                                                {"payload_url", url},
                                                {"payload_wait_selector", ".chapter-list"},
                                                {"payload_wait_selector_timeout_ms", 15000},
                                                {"payload_wait_timeout_ms", 2000},
                                                {"strategy", urlClient_->Strategy()}});
    ContentRequest req = pageRequest(url, ".chapter-list", 15000);
    req.WaitForTimeout = 2000;
    auto html = urlClient_->GetContent(ctx, req);
    if (!html) {
      log_->Debug("chapter list fetch failed", {{"page", page}, {"url", url}, {"err", html.error()}});
      return {refs, Errorf("chapter list page %d: %w", page, html.error())};
    }
    log_->Debug("chapter list fetch completed",
                {{"page", page}, {"url", url}, {"response_bytes", html->size()}});
    auto doc = htmlutil::ParseHTML(std::move(*html));
    if (!doc) return {refs, Errorf("chapter list page %d parse: %w", page, doc.error())};
    auto container = FindFirst(doc->root(), Sel("", "chapter-list"));
    if (!container) {
      log_->Debug("chapter list container not found, stopping pagination", {{"page", page}});
      return {refs, std::nullopt};
    }
    auto items = FindAll(*container, Sel("li"));
    log_->Debug("chapter list page parsed", {{"page", page},
                                             {"url", url},
                                             {"chapters_on_page", items.size()},
                                             {"total_refs_so_far", refs.size()}});
    if (items.empty()) {
      log_->Debug("no chapters on page, stopping pagination", {{"page", page}});
      return {refs, std::nullopt};
    }
    std::vector<ChapterRef> onPage;
    bool anyNew = false;
    for (const Node& item : items) {
      auto a = FindFirst(item, Sel("a"));
      if (!a) continue;
      std::string href = Attr(*a, "href");
      if (href.empty()) continue;
      ChapterRef ref;
      ref.URL = resolveURL(opts_.BaseURL, href);
      ref.Title = ExtractText(*a, Sel(""));
      if (!seen.count(ref.URL)) anyNew = true;
      onPage.push_back(std::move(ref));
    }
    if (!onPage.empty() && !anyNew) {
      log_->Debug("chapter list page repeats earlier pages, stopping pagination", {{"page", page}});
      return {refs, std::nullopt};
    }
    for (auto& ref : onPage) {
      seen.insert(ref.URL);
      ref.Number = chapterNumberFromURL(ref.URL);
      if (ref.Number <= 0) {
        ref.Number = static_cast<int64_t>(refs.size()) + 1;
        log_->Warn("chapter number not parseable from URL, falling back to position",
                   {{"url", ref.URL}, {"position", ref.Number}});
      }
      refs.push_back(std::move(ref));
    }
  }
}

Result<Chapter> Scraper::ScrapeChapterText(const Context& ctx, const ChapterRef& ref) {
  log_->Debug("chapter text fetch starting", {{"chapter", ref.Number},
                                              {"title", ref.Title},
                                              {"payload_url", ref.URL},
                                              {"payload_wait_selector", "#content"},
                                              {"payload_wait_selector_timeout_ms", 5000}});
  ContentRequest req = pageRequest(ref.URL, "#content", 5000);
  req.BestAttempt = true;
  auto html = retryGetContent(ctx, *log_, *client_, req, opts_.MaxAttempts, opts_.BaseDelay);
  if (!html) {
    log_->Debug("chapter text fetch failed",
                {{"chapter", ref.Number}, {"url", ref.URL}, {"err", html.error()}});
    return Fail(Errorf("chapter %d fetch: %w", ref.Number, html.error()));
  }
  if (!html->empty()) {
    log_->Debug("chapter text fetch partial content", {{"chapter", ref.Number},
                                                       {"url", ref.URL},
                                                       {"response_bytes", html->size()},
                                                       {"preview", html->substr(0, 500)}});
  }
  log_->Debug("chapter text fetch completed",
              {{"chapter", ref.Number}, {"url", ref.URL}, {"response_bytes", html->size()}});
  auto doc = htmlutil::ParseHTML(std::move(*html));
  if (!doc) return Fail(Errorf("chapter %d parse: %w", ref.Number, doc.error()));
  auto content = FindFirst(doc->root(), Sel("", "", "content"));
  if (!content) {
    return Fail(Errorf("chapter %d: #content container not found in %s", ref.Number, ref.URL));
  }
  Chapter ch{ref, htmlutil::NodeToMarkdown(*content)};
  log_->Debug("chapter text parsed",
              {{"chapter", ref.Number}, {"url", ref.URL}, {"text_bytes", ch.Text.size()}});
  return ch;
}

scraper::Stream<CatalogueEntry> Scraper::ScrapeCatalogue(const Context& ctx) {
  scraper::Stream<CatalogueEntry> out{std::make_shared<Queue<CatalogueEntry>>(64),
                                      std::make_shared<Queue<Error>>(16)};
  try {
    std::thread([self = shared_from_this(), ctx, out] {
      self->crawlCatalogue(ctx, out);
      out.errors->Close();
      out.items->Close();
    }).detach();
  } catch (const std::system_error& e) {
    (void)out.errors->TrySend(Errorf("catalogue: start crawl: %s", std::string(e.what())));
    out.errors->Close();
    out.items->Close();
  }
  return out;
}

void Scraper::crawlCatalogue(const Context& ctx, const scraper::Stream<CatalogueEntry>& out) {
  std::string url = opts_.BaseURL + std::string(kCataloguePath);
  // Pages of this walk: a "next" link back to one of them (a page linking to
  // itself, or two linking to each other) would otherwise loop forever.
  // Entries are not compared, since new books shift a long walk's pages.
  std::unordered_set<std::string> visited;
  for (int64_t page = 1; !url.empty(); ++page) {
    visited.insert(url);
    if (ctx.Done()) return;
    log_->Info("scraping catalogue page", {{"page", page}, {"url", url}});
    log_->Debug("catalogue page fetch starting", {{"page", page},
                                                  {"payload_url", url},
                                                  {"payload_wait_selector", ".novel-item"},
                                                  {"payload_wait_selector_timeout_ms", 5000}});
    auto html = client_->GetContent(ctx, pageRequest(url, ".novel-item", 5000));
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
    Node root = doc->root();
    auto cards = FindAll(root, Sel("div", "novel-item", "", "", true));
    if (cards.empty()) {
      log_->Warn("no novel cards found, stopping pagination", {{"page", page}});
      return;
    }
    for (const Node& card : cards) {
      auto heading = FindFirst(card, Sel("h3", "novel-title"));
      if (!heading) continue;
      auto a = FindFirst(*heading, Sel("a"));
      if (!a) continue;
      std::string title = ExtractText(*a, Sel(""));
      std::string href = Attr(*a, "href");
      if (title.empty() || href.empty()) continue;
      if (!out.items->Send(ctx, CatalogueEntry{title, resolveURL(opts_.BaseURL, href)})) return;
    }
    std::string next = ExtractFirst(root, Sel("a", "next", "", "href"));
    url = next.empty() ? "" : resolveURL(opts_.BaseURL, next);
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
  try {
    std::thread([self = shared_from_this(), ctx, maxPages, out] {
      self->crawlRanking(ctx, maxPages, out);
      out.errors->Close();
      out.items->Close();
    }).detach();
  } catch (const std::system_error& e) {
    (void)out.errors->TrySend(Errorf("ranking: start crawl: %s", std::string(e.what())));
    out.errors->Close();
    out.items->Close();
  }
  return out;
}

void Scraper::crawlRanking(const Context& ctx, int64_t maxPages,
                           const scraper::Stream<BookMeta>& out) {
  int64_t rank = 1;
  // Book addresses delivered in this walk: a site that answers every page
  // number past the end with its last page would otherwise be walked forever.
  std::unordered_set<std::string> delivered;
  for (int64_t page = 1; maxPages < 1 || page <= maxPages; ++page) {
    if (ctx.Done()) return;
    std::string url = Format("%s%s?page=%d", opts_.BaseURL, kRankingPath, page);
    std::string html;
    if (pageCache_) {
      auto cached = pageCache_->ReadRankingPageCache(page);
      if (!cached) {
        log_->Warn("ranking page cache read error", {{"page", page}, {"err", cached.error()}});
      } else if (!cached->empty()) {
        log_->Info("serving ranking page from cache", {{"page", page}});
        html = std::move(*cached);
      }
    }
    if (html.empty()) {
      log_->Info("scraping popular ranking page", {{"page", page}, {"url", url}});
      auto fetched = client_->GetContent(ctx, pageRequest(url, ".novel-item", 5000));
      if (!fetched) {
        log_->Debug("ranking page fetch failed", {{"page", page}, {"url", url}, {"err", fetched.error()}});
        (void)out.errors->Send(Context::Background(),
                               Errorf("ranking page %d: %w", page, fetched.error()));
        return;
      }
      html = std::move(*fetched);
      if (pageCache_) {
        if (auto st = pageCache_->WriteRankingPageCache(page, html); !st) {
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
    Node root = doc->root();
    auto cards = FindAll(root, Sel("li", "novel-item", "", "", true));
    if (cards.empty()) {
      log_->Debug("no novel cards found, stopping pagination", {{"page", page}});
      return;
    }
    std::vector<BookMeta> records;
    bool anyNew = false;
    for (const Node& card : cards) {
      auto a = FindFirst(card, Sel("a"));
      if (!a) continue;
      std::string href = Attr(*a, "href");
      if (href.empty()) continue;
      std::string bookURL = resolveURL(opts_.BaseURL, href);
      std::string title = ExtractFirst(card, Sel("h4", "novel-title"));
      if (title.empty()) title = std::string(TrimSpace(Attr(*a, "title")));
      if (title.empty()) continue;
      std::string cover;
      if (auto fig = FindFirst(card, Sel("figure", "novel-cover"))) {
        if (auto img = FindFirst(*fig, Sel("img"))) {
          cover = Attr(*img, "data-src");
          if (cover.empty()) cover = Attr(*img, "src");
        }
      }
      if (cover.starts_with("data:")) cover.clear();
      if (!cover.empty() && !cover.starts_with("http")) {
        // Root-relative covers are joined to the base as they stand; the
        // others ("//cdn/a.jpg", "img/a.jpg") are resolved as links are.
        bool rootRelative = cover.starts_with("/") && !cover.starts_with("//");
        cover = rootRelative ? opts_.BaseURL + cover : resolveURL(opts_.BaseURL, cover);
      }
      BookMeta m;
      m.Slug = slugFromURL(bookURL);
      m.Title = title;
      m.Cover = cover;
      m.SourceURL = bookURL;
      if (!delivered.count(m.SourceURL)) anyNew = true;
      records.push_back(std::move(m));
    }
    if (!records.empty() && !anyNew) {
      log_->Debug("ranking page repeats earlier pages, stopping pagination", {{"page", page}});
      return;
    }
    for (auto& m : records) {
      delivered.insert(m.SourceURL);
      m.Ranking = rank;
      if (!out.items->Send(ctx, std::move(m))) return;
      ++rank;
    }
    if (!hasNextPageLink(root)) {
      log_->Debug("no next-page link found, stopping pagination", {{"page", page}});
      return;
    }
  }
}

}  // namespace quillery::novelfire
