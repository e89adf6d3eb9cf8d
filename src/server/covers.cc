#include "server/covers.h"

#include <sys/stat.h>
#include <vips/vips.h>

#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "browser/resource_fetch.h"
#include "writer/files.h"

namespace quillery::server {

namespace {

// libvips is started once for the process. Covers come from other people's
// servers: only the loaders libvips counts as safe for such input are used,
// and its cache of operations is off, since each image is seen once.
bool startVips() {
  static const bool ok = [] {
    if (vips_init("quillery") != 0) return false;
    vips_block_untrusted_set(TRUE);
    vips_cache_set_max(0);
    return true;
  }();
  return ok;
}

std::string vipsError() {
  std::string e = vips_error_buffer();
  vips_error_clear();
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e.empty() ? "unreadable image" : e;
}

// Owns a VipsImage reference.
struct ImageRef {
  VipsImage* img = nullptr;
  ~ImageRef() {
    if (img != nullptr) g_object_unref(img);
  }
};

// The image's header only (the pixels are decoded when asked for), checked
// for size.
Result<std::string> openImage(std::string_view data, ImageRef* out) {
  if (!startVips()) return Fail("cover: libvips could not start");
  out->img = vips_image_new_from_buffer(data.data(), data.size(), "", "access",
                                        VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (out->img == nullptr) return Fail(Error("cover: " + vipsError()));
  int64_t pixels = int64_t{vips_image_get_width(out->img)} * vips_image_get_height(out->img);
  if (pixels <= 0 || pixels > kMaxCoverPixels) {
    return Fail(Error(Format("cover: image of %d pixels refused", pixels)));
  }
  const char* loader = nullptr;
  if (vips_image_get_string(out->img, "vips-loader", &loader) != 0 || loader == nullptr) {
    vips_error_clear();
    return std::string();
  }
  return std::string(loader);
}

Result<std::string> saveJPEG(VipsImage* in, int quality) {
  ImageRef flat, srgb;
  VipsImage* cur = in;
  // JPEG has no transparency and no palette: flatten on white, to sRGB.
  if (vips_image_hasalpha(cur)) {
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    int rc = vips_flatten(cur, &flat.img, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (rc != 0) return Fail(Error("cover: " + vipsError()));
    cur = flat.img;
  }
  if (vips_colourspace(cur, &srgb.img, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return Fail(Error("cover: " + vipsError()));
  }
  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(srgb.img, &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0) {
    return Fail(Error("cover: " + vipsError()));
  }
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace

Result<std::string> coverForEPUB(std::string_view data) {
  ImageRef img;
  auto loader = openImage(data, &img);
  if (!loader) return Fail(loader.error());
  // Kept as given only when the bytes are what the loader says and EPUB
  // readers must show them.
  if (writer::SniffImage(data) &&
      (loader->starts_with("jpegload") || loader->starts_with("pngload") ||
       loader->starts_with("gifload"))) {
    return std::string(data);
  }
  return saveJPEG(img.img, 88);
}

Result<std::string> thumbnailOf(std::string_view data) {
  ImageRef probe;
  if (auto loader = openImage(data, &probe); !loader) return Fail(loader.error());
  ImageRef thumb;
  if (vips_thumbnail_buffer(const_cast<char*>(data.data()), data.size(), &thumb.img,
                            kThumbnailSize, "height", kThumbnailSize, "size", VIPS_SIZE_DOWN,
                            nullptr) != 0) {
    return Fail(Error("cover: thumbnail: " + vipsError()));
  }
  return saveJPEG(thumb.img, 82);
}

std::pair<int, int> imageSize(std::string_view data) {
  ImageRef img;
  if (!openImage(data, &img)) return {0, 0};
  return {vips_image_get_width(img.img), vips_image_get_height(img.img)};
}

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
  auto usable = coverForEPUB(*data);
  if (!usable) return fail(usable.error());
  auto kept = writer::WriteCover(*writer_, meta.Slug, *usable);
  if (!kept) return fail(kept.error());
  log_->Info("cover saved", {{"slug", meta.Slug}, {"bytes", static_cast<int64_t>(usable->size())}});
  // The thumbnail is made with the cover, so that feeds find both at once.
  if (auto thumb = thumbnailOf(*usable)) {
    if (auto st = writer::WriteThumbnail(*writer_, meta.Slug, *thumb); !st) {
      log_->Warn("thumbnail write failed", {{"slug", meta.Slug}, {"err", st.error().message()}});
    }
  } else {
    log_->Warn("thumbnail failed", {{"slug", meta.Slug}, {"err", thumb.error().message()}});
  }
  return *kept;
}

std::optional<writer::CoverFile> CoverStore::Thumbnail(const Context& ctx,
                                                       const scraper::BookMeta& meta) {
  auto cover = Get(ctx, meta);
  if (!cover) return std::nullopt;
  auto thumb = writer::FindThumbnail(*writer_, meta.Slug);
  struct stat cs, ts;
  if (thumb && stat(cover->Path.c_str(), &cs) == 0 && stat(thumb->Path.c_str(), &ts) == 0 &&
      (ts.st_mtim.tv_sec > cs.st_mtim.tv_sec ||
       (ts.st_mtim.tv_sec == cs.st_mtim.tv_sec && ts.st_mtim.tv_nsec >= cs.st_mtim.tv_nsec))) {
    return thumb;
  }
  auto data = writer::ReadFile(cover->Path);
  if (!data) return std::nullopt;
  auto made = thumbnailOf(*data);
  if (!made) {
    log_->Warn("thumbnail failed", {{"slug", meta.Slug}, {"err", made.error().message()}});
    return std::nullopt;
  }
  auto kept = writer::WriteThumbnail(*writer_, meta.Slug, *made);
  if (!kept) {
    log_->Warn("thumbnail write failed", {{"slug", meta.Slug}, {"err", kept.error().message()}});
    return std::nullopt;
  }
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
