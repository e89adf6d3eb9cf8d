// Speech text: a stored chapter's Markdown reduced to the words a speech
// engine should read aloud. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quillery::server {

// First reads the blocks that the replacements would garble: quote marks go
// at every depth; fenced code is kept as text without its fences; a table
// row is read cell by cell, "a, b, c.", so that the voice pauses between
// rows, and its delimiter row goes; a list item loses its marker and ends
// as a sentence (a "." unless it ends in . ! ? : ; or an ellipsis); a
// backslash escape gives the character it escapes, which, like the text of
// code, no replacement then touches.
//
// Then applies nine regular-expression replacements in turn, each over the
// whole result of the one before, and trims Unicode white space at both
// ends:
//   1. "(?m)^#{1,6}\s+"              -> ""    heading marks and the blanks after them
//   2. "\*{1,3}|_{1,3}"              -> ""    every asterisk and underscore
//   3. "(?s)```.*?```"               -> ""    what is left of fences on one line
//   4. "`[^`]*`"                     -> ""    inline code with its content
//   5. "!\[[^\]]*\]\([^)]+\)"        -> ""    images with their alternative text
//   6. "\[([^\]]+)\]\([^)]+\)"       -> "$1"  links keep their text
//   7. "(?m)^>\s?"                   -> ""    quote marks
//   8. "(?m)^[-*_]{3,}\s*$"          -> ""    horizontal rules
//   9. "\n{3,}"                      -> "\n\n"
// "\s" is ASCII white space without the vertical tab. Because step 2 runs
// early, a rule of asterisks or underscores is already an empty line when
// step 8 comes, and underscores inside words vanish.
std::string stripMarkdown(std::string_view markdown);

}  // namespace quillery::server
