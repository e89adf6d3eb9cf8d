#include "server/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"

namespace quillery::server {

namespace {

// cmark's smart punctuation handles quotes, dashes and ellipses with the
// CommonMark flanking rules (so an escaped quote stays straight); guillemets
// are added while writing text.
constexpr int kParseOptions = CMARK_OPT_SMART | CMARK_OPT_VALIDATE_UTF8;

// The pipe-table extension and the node types it registers. cmark gives no
// declared names for the types, so they are read off a parsed sample table.
struct Tables {
  cmark_syntax_extension* extension = nullptr;
  cmark_node_type table = CMARK_NODE_NONE;
  cmark_node_type row = CMARK_NODE_NONE;
  cmark_node_type cell = CMARK_NODE_NONE;
};

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};
using ParserPtr = std::unique_ptr<cmark_parser, ParserFree>;
using NodePtr = std::unique_ptr<cmark_node, NodeFree>;
using IterPtr = std::unique_ptr<cmark_iter, IterFree>;

// Block size of the conversion arenas; larger requests get a block of their
// own.
constexpr size_t kBlock = size_t{64} << 10;
constexpr size_t kOwnBlock = kBlock / 4;
// Blocks a thread keeps between its conversions (1 MiB), so that a page view
// neither asks the system for memory nor faults in fresh pages.
constexpr size_t kKeptBlocks = 16;

struct BlockCache {
  std::vector<void*> blocks;
  ~BlockCache() {
    for (void* b : blocks) std::free(b);
  }
};
thread_local BlockCache t_blocks;

// A bump allocator for one conversion. cmark's parser makes a great many
// small allocations (nodes, chunks, buffers) that all die with the document;
// cutting them from a few blocks and freeing nothing until the end roughly
// halves the parser's time.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (void* b : blocks_) {
      if (t_blocks.blocks.size() < kKeptBlocks) {
        t_blocks.blocks.push_back(b);
      } else {
        std::free(b);
      }
    }
    for (void* b : own_) std::free(b);
  }

  void* Calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / 4 / size) return nullptr;
    void* p = Alloc(count * size);
    if (p != nullptr) std::memset(p, 0, count * size);
    return p;
  }

  void* Realloc(void* p, size_t n) {
    if (p == nullptr) return Alloc(n);
    if (n > SIZE_MAX / 4) return nullptr;
    Header* h = header(p);
    if (n <= h->size) return p;
    if (h->own) return reallocOwn(h, n);
    // The newest allocation grows in place while its block has room.
    if (h == last_ && static_cast<size_t>(end_ - static_cast<char*>(p)) >= round(n)) {
      cur_ = static_cast<char*>(p) + round(n);
      h->size = n;
      return p;
    }
    void* q = Alloc(n);
    if (q != nullptr) std::memcpy(q, p, h->size);
    return q;
  }

 private:
  // Keeps the 16-byte alignment of what follows it.
  struct alignas(16) Header {
    size_t size;
    bool own;  // in a block of its own
  };

  static size_t round(size_t n) { return (n + 15) & ~size_t{15}; }
  static Header* header(void* p) { return static_cast<Header*>(p) - 1; }

  void* Alloc(size_t n) {
    if (n > SIZE_MAX / 4) return nullptr;
    size_t need = sizeof(Header) + round(n);
    if (need > kOwnBlock) return allocOwn(n);
    if (static_cast<size_t>(end_ - cur_) < need && !nextBlock()) return nullptr;
    Header* h = reinterpret_cast<Header*>(cur_);
    h->size = n;
    h->own = false;
    cur_ += need;
    last_ = h;
    return h + 1;
  }

  bool nextBlock() {
    void* b;
    if (!t_blocks.blocks.empty()) {
      b = t_blocks.blocks.back();
      t_blocks.blocks.pop_back();
    } else if ((b = std::malloc(kBlock)) == nullptr) {
      return false;
    }
    blocks_.push_back(b);
    cur_ = static_cast<char*>(b);
    end_ = cur_ + kBlock;
    last_ = nullptr;
    return true;
  }

  void* allocOwn(size_t n) {
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + n));
    if (h == nullptr) return nullptr;
    own_.push_back(h);
    h->size = n;
    h->own = true;
    return h + 1;
  }

  void* reallocOwn(Header* h, size_t n) {
    auto it = std::find(own_.rbegin(), own_.rend(), static_cast<void*>(h));
    auto* g = static_cast<Header*>(std::realloc(h, sizeof(Header) + n));
    if (g == nullptr) return nullptr;
    *it = g;
    g->size = n;
    return g + 1;
  }

  std::vector<void*> blocks_;  // kBlock each
  std::vector<void*> own_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  Header* last_ = nullptr;
};

// cmark_mem has no context pointer: the arena of the conversion running on a
// thread is found through a thread-local pointer.
thread_local Arena* t_arena = nullptr;

void* arenaCalloc(size_t count, size_t size) { return t_arena->Calloc(count, size); }
void* arenaRealloc(void* p, size_t n) { return t_arena->Realloc(p, n); }
void arenaFree(void*) {}

cmark_mem kArenaMem = {arenaCalloc, arenaRealloc, arenaFree};

// Documents up to this size are parsed in an arena; larger ones, whose
// arena would hold many times their size, with the system's allocator.
constexpr size_t kArenaInput = size_t{1} << 20;

// Makes an arena the allocator of the parser on this thread for its
// lifetime.
class ArenaScope {
 public:
  ArenaScope() { t_arena = &arena_; }
  ~ArenaScope() { t_arena = nullptr; }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  Arena arena_;
};

NodePtr parse(const Tables& t, std::string_view text) {
  cmark_mem* mem = t_arena != nullptr ? &kArenaMem : cmark_get_default_mem_allocator();
  ParserPtr parser(cmark_parser_new_with_mem(kParseOptions, mem));
  if (!parser) return nullptr;
  if (t.extension != nullptr) cmark_parser_attach_syntax_extension(parser.get(), t.extension);
  cmark_parser_feed(parser.get(), text.empty() ? "" : text.data(), text.size());
  return NodePtr(cmark_parser_finish(parser.get()));
}

const Tables& tables() {
  // Registration of cmark's extensions writes a global list; a function-local
  // static runs it once, before any parser uses it.
  static const Tables t = [] {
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
  return t;
}

// cmark's rule for addresses that must not become live: script schemes,
// local files and data other than four image types.
bool dangerousURL(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (starts("data:image/png") || starts("data:image/gif") || starts("data:image/jpeg") ||
      starts("data:image/webp")) {
    return false;
  }
  return starts("javascript:") || starts("vbscript:") || starts("file:") || starts("data:");
}

// Byte classes of the text writer.
enum : uint8_t {
  kPlain = 0,
  kEscape = 1,   // & < > "
  kLead = 2,     // 0xC2 and 0xE2: may begin a typographic character
  kControl = 3,  // C0 control other than tab, line feed, carriage return
  kLeadEF = 4,   // 0xEF: may begin U+FFFE or U+FFFF
};

constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = kControl;
  c['\t'] = c['\n'] = c['\r'] = kPlain;
  c['&'] = c['<'] = c['>'] = c['"'] = kEscape;
  c[0xC2] = c[0xE2] = kLead;
  c[0xEF] = kLeadEF;
  return c;
}();

// The nine typographic characters: their UTF-8 bytes and their two written
// forms.
struct Typographic {
  std::string_view utf8;
  std::string_view html;
  std::string_view xml;
};
constexpr Typographic kTypographic[] = {
    {"\u201C", "&ldquo;", "&#8220;"},  {"\u201D", "&rdquo;", "&#8221;"},
    {"\u2018", "&lsquo;", "&#8216;"},  {"\u2019", "&rsquo;", "&#8217;"},
    {"\u2013", "&ndash;", "&#8211;"},  {"\u2014", "&mdash;", "&#8212;"},
    {"\u2026", "&hellip;", "&#8230;"}, {"\u00AB", "&laquo;", "&#171;"},
    {"\u00BB", "&raquo;", "&#187;"},
};
constexpr size_t kLaquo = 7;
constexpr size_t kRaquo = 8;

// The index in kTypographic of the character that starts at s[i], or -1.
int typographicAt(std::string_view s, size_t i) {
  if (s[i] == '\xC2') {
    if (i + 1 >= s.size()) return -1;
    return s[i + 1] == '\xAB' ? kLaquo : s[i + 1] == '\xBB' ? kRaquo : -1;
  }
  if (i + 2 >= s.size() || s[i + 1] != '\x80') return -1;
  switch (s[i + 2]) {
    case '\x9C':
      return 0;
    case '\x9D':
      return 1;
    case '\x98':
      return 2;
    case '\x99':
      return 3;
    case '\x93':
      return 4;
    case '\x94':
      return 5;
    case '\xA6':
      return 6;
    default:
      return -1;
  }
}

constexpr std::string_view kReplacement = "\uFFFD";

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

  // Escapes text; typographic writes the nine characters (and "<<", ">>")
  // as entities. With held, a final "<" or ">" that pairs with nothing in s
  // is not written but stored there, for the caller to pair with what
  // follows.
  void escape(std::string_view s, bool typographic, char* held = nullptr) {
    const size_t n = s.size();
    size_t run = 0;  // start of the bytes not written yet
    size_t i = 0;
    while (i < n) {
      uint8_t cls = kClasses[static_cast<uint8_t>(s[i])];
      if (cls == kPlain || (cls == kControl && !xml_) || (cls == kLeadEF && !xml_) ||
          (cls == kLead && !typographic)) {
        ++i;
        continue;
      }
      std::string_view repl;
      size_t len = 1;
      if (cls == kEscape) {
        char c = s[i];
        if (typographic && (c == '<' || c == '>') && i + 1 < n && s[i + 1] == c) {
          const Typographic& g = kTypographic[c == '<' ? kLaquo : kRaquo];
          repl = xml_ ? g.xml : g.html;
          len = 2;
        } else if (typographic && (c == '<' || c == '>') && i + 1 == n && held != nullptr) {
          out_.append(s.data() + run, i - run);
          *held = c;
          return;
        } else {
          repl = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : "&quot;";
        }
      } else if (cls == kControl) {
        repl = kReplacement;
      } else if (cls == kLeadEF) {
        if (i + 2 < n && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF')) {
          repl = kReplacement;
          len = 3;
        }
      } else if (int g = typographicAt(s, i); g >= 0) {  // kLead
        repl = xml_ ? kTypographic[g].xml : kTypographic[g].html;
        len = kTypographic[g].utf8.size();
      }
      if (repl.empty()) {
        ++i;
        continue;
      }
      out_.append(s.data() + run, i - run);
      out_.append(repl);
      i += len;
      run = i;
    }
    out_.append(s.data() + run, n - run);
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
      const Typographic& g = kTypographic[held == '<' ? kLaquo : kRaquo];
      put(xml_ ? g.xml : g.html);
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

  // Raw HTML is left out, but for a tag right after a "<".
  void html(cmark_node* node) {
    if (node != untag_) return;
    untag_ = nullptr;
    text(node);
  }

  void literal(const char* s) { escape(s != nullptr ? s : "", false); }

  // Percent-encodes an address the way cmark does: reserved characters stay
  // (they keep their meaning), & and ' become entities, the rest is %XX.
  void href(const char* url) {
    static constexpr std::array<bool, 256> kSafe = [] {
      std::array<bool, 256> s{};
      for (int c = '0'; c <= '9'; ++c) s[c] = true;
      for (int c = 'a'; c <= 'z'; ++c) s[c] = true;
      for (int c = 'A'; c <= 'Z'; ++c) s[c] = true;
      for (char c : std::string_view("-_.+!*(),%#@?=;:/$~")) s[static_cast<uint8_t>(c)] = true;
      return s;
    }();
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string_view u = url != nullptr ? url : "";
    if (dangerousURL(u)) return;
    size_t run = 0;
    for (size_t i = 0; i < u.size(); ++i) {
      uint8_t c = static_cast<uint8_t>(u[i]);
      if (kSafe[c]) continue;
      out_.append(u.data() + run, i - run);
      if (c == '&') {
        put("&amp;");
      } else if (c == '\'') {
        put("&#x27;");
      } else {
        char pct[3] = {'%', kHex[c >> 4], kHex[c & 15]};
        out_.append(pct, 3);
      }
      run = i + 1;
    }
    out_.append(u.data() + run, u.size() - run);
  }

  void voidEnd() { put(xml_ ? "/>" : ">"); }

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
        if (entering) {
          cr();
          put("<li>");
        } else {
          put("</li>\n");
        }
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
        break;  // raw HTML is left out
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
        if (entering) {
          cr();
          put("<p>");
        } else {
          put("</p>\n");
        }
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

Markdown::Markdown(Form form) : form_(form) { tables(); }

Status Markdown::Convert(std::string_view markdown, std::string* out) const {
  if (markdown.size() > kMaxInput) {
    return Fail(Format("markdown: document of %d bytes exceeds the limit of %d bytes",
                       markdown.size(), kMaxInput));
  }
  const Tables& t = tables();
  std::optional<ArenaScope> arena;
  if (markdown.size() <= kArenaInput) arena.emplace();
  // The tree is freed before its arena (declared after it).
  NodePtr doc = parse(t, markdown);
  if (!doc) return Fail("markdown: the parser gave no document");
  // Markup and entities make the output about half again as long as the input.
  size_t want = out->size() + markdown.size() + markdown.size() / 2 + 64;
  if (out->capacity() < want) out->reserve(std::max(want, 2 * out->capacity()));
  Renderer r(t, form_ == Form::kXHTML, out);
  r.Render(doc.get());
  return {};
}

const Markdown& md() {
  static const Markdown m(Markdown::Form::kHTML);
  return m;
}

const Markdown& mdXHTML() {
  static const Markdown m(Markdown::Form::kXHTML);
  return m;
}

}  // namespace quillery::server
