// What the LibraryCache keeps of the library (internal to it): per book its
// metadata file and the tree of its chapter directories as last read, the
// home listing with what it was built from, and for each directory and file
// the stamp and watch by which it is known to hold. library_cache_check.h
// decides whether a kept state still holds, library_cache_load.h reads a new
// one from the disk, and library_cache.cc serves the listings from them.
//
// Thread-safety: a Tree, a Meta and a Root are immutable once published and
// are shared as pointers to const. A Book replaces its published pointers
// under its own lock (mu, copy and replace only); its update lock keeps to
// one refresh of the book at a time. chapter_bytes counts the estimated
// memory of the published trees of all books.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "scraper/novel.h"
#include "writer/library_cache.h"
#include "writer/library_watch.h"
#include "writer/writer.h"

namespace quillery::writer::cache_internal {

// What identifies a state of a directory or file: a rename into a directory
// changes its modification time (and, on some file systems, its size); a
// replaced directory or file has another inode.
struct Stamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t mtime_ns = 0;
  int64_t size = 0;

  bool operator==(const Stamp&) const = default;

  static Stamp Of(const struct stat& st) {
    return Stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                 static_cast<int64_t>(st.st_size)};
  }
};

// How a directory was read: its status, and its watch with the watch's
// counter just before the reading; without a watch the directory is checked
// by its status.
struct DirState {
  Stamp stamp;
  bool racy = true;  // also: could not be read, so it is tried again
  std::shared_ptr<Watch> watch;
  uint64_t base = 0;

  bool Watched() const { return watch != nullptr && !racy; }
};

struct BlockState {
  std::string name;
  DirState dir;
  int64_t count = 0;
  int64_t numbers = 0;    // distinct chapter numbers of its files
  int64_t lo = 0, hi = 0;  // the least and greatest of them, when there are any
  int64_t newest_ns = 0;  // its newest chapter file's modification time; 0 for none
  std::shared_ptr<const std::vector<ChapterInfo>> rows;  // null when not read
};

struct VolState {
  std::string name;
  DirState dir;
  std::vector<BlockState> blocks;
};

// A book's chapter directories as last read.
struct Tree {
  bool exists = false;  // the book directory could be opened
  DirState dir;
  std::vector<VolState> vols;
  int64_t count = 0;
  // Distinct chapter numbers of the book; -1 when two blocks' numbers
  // overlap (the same number in two volumes), as the sum would count twice.
  int64_t numbers = 0;
  int64_t newest_ns = 0;  // the newest chapter file's modification time; 0 for none
  std::string cover;      // the kept cover's file name ("cover.jpg"); "" for none
  ChapterList chapters;  // set when every block's rows are read
  size_t bytes = 0;      // estimated memory of the rows and the list
  int64_t read_at = 0;   // steady clock at the start of the call that read it
  // Every directory watched: the tree holds while the book's signal is
  // signal_base, which was read before anything of the book was checked.
  bool watched = false;
  std::shared_ptr<BookSignal> signal;
  uint64_t signal_base = 0;
};

// A book's metadata file as last read.
struct Meta {
  bool stat_ok = false;  // the file system reports the file
  Stamp stamp;
  bool racy = true;
  // The book directory's watch, with its metadata counter before the
  // reading; without one the file is checked by its status.
  std::shared_ptr<Watch> watch;
  uint64_t base = 0;
  std::shared_ptr<const scraper::BookMeta> meta;  // null when not read
  int64_t read_at = 0;

  bool Watched() const { return watch != nullptr && !racy; }
};

struct Book {
  explicit Book(std::atomic<size_t>* bytes) : chapter_bytes(bytes) {}
  ~Book() {
    if (tree) chapter_bytes->fetch_sub(tree->bytes);
  }

  std::shared_ptr<const Tree> LoadTree() const {
    std::lock_guard lk(mu);
    return tree;
  }
  std::shared_ptr<const Meta> LoadMeta() const {
    std::lock_guard lk(mu);
    return meta;
  }
  void Publish(std::shared_ptr<const Tree> t) {
    size_t add = t->bytes;
    std::shared_ptr<const Tree> old;
    {
      std::lock_guard lk(mu);
      old = std::exchange(tree, std::move(t));
    }
    chapter_bytes->fetch_add(add);
    if (old) chapter_bytes->fetch_sub(old->bytes);
  }
  void Publish(std::shared_ptr<const Meta> m) {
    std::lock_guard lk(mu);
    meta = std::move(m);
  }

  std::atomic<size_t>* const chapter_bytes;
  // Bumped by the events about the book's chapter directories.
  const std::shared_ptr<BookSignal> signal = std::make_shared<BookSignal>();
  std::mutex update;      // one refresh of this book at a time
  mutable std::mutex mu;  // guards the two pointers (copy and replace only)
  std::shared_ptr<const Tree> tree;
  std::shared_ptr<const Meta> meta;
  std::atomic<int64_t> last_used{0};
};

struct Root {
  DirState dir;
  std::vector<std::string> slugs;  // directories under the root, in reading order
  std::vector<std::shared_ptr<Book>> books;
  // What the listing was built from: per slug its metadata (null when not
  // listed) and what the listing shows of its chapters and cover.
  std::vector<BookListing> basis;
  BookList list;
  int64_t read_at = 0;
  // Built from watched entries alone: it holds while the watcher's global
  // counter is global_base, which was read before anything was checked.
  bool watched = false;
  uint64_t global_base = 0;
};

// The estimated memory of chapter rows: the vector and the text of their
// strings beyond the small-string buffer.
size_t RowBytes(const std::vector<ChapterInfo>& rows);

// The one empty chapter list, shared.
const ChapterList& EmptyList();

}  // namespace quillery::writer::cache_internal
