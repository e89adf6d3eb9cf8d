// Taking books elsewhere: the EPUB download and the kept cover (the OPDS
// catalogue for e-reader apps is ui_opds.cc).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "base/format.h"
#include "base/text.h"
#include "export/epub.h"
#include "server/kosync.h"
#include "http/reply.h"
#include "server/server.h"
#include "server/ui_export.h"
#include "http/validator.h"
#include "writer/book_files.h"
#include "writer/files.h"
#include "writer/writer.h"

namespace quillery::server {

using http::NotFound;
using http::NotModified;
using http::ReplyError;
using http::ReplyFailure;
using http::Request;
using http::ResponseWriter;
using http::Validator;
using http::EntityTag;
using exports::EPUBBook;
using exports::EpubContentDisposition;
using exports::EpubFileName;
using exports::WriteEPUB;

namespace {

// Room the build and the download get to reach a slow reader (an e-ink
// device on weak Wi-Fi), instead of the server's write limit.
constexpr auto kEPUBWriteLimit = std::chrono::minutes(15);
constexpr size_t kStreamChunk = 64 << 10;

// A file that exists only as its descriptor: created in the temporary
// directory and unlinked at once, so nothing is left behind whatever happens
// to the request or the process.
class AnonymousFile {
 public:
  AnonymousFile() {
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
    std::string path = dir + "/quillery-epub-XXXXXX";
    fd_ = mkostemp(path.data(), O_CLOEXEC);
    if (fd_ < 0) {
      error_ = Format("create temporary file in %s: %s", dir, std::strerror(errno));
      return;
    }
    unlink(path.c_str());
  }
  ~AnonymousFile() {
    if (fd_ >= 0) close(fd_);
  }
  AnonymousFile(const AnonymousFile&) = delete;
  AnonymousFile& operator=(const AnonymousFile&) = delete;

  int fd() const { return fd_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

std::chrono::system_clock::time_point bookTime(const writer::Writer& w, const std::string& slug) {
  if (auto t = writer::NewestChapterTime(w, slug)) return *t;
  if (auto t = writer::MetadataTime(w, slug)) return *t;
  return std::chrono::system_clock::now();
}

}  // namespace

namespace {

// The validator of a book's EPUB, from what the build reads: the metadata,
// the chapter list and its newest file, and the cover.
std::string epubTag(const EPUBBook& b, const std::optional<writer::CoverFile>& cover) {
  std::string key = writer::EncodeMetadata(b.Meta);
  key += Format("\n%d\n", std::chrono::duration_cast<std::chrono::nanoseconds>(
                              b.Modified.time_since_epoch())
                              .count());
  for (const auto& c : b.Chapters) {
    key += std::to_string(c.Number);
    key += ' ';
    key += c.Title;
    key += '\n';
  }
  if (cover) {
    struct stat st;
    if (stat(cover->Path.c_str(), &st) == 0) {
      key += Format("%s %d %d.%d\n", cover->Path, static_cast<int64_t>(st.st_size),
                    static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec));
    }
  }
  return EtagOf(key);
}

}  // namespace

int64_t Server::epubCount(const std::string& slug) const {
  auto chapters = library_.ListChapters(slug);
  int64_t count = 0;
  for (size_t i = 0; i < chapters->size(); ++i) {
    count += i == 0 || (*chapters)[i].Number != (*chapters)[i - 1].Number;
  }
  return count;
}

void Server::recordEPUB(const scraper::BookMeta& meta,
                        const std::vector<writer::ChapterInfo>& chapters, int fd) {
  auto partial = PartialMD5(fd);
  if (!partial) {
    log_->Warn("EPUB digest failed", {{"slug", meta.Slug}, {"err", partial.error().message()}});
    return;
  }
  std::vector<int64_t> numbers;
  numbers.reserve(chapters.size());
  for (const auto& c : chapters) numbers.push_back(c.Number);
  EPUBDocument doc;
  doc.Slug = meta.Slug;
  doc.Runs = ChapterRuns(numbers);
  doc.Recorded = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // KOReader names a file by its partial MD5, or by the MD5 of its name,
  // which is the download's name in either of its forms.
  std::vector<std::string> digests{*partial, Md5Hex(EpubFileName(meta, false)),
                                   Md5Hex(EpubFileName(meta, true))};
  std::sort(digests.begin(), digests.end());
  digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
  if (auto st = progress_.RecordDocument(digests, doc); !st) {
    log_->Warn("recording an EPUB's digests failed",
               {{"slug", meta.Slug}, {"err", st.error().message()}});
  }
}

void Server::handleBookEPUB(ResponseWriter& w, const Request& r) {
  std::string slug = r.PathValue("slug");
  auto meta = bookOrReply(w, r, slug);
  if (!meta) return;
  // The address names the chapter count, so that a catalogue client sees a
  // grown book as a new file; any other count goes to the current one.
  int64_t count = epubCount(slug);
  if (std::to_string(count) != r.PathValue("count")) {
    std::string to = "/books/" + EscapePathSegment(slug) + "/epub/" + std::to_string(count);
    w.header().Set("Location", to);
    w.header().Set("Cache-Control", "no-cache");
    ReplyError(w, "Found: " + to, 302);
    return;
  }
  EPUBBook book;
  book.Meta = *meta;
  book.Chapters = *library_.ListChapters(slug);
  // The newest file's own time, so that a chapter rewritten under the same
  // heading is a new file too; the library cache keeps it, so that a HEAD
  // of a long book costs no status call per chapter file.
  book.Modified = library_.Facts(slug).Updated;
  if (book.Modified == std::chrono::system_clock::time_point{}) book.Modified = bookTime(*writer_, slug);
  auto cover = writer::FindCover(*writer_, slug);
  std::string etag = epubTag(book, cover);
  w.header().Set("Content-Type", "application/epub+zip");
  w.header().Set("Content-Disposition", EpubContentDisposition(book.Meta));
  if (NotModified(w, r, etag, book.Modified)) return;
  if (r.method == "HEAD") {
    // Answered without building the book: the length is known only from an
    // earlier build of the same book.
    std::lock_guard<std::mutex> l(times_mu_);
    auto it = epub_sizes_.find(slug);
    if (it != epub_sizes_.end() && it->second.first == etag) {
      w.header().Set("Content-Length", std::to_string(it->second.second));
    }
    w.WriteHeader(200);
    return;
  }
  // The build and the download together may take longer than the server's
  // write limit for a large book and a slow reader.
  w.SetWriteDeadline(Clock::now() + kEPUBWriteLimit);
  if (!book.Chapters.empty()) book.Date = writer_->ChapterTime(slug, book.Chapters[0].Number);
  if (!cover) {
    // A book scraped before covers came with the scrape gets its cover now.
    cover = covers_.Get(r.ctx, book.Meta);
    if (cover) {
      etag = epubTag(book, cover);
      w.header().Set("ETag", etag);
    }
  }
  if (cover) {
    // A cover that cannot be read back leaves the book without one.
    if (auto data = writer::ReadFile(cover->Path); data && writer::SniffImage(*data)) {
      auto size = ImageSize(*data);
      book.CoverData = std::move(*data);
      book.CoverType = cover->Type;
      book.CoverWidth = size.first;
      book.CoverHeight = size.second;
    }
  }

  AnonymousFile file;
  if (file.fd() < 0) {
    ReplyFailure(w, *log_, "build EPUB", file.error());
    return;
  }
  auto start = Clock::now();
  auto source = [&](int64_t n) -> Result<std::string> {
    // A reader who went away stops the work.
    if (auto e = r.ctx.Err()) return Fail(*e);
    return writer_->ReadChapter(slug, n);
  };
  if (auto st = WriteEPUB(book, source, file.fd()); !st) {
    if (r.ctx.Done()) return;
    w.header().Del("ETag");
    w.header().Del("Last-Modified");
    ReplyFailure(w, *log_, "build EPUB", Format("%s: %s", slug, st.error().message()));
    return;
  }
  struct stat st;
  if (fstat(file.fd(), &st) != 0 || lseek(file.fd(), 0, SEEK_SET) != 0) {
    w.header().Del("ETag");
    w.header().Del("Last-Modified");
    ReplyFailure(w, *log_, "build EPUB", std::strerror(errno));
    return;
  }
  recordEPUB(book.Meta, book.Chapters, file.fd());
  log_->Info("EPUB built", {{"slug", slug},
                            {"chapters", static_cast<int64_t>(book.Chapters.size())},
                            {"bytes", static_cast<int64_t>(st.st_size)},
                            {"elapsed", Clock::now() - start}});
  {
    std::lock_guard<std::mutex> l(times_mu_);
    epub_sizes_[slug] = {etag, static_cast<int64_t>(st.st_size)};
  }

  w.header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  std::string buf(kStreamChunk, '\0');
  for (;;) {
    ssize_t n = read(file.fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read failure cuts the reply short of its length
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
}

void Server::handleBookCover(ResponseWriter& w, const Request& r) {
  std::string slug = r.PathValue("slug");
  auto meta = writer_->ReadMetadata(slug);
  if (!meta || !*meta) {
    NotFound(w);
    return;
  }
  auto cover = covers_.Get(r.ctx, **meta);
  if (!cover) {
    NotFound(w);
    return;
  }
  auto data = writer::ReadFile(cover->Path);
  if (!data) {
    NotFound(w);
    return;
  }
  w.header().Set("Content-Type", cover->Type.MediaType);
  w.header().Set("Cache-Control", "max-age=86400");
  w.header().Set("X-Content-Type-Options", "nosniff");
  if (NotModified(w, r, EtagOf(*data), std::nullopt)) return;
  w.WriteHeader(200);
  w.Write(*data);
}

void Server::handleBookThumbnail(ResponseWriter& w, const Request& r) {
  std::string slug = r.PathValue("slug");
  auto meta = writer_->ReadMetadata(slug);
  if (!meta || !*meta) {
    NotFound(w);
    return;
  }
  auto thumb = covers_.Thumbnail(r.ctx, **meta);
  if (!thumb) {
    NotFound(w);
    return;
  }
  auto data = writer::ReadFile(thumb->Path);
  if (!data) {
    NotFound(w);
    return;
  }
  w.header().Set("Content-Type", thumb->Type.MediaType);
  w.header().Set("Cache-Control", "max-age=86400");
  w.header().Set("X-Content-Type-Options", "nosniff");
  if (NotModified(w, r, EtagOf(*data), std::nullopt)) return;
  w.WriteHeader(200);
  w.Write(*data);
}

// A strong validator of bytes (64-bit FNV-1a), unquoted.
std::string EtagOf(std::string_view data) { return Hex64(FNV1a(data)); }

// Sets the validators and answers 304 when the request's conditions hold
// them. Returns whether the reply was sent.
bool NotModified(ResponseWriter& w, const Request& r, const std::string& tag,
                 std::optional<std::chrono::system_clock::time_point> modified) {
  Validator v;
  v.etag = EntityTag(tag);
  if (modified) v.last_modified = std::chrono::system_clock::to_time_t(*modified);
  return NotModified(w, r, v);
}

}  // namespace quillery::server
