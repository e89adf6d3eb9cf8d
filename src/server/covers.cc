#include "server/covers.h"

#include "base/text.h"
#include "base/url.h"
#include "browser/resource_fetch.h"

namespace quillery::server {

std::string coverURL(const scraper::BookMeta& meta) {
  std::string_view cover = TrimSpace(meta.Cover);
  if (cover.empty()) return "";
  auto ref = ParseURL(cover);
  if (!ref) return "";
  URL u = *ref;
  if (u.scheme.empty()) {
    auto base = ParseURL(meta.SourceURL);
    if (!base || base->scheme.empty()) return "";
    u = ResolveReference(*base, *ref);
  }
  if ((u.scheme != "http" && u.scheme != "https") || u.Host().empty()) return "";
  return u.String();
}

CoverStore::CoverStore(std::shared_ptr<const writer::Writer> w, Fetch fetch,
                       std::shared_ptr<Logger> log)
    : writer_(std::move(w)), fetch_(std::move(fetch)), log_(std::move(log)) {}

bool CoverStore::MayHave(const scraper::BookMeta& meta) const {
  return !coverURL(meta).empty() || writer::FindCover(*writer_, meta.Slug).has_value();
}

std::optional<writer::CoverFile> CoverStore::Get(const Context& ctx,
                                                 const scraper::BookMeta& meta) {
  if (auto kept = writer::FindCover(*writer_, meta.Slug)) return kept;
  std::string url = coverURL(meta);
  if (url.empty()) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = failed_.find(meta.Slug);
    if (it != failed_.end()) {
      if (it->second.first == url && now - it->second.second < kRetryAfter) return std::nullopt;
      failed_.erase(it);
    }
  }
  auto fail = [&](const Error& e) -> std::optional<writer::CoverFile> {
    log_->Warn("cover fetch failed", {{"slug", meta.Slug}, {"url", url}, {"err", e.message()}});
    // A request that ended is no verdict on the address.
    if (ctx.Done()) return std::nullopt;
    std::lock_guard<std::mutex> l(mu_);
    failed_[meta.Slug] = {url, now};
    return std::nullopt;
  };
  auto data = fetch_(ctx, url);
  if (!data) return fail(data.error());
  auto kept = writer::WriteCover(*writer_, meta.Slug, *data);
  if (!kept) return fail(kept.error());
  log_->Info("cover saved", {{"slug", meta.Slug}, {"bytes", static_cast<int64_t>(data->size())}});
  return *kept;
}

CoverStore::Fetch directCoverFetch(std::string source_url) {
  return [source_url = std::move(source_url)](const Context& ctx, const std::string& url) {
    browser::ResourceLimits limits;
    limits.trusted_url = source_url;
    return browser::FetchResource(ctx, url, limits);
  };
}

}  // namespace quillery::server
