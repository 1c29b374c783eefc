/*
 * Exercises a buddy allocator over a range of pages, first with small hand-worked cases and then
 * against a simple model. A block is named by an index and an order: it covers 2^order pages
 * starting at page index << order, so the same index means different pages at different orders.
 * Most checks compare the complete list of free blocks, which shows both that splits leave the
 * right remainders and that freed buddies merge as far as they can. The stored form is tested by
 * round trip and by altering single bytes of a good record. The death tests at the end cover
 * misuse that aborts the process.
 */
#include "vexd/tree_store/page_store/buddy_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

namespace vexd {
namespace {

// Free blocks as (order, index) pairs, lowest order first.
std::vector<std::pair<int, uint32_t>> free_blocks(const BuddyAllocator& a) {
  std::vector<std::pair<int, uint32_t>> out;
  // A clear bit marks a free block and a set bit one that is not free at this order, which may
  // mean that its pages are free as part of a larger block.
  for (uint8_t k = 0; k <= a.max_order(); ++k)
    for (uint32_t i = 0; i < a.order_bitmap(k).len(); ++i)
      if (!a.order_bitmap(k).get(i)) out.emplace_back(k, i);
  return out;
}

using Blocks = std::vector<std::pair<int, uint32_t>>;

TEST(BuddyAllocator, AllocSplitAndMerge) {
  auto a = BuddyAllocator::make(8, 8);
  EXPECT_EQ(free_blocks(a), (Blocks{{3, 0}}));
  EXPECT_EQ(a.alloc(0), 0u);
  // Splitting the 8-page block for page 0 leaves the upper half of each split free: page 1, pages
  // 2-3 and pages 4-7.
  EXPECT_EQ(free_blocks(a), (Blocks{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(a.alloc(1), 1u);
  // free returns the order of the block it ends up with. Page 0 joins page 1, then stops at order
  // 1 because pages 2-3 are still held; freeing those lets the merge run on to order 3.
  EXPECT_EQ(a.free(0, 0), 1);
  EXPECT_EQ(a.free(1, 1), 3);
  EXPECT_EQ(free_blocks(a), (Blocks{{3, 0}}));
}

TEST(BuddyAllocator, ConstructionAsLargestAlignedBlocks) {
  auto a = BuddyAllocator::make(1000, 1000);
  EXPECT_EQ(a.max_order(), 9);
  // 1000 = 512 + 256 + 128 + 64 + 32 + 8, laid out from page 0 with the largest first. The last 8
  // pages start at 992, hence index 992 / 8 = 124 at order 3.
  EXPECT_EQ(free_blocks(a), (Blocks{{3, 124}, {5, 30}, {6, 14}, {7, 6}, {8, 2}, {9, 0}}));
  EXPECT_EQ(a.alloc(9), 0u);
  EXPECT_FALSE(a.alloc(9));
}

TEST(BuddyAllocator, GrowAndShrink) {
  auto a = BuddyAllocator::make(6, 1 << 20);
  // The highest order follows from the capacity, not from the current length of 6 pages.
  EXPECT_EQ(a.max_order(), 20);
  EXPECT_EQ(free_blocks(a), (Blocks{{1, 2}, {2, 0}}));
  a.resize(13);
  // The new pages 6 and 7 join 4-5, and the result joins 0-3 into one block of 8. Pages 8-11 and
  // page 12 make up the rest of the 13.
  EXPECT_EQ(free_blocks(a), (Blocks{{0, 12}, {2, 2}, {3, 0}}));

  auto b = BuddyAllocator::make(5, 8);
  EXPECT_EQ(free_blocks(b), (Blocks{{0, 4}, {2, 0}}));
  b.resize(8);
  EXPECT_EQ(free_blocks(b), (Blocks{{3, 0}}));
  b.resize(5);
  EXPECT_EQ(free_blocks(b), (Blocks{{0, 4}, {2, 0}}));
  EXPECT_EQ(b.len(), 5u);
}

TEST(BuddyAllocator, RecordAllocInner) {
  auto a = BuddyAllocator::make(8, 8);
  EXPECT_TRUE(a.record_alloc_inner(5, 0));
  // Taking page 5 out of the 8-page block leaves its buddy page 4, then pages 6-7, then pages 0-3.
  EXPECT_EQ(free_blocks(a), (Blocks{{0, 4}, {1, 3}, {2, 0}}));
  EXPECT_FALSE(a.record_alloc_inner(5, 0));
  EXPECT_FALSE(a.record_alloc_inner(2, 1));  // contains page 5
  EXPECT_FALSE(a.record_alloc_inner(8, 0));  // beyond the end
  EXPECT_FALSE(a.record_alloc_inner(0, 4));  // above max_order
}

TEST(BuddyAllocator, BuddyBeyondEndStopsMerge) {
  auto a = BuddyAllocator::make(3, 8);  // blocks of 2 at 0 and 1 at 2
  EXPECT_EQ(a.alloc(0), 2u);
  EXPECT_EQ(a.free(2, 0), 0);  // buddy 3 lies beyond the end
}

TEST(BuddyAllocator, StoredForm) {
  auto a = BuddyAllocator::make(8, 8);
  ASSERT_TRUE(a.alloc(0));
  auto bytes = a.to_bytes();
  ASSERT_EQ(bytes.size(), 104u);
  EXPECT_EQ(bytes.size(), a.serialized_len());
  uint32_t ends[4];
  // Four end offsets, one per order from 0 to 3, start at byte 8. The bitmaps follow from byte 24,
  // 20 bytes each, so the last end equals the record's length.
  std::memcpy(ends, &bytes[8], 16);
  EXPECT_EQ(ends[0], 44u);
  EXPECT_EQ(ends[1], 64u);
  EXPECT_EQ(ends[2], 84u);
  EXPECT_EQ(ends[3], 104u);
  auto back = BuddyAllocator::from_bytes(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.value().validate(8).ok());
  EXPECT_EQ(free_blocks(back.value()), free_blocks(a));
  EXPECT_EQ(back.value().to_bytes(), bytes);
}

TEST(BuddyAllocator, DamagedRecordsAreRefused) {
  auto good = BuddyAllocator::make(8, 8).to_bytes();
  auto patch = [&](size_t at, uint32_t v) {
    auto b = good;
    std::memcpy(&b[at], &v, 4);
    return b;
  };
  auto order_byte = good;
  order_byte[0] = 21;
  // In turn: a record cut before the end offsets, an altered order byte, a first end (10) that
  // falls inside the offset table, a last end (200) beyond the 104 bytes, and a record cut within
  // the table.
  for (const auto& r : {std::vector<uint8_t>(good.begin(), good.begin() + 7), order_byte,
                        patch(8, 10), patch(20, 200), std::vector<uint8_t>(good.begin(), good.begin() + 20)})
    EXPECT_FALSE(BuddyAllocator::from_bytes(r).ok());

  // Well formed but inconsistent: two free buddies at order 0, and a free page inside a
  // free block of order 3 (a double free that reached the file).
  auto twin = BuddyAllocator::make(8, 8).to_bytes();
  twin[36] &= 0xFC;  // order 0 leaf word: clear pages 0 and 1
  // from_bytes accepts this record because its layout is intact; only validate compares the orders
  // with each other.
  auto parsed = BuddyAllocator::from_bytes(twin);
  ASSERT_TRUE(parsed.ok());
  auto status = parsed.value().validate(8);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), StorageError::Kind::Corrupted);
  auto overlap = BuddyAllocator::make(8, 8).to_bytes();
  overlap[36] &= 0xFE;
  EXPECT_FALSE(BuddyAllocator::from_bytes(overlap).value().validate(8).ok());
  EXPECT_FALSE(BuddyAllocator::from_bytes(good).value().validate(16).ok());  // wrong capacity
}

// Per-page model: owner[p] = -1 free, else the id of the allocation holding it.
struct Model {
  explicit Model(uint32_t n) : owner(n, -1) {}
  std::vector<int> owner;
  // Tries only starts that are multiples of the block size, as a buddy block must be. The
  // allocator agrees with this answer only if it has merged all free buddies, so a missed merge
  // shows up as a failed alloc.
  bool has_free_aligned(uint8_t order) const {
    const uint32_t size = 1u << order;
    for (uint32_t start = 0; start + size <= owner.size(); start += size) {
      bool all = true;
      for (uint32_t p = start; p < start + size && all; ++p) all = owner[p] < 0;
      if (all) return true;
    }
    return false;
  }
  uint64_t free_pages() const {
    uint64_t n = 0;
    for (int o : owner) n += o < 0;
    return n;
  }
};

TEST(BuddyAllocator, MatchesPerPageModel) {
  std::mt19937 rng(11);
  for (uint32_t capacity : {16u, 100u, 256u}) {
    // Starts at about half the capacity, for example 11 pages of 16, to leave room for growth.
    uint32_t len = capacity / 2 + 3;
    auto a = BuddyAllocator::make(len, capacity);
    Model model(len);
    std::map<int, std::pair<uint32_t, uint8_t>> live;  // id -> (index, order)
    int next_id = 0;
    for (int step = 0; step < 3000; ++step) {
      const int op = static_cast<int>(rng() % 12);
      if (op < 5) {
        // Reaches one order above the maximum, so that refusal of an oversized request is tested
        // too.
        uint8_t order = static_cast<uint8_t>(rng() % (a.max_order() + 2));
        bool expect = order <= a.max_order() && model.has_free_aligned(order);
        auto got = a.alloc(order);
        ASSERT_EQ(got.has_value(), expect) << "order " << int(order);
        if (got) {
          // The model does not predict which block is chosen, only that all its pages were free.
          for (uint32_t p = *got << order; p < (*got + 1) << order; ++p) {
            ASSERT_EQ(model.owner[p], -1);
            model.owner[p] = next_id;
          }
          live[next_id++] = {*got, order};
        }
      } else if (op < 9 && !live.empty()) {
        // With nothing live, the operations meant for freeing fall through to the recording branch
        // below.
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        auto [index, order] = it->second;
        ASSERT_TRUE(a.is_allocated(index, order));
        a.free(index, order);
        for (uint32_t p = index << order; p < (index + 1) << order; ++p) model.owner[p] = -1;
        live.erase(it);
      } else if (op < 11) {
        uint8_t order = static_cast<uint8_t>(rng() % (a.max_order() + 1));
        // Can name one block past the last whole one. With 11 pages and order 2, index 2 would
        // cover pages 8-11 and must be refused.
        uint32_t index = rng() % std::max<uint32_t>(1, (len >> order) + 1);
        bool expect = false;
        if (index < (len >> order)) {
          expect = true;
          for (uint32_t p = index << order; p < (index + 1) << order; ++p) expect &= model.owner[p] < 0;
        }
        ASSERT_EQ(a.record_alloc_inner(index, order), expect);
        if (expect) {
          for (uint32_t p = index << order; p < (index + 1) << order; ++p) model.owner[p] = next_id;
          live[next_id++] = {index, order};
        }
      } else {
        // Grow, or shrink over a free tail.
        uint32_t free_tail = 0;
        while (free_tail < len && model.owner[len - 1 - free_tail] < 0) ++free_tail;
        // Growth is capped at the capacity, and a shrink removes at most the free tail, because
        // resize aborts when a page being cut off is allocated.
        uint32_t target = (rng() % 2 == 0) ? std::min<uint32_t>(capacity, len + 1 + static_cast<uint32_t>(rng() % 20))
                                           : len - (free_tail ? static_cast<uint32_t>(rng() % (free_tail + 1)) : 0);
        a.resize(target);
        model.owner.resize(target, -1);
        len = target;
      }
      ASSERT_EQ(a.count_free_pages(), model.free_pages());
      // Checked after every step, so a broken invariant is reported at the operation that caused
      // it.
      ASSERT_TRUE(a.validate(capacity).ok()) << a.validate(capacity).error().to_string();
    }
  }
}

#ifndef NDEBUG
// Built only without NDEBUG, unlike the shrink test below, which runs in either build.
TEST(BuddyAllocatorDeathTest, DoubleFreeIsCaught) {
  auto a = BuddyAllocator::make(8, 8);
  auto page = a.alloc(0);
  ASSERT_TRUE(page);
  a.free(*page, 0);
  // The first free merged the page back into the order 3 block, so the check has to notice a free
  // block of a higher order that contains it.
  EXPECT_DEATH(a.free(*page, 0), "double free");
  auto b = BuddyAllocator::make(8, 8);
  ASSERT_TRUE(b.alloc(1));
  EXPECT_DEATH(b.free(1, 1), "double free");  // pages 2 and 3 are free
}
#endif

TEST(BuddyAllocatorDeathTest, ShrinkOverAllocatedPage) {
  auto a = BuddyAllocator::make(8, 8);
  ASSERT_TRUE(a.record_alloc_inner(7, 0));
  // resize claims the pages it cuts off through record_alloc_inner, which fails for page 7. The
  // parentheses are escaped because the expected message is a regular expression.
  EXPECT_DEATH(a.resize(4), "assertion failed: self.record_alloc_inner\\(page, order\\)");
}

}  // namespace
}  // namespace vexd
