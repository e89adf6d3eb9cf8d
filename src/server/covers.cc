#include "server/covers.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/gate.h"
#include "base/text.h"
#include "base/url.h"
#include "browser/resource_fetch.h"
#include "writer/files.h"

namespace quillery::server {

namespace {

// libvips and the eighty libraries it pulls in take longer to load than
// the rest of the program together (about 25 ms of every start), and most
// runs never touch an image; so it is opened at the first image instead of
// at start. The header gives each function's type; only the calls go
// through these pointers.
struct VipsCalls {
  decltype(&vips_init) init;
  decltype(&vips_block_untrusted_set) block_untrusted_set;
  decltype(&vips_cache_set_max) cache_set_max;
  decltype(&vips_error_buffer) error_buffer;
  decltype(&vips_error_clear) error_clear;
  decltype(&vips_image_new_from_buffer) image_new_from_buffer;
  decltype(&vips_image_get_width) image_get_width;
  decltype(&vips_image_get_height) image_get_height;
  decltype(&vips_image_get_string) image_get_string;
  decltype(&vips_image_hasalpha) image_hasalpha;
  decltype(&vips_array_double_newv) array_double_newv;
  decltype(&vips_area_unref) area_unref;
  decltype(&vips_flatten) flatten;
  decltype(&vips_colourspace) colourspace;
  decltype(&vips_jpegsave_buffer) jpegsave_buffer;
  decltype(&vips_thumbnail_buffer) thumbnail_buffer;
  decltype(&vips_avg) avg;
  decltype(&vips_shutdown) shutdown;
  decltype(&g_object_unref) object_unref;
  decltype(&g_free) free;
};

template <typename F>
bool bind(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

// libvips is started once for the process. Covers come from other people's
// servers: only the loaders libvips counts as safe for such input are used,
// and its cache of operations is off, since each image is seen once. Null
// when the library cannot be opened or started.
std::atomic<bool> vips_started{false};

const VipsCalls* vips() {
  static const std::optional<VipsCalls> kCalls = []() -> std::optional<VipsCalls> {
    // Kept open for the life of the process, as libvips cannot be shut down
    // and started again.
    void* lib = dlopen(QUILLERY_VIPS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return std::nullopt;
    VipsCalls c{};
    // g_object_unref and g_free come with libvips' own GLib.
    bool ok = bind(lib, "vips_init", &c.init) &&
              bind(lib, "vips_block_untrusted_set", &c.block_untrusted_set) &&
              bind(lib, "vips_cache_set_max", &c.cache_set_max) &&
              bind(lib, "vips_error_buffer", &c.error_buffer) &&
              bind(lib, "vips_error_clear", &c.error_clear) &&
              bind(lib, "vips_image_new_from_buffer", &c.image_new_from_buffer) &&
              bind(lib, "vips_image_get_width", &c.image_get_width) &&
              bind(lib, "vips_image_get_height", &c.image_get_height) &&
              bind(lib, "vips_image_get_string", &c.image_get_string) &&
              bind(lib, "vips_image_hasalpha", &c.image_hasalpha) &&
              bind(lib, "vips_array_double_newv", &c.array_double_newv) &&
              bind(lib, "vips_area_unref", &c.area_unref) &&
              bind(lib, "vips_flatten", &c.flatten) &&
              bind(lib, "vips_colourspace", &c.colourspace) &&
              bind(lib, "vips_jpegsave_buffer", &c.jpegsave_buffer) &&
              bind(lib, "vips_thumbnail_buffer", &c.thumbnail_buffer) &&
              bind(lib, "vips_avg", &c.avg) && bind(lib, "vips_shutdown", &c.shutdown) &&
              bind(lib, "g_object_unref", &c.object_unref) && bind(lib, "g_free", &c.free);
    if (!ok || c.init("quillery") != 0) return std::nullopt;
    c.block_untrusted_set(TRUE);
    c.cache_set_max(0);
    vips_started = true;
    return c;
  }();
  return kCalls ? &*kCalls : nullptr;
}

std::string vipsError() {
  const VipsCalls& v = *vips();
  std::string e = v.error_buffer();
  v.error_clear();
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e.empty() ? "unreadable image" : e;
}

// Owns a VipsImage reference.
struct ImageRef {
  VipsImage* img = nullptr;
  ~ImageRef() {
    if (img != nullptr) vips()->object_unref(img);
  }
};

// The image's header only (the pixels are decoded when asked for), checked
// for size. When strict, a truncated or damaged image fails when its pixels
// are read, instead of coming out padded with grey.
Result<std::string> openImage(std::string_view data, ImageRef* out, bool strict = false) {
  const VipsCalls* v = vips();
  if (v == nullptr) return Fail("cover: libvips could not start");
  out->img = v->image_new_from_buffer(
      data.data(), data.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
      strict ? VIPS_FAIL_ON_TRUNCATED : VIPS_FAIL_ON_NONE, nullptr);
  if (out->img == nullptr) return Fail(Error("cover: " + vipsError()));
  int64_t pixels = int64_t{v->image_get_width(out->img)} * v->image_get_height(out->img);
  if (pixels <= 0 || pixels > kMaxCoverPixels) {
    return Fail(Error(Format("cover: image of %d pixels refused", pixels)));
  }
  const char* loader = nullptr;
  if (v->image_get_string(out->img, "vips-loader", &loader) != 0 || loader == nullptr) {
    v->error_clear();
    return std::string();
  }
  return std::string(loader);
}

// Only for an image openImage gave, so libvips is running.
Result<std::string> saveJPEG(VipsImage* in, int quality) {
  const VipsCalls& v = *vips();
  ImageRef flat, srgb;
  VipsImage* cur = in;
  // JPEG has no transparency and no palette: flatten on white, to sRGB.
  if (v.image_hasalpha(cur)) {
    VipsArrayDouble* white = v.array_double_newv(1, 255.0);
    int rc = v.flatten(cur, &flat.img, "background", white, nullptr);
    v.area_unref(VIPS_AREA(white));
    if (rc != 0) return Fail(Error("cover: " + vipsError()));
    cur = flat.img;
  }
  if (v.colourspace(cur, &srgb.img, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return Fail(Error("cover: " + vipsError()));
  }
  void* buf = nullptr;
  size_t len = 0;
  if (v.jpegsave_buffer(srgb.img, &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0) {
    return Fail(Error("cover: " + vipsError()));
  }
  std::string out(static_cast<const char*>(buf), len);
  v.free(buf);
  return out;
}

}  // namespace

Result<std::string> CoverForEPUB(std::string_view data) {
  ImageRef img;
  auto loader = openImage(data, &img, /*strict=*/true);
  if (!loader) return Fail(loader.error());
  // Kept as given only when the bytes are what the loader says and EPUB
  // readers must show them.
  if (writer::SniffImage(data) &&
      (loader->starts_with("jpegload") || loader->starts_with("pngload") ||
       loader->starts_with("gifload"))) {
    // Every pixel is decoded once, so that only a whole image is kept.
    double mean = 0;
    if (vips()->avg(img.img, &mean, nullptr) != 0) return Fail(Error("cover: " + vipsError()));
    return std::string(data);
  }
  // Converting decodes every pixel, and fails on a damaged image.
  return saveJPEG(img.img, 88);
}

Result<std::string> ThumbnailOf(std::string_view data) {
  ImageRef probe;
  if (auto loader = openImage(data, &probe); !loader) return Fail(loader.error());
  ImageRef thumb;
  if (vips()->thumbnail_buffer(const_cast<char*>(data.data()), data.size(), &thumb.img,
                               kThumbnailSize, "height", kThumbnailSize, "size", VIPS_SIZE_DOWN,
                               nullptr) != 0) {
    return Fail(Error("cover: thumbnail: " + vipsError()));
  }
  return saveJPEG(thumb.img, 82);
}

std::pair<int, int> ImageSize(std::string_view data) {
  ImageRef img;
  if (!openImage(data, &img)) return {0, 0};
  return {vips()->image_get_width(img.img), vips()->image_get_height(img.img)};
}

std::string CoverURL(const scraper::BookMeta& meta) {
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

namespace {

// The one fetch of a cover under way; waiters wake when it ends, whatever
// its outcome.
struct CoverFlight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void Fire() {
    std::lock_guard<std::mutex> l(mu);
    done = true;
    cv.notify_all();
  }

  // True once the fetch ended; false when ctx ended first.
  bool Wait(const Context& ctx) {
    bool ended = false;  // guarded by mu
    auto reg = ctx.OnDone([this, &ended] {
      std::lock_guard<std::mutex> l(mu);
      ended = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return done || ended; });
    return done;
  }
};

// Shared by every store in the process: a scrape's store and the server's
// fetch covers of the same library.
struct CoverFlights {
  std::mutex mu;
  // library root and slug -> the fetch under way
  std::map<std::string, std::shared_ptr<CoverFlight>> by_book;
  Gate fetches{kMaxCoverFetches};
};

CoverFlights& coverFlights() {
  static CoverFlights* flights = new CoverFlights();  // never destroyed: used until exit
  return *flights;
}

}  // namespace

CoverStore::CoverStore(std::shared_ptr<const writer::Writer> w, Fetch fetch,
                       std::shared_ptr<Logger> log)
    : writer_(std::move(w)), fetch_(std::move(fetch)), log_(std::move(log)) {}

bool CoverStore::MayHave(const scraper::BookMeta& meta) const {
  return !CoverURL(meta).empty() || writer::FindCover(*writer_, meta.Slug).has_value();
}

bool CoverStore::failedLately(const std::string& slug, const std::string& url) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = failed_.find(slug);
  if (it == failed_.end()) return false;
  if (it->second.first == url && std::chrono::steady_clock::now() - it->second.second < kRetryAfter) {
    return true;
  }
  failed_.erase(it);
  return false;
}

std::optional<writer::CoverFile> CoverStore::Get(const Context& ctx,
                                                 const scraper::BookMeta& meta) {
  if (auto kept = writer::FindCover(*writer_, meta.Slug)) return kept;
  std::string url = CoverURL(meta);
  if (url.empty()) return std::nullopt;
  CoverFlights& flights = coverFlights();
  std::string key = writer_->root();
  key.push_back('\0');
  key += meta.Slug;
  // Waiting on another request's fetch, then looking again: its cover is
  // kept, or its failure remembered; a fetch that was only abandoned (its
  // request went away) is taken over.
  while (!ctx.Done()) {
    if (failedLately(meta.Slug, url)) return std::nullopt;
    std::shared_ptr<CoverFlight> flight;
    bool lead = false;
    {
      std::lock_guard<std::mutex> l(flights.mu);
      auto [it, added] = flights.by_book.try_emplace(key);
      if (added) it->second = std::make_shared<CoverFlight>();
      flight = it->second;
      lead = added;
    }
    if (!lead) {
      if (!flight->Wait(ctx)) return std::nullopt;
      if (auto kept = writer::FindCover(*writer_, meta.Slug)) return kept;
      continue;
    }
    struct Land {
      CoverFlights& flights;
      const std::string& key;
      CoverFlight& flight;
      ~Land() {
        {
          std::lock_guard<std::mutex> l(flights.mu);
          flights.by_book.erase(key);
        }
        flight.Fire();
      }
    } land{flights, key, *flight};
    // Another fetch may have kept it between the first look and now.
    if (auto kept = writer::FindCover(*writer_, meta.Slug)) return kept;
    auto slot = flights.fetches.Hold(ctx);
    if (!slot) return std::nullopt;
    return fetchAndKeep(ctx, meta, url);
  }
  return std::nullopt;
}

std::optional<writer::CoverFile> CoverStore::fetchAndKeep(const Context& ctx,
                                                          const scraper::BookMeta& meta,
                                                          const std::string& url) {
  auto now = std::chrono::steady_clock::now();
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
  auto usable = CoverForEPUB(*data);
  if (!usable) return fail(usable.error());
  auto kept = writer::WriteCover(*writer_, meta.Slug, *usable);
  if (!kept) return fail(kept.error());
  log_->Info("cover saved", {{"slug", meta.Slug}, {"bytes", static_cast<int64_t>(usable->size())}});
  // The thumbnail is made with the cover, so that feeds find both at once.
  if (auto thumb = ThumbnailOf(*usable)) {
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
  auto made = ThumbnailOf(*data);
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

CoverStore::Fetch DirectCoverFetch(std::string source_url) {
  return [source_url = std::move(source_url)](const Context& ctx, const std::string& url) {
    browser::ResourceLimits limits;
    limits.trusted_url = source_url;
    return browser::FetchResource(ctx, url, limits);
  };
}

void StopImageLibrary() {
  // Only a library that was started has threads to end.
  if (vips_started) vips()->shutdown();
}

}  // namespace quillery::server
