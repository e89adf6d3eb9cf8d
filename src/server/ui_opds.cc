// The OPDS catalogue for e-reader apps: its start, the acquisition feeds by
// title, update and ranking, and the search with its description.
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "export/opds.h"
#include "http/reply.h"
#include "server/server.h"
#include "server/ui_export.h"
#include "writer/files.h"
#include "writer/update_history.h"
#include "writer/writer.h"

namespace quillery::server {

using http::Request;
using http::ResponseWriter;
using exports::OPDSBook;
using exports::OPDSFeed;
using exports::kOPDSAcquisitionType;
using exports::kOPDSNavigationType;
using exports::kOPDSPageSize;
using exports::kOpenSearchType;
using exports::OpdsAcquisitionFeed;
using exports::OpdsMatches;
using exports::OpdsOpenSearch;
using exports::OpdsPages;
using exports::OpdsRoot;

namespace {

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

void writeFeed(ResponseWriter& w, const Request& r, std::string_view type, const std::string& body,
               std::optional<std::chrono::system_clock::time_point> modified = std::nullopt) {
  w.header().Set("Content-Type", std::string(type));
  // Clients check again each time, and a feed that has not changed costs
  // them one short reply.
  w.header().Set("Cache-Control", "no-cache");
  if (NotModified(w, r, EtagOf(body), modified)) return;
  w.WriteHeader(200);
  w.Write(body);
}

// A kept feed as it is: its compressed forms are made once and kept with it.
void sendFeed(ResponseWriter& w, const Request& r, std::string_view type,
              std::shared_ptr<const KeptFeed> feed) {
  w.header().Set("Content-Type", std::string(type));
  w.header().Set("Cache-Control", "no-cache");
  if (NotModified(w, r, feed->etag, feed->modified)) return;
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
  writeFeed(w, r, kOPDSNavigationType, OpdsRoot(origin(r), updated));
}

// One page of an acquisition feed over books in the order given.
KeptFeed Server::opdsPage(const Request& r, OPDSFeed feed,
                          const std::vector<const writer::BookListing*>& books) const {
  feed.Origin = origin(r);
  feed.Page = pageParam(r);
  feed.Total = static_cast<int64_t>(books.size());
  // Compared in pages, so a huge page number cannot overflow.
  if (feed.Page <= OpdsPages(feed.Total)) {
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
  out.body = OpdsAcquisitionFeed(feed);
  out.etag = EtagOf(out.body);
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
      h += sep + "genre=" + EscapePathSegment(g);
      sep = "&";
    }
    if (!s.empty()) h += sep + "status=" + EscapePathSegment(s);
    return h;
  };
  std::string title = "All books";
  if (!genre.empty()) title += " \u00b7 " + genre;
  if (!status.empty()) title += " \u00b7 " + status;
  OPDSFeed feed = feedOf("urn:quillery:opds:books", title, href(genre, status));
  if (!genre.empty() || !status.empty()) {
    feed.ID = "urn:quillery:opds:books:" + EscapePathSegment(genre) + ":" + EscapePathSegment(status);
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
      if (OpdsMatches(*b->Meta, q)) books.push_back(b);
    }
    OPDSFeed f = feedOf("urn:quillery:opds:search:" + EscapePathSegment(q), "Search: " + q,
                        "/opds/search?q=" + EscapePathSegment(q));
    return opdsPage(r, std::move(f), books);
  });
  sendFeed(w, r, kOPDSAcquisitionType, std::move(feed));
}

void Server::handleOPDSSearchDescription(ResponseWriter& w, const Request& r) {
  writeFeed(w, r, kOpenSearchType, OpdsOpenSearch(origin(r)));
}

}  // namespace quillery::server
