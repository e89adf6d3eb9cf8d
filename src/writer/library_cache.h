// A cache of the library's listings in front of a Writer, for the pages that
// list on every request: the home page (every book and its chapter count)
// and the reader (every chapter of a book, for its drawer).
//
// Every call gives exactly what the Writer would give at that moment; the
// cache never shows an older state than the disk holds. A listing reads the
// root, the book directory, its vol-* directories and their block
// directories, and each book's metadata.yaml. The cache watches each of
// these directories with inotify (added before the directory is read), and
// every call first applies the events queued since the last one: each marks
// changed exactly what it names (a block, a book's volume list, its
// metadata, the book list; see library_watch.h), and the call re-reads only
// that, one block directory (50 chapters) at a time. A chapter rewritten in
// place, without a rename, is seen too: its block is read again.
//
// Status checks instead of watches: where a directory cannot be watched
// (inotify unavailable, the system's limit of watches reached, a directory
// that cannot be read, or a file system on which inotify does not see the
// changes of other hosts: NFS, SMB/CIFS, FUSE, 9p, Ceph, AFS, Coda, NCP,
// OCFS2, GFS2, Lustre, OrangeFS, GPFS, PanFS, BeeGFS, VirtualBox shared
// folders; overlay and bind mounts are watched, as changes made through any
// local mount reach inotify), that directory, or a metadata file in it, or
// a book directory reached through a symbolic link, is checked on every
// call by its status (device, inode, size and modification time), which a
// rename into the directory changes; the library's writer publishes every
// file by such a rename. A chapter rewritten in place in a directory checked
// so is not seen until its block directory changes otherwise.
//
// Racy timestamps: two changes within one tick of the file system's clock
// (down to two seconds on some file systems) can leave a directory with the
// same modification time. So a status-checked directory, or metadata file,
// whose modification time is not older than the moment of its reading by
// more than Options::racy_window is read again on the next call, until a
// reading finds it clearly older. Watched entries need no such rule: a
// change after the watch was added is an event.
//
// Memory: per book its metadata and a few words per directory, and per
// watched directory a watch (about 200 bytes here and a kernel watch, which
// keeps the directory's inode in memory); chapter lists (with their
// headings) are kept for the most recently listed books up to
// Options::chapter_bytes, the others are read again when asked for. Books
// that disappear from the root are dropped at the next ListBooks, with their
// watches; absent books are never kept, nor watched.
//
// Cost: a call that finds nothing changed makes one read() of the inotify
// descriptor (none when a concurrent call's reading covers it), one status
// call of the root's path (the watches follow directories, not names, so a
// renamed ancestor of the root would go unseen), and a few lookups; it
// allocates nothing. The first listing after an event checks each book with
// a few lookups and re-reads what the events named. Status-checked
// directories cost one status call each per call: a book of 3,000 chapters
// in 60 blocks takes 64 calls, a home page of 1,000 books without chapters
// about 2,000, plus one per block directory of their chapters.
//
// Thread-safety: all operations may be called from any number of threads at
// once, while other threads or processes write the library. Checking holds
// locks only to copy shared pointers; refreshing a book holds that book's
// lock, so one call reads what changed while others wait for it and use its
// result. Events are read and applied under one lock, which the adding of
// watches takes too. Results are immutable and shared: callers keep them as
// long as they like.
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
class Watcher;
}  // namespace cache_internal

// One book of the home listing: its metadata and what the listing knows of
// the chapter files of the slug its metadata names (which is its directory's
// but for a hand-edited or unreadable file), so that a page of many books
// reads no chapter file.
struct BookListing {
  std::shared_ptr<const scraper::BookMeta> Meta;
  int64_t Downloaded = 0;  // chapter files (CountChapters)
  // Distinct chapter numbers among them: the chapters of the book's EPUB.
  // -1 when the same number may be in two volumes; then it is to be counted
  // from the chapter list.
  int64_t Numbers = 0;
  // The newest chapter file's modification time; for a book without
  // chapter files, its metadata file's.
  std::chrono::system_clock::time_point Updated;
  // The kept cover's file name in the book directory ("cover.jpg"), "" for
  // none.
  std::string Cover;

  bool operator==(const BookListing&) const = default;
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
    // Whether directories are watched (inotify); when false, every entry is
    // checked by its status on every call.
    bool watch = true;
    // Tests only: status checks find every entry unchanged and none racy, so
    // that changes are seen through the watches alone.
    bool status_blind_for_testing = false;
    // Tests only: adding a watch fails, as at the system's limit, once this
    // many kernel watches are held; negative for no such limit.
    int watch_limit_for_testing = -1;
  };

  // Counters for tests and benchmarks, since the cache was built.
  struct Stats {
    uint64_t calls = 0;           // operations served
    uint64_t stat_calls = 0;      // open, fstat and fstatat calls for checking
    uint64_t dirs_listed = 0;     // directories read
    uint64_t headings_read = 0;   // chapter files read
    uint64_t metadata_read = 0;   // metadata files read
    size_t books = 0;             // books kept
    size_t chapter_bytes = 0;     // estimated bytes of the chapter lists kept
    size_t watches = 0;           // kernel watches held
    uint64_t watch_reads = 0;     // read() calls on the inotify descriptor
    uint64_t watch_adds = 0;      // inotify_add_watch calls
    uint64_t watch_failures = 0;  // watches that could not be added
    uint64_t events = 0;          // inotify events read
    uint64_t overflows = 0;       // event queues that overflowed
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
  // What a listing shows of the slug's chapter files and cover, Meta unset
  // and Updated unset when it has no chapter files.
  BookListing Facts(const std::string& slug);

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
  // What the listing shows of the slug's chapters and cover (Meta unset);
  // *watched whether it is known by watches alone.
  BookListing factsOf(Call& call, const std::string& slug, bool* watched);
  // Refreshes what of the book does not hold; parent and path name the book
  // directory, slug the book, meta whether its metadata is wanted too (and
  // then its tree only when it has metadata).
  // Returns the book's tree as refreshed.
  std::shared_ptr<const cache_internal::Tree> refresh(Call& call, Book& b, int parent,
                                                      const char* path, const std::string& slug,
                                                      bool rows, bool meta);
  void evict(const Book* keep);

  const std::shared_ptr<const Writer> writer_;
  const Options options_;
  // Before the states, whose watches it outlives; null when not watching.
  const std::unique_ptr<cache_internal::Watcher> watcher_;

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
