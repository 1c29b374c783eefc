/*
 * Hands out blocks of pages from a file split into regions, and turns that state into records and
 * back. RegionTracker holds hints, one bitmap per order, that name a region worth trying; the
 * region's BuddyAllocator then decides whether a block is really there. Allocators joins the two:
 * a failed try sets hint bits and new room clears them. Stored state comes in through
 * from_records, which parses and checks the records before resize_to fits them to the layout,
 * since resize_to asserts where from_records returns an error. AllocatorStateKey supplies the byte
 * form and sort order of the keys.
 */
#include "vexd/tree_store/page_store/region.h"

#include "vexd/assert.h"
#include "vexd/endian.h"
#include "vexd/types.h"

namespace vexd {
namespace {

// MAX_PAGE_ORDER is itself a usable order, hence the extra one. validate rejects a stored tracker
// with another count.
constexpr uint32_t NUM_ORDERS = MAX_PAGE_ORDER + 1;


StorageError bad_state(const std::string& what) {
  return StorageError::corrupted("Invalid allocator state: " + what);
}

uint32_t region_pages(const DatabaseLayout& layout, uint32_t r) {
  return layout.region_layout(r).num_pages;
}

}  // namespace

// ---- RegionTracker ----

RegionTracker RegionTracker::make(uint32_t regions) {
  // With the bits starting out set, a new tracker offers no region until mark_available is called.
  // The floor of 1000 leaves room to add regions without resizing: 3 regions get 1000 bits, 1500
  // get 1500.
  RegionTracker t;
  for (uint32_t k = 0; k < NUM_ORDERS; ++k)
    t.order_trackers_.push_back(HierarchicalBitmap::make(std::max<uint32_t>(1000, regions), MAX_REGIONS));
  return t;
}

std::optional<uint32_t> RegionTracker::find_region(uint8_t order) const {
  return order_trackers_[order].find_first_unset();
}

// A region without a free block of this order has no larger one either, since a larger one could
// be split. Failing at order 3 therefore sets bits 3 and up and leaves 0 to 2 as they were.
void RegionTracker::mark_full(uint8_t order, uint32_t region) {
  for (uint32_t k = order; k < NUM_ORDERS; ++k) order_trackers_[k].set(region);
}

// The mirror of mark_full: a free block of order 2 can be split to serve orders 0, 1 and 2. Higher
// orders keep their bits, as nothing was learned about them.
void RegionTracker::mark_available(uint8_t up_to_order, uint32_t region) {
  for (uint32_t k = 0; k <= up_to_order; ++k) order_trackers_[k].clear(region);
}

void RegionTracker::mark_removed(uint32_t region) {
  VEXD_CHECK(!order_trackers_.empty(), "assertion failed: order < self.order_trackers.len()");
  for (auto& t : order_trackers_) t.set(region);
}

// The bitmaps are resized together because validate demands one common length.
void RegionTracker::resize(uint32_t len) {
  for (auto& t : order_trackers_) t.resize(len);
}

size_t RegionTracker::serialized_len() const {
  size_t n = 4 + 4 * order_trackers_.size();
  for (const auto& t : order_trackers_) n += t.serialized_len();
  return n;
}

// Record layout: a count, then that many bitmap lengths (both 32-bit), then the bitmaps back to
// back. With 21 orders the bitmaps start at byte 4 + 4 * 21 = 88. serialized_len must follow the
// same sum.
std::vector<uint8_t> RegionTracker::to_bytes() const {
  std::vector<uint8_t> out(4 + 4 * order_trackers_.size());
  const uint32_t n = static_cast<uint32_t>(order_trackers_.size());
  store_u32(&out[0], n);
  for (size_t k = 0; k < order_trackers_.size(); ++k) {
    std::vector<uint8_t> bits = order_trackers_[k].to_bytes();
    VEXD_CHECK(bits.size() <= UINT32_MAX, "region tracker record does not fit in 32 bits");
    const uint32_t len = static_cast<uint32_t>(bits.size());
    // Addressed through the vector on each pass, because the insert below may move its storage.
    store_u32(&out[4 + 4 * k], len);
    out.insert(out.end(), bits.begin(), bits.end());
  }
  return out;
}

// Checks only that the pieces lie inside the record. A count of 0 yields a tracker without
// bitmaps, on which len() must not be called, so validate has to come before other use.
Result<RegionTracker> RegionTracker::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return bad_state("region tracker record is truncated");
  const uint32_t n = load_u32(bytes.data());
  RegionTracker t;
  std::vector<uint32_t> lengths;
  for (uint32_t k = 0; k < n; ++k) {
    const size_t entry = 4 + 4 * size_t{k};
    // Checked entry by entry, so a damaged, huge count ends at the record's last byte instead of
    // driving a large allocation.
    if (entry + 4 > bytes.size()) return bad_state("region tracker table lies outside the record");
    lengths.push_back(load_u32(bytes.data() + entry));
  }
  size_t pos = 4 + 4 * size_t{n};
  for (uint32_t len : lengths) {
    if (pos + len > bytes.size()) return bad_state("region tracker bitmap lies outside the record");
    KQ_TRY_ASSIGN(HierarchicalBitmap bits, HierarchicalBitmap::from_bytes(bytes.subspan(pos, len)));
    t.order_trackers_.push_back(std::move(bits));
    pos += len;
  }
  return t;
}

Status RegionTracker::validate(uint32_t regions) const {
  // Must come first: the next line reads bitmap 0.
  if (order_trackers_.size() != NUM_ORDERS) return bad_state("region tracker has the wrong order count");
  const uint32_t len = order_trackers_[0].len();
  for (const auto& t : order_trackers_) {
    KQ_TRY(t.validate(MAX_REGIONS));
    if (t.len() != len || len < regions) return bad_state("region tracker does not cover the regions");
    // A clear bit past the last region would let find_region return an index that has no
    // allocator, which allocate treats as a failed assertion.
    if (!t.all_set(regions, len)) return bad_state("region tracker names a region that does not exist");
  }
  return {};
}

// ---- Allocators ----

Allocators Allocators::make(const DatabaseLayout& layout) {
  Allocators a;
  const uint32_t n = layout.num_regions();
  a.region_tracker_ = RegionTracker::make(n);
  const uint32_t capacity = layout.full_region_layout.num_pages;
  for (uint32_t r = 0; r < n; ++r) {
    BuddyAllocator b = BuddyAllocator::make(region_pages(layout, r), capacity);
    // Clears the orders up to the allocator's maximum without asking which blocks exist. A bit
    // that promises too much costs one failed try in allocate, which then sets it.
    a.region_tracker_.mark_available(b.max_order(), r);
    a.region_allocators_.push_back(std::move(b));
  }
  return a;
}

Result<Allocators> Allocators::from_records(std::span<const std::span<const uint8_t>> regions,
                                            std::span<const uint8_t> tracker,
                                            const DatabaseLayout& layout) {
  Allocators a;
  const uint32_t capacity = layout.full_region_layout.num_pages;
  // An empty list would break the use of back() below, and the upper bound keeps the later cast to
  // 32 bits exact.
  if (regions.empty() || regions.size() > MAX_REGIONS) return bad_state("region count is out of range");
  for (auto record : regions) {
    KQ_TRY_ASSIGN(BuddyAllocator b, BuddyAllocator::from_bytes(record));
    KQ_TRY(b.validate(capacity));
    a.region_allocators_.push_back(std::move(b));
  }
  KQ_TRY_ASSIGN(a.region_tracker_, RegionTracker::from_bytes(tracker));
  const uint32_t stored = static_cast<uint32_t>(regions.size());
  KQ_TRY(a.region_tracker_.validate(stored));
  // resize_to's preconditions, so that stored state never reaches its assertions: regions
  // other than the last are full; growth never shrinks a region; a shrink cuts only free pages.
  for (uint32_t r = 0; r + 1 < stored; ++r)
    if (a.region_allocators_[r].len() != capacity) return bad_state("a region before the last is not full");
  const uint32_t n = layout.num_regions();
  const BuddyAllocator& last = a.region_allocators_.back();
  // The same test as in resize_to, so the checks below match the branch it will take.
  const bool grows = n > stored || (n == stored && region_pages(layout, n - 1) > last.len());
  if (grows) {
    for (uint32_t r = 0; r < stored; ++r)
      if (region_pages(layout, r) < a.region_allocators_[r].len())
        return bad_state("stored region is larger than the file's layout");
  } else if (n <= stored) {
    const uint32_t keep = region_pages(layout, n - 1);
    const BuddyAllocator& kept = a.region_allocators_[n - 1];
    if (keep < kept.len()) {
      for (uint32_t page = keep; page < kept.len(); ++page)
        if (kept.is_allocated(page, 0)) return bad_state("shrink would cut off allocated pages");
    }
  }
  a.resize_to(layout);
  return a;
}

// Takes a block of each order from k up, keeps the one that starts lowest and gives the other
// back, so just one block is held between rounds. A larger block can start lower than the best
// block of order k, which is why the first hit is not enough.
std::optional<uint32_t> Allocators::alloc_lowest(BuddyAllocator& a, uint8_t k) {
  auto best = a.alloc(k);
  if (!best || k >= a.max_order()) return best;
  uint8_t best_order = k;
  uint64_t best_start = *best;  // first page in units of order k
  for (uint8_t j = k + 1; j <= a.max_order(); ++j) {
    auto c = a.alloc(j);
    if (!c) continue;
    // Brings both starts to units of order k. For k = 1, block 1 of order 3 starts at 1 << 2 = 4
    // and so beats block 6 of order 1.
    const uint64_t start = uint64_t{*c} << (j - k);
    if (start < best_start) {
      a.free(*best, best_order);
      best = c;
      best_order = j;
      best_start = start;
    } else {
      a.free(*c, j);
    }
  }
  // Split the best block down to order k, freeing the upper halves.
  uint32_t index = *best;
  while (best_order > k) {
    // Block i of one order covers blocks 2i and 2i + 1 of the order below. Going on with block 1
    // of order 3: keep 2 and free 3 at order 2, then keep 4 and free 5 at order 1, and return 4.
    index *= 2;
    --best_order;
    a.free(index + 1, best_order);
  }
  return index;
}

// Ends because each failed pass sets the very bit that find_region had found clear. With `lowest`
// the choice is lowest within the region found, not a search across regions. Null means that no
// region is left to try.
std::optional<PageNumber> Allocators::allocate(uint8_t order, bool lowest) {
  for (;;) {
    auto region = region_tracker_.find_region(order);
    if (!region) return std::nullopt;
    VEXD_CHECK(*region < region_allocators_.size(), "region tracker names a region beyond the file");
    BuddyAllocator& a = region_allocators_[*region];
    auto block = lowest ? alloc_lowest(a, order) : a.alloc(order);
    if (block) return PageNumber(*region, *block, order);
    region_tracker_.mark_full(order, *region);
  }
}

void Allocators::resize_to(const DatabaseLayout& layout) {
  const uint32_t n = layout.num_regions();
  const uint32_t c = static_cast<uint32_t>(region_allocators_.size());
  const uint32_t capacity = layout.full_region_layout.num_pages;
  const uint32_t last_pages = region_pages(layout, n - 1);
  if (n == c && last_pages == region_allocators_.back().len()) return;
  const bool grow = n > c || (n == c && last_pages > region_allocators_.back().len());
  if (grow) {
    for (uint32_t r = 0; r < n; ++r) {
      const uint32_t p = region_pages(layout, r);
      if (r < c) {
        BuddyAllocator& a = region_allocators_[r];
        VEXD_CHECK(p >= a.len(), "assertion failed: new_region.num_pages() >= allocator.len()");
        // An unchanged region gained no room, so its hints stay as they are.
        if (p == a.len()) continue;
        a.resize(p);
        // Asked after the resize, so that it counts the new pages. Without clearing these bits, a
        // region once marked full would stay hidden from allocate.
        auto h = a.highest_free_order(0, a.max_order());
        VEXD_CHECK(h.has_value(), "grown region has no free block");
        region_tracker_.mark_available(*h, r);
      } else {
        BuddyAllocator a = BuddyAllocator::make(p, capacity);
        auto h = a.highest_free_order(0, a.max_order());
        VEXD_CHECK(h.has_value(), "new region has no free block");
        // The bit has to exist before it can be cleared.
        if (r >= region_tracker_.len()) region_tracker_.resize(r + 1);
        region_tracker_.mark_available(*h, r);
        region_allocators_.push_back(std::move(a));
      }
    }
    return;
  }
  // The tracker keeps its length when the file shrinks, so the bits of dropped regions must be
  // set, or allocate would be sent to an allocator that is gone.
  for (uint32_t r = n; r < c; ++r) region_tracker_.mark_removed(r);
  region_allocators_.resize(n);
  BuddyAllocator& last = region_allocators_.back();
  // The hints are left alone: losing pages can only make a clear bit stale, which allocate
  // corrects.
  if (last_pages < last.len()) last.resize(last_pages);
}

// ---- AllocatorStateKey ----

std::array<uint8_t, 5> AllocatorStateKey::to_bytes() const {
  // Only region keys carry a number; the others keep zeros whatever `region` holds. Region 258
  // becomes the bytes 3, 2, 1, 0, 0.
  std::array<uint8_t, 5> out{tag, 0, 0, 0, 0};
  if (tag == Region) store_u32(&out[1], region);
  return out;
}

AllocatorStateKey AllocatorStateKey::from_bytes(std::span<const uint8_t> bytes) {
  VEXD_CHECK(bytes.size() == WIDTH, "AllocatorStateKey must be 5 bytes");
  AllocatorStateKey k;
  k.tag = bytes[0];
  k.region = load_u32(bytes.data() + 1);
  return k;
}

std::strong_ordering AllocatorStateKey::compare(std::span<const uint8_t> a,
                                                std::span<const uint8_t> b) {
  // Tags 0..2 (an older layout) form class 0; 3, 4 and 5 follow. A key read from a damaged
  // file (empty, or another tag) sorts after all of them, so the order stays total.
  auto cls = [](std::span<const uint8_t> k) -> int {
    // Emptiness is tested before the first byte is read. Tags 3, 4 and 5 map to classes 1, 2 and
    // 3.
    if (k.empty() || k[0] > TransactionId) return 4;
    return k[0] <= 2 ? 0 : k[0] - 2;
  };
  const int ca = cls(a), cb = cls(b);
  if (ca != cb) return ca <=> cb;
  if (ca == 1) {
    VEXD_CHECK(a.size() == WIDTH && b.size() == WIDTH, "region AllocatorStateKey must be 5 bytes");
    // Compared as numbers, since the bytes are little-endian: bytewise, region 256 (0, 1, 0, 0)
    // would sort before region 1 (1, 0, 0, 0).
    return load_u32(a.data() + 1) <=> load_u32(b.data() + 1);
  }
  if (ca == 4) return compare_bytes(a, b);
  // In classes 0, 2 and 3 the remaining bytes are ignored, so two tracker keys are equal whatever
  // follows the tag.
  return std::strong_ordering::equal;
}

}  // namespace vexd
