// Taking books elsewhere: the EPUB download, the kept cover and the OPDS
// catalogue for e-reader apps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/text.h"
#include "server/epub.h"
#include "server/kosync.h"
#include "server/opds.h"
#include "server/reply.h"
#include "server/server.h"
#include "server/validator.h"
#include "writer/files.h"

namespace quillery::server {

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

// The books' metadata in an order stable across requests, so that paging
// sees every book once: the library's order by title, then the slug.
std::vector<scraper::BookMeta> byTitle(const LibraryBooks& listing) {
  std::vector<scraper::BookMeta> books;
  books.reserve(listing.size());
  for (const auto& b : listing) books.push_back(*b.Meta);
  std::stable_sort(books.begin(), books.end(),
                   [](const scraper::BookMeta& a, const scraper::BookMeta& b) {
                     if (a.Title != b.Title) return a.Title < b.Title;
                     return a.Slug < b.Slug;
                   });
  return books;
}

int64_t pageParam(const Request& r) {
  if (r.query.Has("page")) {
    if (auto p = ParsePositive(r.query.Get("page"))) return *p;
  }
  return 1;
}

OPDSFeed feedOf(std::string id, std::string title, std::string base) {
  OPDSFeed f;
  f.ID = std::move(id);
  f.Title = std::move(title);
  f.Base = std::move(base);
  return f;
}

void writeFeed(ResponseWriter& w, std::string_view type, const std::string& body) {
  w.header().Set("Content-Type", std::string(type));
  w.WriteHeader(200);
  w.Write(body);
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
  auto partial = partialMD5(fd);
  if (!partial) {
    log_->Warn("EPUB digest failed", {{"slug", meta.Slug}, {"err", partial.error().message()}});
    return;
  }
  std::vector<int64_t> numbers;
  numbers.reserve(chapters.size());
  for (const auto& c : chapters) numbers.push_back(c.Number);
  EPUBDocument doc;
  doc.Slug = meta.Slug;
  doc.Runs = chapterRuns(numbers);
  doc.Recorded = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // KOReader names a file by its partial MD5, or by the MD5 of its name,
  // which is the download's name in either of its forms.
  std::vector<std::string> digests{*partial, md5Hex(epubFileName(meta, false)),
                                   md5Hex(epubFileName(meta, true))};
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
    std::string to = "/books/" + escapePathSegment(slug) + "/epub/" + std::to_string(count);
    w.header().Set("Location", to);
    w.header().Set("Cache-Control", "no-cache");
    ReplyError(w, "Found: " + to, 302);
    return;
  }
  // The file follows the chapters and the metadata: their newest times and
  // the count validate a copy the client has, without building it again.
  {
    auto ns = [](std::optional<std::chrono::system_clock::time_point> t) -> int64_t {
      return t ? std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count()
               : 0;
    };
    int64_t chapters_ns = ns(writer::NewestChapterTime(*writer_, slug));
    int64_t meta_ns = ns(writer::MetadataTime(*writer_, slug));
    Validator v{entityTag(Format("epub-%d-%d-%d", count, chapters_ns, meta_ns)),
                std::max(chapters_ns, meta_ns) / 1000000000};
    if (NotModified(w, r, v)) return;
  }
  // The build and the download together may take longer than the server's
  // write limit for a large book and a slow reader.
  w.SetWriteDeadline(Clock::now() + kEPUBWriteLimit);
  EPUBBook book;
  book.Meta = *meta;
  book.Chapters = *library_.ListChapters(slug);
  book.Modified = bookTime(*writer_, slug);
  if (!book.Chapters.empty()) book.Date = writer_->ChapterTime(slug, book.Chapters[0].Number);
  if (auto cover = covers_.Get(r.ctx, book.Meta)) {
    // A cover that cannot be read back leaves the book without one.
    if (auto data = writer::ReadFile(cover->Path); data && writer::SniffImage(*data)) {
      book.CoverData = std::move(*data);
      book.CoverType = cover->Type;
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
  if (auto st = writeEPUB(book, source, file.fd()); !st) {
    if (r.ctx.Done()) return;
    ReplyFailure(w, *log_, "build EPUB", Format("%s: %s", slug, st.error().message()));
    return;
  }
  struct stat st;
  if (fstat(file.fd(), &st) != 0 || lseek(file.fd(), 0, SEEK_SET) != 0) {
    ReplyFailure(w, *log_, "build EPUB", std::strerror(errno));
    return;
  }
  recordEPUB(book.Meta, book.Chapters, file.fd());
  log_->Info("EPUB built", {{"slug", slug},
                            {"chapters", static_cast<int64_t>(book.Chapters.size())},
                            {"bytes", static_cast<int64_t>(st.st_size)},
                            {"elapsed", Clock::now() - start}});

  w.header().Set("Content-Type", "application/epub+zip");
  w.header().Set("Content-Disposition", epubContentDisposition(book.Meta));
  w.header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  if (r.method == "HEAD") return;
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
  w.WriteHeader(200);
  w.Write(*data);
}

OPDSBook Server::opdsBook(const scraper::BookMeta& meta) const {
  OPDSBook b;
  b.Meta = meta;
  b.Updated = bookTime(*writer_, meta.Slug);
  b.Chapters = epubCount(meta.Slug);
  if (auto kept = writer::FindCover(*writer_, meta.Slug)) {
    b.HasCover = true;
    b.CoverType = kept->Type.MediaType;
  } else {
    b.HasCover = !coverURL(meta).empty();
  }
  return b;
}

void Server::handleOPDSRoot(ResponseWriter& w, const Request&) {
  // The start names only the feeds; finding the library's newest file for
  // its date would cost a look at every chapter file.
  writeFeed(w, kOPDSNavigationType, opdsRoot(std::chrono::system_clock::now()));
}

// One page of an acquisition feed over books in the order given.
void Server::opdsPage(ResponseWriter& w, const Request& r, OPDSFeed feed,
                      const std::vector<scraper::BookMeta>& books) {
  feed.Page = pageParam(r);
  feed.Total = static_cast<int64_t>(books.size());
  // Compared in pages, so a huge page number cannot overflow.
  if (feed.Page <= opdsPages(feed.Total)) {
    size_t from = static_cast<size_t>(feed.Page - 1) * kOPDSPageSize;
    size_t to = std::min(books.size(), from + kOPDSPageSize);
    for (size_t i = from; i < to; ++i) feed.Books.push_back(opdsBook(books[i]));
  }
  feed.Updated = std::chrono::system_clock::time_point{};
  for (const auto& b : feed.Books) feed.Updated = std::max(feed.Updated, b.Updated);
  if (feed.Books.empty()) feed.Updated = std::chrono::system_clock::now();
  writeFeed(w, kOPDSAcquisitionType, opdsAcquisitionFeed(feed));
}

void Server::handleOPDSBooks(ResponseWriter& w, const Request& r) {
  auto listing = library_.ListBooks();
  if (!listing) {
    ReplyFailure(w, *log_, "list books", listing.error().message());
    return;
  }
  opdsPage(w, r, feedOf("urn:quillery:opds:books", "All books", "/opds/books"), byTitle(**listing));
}

void Server::handleOPDSRecent(ResponseWriter& w, const Request& r) {
  auto listing = library_.ListBooks();
  if (!listing) {
    ReplyFailure(w, *log_, "list books", listing.error().message());
    return;
  }
  // The order of the home page's "last updated".
  auto books = byTitle(**listing);
  auto times = bookUpdateTimes(books);
  std::vector<std::pair<std::chrono::system_clock::time_point, scraper::BookMeta>> timed;
  for (auto& m : books) {
    auto it = times.find(m.Slug);
    auto t = it != times.end() ? it->second : bookTime(*writer_, m.Slug);
    timed.emplace_back(t, std::move(m));
  }
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<scraper::BookMeta> metas;
  metas.reserve(timed.size());
  for (auto& t : timed) metas.push_back(std::move(t.second));
  opdsPage(w, r, feedOf("urn:quillery:opds:recent", "Recently updated", "/opds/recent"), metas);
}

void Server::handleOPDSSearch(ResponseWriter& w, const Request& r) {
  std::string q = r.query.Get("q");
  auto listing = library_.ListBooks();
  if (!listing) {
    ReplyFailure(w, *log_, "list books", listing.error().message());
    return;
  }
  std::vector<scraper::BookMeta> metas;
  for (auto& m : byTitle(**listing)) {
    if (opdsMatches(m, q)) metas.push_back(std::move(m));
  }
  OPDSFeed feed = feedOf("urn:quillery:opds:search:" + escapePathSegment(q), "Search: " + q,
                         "/opds/search?q=" + escapePathSegment(q));
  opdsPage(w, r, std::move(feed), metas);
}

void Server::handleOPDSSearchDescription(ResponseWriter& w, const Request& r) {
  std::string host = r.header.Get("Host");
  // The template must be absolute; a request without a Host names this
  // server by the address it listens on.
  if (host.empty()) host = "localhost";
  writeFeed(w, kOpenSearchType, opdsOpenSearch("http://" + host));
}

}  // namespace quillery::server
