#include "server/assets.h"

#include <fstream>
#include <sstream>

#include "server/reply.h"

namespace quillery::server {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// The file under its plain name, else where npm installs it.
std::optional<std::string> findFile(const std::string& dir, const char* plain,
                                    const char* npm_path) {
  if (auto d = readFile(dir + "/" + plain); d && !d->empty()) return d;
  if (auto d = readFile(dir + "/node_modules/" + npm_path); d && !d->empty()) return d;
  return std::nullopt;
}

// A validator from the content: FNV-1a over the bytes.
std::string etagOf(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[24];
  snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace

LocalAssets LocalAssets::Load(const std::string& dir, Logger& log) {
  LocalAssets a;
  if (dir.empty()) return a;
  auto htmx = findFile(dir, "htmx.min.js", "htmx.org/dist/htmx.min.js");
  auto tw = findFile(dir, "tailwindcss-browser.js", "@tailwindcss/browser/dist/index.global.js");
  if (!htmx || !tw) {
    log.Warn("assets folder lacks htmx or the Tailwind browser build; pages load them from the "
             "network",
             {{"dir", dir}, {"htmx", htmx.has_value()}, {"tailwind", tw.has_value()}});
    return a;
  }
  a.htmx_ = std::make_shared<const File>(File{*htmx, etagOf(*htmx)});
  a.tailwind_ = std::make_shared<const File>(File{*tw, etagOf(*tw)});
  return a;
}

void LocalAssets::Serve(ResponseWriter& w, const Request& r, std::string_view name) const {
  const File* f = nullptr;
  if (name == "htmx.min.js") f = htmx_.get();
  if (name == "tailwindcss-browser.js") f = tailwind_.get();
  if (!f) {
    NotFound(w);
    return;
  }
  Header& h = w.header();
  h.Set("Content-Type", "text/javascript; charset=utf-8");
  h.Set("Cache-Control", "public, max-age=86400");
  h.Set("ETag", f->etag);
  if (r.header.Get("If-None-Match") == f->etag) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Length", std::to_string(f->data.size()));
  w.WriteHeader(200);
  (void)w.Write(f->data);
}

}  // namespace quillery::server
