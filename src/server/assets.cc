/*
 * Loads the stylesheet, htmx and icons into memory and answers requests for them at addresses that
 * contain a hash of their bytes. Load fills the list through add, which derives both the hashed
 * name and the entity tag from one hash, and then builds the web-app manifest from the icons'
 * addresses. Pages get those addresses from Path and HeadMarkup, and Serve finds the file again by
 * the hashed name alone. The serving methods are const and hand out shared buffers, so a reply
 * copies no file content here.
 */
#include "server/assets.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "http/reply.h"
#include "http/validator.h"
#include "server/web_files.h"

namespace quillery::server {

using http::Header;
using http::NotFound;
using http::NotModified;
using http::Request;
using http::ResponseWriter;
using http::Validator;
namespace {

constexpr std::string_view kPrefix = "/assets/";

// An empty file gives an empty string, not nullopt, so the caller has to test for both.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// "styles.css" with hash h -> "styles.<h>.css".
std::string hashedName(std::string_view plain, std::string_view h) {
  // The hash goes in at the first dot, not the last: "htmx.min.js" becomes "htmx.<h>.min.js".
  size_t dot = plain.find('.');
  if (dot == std::string_view::npos) return std::string(plain) + "." + std::string(h);
  return std::string(plain.substr(0, dot)) + "." + std::string(h) + std::string(plain.substr(dot));
}

}  // namespace

std::string ContentETag(std::string_view data) { return "\"" + Hex64(FNV1a(data)) + "\""; }

void StaticAssets::add(std::string plain, std::string type, std::string data) {
  auto f = std::make_shared<File>();
  // The hash must be taken before data is moved into its shared buffer below.
  std::string h = Hex64(FNV1a(data));
  f->hashed = hashedName(plain, h);
  f->plain = std::move(plain);
  f->type = std::move(type);
  f->etag = "\"" + h + "\"";
  f->data = std::make_shared<const std::string>(std::move(data));
  files_.push_back(std::move(f));
}

StaticAssets StaticAssets::Load(const std::string& dir, Logger& log) {
  StaticAssets a;
  a.add("styles.css", "text/css; charset=utf-8", std::string(WebFileData("styles.css")));
  std::string htmx(WebFileData("htmx.min.js"));
  // With an empty dir the lookup would become "/htmx.min.js", at the root of the file system.
  if (!dir.empty()) {
    auto d = readFile(dir + "/htmx.min.js");
    // An empty first file counts as absent, so the npm location is tried then too.
    if (!d || d->empty()) d = readFile(dir + "/node_modules/htmx.org/dist/htmx.min.js");
    if (d && !d->empty()) {
      htmx = std::move(*d);
    } else {
      log.Warn("assets folder holds no htmx; the pages use the built-in one", {{"dir", dir}});
    }
  }
  a.add("htmx.min.js", "text/javascript; charset=utf-8", std::move(htmx));
  a.add("icon.svg", "image/svg+xml", std::string(WebFileData("icons/icon.svg")));
  a.add("icon-192.png", "image/png", std::string(WebFileData("icons/icon-192.png")));
  a.add("icon-512.png", "image/png", std::string(WebFileData("icons/icon-512.png")));
  // Built only after the icons are added, since Path returns an empty string for a name not yet in
  // the list.
  Json m = {
      {"name", "quillery"},
      {"short_name", "quillery"},
      {"description", "Your library of web novels, to read and listen to."},
      {"start_url", "/"},
      {"scope", "/"},
      {"display", "standalone"},
      {"background_color", "#09090b"},
      {"theme_color", "#09090b"},
      {"icons",
       Json::array({
           {{"src", a.Path("icon-192.png")}, {"sizes", "192x192"}, {"type", "image/png"}},
           {{"src", a.Path("icon-512.png")}, {"sizes", "512x512"}, {"type", "image/png"}},
           {{"src", a.Path("icon.svg")}, {"sizes", "any"}, {"type", "image/svg+xml"}},
       })},
  };
  a.manifest_ = std::make_shared<const std::string>(EncodeJSON(m));
  return a;
}

std::string StaticAssets::Path(std::string_view plain) const {
  for (const auto& f : files_) {
    if (f->plain == plain) return std::string(kPrefix) + f->hashed;
  }
  return {};
}

std::string StaticAssets::HeadMarkup() const {
  return "<link rel=\"stylesheet\" href=\"" + EscapeHTML(Path("styles.css")) +
         "\">\n<script src=\"" + EscapeHTML(Path("htmx.min.js")) +
         "\"></script>\n<link rel=\"manifest\" href=\"/manifest.webmanifest\">\n"
         "<meta name=\"theme-color\" content=\"#09090b\">\n<link rel=\"apple-touch-icon\" href=\"" +
         EscapeHTML(Path("icon-192.png")) + "\">";
}

void StaticAssets::ServeManifest(ResponseWriter& w, const Request& r) const {
  // Null in a default-constructed object, which has not been through Load.
  if (!manifest_) {
    NotFound(w);
    return;
  }
  Header& h = w.header();
  // The manifest's address carries no hash, so the browser must ask again each time; the tag makes
  // that cheap when nothing changed.
  h.Set("Cache-Control", "no-cache");
  if (NotModified(w, r, Validator{ContentETag(*manifest_), std::nullopt})) return;
  h.Set("Content-Type", "application/manifest+json");
  h.Set("Content-Length", std::to_string(manifest_->size()));
  w.WriteHeader(200);
  // The view points into the string manifest_ owns, so the pointer is passed along with it to keep
  // the bytes alive.
  std::string_view body = *manifest_;
  (void)w.WriteKept(manifest_, std::span<const std::string_view>(&body, 1));
}

void StaticAssets::Serve(ResponseWriter& w, const Request& r, std::string_view name) const {
  const File* f = nullptr;
  for (const auto& c : files_) {
    // A plain name or the hash of an earlier build matches nothing and ends in the 404 below.
    if (c->hashed == name) f = c.get();
  }
  if (!f) {
    NotFound(w);
    return;
  }
  Header& h = w.header();
  // 31536000 seconds is 365 days; this can't leave a browser with stale content, because changed
  // bytes get another name.
  h.Set("Cache-Control", "public, max-age=31536000, immutable");
  if (NotModified(w, r, Validator{f->etag, std::nullopt})) return;
  h.Set("Content-Type", f->type);
  h.Set("Content-Length", std::to_string(f->data->size()));
  w.WriteHeader(200);
  std::string_view body = *f->data;
  (void)w.WriteKept(f->data, std::span<const std::string_view>(&body, 1));
}

}  // namespace quillery::server
