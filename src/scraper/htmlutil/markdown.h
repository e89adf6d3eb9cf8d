// HTML-to-Markdown conversion of a chapter body.
//
// Small and lossy: paragraphs, line breaks, headings, horizontal rules, bold
// and italic survive; links, lists and tables keep only their text; script,
// style, noscript, comments and images vanish. Text is copied without
// escaping Markdown characters. Runs of three or more line feeds (with only
// white space between them) become one empty line, and the result is trimmed
// at both ends. Pure and thread-safe.
#pragma once

#include <string>

#include "scraper/htmlutil/document.h"

namespace quillery::htmlutil {

// The Markdown text of the node's subtree; empty for a document, comment or
// doctype node.
std::string NodeToMarkdown(const Node& node);

}  // namespace quillery::htmlutil
