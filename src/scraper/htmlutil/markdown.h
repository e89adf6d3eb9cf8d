// HTML-to-Markdown conversion of a chapter body.
//
// Paragraphs, line breaks, headings, horizontal rules, bold and italic are
// written as they always were, so a chapter made only of those converts to
// the same bytes as before. On top of them the structure a chapter shows is
// kept:
// - tables as pipe tables: the first row (the head's, when the table has
//   one) is the header row, cells hold their content on one line with "|"
//   escaped, short rows are padded with empty cells, a caption is a
//   paragraph before the table;
// - ul and ol items as "- " and "1. " items (an ol's start attribute
//   numbers the first), nested lists and the item's other blocks indented
//   under the marker;
// - blockquote as "> " lines, nested;
// - pre as a fenced code block whose fence is longer than any backtick run
//   inside, its text copied as it stands (but for runs of empty lines, as
//   below);
// - a with an http, https or mailto address as [text](address), other links
//   as their text; img as its alternative text.
// Lists, quotes, tables and code blocks nested more than 24 deep are reduced
// to their text. Inside a table cell every block is reduced to its text.
//
// Text is escaped so that a CommonMark renderer gives it back: a backslash
// goes before \ * _ ` [ ] | < & # > - + = ~ and the "." or ")" after a
// number, each only where it would otherwise be read as markup ("_" inside
// a word, "<3" or "-" inside a line stay as they are). Bold, italic and link
// marks go around the content's words, never around white space alone, and
// are closed and opened again around a block inside them. A paragraph line
// indented by four columns or more has its indentation dropped, since it
// would read as code.
//
// script, style, noscript, comments and images without alternative text
// vanish. Runs of three or more line feeds (with only white space between
// them) become one empty line, and the result is trimmed at both ends. Pure
// and thread-safe; works without recursion, however deep the tree.
#pragma once

#include <string>

#include "scraper/htmlutil/document.h"

namespace quillery::htmlutil {

// The Markdown text of the node's subtree; empty for a document, comment or
// doctype node.
std::string NodeToMarkdown(const Node& node);

}  // namespace quillery::htmlutil
