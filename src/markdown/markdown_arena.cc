#include "markdown/markdown_arena.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quillery::markdown::markdown_internal {

namespace {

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

// cmark_mem has no context pointer: the arena of the conversion running on a
// thread is found through a thread-local pointer.
thread_local Arena* t_arena = nullptr;

void* arenaCalloc(size_t count, size_t size) { return t_arena->Calloc(count, size); }
void* arenaRealloc(void* p, size_t n) { return t_arena->Realloc(p, n); }
void arenaFree(void*) {}

cmark_mem kArenaMem = {arenaCalloc, arenaRealloc, arenaFree};

}  // namespace

Arena::~Arena() {
  for (void* b : blocks_) {
    if (t_blocks.blocks.size() < kKeptBlocks) {
      t_blocks.blocks.push_back(b);
    } else {
      std::free(b);
    }
  }
  for (void* b : own_) std::free(b);
}

void* Arena::Calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / 4 / size) return nullptr;
  void* p = alloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void* Arena::Realloc(void* p, size_t n) {
  if (p == nullptr) return alloc(n);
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
  void* q = alloc(n);
  if (q != nullptr) std::memcpy(q, p, h->size);
  return q;
}

void* Arena::alloc(size_t n) {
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

bool Arena::nextBlock() {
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

void* Arena::allocOwn(size_t n) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + n));
  if (h == nullptr) return nullptr;
  own_.push_back(h);
  h->size = n;
  h->own = true;
  return h + 1;
}

void* Arena::reallocOwn(Header* h, size_t n) {
  auto it = std::find(own_.rbegin(), own_.rend(), static_cast<void*>(h));
  auto* g = static_cast<Header*>(std::realloc(h, sizeof(Header) + n));
  if (g == nullptr) return nullptr;
  *it = g;
  g->size = n;
  return g + 1;
}

ArenaScope::ArenaScope() { t_arena = &arena_; }
ArenaScope::~ArenaScope() { t_arena = nullptr; }

cmark_mem* ParserMemory() {
  return t_arena != nullptr ? &kArenaMem : cmark_get_default_mem_allocator();
}

}  // namespace quillery::markdown::markdown_internal
