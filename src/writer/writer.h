// The book library on disk: one directory per book under a static root, with
// its metadata file and one Markdown file per chapter, beside them the ranking
// file and the cache of fetched ranking pages.
//
//   <root>/<slug>/metadata.yaml
//   <root>/<slug>/vol-<volume>/<lo>-<hi>/chapter-<number>.md   (blocks of 50)
//   <root>/ranking.json
//   <root>/_ranking_cache/page-<n>.html   (used for 24 hours after it was fetched)
//
// Every file is written to a temporary file beside it (a dot name that no
// listing selects), flushed to the disk and renamed over the target, so a
// reader, or a later run after a crash, a power loss or a full disk, sees the
// old file or the new one, never part of one. A failed write leaves the old
// file and no temporary behind.
//
// A slug that SlugAllowed refuses is refused before any file is touched: it
// reads as an absent book, and writes and ReadChapter fail with an error
// naming it.
//
// Errors read "writer: <what> <path>: <cause>" with the cause attached; a
// missing file answers IsNotFound(). Nothing is logged and nothing retried.
//
// Thread-safety: a Writer holds only its root and may be used from any number
// of threads at once without a lock. Writing the same file from two threads
// at once leaves one of the two contents whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "scraper/novel.h"
#include "writer/publisher.h"

namespace quillery::writer {

// The one rule for a book's directory name, on every route and for every
// slug a site sends: not empty, at most kMaxSlugBytes bytes, no NUL or other
// control character, no "/" or "\\", not starting with "." (".", "..",
// temporary files) or "_" (the library's own folders), not "ranking.json".
inline constexpr size_t kMaxSlugBytes = 200;
bool SlugAllowed(std::string_view slug);

// One row of a chapter listing: the number from the file name, the title and
// the relative age ("2 years ago", possibly empty) read back from its heading.
struct ChapterInfo {
  int64_t Number = 0;
  std::string Title;
  std::string Date;

  bool operator==(const ChapterInfo&) const = default;
};

// One row of the ranking file.
struct RankingItem {
  int64_t Rank = 0;
  std::string Slug;
  std::string Title;
  std::string Author;
  std::string Cover;
  std::string Status;
  std::vector<std::string> Genres;
  std::string SourceURL;

  bool operator==(const RankingItem&) const = default;
};

// The ranking row as a JSON object: keys "rank", "slug", "title", "author",
// "cover", "status", "genres", "source_url" in that order; "author", "cover",
// "status", "genres" and "source_url" are left out when empty.
Json RankingItemJSON(const RankingItem& item);

// What the file system reports about a file.
struct FileInfo {
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
};

// What tells one state of a file from another without reading it: a file
// replaced or written to gets a new inode or a new change time. Within the
// clock's granularity two writes may share a stamp, so a stamp is worth
// trusting only once its change time lies a few seconds back.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;

  std::chrono::system_clock::time_point changed() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ctime_ns)));
  }
};

// A chapter heading split into its title and its relative age.
struct TitleParts {
  std::string Title;
  std::string Date;

  bool operator==(const TitleParts&) const = default;
};

// Drops a leading chapter number ("12 Chapter 12: Fire" -> "Chapter 12:
// Fire") and splits off a trailing "<count> <unit>[s] ago" (lower-case units
// second to year) as the date.
TitleParts SplitChapterTitle(std::string_view raw);

// The metadata file's text: keys in field order; cover, status, genres,
// summary, total_chapters and ranking left out when empty or 0.
std::string EncodeMetadata(const scraper::BookMeta& meta);
// Reads a metadata text; unknown keys are ignored, missing keys stay empty.
// Fails when it is not YAML or a known key has a value of the wrong type.
Result<scraper::BookMeta> DecodeMetadata(std::string_view text);

class Writer final : public scraper::RankingPageCacher {
 public:
  // root: the static root as configured; it is cleaned lexically
  // ("./static/books" becomes "static/books" in paths and messages).
  explicit Writer(std::string root);

  const std::string& root() const { return root_; }

  // Creates the book directory as needed and (re)writes metadata.yaml with
  // permission bits rw-rw-rw- (the umask applies).
  Status WriteMetadata(const scraper::BookMeta& meta) const;
  // nullopt when the book has no metadata file (or the slug is refused); an
  // error when the file cannot be read or does not parse. The record is taken
  // as stored; its Slug is not compared with the directory.
  Result<std::optional<scraper::BookMeta>> ReadMetadata(const std::string& slug) const;

  // Whether any entry exists at the chapter's path. Only Number and Volume
  // of the reference matter.
  bool ChapterExists(const std::string& slug, const scraper::ChapterRef& ref) const;
  // Writes "# " + title + "\n\n" + text + "\n", replacing an earlier file.
  Status WriteChapter(const std::string& slug, const scraper::Chapter& chapter) const;
  // Like WriteMetadata and WriteChapter, but the file itself is written by
  // `publisher`, off the caller's thread, and appears under its name only
  // once its content is durable. `done` gets the outcome, with the same
  // error texts: a refused slug or a directory that cannot be created fails
  // at once, on the caller's thread; everything else on the publisher's.
  void PublishMetadata(FilePublisher& publisher, const scraper::BookMeta& meta,
                       FilePublisher::Done done) const;
  void PublishChapter(FilePublisher& publisher, const std::string& slug,
                      const scraper::Chapter& chapter, FilePublisher::Done done) const;

  // The whole chapter file of volume 0, heading included.
  Result<std::string> ReadChapter(const std::string& slug, int64_t number) const;
  // The modification time of that file; nullopt when there is none.
  std::optional<std::chrono::system_clock::time_point> ChapterTime(const std::string& slug,
                                                                   int64_t number) const;
  // That file's stamp; nullopt when there is no such regular file.
  std::optional<FileStamp> ChapterStamp(const std::string& slug, int64_t number) const;

  // Every book directory holding a metadata file, sorted by Title (bytes);
  // one whose metadata does not parse is an empty record. A missing root is
  // an empty library.
  Result<std::vector<scraper::BookMeta>> ListBooks() const;
  // The names of book directories that hold a metadata.yaml; empty on any
  // failure.
  std::set<std::string> LocalSlugs() const;

  // The chapters found under vol-*/*-*/chapter-<decimal integer>.md, sorted
  // by Number. Missing or unreadable directories are skipped, so a book
  // without chapters or without a directory gives an empty list.
  std::vector<ChapterInfo> ListChapters(const std::string& slug) const;
  // The number of vol-*/*-*/chapter-*.md entries, names not checked further,
  // so it can exceed the length of ListChapters.
  int64_t CountChapters(const std::string& slug) const;

  // Removes, everywhere in the library, the temporary files that runs which
  // were killed while writing left behind (those of running processes stay).
  void RemoveStaleTemporaries() const;
  // Replaces ranking.json with the items, indented JSON without a final line
  // feed.
  Status WriteRanking(const std::vector<RankingItem>& items) const;
  // An empty list when there is no ranking file.
  Result<std::vector<RankingItem>> ReadRankingItems() const;
  // The ranking file's status; a missing file fails with IsNotFound().
  Result<FileInfo> RankingFileInfo() const;

  // The ranking page cache. Reading a page never stored, or stored more than
  // kRankingPageMaxAge ago (by its file's modification time), gives "".
  static constexpr std::chrono::hours kRankingPageMaxAge{24};
  Result<std::string> ReadRankingPageCache(int64_t page) override;
  Status WriteRankingPageCache(int64_t page, const std::string& html) override;

 private:
  std::string bookDir(std::string_view slug) const;
  Result<std::string> metadataDir(const scraper::BookMeta& meta) const;
  Result<std::string> chapterFile(const std::string& slug, const scraper::ChapterRef& ref) const;
  std::string chapterPath(std::string_view slug, const scraper::ChapterRef& ref) const;
  std::string rankingPath() const;
  std::string rankingCacheDir() const;
  std::string rankingPageCachePath(int64_t page) const;

  const std::string root_;
};

std::shared_ptr<Writer> New(std::string root);

}  // namespace quillery::writer
