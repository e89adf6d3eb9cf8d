// A cache of the library's listings in front of a Writer, for the pages that
// list on every request: the home page (every book and its chapter count)
// and the reader (every chapter of a book, for its drawer).
//
// Every call gives exactly what the Writer would give at that moment; the
// cache never shows an older state than the disk holds. Each call checks its
// cached listing against the disk by the status (device, inode, size and
// modification time) of every directory the listing reads: the root, the
// book directory, its vol-* directories and their block directories, and of
// each book's metadata.yaml. It re-reads only what changed, one block
// directory (50 chapters) at a time, so a book being scraped re-reads its
// newest block and nothing else. The library's writer publishes every file
// by a rename into its directory, which changes that directory's status.
//
// Racy timestamps: two changes within one tick of the file system's clock
// (down to two seconds on some file systems) can leave a directory with the
// same modification time. So a directory, or a metadata file, whose
// modification time is not older than the moment of its reading by more
// than Options::racy_window is read again on the next call, until a reading
// finds it clearly older.
//
// Not seen: a chapter file rewritten in place by another program (without a
// rename), since chapter files are not checked one by one; its heading shows
// once its block directory changes otherwise.
//
// Memory: per book its metadata and a few words per directory; chapter lists
// (with their headings) are kept for the most recently listed books up to
// Options::chapter_bytes, the others are read again when asked for. Books
// that disappear from the root are dropped at the next ListBooks; absent
// books are never kept.
//
// Cost: a call that finds nothing changed makes one status call per
// directory (and per metadata file) the listing reads, and allocates next to
// nothing: a book of 3,000 chapters in 60 blocks takes 64 calls, a home page
// of 1,000 books without chapters about 2,000, plus one per block directory
// of their chapters.
//
// Thread-safety: all operations may be called from any number of threads at
// once, while other threads or processes write the library. Checking holds
// locks only to copy shared pointers; refreshing a book holds that book's
// lock, so one call reads what changed while others wait for it and use its
// result. Results are immutable and shared: callers keep them as long as
// they like.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "scraper/novel.h"
#include "writer/writer.h"

namespace quillery::writer {

namespace cache_internal {
struct Book;
struct Tree;
struct Root;
struct Call;
}  // namespace cache_internal

// One book of the home listing: its metadata and the number of chapter files
// (CountChapters) of the slug its metadata names, which is its directory's
// but for a hand-edited or unreadable file.
struct BookListing {
  std::shared_ptr<const scraper::BookMeta> Meta;
  int64_t Downloaded = 0;
};

using ChapterList = std::shared_ptr<const std::vector<ChapterInfo>>;
using BookList = std::shared_ptr<const std::vector<BookListing>>;

class LibraryCache {
 public:
  struct Options {
    // The current time; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> now;
    // How much older than its reading a modification time must be to be
    // trusted (covers two-second timestamps and the kernel's coarse clock).
    std::chrono::nanoseconds racy_window = std::chrono::seconds(3);
    // Bytes of chapter lists kept (an estimate of their memory).
    size_t chapter_bytes = size_t{64} << 20;
  };

  // Counters for tests and benchmarks, since the cache was built.
  struct Stats {
    uint64_t calls = 0;          // operations served
    uint64_t stat_calls = 0;     // open, fstat and fstatat calls for checking
    uint64_t dirs_listed = 0;    // directories read
    uint64_t headings_read = 0;  // chapter files read
    uint64_t metadata_read = 0;  // metadata files read
    size_t books = 0;            // books kept
    size_t chapter_bytes = 0;    // estimated bytes of the chapter lists kept
  };

  explicit LibraryCache(std::shared_ptr<const Writer> writer);
  LibraryCache(std::shared_ptr<const Writer> writer, Options options);
  ~LibraryCache();
  LibraryCache(const LibraryCache&) = delete;
  LibraryCache& operator=(const LibraryCache&) = delete;

  // Writer::ListChapters.
  ChapterList ListChapters(const std::string& slug);
  // Writer::CountChapters.
  int64_t CountChapters(const std::string& slug);
  // Writer::ListBooks, each book with its CountChapters; the same error.
  Result<BookList> ListBooks();

  Stats stats() const;

 private:
  using Book = cache_internal::Book;
  using Root = cache_internal::Root;
  using Call = cache_internal::Call;

  Call begin() const;
  void end(const Call& call);
  std::shared_ptr<Book> findBook(const std::string& slug);
  std::shared_ptr<Book> keepBook(const std::string& slug, std::shared_ptr<Book> fresh);
  void dropBook(const std::string& slug);
  int64_t countOf(Call& call, const std::string& slug);
  // Refreshes what of the book does not hold; parent and path name the book
  // directory, meta whether its metadata is wanted too (and then its tree
  // only when it has metadata).
  // Returns the book's tree as refreshed.
  std::shared_ptr<const cache_internal::Tree> refresh(Call& call, Book& b, int parent,
                                                      const char* path, bool rows, bool meta);
  void evict(const Book* keep);

  const std::shared_ptr<const Writer> writer_;
  const Options options_;

  mutable std::mutex books_mu_;  // guards books_
  std::unordered_map<std::string, std::shared_ptr<Book>> books_;

  std::mutex root_mu_;  // guards root_ (copy and replace only)
  std::shared_ptr<const Root> root_;

  std::atomic<size_t> chapter_bytes_{0};
  std::mutex evict_mu_;
  mutable std::atomic<uint64_t> calls_{0}, stat_calls_{0}, dirs_listed_{0}, headings_read_{0},
      metadata_read_{0};
};

}  // namespace quillery::writer
