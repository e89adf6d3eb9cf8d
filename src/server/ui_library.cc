// The library pages: home, add-a-book, and a book with its paged chapter list.
#include <ctemplate/template.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "http/reply.h"
#include "server/server.h"
#include "server/web_files.h"

namespace quillery::server {

using http::NotFound;
using http::Request;
using http::ResponseWriter;
namespace {

using ctemplate::TemplateDictionary;

constexpr int64_t kChaptersPerPage = 50;

void setText(TemplateDictionary* d, const char* name, std::string_view v) {
  d->SetValue(name, ctemplate::TemplateString(v.data(), v.size()));
}

// Shows section with the value set inside it, when the value is not empty.
void setOptional(TemplateDictionary* d, const char* section, const char* name, std::string_view v) {
  if (v.empty()) return;
  setText(d->AddSectionDictionary(section), name, v);
}

void setSlug(TemplateDictionary* d, const std::string& slug) {
  // Kept across template includes, which see no other values of the parent.
  d->SetTemplateGlobalValue("SLUG", slug);
  d->SetTemplateGlobalValue("SLUG_PATH", EscapePathSegment(slug));
}

std::string coverPath(const std::string& slug) {
  return "/books/" + EscapePathSegment(slug) + "/cover";
}

// updated: each book's update time in seconds since the epoch, for the
// "last updated" order the page script applies.
std::string homeFragment(const LibraryBooks& books,
                         const std::unordered_map<std::string, int64_t>& updated) {
  TemplateDictionary dict("home");
  dict.SetIntValue("BOOK_COUNT", static_cast<long>(books.size()));
  setText(&dict, "BOOK_PLURAL", books.size() == 1 ? "" : "s");
  if (books.empty()) dict.ShowSection("NO_BOOKS");
  for (const auto& b : books) {
    const auto& m = *b.Meta;
    TemplateDictionary* card = dict.AddSectionDictionary("BOOKS");
    setText(card, "SLUG", m.Slug);
    setText(card, "SLUG_PATH", EscapePathSegment(m.Slug));
    setText(card, "TITLE", m.Title);
    auto t = updated.find(m.Slug);
    card->SetIntValue("UPDATED", t == updated.end() ? 0 : static_cast<long>(t->second));
    card->SetIntValue("DOWNLOADED_N", static_cast<long>(b.Downloaded));
    std::string filter = m.Title + " " + m.Author + " " + m.Status + " ";
    for (const auto& g : m.Genres) filter += g + " ";
    setText(card, "FILTER", filter);
    // Covers come from this server, which keeps a copy: they show offline
    // and the reader's browser never contacts the source site.
    if (!m.Cover.empty())
      setText(card->AddSectionDictionary("COVER"), "COVER_URL", coverPath(m.Slug));
    setOptional(card, "AUTHOR", "AUTHOR_NAME", m.Author);
    setOptional(card, "STATUS", "STATUS_TEXT", m.Status);
    if (m.TotalChapters != 0) {
      card->AddSectionDictionary("TOTAL")->SetIntValue("TOTAL_CHAPTERS", m.TotalChapters);
    }
    if (b.Downloaded != 0) {
      card->AddSectionDictionary("DOWNLOADED")->SetIntValue("DOWNLOADED_COUNT", b.Downloaded);
    }
  }
  setText(&dict, "HOME_JS", PageScript({"progress.js", "home.js"}));
  std::string out;
  RenderTemplate("home", dict, &out);
  return out;
}

// The rows of one page of the chapter list.
void addRows(TemplateDictionary* dict, const ChapterList& chapters, size_t from, size_t to) {
  TemplateDictionary* inc = dict->AddIncludeDictionary("ROWS");
  inc->SetFilename("chapterRows");
  for (size_t i = from; i < to; ++i) {
    const auto& c = chapters[i];
    TemplateDictionary* row = inc->AddSectionDictionary("ROWS");
    row->SetIntValue("N", c.Number);
    setText(row, "TITLE", c.Title);
    setOptional(row, "DATE", "DATE_TEXT", c.Date);
  }
}

// The page links; oob marks them for an out-of-band swap (the chapter-page
// fragment), which also draws them as pills. Long lists show the first and
// last pages and the current one's neighbours ("1 … 7 [8] 9 … 60"); each
// link is named by the chapters it holds.
void addPagination(TemplateDictionary* dict, const ChapterList& chapters, int64_t current,
                   int64_t total, bool oob) {
  TemplateDictionary* inc = dict->AddIncludeDictionary("PAGINATION");
  inc->SetFilename("chapterPagination");
  if (oob) inc->ShowSection("OOB");
  auto range = [&](int64_t p) {
    size_t from = static_cast<size_t>((p - 1) * kChaptersPerPage);
    size_t to = std::min(chapters.size(), from + kChaptersPerPage) - 1;
    return Format("Chapters %d–%d", chapters[from].Number, chapters[to].Number);
  };
  auto link = [&](const char* section, int64_t p) {
    TemplateDictionary* d = inc->AddSectionDictionary(section);
    d->SetIntValue("P", p);
    setText(d, "RANGE", range(p));
  };
  if (current > 1) link("PREV", current - 1);
  int64_t last_shown = 0;
  for (int64_t p = 1; p <= total; ++p) {
    bool shown = p == 1 || p == total || (p >= current - 1 && p <= current + 1) ||
                 (current <= 3 && p <= 4) || (current >= total - 2 && p >= total - 3);
    if (!shown) continue;
    TemplateDictionary* page = inc->AddSectionDictionary("PAGES");
    if (last_shown != 0 && p > last_shown + 1) page->ShowSection("GAP");
    last_shown = p;
    page->SetIntValue("P", p);
    setText(page, "RANGE", range(p));
    page->ShowSection(p == current ? "CURRENT" : "OTHER");
  }
  if (current < total) link("NEXT", current + 1);
}

int64_t pageCount(size_t chapters) {
  return std::max<int64_t>(
      1, (static_cast<int64_t>(chapters) + kChaptersPerPage - 1) / kChaptersPerPage);
}

}  // namespace

void Server::respond(ResponseWriter& w, const Request& r, std::string_view title,
                     std::string_view fragment) const {
  server::respond(w, r, page_assets_, title, fragment);
}

std::optional<scraper::BookMeta> Server::bookOrReply(ResponseWriter& w, const Request& r,
                                                     const std::string& slug) const {
  auto meta = writer_->ReadMetadata(slug);
  if (!meta) {
    log_->Error("failed to read metadata", {{"err", meta.error().message()}});
    RespondError(w, r, page_assets_, 500, "failed to read metadata");
    return std::nullopt;
  }
  if (!*meta) RespondError(w, r, page_assets_, 404, "");
  return *meta;
}

void Server::handleHome(ResponseWriter& w, const Request& r) {
  if (r.path != "/") {
    RespondError(w, r, page_assets_, 404, "");
    return;
  }
  auto books = library_.ListBooks();
  if (!books) {
    log_->Error("failed to list books", {{"err", books.error().message()}});
    RespondError(w, r, page_assets_, 500, "failed to list books");
    return;
  }
  auto home = page_cache_.Home(*books, [&] {
    http::RequireHandlerThread(r);
    HomePage p;
    std::vector<scraper::BookMeta> metas;
    metas.reserve((*books)->size());
    for (const auto& b : **books) metas.push_back(*b.Meta);
    std::unordered_map<std::string, int64_t> updated;
    for (const auto& [slug, t] : bookUpdateTimes(metas)) {
      updated[slug] =
          std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    }
    std::string fragment = homeFragment(**books, updated);
    p.htmx = TitleTag("Home") + fragment;
    p.page = WholePage(page_assets_, "Home", fragment);
    return p;
  });
  server::respond(w, r, home, home->htmx, home->page);
}

void Server::handleScrape(ResponseWriter& w, const Request& r) {
  // No stored ranking, or one that cannot be read, offers no suggestions.
  auto items = writer_->ReadRankingItems();
  std::string ranking = "null";
  if (items && !items->empty()) {
    std::set<std::string> local = writer_->LocalSlugs();
    Json arr = Json::array();
    for (const auto& it : *items) {
      Json j = writer::RankingItemJSON(it);
      // The suggestions' covers come from quillery, as on the ranking page.
      if (auto cover = RankingCoverAddress(it, local.contains(it.Slug), siteURL());
          cover.empty()) {
        j.erase("cover");
      } else {
        j["cover"] = cover;
      }
      arr.push_back(std::move(j));
    }
    ranking = EncodeJSON(arr);
  }
  TemplateDictionary dict("scrape");
  setText(&dict, "RANKING_JSON", ranking);
  setText(&dict, "SCRAPE_JS", WebFileData("scrape.js"));
  std::string out;
  RenderTemplate("scrape", dict, &out);
  respond(w, r, "Add a book", out);
}

void Server::handleBook(ResponseWriter& w, const Request& r) {
  std::string slug = r.PathValue("slug");
  auto meta = bookOrReply(w, r, slug);
  if (!meta) return;
  const scraper::BookMeta& m = *meta;
  auto chapters = library_.ListChapters(slug);

  TemplateDictionary dict("book");
  setSlug(&dict, slug);
  setText(&dict, "TITLE", m.Title);
  if (!m.Cover.empty()) setText(dict.AddSectionDictionary("COVER"), "COVER_URL", coverPath(slug));
  if (!m.SourceURL.empty()) {
    TemplateDictionary* src = dict.AddSectionDictionary("SOURCE");
    setText(src, "SOURCE_URL", m.SourceURL);
    std::string site = "the source site";
    if (auto u = ParseURL(m.SourceURL); u && !u->Host().empty()) site = u->Host();
    setText(src, "SOURCE_SITE", site);
  }
  setOptional(&dict, "AUTHOR", "AUTHOR_NAME", m.Author);
  setOptional(&dict, "STATUS", "STATUS_TEXT", m.Status);
  if (m.TotalChapters != 0) {
    dict.AddSectionDictionary("TOTAL")->SetIntValue("TOTAL_CHAPTERS", m.TotalChapters);
  }
  dict.SetIntValue("TOTAL_DOWNLOADED", static_cast<long>(chapters->size()));
  dict.SetIntValue("EPUB_CHAPTERS", static_cast<long>(epubCount(slug)));
  // The place kept by the server, from whichever device, when the chapter is
  // still in the library; without one the page script falls back to this
  // browser's own record.
  auto place = progress_.Get(slug);
  bool resumable = place && std::any_of(chapters->begin(), chapters->end(), [&](const auto& c) {
    return c.Number == place->Chapter;
  });
  if (resumable) {
    TemplateDictionary* resume = dict.AddSectionDictionary("RESUME");
    resume->SetIntValue("RESUME_CHAPTER", place->Chapter);
    setOptional(resume, "RESUME_DEVICE", "DEVICE", place->Device);
  } else {
    dict.ShowSection("NO_RESUME");
  }
  if (!m.Genres.empty()) {
    TemplateDictionary* genres = dict.AddSectionDictionary("GENRES");
    for (const auto& g : m.Genres) setText(genres->AddSectionDictionary("GENRE"), "NAME", g);
  }
  setOptional(&dict, "SUMMARY", "SUMMARY_TEXT", m.Summary);
  int64_t last = chapters->empty() ? 0 : chapters->back().Number;
  if (last != 0) dict.AddSectionDictionary("LATEST")->SetIntValue("LAST_CHAPTER", last);

  // The page of the list a pushed address names, the first when it names
  // none or one past the end.
  int64_t pages = pageCount(chapters->size());
  int64_t page = 1;
  if (auto p = ParsePositive(r.query.Get("page")); p && *p <= pages) page = *p;
  size_t from = static_cast<size_t>((page - 1) * kChaptersPerPage);
  size_t end = std::min<size_t>(chapters->size(), from + kChaptersPerPage);
  addRows(&dict, *chapters, from, end);
  if (chapters->empty()) {
    dict.ShowSection("NO_CHAPTERS");
  } else {
    dict.AddSectionDictionary("FIRST")->SetIntValue("FIRST_CHAPTER", chapters->front().Number);
  }
  dict.SetIntValue("LIST_PAGE", page);
  if (pages > 1) addPagination(&dict, *chapters, page, pages, false);
  setText(&dict, "BOOK_JS", PageScript({"progress.js", "book.js"}));

  std::string out;
  RenderTemplate("book", dict, &out);
  respond(w, r, m.Title, out);
}

void Server::handleBookChaptersPage(ResponseWriter& w, const Request& r) {
  std::string slug = r.PathValue("slug");
  int64_t page = 1;
  if (r.query.Has("page")) {
    if (auto p = ParsePositive(r.query.Get("page"))) page = *p;
  }
  // A slug the library cannot hold names no book (rather than a book
  // without chapters).
  if (!writer::SlugAllowed(slug)) return NotFound(w);
  auto chapters = library_.ListChapters(slug);
  // Or the page that holds a chapter, by its number.
  if (auto n = ParsePositive(r.query.Get("chapter"))) {
    for (size_t i = 0; i < chapters->size(); ++i) {
      if ((*chapters)[i].Number == *n) page = static_cast<int64_t>(i) / kChaptersPerPage + 1;
    }
  }
  // A page whose first row lies at or past the end (compared in pages, so a
  // huge page number cannot overflow) has nothing to show.
  if (chapters->empty() || page - 1 >= pageCount(chapters->size())) {
    w.WriteHeader(204);
    return;
  }
  size_t from = static_cast<size_t>((page - 1) * kChaptersPerPage);
  size_t to = std::min(chapters->size(), from + kChaptersPerPage);

  TemplateDictionary dict("chapterPage");
  setSlug(&dict, slug);
  addRows(&dict, *chapters, from, to);
  addPagination(&dict, *chapters, page, pageCount(chapters->size()), true);
  std::string out;
  RenderTemplate("chapterPage", dict, &out);
  renderFragment(w, out);
}

}  // namespace quillery::server
