// The characters of YAML scalars that the writer (yaml_writer.cc) and the
// fast reader (yaml_simple.cc) must agree on: which characters no unquoted
// style can carry, and the one-letter escapes of a double-quoted scalar. The
// fast reader accepts exactly what the writer writes, so both take these from
// here. Internal to base; pure constants and functions, thread-safe.
#pragma once

#include <cstdint>

namespace quillery::yaml_internal {

// Characters that no unquoted style can carry unchanged: control characters
// (tab included, which readers treat unevenly), the C1 range, the YAML 1.1
// line breaks U+0085, U+2028 and U+2029, the byte order mark and the two
// non-characters YAML excludes.
inline bool NeedsEscape(int32_t r) {
  if (r < 0x20 || r == 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return true;
  return r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF;
}

// The escapes of one letter after a backslash that the writer uses in a
// double-quoted scalar: the letter and the character it stands for. Other
// characters that need an escape are written \xXX or \uXXXX.
struct ShortEscape {
  char letter;
  char value;
};
inline constexpr ShortEscape kShortEscapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'n', '\n'}, {'t', '\t'}, {'r', '\r'},
};

// The letter that escapes r, or 0 when r has no escape of one letter.
inline char ShortEscapeLetter(int32_t r) {
  for (const ShortEscape& e : kShortEscapes) {
    if (r == e.value) return e.letter;
  }
  return 0;
}

// The character the escape "\letter" stands for, or 0 when it is not one of
// kShortEscapes.
inline char ShortEscapeValue(char letter) {
  for (const ShortEscape& e : kShortEscapes) {
    if (letter == e.letter) return e.value;
  }
  return 0;
}

}  // namespace quillery::yaml_internal
