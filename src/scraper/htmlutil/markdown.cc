#include "scraper/htmlutil/markdown.h"

#include <re2/re2.h>

#include <array>
#include <string_view>

#include "base/text.h"
#include "scraper/htmlutil/tree.h"

namespace quillery::htmlutil {

using internal::Visit;

namespace {

// Tags after whose content the general rule writes a line feed. Only br, hr,
// li and pre reach that rule; the others have rules of their own.
using TagSet = std::array<bool, GUMBO_TAG_LAST + 1>;
const TagSet& blockElements() {
  static const TagSet* set = [] {
    auto* s = new TagSet();
    for (const char* name : {"p", "div", "br", "h1", "h2", "h3", "h4", "h5", "h6", "li",
                             "blockquote", "pre", "hr"}) {
      (*s)[gumbo_tag_enum(name)] = true;
    }
    return s;
  }();
  return *set;
}

// Three or more line feeds with only white space between them. Latin-1 so
// that text is matched byte for byte whatever its encoding.
const RE2& multiBlankLine() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"(\n(\s*\n){2,})", options);
  }();
  return *re;
}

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

// The mark an element writes both before and after its children: "**" for
// bold, "*" for italic, a line feed for a paragraph, div or blockquote. ""
// for the others, whose two sides differ.
std::string_view framingMark(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_B:
    case GUMBO_TAG_STRONG:
      return "**";
    case GUMBO_TAG_I:
    case GUMBO_TAG_EM:
      return "*";
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_BLOCKQUOTE:
      return "\n";
    default:
      return "";
  }
}

// Appends what an element writes before its children.
void open(GumboTag t, std::string* out) {
  if (std::string_view mark = framingMark(t); !mark.empty()) {
    out->append(mark);
    return;
  }
  switch (t) {
    case GUMBO_TAG_BR:
      out->push_back('\n');
      return;
    case GUMBO_TAG_HR:
      out->append("\n---\n");
      return;
    default:
      if (int level = headingLevel(t); level > 0) {
        out->push_back('\n');
        out->append(static_cast<size_t>(level), '#');
        out->push_back(' ');
      }
      return;
  }
}

// Appends what an element writes after its children.
void close(GumboTag t, std::string* out) {
  if (std::string_view mark = framingMark(t); !mark.empty()) {
    out->append(mark);
  } else if (headingLevel(t) > 0) {
    out->append("\n\n");
  } else if (t >= 0 && t <= GUMBO_TAG_LAST && blockElements()[t]) {
    out->push_back('\n');  // the general rule: br, hr, li, pre
  }
}

}  // namespace

std::string NodeToMarkdown(const Node& node) {
  std::string md;
  internal::walk(
      node.raw(),
      [&](const GumboNode* n) {
        if (internal::isTextNode(n)) {
          md.append(internal::nodeText(n));
          return Visit::kSkip;
        }
        if (!internal::isElementNode(n)) return Visit::kSkip;
        GumboTag t = n->v.element.tag;
        if (t == GUMBO_TAG_SCRIPT || t == GUMBO_TAG_STYLE || t == GUMBO_TAG_NOSCRIPT) {
          return Visit::kSkip;
        }
        open(t, &md);
        return Visit::kDescend;
      },
      [&](const GumboNode* n) { close(n->v.element.tag, &md); });
  RE2::GlobalReplace(&md, multiBlankLine(), "\n\n");
  std::string_view trimmed = TrimSpace(md);
  if (trimmed.size() == md.size()) return md;
  return std::string(trimmed);
}

}  // namespace quillery::htmlutil
