// PageManager: allocation, file growth, freeing, repair marking, bookkeeping of non-durable
// commits and the allocator-state records.
#include <bit>

#include "vexd/assert.h"
#include "vexd/endian.h"
#include "vexd/tree_store/page_store/page_manager.h"

namespace vexd {
namespace {

// Picks the smallest order whose block of 2^order pages holds the bytes. With 4096-byte pages,
// 10000 bytes need 3 pages, bit_width(2) is 2, and the block has 4 pages. Zero bytes still take
// one page.
uint8_t order_for_bytes(uint64_t bytes, uint64_t page_size) {
  const uint64_t pages = bytes / page_size + (bytes % page_size != 0 ? 1 : 0);
  if (pages <= 1) return 0;
  const uint64_t order = std::bit_width(pages - 1);  // ceil(log2(pages))
  VEXD_CHECK(order <= MAX_PAGE_ORDER, "allocation order exceeds the maximum page order");
  return static_cast<uint8_t>(order);
}

StorageError order_too_large(PageNumber page) {
  return StorageError::corrupted(str_cat("Page ", page, " has order greater than the maximum of ",
                                         unsigned{MAX_PAGE_ORDER}));
}

}  // namespace

// Expects the caller to hold state_lock_. The reference points into the optional inside state, so
// it must not be used after the allocators are discarded.
Allocators& PageManager::loaded(State& state) {
  VEXD_CHECK(state.allocators.has_value(), "allocators have not been loaded yet");
  return *state.allocators;
}

// Enlarges the file, then fits the allocators and the header to it; the caller holds state_lock_.
// Sizes are reckoned with twice the request because a block starts at a multiple of its own size,
// and a free run of double length contains such a block wherever the run begins.
Status PageManager::grow(State& state, uint8_t order) {
  DatabaseHeader& h = state.header;
  const uint64_t P = h.page_size;
  const uint64_t D = h.region_max_data_pages;
  VEXD_CHECK(D > 0, "assertion failed: region_max_data_pages > 0");
  const uint64_t E = h.full_regions;
  const uint64_t T = h.trailing_region_data_pages;
  const uint64_t R = P << order;
  uint64_t wanted;
  // With no full region yet, the size doubles or grows by twice the request, whichever is more:
  // 100 pages and a 4-page block give max(200, 108) = 200, while 10 pages and a 64-page block give
  // max(20, 138) = 138.
  if (E == 0) {
    wanted = std::max(2 * T * P, T * P + 2 * R);
  } else if (T > 0 && 2 * R >= (D - T) * P) {
    // The trailing region has too little left, so a further region is added besides completing it.
    // With D = 1024, T = 1000 and a 16-page block, 32 >= 24 leads here.
    wanted = (E + 2) * D * P;
  } else {
    // Completes the trailing region, or adds a whole one when T is 0.
    wanted = (E + 1) * D * P;
  }
  const DatabaseLayout layout = h.layout();
  const DatabaseLayout grown =
      DatabaseLayout::calculate(wanted, static_cast<uint32_t>(D), h.region_header_pages, h.page_size);
  VEXD_CHECK(grown.len() >= layout.len(), "assertion failed: new_layout.len() >= layout.len()");
  // Resizing and syncing come before the allocators and the header change, so a failure here
  // returns with both still describing the old layout.
  KQ_TRY(cache_->resize(grown.len()));
  KQ_TRY(cache_->check_io());
  KQ_TRY(cache_->sync_data());
  loaded(state).resize_to(grown);
  h.set_layout(grown);
  publish_layout(h);
  return {};
}

// Tries the current file first and grows it once if no block is found. state_lock_ is held
// throughout, so another thread can't take the new space before the second attempt. The buffer
// spans the whole block, which can be longer than bytes.
Result<WritablePage> PageManager::allocate_pages(uint64_t bytes, bool lowest, NewPageFill fill) {
  const uint8_t order = order_for_bytes(bytes, page_size_);
  std::lock_guard guard(state_lock_);
  Allocators& allocators = loaded(state_);
  std::optional<PageNumber> page = allocators.allocate(order, lowest);
  if (!page) {
    KQ_TRY(grow(state_, order));
    page = allocators.allocate(order, lowest);
    VEXD_CHECK(page.has_value(), "allocation failed right after growing the file");
  }
  auto buffer = cache_->get_writable(offset_of(*page), page->byte_length(page_size_), true, fill);
  if (!buffer.ok()) {
    // Give the block back: the caller never learns of it.
    const uint8_t merged = allocators.region_allocators()[page->region].free(page->page_index, order);
    // The tracker gets the order that free returned, not the requested one, since the block may
    // have merged with free neighbours.
    allocators.region_tracker().mark_available(merged, page->region);
    return std::move(buffer).error();
  }
  return WritablePage{std::move(buffer).value(), *page};
}

// Expects state_lock_ to be held. A region out of range fails the check here; free_checked reports
// it as an error instead.
void PageManager::free_locked(State& state, PageNumber page) {
  Allocators& allocators = loaded(state);
  VEXD_CHECK(page.region < allocators.region_allocators().size(), "freed page lies beyond the file");
  const uint8_t merged =
      allocators.region_allocators()[page.region].free(page.page_index, page.page_order);
  allocators.region_tracker().mark_available(merged, page.region);
  // Freed contents never reach the file.
  cache_->invalidate(offset_of(page));
}

// The page leaves the tracker before its block becomes free. In the other order, a thread that was
// handed the same page in between could lose its own tracker entry.
void PageManager::free(PageNumber page, PageTracker* tracker) {
  if (tracker) tracker->remove(page);
  std::lock_guard guard(state_lock_);
  free_locked(state_, page);
}

// Turns a bad page number into a corruption error before anything is freed. The order of the tests
// matters: the first bounds the shifts below, and the region must exist before its allocator is
// indexed.
Status PageManager::free_checked(PageNumber page, PageTracker* tracker) {
  if (page.page_order > MAX_PAGE_ORDER) return order_too_large(page);
  {
    std::lock_guard guard(state_lock_);
    Allocators& allocators = loaded(state_);
    const uint32_t n = static_cast<uint32_t>(allocators.region_allocators().size());
    if (page.region >= n)
      return StorageError::corrupted(str_cat("Page ", page, " is in region ", page.region,
                                             ", but the database has ", n, " region(s)"));
    const BuddyAllocator& a = allocators.region_allocators()[page.region];
    // Widened to 64 bits so that a large index keeps its high bits through the shift. Index 3 with
    // order 2 covers pages 12 to 15, so (3 + 1) << 2 = 16 must not exceed the region's length.
    if ((uint64_t{page.page_index} + 1) << page.page_order > a.len())
      return StorageError::corrupted(str_cat("Page ", page,
                                             " extends past the end of its region, which has ",
                                             a.len(), " pages"));
    if (!a.is_allocated(page.page_index, page.page_order))
      return StorageError::corrupted(str_cat("Page ", page, " is freed but is not allocated"));
    if (!cache_->can_invalidate(offset_of(page), page.byte_length(page_size_)))
      return StorageError::corrupted(str_cat("Page ", page, " is cached with another length"));
    // Without a tracker the page is freed under the same lock as the tests. The other path leaves
    // this block first, because free takes state_lock_ itself.
    if (!tracker) {
      free_locked(state_, page);
      return {};
    }
  }
  free(page, tracker);
  return {};
}

// Records a page as in use, with bounds taken from the header's layout. An overlap with a block
// already recorded is reported as corruption, so a page can't be marked twice.
Status PageManager::mark_page_allocated(PageNumber page) {
  if (page.page_order > MAX_PAGE_ORDER) return order_too_large(page);
  std::lock_guard guard(state_lock_);
  const DatabaseLayout layout = state_.header.layout();
  const uint32_t n = layout.num_regions();
  if (page.region >= n)
    return StorageError::corrupted(str_cat("Page ", page, " is in region ", page.region,
                                           ", but the database has ", n, " region(s)"));
  const uint32_t pages = layout.region_layout(page.region).num_pages;
  if ((uint64_t{page.page_index} + 1) << page.page_order > pages)
    return StorageError::corrupted(str_cat("Page ", page,
                                           " extends past the end of its region, which has ", pages,
                                           " pages"));
  Allocators& allocators = loaded(state_);
  if (!allocators.region_allocators()[page.region].record_alloc_inner(page.page_index, page.page_order))
    return StorageError::corrupted(str_cat("Page ", page, " overlaps a page that is already allocated"));
  return {};
}

// ---- bookkeeping ----

bool PageManager::claim_unpersisted(PageBookkeeping& bk, PageNumber page) {
  // Expects bookkeeping_lock_ to be held. This erase decides who owns the page: the first claim
  // gets true, and a false result leaves the other records untouched.
  if (bk.unpersisted.erase(page) == 0) return false;
  bk.nondurable_allocated.erase(page);
  // allocation_txn and unpersisted_by_txn mirror each other, so both sides are removed together,
  // and a transaction's set goes once it is empty.
  if (auto link = bk.allocation_txn.find(page); link != bk.allocation_txn.end()) {
    const TransactionId txn = link->second;
    bk.allocation_txn.erase(link);
    auto entry = bk.unpersisted_by_txn.find(txn);
    VEXD_CHECK(entry != bk.unpersisted_by_txn.end(), "allocation_txn points to a missing entry");
    entry->second.erase(page);
    if (entry->second.empty()) bk.unpersisted_by_txn.erase(entry);
  }
  return true;
}

// The set is swapped out first because claim_unpersisted also erases from nondurable_allocated.
// Each page taken must still be in unpersisted, or the check fails.
std::vector<PageNumber> PageManager::claim_nondurable_allocations() {
  std::lock_guard guard(bookkeeping_lock_);
  PageSet taken;
  taken.swap(bookkeeping_.nondurable_allocated);
  std::vector<PageNumber> out(taken.begin(), taken.end());
  // The claim happens inside the check's argument, so that argument has to be evaluated in every
  // build.
  for (PageNumber page : out)
    VEXD_CHECK(claim_unpersisted(bookkeeping_, page), "assertion failed: claim_unpersisted(page)");
  return out;
}

// Frees the page only if this call claimed it, so two callers can't both free it here.
// bookkeeping_lock_ is released before free takes state_lock_, which keeps the two locks from
// nesting.
bool PageManager::free_if_unpersisted(PageNumber page, PageTracker* tracker) {
  bool claimed;
  {
    std::lock_guard guard(bookkeeping_lock_);
    claimed = claim_unpersisted(bookkeeping_, page);
  }
  if (claimed) free(page, tracker);
  return claimed;
}

bool PageManager::is_unpersisted(PageNumber page) {
  std::lock_guard guard(bookkeeping_lock_);
  return bookkeeping_.unpersisted.contains(page);
}

void PageManager::record_allocations(TransactionId txn, const std::vector<PageNumber>& pages) {
  std::lock_guard guard(bookkeeping_lock_);
  PageSet& set = bookkeeping_.unpersisted_by_txn[txn];
  for (PageNumber page : pages)
    if (set.insert(page).second) bookkeeping_.allocation_txn[page] = txn;
  // Indexing by txn created an entry even for an empty list; it is dropped so that no empty set
  // stays recorded.
  if (set.empty()) bookkeeping_.unpersisted_by_txn.erase(txn);
}

// Pages added here must be in unpersisted by the time claim_nondurable_allocations runs.
void PageManager::add_nondurable_allocations(const PageSet& pages) {
  std::lock_guard guard(bookkeeping_lock_);
  bookkeeping_.nondurable_allocated.insert(pages.begin(), pages.end());
}

void PageManager::add_nondurable_freed(TransactionId txn, std::vector<PageNumber> pages) {
  std::lock_guard guard(bookkeeping_lock_);
  auto& list = bookkeeping_.nondurable_freed[txn];
  list.insert(list.end(), pages.begin(), pages.end());
}

// Copies the pages in ascending transaction order and leaves the records in place, whereas
// take_nondurable_freed empties them.
std::vector<PageNumber> PageManager::pending_allocated_pages() {
  std::lock_guard guard(bookkeeping_lock_);
  std::vector<PageNumber> out;
  for (const auto& [txn, pages] : bookkeeping_.nondurable_freed)
    out.insert(out.end(), pages.begin(), pages.end());
  return out;
}

std::map<TransactionId, std::vector<PageNumber>> PageManager::take_nondurable_freed() {
  std::lock_guard guard(bookkeeping_lock_);
  std::map<TransactionId, std::vector<PageNumber>> out;
  out.swap(bookkeeping_.nondurable_freed);
  return out;
}

// Both maps are emptied under one lock, since a link left in allocation_txn would fail the check
// in claim_unpersisted. unpersisted stays, so the pages can still be claimed.
std::map<TransactionId, PageSet> PageManager::take_nondurable_allocation_records() {
  std::lock_guard guard(bookkeeping_lock_);
  bookkeeping_.allocation_txn.clear();
  std::map<TransactionId, PageSet> out;
  out.swap(bookkeeping_.unpersisted_by_txn);
  return out;
}

PageBookkeeping PageManager::bookkeeping() {
  std::lock_guard guard(bookkeeping_lock_);
  return bookkeeping_;
}

// ---- allocators ----

bool PageManager::allocators_loaded() {
  std::lock_guard guard(state_lock_);
  return state_.allocators.has_value();
}

// Fits the allocators to the header's layout before installing them, so a set made for another
// file length can be passed in.
void PageManager::install_allocators(Allocators allocators) {
  std::lock_guard guard(state_lock_);
  allocators.resize_to(state_.header.layout());
  state_.allocators = std::move(allocators);
}

// Nothing from the previous allocators is carried over, so pages in use have to be recorded again.
void PageManager::rebuild_allocators() {
  std::lock_guard guard(state_lock_);
  state_.allocators = Allocators::make(state_.header.layout());
}

void PageManager::discard_allocators() {
  std::lock_guard guard(state_lock_);
  state_.allocators.reset();
}

// One lock covers the whole pass, so the region records and the tracker record describe the same
// moment.
AllocatorStateRecords PageManager::allocator_state_records() {
  std::lock_guard guard(state_lock_);
  Allocators& allocators = loaded(state_);
  AllocatorStateRecords out;
  for (const BuddyAllocator& a : allocators.region_allocators()) out.regions.push_back(a.to_bytes());
  out.tracker = allocators.region_tracker().to_bytes();
  return out;
}

// Inserts zero-filled records as long as the serialized allocators, plus the transaction id.
// Lengths are measured under the lock, but the inserts run without it, as an insert that allocates
// pages through this manager needs state_lock_ itself. The returned region count dates from before
// the inserts.
Result<uint32_t> PageManager::reserve_allocator_state(AllocatorStateInserter& tree, TransactionId txn) {
  uint32_t regions;
  std::vector<size_t> region_lengths;
  size_t tracker_length;
  {
    std::lock_guard guard(state_lock_);
    VEXD_CHECK(state_.header.region_max_data_pages > 0, "assertion failed: region_max_data_pages > 0");
    regions = state_.header.layout().num_regions();
    Allocators& allocators = loaded(state_);
    VEXD_CHECK(allocators.region_allocators().size() == regions,
               "allocators do not match the header's layout");
    for (const BuddyAllocator& a : allocators.region_allocators()) {
      region_lengths.push_back(a.serialized_len());
      VEXD_CHECK(region_lengths.back() <= UINT32_MAX, "allocator record does not fit in 32 bits");
    }
    tracker_length = allocators.region_tracker().serialized_len();
    VEXD_CHECK(tracker_length <= UINT32_MAX, "region tracker record does not fit in 32 bits");
  }
  for (uint32_t r = 0; r < regions; ++r) {
    std::vector<uint8_t> zeros(region_lengths[r]);
    KQ_TRY(tree.insert(AllocatorStateKey::region_key(r), zeros));
  }
  std::vector<uint8_t> zeros(tracker_length);
  KQ_TRY(tree.insert(AllocatorStateKey::tracker_key(), zeros));
  uint8_t stamp[8];
  store_u64(stamp, txn.value);
  KQ_TRY(tree.insert(AllocatorStateKey::transaction_id_key(), stamp));
  return regions;
}

// The records count only if their stamp equals the last committed id: 41 against 42 gives false. A
// missing stamp or one of another length also gives false, while a failed read is passed on as an
// error.
Result<bool> PageManager::is_valid_allocator_state(AllocatorStateReader& tree) {
  KQ_TRY_ASSIGN(std::optional<std::vector<uint8_t>> stamp,
                  tree.get(AllocatorStateKey::transaction_id_key()));
  if (!stamp || stamp->size() != 8) return false;
  const uint64_t stored = load_u64(stamp->data());
  KQ_TRY_ASSIGN(TransactionId last, get_last_committed_transaction_id());
  return stored == last.value;
}

// ---- PageAllocator ----

Result<WritablePage> PageAllocator::allocate(uint64_t bytes, PageTracker* tracker, NewPageFill fill) {
  // A failure returns here, so neither set gets an entry for a page that was not handed out.
  KQ_TRY_ASSIGN(WritablePage page, manager_->allocate_pages(bytes, allocate_lowest_, fill));
  if (tracker) tracker->insert(page.page);
  allocated_->insert(page.page);
  return page;
}

void PageAllocator::free(PageNumber page, PageTracker* tracker) {
  (void)take_uncommitted(page);
  manager_->free(page, tracker);
}

}  // namespace vexd
