// BuddyAllocator: the pages of one region, handed out as aligned blocks of 2^order pages.
//
// The bitmap of order k has len >> k bits; a clear bit is a free block of exactly that order.
// Invariants: every free page lies in exactly one clear bit; two buddies below max_order are
// never both clear; bits beyond each bitmap's length are set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexd/result.h"
#include "vexd/tree_store/page_store/bitmap.h"

namespace vexd {

class BuddyAllocator {
 public:
  // All num_pages pages free; capacity (>= 1) is the data pages of a full region.
  static BuddyAllocator make(uint32_t num_pages, uint32_t capacity);
  // Checks only that the record is well formed; see validate.
  static Result<BuddyAllocator> from_bytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> to_bytes() const;
  size_t serialized_len() const;
  // Corrupted unless the state keeps the invariants above for an allocator made with this
  // capacity. Used on allocator state read from a file.
  Status validate(uint32_t capacity) const;

  std::optional<uint32_t> alloc(uint8_t order);
  // Gives a block back, merging free buddies; returns the order of the free block that now
  // contains it. Freeing a block that is not allocated is a violated invariant (checked in
  // debug builds; callers holding page numbers from the file use is_allocated first).
  uint8_t free(uint32_t index, uint8_t order);
  // Marks one block allocated, splitting the free block that contains it; false when the
  // order exceeds max_order, the block lies beyond the end, or a page of it is allocated.
  bool record_alloc_inner(uint32_t index, uint8_t order);
  void resize(uint32_t new_num_pages);
  std::optional<uint8_t> highest_free_order(uint8_t lowest, uint8_t highest) const;

  // No page of the block is free (and the block lies inside the region).
  bool is_allocated(uint32_t index, uint8_t order) const;
  // The block is a free block of exactly this order.
  bool is_free_block(uint32_t index, uint8_t order) const;
  uint64_t count_free_pages() const;

  uint32_t len() const { return len_; }
  uint8_t max_order() const { return max_order_; }
  const HierarchicalBitmap& order_bitmap(uint8_t order) const { return free_[order]; }

 private:
  // Clear bit of order k: free block. Only whole blocks exist at each order.
  bool bit_clear(uint8_t order, uint32_t index) const {
    return index < free_[order].len() && !free_[order].get(index);
  }
  uint8_t max_order_ = 0;
  uint32_t len_ = 0;
  std::vector<HierarchicalBitmap> free_;
};

}  // namespace vexd
