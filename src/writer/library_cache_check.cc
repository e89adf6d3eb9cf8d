// Whether a state the LibraryCache keeps still holds (library_cache_check.h).
#include "writer/library_cache_check.h"

#include <cerrno>

namespace quillery::writer::cache_internal {

bool DirHolds(Call& c, const DirState& d, LazyDir& dir, bool open, bool parent_same) {
  if (d.racy) return false;
  if (d.watch) return parent_same && d.watch->Holds(d.base);
  struct stat st;
  // Opening costs two counted calls, but the descriptor then serves the look-ups of the entries; a
  // failed open leaves ok false.
  bool ok = open ? dir.fd() >= 0 && c.Fstat(dir.fd(), &st)
                 : c.Stat(dir.parent(), dir.name(), &st, dir.StatFlags());
  return c.blind || (ok && Stamp::Of(st) == d.stamp);
}

bool SameDir(const DirState& old, const DirState& now) {
  // A directory that has since lost its watch does not match, even with the same inode.
  if (old.watch) return now.watch == old.watch;
  return old.stamp.dev == now.stamp.dev && old.stamp.ino == now.stamp.ino;
}

bool TreeHolds(Call& c, int parent, const char* path, const Tree& t, bool rows) {
  if (!t.exists || (rows && !t.chapters)) return false;
  // An unchanged counter answers for the whole tree without a status call.
  if (t.watched && t.signal->tree.load() == t.signal_base) return true;
  LazyDir book(c, parent, path, 0);
  if (!DirHolds(c, t.dir, book, !t.vols.empty())) return false;
  // Checked by status, one volume of two blocks takes six calls: two each for book and volume, one
  // per block.
  for (const VolState& v : t.vols) {
    LazyDir vol(c, book, v.name.c_str(), O_NOFOLLOW);
    if (!DirHolds(c, v.dir, vol, !v.blocks.empty())) return false;
    for (const BlockState& b : v.blocks) {
      LazyDir block(c, vol, b.name.c_str(), O_NOFOLLOW);  // looked up, not opened
      if (!DirHolds(c, b.dir, block, false)) return false;
    }
  }
  return true;
}

bool MetaHolds(Call& c, int parent, const char* path, const Meta& m) {
  if (m.racy) return false;
  if (m.watch) return m.watch->MetaHolds(m.base);
  struct stat st;
  // Only ENOENT confirms a file that was absent before; another error, such as EACCES, fails the
  // check.
  if (!c.Stat(parent, path, &st, 0)) return c.blind || (!m.stat_ok && errno == ENOENT);
  return c.blind || (m.stat_ok && Stamp::Of(st) == m.stamp);
}

}  // namespace quillery::writer::cache_internal
