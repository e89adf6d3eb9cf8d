/*
 * Supplies the text primitives used for encoding, logging and parsing: UTF-8 decoding and
 * encoding, character classes, trimming and splitting, strict number parsing, quoting and hashing.
 * DecodeRune is the base of the rune-wise functions, which share one loop: decode at i, act on the
 * rune, advance by len. Malformed input comes back as -1 with a length of 1, so those loops move
 * on and each caller decides what a bad byte means. Classification and lower-casing beyond ASCII
 * use one private locale instead of the process's own.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quillery {

// Expects pos to be at most s.size(). *len starts at 1 and is raised only once a longer sequence
// has been accepted, so a failure consumes a single byte and decoding can resume at the next.
int32_t DecodeRune(std::string_view s, size_t pos, size_t* len) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  size_t n = s.size() - pos;
  *len = 1;
  if (n == 0) return -1;
  unsigned c0 = b(0);
  if (c0 < 0x80) return static_cast<int32_t>(c0);
  // The bounds test comes first, so a sequence cut off by the end of the text counts as malformed
  // and nothing past it is read.
  auto cont = [&](size_t i) { return i < n && (b(i) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, so the range starts at 0xC2. For C3
  // A9 the result is (3 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return -1;
    *len = 2;
    return static_cast<int32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F));
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return -1;
    unsigned c1 = b(1);
    if (c0 == 0xE0 && c1 < 0xA0) return -1;  // overlong
    if (c0 == 0xED && c1 > 0x9F) return -1;  // surrogates
    *len = 3;
    return static_cast<int32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(2) & 0x3F));
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return -1;
    unsigned c1 = b(1);
    // Below 0x90 the value would fit in three bytes, an overlong form; after 0xF4, anything above
    // 0x8F would exceed U+10FFFF.
    if (c0 == 0xF0 && c1 < 0x90) return -1;
    if (c0 == 0xF4 && c1 > 0x8F) return -1;
    *len = 4;
    return static_cast<int32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                (b(3) & 0x3F));
  }
  return -1;
}

void AppendRune(std::string* out, int32_t r) {
  // Surrogates and values out of range, including the -1 of a failed decode, are written as
  // U+FFFD, so the output stays valid UTF-8.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC, for example, splits into 2, 2 and 0x2C and is written as E2 82 AC.
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (DecodeRune(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

bool IsSpace(int32_t r) {
  if (r >= 0x09 && r <= 0x0D) return true;
  switch (r) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

locale_t utf8Locale() {
  // Created once, on first use, and kept for the life of the process. The plain C locale stands in
  // when C.UTF-8 is not available.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

bool IsPrint(int32_t r) {
  if (r < 0) return false;
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (IsSpace(r)) return false;  // Unicode spaces other than ASCII blank are not "printable"
  // Format characters and private use are not printable, whatever the locale says.
  static constexpr std::pair<int32_t, int32_t> kNotPrint[] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The table is consulted before the locale so that these ranges are refused even where
  // iswprint_l would accept them.
  for (auto [lo, hi] : kNotPrint) {
    if (r >= lo && r <= hi) return false;
  }
  return iswprint_l(static_cast<wint_t>(r), utf8Locale()) != 0;
}

// Returns a view into s, so the caller's bytes must outlive it. A malformed byte decodes to -1,
// which is not a space, so it is kept.
std::string_view TrimSpace(std::string_view s) {
  size_t start = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (!IsSpace(r)) {
      if (start == std::string_view::npos) start = i;
      // Moves forward with each non-space rune and so ends just after the last one; spaces in the
      // middle stay inside the result.
      end = i + len;
    }
    i += len;
  }
  if (start == std::string_view::npos) return s.substr(0, 0);
  return s.substr(start, end - start);
}

// field holds the start of the current field, or npos between fields, so runs of spaces yield no
// empty entries. The results are views into s.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, field = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (IsSpace(r)) {
      if (field != std::string_view::npos) out.push_back(s.substr(field, i - field));
      field = std::string_view::npos;
    } else if (field == std::string_view::npos) {
      field = i;
    }
    i += len;
  }
  // A field that reaches the end of the text has no space after it to close it.
  if (field != std::string_view::npos) out.push_back(s.substr(field));
  return out;
}

std::optional<int64_t> ParseDecimalInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate negatively so that the minimum value fits.
  int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    // Tests for overflow before multiplying. Division truncates toward zero, so with v at
    // -922337203685477580 a digit of 8 still fits and a 9 is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart in int64_t, so 9223372036854775808 without a minus
    // is out of range.
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<int64_t> ParsePositive(std::string_view s) {
  auto v = ParseDecimalInt(s);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

std::optional<double> ParseFiniteFloat(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars would read these words as infinities and NaN; they are not finite anyway.
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return std::nullopt;
  auto fmt = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // The hexadecimal form needs its exponent.
    if (s.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    // from_chars expects hexadecimal digits without the 0x prefix.
    s.remove_prefix(2);
    fmt = std::chars_format::hex;
    // The sign was consumed before the prefix; from_chars would accept a second minus here, as in
    // 0x-1p3.
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  // The whole text must be consumed, so 1.5x fails although 1.5 was read.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return neg ? -v : v;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      // Malformed bytes are copied as they are, not replaced.
      out.push_back(s[i]);
    } else if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + 32 : r));
    } else {
      // The lower-case form may take a different number of bytes, so the result can differ in
      // length from s.
      AppendRune(&out, static_cast<int32_t>(towlower_l(static_cast<wint_t>(r), utf8Locale())));
    }
    i += len;
  }
  return out;
}

// Folds only A to Z; other bytes must match exactly, so two accented letters that differ in case
// are unequal.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r)) {
      AppendRune(&out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 15]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
    }
  }
  out += "\"";
  return out;
}

// The caller supplies the starting state, so hashing can continue over pieces: passing the hash of
// the first as h for the second equals hashing both joined. The product wraps modulo 2^64.
uint64_t FNV1a(std::string_view data, uint64_t h) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex64(uint64_t h) {
  char buf[20];
  // Sixteen digits with leading zeros and the terminator need 17 of the 20 bytes; 255 ends in ff
  // after fourteen zeros.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. Escaping
// both quote characters lets the result sit inside a quoted attribute.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace quillery
