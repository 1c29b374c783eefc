// PageManager: durable and non-durable commits, with the shrink of the file's free tail.
#include "vexd/assert.h"
#include "vexd/tree_store/page_store/page_manager.h"

namespace vexd {

// Cuts free pages off the last region in the allocators and the header; commit shortens the file
// later. The caller holds state_lock_, and a false result means nothing changed.
bool PageManager::shrink_for_commit(State& state, ShrinkPolicy policy) {
  if (policy == ShrinkPolicy::Never) return false;
  Allocators& allocators = loaded(state);
  const DatabaseLayout layout = state.header.layout();
  const BuddyAllocator& last = allocators.region_allocators().back();
  const uint64_t n = last.len();
  // Free tail: walk back from the last page over the free blocks that end it.
  uint64_t free_tail = 0;
  // p is the last page of its block at each step. With 12 pages and 8 to 11 free as one block, p =
  // 11 matches order 2 at index 11 >> 2 = 2, the tail becomes 4, and p = 7 is tried next.
  uint64_t p = n - 1;
  for (;;) {
    std::optional<uint8_t> order;
    for (uint8_t i = 0; i <= last.max_order(); ++i)
      if (last.is_free_block(static_cast<uint32_t>(p >> i), i)) {
        order = i;
        break;
      }
    if (!order) break;
    const uint64_t size = uint64_t{1} << *order;
    free_tail += size;
    // The block starts at page 0, so the subtraction below would wrap.
    if (p < size) break;
    p -= size;
  }
  if (free_tail == 0) return false;
  uint64_t cut;
  if (layout.num_regions() >= 2 && free_tail == n) {
    // An entirely free last region goes as a whole, unless it is the only one.
    cut = n;
  } else if (policy == ShrinkPolicy::Maximum) {
    // At least one page of the region stays.
    cut = std::min(free_tail, n - 1);
  } else {
    // The tail must reach half the region, and half of it is cut: of 16 pages with 10 free at the
    // end, 5 go and 5 stay free.
    if (free_tail < n / 2) return false;
    cut = free_tail / 2;
  }
  if (cut == 0) return false;
  DatabaseLayout shrunk = layout;
  if (shrunk.trailing_region) {
    VEXD_CHECK(cut <= shrunk.trailing_region->num_pages, "assertion failed: pages <= trailing.num_pages");
    shrunk.trailing_region->num_pages -= static_cast<uint32_t>(cut);
    if (shrunk.trailing_region->num_pages == 0) shrunk.trailing_region.reset();
  } else {
    // The last region is a full one here, so what is left of it becomes the trailing region: 1024
    // pages less 256 leave 768.
    const uint32_t full = shrunk.full_region_layout.num_pages;
    shrunk.num_full_regions -= 1;
    if (cut < full)
      shrunk.trailing_region = RegionLayout::make(full - static_cast<uint32_t>(cut),
                                                  shrunk.full_region_layout.header_pages,
                                                  shrunk.full_region_layout.page_size);
  }
  allocators.resize_to(shrunk);
  VEXD_CHECK(shrunk.len() <= layout.len(), "assertion failed: new_layout.len() <= layout.len()");
  state.header.set_layout(shrunk);
  publish_layout(state.header);
  return true;
}

// Works on a copy of the header, so the I/O runs without state_lock_ and the live commit slots
// change only after the writes succeed. The new roots fill the secondary slot, which then becomes
// primary, while the former primary keeps the previous commit.
Status PageManager::commit(std::optional<BtreeHeader> user_root, std::optional<BtreeHeader> system_root,
                           TransactionId txn, bool two_phase, ShrinkPolicy policy) {
  KQ_TRY(cache_->check_io());
  DatabaseHeader copy;
  bool shrunk;
  {
    std::lock_guard guard(state_lock_);
    shrunk = shrink_for_commit(state_, policy);
    copy = state_.header;
  }
  const TransactionId replaced = copy.secondary().transaction_id;
  CommitSlot& slot = copy.secondary();
  slot.version = FILE_FORMAT_VERSION;
  slot.user_root = user_root;
  slot.system_root = system_root;
  slot.transaction_id = txn;
  slot.corrupted = false;

  // The header names only synced pages in two-phase mode: the pages and a header whose new
  // slot is still secondary are synced before the primary switches.
  KQ_TRY(write_header(copy));
  if (two_phase) KQ_TRY(cache_->flush());
  copy.primary_slot = copy.secondary_slot();
  copy.two_phase_commit = two_phase;
  KQ_TRY(write_header(copy));
  KQ_TRY(cache_->flush());
  // The file is cut only after the header with the shorter layout is flushed; before that, the
  // stored header may describe a longer file.
  if (shrunk) KQ_TRY(cache_->resize(copy.layout().len()));

  {
    // The reset also drops nondurable_freed, so a caller that needs those lists must take them
    // before committing.
    std::lock_guard guard(bookkeeping_lock_);
    bookkeeping_ = PageBookkeeping{};
  }
  std::lock_guard guard(state_lock_);
  // state_lock_ was free during the I/O, and a slot written meanwhile would be lost in the
  // assignment below.
  VEXD_CHECK(state_.header.secondary().transaction_id == replaced,
             "the secondary commit slot changed during a commit");
  state_.header = std::move(copy);
  publish_layout(state_.header);
  state_.latest_is_secondary = false;
  return {};
}

// Changes the header in memory only, so the primary slot still holds the last durable commit.
// Successive calls overwrite the same secondary slot.
Status PageManager::non_durable_commit(std::optional<BtreeHeader> user_root,
                                       std::optional<BtreeHeader> system_root, TransactionId txn,
                                       PageSet pages) {
  KQ_TRY(cache_->check_io());
  {
    // The pages are registered before the slot is filled, so free_if_unpersisted recognises them
    // once the commit shows.
    std::lock_guard guard(bookkeeping_lock_);
    bookkeeping_.unpersisted.merge(pages);
  }
  cache_->mark_nondurable_if_dirty();
  std::lock_guard guard(state_lock_);
  CommitSlot& slot = state_.header.secondary();
  slot.version = FILE_FORMAT_VERSION;
  slot.user_root = user_root;
  slot.system_root = system_root;
  slot.transaction_id = txn;
  slot.corrupted = false;
  state_.latest_is_secondary = true;
  return {};
}

}  // namespace vexd
