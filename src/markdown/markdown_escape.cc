/*
 * Writes text and addresses into markup in one pass: bytes that need no change extend a pending
 * run, which is copied out whole before a replacement and at the end. Tables built at compile time
 * decide which bytes need a closer look. Nothing is kept between calls; a pair of angle brackets
 * split over two strings is joined by the caller, through held and Guillemet.
 */
#include "markdown/markdown_escape.h"

#include <array>
#include <cstdint>

namespace quillery::markdown::markdown_internal {

namespace {

// Byte classes of the text writer.
enum : uint8_t {
  // Zero, so the value-initialised table below starts with every byte plain, UTF-8 continuation
  // bytes included.
  kPlain = 0,
  kEscape = 1,   // & < > "
  kLead = 2,     // 0xC2 and 0xE2: may begin a typographic character
  kControl = 3,  // C0 control other than tab, line feed, carriage return
  kLeadEF = 4,   // 0xEF: may begin U+FFFE or U+FFFF
};

constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = kControl;
  // Has to follow the loop, which marked these three as controls.
  c['\t'] = c['\n'] = c['\r'] = kPlain;
  c['&'] = c['<'] = c['>'] = c['"'] = kEscape;
  c[0xC2] = c[0xE2] = kLead;
  c[0xEF] = kLeadEF;
  return c;
}();

// The nine typographic characters: their UTF-8 bytes and their two written
// forms.
struct Typographic {
  std::string_view utf8;
  std::string_view html;
  std::string_view xml;
};
// typographicAt returns positions in this table as plain numbers, and kLaquo and kRaquo name two
// more, so the order of the rows is fixed.
constexpr Typographic kTypographic[] = {
    {"\u201C", "&ldquo;", "&#8220;"},  {"\u201D", "&rdquo;", "&#8221;"},
    {"\u2018", "&lsquo;", "&#8216;"},  {"\u2019", "&rsquo;", "&#8217;"},
    {"\u2013", "&ndash;", "&#8211;"},  {"\u2014", "&mdash;", "&#8212;"},
    {"\u2026", "&hellip;", "&#8230;"}, {"\u00AB", "&laquo;", "&#171;"},
    {"\u00BB", "&raquo;", "&#187;"},
};
constexpr size_t kLaquo = 7;
constexpr size_t kRaquo = 8;

// The index in kTypographic of the character that starts at s[i], or -1.
int typographicAt(std::string_view s, size_t i) {
  if (s[i] == '\xC2') {
    if (i + 1 >= s.size()) return -1;
    return s[i + 1] == '\xAB' ? kLaquo : s[i + 1] == '\xBB' ? kRaquo : -1;
  }
  // The caller passes only kLead bytes, so this one is 0xE2. Seven of the characters begin E2 80
  // and differ in the third byte: E2 80 94 is the em dash, index 5. A sequence cut short by the
  // end of s gives -1.
  if (i + 2 >= s.size() || s[i + 1] != '\x80') return -1;
  switch (s[i + 2]) {
    case '\x9C':
      return 0;
    case '\x9D':
      return 1;
    case '\x98':
      return 2;
    case '\x99':
      return 3;
    case '\x93':
      return 4;
    case '\x94':
      return 5;
    case '\xA6':
      return 6;
    default:
      return -1;
  }
}

constexpr std::string_view kReplacement = "\uFFFD";

// cmark's rule for addresses that must not become live: script schemes,
// local files and data other than four image types.
bool dangerousURL(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  // Must come before the general test, whose "data:" prefix matches these images too.
  if (starts("data:image/png") || starts("data:image/gif") || starts("data:image/jpeg") ||
      starts("data:image/webp")) {
    return false;
  }
  return starts("javascript:") || starts("vbscript:") || starts("file:") || starts("data:");
}

}  // namespace

std::string_view Guillemet(char c, bool xml) {
  const Typographic& g = kTypographic[c == '<' ? kLaquo : kRaquo];
  return xml ? g.xml : g.html;
}

void AppendEscaped(std::string* out, std::string_view s, bool xml, bool typographic, char* held) {
  const size_t n = s.size();
  size_t run = 0;  // start of the bytes not written yet
  size_t i = 0;
  while (i < n) {
    uint8_t cls = kClasses[static_cast<uint8_t>(s[i])];
    if (cls == kPlain || (cls == kControl && !xml) || (cls == kLeadEF && !xml) ||
        (cls == kLead && !typographic)) {
      ++i;
      continue;
    }
    std::string_view repl;
    size_t len = 1;
    if (cls == kEscape) {
      char c = s[i];
      // Pairs are taken from the left: in HTML form "a<<<b" becomes "a&laquo;&lt;b".
      if (typographic && (c == '<' || c == '>') && i + 1 < n && s[i + 1] == c) {
        repl = Guillemet(c, xml);
        len = 2;
      } else if (typographic && (c == '<' || c == '>') && i + 1 == n && held != nullptr) {
        // The bracket may pair with the start of the next string, so only the run before it is
        // written and the caller must write the bracket itself. *held is set nowhere else, so the
        // caller has to clear it beforehand.
        out->append(s.data() + run, i - run);
        *held = c;
        return;
      } else {
        repl = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : "&quot;";
      }
    } else if (cls == kControl) {
      repl = kReplacement;
    } else if (cls == kLeadEF) {
      // U+FFFE and U+FFFF are EF BF BE and EF BF BF; other characters led by EF stay as they are.
      if (i + 2 < n && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF')) {
        repl = kReplacement;
        len = 3;
      }
    } else if (int g = typographicAt(s, i); g >= 0) {  // kLead
      repl = xml ? kTypographic[g].xml : kTypographic[g].html;
      len = kTypographic[g].utf8.size();
    }
    // A lead byte that began nothing special stays in the run, and its continuation bytes then
    // pass as plain.
    if (repl.empty()) {
      ++i;
      continue;
    }
    out->append(s.data() + run, i - run);
    out->append(repl);
    i += len;
    run = i;
  }
  out->append(s.data() + run, n - run);
}

void AppendHref(std::string* out, std::string_view u) {
  static constexpr std::array<bool, 256> kSafe = [] {
    std::array<bool, 256> s{};
    for (int c = '0'; c <= '9'; ++c) s[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) s[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) s[c] = true;
    // "%" stays, so an address already encoded is not encoded twice: "%20" remains "%20". "&" and
    // "'" are left out because they become entities below.
    for (char c : std::string_view("-_.+!*(),%#@?=;:/$~")) s[static_cast<uint8_t>(c)] = true;
    return s;
  }();
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (dangerousURL(u)) return;
  size_t run = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(u[i]);
    if (kSafe[c]) continue;
    out->append(u.data() + run, i - run);
    if (c == '&') {
      out->append("&amp;");
    } else if (c == '\'') {
      out->append("&#x27;");
    } else {
      // Works byte by byte, so a two-byte character gives two escapes: C3 A9 becomes "%C3%A9". A
      // double quote becomes "%22" and cannot end the attribute.
      char pct[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out->append(pct, 3);
    }
    run = i + 1;
  }
  out->append(u.data() + run, u.size() - run);
}

}  // namespace quillery::markdown::markdown_internal
