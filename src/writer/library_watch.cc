#include "writer/library_watch.h"

#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "writer/book_files.h"
#include "writer/layout.h"

namespace quillery::writer::cache_internal {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                           IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                           IN_EXCL_UNLINK;
constexpr uint32_t kEntry = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

bool Watcher::ReportsOtherHosts(int64_t f_type) {
  switch (static_cast<uint32_t>(f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs, virtiofs, GlusterFS, rclone, ...)
    case 0x01021997:  // 9p (virtual machine shares, WSL)
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x7461636F:  // OCFS2
    case 0x01161970:  // GFS2
    case 0x0BD00BD0:  // Lustre
    case 0x20030528:  // OrangeFS
    case 0x786F4256:  // VirtualBox shared folders
    case 0x47504653:  // GPFS
    case 0xAAD7AAEA:  // PanFS
    case 0x19830326:  // BeeGFS
      return false;
    default:
      return true;
  }
}

Watcher::Watcher(Options options) : options_(options) {
  // Watches are added through the descriptor's /proc entry.
  if (access("/proc/self/fd", X_OK) != 0) return;
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  active_ = fd_ >= 0;
}

Watcher::~Watcher() {
  if (fd_ >= 0) close(fd_);
}

void Watcher::Sync(const std::string* root) {
  std::pair<dev_t, ino_t> id{0, 0};
  if (root != nullptr) {
    struct stat st;
    if (stat(root->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) id = {st.st_dev, st.st_ino};
  }
  const uint64_t ticket = drains_.load();
  std::lock_guard lk(mu_);
  if (root != nullptr) {
    if (root_seen_ && id != root_id_) killAll();
    root_seen_ = true;
    root_id_ = id;
  }
  if (fd_ < 0) return;
  // A reading that began after this call and has finished (the lock is
  // free) read everything queued before it.
  if (drains_.load() != ticket) return;
  drains_.fetch_add(1);
  alignas(inotify_event) char buf[16384];
  while (fd_ >= 0) {
    ssize_t n = read(fd_, buf, sizeof buf);
    reads_.fetch_add(1, std::memory_order_relaxed);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN: all read. Anything else leaves the events unknown.
      if (n == 0 || errno != EAGAIN) killAll();
      break;
    }
    for (ssize_t at = 0; at < n && fd_ >= 0;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      events_.fetch_add(1, std::memory_order_relaxed);
      if (e->mask & IN_Q_OVERFLOW) {
        // Events were lost: nothing watched can be trusted, and the kernel
        // watches whose removal was lost with them would stay unknown. The
        // rest of this buffer belongs to the old instance.
        overflows_.fetch_add(1, std::memory_order_relaxed);
        killAll();
        break;
      }
      apply(*e, e->len ? std::string_view(e->name) : std::string_view());
    }
  }
}

void Watcher::apply(const inotify_event& e, std::string_view name) {
  auto it = by_wd_.find(e.wd);
  if (it == by_wd_.end()) return;  // removed since
  if (e.mask & kGone) {
    // IN_IGNORED: the kernel dropped the watch; otherwise it is dropped
    // here, as the directory is no longer where it was read.
    killWd(e.wd, !(e.mask & IN_IGNORED));
    return;
  }
  if (name.empty()) {
    // The directory's own attributes: its permissions may keep it from
    // being read, or it was the victim of a rename over it.
    for (const Sub& s : it->second) bumpAll(*s.watch);
    return;
  }
  const bool entry = e.mask & kEntry;
  const bool named = e.mask & (kEntry | IN_ATTRIB);
  const bool dir = e.mask & IN_ISDIR;
  // bumpNamed may not touch by_wd_, so the subscribers stay valid.
  for (const Sub& s : it->second) {
    Watch& w = *s.watch;
    switch (w.kind) {
      case DirKind::kRoot:
        if (entry && dir) bumpListing(w);
        if (named) bumpNamed(w, name);
        break;
      case DirKind::kBook:
        if (name == kMetadataFile) {
          bumpMeta(w);
        } else if (IsVolName(name)) {
          if (entry && dir) bumpListing(w);
          if (named) bumpNamed(w, name);
        } else if (entry && CoverRank(name)) {
          bumpListing(w);  // the listing shows the kept cover
        }
        break;
      case DirKind::kVol:
        if (IsBlockName(name)) {
          if (entry && dir) bumpListing(w);
          if (named) bumpNamed(w, name);
        }
        break;
      case DirKind::kBlock:
        if (IsChapterName(name)) bumpListing(w);
        break;
    }
  }
}

void Watcher::bumpListing(Watch& w) {
  w.listing.fetch_add(1);
  if (w.book) w.book->tree.fetch_add(1);
  global_.fetch_add(1);
}

void Watcher::bumpMeta(Watch& w) {
  w.meta.fetch_add(1);
  global_.fetch_add(1);
}

void Watcher::bumpAll(Watch& w) {
  w.meta.fetch_add(1);
  bumpListing(w);
}

void Watcher::bumpNamed(const Watch& parent, std::string_view name) {
  std::string rel = parent.rel.empty() ? std::string(name) : parent.rel + "/" + std::string(name);
  auto it = by_path_.find(rel);
  if (it == by_path_.end()) return;
  for (Watch* w : it->second) bumpAll(*w);
}

void Watcher::killWd(int wd, bool rm) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  for (const Sub& s : it->second) {
    // Dead before bumped: a state that reads the bumped counter sees it dead.
    s.watch->dead.store(true);
    s.watch->registered = false;
    bumpAll(*s.watch);
    unpath(s.watch);
  }
  by_wd_.erase(it);
  if (rm && fd_ >= 0) inotify_rm_watch(fd_, wd);
}

void Watcher::killAll() {
  std::vector<int> wds;
  wds.reserve(by_wd_.size());
  for (const auto& [wd, subs] : by_wd_) wds.push_back(wd);
  for (int wd : wds) killWd(wd, false);
  // A new instance: the old one's watches, known or not, go with it.
  if (fd_ >= 0) close(fd_);
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

void Watcher::unpath(Watch* w) {
  auto it = by_path_.find(w->rel);
  if (it == by_path_.end()) return;
  std::erase(it->second, w);
  if (it->second.empty()) by_path_.erase(it);
}

bool Watcher::trusted(int fd, dev_t dev) {
  auto it = trusted_dev_.find(dev);
  if (it != trusted_dev_.end()) return it->second;
  struct statfs sf;
  if (fstatfs(fd, &sf) != 0) return false;  // asked again next time
  bool ok = ReportsOtherHosts(static_cast<int64_t>(sf.f_type));
  trusted_dev_.emplace(dev, ok);
  return ok;
}

std::shared_ptr<Watch> Watcher::Add(int fd, const struct stat& st, DirKind kind,
                                    const std::string& rel,
                                    const std::shared_ptr<BookSignal>& book) {
  std::shared_ptr<Watch> out;  // released after the lock, should it be the last
  std::lock_guard lk(mu_);
  if (fd_ < 0 || !trusted(fd, st.st_dev)) return nullptr;
  if (options_.limit >= 0 && by_wd_.size() >= static_cast<size_t>(options_.limit)) {
    add_failures_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  adds_.fetch_add(1, std::memory_order_relaxed);
  int wd = inotify_add_watch(fd_, path, kMask);
  if (wd < 0) {
    // ENOSPC at the system's limit of watches, EACCES, ENOMEM, ...
    add_failures_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  std::vector<Sub>& subs = by_wd_[wd];
  for (const Sub& s : subs) {
    if (s.watch->kind == kind && s.watch->rel == rel && s.watch->book == book) {
      out = s.weak.lock();  // null when its last holder is releasing it
      if (out) return out;
    }
  }
  out = std::shared_ptr<Watch>(new Watch(kind, rel, book), [this](Watch* w) { release(w); });
  out->wd = wd;
  out->registered = true;
  subs.push_back(Sub{out.get(), out});
  by_path_[rel].push_back(out.get());
  return out;
}

void Watcher::release(Watch* w) {
  {
    std::lock_guard lk(mu_);
    if (w->registered) {
      auto it = by_wd_.find(w->wd);
      if (it != by_wd_.end()) {
        std::erase_if(it->second, [w](const Sub& s) { return s.watch == w; });
        if (it->second.empty()) {
          by_wd_.erase(it);
          if (fd_ >= 0) inotify_rm_watch(fd_, w->wd);
        }
      }
      unpath(w);
    }
  }
  delete w;
}

Watcher::Counters Watcher::counters() const {
  Counters c;
  c.reads = reads_.load();
  c.events = events_.load();
  c.adds = adds_.load();
  c.add_failures = add_failures_.load();
  c.overflows = overflows_.load();
  {
    std::lock_guard lk(mu_);
    c.watches = by_wd_.size();
  }
  return c;
}

}  // namespace quillery::writer::cache_internal
