#include "writer/chapter_title.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"

namespace quillery::writer {

namespace {

// The heading of a chapter file's content, as chapterTitle reads it. With
// only the head of the file (complete false) it answers only when that head
// decides, so the result is the same as for the whole.
std::optional<TitleParts> headingOf(std::string_view content, bool complete, int64_t n) {
  size_t start = 0;
  for (int piece = 0; piece < 10; ++piece) {
    size_t nl = piece == 9 ? std::string_view::npos : content.find('\n', start);
    if (nl == std::string_view::npos && !complete) return std::nullopt;
    std::string_view line = content.substr(start, nl == std::string_view::npos ? nl : nl - start);
    std::string_view t = TrimSpace(line);
    if (!t.empty()) {
      // A heading of "#" alone is a heading with no text, not the title "#".
      if (t == "#") return UnreadableTitle(n);
      if (t.starts_with("# ")) t.remove_prefix(2);
      TitleParts parts = SplitChapterTitle(t);
      // Nothing left but a number or an age ("# 12", "# 3 days ago").
      if (parts.Title.empty()) parts.Title = UnreadableTitle(n).Title;
      return parts;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return UnreadableTitle(n);
}

}  // namespace

TitleParts SplitChapterTitle(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  size_t sp = t.find_first_of(" \t");
  if (sp != std::string_view::npos && sp > 0 &&
      std::all_of(t.begin(), t.begin() + static_cast<ptrdiff_t>(sp),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    t = TrimSpace(t.substr(sp));
  }
  // The age can only be there when the text ends in "ago" before trailing
  // blanks; most headings are settled without the expression.
  std::string_view tail = t;
  auto ascii_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  while (!tail.empty() && ascii_space(tail.back())) tail.remove_suffix(1);
  if (!tail.ends_with("ago")) return TitleParts{std::string(t), ""};
  static const RE2* const kAge = [] {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);  // byte offsets; \s and \d are ASCII
    return new RE2(R"(\s*(\d+\s+(?:second|minute|hour|day|week|month|year)s?\s+ago)\s*$)", opt);
  }();
  re2::StringPiece m[2];
  re2::StringPiece text(t.data(), t.size());
  if (!kAge->Match(text, 0, text.size(), RE2::UNANCHORED, m, 2)) {
    return TitleParts{std::string(t), ""};
  }
  size_t at = static_cast<size_t>(m[0].data() - t.data());
  return TitleParts{std::string(TrimSpace(t.substr(0, at))),
                    std::string(TrimSpace(std::string_view(m[1].data(), m[1].size())))};
}

TitleParts UnreadableTitle(int64_t n) { return TitleParts{Format("Chapter %d", n), ""}; }

TitleParts chapterTitle(int dir_fd, const char* name, int64_t n) {
  int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return UnreadableTitle(n);
  std::string content;
  size_t chunk = 1024;  // headings are short; a long one costs more reads
  while (true) {
    size_t had = content.size();
    content.resize(had + chunk);
    ssize_t r = read(fd, content.data() + had, chunk);
    if (r < 0 && errno == EINTR) {
      content.resize(had);
      continue;
    }
    if (r < 0) {
      close(fd);
      return UnreadableTitle(n);
    }
    content.resize(had + static_cast<size_t>(r));
    if (auto t = headingOf(content, r == 0, n)) {
      close(fd);
      return *t;
    }
    chunk = std::min<size_t>(chunk * 4, 1 << 20);
  }
}

}  // namespace quillery::writer
