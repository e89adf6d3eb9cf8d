/*
 * Wraps POSIX file calls so that failures come back as Errors which OSError builds from errno; the
 * errno is saved wherever a close, unlink or stat runs before it is used. A replacement goes
 * through a temporary: CreateTemporary opens it, WriteAll fills it, and WriteFileAtomic syncs,
 * closes and renames it. The temporary's name carries the writer's pid, which
 * RemoveStaleTemporaries later parses to tell leftovers from files still being written. That sweep
 * walks directories with DirReader, which reports a failed open through ok() and error() instead
 * of an Error.
 */
#include "writer/files.h"

#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quillery::writer {

Error OSError(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // The GNU strerror_r returns the text, in buf or a static string.
  std::string reason = strerror_r(err, buf, sizeof buf);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = reason[0] - 'A' + 'a';
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(reason);
  ErrorKind kind = ErrorKind::kOther;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (err == ENOSPC || err == EDQUOT) kind = ErrorKind::kNoSpace;
  return Error(std::move(msg), kind);
}

// Works element by element on a stack of views into path. In "a/../../x" the first ".." pops "a"
// and the second finds the stack empty and is kept, giving "../x"; a rooted path drops it instead,
// so "/../x" gives "/x".
std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." that was kept is not cancelled by the next one: "../.." stays two levels up.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Without this an empty a would give "/" before b and turn a relative name into one under the
  // root.
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += "/";
  s.append(b);
  return CleanPath(s);
}

Result<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK: a stray FIFO must not hang a reader; plain files ignore it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(OSError("open", path, errno));
  std::string out;
  struct stat st;
  // The size only presizes the string. The loop below reads until end of file, so a file that
  // grows meanwhile or reports size 0 is still read to its end.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Fail(OSError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Result<TempFile> CreateTemporary(const std::string& path, mode_t mode) {
  // Shared by the threads of the process, so two of them writing the same path at once get
  // different temporaries.
  static std::atomic<uint64_t> counter{0};
  size_t slash = path.rfind('/');
  // Keeps the trailing slash. Staying in path's own directory matters because rename cannot move a
  // file across file systems.
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  TempFile t;
  for (int attempt = 0; attempt < 100; ++attempt) {
    t.path = dir + "." + base + "." + std::to_string(getpid()) + "-" +
             std::to_string(counter.fetch_add(1)) + ".tmp";
    t.fd = open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (t.fd >= 0 || errno != EEXIST) break;  // EEXIST: a leftover of an earlier process
  }
  if (t.fd < 0) return Fail(OSError("open", t.path, errno));
  return t;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("write", path, errno));
    }
    // A write that takes no bytes sets no errno, so one is supplied here; returning also keeps the
    // loop from spinning.
    if (n == 0) return Fail(OSError("write", path, ENOSPC));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto t = CreateTemporary(path, mode);
  if (!t) return Fail(t.error());
  int fd = t->fd;
  const std::string& tmp = t->path;
  // The Error is built before this body runs, so the close and unlink here cannot change the errno
  // it reports.
  auto fail = [&](Error e) -> Status {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto st = WriteAll(fd, data, tmp); !st) return fail(st.error());
  // Without the flush a crash shortly after the rename could leave an empty
  // file under the final name, which would then pass for a written one.
  if (fsync(fd) != 0) return fail(OSError("sync", tmp, errno));
  int rc = close(fd);
  // Tells fail that the descriptor is gone. Closing the number again could hit a file another
  // thread has opened since.
  fd = -1;
  if (rc != 0) return fail(OSError("close", tmp, errno));
  // The rename swaps the name in one step: whoever opens path gets either the earlier file or the
  // complete new one.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(OSError("rename " + tmp, path, err));
  }
  return {};
}

// Climbs until it meets an existing directory, then creates on the way back down: with only "lib"
// present, "lib/b/vol-0" makes "lib/b" first and "lib/b/vol-0" second.
Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OSError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirs(path.substr(0, slash), mode); !parent) return parent;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Chapter workers create the same block directory at the same time.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(OSError("mkdir", path, err));
  }
  return {};
}

DirReader::DirReader(int parent_fd, const char* name) {
  int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  // On success the stream owns fd and closedir releases both; on failure fd is still ours to
  // close.
  dir_ = fdopendir(fd);
  if (dir_ == nullptr) {
    error_ = errno;
    close(fd);
  }
}

DirReader::~DirReader() {
  if (dir_ != nullptr) closedir(dir_);
}

int DirReader::fd() const { return dir_ != nullptr ? dirfd(dir_) : -1; }

// The entry belongs to the stream and may be overwritten by the next call, so copy d_name to keep
// it. A failed readdir looks the same as the end.
const dirent* DirReader::Next() {
  if (dir_ == nullptr) return nullptr;
  while (const dirent* e = readdir(dir_)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    return e;
  }
  return nullptr;
}

bool DirReader::IsDir(const dirent* e) const {
  // Some file systems do not fill in d_type; the entry is then examined itself, without following
  // a link, to match what DT_DIR means.
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  return fstatat(fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The pid in a temporary's name ".<base>.<pid>-<n>.tmp", or 0.
pid_t temporaryOwner(std::string_view name) {
  if (name.size() < 8 || name[0] != '.' || !name.ends_with(".tmp")) return 0;
  name.remove_suffix(4);
  // Searching from the end lets the base hold dashes and dots: ".chapter-3.md.4711-17.tmp" yields
  // pid "4711" and number "17".
  size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return 0;
  size_t dot = name.rfind('.', dash);
  if (dot == std::string_view::npos || dot == 0) return 0;
  std::string_view pid = name.substr(dot + 1, dash - dot - 1);
  std::string_view seq = name.substr(dash + 1);
  auto digits = [](std::string_view v) {
    return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // At most nine digits keeps the value within a 32-bit pid_t and stol from throwing.
  if (!digits(pid) || !digits(seq) || pid.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

void removeStaleIn(int parent_fd, const char* name, int depth) {
  DirReader dir(parent_fd, name);
  if (!dir.ok()) return;
  while (const dirent* e = dir.Next()) {
    if (dir.IsDir(e)) {
      if (depth > 0) removeStaleIn(dir.fd(), e->d_name, depth - 1);
      continue;
    }
    pid_t owner = temporaryOwner(e->d_name);
    if (owner <= 0 || owner == getpid()) continue;
    // Signal 0 delivers nothing and only checks the pid. Only ESRCH means that no such process
    // exists; EPERM means it runs under another user, so its file stays.
    if (kill(owner, 0) != 0 && errno == ESRCH) unlinkat(dir.fd(), e->d_name, 0);
  }
}

}  // namespace

void RemoveStaleTemporaries(const std::string& dir, int depth) {
  removeStaleIn(AT_FDCWD, dir.c_str(), depth);
}

}  // namespace quillery::writer
