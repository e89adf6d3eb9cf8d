// Selector matching and text extraction over a parsed page.
//
// A Selector names at most one tag, one class and one id;
// an element matches when it meets each condition that is not empty. Attr
// only says what the extraction functions return: that attribute's value
// instead of the element's text. Multiple is not read here.
//
// All functions are pure and keep no state; they are safe to call from any
// thread on nodes of the same tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scraper/htmlutil/document.h"

namespace quillery::htmlutil {

// A simple element selector: one tag, one class, one id; Attr names the
// attribute whose value extraction returns instead of the text. Multiple is
// only a hint for callers.
struct Selector {
  std::string Tag;
  std::string Class;
  std::string ID;
  std::string Attr;
  bool Multiple = false;
};

// The first match in a depth-first, pre-order walk that begins with start
// itself; a match's children are not searched.
std::optional<Node> FindFirst(const Node& start, const Selector& sel);
// Every match in start's subtree, start included, in document order; matches
// nested inside matches are returned after their enclosing one.
std::vector<Node> FindAll(const Node& start, const Selector& sel);

// textContent of the node, or its sel.Attr attribute (untrimmed, empty when
// missing) when Attr is set. The node is not matched against sel.
std::string ExtractText(const Node& node, const Selector& sel);
// ExtractText of FindFirst, or empty text when nothing matches.
std::string ExtractFirst(const Node& start, const Selector& sel);
// The non-empty ExtractText values of FindAll, in order.
std::vector<std::string> ExtractAll(const Node& start, const Selector& sel);

// Whether the node is an element meeting sel's Tag (exact, so an upper-case
// Tag never matches), ID (exact) and Class (one whole class token, classes
// split at Unicode white space).
bool selectorMatches(const Node& node, const Selector& sel);
// The text of every text node in the subtree, script, style and noscript
// included, comments excluded, joined as is and trimmed at both ends.
std::string textContent(const Node& node);
// The value of the node's first attribute with this key, or empty text.
std::string attrVal(const Node& node, std::string_view key);

}  // namespace quillery::htmlutil
