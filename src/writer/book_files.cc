/*
 * Stores and finds a book's cover and thumbnail, and reads file times for the export routes.
 * Functions that take a slug check it with SlugRefused before building a path. An image's format
 * is decided by its bytes when written and by its file name when found, so the write functions
 * must keep the two in agreement. Nothing is cached: each call looks at the disk again.
 */
#include "writer/book_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/format.h"
#include "writer/files.h"
#include "writer/layout.h"

namespace quillery::writer {

namespace {

// The kept cover's possible names, one per format.
const std::vector<ImageType>& coverTypes() {
  // The order is relied on in several places: SniffImage and FindThumbnail use fixed indexes,
  // FindCover tries the names in this order, and CoverRank returns the position. A new format
  // belongs at the end, with a matching test in SniffImage.
  static const std::vector<ImageType> kTypes = {
      {"image/jpeg", "jpg"}, {"image/png", "png"}, {"image/gif", "gif"}};
  return kTypes;
}

}  // namespace

std::optional<ImageType> SniffImage(std::string_view d) {
  const auto& t = coverTypes();
  // These literals hold no zero byte, so starts_with compares each signature in full; data shorter
  // than a signature does not match.
  if (d.starts_with("\xFF\xD8\xFF")) return t[0];
  if (d.starts_with("\x89PNG\r\n\x1A\n")) return t[1];
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return t[2];
  return std::nullopt;
}

std::optional<CoverFile> FindCover(const Writer& w, const std::string& slug) {
  if (SlugRefused(slug)) return std::nullopt;
  std::string dir = JoinPath(w.root(), slug);
  for (const auto& t : coverTypes()) {
    std::string path = dir + "/cover." + t.Extension;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts as a cover, while a
    // directory of that name is passed over.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return CoverFile{path, t};
  }
  return std::nullopt;
}

std::optional<size_t> CoverRank(std::string_view file_name) {
  if (!file_name.starts_with("cover.")) return std::nullopt;
  // Drops the six characters of "cover.": "cover.png" leaves "png" and gives 1, while "cover.jpeg"
  // or "cover.PNG" gives nullopt.
  file_name.remove_prefix(6);
  const auto& types = coverTypes();
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i].Extension == file_name) return i;
  }
  return std::nullopt;
}

std::optional<ImageType> CoverNameType(std::string_view file_name) {
  auto rank = CoverRank(file_name);
  if (!rank) return std::nullopt;
  return coverTypes()[*rank];
}

Result<CoverFile> WriteCover(const Writer& w, const std::string& slug, std::string_view data) {
  if (SlugRefused(slug)) {
    return Fail(Errorf("writer: write cover: invalid slug %q", slug));
  }
  auto type = SniffImage(data);
  if (!type)
    return Fail(Error(Format("writer: write cover %s: not a JPEG, PNG or GIF image", slug)));
  std::string dir = JoinPath(w.root(), slug);
  struct stat st;
  // Gives errno when stat fails, 0 for a directory, and ENOTDIR when the path exists but is
  // something else.
  int err = stat(dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err != 0) return Fail(Errorf("writer: write cover: %w", OSError("stat", dir, err)));
  std::string path = dir + "/cover." + type->Extension;
  if (auto s = WriteFileAtomic(path, data, kFileMode); !s) {
    return Fail(Errorf("writer: write cover %s: %w", path, s.error()));
  }
  // Runs after the new file is in place, so a failed write leaves the old cover alone. FindCover
  // returns the first match, so a leftover cover.jpg would hide a new cover.gif. Most of these
  // names do not exist, so the result of unlink is ignored.
  for (const auto& t : coverTypes()) {
    if (t.Extension != type->Extension) unlink((dir + "/cover." + t.Extension).c_str());
  }
  return CoverFile{path, *type};
}

std::optional<CoverFile> FindThumbnail(const Writer& w, const std::string& slug) {
  if (SlugRefused(slug)) return std::nullopt;
  std::string path = JoinPath(w.root(), slug) + "/thumbnail.jpg";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The type comes from the name alone; WriteThumbnail keeps this true by accepting nothing but
  // JPEG data.
  return CoverFile{path, coverTypes()[0]};
}

Result<CoverFile> WriteThumbnail(const Writer& w, const std::string& slug, std::string_view data) {
  if (SlugRefused(slug)) {
    return Fail(Errorf("writer: write thumbnail: invalid slug %q", slug));
  }
  auto type = SniffImage(data);
  if (!type || type->Extension != "jpg")
    return Fail(Error(Format("writer: write thumbnail %s: not a JPEG image", slug)));
  std::string dir = JoinPath(w.root(), slug);
  struct stat st;
  int err = stat(dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err != 0) return Fail(Errorf("writer: write thumbnail: %w", OSError("stat", dir, err)));
  std::string path = dir + "/thumbnail.jpg";
  if (auto s = WriteFileAtomic(path, data, kFileMode); !s) {
    return Fail(Errorf("writer: write thumbnail %s: %w", path, s.error()));
  }
  return CoverFile{path, *type};
}

std::optional<std::chrono::system_clock::time_point> NewestChapterTime(const Writer& w,
                                                                       const std::string& slug) {
  if (SlugRefused(slug)) return std::nullopt;
  std::optional<std::chrono::system_clock::time_point> newest;
  ForEachBlock(JoinPath(w.root(), slug), [&](const std::string&, DirReader& block) {
    while (const dirent* e = block.Next()) {
      if (!IsChapterName(e->d_name)) continue;
      struct stat st;
      // Looks the name up relative to the open block directory. A file that cannot be read, such
      // as one removed since it was listed, is skipped rather than ending the scan.
      if (fstatat(block.fd(), e->d_name, &st, 0) != 0) continue;
      auto t = ModTime(st);
      if (!newest || t > *newest) newest = t;
    }
  });
  return newest;
}

std::optional<std::chrono::system_clock::time_point> MetadataTime(const Writer& w,
                                                                  const std::string& slug) {
  if (SlugRefused(slug)) return std::nullopt;
  std::string path = JoinPath(w.root(), slug) + "/" + kMetadataFile;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return ModTime(st);
}

}  // namespace quillery::writer
