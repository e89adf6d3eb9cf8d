// A parsed HTML page and read-only views of its nodes.
//
// ParseHTML builds the tree with the HTML5 algorithm (gumbo): html, head and
// body are supplied when missing, broken markup is repaired, tag and attribute
// names are lower case and character references are decoded. A page whose
// elements nest deeper than kMaxDepth levels (the html element being the
// first) is refused, so every walk over an accepted tree is shallow. The
// limit is checked on the finished tree: the parser's scope checks make its
// time grow with the square of the nesting, so a hostile page of 500 KB
// nested 100,000 levels deep costs about half a minute before it is refused.
//
// A Document and every Node taken from it share ownership of the tree: a Node
// stays valid after the Document that produced it is gone. The tree never
// changes after parsing, so Documents and Nodes may be read from any number
// of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct GumboInternalNode;

namespace quillery::htmlutil {

// The deepest element nesting ParseHTML accepts.
inline constexpr size_t kMaxDepth = 512;

// The kinds of node a tree holds. The parser keeps a page's doctype on the
// document itself, so trees from ParseHTML hold no kDoctype node.
enum class NodeKind { kDocument, kElement, kText, kComment, kDoctype };

struct Attribute {
  std::string_view key;
  std::string_view value;
};

namespace internal {
struct Tree;
class NodeAccess;
}  // namespace internal

// A light view of one node. Cheap to copy; the views it returns point into
// the tree, which this node keeps alive.
class Node {
 public:
  NodeKind kind() const;
  bool IsElement() const { return kind() == NodeKind::kElement; }

  // An element's lower-case tag name; empty for other kinds.
  std::string_view tag() const;
  // The decoded text of a text node or a comment; empty for other kinds.
  std::string_view text() const;

  // The value of the first attribute with this key, if any.
  std::optional<std::string_view> attr(std::string_view key) const;
  // An element's attributes in source order; empty for other kinds.
  std::vector<Attribute> attributes() const;

  std::optional<Node> parent() const;
  size_t child_count() const;
  Node child(size_t i) const;  // requires i < child_count()
  std::vector<Node> children() const;

  // Two views are equal when they show the same node.
  bool operator==(const Node& other) const { return raw_ == other.raw_; }

  // The parser's node, for this module's own walks.
  const GumboInternalNode* raw() const { return raw_; }

 private:
  friend class internal::NodeAccess;
  Node(std::shared_ptr<const internal::Tree> tree, const GumboInternalNode* raw)
      : tree_(std::move(tree)), raw_(raw) {}

  std::shared_ptr<const internal::Tree> tree_;
  const GumboInternalNode* raw_;
};

// The result of ParseHTML; owns the tree (shared with its Nodes).
class Document {
 public:
  // The document node, parent of the html element.
  Node root() const;

 private:
  friend class internal::NodeAccess;
  explicit Document(std::shared_ptr<const internal::Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const internal::Tree> tree_;
};

// Parses a whole page. Fails only with "html: open stack of elements exceeds
// 512 nodes" for a page nested too deeply (and for input over 4 GiB, which
// the parser cannot address).
Result<Document> ParseHTML(std::string html);

}  // namespace quillery::htmlutil
