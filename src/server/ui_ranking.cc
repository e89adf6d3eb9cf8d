// The ranking pages: the stored ranking with its filter and two-click scrape,
// its refresh from the site, the refresh pill and the ranking as JSON text.
#include "server/ui_ranking.h"

#include <ctemplate/template.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/url.h"
#include "http/reply.h"
#include "server/server.h"
#include "server/web_files.h"

namespace quillery::server {

using http::NotFound;
using http::ReplyError;
using http::ReplyFailure;
using http::Request;
using http::ResponseWriter;
namespace {

using ctemplate::TemplateDictionary;

// A refresh's time limit grows with its pages up to this many (no overflow).
constexpr int64_t kMaxLimitPages = 10'000'000;

// The length is passed along since a string_view need not end in a null byte. SetValue copies the
// bytes, so a temporary such as the joined title and author in addCard may be given.
void setText(TemplateDictionary* d, const char* name, std::string_view v) {
  d->SetValue(name, ctemplate::TemplateString(v.data(), v.size()));
}

void addCard(TemplateDictionary* dict, const rankingViewItem& b) {
  TemplateDictionary* card = dict->AddSectionDictionary("BOOKS");
  card->ShowSection(b.Local ? "LOCAL" : "OTHER");
  setText(card, "SLUG", b.Slug);
  setText(card, "SLUG_PATH", EscapePathSegment(b.Slug));
  setText(card, "TITLE", b.Title);
  setText(card, "FILTER", b.Title + " " + b.Author);
  setText(card, "STATUS_VALUE", b.Status);
  std::string genres;
  // Each genre ends in a bar, the last one too: A and B become "A|B|".
  for (const auto& g : b.Genres) genres += g + "|";
  setText(card, "GENRES_VALUE", genres);
  setText(card, "LOCAL_VALUE", b.Local ? "1" : "0");
  if (!b.Cover.empty()) setText(card->AddSectionDictionary("COVER"), "COVER_URL", b.Cover);
  // Rank 0 stands for no rank.
  if (b.Rank != 0) card->AddSectionDictionary("RANK")->SetIntValue("RANK_NUM", b.Rank);
  if (!b.Author.empty()) setText(card->AddSectionDictionary("AUTHOR"), "AUTHOR_NAME", b.Author);
  if (!b.Status.empty()) setText(card->AddSectionDictionary("STATUS"), "STATUS_TEXT", b.Status);
  for (const auto& g : b.Genres) setText(card->AddSectionDictionary("GENRE"), "NAME", g);
  if (!b.SourceURL.empty()) {
    setText(card, "SOURCE_URL", b.SourceURL);
    if (b.Local) {
      card->ShowSection("LOCAL_SOURCE");
    } else {
      // SCRAPABLE appears only for a book the library lacks and that has a source address.
      card->ShowSection("OTHER_SOURCE");
      card->ShowSection("SCRAPABLE");
    }
  }
}

void addPageNums(TemplateDictionary* dict, const char* section, const std::vector<pageNum>& nums,
                 int64_t current) {
  for (const auto& n : nums) {
    TemplateDictionary* e = dict->AddSectionDictionary(section);
    // 0 is the gap marker from rankingPageNums, whose real pages start at 1. It is tested before
    // current, since a caller may pass 0 there to mark no page.
    if (n.Num == 0) {
      e->ShowSection("GAP");
    } else if (n.Num == current) {
      e->AddSectionDictionary("CURRENT")->SetIntValue("NUM", n.Num);
    } else {
      e->AddSectionDictionary("LINK")->SetIntValue("NUM", n.Num);
    }
  }
}

}  // namespace

// Collects the first two pages, the last two and those within two of current, then writes a 0
// wherever numbers are skipped. The set sorts them and drops duplicates. With total 20 and current
// 10 the result is 1 2 0 8 9 10 11 12 0 19 20; with total 100 and current 0 it is 1 2 0 99 100.
std::vector<pageNum> rankingPageNums(int64_t total, int64_t current) {
  std::vector<pageNum> out;
  if (total < 1) return out;
  std::set<int64_t> nums;
  for (int64_t n : {int64_t{1}, int64_t{2}}) {
    if (n <= total) nums.insert(n);
  }
  for (int64_t n : {total - 1, total}) {
    if (n > 0) nums.insert(n);
  }
  if (current > 0) {
    // Tested without forming current + d, which could overflow.
    for (int64_t d = -2; d <= 2; ++d) {
      // Keeps current + d within 1 to total. For current 9 of 10, d = 1 passes as 9 <= 9 and d = 2
      // fails as 9 > 8; for current 2, d = -2 fails as 2 < 3.
      bool inside = d < 0 ? current >= 1 - d && current + d <= total : current <= total - d;
      if (inside) nums.insert(current + d);
    }
  }
  int64_t prev = 0;
  for (int64_t n : nums) {
    if (prev != 0 && n - prev > 1) out.push_back({0});
    out.push_back({n});
    prev = n;
  }
  return out;
}

std::vector<rankingViewItem> toRankingViewItems(const std::vector<writer::RankingItem>& items,
                                                const std::set<std::string>& local,
                                                std::string_view source_url) {
  std::vector<rankingViewItem> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    rankingViewItem v;
    // The assignment fills the inherited fields; the stored Cover is then replaced below.
    static_cast<writer::RankingItem&>(v) = it;
    v.Local = local.contains(it.Slug);
    // The browser asks quillery for covers, never the source site.
    v.Cover = RankingCoverAddress(it, v.Local, source_url);
    out.push_back(std::move(v));
  }
  return out;
}

std::string RankingItemsJSON(const std::vector<writer::RankingItem>& items,
                             const std::set<std::string>& local, std::string_view source_url) {
  Json arr = Json::array();
  for (const auto& it : items) {
    Json j = writer::RankingItemJSON(it);
    j["local"] = local.contains(it.Slug);
    // An empty address removes the key, so that the stored cover address does not stay in the
    // output.
    if (auto cover = RankingCoverAddress(it, local.contains(it.Slug), source_url); cover.empty()) {
      j.erase("cover");
    } else {
      j["cover"] = cover;
    }
    arr.push_back(std::move(j));
  }
  return EncodeJSON(arr);
}

// The pill asks for its status every three seconds and is swapped for the answer, until
// handleRankingStatus redirects instead. The state has no effect on the markup; msg is escaped.
std::string rankingStatusHTML(std::string_view /*state*/, std::string_view msg) {
  return "<div class=\"flex items-center text-sm px-3 py-2 rounded-lg border text-amber-300 "
         "bg-amber-950 border-amber-800\" data-hx-get=\"/ui/ranking/status\" data-hx-trigger=\"every 3s\" "
         "data-hx-target=\"this\" data-hx-swap=\"outerHTML\"><span class=\"inline-block w-2 h-2 "
         "rounded-full bg-amber-400 animate-pulse mr-2\"></span>" +
         EscapeHTML(msg) + "</div>";
}

// Up to one page, and so also for the 0 of a missing count, the limit is 120 seconds; 2 pages get
// 180. The cap comes before the multiplication and holds the result to 9 * 10^8 seconds, which
// fits in 64 bits even as nanoseconds.
Clock::duration RankingRefreshLimit(int64_t pages) {
  if (pages <= 1) return std::chrono::seconds(120);
  return std::chrono::seconds(90) * std::min(pages, kMaxLimitPages);
}

std::string FormatCachedAt(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // A time that cannot be converted gives an empty string, and handleRanking then leaves out its
  // CACHED section.
  if (localtime_r(&secs, &tm) == nullptr) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %d, %d at %02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  return buf;
}

void Server::handleRanking(ResponseWriter& w, const Request& r) {
  std::vector<writer::RankingItem> items;
  // A failed read is only logged: the page still appears, with no books on it.
  if (auto got = writer_->ReadRankingItems(); !got) {
    log_->Error("failed to read cached ranking", {{"err", got.error()}});
  } else {
    items = std::move(*got);
  }
  std::string cached_at;
  if (auto info = writer_->RankingFileInfo()) cached_at = FormatCachedAt(info->ModTime);

  const auto total = static_cast<int64_t>(items.size());
  int64_t current = 1;
  if (auto p = ParsePositive(r.query.Get("page"))) current = *p;
  // Rounds up, so one item beyond a full page opens another; no items still make one page.
  int64_t total_pages = std::max<int64_t>(1, (total + kRankingPageSize - 1) / kRankingPageSize);
  // A page past the end becomes the last one. This keeps from within items, which the iterator
  // range for shown depends on.
  current = std::min(current, total_pages);
  size_t from = static_cast<size_t>((current - 1) * kRankingPageSize);
  size_t to = std::min(items.size(), from + static_cast<size_t>(kRankingPageSize));

  // Choices are gathered from the whole ranking and not just the page shown; the sets sort them
  // and drop repeats.
  std::set<std::string> statuses, genres;
  for (const auto& it : items) {
    if (!it.Status.empty()) statuses.insert(it.Status);
    genres.insert(it.Genres.begin(), it.Genres.end());
  }
  std::set<std::string> local = writer_->LocalSlugs();
  std::vector<writer::RankingItem> shown(items.begin() + static_cast<ptrdiff_t>(from),
                                         items.begin() + static_cast<ptrdiff_t>(to));

  std::string host = "the source site";
  if (auto u = ParseURL(siteURL()); u && !u->Host().empty()) host = u->Host();

  TemplateDictionary dict("ranking");
  setText(&dict, "SITE_HOST", host);
  setText(&dict, "SITE_RANKING_URL", novel_ ? novel_->RankingPageURL() : std::string());
  if (!cached_at.empty()) setText(dict.AddSectionDictionary("CACHED"), "CACHED_AT", cached_at);
  if (!statuses.empty()) {
    TemplateDictionary* row = dict.AddSectionDictionary("STATUSES");
    for (const auto& s : statuses) setText(row->AddSectionDictionary("STATUS"), "VALUE", s);
  }
  if (!genres.empty()) {
    TemplateDictionary* row = dict.AddSectionDictionary("GENRES");
    for (const auto& g : genres) setText(row->AddSectionDictionary("GENRE"), "VALUE", g);
  }
  if (total_pages > 1) {
    TemplateDictionary* pag = dict.AddSectionDictionary("PAGINATION");
    addPageNums(pag, "DISPLAY", rankingPageNums(total_pages, current), current);
    pag->SetIntValue("TOTAL_ITEMS", total);
    pag->SetIntValue("CURRENT_PAGE", current);
    pag->SetIntValue("TOTAL_PAGES", total_pages);
  }
  // No fetch page is current.
  addPageNums(&dict, "FETCH", rankingPageNums(100, 0), 0);
  for (const auto& b : toRankingViewItems(shown, local, siteURL())) addCard(&dict, b);
  if (shown.empty()) dict.ShowSection("NO_BOOKS");
  // Unlike the cards, this holds the whole ranking.
  setText(&dict, "ALL_ITEMS_JSON", RankingItemsJSON(items, local, siteURL()));
  setText(&dict, "RANKING_JS", WebFileData("ranking.js"));

  std::string out;
  RenderTemplate("ranking", dict, &out);
  respond(w, r, "Rankings", out);
}

void Server::handleRankingRefresh(ResponseWriter& w, const Request& r) {
  int64_t pages = 0;
  // A count that ParsePositive rejects leaves pages at 0, which goes to ScrapeRanking as it is.
  if (auto p = ParsePositive(TrimSpace(r.FormValue("pages")))) pages = *p;
  std::string why;
  JobRunner::Job job;
  job.run = [this, pages](const Context& ctx) { runRankingRefresh(ctx, pages); };
  job.on_fail = [&why](const std::string& what) { why = what; };
  // A second request during a refresh gets the same polling pill, so its page follows the refresh
  // already running.
  switch (ranking_.TryStart(std::move(job))) {
    case JobRunner::Start::kBusy:
      renderFragment(w, rankingStatusHTML("running", "Ranking refresh already in progress…"));
      return;
    case JobRunner::Start::kFailed:
      log_->Error("failed to start ranking refresh", {{"err", why}});
      ReplyError(w, "failed to start ranking refresh", 500);
      return;
    case JobRunner::Start::kStarted:
      break;
  }
  renderFragment(w, rankingStatusHTML("running", "Fetching rankings…"));
}

// Runs as the job's body, so failures end in the log and not in a reply. An exception while
// reading the stream skips the write, which leaves the stored ranking as it was.
void Server::runRankingRefresh(const Context& job_ctx, int64_t pages) {
  // The refresh's own context, not the request's: it outlives the request.
  auto [ctx, cancel] = WithTimeout(job_ctx, RankingRefreshLimit(pages));
  // Runs cancel on each way out, the exception path included.
  auto release = ScopeExit([c = cancel] { c(); });
  try {
    auto stream = novel_->ScrapeRanking(ctx, pages);
    std::vector<writer::RankingItem> items;
    // Without wait it logs the errors ready now and returns, so the item loop is not held up. With
    // wait it blocks until the channel yields nothing more, which suits the call after the last
    // item.
    auto log_errors = [&](bool wait) {
      while (auto e = wait ? stream.errors->Receive() : stream.errors->TryReceive()) {
        log_->Error("ranking scrape error", {{"err", *e}});
      }
    };
    while (auto m = stream.items->Receive()) {
      log_errors(false);
      if (!writer::SlugAllowed(m->Slug)) {
        log_->Warn("ranking entry skipped: unusable slug",
                   {{"slug", m->Slug}, {"url", m->SourceURL}});
        continue;
      }
      // The values are matched by position, so their order must follow the fields of RankingItem.
      items.push_back(writer::RankingItem{m->Ranking, m->Slug, m->Title, m->Author, m->Cover,
                                          m->Status, m->Genres, m->SourceURL});
    }
    log_errors(true);
    // A crawl that delivered nothing (its first page failed) keeps the
    // ranking that was there.
    if (!items.empty()) {
      // Logged scrape errors do not prevent the write: with one usable item or more, what arrived
      // is stored.
      if (auto st = writer_->WriteRanking(items); !st) {
        log_->Error("failed to save ranking", {{"err", st.error()}});
      }
    }
  } catch (const std::exception& e) {
    log_->Error("ranking scrape error", {{"err", std::string(e.what())}});
  }
}

void Server::handleRankingStatus(ResponseWriter& w, const Request&) {
  bool running;
  {
    // mu_ is held just to read the flag and is released before the reply is written.
    MutexLock l(mu_);
    ranking_.AssertHeld();
    running = ranking_.Running();
  }
  if (running) {
    renderFragment(w, rankingStatusHTML("running", "Fetching rankings…"));
    return;
  }
  // htmx loads the ranking anew as a whole document.
  w.header().Set("HX-Redirect", "/ranking");
  w.header().Set("Content-Length", "0");
  w.WriteHeader(200);
}

// Here a failed read is an error reply and an empty ranking a 404, while handleRanking shows its
// page in both cases.
void Server::handleRankingView(ResponseWriter& w, const Request& r) {
  auto items = writer_->ReadRankingItems();
  if (!items) {
    ReplyFailure(w, *log_, "read ranking", items.error().message());
    return;
  }
  if (items->empty()) {
    NotFound(w);
    return;
  }
  // Encoding cannot fail: invalid UTF-8 is written as U+FFFD.
  Json arr = Json::array();
  for (const auto& it : *items) arr.push_back(writer::RankingItemJSON(it));
  TemplateDictionary dict("rankingView");
  setText(&dict, "JSON", EncodeJSONIndent(arr));
  std::string out;
  RenderTemplate("rankingView", dict, &out);
  respond(w, r, "Ranking Data", out);
}

}  // namespace quillery::server
