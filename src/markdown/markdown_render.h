// The tree walk of the Markdown renderer: a document parsed by cmark-gfm
// (markdown.cc) to markup, block by block and inline by inline, with the
// pipe tables' markup, raw HTML shown as text, guillemets paired across text nodes,
// and an image's description as its alt text. How each string is escaped is
// markdown_escape.h. What the markup holds is described in markdown.h.
//
// Used by Markdown::Convert. renderDocument keeps no state between calls and
// may run on many threads at once, each over its own tree.
#pragma once

#include <cmark-gfm.h>

#include <string>

namespace quillery::markdown::markdown_internal {

// The pipe-table extension and the node types it registers. cmark gives no
// declared names for the types, so the parser's setup (markdown.cc) reads
// them off a parsed sample table; the renderer knows table nodes by them.
struct Tables {
  cmark_syntax_extension* extension = nullptr;
  cmark_node_type table = CMARK_NODE_NONE;
  cmark_node_type row = CMARK_NODE_NONE;
  cmark_node_type cell = CMARK_NODE_NONE;
};

// Appends the markup of doc to *out: HTML, or XHTML when xml.
void RenderDocument(cmark_node* doc, const Tables& t, bool xml, std::string* out);

}  // namespace quillery::markdown::markdown_internal
