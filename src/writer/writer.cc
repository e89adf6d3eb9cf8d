// The Writer's chapter files, and its listings of books and chapters.
#include "writer/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "writer/chapter_title.h"
#include "writer/files.h"
#include "writer/layout.h"

namespace quillery::writer {

// Only the path is kept here. The first write makes the root, so a Writer of a directory that does
// not exist yet is valid and lists no books.
Writer::Writer(std::string root) : root_(CleanPath(root)) {}

std::shared_ptr<Writer> New(std::string root) { return std::make_shared<Writer>(std::move(root)); }

// The slug is joined unchecked, so the public methods here test SlugRefused before they build a
// path from it.
std::string Writer::bookDir(std::string_view slug) const { return JoinPath(root_, slug); }

// <root>/<slug>/vol-<v>/<block>/: three levels below the root.
void Writer::RemoveStaleTemporaries() const { writer::RemoveStaleTemporaries(root_, 3); }

// Chapter 51 of volume 0 is <slug>/vol-0/51-100/chapter-51.md. The listings find chapters by these
// names, so a change here must be matched there.
std::string Writer::chapterPath(std::string_view slug, const scraper::ChapterRef& ref) const {
  return bookDir(slug) + "/vol-" + std::to_string(ref.Volume) + "/" + BlockName(ref.Number) +
         "/chapter-" + std::to_string(ref.Number) + ".md";
}

// The volume in ref is part of the path, so a chapter stored under another volume counts as
// absent. So does one whose status cannot be read for whatever reason.
bool Writer::ChapterExists(const std::string& slug, const scraper::ChapterRef& ref) const {
  if (SlugRefused(slug)) return false;
  struct stat st;
  return stat(chapterPath(slug, ref).c_str(), &st) == 0;
}

// Serves both ways of writing a chapter. The directories are made before the path is returned,
// since the write that follows needs them.
Result<std::string> Writer::chapterFile(const std::string& slug,
                                        const scraper::ChapterRef& ref) const {
  if (SlugRefused(slug)) return Fail(Errorf("writer: write chapter: %w", RefusedSlug(slug)));
  std::string path = chapterPath(slug, ref);
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto st = MakeDirs(dir, kDirMode); !st)
    return Fail(Errorf("writer: mkdir %s: %w", dir, st.error()));
  return path;
}

namespace {

std::string chapterContent(const scraper::Chapter& chapter) {
  std::string content;
  // The 5 covers the fixed characters: two for "# ", two newlines after the title and one at the
  // end.
  content.reserve(chapter.Ref.Title.size() + chapter.Text.size() + 5);
  content.append("# ").append(chapter.Ref.Title).append("\n\n").append(chapter.Text).append("\n");
  return content;
}

}  // namespace

Status Writer::WriteChapter(const std::string& slug, const scraper::Chapter& chapter) const {
  auto path = chapterFile(slug, chapter.Ref);
  if (!path) return Fail(path.error());
  if (auto st = WriteFileAtomic(*path, chapterContent(chapter), kFileMode); !st) {
    return Fail(Errorf("writer: write chapter %s: %w", *path, st.error()));
  }
  return {};
}

// When the slug is refused or the directories cannot be made, done runs on the calling thread
// before this returns, so a caller must not hold a lock that done takes.
void Writer::PublishChapter(FilePublisher& publisher, const std::string& slug,
                            const scraper::Chapter& chapter, FilePublisher::Done done) const {
  auto path = chapterFile(slug, chapter.Ref);
  if (!path) return done(Fail(path.error()));
  publisher.Publish(*path, chapterContent(chapter), kFileMode,
                    [path = *path, done = std::move(done)](Status st) {
                      if (!st)
                        return done(Fail(Errorf("writer: write chapter %s: %w", path, st.error())));
                      done(Status{});
                    });
}

Result<std::string> Writer::ReadChapter(const std::string& slug, int64_t number) const {
  if (SlugRefused(slug))
    return Fail(Errorf("writer: read chapter %d: %w", number, RefusedSlug(slug)));
  // Only the number is set, so the lookup covers just the volume a default ChapterRef names. A
  // chapter in another volume reads as not found.
  scraper::ChapterRef ref;
  ref.Number = number;
  auto text = ReadFile(chapterPath(slug, ref));
  if (!text) return Fail(Errorf("writer: read chapter %d: %w", number, text.error()));
  return std::move(*text);
}

std::optional<std::chrono::system_clock::time_point> Writer::ChapterTime(const std::string& slug,
                                                                         int64_t number) const {
  if (SlugRefused(slug)) return std::nullopt;
  scraper::ChapterRef ref;
  ref.Number = number;
  struct stat st;
  // A directory or other special file under a chapter's name is treated like no chapter.
  if (stat(chapterPath(slug, ref).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ModTime(st);
}

std::optional<FileStamp> Writer::ChapterStamp(const std::string& slug, int64_t number) const {
  if (SlugRefused(slug)) return std::nullopt;
  scraper::ChapterRef ref;
  ref.Number = number;
  struct stat st;
  if (stat(chapterPath(slug, ref).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp s;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005. The cast
  // comes first so that the product is computed in 64 bits.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

Result<std::vector<scraper::BookMeta>> Writer::ListBooks() const {
  std::vector<scraper::BookMeta> books;
  std::vector<std::string> slugs;
  {
    DirReader root(AT_FDCWD, root_.c_str());
    if (!root.ok()) {
      // A root that does not exist is an empty library. Other failures to open it are reported, so
      // they cannot pass for one.
      if (root.error() == ENOENT) return books;
      return Fail(Errorf("writer: list books: %w", OSError("open", root_, root.error())));
    }
    while (const dirent* e = root.Next()) {
      if (root.IsDir(e) && !SlugRefused(e->d_name)) slugs.emplace_back(e->d_name);
    }
  }
  // Each task fills only the slot of its own index, so the threads need no lock and the order does
  // not depend on which finishes first. An empty slot marks a skipped book, which an empty record
  // could not.
  std::vector<std::optional<scraper::BookMeta>> found(slugs.size());
  ParallelFor(slugs.size(), slugs.size() >= kParallelBooks, [&](size_t i) {
    // A file that cannot be read is skipped; one that was read but does not
    // parse is listed as an empty record.
    auto text = ReadFile(bookDir(slugs[i]) + "/" + kMetadataFile);
    if (!text) return;
    auto meta = DecodeMetadata(*text);
    found[i] = meta ? std::move(*meta) : scraper::BookMeta{};
  });
  for (auto& m : found) {
    if (m) books.push_back(std::move(*m));
  }
  // Titles compare byte by byte, so capitals sort before small letters. Equal titles keep the
  // order in which the directory gave them.
  std::stable_sort(
      books.begin(), books.end(),
      [](const scraper::BookMeta& a, const scraper::BookMeta& b) { return a.Title < b.Title; });
  return books;
}

std::set<std::string> Writer::LocalSlugs() const {
  std::set<std::string> slugs;
  DirReader root(AT_FDCWD, root_.c_str());
  while (const dirent* e = root.Next()) {
    if (!root.IsDir(e) || SlugRefused(e->d_name)) continue;
    std::string meta = std::string(e->d_name) + "/" + kMetadataFile;
    struct stat st;
    // Only the presence of the metadata file is checked, not its content, so a book whose metadata
    // does not parse is still included.
    if (fstatat(root.fd(), meta.c_str(), &st, 0) == 0) slugs.insert(e->d_name);
  }
  return slugs;
}

std::vector<ChapterInfo> Writer::ListChapters(const std::string& slug) const {
  std::vector<ChapterInfo> out;
  if (SlugRefused(slug)) return out;
  // First the names, then the headings, which a large book reads with a few
  // threads.
  struct Block {
    std::string path;
    std::vector<std::pair<int64_t, std::string>> files;
    size_t first = 0;  // index of its first row in out
  };
  std::vector<Block> blocks;
  size_t total = 0;
  ForEachBlock(bookDir(slug), [&](std::string path, DirReader& dir) {
    // The running total becomes the block's first row: after a block of 3 files the next one
    // starts at row 3.
    Block b{std::move(path), {}, total};
    while (const dirent* e = dir.Next()) {
      std::string_view name = e->d_name;
      if (!IsChapterName(name)) continue;
      // The name is copied into the list because a directory entry is valid only until the next
      // one is read.
      if (auto n = ChapterNumberOf(name)) b.files.emplace_back(*n, name);
    }
    total += b.files.size();
    if (!b.files.empty()) blocks.push_back(std::move(b));
  });
  // All rows exist before the threads start, so the vector never moves under them, and each block
  // writes only its own range.
  out.resize(total);
  // Work is shared out by block, but the choice to use threads rests on the number of chapters.
  ParallelFor(blocks.size(), total >= kParallelChapters, [&](size_t i) {
    const Block& b = blocks[i];
    int fd = open(b.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t k = 0; k < b.files.size(); ++k) {
      const auto& [n, name] = b.files[k];
      // A block that vanished since its listing reads like unreadable files.
      TitleParts t = fd >= 0 ? chapterTitle(fd, name.c_str(), n) : UnreadableTitle(n);
      out[b.first + k] = ChapterInfo{n, std::move(t.Title), std::move(t.Date)};
    }
    if (fd >= 0) close(fd);
  });
  // The same number can occur in two volumes; such rows both stay, in the order they were found.
  std::stable_sort(out.begin(), out.end(),
                   [](const ChapterInfo& a, const ChapterInfo& b) { return a.Number < b.Number; });
  return out;
}

// Counts by name without opening a chapter, so it is much cheaper than ListChapters. A number
// present in two volumes counts twice.
int64_t Writer::CountChapters(const std::string& slug) const {
  if (SlugRefused(slug)) return 0;
  int64_t count = 0;
  ForEachBlock(bookDir(slug), [&](const std::string&, DirReader& dir) {
    while (const dirent* e = dir.Next()) count += IsChapterName(e->d_name);
  });
  return count;
}

}  // namespace quillery::writer
