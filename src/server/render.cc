/*
 * Expands named templates and sends the results as complete HTML replies with their length set.
 * The respond overloads look at the HX-Request header to choose between the fragment form and the
 * whole document, while RespondError chooses among JSON, plain text and an error page. A document
 * begins with the output of layoutHead, and the body follows as finished text that no template
 * reads. Successful pages leave through writeHTML, which joins the pieces into one string, or
 * writeKept, which passes on views together with the owner that keeps them alive. The state shared
 * between calls is the template cache, filled once before the first expansion.
 */
#include "server/render.h"

#include <ctemplate/template.h>

#include <mutex>
#include <vector>

#include "base/url.h"
#include "http/reply.h"
#include "server/web_files.h"

namespace quillery::server {

using http::ReplyError;
using http::Request;
using http::ResponseWriter;
namespace {

// Template names and the files they are parsed from.
struct TemplateFile {
  const char* name;
  const char* file;
};
// The name is the key given to RenderTemplate and the file is the key given to WebFileData.
// loadTemplates registers just these entries, so a new template needs its line here.
constexpr TemplateFile kTemplates[] = {
    {"layout", "templates/layout.tpl"},
    {"home", "templates/home.tpl"},
    {"scrape", "templates/scrape.tpl"},
    {"book", "templates/book.tpl"},
    {"chapterPage", "templates/chapter_page.tpl"},
    {"chapterRows", "templates/chapter_rows.tpl"},
    {"chapterPagination", "templates/chapter_pagination.tpl"},
    {"chapter", "templates/chapter.tpl"},
    {"drawerEntry", "templates/drawer_entry.tpl"},
    {"ranking", "templates/ranking.tpl"},
    {"rankingView", "templates/ranking_view.tpl"},
    {"login", "templates/login.tpl"},
    {"error", "templates/error.tpl"},
    {"updates", "templates/updates.tpl"},
};

// ctemplate looks a cached template up by name and strip mode together, so loadTemplates and
// RenderTemplate must use the same constant.
constexpr ctemplate::Strip kStrip = ctemplate::STRIP_BLANK_LINES;

void loadTemplates() {
  static std::once_flag once;
  // Threads that arrive during the first parse wait here until it is done, so none expands from a
  // half-filled cache.
  std::call_once(once, [] {
    for (const auto& t : kTemplates) {
      std::string_view text = WebFileData(t.file);
      // A file without text leaves its name unregistered and the remaining templates still load.
      if (text.empty()) continue;
      ctemplate::StringToTemplateCache(t.name, ctemplate::TemplateString(text.data(), text.size()),
                                       kStrip);
    }
  });
}

}  // namespace

void RenderTemplate(std::string_view name, const ctemplate::TemplateDictionary& dict,
                    std::string* out) {
  loadTemplates();
  // A failed expansion keeps what it produced; the page goes out as it is.
  (void)ctemplate::ExpandTemplate(ctemplate::TemplateString(name.data(), name.size()), kStrip,
                                  &dict, out);
}

bool isHTMX(const Request& r) { return r.header.Get("HX-Request") == "true"; }

namespace {

// Status 200, text/html and pieces that keep holds, sent as they are.
void writeKept(ResponseWriter& w, std::shared_ptr<const void> keep,
               std::span<const std::string_view> parts) {
  // The pieces are never joined here, so the length is added up from them: 30, 500 and 14 bytes
  // announce 544. The headers have to be set before WriteHeader.
  size_t size = 0;
  for (auto p : parts) size += p.size();
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  (void)w.WriteKept(std::move(keep), parts);
}

// Status 200, text/html and the pieces as one body.
void writeHTML(ResponseWriter& w, std::span<const std::string_view> parts) {
  size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string body;
  // Reserving the summed size first lets the appends run without growing the string again.
  body.reserve(size);
  for (auto p : parts) body.append(p);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

void setWebFile(ctemplate::TemplateDictionary* dict, const char* name, std::string_view file) {
  std::string_view text = WebFileData(file);
  dict->SetValue(name, ctemplate::TemplateString(text.data(), text.size()));
}

// Produces the document up to where the page content begins. The caller adds the content and then
// kDocumentEnd, which closes the body and html elements.
std::string layoutHead(const PageAssets& assets, std::string_view title) {
  ctemplate::TemplateDictionary dict("layout");
  dict.SetValue("TITLE", ctemplate::TemplateString(title.data(), title.size()));
  dict.SetValue("HEAD_SCRIPTS", assets.head_scripts);
  setWebFile(&dict, "APP_JS", "app.js");
  std::string head;
  RenderTemplate("layout", dict, &head);
  return head;
}

// htmx keeps and restores history snapshots of the main element only, so a
// restored page, or one fetched again when its snapshot is gone, lands in
// the main element and not in place of the whole body.
constexpr std::string_view kMainOpen =
    "<main id=\"main-content\" class=\"min-h-screen\" tabindex=\"-1\" data-hx-history-elt>";
constexpr std::string_view kMainClose = "</main>";
constexpr std::string_view kDocumentEnd = "</body></html>";

}  // namespace

void renderFragment(ResponseWriter& w, std::string_view body) {
  writeHTML(w, std::span<const std::string_view>(&body, 1));
}

void renderPage(ResponseWriter& w, const PageAssets& assets, std::string_view title,
                std::string_view body) {
  std::string head = layoutHead(assets, title);
  // There is no kMainOpen or kMainClose here, unlike in respond, so a body that needs a main
  // element must bring its own.
  const std::string_view parts[] = {head, body, kDocumentEnd};
  writeHTML(w, parts);
}

void respond(ResponseWriter& w, const Request& r, const PageAssets& assets, std::string_view title,
             std::string_view fragment) {
  // The same address answers in two forms; a browser cache must keep them
  // apart, or going back to a page could show a bare fragment.
  w.header().Set("Vary", "HX-Request");
  if (isHTMX(r)) {
    // The pieces are only views, so the tag needs a named string that lives until writeHTML has
    // copied it.
    std::string tag = TitleTag(title);
    const std::string_view parts[] = {tag, fragment};
    writeHTML(w, parts);
    return;
  }
  std::string head = layoutHead(assets, title);
  const std::string_view parts[] = {head, kMainOpen, fragment, kMainClose, kDocumentEnd};
  writeHTML(w, parts);
}

void respond(ResponseWriter& w, const Request& r, const PageAssets& assets, std::string_view title,
             std::shared_ptr<const void> keep, std::span<const std::string_view> fragment) {
  w.header().Set("Vary", "HX-Request");
  if (isHTMX(r)) {
    // The title piece points into tag, so tag must live as long as the fragment's pieces. One
    // shared object owns both and becomes the new keep.
    struct Titled {
      std::string tag;
      std::shared_ptr<const void> fragment;
    };
    auto titled = std::make_shared<Titled>(Titled{TitleTag(title), std::move(keep)});
    std::vector<std::string_view> parts;
    parts.reserve(fragment.size() + 1);
    // The view is taken from the string at its final place in the shared object. One taken before
    // the move could point into a short string's old buffer.
    parts.push_back(titled->tag);
    parts.insert(parts.end(), fragment.begin(), fragment.end());
    // Moving the pointer leaves the object where it is, so the views in parts stay valid.
    writeKept(w, std::move(titled), parts);
    return;
  }
  struct Page {
    std::string head;
    std::shared_ptr<const void> fragment;
  };
  auto page = std::make_shared<Page>(Page{layoutHead(assets, title), std::move(keep)});
  std::vector<std::string_view> parts;
  // The four extra places are for the head, kMainOpen, kMainClose and kDocumentEnd: a fragment of
  // 3 pieces gives 7.
  parts.reserve(fragment.size() + 4);
  parts.push_back(page->head);
  parts.push_back(kMainOpen);
  parts.insert(parts.end(), fragment.begin(), fragment.end());
  parts.push_back(kMainClose);
  parts.push_back(kDocumentEnd);
  writeKept(w, std::move(page), parts);
}

void respond(ResponseWriter& w, const Request& r, std::shared_ptr<const void> keep,
             std::string_view htmx, std::string_view page) {
  w.header().Set("Vary", "HX-Request");
  std::string_view body = isHTMX(r) ? htmx : page;
  writeKept(w, std::move(keep), std::span<const std::string_view>(&body, 1));
}

bool JSONRoute(const Request& r) {
  std::string_view p = r.path;
  // A page shares this path, so the method decides: GET /scrape gives false, DELETE /scrape gives
  // true.
  if (p == "/scrape") return r.method == "POST" || r.method == "DELETE";
  if (p == "/scrape/book") return r.method == "POST";
  if (p.starts_with("/ui/audio/")) return r.method == "POST";
  // The bare path and the prefix with its slash are tested apart, so /api and /api/progress match
  // but /apiary does not.
  return p == "/api" || p.starts_with("/api/") || p == "/kosync" || p.starts_with("/kosync/");
}

void ReplyErrorFor(ResponseWriter& w, const Request& r, std::string_view text, int status) {
  if (JSONRoute(r)) {
    http::ReplyJSONError(w, text, status);
  } else {
    http::ReplyError(w, text, status);
  }
}

void RespondError(ResponseWriter& w, const Request& r, const PageAssets& assets, int status,
                  std::string_view message) {
  // Scripts and API clients get the short text (JSON on the JSON routes);
  // a browser gets a page of the library with a way back to it.
  if (JSONRoute(r)) {
    // For 404 the message is ignored in all three forms, so the not-found handler can pass an
    // empty one.
    ReplyJSONError(w, status == 404 ? "404 page not found" : message, status);
    return;
  }
  if (r.header.Get("Accept").find("text/html") == std::string_view::npos || isHTMX(r)) {
    ReplyError(w, status == 404 ? "404 page not found" : message, status);
    return;
  }
  ctemplate::TemplateDictionary dict("error");
  dict.SetIntValue("STATUS", status);
  std::string_view heading = status == 404 ? "Page not found" : "Something went wrong";
  dict.SetValue("HEADING", ctemplate::TemplateString(heading.data(), heading.size()));
  std::string_view text =
      status == 404 ? std::string_view("There is no page at this address.") : message;
  dict.SetValue("MESSAGE", ctemplate::TemplateString(text.data(), text.size()));
  std::string body;
  RenderTemplate("error", dict, &body);
  std::string page = WholePage(assets, heading, body);
  // The reply is written out here because writeHTML sends a fixed status of 200.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Content-Length", std::to_string(page.size()));
  // Keeps caches from storing the error, so a later visit asks the server again.
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(page);
}

// Joins the same five pieces in the same order as the fragment overload of respond, so the two
// must change together.
std::string WholePage(const PageAssets& assets, std::string_view title, std::string_view fragment) {
  std::string page = layoutHead(assets, title);
  page.reserve(page.size() + kMainOpen.size() + fragment.size() + kMainClose.size() +
               kDocumentEnd.size());
  page.append(kMainOpen).append(fragment).append(kMainClose).append(kDocumentEnd);
  return page;
}

std::string TitleTag(std::string_view title) {
  // The title is escaped by hand because this string does not pass through a template.
  return "<title>" + EscapeHTML(title) + " — quillery</title>";
}

}  // namespace quillery::server
