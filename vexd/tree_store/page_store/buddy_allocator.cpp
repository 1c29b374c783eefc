/*
 * Tracks free space with one bitmap per order, where block i of order k covers the pages from i <<
 * k up to, but not including, (i + 1) << k. Allocation splits a larger block when its own order
 * has none free, and freeing merges buddies back upwards. resize is built on the same two
 * movements: it frees the pages it adds, and takes the pages it removes through record_alloc_inner
 * before cutting the bitmaps. Because a free block is marked at its own order alone, questions
 * about a page range have to look at the orders above and below as well. State loaded by
 * from_bytes needs validate before these rules can be relied on.
 */
#include "vexd/tree_store/page_store/buddy_allocator.h"

#include <bit>

#include "vexd/assert.h"
#include "vexd/endian.h"
#include "vexd/tree_store/page_store/layout.h"

namespace vexd {
namespace {

uint8_t max_order_for(uint32_t capacity) {
  // The floor of the base-2 logarithm: capacity 1000 has 22 leading zeros and gives 9. Capacity
  // must not be zero, or the subtraction wraps.
  const uint32_t log2 = 31 - static_cast<uint32_t>(std::countl_zero(capacity));
  return static_cast<uint8_t>(std::min<uint32_t>(log2, MAX_PAGE_ORDER));
}

// Gives the largest order at which a block may start at page p. Page 0 is aligned for every order,
// hence 32.
uint32_t trailing_zeros(uint32_t p) { return p == 0 ? 32 : static_cast<uint32_t>(std::countr_zero(p)); }

StorageError bad_buddy(const std::string& what) {
  return StorageError::corrupted("Invalid allocator state: buddy allocator " + what);
}


}  // namespace

BuddyAllocator BuddyAllocator::make(uint32_t num_pages, uint32_t capacity) {
  VEXD_CHECK(capacity >= 1, "assertion failed: capacity >= 1");
  BuddyAllocator a;
  a.max_order_ = max_order_for(capacity);
  a.len_ = num_pages;
  for (uint32_t k = 0; k <= a.max_order_; ++k)
    a.free_.push_back(HierarchicalBitmap::make(num_pages >> k, capacity >> k));
  uint64_t p = 0;
  for (int k = a.max_order_; k >= 0; --k)
    while (p + (uint64_t{1} << k) <= num_pages) {
      a.free_[k].clear(static_cast<uint32_t>(p >> k));
      p += uint64_t{1} << k;
    }
  return a;
}

std::optional<uint32_t> BuddyAllocator::alloc(uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (auto bit = free_[order].find_first_unset()) {
    free_[order].set(*bit);
    return bit;
  }
  // Failure at the highest order comes back through the recursion before any bit has changed.
  auto parent = alloc(order + 1);
  if (!parent) return std::nullopt;
  // The lower half is handed out and the upper half becomes free. If only pages 0 to 3 are free as
  // one block, a request for one page frees pages 2 and 3 as a block, then page 1, and returns
  // page 0.
  free_[order].clear(2 * *parent + 1);
  return 2 * *parent;
}

uint8_t BuddyAllocator::free(uint32_t index, uint8_t order) {
  VEXD_DEBUG_CHECK(is_allocated(index, order),
                   str_cat("double free of block ", index, " of order ", unsigned{order}));
  while (order < max_order_) {
    const uint32_t buddy = index ^ 1;
    // Near the end of the region the buddy may not exist as a whole block, and then merging stops
    // as well.
    if (buddy >= free_[order].len() || free_[order].get(buddy)) {
      free_[order].clear(index);
      return order;
    }
    // The buddy stops being a block of its own before the search moves up. Freeing page 5 while
    // page 4 is free marks page 4 as taken at order 0 and goes on with block 2 of order 1.
    free_[order].set(buddy);
    index /= 2;
    ++order;
  }
  free_[max_order_].clear(index);
  return max_order_;
}

bool BuddyAllocator::record_alloc_inner(uint32_t index, uint8_t order) {
  if (order > max_order_ || index >= free_[order].len()) return false;
  if (!free_[order].get(index)) {
    free_[order].set(index);
    return true;
  }
  if (record_alloc_inner(index / 2, order + 1)) {
    // Bits change only after an ancestor was found free, so a false result leaves everything as it
    // was. Taking page 3 out of a free block of pages 0 to 3 frees pages 0 and 1 as one block,
    // then page 2.
    free_[order].clear(index ^ 1);
    return true;
  }
  return false;
}

void BuddyAllocator::resize(uint32_t n) {
  const uint32_t a = len_;
  if (a < n) {
    // The bitmaps grow first because free needs bits for the new blocks. Those bits arrive set, so
    // the new pages count as allocated until they are freed below.
    for (uint32_t k = 0; k <= max_order_; ++k) free_[k].resize(n >> k);
    uint64_t p = a;
    while (p < n) {
      const uint32_t e = trailing_zeros(static_cast<uint32_t>(p));
      // This loop climbs through the alignments and the next one descends. Growing from 5 to 16
      // with max_order_ 4 frees page 5, pages 6 and 7, then pages 8 to 15; growing from 5 to 7
      // stops at page 6, as two pages no longer fit, and leaves it to the second loop.
      if (e >= max_order_ || p + (uint64_t{1} << e) > n) break;
      free(static_cast<uint32_t>(p >> e), static_cast<uint8_t>(e));
      p += uint64_t{1} << e;
    }
    for (int k = max_order_; k >= 0; --k)
      while (p + (uint64_t{1} << k) <= n) {
        free(static_cast<uint32_t>(p >> k), static_cast<uint8_t>(k));
        p += uint64_t{1} << k;
      }
    VEXD_CHECK(p == n, "buddy allocator growth did not end at the new size");
  } else {
    uint64_t p = n;
    while (p < a) {
      const uint32_t e = trailing_zeros(static_cast<uint32_t>(p));
      if (e >= max_order_ || p + (uint64_t{1} << e) > a) break;
      // Every page being cut off must be free. One call per aligned block is enough because free
      // buddies are kept merged, so such a block lies inside a single free block.
      VEXD_CHECK(record_alloc_inner(static_cast<uint32_t>(p >> e), static_cast<uint8_t>(e)),
                 "assertion failed: self.record_alloc_inner(page, order)");
      p += uint64_t{1} << e;
    }
    for (int k = max_order_; k >= 0; --k)
      while (p + (uint64_t{1} << k) <= a) {
        VEXD_CHECK(record_alloc_inner(static_cast<uint32_t>(p >> k), static_cast<uint8_t>(k)),
                   "assertion failed: self.record_alloc_inner(page, order)");
        p += uint64_t{1} << k;
      }
    VEXD_CHECK(p == a, "buddy allocator shrink did not end at the old size");
    // Cut only now, when the bits beyond the new end are set, as the bitmap's resize expects.
    for (uint32_t k = 0; k <= max_order_; ++k) free_[k].resize(n >> k);
  }
  len_ = n;
}

std::optional<uint8_t> BuddyAllocator::highest_free_order(uint8_t lowest, uint8_t highest) const {
  // highest must not exceed max_order_, since it indexes free_ directly. The signed counter lets
  // the loop end when lowest is 0.
  for (int k = highest; k >= lowest; --k)
    if (free_[k].any_unset()) return static_cast<uint8_t>(k);
  return std::nullopt;
}

bool BuddyAllocator::is_allocated(uint32_t index, uint8_t order) const {
  if (order > max_order_ || index >= free_[order].len()) return false;
  if (!free_[order].get(index)) return false;
  // A set bit only says that the block is not free at exactly this order; it may still be part of
  // a larger free block or contain smaller ones.
  for (uint32_t k = order + 1, i = index / 2; k <= max_order_; ++k, i /= 2)
    if (bit_clear(static_cast<uint8_t>(k), i)) return false;
  for (int k = order - 1; k >= 0; --k) {
    const uint32_t shift = order - k;
    // Block 2 of order 2 covers blocks 4 and 5 of order 1 and pages 8 to 11 of order 0.
    const uint64_t begin = uint64_t{index} << shift;
    const uint64_t end = uint64_t{index + 1} << shift;
    if (!free_[k].all_set(static_cast<uint32_t>(begin), static_cast<uint32_t>(end))) return false;
  }
  return true;
}

bool BuddyAllocator::is_free_block(uint32_t index, uint8_t order) const {
  return order <= max_order_ && bit_clear(order, index);
}

uint64_t BuddyAllocator::count_free_pages() const {
  uint64_t pages = 0;
  for (uint32_t k = 0; k <= max_order_; ++k) {
    const BitmapLevel& leaf = free_[k].get_level(free_[k].get_height() - 1);
    uint64_t clear = 0;
    // Bits past the length are set, so inverting the words adds nothing for them. Three clear bits
    // at order 2 count as 12 pages.
    for (uint32_t w = 0; w < leaf.word_count(); ++w) clear += std::popcount(~leaf.words[w]);
    pages += clear << k;
  }
  return pages;
}

size_t BuddyAllocator::serialized_len() const {
  size_t n = 8 + 4 * (size_t{max_order_} + 1);
  for (const auto& b : free_) n += b.serialized_len();
  return n;
}

std::vector<uint8_t> BuddyAllocator::to_bytes() const {
  std::vector<uint8_t> out(8 + 4 * (size_t{max_order_} + 1));
  out[0] = max_order_;
  store_u32(&out[4], len_);
  for (uint32_t k = 0; k <= max_order_; ++k) {
    std::vector<uint8_t> bits = free_[k].to_bytes();
    out.insert(out.end(), bits.begin(), bits.end());
    VEXD_CHECK(out.size() <= UINT32_MAX, "buddy allocator record does not fit in 32 bits");
    const uint32_t end = static_cast<uint32_t>(out.size());
    // Each table entry holds the end of its bitmap, which is where the next one starts. The
    // address is taken after the append, which may have moved the buffer.
    store_u32(&out[8 + 4 * k], end);
  }
  return out;
}

Result<BuddyAllocator> BuddyAllocator::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return bad_buddy("record is truncated");
  BuddyAllocator a;
  a.max_order_ = bytes[0];
  a.len_ = load_u32(bytes.data() + 4);
  if (a.max_order_ > MAX_PAGE_ORDER) return bad_buddy("has an order above the maximum");
  // The 8-byte header plus one 4-byte entry per order: with max_order_ 2 the first bitmap starts
  // at byte 20.
  size_t start = 12 + 4 * size_t{a.max_order_};
  for (uint32_t k = 0; k <= a.max_order_; ++k) {
    const size_t entry = 8 + 4 * size_t{k};
    if (entry + 4 > bytes.size()) return bad_buddy("offset table lies outside the record");
    const size_t end = load_u32(bytes.data() + entry);
    if (end < start || end > bytes.size()) return bad_buddy("bitmap lies outside the record");
    KQ_TRY_ASSIGN(HierarchicalBitmap bits,
                    HierarchicalBitmap::from_bytes(bytes.subspan(start, end - start)));
    a.free_.push_back(std::move(bits));
    start = end;
  }
  return a;
}

Status BuddyAllocator::validate(uint32_t capacity) const {
  // Zero is tested first because max_order_for cannot take it.
  if (capacity == 0 || max_order_ != max_order_for(capacity))
    return bad_buddy("does not match the region capacity");
  if (len_ > capacity) return bad_buddy("is longer than a full region");
  for (uint32_t k = 0; k <= max_order_; ++k) {
    // Has to precede the walk below, which indexes the leaf words and counts on set bits past the
    // length.
    KQ_TRY(free_[k].validate(capacity >> k));
    if (free_[k].len() != len_ >> k) return bad_buddy("bitmap length does not match its order");
  }
  // Each free block: its buddy is not free, and no larger block containing it is free.
  for (uint32_t k = 0; k <= max_order_; ++k) {
    const HierarchicalBitmap& bits = free_[k];
    const BitmapLevel& leaf = bits.get_level(bits.get_height() - 1);
    for (uint32_t w = 0; w < leaf.word_count(); ++w) {
      for (uint64_t clear = ~leaf.words[w]; clear != 0; clear &= clear - 1) {
        const uint32_t i = w * 64 + static_cast<uint32_t>(std::countr_zero(clear));
        // At the highest order there is nothing to merge into, so two free neighbours are normal
        // there.
        if (k < max_order_ && bit_clear(static_cast<uint8_t>(k), i ^ 1))
          return bad_buddy(str_cat("has two free buddies at order ", k));
        // Looking upwards is enough: any overlapping pair is found from its smaller block.
        for (uint32_t j = k + 1, up = i / 2; j <= max_order_; ++j, up /= 2)
          if (bit_clear(static_cast<uint8_t>(j), up))
            return bad_buddy(str_cat("has overlapping free blocks at orders ", k, " and ", j));
      }
    }
  }
  return {};
}

}  // namespace vexd
