/*
 * Finds elements that meet a Selector and reads their text or an attribute. A search prepares one
 * Matcher from the selector and applies it to the raw parser nodes that Walk visits; only matches
 * are wrapped as Nodes, which share ownership of the tree. The Extract functions build on these
 * searches and let the selector's Attr decide between textContent and attrVal.
 */
#include "scraper/htmlutil/htmlutil.h"

#include "base/text.h"
#include "scraper/htmlutil/tree.h"

namespace quillery::htmlutil {

using internal::NodeAccess;
using internal::Tree;
using internal::Visit;
using internal::Walk;

namespace {

// Whether value holds cls as one whole token between Unicode white space.
bool hasClassToken(std::string_view value, std::string_view cls) {
  // Whole tokens are compared, so "note" is found in "big note" but not in "notes". Tokens hold no
  // white space, so a cls such as "big note" never matches.
  size_t i = 0;
  const size_t n = value.size();
  auto space_at = [&](size_t pos, size_t* len) {
    // Besides the answer, this yields the character's width in len, by which both loops advance. A
    // negative result counts as part of a token, not as a space.
    int32_t r = DecodeRune(value, pos, len);
    return r >= 0 && IsSpace(r);
  };
  while (i < n) {
    size_t len;
    if (space_at(i, &len)) {
      i += len;
      continue;
    }
    // Here len still holds the width of the token's first character.
    size_t start = i;
    while (i < n && !space_at(i, &len)) i += len;
    if (value.substr(start, i - start) == cls) return true;
  }
  return false;
}

// A Selector readied for many nodes of one tree: a known Tag becomes the
// parser's tag number, so most elements are told apart without a string.
class Matcher {
 public:
  // Keeps references to both arguments, so the tree and the selector must outlive the Matcher.
  Matcher(const Tree& tree, const Selector& sel) : tree_(tree), sel_(sel) {
    if (sel.Tag.empty()) return;
    GumboTag t = gumbo_tagn_enum(sel.Tag.data(), static_cast<unsigned>(sel.Tag.size()));
    // The parser's lookup ignores letter case; the selector must not.
    const char* name = t == GUMBO_TAG_UNKNOWN ? nullptr : gumbo_normalized_tagname(t);
    // For "DIV" the lookup finds the div tag, but its name "div" differs, so the rule becomes
    // kUnknown. Since unknown names are stored in lower case, such a selector matches nothing.
    if (name != nullptr && sel.Tag == name) {
      rule_ = TagRule::kKnown;
      tag_ = t;
    } else {
      rule_ = TagRule::kUnknown;
    }
  }

  bool operator()(const GumboNode* n) const {
    if (!internal::IsElementNode(n)) return false;
    const GumboElement& e = n->v.element;
    switch (rule_) {
      case TagRule::kAny:
        break;
      case TagRule::kKnown:
        if (e.tag != tag_) return false;
        break;
      case TagRule::kUnknown:
        // The tag number is tested first, so the name lookup runs only for elements the parser did
        // not recognize.
        if (e.tag != GUMBO_TAG_UNKNOWN || tree_.TagName(n) != sel_.Tag) return false;
        break;
    }
    if (!sel_.ID.empty() &&
        !anyAttribute(e, "id", [&](std::string_view v) { return v == sel_.ID; })) {
      return false;
    }
    if (sel_.Class.empty()) return true;
    return anyAttribute(e, "class",
                        [&](std::string_view v) { return hasClassToken(v, sel_.Class); });
  }

 private:
  enum class TagRule { kAny, kKnown, kUnknown };

  template <typename Pred>
  static bool anyAttribute(const GumboElement& e, std::string_view key, Pred&& pred) {
    for (unsigned i = 0; i < e.attributes.length; i++) {
      auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      if (key == a->name && pred(std::string_view(a->value))) return true;
    }
    return false;
  }

  const Tree& tree_;
  const Selector& sel_;
  TagRule rule_ = TagRule::kAny;
  GumboTag tag_ = GUMBO_TAG_UNKNOWN;
};

}  // namespace

// Prepares a Matcher on each call; to test many nodes, FindAll does that work once.
bool selectorMatches(const Node& node, const Selector& sel) {
  return Matcher(NodeAccess::TreeOf(node), sel)(node.raw());
}

std::optional<Node> FindFirst(const Node& start, const Selector& sel) {
  Matcher match(NodeAccess::TreeOf(start), sel);
  const GumboNode* found = nullptr;
  Walk(start.raw(), [&](const GumboNode* n) {
    if (match(n)) {
      found = n;
      return Visit::kStop;
    }
    return Visit::kDescend;
  });
  if (found == nullptr) return std::nullopt;
  // Made from start so that the result holds the same tree alive.
  return NodeAccess::Make(start, found);
}

std::vector<Node> FindAll(const Node& start, const Selector& sel) {
  Matcher match(NodeAccess::TreeOf(start), sel);
  std::vector<Node> out;
  Walk(start.raw(), [&](const GumboNode* n) {
    if (match(n)) out.push_back(NodeAccess::Make(start, n));
    return Visit::kDescend;
  });
  return out;
}

std::string textContent(const Node& node) {
  std::string text;
  Walk(node.raw(), [&](const GumboNode* n) {
    if (internal::IsTextNode(n)) {
      text.append(internal::NodeText(n));
      return Visit::kSkip;
    }
    return n->type == GUMBO_NODE_COMMENT ? Visit::kSkip : Visit::kDescend;
  });
  std::string_view trimmed = TrimSpace(text);
  // With nothing to trim, the string itself is returned; otherwise the trimmed view must be
  // copied, as it points into the local text.
  if (trimmed.size() == text.size()) return text;
  return std::string(trimmed);
}

std::string attrVal(const Node& node, std::string_view key) {
  // A missing attribute and an empty one both give empty text; Node::attr tells them apart.
  const GumboAttribute* a = internal::FindAttribute(node.raw(), key);
  return a == nullptr ? std::string() : std::string(a->value);
}

std::string ExtractText(const Node& node, const Selector& sel) {
  if (sel.Attr.empty()) return textContent(node);
  return attrVal(node, sel.Attr);
}

// Only the first match counts: if it lacks the wanted attribute the result is empty, even when a
// later match has it.
std::string ExtractFirst(const Node& start, const Selector& sel) {
  std::optional<Node> found = FindFirst(start, sel);
  return found ? ExtractText(*found, sel) : std::string();
}

std::vector<std::string> ExtractAll(const Node& start, const Selector& sel) {
  std::vector<Node> found = FindAll(start, sel);
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const Node& n : found) {
    std::string v = ExtractText(n, sel);
    // Dropping empty values means that positions here need not line up with those from FindAll.
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace quillery::htmlutil
