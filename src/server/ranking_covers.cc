// The ranking's covers, from quillery: the kept thumbnails and their route.
#include "server/ranking_covers.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/url.h"
#include "http/reply.h"
#include "http/validator.h"
#include "server/render.h"
#include "server/server.h"
#include "writer/files.h"
#include "writer/layout.h"

namespace quillery::server {

using http::NotFound;
using http::Request;
using http::ResponseWriter;

namespace {

std::string effectivePort(const URL& u, const Authority& a) {
  if (!a.port.empty()) return a.port;
  return u.scheme == "https" ? "443" : "80";
}

// 64-bit FNV-1a of the text, in hex: names a kept cover after its address,
// so a ranking that names another image fetches that one.
std::string hashOf(std::string_view s) { return Hex64(FNV1a(s)); }

}  // namespace

// Resolves the cover against the item's own page, or against source_url when the item names none,
// then compares the result with source_url alone. A relative cover of a book whose page is on
// another host therefore ends up as "".
std::string SourceCoverURL(const writer::RankingItem& item, std::string_view source_url) {
  scraper::BookMeta m;
  m.Cover = item.Cover;
  m.SourceURL = item.SourceURL.empty() ? std::string(source_url) : item.SourceURL;
  std::string url = CoverURL(m);
  if (url.empty()) return "";
  auto u = ParseURL(url);
  auto site = ParseURL(source_url);
  if (!u || !site || site->Host().empty()) return "";
  auto ua = SplitAuthority(u->authority);
  auto sa = SplitAuthority(site->authority);
  // User info before the host is refused even when the host itself matches.
  if (!ua || !sa || !ua->userinfo.empty()) return "";
  const std::string host = u->Host();
  std::string site_host = site->Host();
  if (host == site_host) {
    return effectivePort(*u, *ua) == effectivePort(*site, *sa) ? url : "";
  }
  // An image host of the site's own domain (images.site.net for
  // www.site.net), on its scheme's usual port.
  if (site_host.starts_with("www.")) site_host.erase(0, 4);
  // The leading dot makes the match end on a label: img.site.net ends with ".site.net",
  // evilsite.net does not. The length test asks for at least one character before that dot.
  if (ua->port.empty() && host.size() > site_host.size() + 1 && host.ends_with("." + site_host)) {
    return url;
  }
  return "";
}

std::string RankingCoverAddress(const writer::RankingItem& item, bool local,
                                std::string_view source_url) {
  // A local book's cover is not held against the source site, because the address names the
  // library's own thumbnail and not item.Cover.
  if (local) {
    return item.Cover.empty() ? "" : "/books/" + EscapePathSegment(item.Slug) + "/thumbnail";
  }
  if (SourceCoverURL(item, source_url).empty()) return "";
  return "/ranking/covers/" + EscapePathSegment(item.Slug);
}

RankingCovers::RankingCovers(const std::string& root, CoverStore::Fetch fetch,
                             std::shared_ptr<Logger> log)
    : dir_(writer::JoinPath(root, "_ranking_cache/covers")), fetch_(std::move(fetch)), log_(std::move(log)) {}

// The result is also the key of in_flight_ and failed_, so a new cover address for the same slug
// starts with no remembered failure.
std::string RankingCovers::keptPath(const std::string& slug, const std::string& url) const {
  return writer::JoinPath(dir_, slug + "-" + hashOf(url) + ".jpg");
}

std::optional<std::string> RankingCovers::Get(const Context& ctx, const std::string& slug,
                                              const std::string& url) {
  const std::string path = keptPath(slug, url);
  for (;;) {
    // Read before taking mu_, so disk access does not hold up other covers. A waiter comes back
    // here and finds the file that the fetching request wrote.
    if (auto kept = writer::ReadFile(path)) return std::move(*kept);
    std::unique_lock<std::mutex> l(mu_);
    if (auto f = failed_.find(path); f != failed_.end()) {
      if (std::chrono::steady_clock::now() - f->second < CoverStore::kRetryAfter) return std::nullopt;
      // The retry time has passed: forget the failure and let this request try again.
      failed_.erase(f);
    }
    if (!in_flight_.contains(path)) {
      in_flight_.insert(path);
      break;
    }
    // Another request fetches this cover: wait for it, then read its file.
    done_.wait_for(l, std::chrono::milliseconds(100));
    if (ctx.Done()) return std::nullopt;
  }

  std::optional<std::string> thumb;
  auto data = fetch_(ctx, url);
  if (!data) {
    log_->Warn("ranking cover fetch failed", {{"slug", slug}, {"err", data.error().message()}});
  } else if (auto t = ThumbnailOf(*data); !t) {
    log_->Warn("ranking cover is no usable image", {{"slug", slug}, {"err", t.error().message()}});
  } else if (auto st = writer::MakeDirs(dir_, writer::kDirMode); !st) {
    log_->Warn("ranking cover not kept", {{"slug", slug}, {"err", st.error().message()}});
    // A thumbnail that cannot be stored is still returned to this request.
    thumb = std::move(*t);
  } else {
    if (auto w = writer::WriteFileAtomic(path, *t, writer::kFileMode); !w) {
      log_->Warn("ranking cover not kept", {{"slug", slug}, {"err", w.error().message()}});
    }
    thumb = std::move(*t);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // Has to happen after every outcome of the fetch, since waiters for this path loop as long as
    // it is listed.
    in_flight_.erase(path);
    // A request that went away is no failure of the address.
    if (!thumb && !ctx.Done()) failed_[path] = std::chrono::steady_clock::now();
  }
  done_.notify_all();
  if (thumb) prune();
  return thumb;
}

// Removes the covers with the oldest write times. With 2003 files the loop below runs for i = 0, 1
// and 2 and leaves 2000.
void RankingCovers::prune() {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".jpg") continue;
    auto t = it->last_write_time(ec);
    if (!ec) files.emplace_back(t, it->path());
  }
  if (files.size() <= kMaxKept) return;
  std::sort(files.begin(), files.end());
  for (size_t i = 0; i + kMaxKept < files.size(); i++) fs::remove(files[i].second, ec);
}

// The request supplies just a slug; the address to fetch comes from the ranking's own item. Every
// failure gives the same 404.
void Server::handleRankingCover(ResponseWriter& w, const Request& r) {
  const std::string slug = r.PathValue("slug");
  if (!writer::SlugAllowed(slug)) {
    NotFound(w);
    return;
  }
  auto items = writer_->ReadRankingItems();
  if (!items) {
    NotFound(w);
    return;
  }
  auto it = std::find_if(items->begin(), items->end(),
                         [&](const writer::RankingItem& i) { return i.Slug == slug; });
  std::string url = it == items->end() ? "" : SourceCoverURL(*it, siteURL());
  if (url.empty()) {
    NotFound(w);
    return;
  }
  auto data = ranking_covers_.Get(r.ctx, slug, url);
  if (!data) {
    NotFound(w);
    return;
  }
  w.header().Set("Content-Type", "image/jpeg");
  w.header().Set("Cache-Control", "max-age=86400");
  w.header().Set("X-Content-Type-Options", "nosniff");
  // The tag is a hash of the JPEG's bytes, so it stays the same for as long as the thumbnail does.
  // The headers are set before NotModified, which may finish the answer itself.
  http::Validator v;
  v.etag = http::EntityTag(hashOf(*data));
  if (http::NotModified(w, r, v)) return;
  w.WriteHeader(200);
  w.Write(*data);
}

}  // namespace quillery::server
