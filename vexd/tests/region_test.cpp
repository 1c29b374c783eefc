/*
 * Checks how Allocators hand out pages across regions, follow a changed layout, and go to bytes
 * and back. The tests describe a database with layout_of, make or restore an Allocators from it,
 * and then look at both levels of its state: the buddy allocator of each region and the region
 * tracker, where a set bit keeps a region from being tried for that order. The storage tests
 * serialise both levels, keep or damage the bytes, and load them against the same or another
 * layout. The last test covers the byte form and order of the keys.
 */
#include "vexd/tree_store/page_store/region.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vexd/endian.h"

namespace vexd {
namespace {

constexpr uint32_t kPs = 4096;

// Sizes are in pages: capacity is the size of a full region, trailing that of a shorter last one.
// A trailing of 0 leaves trailing_region unset, so layout_of(2, 0, 8) has two regions and
// layout_of(1, 5, 8) also has two, the second with 5 pages.
DatabaseLayout layout_of(uint32_t full_regions, uint32_t trailing, uint32_t capacity) {
  DatabaseLayout l;
  l.full_region_layout = RegionLayout::make(capacity, 0, kPs);
  l.num_full_regions = full_regions;
  if (trailing) l.trailing_region = RegionLayout::make(trailing, 0, kPs);
  return l;
}

TEST(Allocators, LowestModeTakesLowestAddress) {
  auto build = [] {
    auto a = Allocators::make(layout_of(0, 16, 16));
    auto& b = a.region_allocators()[0];
    // Taking all 16 pages one by one first means the later frees alone decide which blocks exist.
    // Page 8 stays taken, so page 9 has no free buddy and remains a block of order 0.
    for (uint32_t i = 0; i < 16; ++i) EXPECT_TRUE(b.record_alloc_inner(i, 0));
    b.free(9, 0);
    for (uint32_t i = 0; i < 8; ++i) b.free(i, 0);  // merges into one block of order 3
    EXPECT_TRUE(b.is_free_block(0, 3));
    return a;
  };
  auto lowest = build();
  // Page 0 lies inside the order 3 block, so that block is split: page 1 is left at order 0, pages
  // 2-3 at order 1 and pages 4-7 at order 2. The normal mode below takes page 9 instead, which
  // fits without a split.
  EXPECT_EQ(lowest.allocate(0, true), PageNumber(0, 0, 0));
  const auto& b = lowest.region_allocators()[0];
  EXPECT_TRUE(b.is_free_block(1, 0));
  EXPECT_TRUE(b.is_free_block(1, 1));
  EXPECT_TRUE(b.is_free_block(1, 2));
  EXPECT_TRUE(b.is_free_block(9, 0));
  auto normal = build();
  EXPECT_EQ(normal.allocate(0, false), PageNumber(0, 9, 0));
}

TEST(Allocators, FailedRegionIsSkippedAfterwards) {
  auto a = Allocators::make(layout_of(1, 8, 8));
  // Four blocks of two pages use up all 8 pages of region 0, so the fifth request fails there and
  // moves on to region 1.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(a.allocate(1, false)->region, 0u);
  EXPECT_EQ(a.allocate(1, false), PageNumber(1, 0, 1));
  // A failure at order 1 rules out the larger orders too, but says nothing about single pages. The
  // order 0 bit therefore stays clear, even though region 0 happens to be full here.
  for (uint8_t k = 1; k <= MAX_PAGE_ORDER; ++k) EXPECT_TRUE(a.region_tracker().order_tracker(k).get(0));
  EXPECT_FALSE(a.region_tracker().order_tracker(0).get(0));
  EXPECT_EQ(a.allocate(1, false)->region, 1u);
}

// A region record whose order-0 leaf level carries two surplus zero words: restored for a
// larger layout, those words would become clear bits beyond the length, and an allocation
// would then reach the bitmap's bounds assertion. The record is refused instead.
TEST(Allocators, SurplusBitmapWordsAreCorrupted) {
  std::vector<uint8_t> record = BuddyAllocator::make(100, 256).to_bytes();
  const uint32_t max_order = record[0];
  // The record has one end offset for each order from byte 8 on, so the order 0 section starts at
  // 8 + 4 * (max_order + 1). That section opens with its height and one end offset per level;
  // leaf_end is the position of the last of these.
  const size_t start0 = 12 + 4 * size_t{max_order};
  const size_t end0 = load_u32(&record[8]);
  const uint32_t height = load_u32(&record[start0]);
  const size_t leaf_end = start0 + 4 + 4 * (size_t{height} - 1);
  store_u32(&record[leaf_end], load_u32(&record[leaf_end]) + 16);
  // Each order's end moves by the same 16 bytes, so the later sections are still found and only
  // the word count of order 0 is wrong. end0 was read before this and still names the old end,
  // where the zero words go in.
  for (uint32_t k = 0; k <= max_order; ++k) store_u32(&record[8 + 4 * k], load_u32(&record[8 + 4 * k]) + 16);
  record.insert(record.begin() + static_cast<ptrdiff_t>(end0), 16, 0);

  const std::vector<uint8_t> tracker = RegionTracker::make(1).to_bytes();
  const std::span<const uint8_t> regions[] = {record};
  auto restored = Allocators::from_records(regions, tracker, layout_of(0, 200, 256));
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().to_string(),
            "DB corrupted: Invalid allocator state: bitmap word count does not match its length");

  // The intact record restores and allocates every page of the grown region.
  const std::vector<uint8_t> intact = BuddyAllocator::make(100, 256).to_bytes();
  const std::span<const uint8_t> intact_regions[] = {intact};
  auto grown = Allocators::from_records(intact_regions, tracker, layout_of(0, 200, 256));
  ASSERT_TRUE(grown.ok());
  // The 100 stored pages and the 100 added by the larger layout can each be taken once; request
  // 201 must fail.
  for (uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(grown.value().allocate(0, false).has_value());
  EXPECT_FALSE(grown.value().allocate(0, false).has_value());
}

// With 999 regions the tracker already has 1000 slots, so region 1000 fits without growth and the
// next one needs a longer tracker. Its bit at index 1000 must be clear, or the new region would be
// passed over.
TEST(Allocators, GrowsTrackerWithRegions) {
  auto a = Allocators::make(layout_of(999, 0, 4));
  EXPECT_EQ(a.region_tracker().len(), 1000u);
  a.resize_to(layout_of(1000, 0, 4));
  EXPECT_EQ(a.region_tracker().len(), 1000u);
  a.resize_to(layout_of(1001, 0, 4));
  EXPECT_EQ(a.region_tracker().len(), 1001u);
  EXPECT_FALSE(a.region_tracker().order_tracker(0).get(1000));
  EXPECT_EQ(a.region_allocators().size(), 1001u);
}

TEST(Allocators, GrowTrailingRegionFreesNewPages) {
  auto a = Allocators::make(layout_of(0, 256, 1 << 20));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(a.allocate(0, false));
  // This failure marks region 0 as full in the tracker, so growing the region must also make it
  // available again for the next request to succeed.
  EXPECT_FALSE(a.allocate(0, false));
  a.resize_to(layout_of(0, 512, 1 << 20));
  EXPECT_EQ(a.allocate(0, false), PageNumber(0, 256, 0));
  const auto& b = a.region_allocators()[0];
  // Pages 256-511 arrive as free space, and taking page 256 leaves one buddy at each order from 0
  // to 7: page 257, then pages 258-259, up to block 3 of order 7, which is pages 384-511.
  for (uint8_t k = 0; k <= 7; ++k) EXPECT_TRUE(b.is_free_block((256 >> k) + 1, k)) << int(k);
}

TEST(Allocators, ShrinkRemovesRegions) {
  auto a = Allocators::make(layout_of(3, 0, 8));
  a.resize_to(layout_of(2, 0, 8));
  EXPECT_EQ(a.region_allocators().size(), 2u);
  // The slot of a removed region stays in the tracker, so its bit has to be set in every order to
  // keep allocations away from it.
  for (uint8_t k = 0; k <= MAX_PAGE_ORDER; ++k) EXPECT_TRUE(a.region_tracker().order_tracker(k).get(2));
  a.resize_to(layout_of(1, 5, 8));
  EXPECT_EQ(a.region_allocators()[1].len(), 5u);
}

// Records are in region order: the position in the result is the region number.
std::vector<std::vector<uint8_t>> region_records(const Allocators& a) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& b : a.region_allocators()) out.push_back(b.to_bytes());
  return out;
}

Result<Allocators> load(const std::vector<std::vector<uint8_t>>& regions,
                        const std::vector<uint8_t>& tracker, const DatabaseLayout& layout) {
  // The spans only view the caller's vectors; no record bytes are copied here.
  std::vector<std::span<const uint8_t>> spans(regions.begin(), regions.end());
  return Allocators::from_records(spans, tracker, layout);
}

TEST(Allocators, StoredStateRoundTripsAndAdapts) {
  auto layout = layout_of(1, 40, 64);
  auto a = Allocators::make(layout);
  // Orders 0, 1 and 2 in turn take 7 + 14 + 24 = 45 pages, so the stored state has blocks of mixed
  // sizes.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.allocate(static_cast<uint8_t>(i % 3), false));
  auto regions = region_records(a);
  auto tracker = a.region_tracker().to_bytes();
  EXPECT_EQ(tracker.size(), a.region_tracker().serialized_len());
  auto same = load(regions, tracker, layout);
  ASSERT_TRUE(same.ok()) << same.error().to_string();
  EXPECT_EQ(region_records(same.value()), regions);
  // The stored 40-page last region has to become a full one of 64 pages, and a third region of 3
  // pages is added.
  auto grown = load(regions, tracker, layout_of(2, 3, 64));
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(grown.value().region_allocators().size(), 3u);
}

TEST(Allocators, DamagedStoredStateIsRefused) {
  auto layout = layout_of(1, 40, 64);
  auto a = Allocators::make(layout);
  auto regions = region_records(a);
  auto tracker = a.region_tracker().to_bytes();

  auto short_tracker = RegionTracker::make(2);  // 21 orders, but as if only 20 were stored
  auto t20 = short_tracker.to_bytes();
  uint32_t twenty = 20;
  std::memcpy(&t20[0], &twenty, 4);
  EXPECT_FALSE(load(regions, t20, layout).ok());

  auto stale = Allocators::make(layout);
  // The layout has only regions 0 and 1; a clear bit for region 5 would send an allocation past
  // the last allocator.
  stale.region_tracker().mark_available(0, 5);  // a region that does not exist
  EXPECT_FALSE(load(regions, stale.region_tracker().to_bytes(), layout).ok());

  auto not_full = regions;
  // Region 0 is a full region in this layout, so a 10-page record in its place cannot match.
  not_full[0] = BuddyAllocator::make(10, 64).to_bytes();
  EXPECT_FALSE(load(not_full, tracker, layout).ok());

  // The file's layout cuts allocated pages off the last region.
  auto busy = Allocators::make(layout);
  // Page 39 is the last of 40, and a layout with 20 pages would drop it while it is in use.
  ASSERT_TRUE(busy.region_allocators()[1].record_alloc_inner(39, 0));
  EXPECT_FALSE(load(region_records(busy), tracker, layout_of(1, 20, 64)).ok());
  EXPECT_FALSE(load({}, tracker, layout).ok());
  auto truncated = tracker;
  truncated.resize(50);
  EXPECT_FALSE(load(regions, truncated, layout).ok());
}

TEST(AllocatorStateKey, ByteFormAndOrder) {
  auto r7 = AllocatorStateKey::region_key(7).to_bytes();
  // A tag byte is followed by the region number, low byte first.
  EXPECT_EQ(r7, (std::array<uint8_t, 5>{3, 7, 0, 0, 0}));
  auto r256 = AllocatorStateKey::region_key(256).to_bytes();
  auto tracker = AllocatorStateKey::tracker_key().to_bytes();
  auto txn = AllocatorStateKey::transaction_id_key().to_bytes();
  const uint8_t legacy0[5] = {0, 9, 9, 9, 9}, legacy2[5] = {2, 0, 0, 0, 0};
  // Region 256 is stored as 3, 0, 1, 0, 0, which plain byte order would put before region 7, so
  // compare has to use the number. Tags 0 and 2 compare equal whatever bytes follow them.
  EXPECT_EQ(AllocatorStateKey::compare(r7, r256), std::strong_ordering::less);
  EXPECT_EQ(AllocatorStateKey::compare(r256, tracker), std::strong_ordering::less);
  EXPECT_EQ(AllocatorStateKey::compare(tracker, txn), std::strong_ordering::less);
  EXPECT_EQ(AllocatorStateKey::compare(legacy0, legacy2), std::strong_ordering::equal);
  EXPECT_EQ(AllocatorStateKey::compare(legacy2, r7), std::strong_ordering::less);
  EXPECT_EQ(AllocatorStateKey::from_bytes(r256).region, 256u);
}

}  // namespace
}  // namespace vexd
