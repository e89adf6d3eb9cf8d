#include "writer/layout.h"
#include "writer/writer.h"

#include "base/format.h"
#include "base/text.h"

namespace quillery::writer {

namespace {

// Decimal text of a 128-bit value; block bounds of extreme chapter numbers
// do not fit in 64 bits.
std::string decimal(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u =
      neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string out;
  while (u > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

bool SlugAllowed(std::string_view slug) {
  if (slug.empty() || slug.size() > kMaxSlugBytes) return false;
  // Dot names are the temporary files, "_" names the library's own folders
  // and files (the ranking page cache, the session key).
  if (slug.front() == '.' || slug.front() == '_' || slug == "ranking.json") return false;
  for (size_t i = 0; i < slug.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(slug[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    // U+0080..U+009F, the C1 controls.
    if (c == 0xc2 && i + 1 < slug.size()) {
      unsigned char d = static_cast<unsigned char>(slug[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
    }
  }
  return true;
}

bool SlugRefused(std::string_view slug) { return !SlugAllowed(slug); }

Error RefusedSlug(std::string_view slug) { return Error(Format("invalid slug %q", slug)); }

bool IsChapterName(std::string_view name) {
  return name.size() >= 11 && name.starts_with("chapter-") && name.ends_with(".md");
}

std::optional<int64_t> ChapterNumberOf(std::string_view name) {
  if (!IsChapterName(name)) return std::nullopt;
  return ParseDecimalInt(name.substr(8, name.size() - 11));
}

bool IsVolName(std::string_view name) { return name.starts_with("vol-"); }

bool IsBlockName(std::string_view name) { return name.find('-') != std::string_view::npos; }

// Division truncates toward zero, so 0 and small negative numbers share the
// block 1-50.
std::string BlockName(int64_t n) {
  __int128 lo = (static_cast<__int128>(n) - 1) / 50 * 50 + 1;
  return decimal(lo) + "-" + decimal(lo + 49);
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace quillery::writer
