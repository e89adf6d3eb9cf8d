// The zip archive of an EPUB, written with libzip into a file descriptor:
// documents held in memory until the archive is closed, and documents made
// only when libzip comes to write them and dropped right after, so that
// chapters exist in memory one at a time. Each entry is stored or deflated
// as asked, and every entry gets the one file time set.
//
// The first failure is kept: later additions do nothing and Close reports
// it. An Archive belongs to one thread; used by writeEPUB (epub.cc).
#pragma once

#include <zip.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace quillery::exports::epub_internal {

// libzip's write source over the descriptor (epub_archive.cc).
struct FileSink;

class Archive {
 public:
  // Opens an empty archive over fd, which stays the caller's; what the file
  // held is replaced when the archive is closed.
  explicit Archive(int fd);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Adds a document held until Close; store: uncompressed, else deflated.
  void Add(const std::string& name, std::string data, bool store = false);

  // Adds a deflated document made when it is written. A failure of make
  // fails the archive's Close with make's error.
  void AddLazy(const std::string& name, std::function<Result<std::string>()> make);

  // The file time of every entry.
  void SetTime(std::chrono::system_clock::time_point t);

  // Writes the archive out. Fails "epub: ..." with the first error.
  Status Close();

 private:
  bool ok() const { return !error_ && za_ != nullptr; }
  void added(const std::string& name, zip_source_t* src, bool store);

  std::unique_ptr<FileSink> sink_;
  zip_t* za_ = nullptr;
  std::optional<Error> error_;
  std::optional<Error> failure_;
  std::deque<std::string> kept_;
  zip_uint64_t count_ = 0;
  time_t mtime_ = 0;
};

}  // namespace quillery::exports::epub_internal
