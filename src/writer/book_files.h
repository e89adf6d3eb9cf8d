// Files a book keeps beside its metadata and chapters for the export routes
// (the EPUB download and the e-reader catalogue), and what those routes read
// of the chapter files' times.
//
//   <root>/<slug>/cover.jpg | cover.png | cover.gif   the cover image
//
// The cover is a plain file in the book directory: no book listing (which
// takes directories holding a metadata.yaml) and no chapter listing (which
// takes vol-*/<lo>-<hi>/chapter-*.md) selects it. It is written like every
// library file, to a temporary dot file renamed over the target. Slugs are
// refused as the Writer refuses them. Thread-safe: these functions touch only
// the files.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "writer/writer.h"

namespace quillery::writer {

// The image formats a kept cover may have, and what they are called.
struct ImageType {
  std::string MediaType;  // "image/jpeg", "image/png", "image/gif"
  std::string Extension;  // "jpg", "png", "gif"
};
// The type of an image by its first bytes; nullopt for anything else.
std::optional<ImageType> SniffImage(std::string_view data);

struct CoverFile {
  std::string Path;  // under the root, as the Writer forms paths
  ImageType Type;
};

// The book's kept cover, when there is one.
std::optional<CoverFile> FindCover(const Writer& w, const std::string& slug);

// The place of a kept cover's file name ("cover.png") among those FindCover
// tries, first to last; nullopt for any other name.
std::optional<size_t> CoverRank(std::string_view file_name);
// The type of a kept cover by its file name; nullopt for any other name.
std::optional<ImageType> CoverNameType(std::string_view file_name);

// Keeps data as the book's cover, replacing a kept one of another format.
// Fails when the data is not a JPEG, PNG or GIF image, when the slug is
// refused, or when the book directory does not exist (it is not created).
Result<CoverFile> WriteCover(const Writer& w, const std::string& slug, std::string_view data);

// The book's kept thumbnail (thumbnail.jpg), when there is one.
std::optional<CoverFile> FindThumbnail(const Writer& w, const std::string& slug);

// Keeps JPEG data as the book's thumbnail. Fails as WriteCover does, and
// when the data is not a JPEG image.
Result<CoverFile> WriteThumbnail(const Writer& w, const std::string& slug, std::string_view data);

// The modification time of the book's newest chapter file (the files
// ListChapters reads); nullopt when there is none.
std::optional<std::chrono::system_clock::time_point> NewestChapterTime(const Writer& w,
                                                                       const std::string& slug);

// The modification time of the book's metadata file; nullopt when it has none.
std::optional<std::chrono::system_clock::time_point> MetadataTime(const Writer& w,
                                                                  const std::string& slug);

}  // namespace quillery::writer
