// Reading again from the disk what the LibraryCache found changed: directory
// states, book trees with their headings, metadata files (library_cache_load.h).
#include "writer/library_cache_load.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <optional>
#include <utility>

#include "writer/book_files.h"
#include "writer/chapter_title.h"
#include "writer/files.h"
#include "writer/layout.h"

namespace quillery::writer::cache_internal {

namespace {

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
    b->rows = EmptyList();
    return;
  }
  ReadDirState(c, &b->dir, d.fd(), st, vfd, b->name.c_str(), AT_SYMLINK_NOFOLLOW, DirKind::kBlock,
               rel, signal);
  std::vector<int64_t> numbers;
  while (const dirent* e = d.Next()) {
    std::string_view name = e->d_name;
    if (!IsChapterName(name)) continue;
    ++b->count;
    // Its time, so that the book's newest chapter is known without reading
    // any chapter file again until the block changes.
    struct stat fst;
    if (fstatat(d.fd(), e->d_name, &fst, 0) == 0) {
      int64_t ns = Stamp::Of(fst).mtime_ns;
      if (ns > b->newest_ns) b->newest_ns = ns;
    }
    auto n = ChapterNumberOf(name);
    if (!n) continue;
    numbers.push_back(*n);
    if (files != nullptr) files->emplace_back(*n, name);
  }
  std::sort(numbers.begin(), numbers.end());
  b->numbers = std::unique(numbers.begin(), numbers.end()) - numbers.begin();
  if (!numbers.empty()) {
    b->lo = numbers.front();
    b->hi = numbers[static_cast<size_t>(b->numbers) - 1];
  }
}

// The distinct chapter numbers of the blocks, or -1 when two blocks' ranges
// overlap and their sum may count a number twice.
int64_t distinctNumbers(const std::vector<VolState>& vols) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  int64_t sum = 0;
  for (const VolState& v : vols) {
    for (const BlockState& b : v.blocks) {
      if (b.numbers == 0) continue;
      sum += b.numbers;
      ranges.emplace_back(b.lo, b.hi);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first <= ranges[i - 1].second) return -1;
  }
  return sum;
}

// Whether the entry is a regular file, or a link to one, as FindCover takes it.
bool regularFile(const DirReader& d, const dirent* e) {
  if (e->d_type == DT_REG) return true;
  if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return fstatat(d.fd(), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

// The entries of the book directory open as fd: its vol-* directories, and
// the kept cover's name (the first of the cover names there, as FindCover
// takes it). False (errno set) when it cannot be read.
bool bookEntries(Call& c, int fd, std::vector<std::string>* vols, std::string* cover) {
  DirReader d(fd, ".");
  ++c.dirs;
  if (!d.ok()) {
    errno = d.error();
    return false;
  }
  size_t rank = SIZE_MAX;
  while (const dirent* e = d.Next()) {
    std::string_view name = e->d_name;
    if (IsVolName(name)) {
      if (d.IsDir(e)) vols->emplace_back(name);
    } else if (auto r = CoverRank(name); r && *r < rank && regularFile(d, e)) {
      rank = *r;
      *cover = name;
    }
  }
  return true;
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

}  // namespace

void ReadDirState(Call& c, DirState* d, int fd, const struct stat& st, int parent, const char* name,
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

bool Subdirs(Call& c, int dir, const char* name, bool (*keep)(std::string_view),
             std::vector<std::string>* out) {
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

std::shared_ptr<Tree> ReadTree(Call& c, const std::shared_ptr<BookSignal>& signal, int parent,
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
  if (old != nullptr && DirHolds(c, old->dir, book, true)) {
    t->dir = old->dir;
    t->cover = old->cover;
    for (const VolState& v : old->vols) vols.push_back(v.name);
  } else {
    struct stat st;
    int fd = book.fd();
    if (fd < 0 || !c.Fstat(fd, &st)) return nullptr;
    ReadDirState(c, &t->dir, fd, st, parent, path, AT_SYMLINK_NOFOLLOW, DirKind::kBook, slug,
                 signal);
    same = old != nullptr && SameDir(old->dir, t->dir);
    if (!bookEntries(c, fd, &vols, &t->cover)) t->dir.racy = true;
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
    if (ov != nullptr && DirHolds(c, ov->dir, vol, true, same)) {
      v.dir = ov->dir;
      for (const BlockState& b : ov->blocks) blocks.push_back(b.name);
    } else {
      struct stat st;
      int vfd = vol.fd();
      if (vfd < 0 || !c.Fstat(vfd, &st)) continue;  // skipped as the Writer skips it, tried again
      ReadDirState(c, &v.dir, vfd, st, book.fd(), vname.c_str(), AT_SYMLINK_NOFOLLOW, DirKind::kVol,
                   vrel, signal);
      vsame = ov != nullptr && SameDir(ov->dir, v.dir);
      if (!Subdirs(c, vfd, ".", IsBlockName, &blocks)) v.dir.racy = true;
    }
    v.blocks.resize(blocks.size());
    for (size_t k = 0; k < blocks.size(); ++k) {
      BlockState& b = v.blocks[k];
      b.name = blocks[k];
      const BlockState* ob = named(ov != nullptr ? &ov->blocks : nullptr, b.name, k);
      LazyDir block(c, vol, b.name.c_str(), O_NOFOLLOW);  // looked up, not opened
      if (ob != nullptr && (!rows || ob->rows != nullptr) &&
          DirHolds(c, ob->dir, block, false, vsame)) {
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
  ParallelFor(jobs.size(), files >= kParallelChapters, [&](size_t i) {
    HeadingJob& j = jobs[i];
    auto out = std::make_shared<std::vector<ChapterInfo>>();
    out->reserve(j.files.size());
    int bfd = openat(parent, j.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& [n, name] : j.files) {
      // A block that vanished since its listing reads like unreadable files.
      TitleParts tp = bfd >= 0 ? chapterTitle(bfd, name.c_str(), n) : UnreadableTitle(n);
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
      t->newest_ns = std::max(t->newest_ns, b.newest_ns);
      if (b.rows == nullptr) {
        all = false;
      } else {
        parts.push_back(b.rows.get());
        t->bytes += RowBytes(*b.rows);
      }
    }
  }
  t->numbers = distinctNumbers(t->vols);
  if (!all) return t;
  // The book's list: kept when made of the same block lists as before.
  if (old != nullptr && old->chapters != nullptr) {
    std::vector<const std::vector<ChapterInfo>*> before;
    for (const VolState& v : old->vols) {
      for (const BlockState& b : v.blocks) before.push_back(b.rows.get());
    }
    if (before == parts) {
      t->chapters = old->chapters;
      t->bytes += RowBytes(*t->chapters);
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
  t->bytes += RowBytes(*list);
  t->chapters = std::move(list);
  return t;
}

std::shared_ptr<const Meta> ReadMeta(Call& c, const std::shared_ptr<BookSignal>& signal, int parent,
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

}  // namespace quillery::writer::cache_internal
