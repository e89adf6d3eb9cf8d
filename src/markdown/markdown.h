// The Markdown renderer of the reading interface: chapter files (CommonMark
// with typographic punctuation and pipe tables) to the markup of the reader's
// article.
//
// Takes Markdown text; gives HTML or XHTML markup that is safe to place in a
// page (below). Never lets the source's own markup or script through, never
// touches files or the network.
//
// What a conversion gives:
// - CommonMark blocks and inlines, plus pipe tables (cell alignment as a
//   "text-align" style).
// - Typographic punctuation in text, never in code spans or code blocks:
//   straight double and single quotes become curly quotes, an apostrophe a
//   right single quote, "--" an en dash, "---" an em dash, "..." an ellipsis,
//   "<<" and ">>" guillemets (paired from the left; "<<" goes before a tag,
//   so "<<Skill>>" is a pair of guillemets around "Skill"). Each of these
//   nine characters is written as an entity (&ldquo; &rdquo; &lsquo; &rsquo;
//   &ndash; &mdash; &hellip; &laquo; &raquo; in HTML), also where the source
//   holds the character itself.
// - Raw HTML of the source is shown as the text it is (a block of it as a
//   paragraph): chapter text never reaches the page as markup of its own,
//   and a line such as "<Skill Acquired>" stays visible. All text is
//   escaped (& < > " as &amp; &lt; &gt; &quot;).
// - Link and image addresses are percent-encoded; a javascript:, vbscript:
//   or file: address, or a data: address other than a PNG, GIF, JPEG or WebP
//   image (letter case ignored), is written as an empty address.
// - No heading ids; a soft line break stays a line feed; invalid UTF-8 is
//   replaced by U+FFFD.
//
// Two forms of output:
// - kHTML: HTML, void elements as <hr>, <br>, <img ...>, typographic
//   characters as HTML named entities. This is md(), the reader's renderer.
// - kXHTML: the same elements as well-formed XML (for EPUB content
//   documents): <hr/>, <br/>, <img .../>, typographic characters as numeric
//   character references (&#8220;), and characters XML does not allow (C0
//   controls other than tab, line feed and carriage return; U+FFFE, U+FFFF)
//   replaced by U+FFFD. The output is a sequence of block elements, to be
//   placed inside a body element.
//
// The parser's setup and Convert are markdown.cc; the parser's memory is
// markdown_arena.h, the tree walk markdown_render.h, and the writing of text
// and addresses into markup markdown_escape.h.
//
// Thread-safety: a Markdown holds only its form. Convert keeps no state
// between calls and may be called from any number of threads at once. The
// parser takes its memory from blocks of which each thread keeps up to 1 MiB
// for its next conversion.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillery::markdown {

class Markdown {
 public:
  enum class Form { kHTML, kXHTML };

  // Documents larger than this are refused; the parser's buffers cannot hold
  // much more.
  static constexpr size_t kMaxInput = size_t{256} << 20;

  explicit Markdown(Form form = Form::kHTML);

  Form form() const { return form_; }

  // Renders markdown and appends the markup to *out. Fails, leaving *out
  // unchanged, only when the document exceeds kMaxInput or the parser gives
  // no document.
  Status Convert(std::string_view markdown, std::string* out) const;

 private:
  Form form_;
};

// The program's HTML renderer, built before first use.
const Markdown& Md();
// The XHTML renderer for EPUB content documents.
const Markdown& MdXHTML();

}  // namespace quillery::markdown
