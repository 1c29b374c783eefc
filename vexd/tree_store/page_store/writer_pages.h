// WriterPages: a write transaction's own table of the tree pages it wrote and still holds in
// the write buffer (page number to the address of their bytes there), which its insert path
// consults before the page cache: no lock, no reference count, no stripe lookup.
//
// An entry stands only while the write buffer was neither evicted from nor flushed since it
// was taken (CachedFile::write_epoch; a commit flushes), and until the tree that took it frees
// the page (forget): until then the bytes stay at that address and the page is the
// transaction's own. It is consulted only while no other thread may remove write-buffer pages
// (CachedFile::writer_view_stable). Direct-mapped: a page whose slot another page took is
// simply read through the page cache again. Only the transaction's thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "vexd/tree_store/page_store/layout.h"

namespace vexd {

class WriterPages {
 public:
  // Room for the branches of a tree of a few million entries, small enough to stay in the
  // core's caches (a table that also held the leaves cost more in cache misses than it saved).
  static constexpr size_t SLOTS = 2048;

  WriterPages() : slots_(static_cast<Slot*>(std::calloc(SLOTS, sizeof(Slot)))) {
    if (!slots_) throw std::bad_alloc();
  }

  // The bytes taken for the page in this epoch, or null.
  const uint8_t* find(PageNumber page, uint64_t epoch) const {
    const Slot& s = slots_[slot_of(page)];
    return s.bytes && s.epoch == epoch && s.page == page ? s.bytes : nullptr;
  }
  void put(PageNumber page, const uint8_t* bytes, uint64_t epoch) { slots_[slot_of(page)] = {page, epoch, bytes}; }
  void forget(PageNumber page) {
    Slot& s = slots_[slot_of(page)];
    if (s.page == page) s.bytes = nullptr;
  }

 private:
  struct Slot {
    PageNumber page;
    uint64_t epoch = 0;
    const uint8_t* bytes = nullptr;
  };
  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };
  static size_t slot_of(PageNumber page) {
    const uint64_t v = (uint64_t{page.region} << 32 | page.page_index) ^ (uint64_t{page.page_order} << 56);
    return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 40) % SLOTS;
  }
  std::unique_ptr<Slot[], Free> slots_;
};

}  // namespace vexd
