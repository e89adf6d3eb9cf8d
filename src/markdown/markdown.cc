#include "markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/format.h"
#include "markdown/markdown_arena.h"
#include "markdown/markdown_render.h"

namespace quillery::markdown {

namespace {

using markdown_internal::ArenaScope;
using markdown_internal::Tables;

// cmark's smart punctuation handles quotes, dashes and ellipses with the
// CommonMark flanking rules (so an escaped quote stays straight); guillemets
// are added while writing text.
constexpr int kParseOptions = CMARK_OPT_SMART | CMARK_OPT_VALIDATE_UTF8;

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
using ParserPtr = std::unique_ptr<cmark_parser, ParserFree>;
using NodePtr = std::unique_ptr<cmark_node, NodeFree>;

NodePtr parse(const Tables& t, std::string_view text) {
  ParserPtr parser(cmark_parser_new_with_mem(kParseOptions, markdown_internal::ParserMemory()));
  if (!parser) return nullptr;
  if (t.extension != nullptr) cmark_parser_attach_syntax_extension(parser.get(), t.extension);
  cmark_parser_feed(parser.get(), text.empty() ? "" : text.data(), text.size());
  return NodePtr(cmark_parser_finish(parser.get()));
}

const Tables& tables() {
  // Registration of cmark's extensions writes a global list; a function-local
  // static runs it once, before any parser uses it.
  static const Tables kT = [] {
    cmark_gfm_core_extensions_ensure_registered();
    Tables s;
    s.extension = cmark_find_syntax_extension("table");
    if (s.extension == nullptr) return s;
    NodePtr doc = parse(s, "| a |\n| - |\n| b |\n");
    cmark_node* table = doc ? cmark_node_first_child(doc.get()) : nullptr;
    cmark_node* row = table ? cmark_node_first_child(table) : nullptr;
    cmark_node* cell = row ? cmark_node_first_child(row) : nullptr;
    if (cell != nullptr) {
      s.table = cmark_node_get_type(table);
      s.row = cmark_node_get_type(row);
      s.cell = cmark_node_get_type(cell);
    }
    return s;
  }();
  return kT;
}

}  // namespace

Markdown::Markdown(Form form) : form_(form) { tables(); }

Status Markdown::Convert(std::string_view markdown, std::string* out) const {
  if (markdown.size() > kMaxInput) {
    return Fail(Format("markdown: document of %d bytes exceeds the limit of %d bytes",
                       markdown.size(), kMaxInput));
  }
  const Tables& t = tables();
  std::optional<ArenaScope> arena;
  if (markdown.size() <= markdown_internal::kArenaInput) arena.emplace();
  // The tree is freed before its arena (declared after it).
  NodePtr doc = parse(t, markdown);
  if (!doc) return Fail("markdown: the parser gave no document");
  // Markup and entities make the output about half again as long as the input.
  size_t want = out->size() + markdown.size() + markdown.size() / 2 + 64;
  if (out->capacity() < want) out->reserve(std::max(want, 2 * out->capacity()));
  markdown_internal::RenderDocument(doc.get(), t, form_ == Form::kXHTML, out);
  return {};
}

const Markdown& Md() {
  static const Markdown kM(Markdown::Form::kHTML);
  return kM;
}

const Markdown& MdXHTML() {
  static const Markdown kM(Markdown::Form::kXHTML);
  return kM;
}

}  // namespace quillery::markdown
