// The inotify side of LibraryCache (internal to it): one inotify instance per
// cache, a watch on every directory the cache has read, and counters that the
// events bump, so that a cached state is known to hold without asking the
// file system about it.
//
// A state of the cache records, for each directory it read, the Watch and
// the value of its counter just before the reading (the watch was added
// before that). The state holds while the counter has that value and the
// watch is alive: every change the kernel reports for the directory after
// the watch was added bumps the counter once the events are applied, and
// Sync applies every event queued before it was called. What the events
// name decides what is bumped:
//   - the root: a subdirectory created, removed or renamed bumps its listing
//     (the book list); any entry event bumps the watches of the book
//     directory of that name (it may now be another directory);
//   - a book directory: metadata.yaml (written, replaced, removed, its
//     attributes) bumps its metadata counter; a vol-* subdirectory created,
//     removed or renamed bumps its listing; entry events bump the vol-*
//     directory's watches;
//   - a vol-* directory: the same for its block directories (names with a
//     dash);
//   - a block directory: any event about a chapter-*.md name (created,
//     removed, renamed, modified in place, closed after writing, its
//     attributes) bumps its listing, which covers the block's headings too.
// Events about other names (temporaries, the ranking files) bump nothing.
// Events about the directory itself (its attributes) bump everything of it;
// a directory removed, moved, unmounted or whose watch the kernel dropped
// kills its watches (dead, and bumped) and frees the kernel watch. A full
// event queue (IN_Q_OVERFLOW) loses events, so it kills every watch and
// starts a new inotify instance: everything is read again, and watched again.
//
// Identity: a watch is added through /proc/self/fd/<fd> of the directory as
// opened, so it watches exactly the directory that is then read; the caller
// checks afterwards that the name still leads to it. The watches of one
// directory under several names (a book reached through a symbolic link)
// each have their own Watch; the events of the kernel's watch go to all.
//
// Memory: a Watch lives as long as a state of the cache refers to it; the
// last reference removes it, and the kernel watch with the last Watch of
// that directory. Each kernel watch also keeps its directory's inode in
// memory (about a kilobyte of kernel memory each).
//
// Thread-safety: Sync and Add may be called from any thread at once; one
// lock serializes the reading of events, their application and the adding
// of watches, so that an event is applied only to watches whose adding it
// follows. Counters are read without the lock.
#pragma once

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillery::writer::cache_internal {

enum class DirKind : uint8_t { kRoot, kBook, kVol, kBlock };

// Bumped whenever any watch of one book's chapter directories is: the cheap
// check that nothing of the book's tree was reported.
struct BookSignal {
  std::atomic<uint64_t> tree{0};
};

class Watcher;

struct Watch {
  Watch(DirKind k, std::string r, std::shared_ptr<BookSignal> b)
      : kind(k), rel(std::move(r)), book(std::move(b)) {}

  // Whether a state read after the counter was base still holds.
  bool Holds(uint64_t base) const { return listing.load() == base && !dead.load(); }
  bool MetaHolds(uint64_t base) const { return meta.load() == base && !dead.load(); }

  const DirKind kind;
  const std::string rel;                   // the path below the root; "" for the root
  const std::shared_ptr<BookSignal> book;  // null for the root
  std::atomic<uint64_t> listing{0};        // what the directory lists (a block: and headings)
  std::atomic<uint64_t> meta{0};           // a book directory's metadata.yaml
  std::atomic<bool> dead{false};           // reports no more

  // Guarded by the Watcher's lock.
  int wd = -1;
  bool registered = false;
};

class Watcher {
 public:
  struct Options {
    // Adding a watch fails as at the system's limit (ENOSPC) once this many
    // kernel watches are held; negative for no such limit (tests).
    int limit = -1;
  };

  struct Counters {
    uint64_t reads = 0;         // read() calls on the inotify descriptor
    uint64_t events = 0;        // events read
    uint64_t adds = 0;          // inotify_add_watch calls
    uint64_t add_failures = 0;  // of which failed, or were refused before the call
    uint64_t overflows = 0;     // event queues that overflowed
    size_t watches = 0;         // kernel watches held
  };

  // Starts an inotify instance; none (active() false) when inotify or /proc
  // is unavailable.
  explicit Watcher(Options options);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool active() const { return active_; }

  // Applies every event queued before the call: one read() when none are
  // pending, none when a reading that began after this call has finished.
  // root, when given: the library root's path, whose identity is checked
  // with one status call; when the path leads to another directory than
  // before (an ancestor renamed, the root replaced), every watch is killed.
  void Sync(const std::string* root);
  // Bumped by every event that bumps a counter, and when watches are killed.
  // A listing built from states checked after it was read holds while it is
  // unchanged.
  uint64_t Global() const { return global_.load(); }

  // A watch on the open directory fd, whose status is st, for a state of the
  // given kind at rel below the root; to be called before the directory's
  // entries are read. Null when it cannot be watched: the file system does
  // not report changes made by other hosts, the watch limit is reached, the
  // directory cannot be read, or the instance is gone.
  std::shared_ptr<Watch> Add(int fd, const struct stat& st, DirKind kind, const std::string& rel,
                             const std::shared_ptr<BookSignal>& book);

  Counters counters() const;

  // Whether inotify reports, on a file system of this type (statfs
  // f_type), the changes that other hosts make: not on network and
  // user-space file systems.
  static bool ReportsOtherHosts(int64_t f_type);

 private:
  struct Sub {
    Watch* watch;
    std::weak_ptr<Watch> weak;
  };

  void apply(const inotify_event& e, std::string_view name);
  void bumpListing(Watch& w);
  void bumpMeta(Watch& w);
  void bumpAll(Watch& w);
  void bumpNamed(const Watch& parent, std::string_view name);
  // Kills every watch of wd; rm also removes the kernel watch.
  void killWd(int wd, bool rm);
  void killAll();
  void unpath(Watch* w);
  void release(Watch* w);
  bool trusted(int fd, dev_t dev);

  const Options options_;
  bool active_ = false;

  mutable std::mutex mu_;
  int fd_ = -1;
  std::unordered_map<int, std::vector<Sub>> by_wd_;
  std::unordered_map<std::string, std::vector<Watch*>> by_path_;
  std::unordered_map<dev_t, bool> trusted_dev_;
  bool root_seen_ = false;
  std::pair<dev_t, ino_t> root_id_{0, 0};  // once seen; (0, 0): no directory there

  std::atomic<uint64_t> drains_{0};  // readings begun
  std::atomic<uint64_t> global_{0};
  std::atomic<uint64_t> reads_{0}, events_{0}, adds_{0}, add_failures_{0}, overflows_{0};
};

}  // namespace quillery::writer::cache_internal
