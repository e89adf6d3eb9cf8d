// The text of the HTML-to-Markdown writer (markdown.cc): which link
// addresses are kept and how they are written, the backslashes that keep
// text from being read as markup, and the finishing of flows and prefixing
// of lines. Internal to htmlutil. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace quillery::htmlutil::markdown_internal {

// Character classes of ASCII bytes, whatever the locale.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether the address may become a link: http, https or mailto.
bool Linkable(std::string_view href);

// A link destination: blanks, controls and angle brackets percent-encoded,
// parentheses and backslashes escaped.
std::string LinkDestination(std::string_view href);

// Appends text with a backslash before each character that would
// otherwise be read as markup.
void AppendEscaped(std::string& f, std::string_view s);

// Three or more line feeds with only white space between them. Latin-1 so
// that text is matched byte for byte whatever its encoding.
const re2::RE2& MultiBlankLine();

// A flow of text is the old line-based writing: paragraphs and headings as
// line feeds, text as it stands. Its final form collapses runs of empty
// lines, drops code-like indentation at the start of paragraphs and trims.
std::string FinishFlow(std::string flow);

// Puts prefix before the first line of block and indent before each later
// non-empty one; empty lines get empty_prefix.
std::string PrefixLines(std::string_view block, std::string_view prefix, std::string_view indent,
                        std::string_view empty_prefix);

}  // namespace quillery::htmlutil::markdown_internal
