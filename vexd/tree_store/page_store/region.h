// The allocators of a whole file: a RegionTracker that remembers which regions are worth
// trying per order, and one BuddyAllocator per region; plus the key and records of the
// "allocator_state" system table.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexd/result.h"
#include "vexd/tree_store/page_store/bitmap.h"
#include "vexd/tree_store/page_store/buddy_allocator.h"
#include "vexd/tree_store/page_store/layout.h"

namespace vexd {

inline constexpr uint32_t MAX_REGIONS = 0x100000;

// Bit r of order k set: an allocation of order k is known to fail in region r. A clear bit
// may be stale; a set bit is never left set when region r gains room of that order.
class RegionTracker {
 public:
  static RegionTracker make(uint32_t regions);  // max(1000, regions) bits per order, all set
  static Result<RegionTracker> from_bytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> to_bytes() const;
  size_t serialized_len() const;
  // Corrupted unless the tracker has 21 orders of capacity 2^20, covers `regions` regions and
  // marks every region beyond them unavailable.
  Status validate(uint32_t regions) const;

  std::optional<uint32_t> find_region(uint8_t order) const;
  void mark_full(uint8_t order, uint32_t region);       // orders >= order
  void mark_available(uint8_t up_to_order, uint32_t region);  // orders 0..up_to_order
  void mark_removed(uint32_t region);                   // all orders
  uint32_t len() const { return order_trackers_[0].len(); }
  void resize(uint32_t len);
  const HierarchicalBitmap& order_tracker(uint8_t order) const { return order_trackers_[order]; }

 private:
  std::vector<HierarchicalBitmap> order_trackers_;  // orders 0..20
};

class Allocators {
 public:
  // Every page of every region free.
  static Allocators make(const DatabaseLayout& layout);
  // Restores stored state (region records in region order, then the tracker record) and
  // adapts it to `layout`. Corrupted when a record is malformed or breaks an invariant, or
  // when the state cannot be adapted to the layout; the caller then rebuilds the allocators.
  static Result<Allocators> from_records(std::span<const std::span<const uint8_t>> regions,
                                         std::span<const uint8_t> tracker,
                                         const DatabaseLayout& layout);

  std::optional<PageNumber> allocate(uint8_t order, bool lowest);
  void resize_to(const DatabaseLayout& layout);

  RegionTracker& region_tracker() { return region_tracker_; }
  const RegionTracker& region_tracker() const { return region_tracker_; }
  std::vector<BuddyAllocator>& region_allocators() { return region_allocators_; }
  const std::vector<BuddyAllocator>& region_allocators() const { return region_allocators_; }

 private:
  std::optional<uint32_t> alloc_lowest(BuddyAllocator& a, uint8_t order);
  RegionTracker region_tracker_;
  std::vector<BuddyAllocator> region_allocators_;
};

// Key of "allocator_state" (persisted name "vexd::AllocatorStateKey", 5 bytes): tag 3 a
// region record (bytes 1..4 the region, little-endian), 4 the tracker, 5 the transaction id.
struct AllocatorStateKey {
  enum Tag : uint8_t { Region = 3, RegionTracker = 4, TransactionId = 5 };
  static constexpr uint32_t WIDTH = 5;
  static constexpr const char* TYPE_NAME = "vexd::AllocatorStateKey";

  uint8_t tag = Region;
  uint32_t region = 0;

  static AllocatorStateKey region_key(uint32_t r) { return {Region, r}; }
  static AllocatorStateKey tracker_key() { return {RegionTracker, 0}; }
  static AllocatorStateKey transaction_id_key() { return {TransactionId, 0}; }

  std::array<uint8_t, 5> to_bytes() const;
  static AllocatorStateKey from_bytes(std::span<const uint8_t> bytes);
  // Order of two byte forms: class (tags 0..2, then 3, 4, 5), region keys by region.
  static std::strong_ordering compare(std::span<const uint8_t> a, std::span<const uint8_t> b);
};

}  // namespace vexd
