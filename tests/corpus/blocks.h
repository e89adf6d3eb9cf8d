// The blocks a reader sees on a page: the text between block boundaries
// (paragraphs, headings, list items, quotes, code blocks, table cells, line
// breaks), each with the kind of block it sits in, its white space
// collapsed and typographic punctuation written in its plain form. Used to
// compare a chapter page with what the reader shows of its stored Markdown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scraper/htmlutil/document.h"

namespace quillery::corpus {

struct Block {
  std::string kind;  // "paragraph", "heading", "list", "quote", "code", "table"
  std::string text;

  bool operator==(const Block&) const = default;
};

// The non-empty blocks of the subtree, in document order. An image counts
// as its alternative text; script, style, noscript and comments as nothing.
// The innermost of pre, td/th, li, blockquote and h1-h6 gives the kind; a
// table's caption is a paragraph.
std::vector<Block> ExtractBlocks(const htmlutil::Node& root);

// White space runs (ASCII and no-break space) as one blank, trimmed; curly
// quotes as straight ones, en and em dashes as "--" and "---", the
// ellipsis as "...", guillemets as "<<" and ">>".
std::string Normalise(std::string_view text);

// The blocks of the reader's HTML for a Markdown text.
std::vector<Block> ReaderBlocks(std::string_view markdown);

// The blocks of a page's "#content" element; empty when it has none.
std::vector<Block> PageBlocks(const std::string& html);

// One line per block ("kind: text"), for messages.
std::string Describe(const std::vector<Block>& blocks);

}  // namespace quillery::corpus
