// How one call of the LibraryCache checks what the cache keeps against the
// disk (internal to the cache): the call's clock and counted status calls,
// directories opened only when a check needs them, and whether a kept
// directory, book tree or metadata file still holds: by its watch, or else
// by its status under the racy-timestamp rule of library_cache.h.
//
// Thread-safety: a Call and its LazyDirs belong to the thread of one cache
// operation. The checks only read kept states, which are immutable, and the
// atomic counters of their watches.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "writer/library_cache_index.h"
#include "writer/library_watch.h"

namespace quillery::writer::cache_internal {

// One call's clock, counters and watcher.
struct Call {
  int64_t now_ns = 0;          // the racy clock (comparable with file times)
  int64_t window_ns = 0;       // Options::racy_window
  int64_t start = 0;           // steady clock, for ordering with other calls
  bool blind = false;          // Options::status_blind_for_testing
  Watcher* watcher = nullptr;  // null when not watching
  uint64_t global = 0;         // the watcher's global counter when the call began
  uint64_t stats = 0, dirs = 0, headings = 0, metas = 0;

  // Whether a state read in this call must be read again on the next one.
  bool Racy(const Stamp& s) const { return !blind && s.mtime_ns >= now_ns - window_ns; }

  // Status checks, counted.
  bool Stat(int dir, const char* name, struct stat* st, int flags) {
    ++stats;
    return fstatat(dir, name, st, flags) == 0;
  }
  int OpenDir(int dir, const char* name, int flags = 0) {
    ++stats;
    return openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  }
  bool Fstat(int fd, struct stat* st) {
    ++stats;
    return fstat(fd, st) == 0;
  }
};

// A directory opened on first use, relative to a directory (or AT_FDCWD) or
// to another LazyDir, and closed at the end of its scope.
class LazyDir {
 public:
  LazyDir(Call& c, int parent, const char* name, int flags)
      : c_(c), parent_(parent), name_(name), flags_(flags) {}
  LazyDir(Call& c, LazyDir& up, const char* name, int flags)
      : c_(c), up_(&up), name_(name), flags_(flags) {}
  ~LazyDir() {
    if (fd_ >= 0) close(fd_);
  }
  LazyDir(const LazyDir&) = delete;
  LazyDir& operator=(const LazyDir&) = delete;

  // The open directory, or -1 when it (or the one it is in) cannot be opened.
  int fd() {
    if (!opened_) {
      opened_ = true;
      int p = parent();
      if (up_ == nullptr || p >= 0) fd_ = c_.OpenDir(p, name_, flags_);
    }
    return fd_;
  }
  int parent() { return up_ != nullptr ? up_->fd() : parent_; }
  const char* name() const { return name_; }
  int StatFlags() const { return (flags_ & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0; }

 private:
  Call& c_;
  LazyDir* up_ = nullptr;
  int parent_ = AT_FDCWD;
  const char* name_;
  int flags_;
  bool opened_ = false;
  int fd_ = -1;
};

// Whether a directory's state still holds: by its watch, or else by its
// status (open: that of the open directory, whose entries are checked next,
// rather than a look-up in its parent). A watch follows its directory, not
// its name, and a directory moved along with its parent reports nothing: so
// a watched state holds only in the same parent directory as before
// (parent_same), which the caller knows.
bool DirHolds(Call& c, const DirState& d, LazyDir& dir, bool open, bool parent_same = true);

// Whether a directory read again is the one its old state describes, so
// that its subdirectories' watched states can be kept: the same live watch,
// or for a status-checked one the same inode (a directory replaced while
// the old one lives has another inode; one deleted took its own
// subdirectories with it, whose watches died).
bool SameDir(const DirState& old, const DirState& now);

// Whether the tree still describes the book directory at (parent, path):
// nothing of it reported, or else every directory unchanged and none read
// too recently. rows: the chapter list is wanted too.
bool TreeHolds(Call& c, int parent, const char* path, const Tree& t, bool rows);

// Whether the metadata file at (parent, path) is still as it was read: by
// the book directory's watch, or else by its status (a file still absent
// holds too).
bool MetaHolds(Call& c, int parent, const char* path, const Meta& m);

}  // namespace quillery::writer::cache_internal
