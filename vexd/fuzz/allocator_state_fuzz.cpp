// libFuzzer entry: damaged allocator-state records. The bitmap, buddy-allocator and
// region-tracker readers and their validation must refuse them with Corrupted; state they
// accept must serve allocations and frees without reaching an invariant.
//
// Input: byte 0 the region capacity (2^(b % 12) pages), byte 1 the full regions (b % 4),
// bytes 2-3 the trailing region's pages (mod capacity), byte 4 the stored region count
// (1 + b % 4); then each stored region record and the tracker record, each behind a 32-bit
// little-endian length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vexd/endian.h"
#include "vexd/tree_store/page_store/region.h"

using namespace vexd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)HierarchicalBitmap::from_bytes({data, size});
  if (size < 5) return 0;
  const uint32_t capacity = uint32_t{1} << (data[0] % 12);
  DatabaseLayout layout;
  layout.full_region_layout = RegionLayout::make(capacity, 0, 4096);
  layout.num_full_regions = data[1] % 4;
  const uint32_t trailing = load_u16(data + 2) % capacity;
  if (trailing != 0) layout.trailing_region = RegionLayout::make(trailing, 0, 4096);
  if (layout.num_regions() == 0) layout.num_full_regions = 1;
  const size_t stored = 1 + data[4] % 4;

  std::vector<std::span<const uint8_t>> records;
  size_t pos = 5;
  while (records.size() < stored + 1) {
    if (pos + 4 > size) return 0;
    const size_t len = load_u32(data + pos);
    pos += 4;
    if (len > size - pos) return 0;
    records.emplace_back(data + pos, len);
    pos += len;
  }
  for (size_t i = 0; i < stored; ++i) {
    auto b = BuddyAllocator::from_bytes(records[i]);
    if (b.ok()) (void)b.value().validate(capacity);
  }
  auto tracker = RegionTracker::from_bytes(records[stored]);
  if (tracker.ok()) (void)tracker.value().validate(static_cast<uint32_t>(stored));

  auto restored = Allocators::from_records(std::span(records).first(stored), records[stored], layout);
  if (!restored.ok()) return 0;
  Allocators& a = restored.value();
  std::vector<PageNumber> taken;
  for (int i = 0; i < 64; ++i) {
    auto page = a.allocate(static_cast<uint8_t>(i % 3), i % 2 == 0);
    if (!page) break;
    taken.push_back(*page);
  }
  for (PageNumber p : taken) {
    const uint8_t merged = a.region_allocators()[p.region].free(p.page_index, p.page_order);
    a.region_tracker().mark_available(merged, p.region);
  }
  (void)a.region_tracker().to_bytes();
  for (const BuddyAllocator& b : a.region_allocators()) (void)b.to_bytes();
  return 0;
}
