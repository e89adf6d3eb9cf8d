// What the pages read of the library, and the rendered pieces of pages kept
// between requests.
//
// Library gives the books with their chapter counts and a book's chapter
// list, never older than the disk (writer::LibraryCache checks the disk on
// every call). A listing that has not changed since the last call is the
// same shared object, so the pieces rendered from it can be kept by that
// identity (PageCache): an unchanged 3,000-chapter drawer is rendered once,
// not on every page view.
//
// Catalogue feeds are kept the same way, by address and listing, with what
// else they read.
//
// Both are safe to use from any number of request threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "scraper/novel.h"
#include "writer/library_cache.h"
#include "writer/writer.h"

namespace quillery::server {

using LibraryBooks = std::vector<writer::BookListing>;
using ChapterList = std::vector<writer::ChapterInfo>;

class Library {
 public:
  explicit Library(std::shared_ptr<const writer::Writer> w);

  // Every book by title, with its chapter count.
  Result<std::shared_ptr<const LibraryBooks>> ListBooks() const;
  // The book's chapters by number; empty for a book without chapters.
  std::shared_ptr<const ChapterList> ListChapters(const std::string& slug) const;
  // The book's newest chapter time, chapter numbers and cover, as a listing
  // shows them (writer::LibraryCache::Facts).
  writer::BookListing Facts(const std::string& slug) const;

 private:
  // Shared by every request; thread-safe.
  const std::unique_ptr<writer::LibraryCache> cache_;
};

// The home page in both its forms: for htmx (the title tag and the
// fragment) and whole.
struct HomePage {
  std::string htmx;
  std::string page;
};

// A book's drawer: every chapter's entry, one after the other in text;
// entry i is text[starts[i], starts[i + 1]).
struct DrawerText {
  std::string text;
  std::vector<size_t> starts;  // one more than the entries
};

// A rendered catalogue feed with its validators.
struct KeptFeed {
  std::string body;
  std::string etag;  // unquoted, of the body
  std::optional<std::chrono::system_clock::time_point> modified;
};

class PageCache {
 public:
  // The piece rendered from listing, rendering it when listing is not the
  // one the kept piece was rendered from.
  std::shared_ptr<const HomePage> Home(const std::shared_ptr<const LibraryBooks>& listing,
                                       const std::function<HomePage()>& render);
  std::shared_ptr<const DrawerText> Drawer(const std::string& slug,
                                          const std::shared_ptr<const ChapterList>& listing,
                                          const std::function<DrawerText()>& render);
  // The feed kept for key (the feed's address, query and the origin it was
  // reached at), rendering it when listing, or basis (what else the feed is
  // made of, e.g. the status of a file it reads), is not what the kept one
  // was rendered from. A warm request then renders nothing.
  std::shared_ptr<const KeptFeed> Feed(const std::string& key,
                                       const std::shared_ptr<const LibraryBooks>& listing,
                                       const std::string& basis,
                                       const std::function<KeptFeed()>& render);

 private:
  // Drawers of this many books are kept; beyond it the oldest goes.
  static constexpr size_t kMaxDrawers = 64;

  std::mutex mu_;
  std::shared_ptr<const LibraryBooks> home_listing_;
  std::shared_ptr<const HomePage> home_;
  struct DrawerEntry {
    std::shared_ptr<const ChapterList> listing;
    std::shared_ptr<const DrawerText> entries;
    uint64_t used = 0;
  };
  std::map<std::string, DrawerEntry> drawers_;
  // Feeds of this many addresses are kept; beyond it the least used goes.
  static constexpr size_t kMaxFeeds = 256;
  struct FeedEntry {
    std::shared_ptr<const LibraryBooks> listing;
    std::string basis;
    std::shared_ptr<const KeptFeed> feed;
    uint64_t used = 0;
  };
  std::unordered_map<std::string, FeedEntry> feeds_;
  uint64_t clock_ = 0;
};

}  // namespace quillery::server
