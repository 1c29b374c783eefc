/*
 * Hands out page buffers cut from large aligned chunks. A request up to MAX_BLOCK goes to the
 * class of its rounded size, which reuses a freed block if it has one and otherwise takes the next
 * piece of its current chunk; larger requests go to the aligned operator new. Freed blocks are
 * linked through their own first bytes, and chunks stay mapped for reuse. One lock guards the
 * classes, and under AddressSanitizer chunk memory that is not handed out is poisoned.
 */
#include "vexd/tree_store/page_store/page_memory.h"

#include <sys/mman.h>

#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VEXD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXD_ASAN 1
#endif
#endif
#ifdef VEXD_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace vexd {
namespace {

constexpr size_t LINE = 64;
#ifdef VEXD_ASAN
constexpr size_t RED_ZONE = LINE;
void poison(const void* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(const void* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
constexpr size_t RED_ZONE = 0;
void poison(const void*, size_t) {}
void unpoison(const void*, size_t) {}
#endif

}  // namespace

// Zeros gives cleared bytes; otherwise they are uninitialised and may hold old data until the
// caller writes them.
PageBytes new_page_bytes(uint64_t len, NewPageFill fill) {
  const auto n = static_cast<size_t>(len);
  const detail::PageAllocator<uint8_t> alloc;
  return fill == NewPageFill::Zeros ? std::allocate_shared<uint8_t[]>(alloc, n)
                                    : std::allocate_shared_for_overwrite<uint8_t[]>(alloc, n);
}

namespace detail {

PageArena& PageArena::instance() {
  // The arena is never destroyed, so buffers released during program exit can still return to it.
  static PageArena* const arena = new PageArena;
  return *arena;
}

// 100 bytes give a stride of 128, or 192 with the red zone.
size_t PageArena::stride_of(size_t bytes) { return (bytes + LINE - 1) / LINE * LINE + RED_ZONE; }

PageArena::SizeClass& PageArena::class_of(size_t stride) {
  for (SizeClass& c : classes_)
    if (c.stride == stride) return c;
  SizeClass& c = classes_.emplace_back();
  c.stride = stride;
  return c;
}

// A chunk on a CHUNK boundary (a huge page can only back an aligned range): twice the size is
// mapped and the ends beyond the aligned chunk are given back.
uint8_t* PageArena::new_chunk() {
  void* mapped = ::mmap(nullptr, 2 * CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  // A start of 5 * CHUNK + x is rounded up to 6 * CHUNK, which gives back CHUNK - x bytes in front
  // and x behind.
  const uintptr_t aligned = (start + CHUNK - 1) / CHUNK * CHUNK;
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const uintptr_t tail = start + 2 * CHUNK - (aligned + CHUNK); tail != 0)
    ::munmap(reinterpret_cast<void*>(aligned + CHUNK), tail);
  auto* chunk = reinterpret_cast<uint8_t*>(aligned);
  (void)::madvise(chunk, CHUNK, MADV_HUGEPAGE);  // a hint: without it the chunk works alike
  poison(chunk, CHUNK);
  ++chunks_;
  return chunk;
}

void* PageArena::allocate(size_t bytes) {
  if (bytes > MAX_BLOCK) return ::operator new(bytes, std::align_val_t{LINE});
  const size_t stride = stride_of(bytes);
  std::lock_guard guard(lock_);
  SizeClass& c = class_of(stride);
  void* block;
  if (c.free) {
    block = c.free;
    unpoison(block, sizeof(void*));
    c.free = *static_cast<void**>(block);
  } else {
    if (static_cast<size_t>(c.end - c.next) < stride) {
      c.next = new_chunk();
      c.end = c.next + CHUNK;
    }
    block = c.next;
    c.next += stride;
  }
  // Opens just the requested bytes, so under AddressSanitizer an overrun into the padding or the
  // red zone is reported.
  unpoison(block, bytes);
  return block;
}

// bytes must equal the size given to allocate, because it selects both the path and the class.
void PageArena::deallocate(void* block, size_t bytes) noexcept {
  if (bytes > MAX_BLOCK) return ::operator delete(block, std::align_val_t{LINE});
  const size_t stride = stride_of(bytes);
  std::lock_guard guard(lock_);
  SizeClass& c = class_of(stride);
  poison(block, stride);
  unpoison(block, sizeof(void*));
  *static_cast<void**>(block) = c.free;
  poison(block, sizeof(void*));
  c.free = block;
}

size_t PageArena::chunks() const {
  std::lock_guard guard(lock_);
  return chunks_;
}

}  // namespace detail
}  // namespace vexd
