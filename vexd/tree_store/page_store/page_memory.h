// Memory for page images.
//
// A point lookup touches one page at random at every tree level. Page images of the ordinary
// heap sit on 4 KiB pages of virtual memory, so each such touch also misses the TLB and waits
// for a page-table walk before the bytes can even be asked for. Images of up to
// PageArena::MAX_BLOCK bytes (control block included) are therefore carved from 2 MiB chunks
// the kernel is asked to back with huge pages; larger images come from the heap as before.
// Only where the memory lies changes: the bytes, their lengths and their lifetimes are those
// of std::make_shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vexd/tree_store/page_store/spin_lock.h"

namespace vexd {

// Shared, immutable-while-shared page bytes.
using PageBytes = std::shared_ptr<uint8_t[]>;

// The bytes a new page starts with: zeros, or unset where the caller writes every byte at once.
enum class NewPageFill : uint8_t { Zeros, Unset };

// New page bytes of `len`.
PageBytes new_page_bytes(uint64_t len, NewPageFill fill);

// Asks for the line of the reference count of bytes of `len` from new_page_bytes, for writing
// (std::allocate_shared puts an array's control block right after its elements); a copy of the
// pointer about to be taken then does not wait for that line.
inline void prefetch_count(const PageBytes& bytes, uint64_t len) { __builtin_prefetch(bytes.get() + len, 1); }

namespace detail {

// Fixed-size blocks by size class, each class cut from its own chunks and reusing freed
// blocks before cutting more. Chunks are never returned: the arena holds at most the most
// page memory that was ever live at once, plus a partly cut chunk per class. One lock guards
// everything (allocations and frees are rare beside reads: a page enters or leaves the cache).
// Under AddressSanitizer every block is followed by a poisoned red zone and a freed block is
// poisoned, so overruns and uses after free are still reported.
class PageArena {
 public:
  static constexpr size_t CHUNK = size_t{2} << 20;
  static constexpr size_t MAX_BLOCK = (size_t{16} << 10) + 64;

  // The process's arena; never destroyed, as page bytes may be released during exit.
  static PageArena& instance();

  // 64-byte aligned; bytes must be at most MAX_BLOCK. Throws std::bad_alloc as new does.
  void* allocate(size_t bytes);
  // A block allocate(bytes) returned, with the same bytes.
  void deallocate(void* block, size_t bytes) noexcept;
  // Chunks taken from the system so far.
  size_t chunks() const;

 private:
  struct SizeClass {
    size_t stride = 0;
    void* free = nullptr;  // freed blocks, linked through their first word
    uint8_t* next = nullptr;
    uint8_t* end = nullptr;
  };
  static size_t stride_of(size_t bytes);
  SizeClass& class_of(size_t stride);
  uint8_t* new_chunk();

  mutable SpinLock lock_;
  std::vector<SizeClass> classes_;
  size_t chunks_ = 0;
};

// The allocator std::allocate_shared hands its combined control block and bytes to.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(PageArena::instance().allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { PageArena::instance().deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace detail
}  // namespace vexd
