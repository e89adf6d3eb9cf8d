// The library's layout, as every part of the writer module reads and writes
// it: the names of its files and directories, the slugs it refuses, the
// permission bits it writes with, and the walks of a book's chapter
// directories. Internal to the writer module. Thread-safe: pure functions,
// and walks that touch only what they are given.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "writer/files.h"

namespace quillery::writer {

inline constexpr char kMetadataFile[] = "metadata.yaml";
// Permission bits before the umask: directories, library files, and the
// metadata file.
inline constexpr mode_t kDirMode = 0755;
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kMetadataMode = 0666;

// Listings of at least this many chapters or books, and refreshes of the
// LibraryCache that read at least this many headings, read their files with
// up to kListingThreads threads, the caller's included.
inline constexpr size_t kParallelChapters = 400;
inline constexpr size_t kParallelBooks = 64;
inline constexpr size_t kListingThreads = 4;

// !SlugAllowed(slug).
bool SlugRefused(std::string_view slug);
// "invalid slug <slug quoted>".
Error RefusedSlug(std::string_view slug);

// "chapter-*.md": the files a count takes. A listing also wants a decimal
// number between the two (chapterNumberOf).
bool IsChapterName(std::string_view name);
std::optional<int64_t> ChapterNumberOf(std::string_view chapter_name);
// "vol-*" directories of a book, and "<lo>-<hi>" block directories of a
// volume (any name holding a "-").
bool IsVolName(std::string_view name);
bool IsBlockName(std::string_view name);
// "lo-hi" of the block of 50 that holds chapter n.
std::string BlockName(int64_t n);

// A file's modification time.
std::chrono::system_clock::time_point ModTime(const struct stat& st);

// Visits the block directories of the book directory at `book`: the
// directories with a block name inside its vol-* directories. visit gets
// the block's path and an open reader of it.
template <typename F>
void ForEachBlock(const std::string& book, F&& visit) {
  DirReader book_dir(AT_FDCWD, book.c_str());
  while (const dirent* v = book_dir.Next()) {
    if (!IsVolName(v->d_name) || !book_dir.IsDir(v)) continue;
    DirReader vol(book_dir.fd(), v->d_name);
    while (const dirent* b = vol.Next()) {
      if (!IsBlockName(b->d_name) || !vol.IsDir(b)) continue;
      DirReader block(vol.fd(), b->d_name);
      if (block.ok()) visit(book + "/" + v->d_name + "/" + b->d_name, block);
    }
  }
}

// Runs work(i) for every i below n, on the calling thread and, when parallel,
// on up to kListingThreads - 1 helper threads. Listings of many small files
// are dominated by system calls, which threads overlap.
template <typename F>
void ParallelFor(size_t n, bool parallel, F&& work) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) work(i);
  };
  size_t helpers = 0;
  if (parallel) {
    size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    helpers = std::min({kListingThreads, cpus, n}) - 1;
  }
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the calling thread does the rest
    }
  }
  run();
}

}  // namespace quillery::writer
