#include "markdown/markdown_render.h"

#include <cmark-gfm-core-extensions.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "markdown/markdown_escape.h"

namespace quillery::markdown::markdown_internal {

namespace {

struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};
using IterPtr = std::unique_ptr<cmark_iter, IterFree>;

// Writes one document's markup. One per conversion.
class Renderer {
 public:
  Renderer(const Tables& t, bool xml, std::string* out)
      : t_(t), xml_(xml), out_(*out), start_(out->size()) {}

  void Render(cmark_node* doc) {
    IterPtr it(cmark_iter_new(doc));
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(it.get());
      bool entering = ev == CMARK_EVENT_ENTER;
      if (plain_ != nullptr) {
        renderPlain(node, entering);
      } else {
        renderNode(node, entering);
      }
    }
  }

 private:
  // A line feed unless the output (of this document) already ends a line.
  void cr() {
    if (out_.size() > start_ && out_.back() != '\n') out_.push_back('\n');
  }

  void put(std::string_view s) { out_.append(s); }

  // Escapes text; typographic and held as for appendEscaped.
  void escape(std::string_view s, bool typographic, char* held = nullptr) {
    AppendEscaped(&out_, s, xml_, typographic, held);
  }

  // A text node, or a tag the typographer takes apart. Guillemets pair
  // across nodes: the parser makes a node of every "<" that starts no tag,
  // and a "<" right before a tag starts a guillemet, as the typographer
  // reads "<<" before any tag ("<<Skill>>" is a guillemet pair around
  // "Skill", not "<" and the tag <Skill>).
  void text(cmark_node* node) {
    const char* lit = cmark_node_get_literal(node);
    std::string_view s = lit != nullptr ? lit : "";
    if (skip_ && !s.empty()) s.remove_prefix(1);
    skip_ = false;
    char held = 0;
    escape(s, true, &held);
    if (held == 0) return;
    if (pairsWithNext(node, held)) {
      put(Guillemet(held, xml_));
      skip_ = true;
    } else {
      put(held == '<' ? "&lt;" : "&gt;");
    }
  }

  // Whether the node after this one starts with c, as a text node or (for
  // "<") as a tag, which is then written as text.
  bool pairsWithNext(cmark_node* node, char c) {
    cmark_node* next = cmark_node_next(node);
    if (next == nullptr) return false;
    cmark_node_type type = cmark_node_get_type(next);
    if (type == CMARK_NODE_HTML_INLINE && c == '<') {
      untag_ = next;
      return true;
    }
    if (type != CMARK_NODE_TEXT) return false;
    const char* lit = cmark_node_get_literal(next);
    return lit != nullptr && lit[0] == c;
  }

  // Raw HTML is shown as the text it is, so that a chapter never reaches the
  // page as markup of its own and loses no words; a tag right after a "<"
  // pairs with it as a guillemet.
  void html(cmark_node* node) {
    if (node != untag_) {
      literal(cmark_node_get_literal(node));
      return;
    }
    untag_ = nullptr;
    text(node);
  }

  // A block of raw HTML as a paragraph of its text.
  void htmlBlock(cmark_node* node) {
    std::string_view s = cmark_node_get_literal(node) != nullptr ? cmark_node_get_literal(node) : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    if (s.empty()) return;
    cr();
    put("<p>");
    escape(s, false);
    put("</p>\n");
  }

  void literal(const char* s) { escape(s != nullptr ? s : "", false); }

  void href(const char* url) { AppendHref(&out_, url != nullptr ? url : ""); }

  void voidEnd() { put(xml_ ? "/>" : ">"); }

  // An element that starts on a line of its own: its start tag on entering,
  // its end tag on leaving.
  void block(bool entering, std::string_view start, std::string_view end) {
    if (entering) {
      cr();
      put(start);
    } else {
      put(end);
    }
  }

  static bool tightParagraph(cmark_node* node) {
    cmark_node* parent = cmark_node_parent(node);
    cmark_node* grand = parent != nullptr ? cmark_node_parent(parent) : nullptr;
    return grand != nullptr && cmark_node_get_type(grand) == CMARK_NODE_LIST &&
           cmark_node_get_list_tight(grand) != 0;
  }

  // Inside an image: its description as the alt attribute's text.
  void renderPlain(cmark_node* node, bool entering) {
    if (node == plain_) {  // the image's exit
      const char* title = cmark_node_get_title(node);
      if (title != nullptr && *title != '\0') {
        put("\" title=\"");
        literal(title);
      }
      put("\"");
      voidEnd();
      plain_ = nullptr;
      return;
    }
    if (!entering) return;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
        text(node);
        break;
      case CMARK_NODE_HTML_INLINE:
        html(node);
        break;
      case CMARK_NODE_CODE:
        literal(cmark_node_get_literal(node));
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        put(" ");
        break;
      default:
        break;
    }
  }

  void renderNode(cmark_node* node, bool entering) {
    cmark_node_type type = cmark_node_get_type(node);
    switch (type) {
      case CMARK_NODE_DOCUMENT:
        break;
      case CMARK_NODE_BLOCK_QUOTE:
        cr();
        put(entering ? "<blockquote>\n" : "</blockquote>\n");
        break;
      case CMARK_NODE_LIST: {
        bool bullet = cmark_node_get_list_type(node) == CMARK_BULLET_LIST;
        if (!entering) {
          put(bullet ? "</ul>\n" : "</ol>\n");
          break;
        }
        cr();
        int start = cmark_node_get_list_start(node);
        if (bullet) {
          put("<ul>\n");
        } else if (start == 1) {
          put("<ol>\n");
        } else {
          put("<ol start=\"");
          put(std::to_string(start));
          put("\">\n");
        }
        break;
      }
      case CMARK_NODE_ITEM:
        block(entering, "<li>", "</li>\n");
        break;
      case CMARK_NODE_HEADING: {
        char tag[6] = {'<', '/', 'h', static_cast<char>('0' + cmark_node_get_heading_level(node)),
                       '>', '\0'};
        if (entering) {
          cr();
          out_.push_back('<');
          out_.append(tag + 2, 3);
        } else {
          out_.append(tag, 5);
          out_.push_back('\n');
        }
        break;
      }
      case CMARK_NODE_CODE_BLOCK: {
        cr();
        std::string_view info = cmark_node_get_fence_info(node);
        size_t word = 0;
        while (word < info.size() && info[word] != ' ' && info[word] != '\t' &&
               info[word] != '\n' && info[word] != '\r' && info[word] != '\f' &&
               info[word] != '\v') {
          ++word;
        }
        if (word == 0) {
          put("<pre><code>");
        } else {
          put("<pre><code class=\"language-");
          escape(info.substr(0, word), false);
          put("\">");
        }
        literal(cmark_node_get_literal(node));
        put("</code></pre>\n");
        break;
      }
      case CMARK_NODE_HTML_BLOCK:
        htmlBlock(node);
        break;
      case CMARK_NODE_HTML_INLINE:
        html(node);
        break;
      case CMARK_NODE_THEMATIC_BREAK:
        cr();
        put("<hr");
        voidEnd();
        put("\n");
        break;
      case CMARK_NODE_PARAGRAPH:
        if (tightParagraph(node)) break;
        block(entering, "<p>", "</p>\n");
        break;
      case CMARK_NODE_TEXT:
        text(node);
        break;
      case CMARK_NODE_LINEBREAK:
        put("<br");
        voidEnd();
        put("\n");
        break;
      case CMARK_NODE_SOFTBREAK:
        put("\n");
        break;
      case CMARK_NODE_CODE:
        put("<code>");
        literal(cmark_node_get_literal(node));
        put("</code>");
        break;
      case CMARK_NODE_EMPH:
        put(entering ? "<em>" : "</em>");
        break;
      case CMARK_NODE_STRONG:
        put(entering ? "<strong>" : "</strong>");
        break;
      case CMARK_NODE_LINK:
        if (entering) {
          put("<a href=\"");
          href(cmark_node_get_url(node));
          const char* title = cmark_node_get_title(node);
          if (title != nullptr && *title != '\0') {
            put("\" title=\"");
            literal(title);
          }
          put("\">");
        } else {
          put("</a>");
        }
        break;
      case CMARK_NODE_IMAGE:
        if (entering) {
          put("<img src=\"");
          href(cmark_node_get_url(node));
          put("\" alt=\"");
          plain_ = node;
        }
        break;
      default:
        if (type == t_.table) {
          renderTable(node, entering);
        } else if (type == t_.row) {
          renderRow(node, entering);
        } else if (type == t_.cell) {
          renderCell(node, entering);
        }
        // Other nodes (custom blocks and inlines, which the parser never
        // makes) add no markup of their own; their children are written.
        break;
    }
  }

  void renderTable(cmark_node* node, bool entering) {
    cr();
    if (entering) {
      put("<table>\n");
      in_body_ = false;
      aligns_ = cmark_gfm_extensions_get_table_alignments(node);
      columns_ = cmark_gfm_extensions_get_table_columns(node);
      return;
    }
    if (in_body_) put("</tbody>\n");
    in_body_ = false;
    put("</table>\n");
  }

  void renderRow(cmark_node* node, bool entering) {
    bool header = cmark_gfm_extensions_get_table_row_is_header(node) != 0;
    cr();
    if (entering) {
      if (header) {
        in_header_ = true;
        put("<thead>\n");
      } else if (!in_body_) {
        put("<tbody>\n");
        in_body_ = true;
      }
      put("<tr>");
      column_ = 0;
      return;
    }
    put("</tr>");
    if (header) {
      put("\n</thead>");
      in_header_ = false;
    }
  }

  void renderCell(cmark_node*, bool entering) {
    if (!entering) {
      put(in_header_ ? "</th>" : "</td>");
      ++column_;
      return;
    }
    cr();
    put(in_header_ ? "<th" : "<td");
    char align = aligns_ != nullptr && column_ < columns_ ? static_cast<char>(aligns_[column_]) : 0;
    if (align == 'l') {
      put(" style=\"text-align: left\"");
    } else if (align == 'c') {
      put(" style=\"text-align: center\"");
    } else if (align == 'r') {
      put(" style=\"text-align: right\"");
    }
    put(">");
  }

  const Tables& t_;
  const bool xml_;
  std::string& out_;
  const size_t start_;
  cmark_node* plain_ = nullptr;  // the image whose description is being written
  bool skip_ = false;            // the next text's first character was written
  cmark_node* untag_ = nullptr;  // a tag to be written as text
  bool in_header_ = false;
  bool in_body_ = false;
  const uint8_t* aligns_ = nullptr;
  uint16_t columns_ = 0;
  uint16_t column_ = 0;
};

}  // namespace

void RenderDocument(cmark_node* doc, const Tables& t, bool xml, std::string* out) {
  Renderer r(t, xml, out);
  r.Render(doc);
}

}  // namespace quillery::markdown::markdown_internal
