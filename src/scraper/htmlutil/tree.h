// Internal to htmlutil: the owned parse tree and helpers that work on the
// parser's nodes directly, so the walks need not copy Node views.
#pragma once

#include <gumbo.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scraper/htmlutil/document.h"

namespace quillery::htmlutil::internal {

// The parser's memory. It allocates many small blocks and frees most of
// them again while it parses (growing buffers, tokens), so small blocks come
// from chunks of the list's own, in sixteen sizes, and a freed one goes back
// to a free list of its size for the next allocation; larger blocks come from
// malloc and are linked into one list. Everything is freed in flat loops when
// the list goes: the parser's own release recurses once per level.
class BlockList {
 public:
  BlockList() = default;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;
  ~BlockList();

  static void* Allocate(void* self, size_t size);
  static void Deallocate(void* self, void* ptr);

 private:
  static constexpr size_t kStep = 16;
  static constexpr size_t kClasses = 16;  // small blocks of up to 256 bytes
  static constexpr size_t kChunkBytes = 32 << 10;

  // In front of every block; `size_class` is the word just before the block.
  struct alignas(16) Small {
    Small* next_free;     // while free
    uint64_t size_class;  // 1 to kClasses
  };
  struct alignas(16) Large {
    Large* prev;
    Large* next;
    uint64_t unused;
    uint64_t size_class;  // 0
  };
  struct Chunk {
    Chunk* next;
  };

  void* allocateSmall(size_t cls);
  void* allocateLarge(size_t size);

  Large* large_ = nullptr;
  Chunk* chunks_ = nullptr;
  char* bump_ = nullptr;  // free space of the newest chunk
  char* end_ = nullptr;
  Small* free_[kClasses + 1] = {};
};

struct Tree {
  std::string input;  // the parser's source positions point into it
  BlockList blocks;   // owns every block of output
  GumboOutput* output = nullptr;
  // Lower-cased names of elements whose tag the parser does not know.
  std::unordered_map<const GumboNode*, std::string> unknown_names;

  std::string_view TagName(const GumboNode* n) const;
};

// Builds Node and Document values, which only this module may do.
class NodeAccess {
 public:
  static Node Make(const Node& sibling, const GumboNode* raw) { return Node(sibling.tree_, raw); }
  static Node Make(std::shared_ptr<const Tree> tree, const GumboNode* raw) {
    return Node(std::move(tree), raw);
  }
  static Document MakeDocument(std::shared_ptr<const Tree> tree) {
    return Document(std::move(tree));
  }
  static const Tree& TreeOf(const Node& n) { return *n.tree_; }
};

inline bool IsElementNode(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

inline bool IsTextNode(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
         n->type == GUMBO_NODE_CDATA;
}

// The children of a document or element; nullptr for other kinds.
inline const GumboVector* ChildrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (IsElementNode(n)) return &n->v.element.children;
  return nullptr;
}

inline std::string_view NodeText(const GumboNode* n) {
  if (IsTextNode(n) || n->type == GUMBO_NODE_COMMENT) {
    return n->v.text.text ? std::string_view(n->v.text.text) : std::string_view();
  }
  return {};
}

// The first attribute with this key, or nullptr.
inline const GumboAttribute* FindAttribute(const GumboNode* n, std::string_view key) {
  if (!IsElementNode(n)) return nullptr;
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; i++) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (key == a->name) return a;
  }
  return nullptr;
}

enum class Visit { kDescend, kSkip, kStop };

// Pre-order walk of start's subtree in document order, without recursion.
// enter(node) says whether to go into the node's children, pass over them or
// end the walk; leave(node) follows the children of every node entered with
// kDescend.
template <typename Enter, typename Leave>
void Walk(const GumboNode* start, Enter&& enter, Leave&& leave) {
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack;
  auto visit = [&](const GumboNode* n) {
    Visit v = enter(n);
    if (v == Visit::kDescend) stack.push_back({n, 0});
    return v != Visit::kStop;
  };
  if (!visit(start)) return;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* kids = ChildrenOf(top.node);
    if (kids != nullptr && top.next < kids->length) {
      auto* child = static_cast<const GumboNode*>(kids->data[top.next++]);
      if (!visit(child)) return;
    } else {
      const GumboNode* done = top.node;
      stack.pop_back();
      leave(done);
    }
  }
}

template <typename Enter>
void Walk(const GumboNode* start, Enter&& enter) {
  Walk(start, std::forward<Enter>(enter), [](const GumboNode*) {});
}

}  // namespace quillery::htmlutil::internal
