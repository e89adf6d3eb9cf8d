// The Markdown writer's text (markdown_text.h).
#include "scraper/htmlutil/markdown_text.h"

#include <re2/re2.h>

#include <array>
#include <cstddef>

#include "base/text.h"

namespace quillery::htmlutil::markdown_internal {

namespace {

// Whether s[i] ('&') starts a character reference that a renderer would
// decode: &name; &#123; or &#x1F;.
bool startsReference(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    size_t from = j;
    while (j < s.size() && (hex ? IsAlnum(s[j]) : IsDigit(s[j]))) ++j;
    return j > from && j < s.size() && s[j] == ';';
  }
  size_t from = j;
  while (j < s.size() && IsAlnum(s[j])) ++j;
  return j > from && j < s.size() && s[j] == ';';
}

// Whether text appended to the flow now would begin a line (only blanks
// before it on its line).
bool atLineStart(const std::string& f) {
  size_t i = f.size();
  while (i > 0 && IsBlank(f[i - 1])) --i;
  return i == 0 || f[i - 1] == '\n';
}

// Bytes that may need a backslash anywhere in a line, and the line feed
// that starts a new line.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\n*`[]|\\_<&")) t[c] = true;
  return t;
}();

// At the first character of a line, escapes what would start a block:
// an ATX heading, a quote, a list item, a rule or setext underline, a
// fence. Characters escaped everywhere (* _ ` and the rest) are left to
// the caller. Returns whether the character at i was dealt with; *last is
// the last index consumed.
template <typename EscapeAt>
bool blockStartEscape(std::string_view s, size_t i, size_t* last, EscapeAt&& escape_at) {
  char ch = s[i];
  size_t eol = s.find('\n', i);
  if (eol == std::string_view::npos) eol = s.size();
  auto ends_item = [&](size_t j) { return j >= s.size() || IsSpace(s[j]); };
  switch (ch) {
    case '#': {
      size_t j = i;
      while (j < eol && s[j] == '#') ++j;
      if (j - i <= 6 && ends_item(j)) escape_at(i);
      return true;
    }
    case '>':
      escape_at(i);
      return true;
    case '-':
    case '+':
    case '=': {
      bool only = true;  // the line holds only this character and blanks
      for (size_t j = i; j < eol; ++j) {
        if (s[j] != ch && !IsBlank(s[j]) && s[j] != '\r') only = false;
      }
      if (only || (ch != '=' && ends_item(i + 1))) escape_at(i);
      return true;
    }
    case '~':
      if (i + 2 < s.size() && s[i + 1] == '~' && s[i + 2] == '~') escape_at(i);
      return true;
    default:
      if (IsDigit(ch)) {
        size_t j = i;
        while (j < eol && IsDigit(s[j])) ++j;
        if (j - i <= 9 && j < eol && (s[j] == '.' || s[j] == ')') && ends_item(j + 1)) {
          // The digits are copied; the mark after them is escaped.
          escape_at(j);
          *last = j;
          return true;
        }
        *last = j - 1;
        return true;
      }
      return false;
  }
}

}  // namespace

// Three or more line feeds with only white space between them. Latin-1 so
// that text is matched byte for byte whatever its encoding.
const RE2& MultiBlankLine() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"(\n(\s*\n){2,})", options);
  }();
  return *re;
}

// A flow of text is the old line-based writing: paragraphs and headings as
// line feeds, text as it stands. Its final form collapses runs of empty
// lines, drops code-like indentation at the start of paragraphs and trims.
std::string FinishFlow(std::string flow) {
  if (flow.find('\n') != std::string::npos) RE2::GlobalReplace(&flow, MultiBlankLine(), "\n\n");
  // ASCII white space goes first; only ends that are then not ASCII need
  // the Unicode trim, which reads the whole text.
  std::string_view trimmed = flow;
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!trimmed.empty() && ascii_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && ascii_space(trimmed.back())) trimmed.remove_suffix(1);
  if (!trimmed.empty() && (static_cast<unsigned char>(trimmed.front()) >= 0x80 ||
                           static_cast<unsigned char>(trimmed.back()) >= 0x80)) {
    trimmed = TrimSpace(trimmed);
  }
  if (trimmed.size() != flow.size()) flow = std::string(trimmed);
  // A line after an empty one (or the first) that starts four columns in
  // would be an indented code block.
  bool after_blank = true;
  for (size_t i = 0; i < flow.size();) {
    size_t nl = flow.find('\n', i);
    if (nl == std::string::npos) nl = flow.size();
    size_t j = i;
    int columns = 0;
    while (j < nl && IsBlank(flow[j])) {
      columns = flow[j] == '\t' ? (columns / 4 + 1) * 4 : columns + 1;
      ++j;
    }
    bool blank = j == nl || (j + 1 == nl && flow[j] == '\r');
    if (!blank && after_blank && columns >= 4) {
      flow.erase(i, j - i);
      nl -= j - i;
    }
    after_blank = blank;
    i = nl + 1;
  }
  return flow;
}

// Puts prefix before the first line of block and indent before each later
// non-empty one; empty lines get empty_prefix.
std::string PrefixLines(std::string_view block, std::string_view prefix, std::string_view indent,
                        std::string_view empty_prefix) {
  std::string out;
  out.reserve(block.size() + prefix.size() * 4);
  bool first = true;
  for (size_t i = 0; i <= block.size();) {
    size_t nl = block.find('\n', i);
    if (nl == std::string_view::npos) nl = block.size();
    std::string_view line = block.substr(i, nl - i);
    if (!first) out.push_back('\n');
    if (first) {
      out.append(prefix);
    } else if (line.empty()) {
      out.append(empty_prefix);
    } else {
      out.append(indent);
    }
    out.append(line);
    first = false;
    i = nl + 1;
  }
  return out;
}

// Whether the address may become a link: http, https or mailto.
bool Linkable(std::string_view href) {
  std::string lower = ToLower(TrimSpace(href).substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://") ||
         lower.starts_with("mailto:");
}

// A link destination: blanks, controls and angle brackets percent-encoded,
// parentheses and backslashes escaped.
std::string LinkDestination(std::string_view href) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  href = TrimSpace(href);
  std::string out;
  out.reserve(href.size());
  for (char ch : href) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c == '(' || c == ')' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Appends text with a backslash before each character that would
// otherwise be read as markup.
void AppendEscaped(std::string& f, std::string_view s) {
  bool line_start = atLineStart(f);
  size_t run = 0;  // start of the bytes not yet copied
  auto escape_at = [&](size_t i) {
    f.append(s.data() + run, i - run);
    f.push_back('\\');
    run = i;
  };
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (line_start) {
      if (IsBlank(s[i])) {
        ++i;
        continue;
      }
      line_start = false;
      size_t last = i;
      if (blockStartEscape(s, i, &last, escape_at)) {
        i = last + 1;
        continue;
      }
    }
    while (i < n && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n) break;
    switch (s[i]) {
      case '\n':
        line_start = true;
        break;
      case '\\':
        if (i + 1 == n || (!IsAlnum(s[i + 1]) && !IsSpace(s[i + 1]) &&
                           static_cast<unsigned char>(s[i + 1]) < 0x80)) {
          escape_at(i);
        }
        break;
      case '_': {
        char before = i > 0 ? s[i - 1] : f.empty() ? '\0' : f.back();
        bool inside_word = IsAlnum(before) && i + 1 < n && IsAlnum(s[i + 1]);
        if (!inside_word) escape_at(i);
        break;
      }
      case '<':
        if (i + 1 == n || (IsAlnum(s[i + 1]) && !IsDigit(s[i + 1])) || s[i + 1] == '/' ||
            s[i + 1] == '!' || s[i + 1] == '?') {
          escape_at(i);
        }
        break;
      case '&':
        if (startsReference(s, i)) escape_at(i);
        break;
      default:  // * ` [ ] |
        escape_at(i);
        break;
    }
    ++i;
  }
  f.append(s.data() + run, n - run);
}

}  // namespace quillery::htmlutil::markdown_internal
