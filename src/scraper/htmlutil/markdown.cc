#include "scraper/htmlutil/markdown.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "scraper/htmlutil/markdown_text.h"
#include "scraper/htmlutil/tree.h"

namespace quillery::htmlutil {

using internal::Visit;
using markdown_internal::AppendEscaped;
using markdown_internal::FinishFlow;
using markdown_internal::IsAlnum;
using markdown_internal::IsBlank;
using markdown_internal::IsDigit;
using markdown_internal::IsSpace;
using markdown_internal::Linkable;
using markdown_internal::LinkDestination;
using markdown_internal::MultiBlankLine;
using markdown_internal::PrefixLines;

namespace {

// Containers (quotes, lists, items, tables, cells, code blocks) nested
// deeper than this are written as plain text: every level adds a prefix to
// every line inside it, so the output would grow with the square of the
// depth.
constexpr size_t kMaxDepth = 24;

int headingLevel(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

// What a block is, for the separator before the next one.
enum class Piece { kNone, kFlow, kBlock };

struct Mark {
  enum Kind { kBold, kItalic, kLink } kind;
  size_t pos;        // where its opening mark starts in the flow
  std::string url;   // for a link
};

// One container being written: the whole node, a quote, a list, an item, a
// table, a cell or a caption, a code block.
struct Context {
  enum Kind { kRoot, kQuote, kList, kItem, kTable, kCell, kCaption, kCode } kind = kRoot;
  std::string flow;  // text not yet finished into a piece
  std::string out;   // finished pieces
  Piece last = Piece::kNone;
  std::vector<Mark> marks;  // open bold, italic and link marks, outermost first
  std::vector<Mark> carried;  // marks a list or table hands on to its items or cells

  // kList
  bool ordered = false;
  long number = 1;
  std::vector<std::string> items;
  // kTable
  std::vector<std::vector<std::string>> rows;
  bool in_head = false;
  size_t head_row = SIZE_MAX;  // the first row of the table's head
  bool in_row = false;
  std::string caption;
  // kCell
  bool header_cell = false;
};

std::string_view markText(Mark::Kind k) { return k == Mark::kBold ? "**" : "*"; }

class Converter {
 public:
  Converter() { stack_.emplace_back(); }

  void Run(const GumboNode* start) {
    internal::Walk(
        start, [&](const GumboNode* n) { return enter(n); },
        [&](const GumboNode* n) { leave(n); });
  }

  std::string Finish() {
    Context& c = stack_.front();
    flush(c);
    return std::move(c.out);
  }

 private:
  // What entering an element did, undone on leaving it.
  enum class Action : uint8_t {
    kNone, kFlowBlock, kHeading, kGeneral, kMark, kLink, kPush, kRow, kCellSep,
  };

  Context& top() { return stack_.back(); }
  bool inCell() const {
    Context::Kind k = stack_.back().kind;
    return k == Context::kCell || k == Context::kCaption;
  }
  bool canPush() const { return stack_.size() < kMaxDepth && !inCell(); }

  Visit enter(const GumboNode* n) {
    if (internal::IsTextNode(n)) {
      text(internal::NodeText(n));
      return Visit::kSkip;
    }
    if (!internal::IsElementNode(n)) return Visit::kSkip;
    GumboTag t = n->v.element.tag;
    if (t == GUMBO_TAG_SCRIPT || t == GUMBO_TAG_STYLE || t == GUMBO_TAG_NOSCRIPT) {
      return Visit::kSkip;
    }
    actions_.push_back(open(n, t));
    return Visit::kDescend;
  }

  void leave(const GumboNode* n) {
    if (!internal::IsElementNode(n)) return;
    Action a = actions_.back();
    actions_.pop_back();
    close(n->v.element.tag, a);
  }

  Action open(const GumboNode* n, GumboTag t) {
    Context& c = top();
    if (c.kind == Context::kCode) {
      if (t == GUMBO_TAG_BR) c.flow.push_back('\n');
      return Action::kNone;
    }
    switch (t) {
      case GUMBO_TAG_B:
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_I:
      case GUMBO_TAG_EM: {
        Mark::Kind k = t == GUMBO_TAG_B || t == GUMBO_TAG_STRONG ? Mark::kBold : Mark::kItalic;
        c.marks.push_back({k, c.flow.size(), {}});
        c.flow.append(markText(k));
        return Action::kMark;
      }
      case GUMBO_TAG_A: {
        const GumboAttribute* href = internal::FindAttribute(n, "href");
        if (href == nullptr || !Linkable(href->value)) return Action::kNone;
        c.marks.push_back({Mark::kLink, c.flow.size(), LinkDestination(href->value)});
        c.flow.push_back('[');
        return Action::kLink;
      }
      case GUMBO_TAG_IMG:
        if (const GumboAttribute* alt = internal::FindAttribute(n, "alt")) text(alt->value);
        return Action::kNone;
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV:
        c.flow.push_back('\n');
        return Action::kFlowBlock;
      case GUMBO_TAG_BR:
        c.flow.push_back('\n');
        return Action::kGeneral;
      case GUMBO_TAG_HR:
        if (inCell()) return Action::kNone;
        c.flow.append("\n---\n");
        return Action::kGeneral;
      case GUMBO_TAG_BLOCKQUOTE:
        if (!canPush()) {
          c.flow.push_back('\n');
          return Action::kFlowBlock;
        }
        push(Context::kQuote);
        return Action::kPush;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL: {
        if (!canPush()) return Action::kGeneral;
        Context& list = push(Context::kList);
        list.ordered = t == GUMBO_TAG_OL;
        if (const GumboAttribute* start = internal::FindAttribute(n, "start")) {
          std::string_view v = TrimSpace(start->value);
          if (!v.empty() && v.size() <= 9 &&
              std::all_of(v.begin(), v.end(), [](char ch) { return IsDigit(ch); })) {
            list.number = std::stol(std::string(v));
          }
        }
        return Action::kPush;
      }
      case GUMBO_TAG_LI:
        if (c.kind != Context::kList) return Action::kGeneral;
        flushListText(c);
        push(Context::kItem);
        return Action::kPush;
      case GUMBO_TAG_TABLE:
        if (!canPush()) return Action::kNone;
        push(Context::kTable);
        return Action::kPush;
      case GUMBO_TAG_THEAD:
        if (c.kind == Context::kTable) c.in_head = true;
        return Action::kNone;
      case GUMBO_TAG_TR:
        if (c.kind != Context::kTable) return Action::kCellSep;
        c.rows.emplace_back();
        if (c.in_head && c.head_row == SIZE_MAX) c.head_row = c.rows.size() - 1;
        c.in_row = true;
        return Action::kRow;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        if (c.kind != Context::kTable) return Action::kCellSep;
        if (!c.in_row) {
          c.rows.emplace_back();
          c.in_row = true;
        }
        push(Context::kCell).header_cell = t == GUMBO_TAG_TH;
        return Action::kPush;
      case GUMBO_TAG_CAPTION:
        if (c.kind != Context::kTable) return Action::kNone;
        push(Context::kCaption);
        return Action::kPush;
      case GUMBO_TAG_PRE:
        if (!canPush()) return Action::kGeneral;
        push(Context::kCode);
        return Action::kPush;
      default:
        if (int level = headingLevel(t); level > 0) {
          c.flow.push_back('\n');
          if (inCell()) return Action::kFlowBlock;
          c.flow.append(static_cast<size_t>(level), '#');
          c.flow.push_back(' ');
          return Action::kHeading;
        }
        return Action::kNone;
    }
  }

  void close(GumboTag t, Action a) {
    Context& c = top();
    switch (a) {
      case Action::kNone:
        if (t == GUMBO_TAG_THEAD && c.kind == Context::kTable) c.in_head = false;
        return;
      case Action::kFlowBlock:
        c.flow.push_back('\n');
        return;
      case Action::kHeading:
        c.flow.append("\n\n");
        return;
      case Action::kGeneral:
        c.flow.push_back('\n');
        return;
      case Action::kCellSep:
        c.flow.push_back(' ');
        return;
      case Action::kMark:
      case Action::kLink:
        closeMark(c, c.marks.back());
        c.marks.pop_back();
        return;
      case Action::kRow:
        c.in_row = false;
        return;
      case Action::kPush:
        pop();
        return;
    }
  }

  // A container inside bold, italic or a link carries those marks on: the
  // blocks of a quote or a list inside a bold element are bold too.
  Context& push(Context::Kind k) {
    std::vector<Mark> marks = top().marks;
    for (const Mark& m : top().carried) marks.push_back(m);
    stack_.emplace_back();
    Context& c = stack_.back();
    c.kind = k;
    if (k == Context::kList || k == Context::kTable) {
      c.carried = std::move(marks);
    } else if (k != Context::kCode) {
      for (Mark& m : marks) {
        m.pos = c.flow.size();
        c.flow.append(m.kind == Mark::kLink ? "[" : markText(m.kind));
        c.marks.push_back(std::move(m));
      }
    }
    return c;
  }

  void pop() {
    Context c = std::move(stack_.back());
    stack_.pop_back();
    for (size_t i = c.marks.size(); i-- > 0;) closeMark(c, c.marks[i]);
    c.marks.clear();
    Context& parent = top();
    switch (c.kind) {
      case Context::kRoot:
        return;
      case Context::kQuote: {
        flush(c);
        if (!c.out.empty()) addBlock(parent, PrefixLines(c.out, "> ", "> ", ">"), false);
        return;
      }
      case Context::kList: {
        flushListText(c);
        if (c.items.empty()) return;
        std::string block;
        for (const std::string& item : c.items) {
          if (!block.empty()) block.push_back('\n');
          block.append(item);
        }
        // A bullet list, or a numbered one from 1, may follow an item's
        // first line directly.
        addBlock(parent, block, !c.ordered || c.number - static_cast<long>(c.items.size()) == 1);
        return;
      }
      case Context::kItem:
        flush(c);
        addItem(parent, c.out);
        return;
      case Context::kTable:
        addTable(parent, c);
        return;
      case Context::kCell:
      case Context::kCaption: {
        flush(c);
        std::string cell;
        for (char ch : c.out) {
          if (IsSpace(ch)) {
            if (!cell.empty() && cell.back() != ' ') cell.push_back(' ');
          } else {
            cell.push_back(ch);
          }
        }
        if (!cell.empty() && cell.back() == ' ') cell.pop_back();
        if (c.kind == Context::kCaption) {
          parent.caption = std::move(cell);
        } else {
          if (parent.rows.empty()) parent.rows.emplace_back();
          parent.rows.back().push_back(std::move(cell));
        }
        return;
      }
      case Context::kCode:
        addCode(parent, c.flow);
        return;
    }
  }

  // The text written straight into a list, outside its items, is an item of
  // its own.
  void flushListText(Context& list) {
    std::string s = FinishFlow(std::move(list.flow));
    list.flow.clear();
    if (!s.empty()) addItem(list, s);
  }

  void addItem(Context& list, const std::string& content) {
    if (content.empty()) return;
    std::string marker = list.ordered ? std::to_string(list.number++) + ". " : "- ";
    list.items.push_back(PrefixLines(content, marker, std::string(marker.size(), ' '), ""));
  }

  void addTable(Context& parent, Context& table) {
    size_t columns = 0;
    for (const auto& row : table.rows) columns = std::max(columns, row.size());
    if (!table.caption.empty()) addBlock(parent, table.caption, false);
    if (columns == 0) return;
    if (table.head_row != SIZE_MAX && table.head_row > 0) {
      std::rotate(table.rows.begin(), table.rows.begin() + static_cast<long>(table.head_row),
                  table.rows.begin() + static_cast<long>(table.head_row) + 1);
    }
    // The first row is the header: the head's first row, or the table's
    // first row when it has no head. Further rows of a head become body rows,
    // since a pipe table has one header row.
    std::string block;
    auto write_row = [&](const std::vector<std::string>& row) {
      block.push_back('|');
      for (size_t i = 0; i < columns; ++i) {
        block.push_back(' ');
        if (i < row.size()) block.append(row[i]);
        block.append(" |");
      }
      block.push_back('\n');
    };
    for (size_t r = 0; r < table.rows.size(); ++r) {
      write_row(table.rows[r]);
      if (r == 0) {
        block.push_back('|');
        for (size_t i = 0; i < columns; ++i) block.append(" --- |");
        block.push_back('\n');
      }
    }
    block.pop_back();
    addBlock(parent, block, false);
  }

  // The stored text never holds more than one empty line in a row, code
  // included.
  void addCode(Context& parent, std::string& text) {
    if (text.find('\n') != std::string::npos) RE2::GlobalReplace(&text, MultiBlankLine(), "\n\n");
    std::string_view code = text;
    while (!code.empty() && IsSpace(code.back())) code.remove_suffix(1);
    size_t first = 0;  // leading empty lines go
    for (size_t i = 0; i < code.size(); ++i) {
      if (code[i] == '\n') first = i + 1;
      else if (!IsSpace(code[i])) break;
    }
    code.remove_prefix(first);
    if (TrimSpace(code).empty()) return;
    size_t longest = 0;
    for (size_t i = 0; i < code.size();) {
      if (code[i] != '`') {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < code.size() && code[j] == '`') ++j;
      longest = std::max(longest, j - i);
      i = j;
    }
    std::string fence(std::max<size_t>(3, longest + 1), '`');
    std::string block = fence;
    block.push_back('\n');
    block.append(code);
    block.push_back('\n');
    block.append(fence);
    addBlock(parent, block, false);
  }

  // Ends the context's flow as a piece of its output.
  void flush(Context& c) {
    if (c.flow.empty()) return;
    std::string s = FinishFlow(std::move(c.flow));
    c.flow.clear();
    if (s.empty()) return;
    if (c.out.empty()) {
      c.out = std::move(s);
    } else {
      c.out.append("\n\n");
      c.out.append(s);
    }
    c.last = Piece::kFlow;
  }

  // Places a finished block in the context, after its flow so far; marks
  // open around it are closed before it and opened again after it.
  void addBlock(Context& c, const std::string& block, bool follows_line) {
    if (c.kind == Context::kList) {
      flushListText(c);
      addItem(c, block);
      return;
    }
    for (size_t i = c.marks.size(); i-- > 0;) closeMark(c, c.marks[i]);
    flush(c);
    if (!c.out.empty()) {
      bool tight = follows_line && c.kind == Context::kItem && c.last == Piece::kFlow;
      c.out.append(tight ? "\n" : "\n\n");
    }
    c.out.append(block);
    c.last = Piece::kBlock;
    for (Mark& m : c.marks) {
      m.pos = c.flow.size();
      if (m.kind == Mark::kLink) {
        c.flow.push_back('[');
      } else {
        c.flow.append(markText(m.kind));
      }
    }
  }

  // Closes a mark whose opening is at m.pos: around the words of each
  // paragraph of its content (a mark cannot span an empty line), after a
  // heading's "#" marks, never around a rule or white space alone.
  static void closeMark(Context& c, const Mark& m) {
    std::string& f = c.flow;
    size_t len = m.kind == Mark::kLink ? 1 : markText(m.kind).size();
    std::string_view opening = m.kind == Mark::kLink ? "[" : markText(m.kind);
    std::string closing = m.kind == Mark::kLink ? "](" + m.url + ")" : std::string(markText(m.kind));
    // A block inside the mark's content may already have sent its opening out
    // with the text before it; then there is nothing left here to wrap.
    if (m.pos > f.size() || f.size() - m.pos < len || f.compare(m.pos, len, opening) != 0) return;
    std::string_view content(f.data() + m.pos + len, f.size() - m.pos - len);
    std::string tail;
    tail.reserve(content.size() + 2 * len + closing.size());
    auto wrap = [&](std::string_view seg) {
      size_t lead = 0;
      while (lead < seg.size() && IsSpace(seg[lead])) ++lead;
      size_t end = seg.size();
      while (end > lead && IsSpace(seg[end - 1])) --end;
      std::string_view core = seg.substr(lead, end - lead);
      if (core.empty() || core == "---") {
        tail.append(seg);
        return;
      }
      tail.append(seg.substr(0, lead));
      size_t hashes = 0;
      while (hashes < core.size() && hashes < 6 && core[hashes] == '#') ++hashes;
      if (hashes > 0 && hashes < core.size() && core[hashes] == ' ') {
        tail.append(core.substr(0, hashes + 1));
        core.remove_prefix(hashes + 1);
      }
      tail.append(opening);
      tail.append(core);
      tail.append(closing);
      tail.append(seg.substr(end));
    };
    size_t i = 0;
    for (size_t j = 0; j < content.size(); ++j) {
      if (content[j] != '\n') continue;
      size_t k = j + 1;
      size_t last = j;
      int lines = 1;
      while (k < content.size() && IsSpace(content[k])) {
        if (content[k] == '\n') {
          last = k;
          ++lines;
        }
        ++k;
      }
      if (lines < 2) continue;
      wrap(content.substr(i, j - i));
      tail.append(content.substr(j, last + 1 - j));
      i = last + 1;
      j = last;
    }
    wrap(content.substr(i));
    f.replace(m.pos, std::string::npos, tail);
  }

  void text(std::string_view s) {
    Context& c = top();
    if (c.kind == Context::kCode) {
      c.flow.append(s);
      return;
    }
    if (c.kind == Context::kTable) return;  // white space between rows
    AppendEscaped(c.flow, s);
  }

  std::vector<Context> stack_;
  std::vector<Action> actions_;
};

}  // namespace

std::string NodeToMarkdown(const Node& node) {
  Converter c;
  c.Run(node.raw());
  return c.Finish();
}

}  // namespace quillery::htmlutil
