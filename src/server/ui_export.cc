// Taking books elsewhere: the EPUB download, the kept cover and the OPDS
// catalogue for e-reader apps.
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
#include "export/opds.h"
#include "http/reply.h"
#include "server/server.h"
#include "http/validator.h"
#include "writer/book_files.h"
#include "writer/files.h"
#include "writer/update_history.h"
#include "writer/writer.h"

namespace quillery::server {

using http::NotFound;
using http::NotModified;
using http::ReplyError;
using http::ReplyFailure;
using http::Request;
using http::ResponseWriter;
using http::Validator;
using http::entityTag;
using exports::EPUBBook;
using exports::OPDSBook;
using exports::OPDSFeed;
using exports::epubContentDisposition;
using exports::epubFileName;
using exports::kOPDSAcquisitionType;
using exports::kOPDSNavigationType;
using exports::kOPDSPageSize;
using exports::kOpenSearchType;
using exports::opdsAcquisitionFeed;
using exports::opdsMatches;
using exports::opdsOpenSearch;
using exports::opdsPages;
using exports::opdsRoot;
using exports::writeEPUB;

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

// A strong validator of bytes (64-bit FNV-1a), unquoted.
std::string etagOf(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Sets the validators and answers 304 when the request's conditions hold
// them. Returns whether the reply was sent.
bool notModified(ResponseWriter& w, const Request& r, const std::string& tag,
                 std::optional<std::chrono::system_clock::time_point> modified) {
  Validator v;
  v.etag = entityTag(tag);
  if (modified) v.last_modified = std::chrono::system_clock::to_time_t(*modified);
  return NotModified(w, r, v);
}

void writeFeed(ResponseWriter& w, const Request& r, std::string_view type, const std::string& body,
               std::optional<std::chrono::system_clock::time_point> modified = std::nullopt) {
  w.header().Set("Content-Type", std::string(type));
  // Clients check again each time, and a feed that has not changed costs
  // them one short reply.
  w.header().Set("Cache-Control", "no-cache");
  if (notModified(w, r, etagOf(body), modified)) return;
  w.WriteHeader(200);
  w.Write(body);
}

// A kept feed as it is: its compressed forms are made once and kept with it.
void sendFeed(ResponseWriter& w, const Request& r, std::string_view type,
              std::shared_ptr<const KeptFeed> feed) {
  w.header().Set("Content-Type", std::string(type));
  w.header().Set("Cache-Control", "no-cache");
  if (notModified(w, r, feed->etag, feed->modified)) return;
  std::string_view body = feed->body;
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.WriteKept(std::move(feed), std::span<const std::string_view>(&body, 1));
}

// What a feed reads of a file beside the listing, as a key part: its size
// and modification time, or "-" when there is none. The library's files are
// replaced by renames, so a change shows here.
std::string fileBasis(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "-";
  return Format("%d:%d:%d.%d", static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec));
}

// The key of a kept feed: its name, the origin its addresses are built
// from, and the parameters it was asked with.
std::string feedKey(std::string_view name, std::string_view origin,
                    std::initializer_list<std::string_view> params) {
  std::string k(name);
  k += '\n';
  k += origin;
  for (auto p : params) {
    k += '\n';
    k += p;
  }
  return k;
}

// A book's update time as the feeds show it.
std::chrono::system_clock::time_point listedTime(const writer::BookListing& b) {
  if (b.Updated != std::chrono::system_clock::time_point{}) return b.Updated;
  return std::chrono::system_clock::now();  // neither chapters nor a readable metadata file
}

}  // namespace

std::string Server::origin(const Request& r) const {
  std::string scheme = "http";
  std::string host = r.header.Get("Host");
  // Behind a reverse proxy the client's own address is in the forwarded
  // fields, which count by the rule the access checks follow.
  Forwarded fwd = ForwardedFields(r, opts_.trust_proxy);
  if (!fwd.scheme.empty()) scheme = fwd.scheme;
  if (!fwd.host.empty()) host = fwd.host;
  if (!PlainHost(host)) host = "localhost";
  return scheme + "://" + host;
}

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
  return etagOf(key);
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
  w.header().Set("Content-Disposition", epubContentDisposition(book.Meta));
  if (notModified(w, r, etag, book.Modified)) return;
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
      auto size = imageSize(*data);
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
  if (auto st = writeEPUB(book, source, file.fd()); !st) {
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
  if (notModified(w, r, etagOf(*data), std::nullopt)) return;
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
  if (notModified(w, r, etagOf(*data), std::nullopt)) return;
  w.WriteHeader(200);
  w.Write(*data);
}

OPDSBook Server::opdsBook(const writer::BookListing& listing) const {
  // All from the listing: a feed page reads no chapter file and no cover.
  OPDSBook b;
  b.Meta = *listing.Meta;
  b.Updated = listedTime(listing);
  // Only a kept cover is advertised: one that failed to come is not there.
  if (auto type = writer::CoverNameType(listing.Cover)) b.CoverType = type->MediaType;
  b.Chapters = listing.Numbers >= 0 ? listing.Numbers : epubCount(b.Meta.Slug);
  return b;
}

void Server::handleOPDSRoot(ResponseWriter& w, const Request& r) {
  auto listing = library_.ListBooks();
  auto updated = std::chrono::system_clock::time_point{};
  if (listing) {
    for (const auto& b : **listing) updated = std::max(updated, listedTime(b));
  }
  writeFeed(w, r, kOPDSNavigationType, opdsRoot(origin(r), updated));
}

// One page of an acquisition feed over books in the order given.
KeptFeed Server::opdsPage(const Request& r, OPDSFeed feed,
                          const std::vector<const writer::BookListing*>& books) const {
  feed.Origin = origin(r);
  feed.Page = pageParam(r);
  feed.Total = static_cast<int64_t>(books.size());
  // Compared in pages, so a huge page number cannot overflow.
  if (feed.Page <= opdsPages(feed.Total)) {
    size_t from = static_cast<size_t>(feed.Page - 1) * kOPDSPageSize;
    size_t to = std::min(books.size(), from + kOPDSPageSize);
    for (size_t i = from; i < to; ++i) feed.Books.push_back(opdsBook(*books[i]));
  }
  feed.Updated = std::chrono::system_clock::time_point{};
  KeptFeed out;
  for (const auto& b : feed.Books) feed.Updated = std::max(feed.Updated, b.Updated);
  // An empty page has no date of its own; a fixed one keeps its validator.
  // Last-Modified only stands beside the body's own validator: a feed also
  // changes with metadata, which no chapter time shows.
  if (!feed.Books.empty()) out.modified = feed.Updated;
  out.body = opdsAcquisitionFeed(feed);
  out.etag = etagOf(out.body);
  return out;
}

namespace {

// The books in an order stable across requests, so that paging sees every
// book once: by title, then the slug.
std::vector<const writer::BookListing*> byTitle(const LibraryBooks& listing) {
  std::vector<const writer::BookListing*> books;
  books.reserve(listing.size());
  for (const auto& b : listing) books.push_back(&b);
  std::stable_sort(books.begin(), books.end(), [](const auto* a, const auto* b) {
    if (a->Meta->Title != b->Meta->Title) return a->Meta->Title < b->Meta->Title;
    return a->Meta->Slug < b->Meta->Slug;
  });
  return books;
}

bool hasGenre(const scraper::BookMeta& m, std::string_view genre) {
  for (const auto& g : m.Genres) {
    if (TrimSpace(g) == genre) return true;
  }
  return false;
}

}  // namespace

void Server::handleOPDSBooks(ResponseWriter& w, const Request& r) {
  auto listing = library_.ListBooks();
  if (!listing) {
    ReplyFailure(w, *log_, "list books", listing.error().message());
    return;
  }
  std::string genre(TrimSpace(r.query.Get("genre")));
  std::string status(TrimSpace(r.query.Get("status")));
  std::string key = feedKey("books", origin(r), {genre, status, std::to_string(pageParam(r))});
  auto feed = page_cache_.Feed(key, *listing, "", [&] { return opdsBooks(r, **listing, genre, status); });
  sendFeed(w, r, kOPDSAcquisitionType, std::move(feed));
}

KeptFeed Server::opdsBooks(const Request& r, const LibraryBooks& listing, const std::string& genre,
                           const std::string& status) const {
  auto all = byTitle(listing);
  std::vector<const writer::BookListing*> books;
  // Each facet's count is of the books the other facet group leaves.
  std::map<std::string, int64_t> genres, statuses;
  for (const auto* b : all) {
    const auto& m = *b->Meta;
    bool genre_ok = genre.empty() || hasGenre(m, genre);
    std::string_view st = TrimSpace(m.Status);
    bool status_ok = status.empty() || st == status;
    if (status_ok) {
      std::set<std::string_view> seen;
      for (const auto& g : m.Genres) {
        std::string_view t = TrimSpace(g);
        if (!t.empty() && seen.insert(t).second) ++genres[std::string(t)];
      }
    }
    if (genre_ok && !st.empty()) ++statuses[std::string(st)];
    if (genre_ok && status_ok) books.push_back(b);
  }
  auto href = [](std::string_view g, std::string_view s) {
    std::string h = "/opds/books";
    std::string sep = "?";
    if (!g.empty()) {
      h += sep + "genre=" + escapePathSegment(g);
      sep = "&";
    }
    if (!s.empty()) h += sep + "status=" + escapePathSegment(s);
    return h;
  };
  std::string title = "All books";
  if (!genre.empty()) title += " \u00b7 " + genre;
  if (!status.empty()) title += " \u00b7 " + status;
  OPDSFeed feed = feedOf("urn:quillery:opds:books", title, href(genre, status));
  if (!genre.empty() || !status.empty()) {
    feed.ID = "urn:quillery:opds:books:" + escapePathSegment(genre) + ":" + escapePathSegment(status);
  }
  for (const auto& [g, n] : genres) {
    // Choosing the active genre again clears it.
    feed.Facets.push_back({"Genre", g, href(g == genre ? "" : g, status), n, g == genre});
  }
  for (const auto& [st, n] : statuses) {
    feed.Facets.push_back({"Status", st, href(genre, st == status ? "" : st), n, st == status});
  }
  return opdsPage(r, std::move(feed), books);
}

void Server::handleOPDSRecent(ResponseWriter& w, const Request& r) {
  auto listing = library_.ListBooks();
  if (!listing) {
    ReplyFailure(w, *log_, "list books", listing.error().message());
    return;
  }
  std::string key = feedKey("recent", origin(r), {std::to_string(pageParam(r))});
  // The order reads the update history too.
  std::string basis = fileBasis(writer::UpdateHistoryPath(writer_->root()));
  auto feed = page_cache_.Feed(key, *listing, basis, [&] {
    // The order of the home page's "last updated": the newest chapter file,
    // or when a check last brought chapters if that is later.
    auto history = writer::ReadUpdateHistory(writer_->root());
    std::vector<std::pair<std::chrono::system_clock::time_point, const writer::BookListing*>>
        timed;
    for (const auto* b : byTitle(**listing)) {
      auto t = listedTime(*b);
      if (history) {
        if (auto it = history->Updated.find(b->Meta->Slug); it != history->Updated.end()) {
          t = std::max(t, std::chrono::system_clock::time_point(std::chrono::seconds(it->second)));
        }
      }
      timed.emplace_back(t, b);
    }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const writer::BookListing*> books;
    books.reserve(timed.size());
    for (auto& t : timed) books.push_back(t.second);
    return opdsPage(r, feedOf("urn:quillery:opds:recent", "Recently updated", "/opds/recent"),
                    books);
  });
  sendFeed(w, r, kOPDSAcquisitionType, std::move(feed));
}

void Server::handleOPDSPopular(ResponseWriter& w, const Request& r) {
  auto listing = library_.ListBooks();
  if (!listing) {
    ReplyFailure(w, *log_, "list books", listing.error().message());
    return;
  }
  std::string key = feedKey("popular", origin(r), {std::to_string(pageParam(r))});
  std::string basis = "-";
  if (auto info = writer_->RankingFileInfo()) {
    basis = Format("%d:%d", info->Size,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(
                       info->ModTime.time_since_epoch())
                       .count());
  }
  auto feed = page_cache_.Feed(key, *listing, basis, [&] {
    // The stored ranking's order, of the books the library holds.
    std::map<std::string, const writer::BookListing*> held;
    for (const auto& b : **listing) held.emplace(b.Meta->Slug, &b);
    std::vector<const writer::BookListing*> books;
    if (auto items = writer_->ReadRankingItems()) {
      std::vector<writer::RankingItem> ranked = *items;
      std::stable_sort(ranked.begin(), ranked.end(),
                       [](const auto& a, const auto& b) { return a.Rank < b.Rank; });
      std::set<std::string> seen;
      for (const auto& it : ranked) {
        auto found = held.find(it.Slug);
        if (found != held.end() && seen.insert(it.Slug).second) books.push_back(found->second);
      }
    }
    return opdsPage(r, feedOf("urn:quillery:opds:popular", "Popular", "/opds/popular"), books);
  });
  sendFeed(w, r, kOPDSAcquisitionType, std::move(feed));
}

void Server::handleOPDSSearch(ResponseWriter& w, const Request& r) {
  std::string q = r.query.Get("q");
  auto listing = library_.ListBooks();
  if (!listing) {
    ReplyFailure(w, *log_, "list books", listing.error().message());
    return;
  }
  std::string key = feedKey("search", origin(r), {q, std::to_string(pageParam(r))});
  auto feed = page_cache_.Feed(key, *listing, "", [&] {
    std::vector<const writer::BookListing*> books;
    for (const auto* b : byTitle(**listing)) {
      if (opdsMatches(*b->Meta, q)) books.push_back(b);
    }
    OPDSFeed f = feedOf("urn:quillery:opds:search:" + escapePathSegment(q), "Search: " + q,
                        "/opds/search?q=" + escapePathSegment(q));
    return opdsPage(r, std::move(f), books);
  });
  sendFeed(w, r, kOPDSAcquisitionType, std::move(feed));
}

void Server::handleOPDSSearchDescription(ResponseWriter& w, const Request& r) {
  writeFeed(w, r, kOpenSearchType, opdsOpenSearch(origin(r)));
}

}  // namespace quillery::server
