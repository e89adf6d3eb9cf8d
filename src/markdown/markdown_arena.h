// The memory of the Markdown parser: a bump allocator (Arena) that one
// conversion's parser takes all its memory from, freeing nothing until the
// conversion ends, and a per-thread cache of its blocks so that the next
// conversion on the thread neither asks the system for memory nor faults in
// fresh pages.
//
// cmark's allocator has no context pointer, so the arena is found through the
// thread: while an ArenaScope lives, parserMemory() on its thread gives an
// allocator over its arena; otherwise cmark's default allocator. An Arena and
// its scope belong to one thread and one conversion; used by markdown.cc.
#pragma once

#include <cmark-gfm.h>

#include <cstddef>
#include <vector>

namespace quillery::markdown::markdown_internal {

// Documents up to this size are parsed in an arena; larger ones, whose
// arena would hold many times their size, with the system's allocator.
constexpr size_t kArenaInput = size_t{1} << 20;

// A bump allocator for one conversion. cmark's parser makes a great many
// small allocations (nodes, chunks, buffers) that all die with the document;
// cutting them from a few blocks and freeing nothing until the end roughly
// halves the parser's time.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  void* Calloc(size_t count, size_t size);
  void* Realloc(void* p, size_t n);

 private:
  // Keeps the 16-byte alignment of what follows it.
  struct alignas(16) Header {
    size_t size;
    bool own;  // in a block of its own
  };

  static size_t round(size_t n) { return (n + 15) & ~size_t{15}; }
  static Header* header(void* p) { return static_cast<Header*>(p) - 1; }

  void* alloc(size_t n);
  bool nextBlock();
  void* allocOwn(size_t n);
  void* reallocOwn(Header* h, size_t n);

  std::vector<void*> blocks_;  // kBlock each
  std::vector<void*> own_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  Header* last_ = nullptr;
};

// Makes an arena the allocator of the parser on this thread for its
// lifetime.
class ArenaScope {
 public:
  ArenaScope();
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  Arena arena_;
};

// The allocator for a parser made now on this thread: the arena of the
// ArenaScope that lives on it, or cmark's default allocator.
cmark_mem* ParserMemory();

}  // namespace quillery::markdown::markdown_internal
