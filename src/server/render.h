// Page rendering for the reading interface: the named page templates, the
// document layout, and the two forms every page is sent in (a whole document,
// or the bare fragment that htmx swaps into the page's main element).
//
// Templates are the files under web/templates/, compiled into the program and
// parsed once, on first use, with contextual auto-escaping: every value is
// escaped for where it lands (text, attribute, address, script) unless the
// template marks it as ready markup. Expansion is thread-safe.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace ctemplate {
class TemplateDictionary;
}  // namespace ctemplate

namespace quillery::server {

using http::Request;
using http::ResponseWriter;

// What the page layout's head loads: the stylesheet and htmx, as ready
// markup (StaticAssets::HeadMarkup).
struct PageAssets {
  std::string head_scripts;
};

// Expands the named template ("home", "book", ...) and appends the result to
// *out. An unknown name or an expansion error leaves whatever was produced.
void RenderTemplate(std::string_view name, const ctemplate::TemplateDictionary& dict,
                    std::string* out);

// Whether htmx made the request: the header "HX-Request" is exactly "true".
bool isHTMX(const Request& r);

// Whether the request is for a route that answers in JSON, errors included:
// the scrape API (POST /scrape, POST /scrape/book, DELETE /scrape), /api/,
// /kosync/ and the narration request (POST /ui/audio/...).
bool JSONRoute(const Request& r);
// The JSON error reply for a JSON route, the plain one otherwise: for
// answers given before the route runs (refused, not logged in).
void ReplyErrorFor(ResponseWriter& w, const Request& r, std::string_view text, int status);

// Status 200, "text/html; charset=utf-8", the body unchanged.
void renderFragment(ResponseWriter& w, std::string_view body);

// Status 200, "text/html; charset=utf-8": the layout's head with the title,
// then the body as it is (never read as template text), then the end of the
// document.
void renderPage(ResponseWriter& w, const PageAssets& assets, std::string_view title,
                std::string_view body);

// The fragment alone for htmx (after a <title> element with the page's
// title, which htmx moves to the document), else a whole document with the fragment inside
// <main id="main-content">.
void respond(ResponseWriter& w, const Request& r, const PageAssets& assets, std::string_view title,
             std::string_view fragment);
// The same, for a fragment given as consecutive pieces that stay valid as
// long as keep lives: they go to the client as they are, never copied into
// one reply, so a large page that is mostly kept costs no copy of it.
void respond(ResponseWriter& w, const Request& r, const PageAssets& assets, std::string_view title,
             std::shared_ptr<const void> keep, std::span<const std::string_view> fragment);

// respond for a page whose two forms were built before, kept alive by keep:
// htmx (titleTag and the fragment) and page (wholePage). Both go out as they
// are, so each is compressed once and its compressed forms kept.
void respond(ResponseWriter& w, const Request& r, std::shared_ptr<const void> keep,
             std::string_view htmx, std::string_view page);

// An error of a reading page (404, 500): a browser asking for HTML gets the
// layout with the error and a link home; any other client the plain text of
// ReplyError ("404 page not found" for 404, else message).
void RespondError(ResponseWriter& w, const Request& r, const PageAssets& assets, int status,
                  std::string_view message);

// The whole document respond sends around a fragment.
std::string WholePage(const PageAssets& assets, std::string_view title, std::string_view fragment);

// The title a swapped fragment carries for htmx, which moves it to the
// document's head, so the title follows the page after every swap.
std::string TitleTag(std::string_view title);


}  // namespace quillery::server
