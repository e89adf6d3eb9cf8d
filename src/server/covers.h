// Book covers for the export routes: the image kept beside the book, fetched
// once from the address in its metadata when none is kept yet (a scrape
// fetches it when it saves the book's metadata), and its thumbnail.
//
// The address may be absolute or root-relative to the book's source site
// (resolved against the metadata's source address); only http and https
// addresses are fetched. An image libvips reads (JPEG, PNG, GIF, WebP, AVIF,
// TIFF...) is kept as given when EPUB allows its format (JPEG, PNG, GIF),
// else converted to JPEG; a failed fetch or an answer that is no image means
// no cover. A failure is remembered for a while, so that every download does
// not wait for the same unreachable address again. The thumbnail is a JPEG of
// at most kThumbnailSize pixels on its long side, made once from the kept
// cover and made again when the cover is newer.
//
// The whole image is decoded before it is kept, so a truncated or corrupt
// file is no cover even when its first bytes are an image's.
//
// Thread-safe. One fetch per cover at a time in the whole process: requests
// that find the same cover being fetched (by any store over the same
// library) wait for that fetch and take its outcome. At most kMaxCoverFetches
// covers are fetched at once in all; more wait for a turn.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "scraper/novel.h"
#include "writer/book_files.h"
#include "writer/writer.h"

namespace quillery::server {

// The cover's absolute http(s) address, or "" when the metadata names none
// that can be fetched.
std::string CoverURL(const scraper::BookMeta& meta);

class CoverStore {
 public:
  using Fetch = std::function<Result<std::string>(const Context& ctx, const std::string& url)>;
  // How long a failed fetch keeps the cover from being fetched again.
  static constexpr auto kRetryAfter = std::chrono::minutes(30);

  CoverStore(std::shared_ptr<const writer::Writer> w, Fetch fetch, std::shared_ptr<Logger> log);

  // The kept cover of the book, fetched and kept first when there is none;
  // nullopt when the book has no cover to be had.
  std::optional<writer::CoverFile> Get(const Context& ctx, const scraper::BookMeta& meta);

  // Whether the book has a kept cover or an address to fetch one from.
  bool MayHave(const scraper::BookMeta& meta) const;

  // The book's kept thumbnail, made first from its cover (fetched first when
  // none is kept) when there is none or the cover is newer.
  std::optional<writer::CoverFile> Thumbnail(const Context& ctx, const scraper::BookMeta& meta);

 private:
  const std::shared_ptr<const writer::Writer> writer_;
  const Fetch fetch_;
  // Fetches, converts and keeps the cover; the caller leads the book's one
  // fetch.
  std::optional<writer::CoverFile> fetchAndKeep(const Context& ctx, const scraper::BookMeta& meta,
                                                const std::string& url);
  // Whether a fetch of url for the book failed lately.
  bool failedLately(const std::string& slug, const std::string& url);

  const std::shared_ptr<Logger> log_;
  std::mutex mu_;  // guards failed_
  // slug -> the address that failed and when.
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> failed_;
};

// Covers fetched directly over HTTP(S): at most 8 MiB within 20 s, from
// public addresses only, or from the host and port of source_url.
CoverStore::Fetch DirectCoverFetch(std::string source_url = "");

// Covers fetched at once in the whole process.
inline constexpr int kMaxCoverFetches = 4;

inline constexpr int kThumbnailSize = 512;
// Images of more pixels than this are refused rather than decoded.
inline constexpr int64_t kMaxCoverPixels = 40'000'000;

// An image as a cover may be kept: data itself when it is a JPEG, PNG or GIF
// image, else its JPEG form (transparency on white). Fails when libvips
// cannot read it as an image or it is too large.
Result<std::string> CoverForEPUB(std::string_view data);

// A JPEG of the image scaled down (never up) to fit kThumbnailSize pixels.
Result<std::string> ThumbnailOf(std::string_view data);

// The image's width and height in pixels from its header; {0, 0} when it
// cannot be read.
std::pair<int, int> ImageSize(std::string_view data);

// Ends the image library's own worker threads, when an image started it. Call
// once at exit, after the last image: the library cannot start again.
void StopImageLibrary();

}  // namespace quillery::server
