// The estimated memory of the chapter rows the LibraryCache keeps, and its
// shared empty list (library_cache_index.h).
#include "writer/library_cache_index.h"

namespace quillery::writer::cache_internal {

namespace {

size_t stringBytes(const std::string& s) {
  return s.capacity() > 15 ? s.capacity() + 1 : 0;  // beyond the small-string buffer
}

}  // namespace

size_t RowBytes(const std::vector<ChapterInfo>& rows) {
  size_t n = rows.capacity() * sizeof(ChapterInfo);
  for (const auto& r : rows) n += stringBytes(r.Title) + stringBytes(r.Date);
  return n;
}

const ChapterList& EmptyList() {
  static const ChapterList kEmpty = std::make_shared<const std::vector<ChapterInfo>>();
  return kEmpty;
}

}  // namespace quillery::writer::cache_internal
