#include "server/speech_text.h"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "base/text.h"
#include "http/reply.h"
#include "server/server.h"

namespace quillery::server {

using http::NotFound;
using http::Request;
using http::ResponseWriter;

namespace {

struct Replacement {
  std::unique_ptr<RE2> re;
  const char* rewrite;
};

// Every literal of the patterns is ASCII and every negated class excludes
// only ASCII, so matching bytes (Latin-1) gives the same matches as matching
// characters on valid UTF-8, and lets invalid bytes match "." and "[^`]" as
// any other character would.
std::array<Replacement, 9> compile() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  const std::pair<const char*, const char*> table[] = {
      {R"((?m)^#{1,6}\s+)", ""},
      {R"(\*{1,3}|_{1,3})", ""},
      {R"((?s)```.*?```)", ""},
      {R"(`[^`]*`)", ""},
      {R"(!\[[^\]]*\]\([^)]+\))", ""},
      {R"(\[([^\]]+)\]\([^)]+\))", R"(\1)"},
      {R"((?m)^>\s?)", ""},
      {R"((?m)^[-*_]{3,}\s*$)", ""},
      {R"(\n{3,})", "\n\n"},
  };
  std::array<Replacement, 9> out;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].re = std::make_unique<RE2>(table[i].first, opts);
    out[i].rewrite = table[i].second;
  }
  return out;
}

// Characters that the replacements below must not see travel through them
// as private-use characters: U+E000 plus an ASCII character stands for
// that character, and U+E07F marks the character after it as one of the
// page's own in that range.
constexpr char32_t kHeldBase = 0xE000;
constexpr char32_t kLiteralMark = 0xE07F;

void appendCodePoint(std::string& out, char32_t cp) {
  out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// The code point of a three-byte sequence at s[i] in U+E000..U+E07F, or 0.
char32_t heldAt(std::string_view s, size_t i) {
  if (i + 2 >= s.size() || s[i] != '\xEE' || (s[i + 1] != '\x80' && s[i + 1] != '\x81')) return 0;
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  auto b2 = static_cast<unsigned char>(s[i + 2]);
  if ((b2 & 0xC0) != 0x80) return 0;
  return 0xE000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
}

bool isPunct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

void hold(std::string& out, char c) { appendCodePoint(out, kHeldBase + static_cast<unsigned char>(c)); }

// Copies text, marking the page's own private-use characters in the held
// range, and holding either every ASCII punctuation character (code) or
// only those after a backslash, which goes (the rest of the text).
void appendHeld(std::string& out, std::string_view s, bool code) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (heldAt(s, i) != 0) {
      appendCodePoint(out, kLiteralMark);
      out.append(s.substr(i, 3));
      i += 2;
    } else if (code && isPunct(s[i])) {
      hold(out, s[i]);
    } else if (!code && s[i] == '\\' && i + 1 < s.size() && isPunct(s[i + 1])) {
      hold(out, s[i + 1]);
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
}

// The text's last character as written, seeing through a held one.
char lastChar(std::string_view s) {
  if (s.size() >= 3) {
    char32_t cp = heldAt(s, s.size() - 3);
    if (cp != 0 && cp != kLiteralMark) return static_cast<char>(cp - kHeldBase);
  }
  return s.empty() ? '\0' : s.back();
}

// Ends a spoken item or table row as a sentence, so that the voice pauses.
void endSentence(std::string& out) {
  char c = lastChar(out);
  if (c == '.' || c == '!' || c == '?' || c == ':' || c == ';') return;
  if (out.ends_with("\u2026")) return;
  out.push_back('.');
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A line of only three or more "-", "*" or "_" with blanks: a rule, not an item.
bool isRule(std::string_view t) {
  char mark = 0;
  int n = 0;
  for (char c : t) {
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (mark == 0 && (c == '-' || c == '*' || c == '_')) mark = c;
    if (c != mark) return false;
    ++n;
  }
  return n >= 3;
}

// The length of a list item's marker and the blanks after it at the start
// of t, or 0.
size_t itemMarker(std::string_view t) {
  size_t i = 0;
  if (!t.empty() && (t[0] == '-' || t[0] == '+' || t[0] == '*')) {
    i = 1;
  } else {
    while (i < t.size() && i < 9 && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == 0 || i >= t.size() || (t[i] != '.' && t[i] != ')')) return 0;
    ++i;
  }
  if (i < t.size() && t[i] != ' ' && t[i] != '\t') return 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  return i == t.size() ? 0 : i;
}

// Reads the blocks the replacements cannot see as text: quote marks at
// any depth go, fenced code is kept as text (its fences go), a table row is
// read cell by cell ("a, b, c.") with its delimiter row dropped, a list
// item loses its marker and ends as a sentence, and backslash escapes give
// the character they escape.
std::string readBlocks(std::string_view markdown) {
  std::string out;
  out.reserve(markdown.size() + markdown.size() / 8);
  char fence = 0;
  size_t fence_len = 0;
  size_t fence_depth = 0;  // quote marks before the fence
  std::string line_text;
  for (size_t pos = 0; pos <= markdown.size();) {
    size_t nl = markdown.find('\n', pos);
    bool last = nl == std::string_view::npos;
    std::string_view line = markdown.substr(pos, last ? std::string_view::npos : nl - pos);
    pos = last ? markdown.size() + 1 : nl + 1;
    // Quote marks, each with one blank after it; inside code only as many
    // as its fence had.
    size_t depth = 0;
    for (; fence == 0 || depth < fence_depth; ++depth) {
      size_t i = 0;
      while (i < line.size() && i < 3 && line[i] == ' ') ++i;
      if (i >= line.size() || line[i] != '>') break;
      line.remove_prefix(i + 1);
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    }
    std::string_view t = trimBlanks(line);
    line_text.clear();
    if (fence != 0) {
      size_t n = 0;
      while (n < t.size() && t[n] == fence) ++n;
      if (n >= fence_len && n == t.size()) {
        fence = 0;
      } else {
        appendHeld(line_text, t, true);
        out.append(line_text);
        if (!last) out.push_back('\n');
      }
      continue;
    }
    if (t.starts_with("```") || t.starts_with("~~~")) {
      size_t n = 0;
      while (n < t.size() && t[n] == t[0]) ++n;
      if (t[0] == '~' || t.substr(n).find('`') == std::string_view::npos) {
        fence = t[0];
        fence_len = n;
        fence_depth = depth;
        continue;
      }
    }
    if (t.size() >= 2 && t.front() == '|' && t.back() == '|') {
      std::string_view inner = t.substr(1, t.size() - 2);
      if (inner.find_first_not_of("-:| \t") == std::string_view::npos) continue;  // delimiter row
      std::string row;
      size_t from = 0;
      for (size_t i = 0; i <= inner.size(); ++i) {
        if (i < inner.size() && inner[i] == '\\' && i + 1 < inner.size()) {
          ++i;
          continue;
        }
        if (i < inner.size() && inner[i] != '|') continue;
        std::string_view cell = trimBlanks(inner.substr(from, i - from));
        from = i + 1;
        if (cell.empty()) continue;
        if (!row.empty()) row.append(", ");
        appendHeld(row, cell, false);
      }
      if (!row.empty()) {
        endSentence(row);
        out.append(row);
      }
      if (!last) out.push_back('\n');
      continue;
    }
    appendHeld(line_text, line, false);
    std::string_view held = line_text;
    std::string_view ht = trimBlanks(held);
    if (size_t m = itemMarker(ht); m > 0 && !isRule(ht)) {
      std::string item(ht.substr(m));
      endSentence(item);
      out.append(item);
    } else {
      out.append(held);
    }
    if (!last) out.push_back('\n');
  }
  return out;
}

// Gives the held characters back.
std::string release(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = heldAt(s, i);
    if (cp == 0) {
      out.push_back(s[i]);
    } else if (cp == kLiteralMark && i + 5 < s.size() && heldAt(s, i + 3) != 0) {
      out.append(s.substr(i + 3, 3));
      i += 5;
    } else if (cp != kLiteralMark) {
      out.push_back(static_cast<char>(cp - kHeldBase));
      i += 2;
    } else {
      out.append(s.substr(i, 3));
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::string stripMarkdown(std::string_view markdown) {
  static const std::array<Replacement, 9> kSteps = compile();
  std::string text = readBlocks(markdown);
  for (const auto& step : kSteps) RE2::GlobalReplace(&text, *step.re, step.rewrite);
  return release(TrimSpace(text));
}

void Server::handleChapterText(ResponseWriter& w, const Request& r) {
  auto n = ParsePositive(r.PathValue("n"));
  if (!n) return NotFound(w);
  // A slug the library refuses reads as a missing chapter.
  auto text = writer_->ReadChapter(r.PathValue("slug"), *n);
  if (!text) return NotFound(w);
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(stripMarkdown(*text));
}

}  // namespace quillery::server
