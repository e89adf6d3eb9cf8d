// File-system helpers of the library: lexical path cleaning, whole-file reads,
// atomic replacement of a file, directory creation and directory listing over
// POSIX calls. Failures are Errors whose text is "<op> <path>: <reason>"
// (lower-case reason); ENOENT answers IsNotFound(). All functions are
// thread-safe.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillery::writer {

// "<op> <path>: <reason of errno>", kind kNotFound for ENOENT, kNoSpace for
// ENOSPC and EDQUOT.
Error OSError(std::string_view op, std::string_view path, int err);

// Lexical cleaning: no repeated or trailing slashes, no "." elements, ".."
// resolved against the element before it; "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins with "/" and cleans; empty parts are skipped.
std::string JoinPath(std::string_view a, std::string_view b);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// A new temporary file beside path, named ".<base>.<pid>-<n>.tmp" (a dot
// name that no listing selects), created with mode (before the umask) and
// open for writing.
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> CreateTemporary(const std::string& path, mode_t mode);

// Writes all of data to fd; a failure is "write <path>: <reason>".
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Writes data to a new temporary file in path's directory (named
// ".<base>.<pid>-<n>.tmp"), flushes it to the disk and renames it over path.
// mode is the permission bits before the umask. On failure nothing is left
// behind and an earlier file at path is unchanged.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Removes, in dir and in the directories up to `depth` levels below it, the
// temporary files WriteFileAtomic leaves behind when its process is killed:
// those whose writing process is no longer running. Temporaries of running
// processes (this one included) are kept. Errors are ignored.
void RemoveStaleTemporaries(const std::string& dir, int depth);

// Creates a directory and its missing parents with mode (before the umask).
// A directory created meanwhile by another thread is no failure.
Status MakeDirs(const std::string& path, mode_t mode);

// Reads one directory's entries, "." and ".." skipped. Not thread-safe; one
// reader per thread.
class DirReader {
 public:
  // Opens name relative to the directory parent_fd (AT_FDCWD for a path).
  DirReader(int parent_fd, const char* name);
  ~DirReader();
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  bool ok() const { return dir_ != nullptr; }
  int error() const { return error_; }  // errno of a failed open
  int fd() const;
  // The next entry, or nullptr at the end.
  const dirent* Next();
  // Whether the entry is a directory itself (a symbolic link is not).
  bool IsDir(const dirent* e) const;

 private:
  DIR* dir_ = nullptr;
  int error_ = 0;
};

}  // namespace quillery::writer
