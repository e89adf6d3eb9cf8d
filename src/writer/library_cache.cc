#include "writer/library_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "writer/chapter_title.h"
#include "writer/files.h"
#include "writer/layout.h"
#include "writer/library_watch.h"

namespace quillery::writer {

namespace cache_internal {

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> readAll(int fd) {
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) return out;
    out.append(buf, static_cast<size_t>(r));
  }
}

size_t stringBytes(const std::string& s) {
  return s.capacity() > 15 ? s.capacity() + 1 : 0;  // beyond the small-string buffer
}

size_t rowBytes(const std::vector<ChapterInfo>& rows) {
  size_t n = rows.capacity() * sizeof(ChapterInfo);
  for (const auto& r : rows) n += stringBytes(r.Title) + stringBytes(r.Date);
  return n;
}

const ChapterList& emptyList() {
  static const ChapterList empty = std::make_shared<const std::vector<ChapterInfo>>();
  return empty;
}

}  // namespace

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
  // listed) and its count.
  std::vector<std::pair<std::shared_ptr<const scraper::BookMeta>, int64_t>> basis;
  BookList list;
  int64_t read_at = 0;
  // Built from watched entries alone: it holds while the watcher's global
  // counter is global_base, which was read before anything was checked.
  bool watched = false;
  uint64_t global_base = 0;
};

namespace {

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
  int statFlags() const { return (flags_ & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0; }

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
bool dirHolds(Call& c, const DirState& d, LazyDir& dir, bool open, bool parent_same = true) {
  if (d.racy) return false;
  if (d.watch) return parent_same && d.watch->Holds(d.base);
  struct stat st;
  bool ok = open ? dir.fd() >= 0 && c.Fstat(dir.fd(), &st)
                 : c.Stat(dir.parent(), dir.name(), &st, dir.statFlags());
  return c.blind || (ok && Stamp::Of(st) == d.stamp);
}

// Whether a directory read again is the one its old state describes, so
// that its subdirectories' watched states can be kept: the same live watch,
// or for a status-checked one the same inode (a directory replaced while
// the old one lives has another inode; one deleted took its own
// subdirectories with it, whose watches died).
bool sameDir(const DirState& old, const DirState& now) {
  if (old.watch) return now.watch == old.watch;
  return old.stamp.dev == now.stamp.dev && old.stamp.ino == now.stamp.ino;
}

// Whether the tree still describes the book directory at (parent, path):
// nothing of it reported, or else every directory unchanged and none read
// too recently. rows: the chapter list is wanted too.
bool treeHolds(Call& c, int parent, const char* path, const Tree& t, bool rows) {
  if (!t.exists || (rows && !t.chapters)) return false;
  if (t.watched && t.signal->tree.load() == t.signal_base) return true;
  LazyDir book(c, parent, path, 0);
  if (!dirHolds(c, t.dir, book, !t.vols.empty())) return false;
  for (const VolState& v : t.vols) {
    LazyDir vol(c, book, v.name.c_str(), O_NOFOLLOW);
    if (!dirHolds(c, v.dir, vol, !v.blocks.empty())) return false;
    for (const BlockState& b : v.blocks) {
      LazyDir block(c, vol, b.name.c_str(), O_NOFOLLOW);  // looked up, not opened
      if (!dirHolds(c, b.dir, block, false)) return false;
    }
  }
  return true;
}

bool metaHolds(Call& c, int parent, const char* path, const Meta& m) {
  if (m.racy) return false;
  if (m.watch) return m.watch->MetaHolds(m.base);
  struct stat st;
  if (!c.Stat(parent, path, &st, 0)) return c.blind || (!m.stat_ok && errno == ENOENT);
  return c.blind || (m.stat_ok && Stamp::Of(st) == m.stamp);
}

// Watches the open directory fd (opened as name in parent, with status st)
// before its entries are read. Null when it cannot be watched, or when the
// name no longer leads to it: renamed meanwhile, it is then checked by its
// status, which the next call finds changed. Below the root the name is
// looked up without following a symbolic link: a book reached through one
// is checked by its status, as the link may change without an event of
// the directory's.
std::shared_ptr<Watch> watchDir(Call& c, int fd, const struct stat& st, int parent,
                                const char* name, int stat_flags, DirKind kind,
                                const std::string& rel, const std::shared_ptr<BookSignal>& signal) {
  if (c.watcher == nullptr) return nullptr;
  std::shared_ptr<Watch> w = c.watcher->Add(fd, st, kind, rel, signal);
  if (!w) return nullptr;
  struct stat now;
  if (!c.Stat(parent, name, &now, stat_flags) || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    return nullptr;
  }
  return w;
}

// The state of the directory open as fd (opened as name in parent), with
// status st, watched when it can be; its entries are read next.
void readDirState(Call& c, DirState* d, int fd, const struct stat& st, int parent, const char* name,
                  int stat_flags, DirKind kind, const std::string& rel,
                  const std::shared_ptr<BookSignal>& signal) {
  d->stamp = Stamp::Of(st);
  d->watch = watchDir(c, fd, st, parent, name, stat_flags, kind, rel, signal);
  if (d->watch) {
    d->base = d->watch->listing.load();
    d->racy = false;  // a change after the watch was added is an event
  } else {
    d->base = 0;
    d->racy = c.Racy(d->stamp);
  }
}

// The names of the entries of a directory that are directories and pass
// keep; false (errno set) when it cannot be read.
template <typename Keep>
bool subdirs(Call& c, int dir, const char* name, Keep keep, std::vector<std::string>* out) {
  DirReader d(dir, name);
  ++c.dirs;
  if (!d.ok()) {
    errno = d.error();
    return false;
  }
  while (const dirent* e = d.Next()) {
    if (keep(std::string_view(e->d_name)) && d.IsDir(e)) out->emplace_back(e->d_name);
  }
  return true;
}

// A block whose headings are to be read: where its state goes, its path
// relative to the call's parent directory, its listed files and its state
// before (whose rows are kept when they come out the same).
struct HeadingJob {
  size_t vol = 0;
  size_t block = 0;
  std::string path;
  std::vector<std::pair<int64_t, std::string>> files;
  const BlockState* old = nullptr;
};

// Reads one block directory, b->name in the open vol directory vfd and rel
// below the root: its status and watch, its count and, when files is given,
// the names of its listed chapters (whose headings are read later).
void readBlock(Call& c, int vfd, const std::string& rel, const std::shared_ptr<BookSignal>& signal,
               BlockState* b, std::vector<std::pair<int64_t, std::string>>* files) {
  DirReader d(vfd, b->name.c_str());
  ++c.dirs;
  b->count = 0;
  b->rows = nullptr;
  b->dir = DirState{};
  struct stat st;
  if (!d.ok() || !c.Fstat(d.fd(), &st)) {
    // Skipped, as the Writer skips it, and tried again on the next call.
    b->rows = emptyList();
    return;
  }
  readDirState(c, &b->dir, d.fd(), st, vfd, b->name.c_str(), AT_SYMLINK_NOFOLLOW, DirKind::kBlock,
               rel, signal);
  while (const dirent* e = d.Next()) {
    std::string_view name = e->d_name;
    if (!isChapterName(name)) continue;
    ++b->count;
    if (files == nullptr) continue;
    if (auto n = chapterNumberOf(name)) files->emplace_back(*n, name);
  }
}

// The entry of list with the name; names mostly keep their places, so the
// one at hint is tried first.
template <typename T>
const T* named(const std::vector<T>* list, const std::string& name, size_t hint) {
  if (list == nullptr) return nullptr;
  if (hint < list->size() && (*list)[hint].name == name) return &(*list)[hint];
  for (const T& x : *list) {
    if (x.name == name) return &x;
  }
  return nullptr;
}

// The book's tree as it is now, reusing what still holds of old: the names
// in a directory that holds, and the count and rows of a block that holds.
// rows: every block's headings are wanted; otherwise only those of blocks
// that had them. slug names the book (its watches' paths); nullptr when the
// book directory cannot be opened.
std::shared_ptr<Tree> readTree(Call& c, const std::shared_ptr<BookSignal>& signal, int parent,
                               const char* path, const std::string& slug, const Tree* old,
                               bool rows) {
  auto t = std::make_shared<Tree>();
  t->signal = signal;
  t->signal_base = signal->tree.load();  // before anything of the book is checked
  t->exists = true;
  t->read_at = c.start;
  if (old != nullptr && !old->exists) old = nullptr;
  LazyDir book(c, parent, path, 0);
  std::vector<std::string> vols;
  bool same = true;  // the book directory is the one old describes
  if (old != nullptr && dirHolds(c, old->dir, book, true)) {
    t->dir = old->dir;
    for (const VolState& v : old->vols) vols.push_back(v.name);
  } else {
    struct stat st;
    int fd = book.fd();
    if (fd < 0 || !c.Fstat(fd, &st)) return nullptr;
    readDirState(c, &t->dir, fd, st, parent, path, AT_SYMLINK_NOFOLLOW, DirKind::kBook, slug,
                 signal);
    same = old != nullptr && sameDir(old->dir, t->dir);
    if (!subdirs(c, fd, ".", isVolName, &vols)) t->dir.racy = true;
  }
  std::vector<HeadingJob> jobs;
  size_t files = 0;
  for (const std::string& vname : vols) {
    const VolState* ov = named(old != nullptr ? &old->vols : nullptr, vname, t->vols.size());
    VolState& v = t->vols.emplace_back();
    v.name = vname;
    const std::string vrel = slug + "/" + vname;
    LazyDir vol(c, book, vname.c_str(), O_NOFOLLOW);
    std::vector<std::string> blocks;
    bool vsame = true;
    if (ov != nullptr && dirHolds(c, ov->dir, vol, true, same)) {
      v.dir = ov->dir;
      for (const BlockState& b : ov->blocks) blocks.push_back(b.name);
    } else {
      struct stat st;
      int vfd = vol.fd();
      if (vfd < 0 || !c.Fstat(vfd, &st)) continue;  // skipped as the Writer skips it, tried again
      readDirState(c, &v.dir, vfd, st, book.fd(), vname.c_str(), AT_SYMLINK_NOFOLLOW, DirKind::kVol,
                   vrel, signal);
      vsame = ov != nullptr && sameDir(ov->dir, v.dir);
      if (!subdirs(c, vfd, ".", isBlockName, &blocks)) v.dir.racy = true;
    }
    v.blocks.resize(blocks.size());
    for (size_t k = 0; k < blocks.size(); ++k) {
      BlockState& b = v.blocks[k];
      b.name = blocks[k];
      const BlockState* ob = named(ov != nullptr ? &ov->blocks : nullptr, b.name, k);
      LazyDir block(c, vol, b.name.c_str(), O_NOFOLLOW);  // looked up, not opened
      if (ob != nullptr && (!rows || ob->rows != nullptr) &&
          dirHolds(c, ob->dir, block, false, vsame)) {
        b = *ob;
        continue;
      }
      // Rows that were read are kept up to date, so that the home page and
      // the reader do not undo each other's work.
      bool want = rows || (ob != nullptr && ob->rows != nullptr);
      HeadingJob job{t->vols.size() - 1, k, std::string(path) + "/" + vname + "/" + b.name, {}, ob};
      readBlock(c, vol.fd(), vrel + "/" + b.name, signal, &b, want ? &job.files : nullptr);
      if (want && b.rows == nullptr) {
        files += job.files.size();
        jobs.push_back(std::move(job));
      }
    }
  }
  std::atomic<uint64_t> headings{0};
  parallelFor(jobs.size(), files >= kParallelChapters, [&](size_t i) {
    HeadingJob& j = jobs[i];
    auto out = std::make_shared<std::vector<ChapterInfo>>();
    out->reserve(j.files.size());
    int bfd = openat(parent, j.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& [n, name] : j.files) {
      // A block that vanished since its listing reads like unreadable files.
      TitleParts tp = bfd >= 0 ? chapterTitle(bfd, name.c_str(), n) : unreadableTitle(n);
      out->push_back(ChapterInfo{n, std::move(tp.Title), std::move(tp.Date)});
    }
    if (bfd >= 0) close(bfd);
    headings.fetch_add(j.files.size(), std::memory_order_relaxed);
    BlockState& b = t->vols[j.vol].blocks[j.block];
    // Rows that come out the same keep their list, so the book's list can
    // be kept too.
    if (j.old != nullptr && j.old->rows != nullptr && *j.old->rows == *out) {
      b.rows = j.old->rows;
    } else {
      b.rows = std::move(out);
    }
  });
  c.headings += headings.load();

  std::vector<const std::vector<ChapterInfo>*> parts;
  bool all = true;
  t->watched = t->dir.Watched();
  for (const VolState& v : t->vols) {
    t->watched = t->watched && v.dir.Watched();
    for (const BlockState& b : v.blocks) {
      t->watched = t->watched && b.dir.Watched();
      t->count += b.count;
      if (b.rows == nullptr) {
        all = false;
      } else {
        parts.push_back(b.rows.get());
        t->bytes += rowBytes(*b.rows);
      }
    }
  }
  if (!all) return t;
  // The book's list: kept when made of the same block lists as before.
  if (old != nullptr && old->chapters != nullptr) {
    std::vector<const std::vector<ChapterInfo>*> before;
    for (const VolState& v : old->vols) {
      for (const BlockState& b : v.blocks) before.push_back(b.rows.get());
    }
    if (before == parts) {
      t->chapters = old->chapters;
      t->bytes += rowBytes(*t->chapters);
      return t;
    }
  }
  size_t total = 0;
  for (const auto* p : parts) total += p->size();
  auto list = std::make_shared<std::vector<ChapterInfo>>();
  list->reserve(total);
  for (const auto* p : parts) list->insert(list->end(), p->begin(), p->end());
  std::stable_sort(list->begin(), list->end(),
                   [](const ChapterInfo& a, const ChapterInfo& b) { return a.Number < b.Number; });
  t->bytes += rowBytes(*list);
  t->chapters = std::move(list);
  return t;
}

// The book's metadata file, read after its book directory (bookpath in
// parent, slug below the root) is watched when it can be.
std::shared_ptr<const Meta> readMeta(Call& c, const std::shared_ptr<BookSignal>& signal, int parent,
                                     const char* bookpath, const std::string& slug,
                                     const Meta* old) {
  auto m = std::make_shared<Meta>();
  m->read_at = c.start;
  LazyDir book(c, parent, bookpath, 0);
  int dir = parent;
  std::string name = std::string(bookpath) + "/" + kMetadataFile;
  struct stat st;
  if (c.watcher != nullptr && book.fd() >= 0 && c.Fstat(book.fd(), &st)) {
    m->watch = watchDir(c, book.fd(), st, parent, bookpath, AT_SYMLINK_NOFOLLOW, DirKind::kBook,
                        slug, signal);
    if (m->watch) {
      m->base = m->watch->meta.load();
      dir = book.fd();
      name = kMetadataFile;
    }
  }
  int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  ++c.stats;
  if (fd < 0) {
    int err = errno;
    m->stat_ok = c.Stat(dir, name.c_str(), &st, 0);
    if (m->stat_ok) m->stamp = Stamp::Of(st);
    // A file that is there but cannot be opened is tried again next time.
    m->racy = m->stat_ok || err != ENOENT;
    return m;
  }
  if (!c.Fstat(fd, &st)) {
    close(fd);
    return m;  // racy: tried again
  }
  m->stat_ok = true;
  m->stamp = Stamp::Of(st);
  m->racy = m->watch ? false : c.Racy(m->stamp);
  auto text = readAll(fd);
  close(fd);
  ++c.metas;
  if (!text) {
    m->racy = true;
    return m;
  }
  // One that was read but does not parse is listed as an empty record.
  auto decoded = DecodeMetadata(*text);
  scraper::BookMeta meta = decoded ? std::move(*decoded) : scraper::BookMeta{};
  if (old != nullptr && old->meta != nullptr && *old->meta == meta) {
    m->meta = old->meta;
  } else {
    m->meta = std::make_shared<const scraper::BookMeta>(std::move(meta));
  }
  return m;
}

}  // namespace

}  // namespace cache_internal

using cache_internal::Call;
using cache_internal::DirKind;
using cache_internal::Meta;
using cache_internal::Stamp;
using cache_internal::Tree;
using cache_internal::Watcher;

LibraryCache::LibraryCache(std::shared_ptr<const Writer> writer)
    : LibraryCache(std::move(writer), Options{}) {}

LibraryCache::LibraryCache(std::shared_ptr<const Writer> writer, Options options)
    : writer_(std::move(writer)),
      options_(std::move(options)),
      watcher_(options_.watch
                   ? std::make_unique<Watcher>(Watcher::Options{options_.watch_limit_for_testing})
                   : nullptr) {}

LibraryCache::~LibraryCache() = default;

Call LibraryCache::begin() const {
  Call c;
  c.blind = options_.status_blind_for_testing;
  if (watcher_ && watcher_->active()) {
    c.watcher = watcher_.get();
    // What was reported before the call is applied before anything is
    // checked.
    watcher_->Sync(c.blind ? nullptr : &writer_->root());
    if (!c.blind) ++c.stats;  // the root's path
    c.global = watcher_->Global();
  }
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  c.now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  c.window_ns = options_.racy_window.count();
  // After the events: a state read after this moment reflects every event
  // applied before c.global was read.
  c.start = cache_internal::steadyNanos();
  return c;
}

void LibraryCache::end(const Call& c) {
  calls_.fetch_add(1, std::memory_order_relaxed);
  if (c.stats) stat_calls_.fetch_add(c.stats, std::memory_order_relaxed);
  if (c.dirs) dirs_listed_.fetch_add(c.dirs, std::memory_order_relaxed);
  if (c.headings) headings_read_.fetch_add(c.headings, std::memory_order_relaxed);
  if (c.metas) metadata_read_.fetch_add(c.metas, std::memory_order_relaxed);
}

std::shared_ptr<LibraryCache::Book> LibraryCache::findBook(const std::string& slug) {
  std::lock_guard lk(books_mu_);
  auto it = books_.find(slug);
  return it == books_.end() ? nullptr : it->second;
}

std::shared_ptr<LibraryCache::Book> LibraryCache::keepBook(const std::string& slug,
                                                           std::shared_ptr<Book> fresh) {
  std::lock_guard lk(books_mu_);
  auto [it, inserted] = books_.try_emplace(slug, std::move(fresh));
  return it->second;
}

void LibraryCache::dropBook(const std::string& slug) {
  std::shared_ptr<Book> gone;  // freed outside the lock
  std::lock_guard lk(books_mu_);
  auto it = books_.find(slug);
  if (it == books_.end()) return;
  gone = std::move(it->second);
  books_.erase(it);
}

std::shared_ptr<const Tree> LibraryCache::refresh(Call& c, Book& b, int parent, const char* path,
                                                  const std::string& slug, bool rows, bool meta) {
  std::lock_guard lk(b.update);
  // A refresh that began after this call is as new as this call needs.
  if (meta) {
    std::string metapath = std::string(path) + "/" + kMetadataFile;
    auto m = b.LoadMeta();
    if (!m ||
        (m->read_at < c.start && !cache_internal::metaHolds(c, parent, metapath.c_str(), *m))) {
      m = cache_internal::readMeta(c, b.signal, parent, path, slug, m.get());
      b.Publish(m);
    }
    // The chapters of a directory without metadata are not listed.
    if (!m->meta) return b.LoadTree();
  }
  auto t = b.LoadTree();
  if (t && ((t->read_at >= c.start && (!rows || t->chapters)) ||
            cache_internal::treeHolds(c, parent, path, *t, rows))) {
    return t;
  }
  std::shared_ptr<Tree> nt =
      cache_internal::readTree(c, b.signal, parent, path, slug, t.get(), rows);
  if (nt == nullptr) {
    // No book directory: an empty tree that never holds.
    nt = std::make_shared<Tree>();
    nt->read_at = c.start;
    nt->chapters = cache_internal::emptyList();
    nt->signal = b.signal;
  }
  std::shared_ptr<const Tree> out = std::move(nt);
  b.Publish(out);
  return out;
}

ChapterList LibraryCache::ListChapters(const std::string& slug) {
  Call c = begin();
  ChapterList out = cache_internal::emptyList();
  if (!slugRefused(slug)) {
    std::string path = writer_->root() + "/" + slug;
    std::shared_ptr<Book> b = findBook(slug);
    std::shared_ptr<const Tree> t = b ? b->LoadTree() : nullptr;
    if (t && cache_internal::treeHolds(c, AT_FDCWD, path.c_str(), *t, true)) {
      out = t->chapters;
    } else {
      if (!b) b = std::make_shared<Book>(&chapter_bytes_);
      t = refresh(c, *b, AT_FDCWD, path.c_str(), slug, true, false);
      if (!t->exists) {
        dropBook(slug);  // absent: not kept
      } else {
        b = keepBook(slug, b);
        if (t->chapters) out = t->chapters;
      }
    }
    b->last_used.store(c.start, std::memory_order_relaxed);
    if (chapter_bytes_.load(std::memory_order_relaxed) > options_.chapter_bytes) evict(b.get());
  }
  end(c);
  return out;
}

int64_t LibraryCache::countOf(Call& c, const std::string& slug, bool* watched) {
  *watched = true;  // a refused slug counts nothing, whatever happens
  if (slugRefused(slug)) return 0;
  std::string path = writer_->root() + "/" + slug;
  std::shared_ptr<Book> b = findBook(slug);
  std::shared_ptr<const Tree> t = b ? b->LoadTree() : nullptr;
  if (t && cache_internal::treeHolds(c, AT_FDCWD, path.c_str(), *t, false)) {
    *watched = t->watched;
    return t->count;
  }
  if (!b) b = std::make_shared<Book>(&chapter_bytes_);
  t = refresh(c, *b, AT_FDCWD, path.c_str(), slug, false, false);
  if (!t->exists) {
    dropBook(slug);
  } else {
    keepBook(slug, b);
  }
  *watched = t->exists && t->watched;
  return t->count;
}

int64_t LibraryCache::CountChapters(const std::string& slug) {
  Call c = begin();
  bool watched;
  int64_t count = countOf(c, slug, &watched);
  end(c);
  return count;
}

Result<BookList> LibraryCache::ListBooks() {
  Call c = begin();
  struct Ender {
    LibraryCache* cache;
    Call& call;
    ~Ender() { cache->end(call); }
  } ender{this, c};

  auto loadRoot = [&] {
    std::lock_guard lk(root_mu_);
    return root_;
  };
  std::shared_ptr<const Root> r = loadRoot();
  // Nothing reported since a listing was built from watched entries alone.
  if (r && r->watched && c.watcher != nullptr && r->global_base == c.global) return r->list;

  const std::string& root = writer_->root();
  int rfd = c.OpenDir(AT_FDCWD, root.c_str());
  if (rfd < 0) {
    int err = errno;
    if (err != ENOENT) return Fail(Errorf("writer: list books: %w", OSError("open", root, err)));
    {
      std::lock_guard lk(books_mu_);
      books_.clear();
    }
    std::lock_guard lk(root_mu_);
    root_.reset();
    return std::make_shared<const std::vector<BookListing>>();
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{rfd};
  struct stat st;
  if (!c.Fstat(rfd, &st))
    return Fail(Errorf("writer: list books: %w", OSError("stat", root, errno)));

  bool slugs_hold =
      r && !r->dir.racy &&
      (r->dir.watch ? r->dir.watch->Holds(r->dir.base) : c.blind || r->dir.stamp == Stamp::Of(st));
  // Per book of r: whether its metadata and tree held in this call.
  std::vector<char> held;
  if (slugs_hold) {
    held.resize(r->slugs.size());
    bool all = true;
    bool watched = r->dir.Watched();
    std::string metapath;
    for (size_t i = 0; i < r->slugs.size(); ++i) {
      const Book& b = *r->books[i];
      auto m = b.LoadMeta();
      auto t = b.LoadTree();
      metapath.assign(r->slugs[i]).append("/").append(kMetadataFile);
      // The chapters of a directory without metadata are not listed.
      held[i] =
          m && cache_internal::metaHolds(c, rfd, metapath.c_str(), *m) &&
          (!m->meta || (t && cache_internal::treeHolds(c, rfd, r->slugs[i].c_str(), *t, false)));
      // The listing may predate what another call read of the book since.
      const auto& [meta, count] = r->basis[i];
      all = all && held[i] && meta == m->meta;
      if (all) watched = watched && m->Watched();
      if (all && meta) {
        // A book whose metadata names another slug shows that slug's count.
        bool w = t->watched;
        all = count == (meta->Slug == r->slugs[i] ? t->count : countOf(c, meta->Slug, &w));
        watched = watched && w;
      }
    }
    if (all) {
      if (watched && c.watcher != nullptr && !(r->watched && r->global_base == c.global)) {
        // Checked after c.global was read: the same listing, now known to
        // hold until the next event.
        auto again = std::make_shared<Root>(*r);
        again->watched = true;
        again->global_base = c.global;
        again->read_at = c.start;
        std::lock_guard lk(root_mu_);
        if (root_ == r) root_ = std::move(again);
      }
      return r->list;
    }
  }

  // Calls that get here work side by side, each on the books that did not
  // hold (a book is refreshed by one call at a time), so that a book being
  // scraped does not hold up the home page. A listing published after this
  // call began serves it as well.
  if (std::shared_ptr<const Root> now = loadRoot(); now && now->read_at >= c.start) {
    return now->list;
  }
  auto nr = std::make_shared<Root>();
  nr->read_at = c.start;
  nr->global_base = c.global;
  if (slugs_hold) {
    nr->dir = r->dir;
    nr->slugs = r->slugs;
    nr->books = r->books;
  } else {
    // Watched before it is listed.
    cache_internal::readDirState(c, &nr->dir, rfd, st, AT_FDCWD, root.c_str(), 0, DirKind::kRoot,
                                 "", nullptr);
    if (!cache_internal::subdirs(
            c, rfd, ".", [](std::string_view n) { return !slugRefused(n); }, &nr->slugs)) {
      return Fail(Errorf("writer: list books: %w", OSError("open", root, errno)));
    }
    held.clear();
    nr->books.reserve(nr->slugs.size());
    std::unordered_map<std::string, std::shared_ptr<Book>> kept;
    {
      std::lock_guard lk(books_mu_);
      for (const std::string& s : nr->slugs) {
        auto [it, inserted] = books_.try_emplace(s);
        if (inserted) it->second = std::make_shared<Book>(&chapter_bytes_);
        nr->books.push_back(it->second);
        kept.emplace(s, it->second);
      }
      // Books gone from the root are dropped (outside the lock).
      kept.swap(books_);
    }
  }
  for (size_t i = 0; i < nr->slugs.size(); ++i) {
    if (i < held.size() && held[i]) continue;
    refresh(c, *nr->books[i], rfd, nr->slugs[i].c_str(), nr->slugs[i], false, true);
  }
  nr->basis.reserve(nr->slugs.size());
  bool watched = nr->dir.Watched();
  for (size_t i = 0; i < nr->slugs.size(); ++i) {
    auto m = nr->books[i]->LoadMeta();
    auto t = nr->books[i]->LoadTree();
    std::shared_ptr<const scraper::BookMeta> meta = m ? m->meta : nullptr;
    // The home page counts the chapters of the slug the metadata names.
    bool w = t && t->exists && t->watched;
    int64_t count = !meta                        ? 0
                    : meta->Slug == nr->slugs[i] ? (t ? t->count : 0)
                                                 : countOf(c, meta->Slug, &w);
    watched = watched && m && m->Watched() && (!meta || w);
    nr->basis.emplace_back(std::move(meta), count);
  }
  nr->watched = watched;
  if (r && r->slugs == nr->slugs && r->basis == nr->basis) {
    nr->list = r->list;
  } else {
    auto list = std::make_shared<std::vector<BookListing>>();
    for (const auto& [meta, count] : nr->basis) {
      if (meta) list->push_back(BookListing{meta, count});
    }
    std::stable_sort(list->begin(), list->end(), [](const BookListing& a, const BookListing& b) {
      return a.Meta->Title < b.Meta->Title;
    });
    nr->list = std::move(list);
  }
  BookList out = nr->list;
  {
    std::lock_guard lk(root_mu_);
    root_ = std::move(nr);
  }
  if (chapter_bytes_.load(std::memory_order_relaxed) > options_.chapter_bytes) evict(nullptr);
  return out;
}

void LibraryCache::evict(const Book* keep) {
  std::unique_lock lk(evict_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return;  // another thread is at it
  std::vector<std::shared_ptr<Book>> books;
  {
    std::lock_guard bl(books_mu_);
    for (const auto& [slug, b] : books_) {
      if (b.get() != keep) books.push_back(b);
    }
  }
  std::sort(books.begin(), books.end(), [](const auto& a, const auto& b) {
    return a->last_used.load(std::memory_order_relaxed) <
           b->last_used.load(std::memory_order_relaxed);
  });
  for (const auto& b : books) {
    if (chapter_bytes_.load() <= options_.chapter_bytes) break;
    std::lock_guard ul(b->update);
    auto t = b->LoadTree();
    if (!t || t->bytes == 0) continue;
    // The structure and the counts stay; the rows go.
    auto bare = std::make_shared<Tree>(*t);
    bare->chapters = nullptr;
    bare->bytes = 0;
    for (auto& v : bare->vols) {
      for (auto& blk : v.blocks) blk.rows = nullptr;
    }
    b->Publish(std::shared_ptr<const Tree>(std::move(bare)));
  }
}

LibraryCache::Stats LibraryCache::stats() const {
  Stats s;
  s.calls = calls_.load();
  s.stat_calls = stat_calls_.load();
  s.dirs_listed = dirs_listed_.load();
  s.headings_read = headings_read_.load();
  s.metadata_read = metadata_read_.load();
  {
    std::lock_guard lk(books_mu_);
    s.books = books_.size();
  }
  s.chapter_bytes = chapter_bytes_.load();
  if (watcher_) {
    Watcher::Counters w = watcher_->counters();
    s.watches = w.watches;
    s.watch_reads = w.reads;
    s.watch_adds = w.adds;
    s.watch_failures = w.add_failures;
    s.events = w.events;
    s.overflows = w.overflows;
  }
  return s;
}

}  // namespace quillery::writer
