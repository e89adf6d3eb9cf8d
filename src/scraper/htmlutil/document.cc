#include "scraper/htmlutil/document.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "scraper/htmlutil/tree.h"

namespace quillery::htmlutil {

namespace internal {

BlockList::~BlockList() {
  for (Large* h = large_; h != nullptr;) {
    Large* next = h->next;
    std::free(h);
    h = next;
  }
  for (Chunk* c = chunks_; c != nullptr;) {
    Chunk* next = c->next;
    std::free(c);
    c = next;
  }
}

void* BlockList::Allocate(void* self, size_t size) {
  auto* list = static_cast<BlockList*>(self);
  const size_t cls = (size + kStep - 1) / kStep;
  if (cls == 0) return list->allocateSmall(1);
  if (cls <= kClasses) return list->allocateSmall(cls);
  return list->allocateLarge(size);
}

void* BlockList::allocateSmall(size_t cls) {
  if (Small* h = free_[cls]) {
    free_[cls] = h->next_free;
    return h + 1;
  }
  const size_t need = sizeof(Small) + cls * kStep;
  if (static_cast<size_t>(end_ - bump_) < need) {
    // The parser does not check for failure; stop here as operator new would.
    auto* c = static_cast<Chunk*>(std::malloc(kChunkBytes));
    if (c == nullptr) std::abort();
    c->next = chunks_;
    chunks_ = c;
    bump_ = reinterpret_cast<char*>(c) + sizeof(Small);  // keeps blocks 16-aligned
    end_ = reinterpret_cast<char*>(c) + kChunkBytes;
  }
  auto* h = reinterpret_cast<Small*>(bump_);
  bump_ += need;
  h->size_class = cls;
  return h + 1;
}

void* BlockList::allocateLarge(size_t size) {
  auto* h = static_cast<Large*>(std::malloc(sizeof(Large) + size));
  if (h == nullptr) std::abort();
  h->prev = nullptr;
  h->next = large_;
  h->size_class = 0;
  if (large_ != nullptr) large_->prev = h;
  large_ = h;
  return h + 1;
}

void BlockList::Deallocate(void* self, void* ptr) {
  if (ptr == nullptr) return;
  auto* list = static_cast<BlockList*>(self);
  const uint64_t cls = static_cast<const uint64_t*>(ptr)[-1];
  if (cls != 0) {
    Small* h = static_cast<Small*>(ptr) - 1;
    h->next_free = list->free_[cls];
    list->free_[cls] = h;
    return;
  }
  Large* h = static_cast<Large*>(ptr) - 1;
  if (h->prev != nullptr) {
    h->prev->next = h->next;
  } else {
    list->large_ = h->next;
  }
  if (h->next != nullptr) h->next->prev = h->prev;
  std::free(h);
}

namespace {

// Names of the tags the parser knows, looked up once.
const std::array<std::string_view, GUMBO_TAG_LAST + 1>& knownNames() {
  static const auto* names = [] {
    auto* a = new std::array<std::string_view, GUMBO_TAG_LAST + 1>();
    for (int t = 0; t < GUMBO_TAG_LAST; t++) {
      const char* name = gumbo_normalized_tagname(static_cast<GumboTag>(t));
      (*a)[t] = name ? std::string_view(name) : std::string_view();
    }
    return a;
  }();
  return *names;
}

}  // namespace

// The name of an element of unknown tag, read from its start tag in the
// source as the tokenizer reads it: up to HTML white space, "/" or ">", ASCII
// letters lower-cased, NUL as U+FFFD. (The parser's own helper also stops at
// a vertical tab, which is part of a name.)
static std::string unknownName(const GumboElement& e) {
  std::string_view src(e.original_tag.data, e.original_tag.length);
  std::string name;
  if (src.empty() || src[0] != '<') return name;
  for (size_t i = 1; i < src.size(); i++) {
    char c = src[i];
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>') break;
    if (c >= 'A' && c <= 'Z') {
      name.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == '\0') {
      name.append("\xEF\xBF\xBD");
    } else {
      name.push_back(c);
    }
  }
  return name;
}

std::string_view Tree::TagName(const GumboNode* n) const {
  if (!IsElementNode(n)) return {};
  GumboTag t = n->v.element.tag;
  if (t == GUMBO_TAG_UNKNOWN) {
    auto it = unknown_names.find(n);
    return it == unknown_names.end() ? std::string_view() : std::string_view(it->second);
  }
  if (t < 0 || t >= GUMBO_TAG_LAST) return {};
  return knownNames()[t];
}

}  // namespace internal

using internal::NodeAccess;
using internal::Tree;

NodeKind Node::kind() const {
  switch (raw_->type) {
    case GUMBO_NODE_DOCUMENT:
      return NodeKind::kDocument;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return NodeKind::kElement;
    case GUMBO_NODE_COMMENT:
      return NodeKind::kComment;
    default:
      return NodeKind::kText;
  }
}

std::string_view Node::tag() const { return tree_->TagName(raw_); }

std::string_view Node::text() const { return internal::NodeText(raw_); }

std::optional<std::string_view> Node::attr(std::string_view key) const {
  const GumboAttribute* a = internal::FindAttribute(raw_, key);
  if (a == nullptr) return std::nullopt;
  return std::string_view(a->value);
}

std::vector<Attribute> Node::attributes() const {
  std::vector<Attribute> out;
  if (!internal::IsElementNode(raw_)) return out;
  const GumboVector& attrs = raw_->v.element.attributes;
  out.reserve(attrs.length);
  for (unsigned i = 0; i < attrs.length; i++) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    out.push_back({a->name, a->value});
  }
  return out;
}

std::optional<Node> Node::parent() const {
  if (raw_->parent == nullptr) return std::nullopt;
  return Node(tree_, raw_->parent);
}

size_t Node::child_count() const {
  const GumboVector* kids = internal::ChildrenOf(raw_);
  return kids ? kids->length : 0;
}

Node Node::child(size_t i) const {
  return Node(tree_, static_cast<const GumboNode*>(internal::ChildrenOf(raw_)->data[i]));
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  const GumboVector* kids = internal::ChildrenOf(raw_);
  if (kids == nullptr) return out;
  out.reserve(kids->length);
  for (unsigned i = 0; i < kids->length; i++) {
    out.push_back(Node(tree_, static_cast<const GumboNode*>(kids->data[i])));
  }
  return out;
}

Node Document::root() const { return NodeAccess::Make(tree_, tree_->output->document); }

namespace {

// Checks the nesting limit and records the names of unknown elements in one
// flat walk. The walk stops at the first element that is too deep, so a
// hostile page costs no more than its parse.
bool finish(Tree* tree) {
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack;
  stack.push_back({tree->output->document, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* kids = internal::ChildrenOf(top.node);
    if (top.next >= kids->length) {
      stack.pop_back();
      continue;
    }
    auto* child = static_cast<const GumboNode*>(kids->data[top.next++]);
    if (!internal::IsElementNode(child)) continue;
    // The stack holds the document and the element's ancestors, so its size
    // is the element's level.
    if (stack.size() > kMaxDepth) return false;
    if (child->v.element.tag == GUMBO_TAG_UNKNOWN) {
      tree->unknown_names.emplace(child, internal::unknownName(child->v.element));
    }
    stack.push_back({child, 0});
  }
  return true;
}

}  // namespace

Result<Document> ParseHTML(std::string html) {
  // The parser keeps positions in 32 bits.
  if (html.size() > std::numeric_limits<uint32_t>::max()) {
    return Fail("html: input exceeds 4 GiB");
  }
  auto tree = std::make_shared<Tree>();
  tree->input = std::move(html);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &internal::BlockList::Allocate;
  options.deallocator = &internal::BlockList::Deallocate;
  options.userdata = &tree->blocks;
  options.max_errors = 0;  // parse errors are not reported, so keep none
  tree->output = gumbo_parse_with_options(&options, tree->input.data(), tree->input.size());
  if (!finish(tree.get())) {
    return Fail(Format("html: open stack of elements exceeds %d nodes", kMaxDepth));
  }
  return NodeAccess::MakeDocument(std::move(tree));
}

}  // namespace quillery::htmlutil
