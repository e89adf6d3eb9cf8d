// Text helpers shared by every module: UTF-8 decoding, Unicode white space,
// trimming and splitting, decimal integers and floating-point numbers,
// lower-casing and %q quoting.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillery {

// Decodes one UTF-8 sequence at s[pos]. Returns the code point and sets *len to
// the bytes consumed; an invalid or truncated sequence yields -1 with *len 1.
int32_t DecodeRune(std::string_view s, size_t pos, size_t* len);
// Appends the UTF-8 form of a code point.
void AppendRune(std::string* out, int32_t rune);
bool ValidUTF8(std::string_view s);

// Unicode white space: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(int32_t rune);
// Whether a character is printable (letters, marks, numbers, punctuation,
// symbols and the ASCII space).
bool IsPrint(int32_t rune);

// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> SplitFields(std::string_view s);

// An optional "+" or "-", then one or more ASCII digits, nothing else, within
// the signed 64-bit range.
std::optional<int64_t> ParseDecimalInt(std::string_view s);
// A decimal integer greater than 0.
std::optional<int64_t> ParsePositive(std::string_view s);
// A floating-point number: an optional "+" or "-", then decimal digits with
// an optional "." and exponent ("1", "1.5", ".5", "2e-1"), or a hexadecimal
// form with a binary exponent ("0x1.8p0"); nothing else. Values that are not
// finite, or lie outside the range of a double, do not read as one.
std::optional<double> ParseFiniteFloat(std::string_view s);

// Full Unicode lower-casing of UTF-8 text; invalid bytes are kept.
std::string ToLower(std::string_view s);
// ASCII-only case-insensitive comparison.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Double-quoted with escapes: \" \\ \a \b \f \n \r \t \v, \xNN for other
// control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for characters that
// are not printable; printable non-ASCII as is.
std::string Quote(std::string_view s);

// Text made safe inside HTML markup and quoted attribute values: & < > ' "
// become &amp; &lt; &gt; &#39; &#34;.
std::string EscapeHTML(std::string_view s);

// 64-bit FNV-1a of the bytes, continuing from h: a quick fingerprint that
// tells one content from another (not for anything an attacker chooses to
// collide).
inline constexpr uint64_t kFNVOffset = 14695981039346656037ull;
uint64_t FNV1a(std::string_view data, uint64_t h = kFNVOffset);
// h as 16 lowercase hex digits.
std::string Hex64(uint64_t h);

}  // namespace quillery
