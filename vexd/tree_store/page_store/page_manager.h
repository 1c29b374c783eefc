// PageManager: the page store of one database file. It owns the header (under the state
// lock), the allocators, the bookkeeping of non-durable commits and the page cache, and
// makes a transaction's state the committed state of the file.
//
// Lock order: a tracker lock before the state lock; page-cache stripe locks after the state
// lock; the bookkeeping lock is never held while the state lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vexd/result.h"
#include "vexd/tree_store/page_store/base.h"
#include "vexd/tree_store/page_store/cached_file.h"
#include "vexd/tree_store/page_store/header.h"
#include "vexd/tree_store/page_store/layout.h"
#include "vexd/tree_store/page_store/region.h"

namespace vexd {

// A page checked out of the write buffer together with its address.
struct WritablePage {
  WritableBuffer buffer;
  PageNumber page;

  std::span<const uint8_t> mem() const { return buffer.mem(); }
  std::span<uint8_t> mem_mut() { return buffer.mem_mut(); }
  PageNumber page_number() const { return page; }
};

// Records of the non-durable commits since the last durable one.
struct PageBookkeeping {
  PageSet unpersisted;
  std::unordered_map<PageNumber, TransactionId> allocation_txn;
  PageSet nondurable_allocated;
  std::map<TransactionId, PageSet> unpersisted_by_txn;  // never holds an empty set
  std::map<TransactionId, std::vector<PageNumber>> nondurable_freed;
};

// 0: shrink when at least half of the last region is free at its end, by half of that tail;
// 1: shrink by the whole free tail, keeping one page of the last region; 2: never.
// Under 0 and 1 a wholly free last region that is not the only one is removed.
enum class ShrinkPolicy : uint8_t { Default = 0, Maximum = 1, Never = 2 };

struct PageStoreOptions {
  uint64_t page_size = 4096;
  std::optional<uint64_t> region_size;  // absent: min(page size * 0x100000, 4 GiB)
  uint64_t cache_size = 0x40000000;
};

// Seams to the allocator-state system table ("allocator_state"): an insert into the running
// transaction's tree and a lookup in a read-only tree (tree_store/allocator_state_tree.h).
class AllocatorStateInserter {
 public:
  virtual ~AllocatorStateInserter() = default;
  // Inserts or replaces one entry; the tree allocates its pages through a PageAllocator.
  virtual Status insert(const AllocatorStateKey& key, std::span<const uint8_t> value) = 0;
};

class AllocatorStateReader {
 public:
  virtual ~AllocatorStateReader() = default;
  virtual Result<std::optional<std::vector<uint8_t>>> get(const AllocatorStateKey& key) = 0;
};

// The stored form of the allocators: one record per region, then the tracker record.
struct AllocatorStateRecords {
  std::vector<std::vector<uint8_t>> regions;
  std::vector<uint8_t> tracker;
};

class PageManager {
 public:
  struct Opened;

  // The page-store part of opening a database: checks the options, creates the header of
  // an empty file or reads, validates and recovers an existing one (writing it back when it
  // needed repair). The allocators are not loaded yet: the caller installs stored ones or
  // rebuilds them.
  static Result<Opened, OpenError> open(std::unique_ptr<StorageBackend> backend,
                                        const PageStoreOptions& options);
  PageManager(DatabaseHeader header, std::unique_ptr<CachedFile> cache);
  ~PageManager();
  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;

  // ---- pages ----
  // known_committed: the running write transaction has not written this page. A page
  // number taken from the file that does not name a block inside the layout is Corrupted
  // before anything is allocated or read (check_page).
  Result<CachedPage> get_page(PageNumber page, bool known_committed = false);
  // Asks for the lookup lines of get_page(page, known_committed), so that their misses overlap
  // with other work; a page number outside the layout only wastes the request.
  void prefetch_lookup(PageNumber page, bool known_committed = false) {
    cache_->prefetch(offset_of(page), known_committed);
  }
  // The bytes the write buffer holds for the page (CachedFile::buffered_bytes), or null.
  const uint8_t* buffered_bytes(PageNumber page) { return cache_->buffered_bytes(offset_of(page)); }
  // get_page that lends the bytes to visit(const PageBytes&, uint64_t len) -> Result<R> for
  // its run (CachedFile::visit).
  template <class R, class F>
  Result<R> visit_page(PageNumber page, bool known_committed, F&& visit) {
    if (!page_in_layout(page)) KQ_TRY(check_page(page));
    return cache_->visit<R>(page, offset_of(page), page.byte_length(page_size_), known_committed,
                            std::forward<F>(visit));
  }
  // Asks for the first lines of the page's bytes when the cache holds them; reads nothing.
  void prefetch_page(PageNumber page, bool known_committed = false) {
    cache_->prefetch_bytes(offset_of(page), known_committed);
  }
  // An existing page for writing (its content read through); checked like get_page.
  Result<WritablePage> get_page_mut(PageNumber page);
  // get_page_mut of a page the write buffer holds, when that takes nothing more (see
  // CachedFile::take_buffered); none otherwise.
  std::optional<WritablePage> take_buffered(PageNumber page) {
    if (!page_in_layout(page)) return std::nullopt;
    auto b = cache_->take_buffered(offset_of(page), page.byte_length(page_size_));
    if (!b) return std::nullopt;
    return WritablePage{std::move(*b), page};
  }
  // Corrupted unless the page's order is at most MAX_PAGE_ORDER and the block lies inside
  // its region of the current layout (whose length is the file's).
  Status check_page(PageNumber page) const;
  // The test of check_page alone, for the paths that read or write a page at every level.
  bool page_in_layout(PageNumber page) const {
    const uint64_t published = published_layout_.load(std::memory_order_acquire);
    const uint32_t regions = static_cast<uint32_t>(published >> 32);
    if (page.page_order > MAX_PAGE_ORDER || page.region >= regions) return false;
    const uint32_t pages = page.region + 1 == regions ? static_cast<uint32_t>(published) : full_region_pages_;
    return (uint64_t{page.page_index} + 1) << page.page_order <= pages;
  }
  // A block holding at least `bytes`, growing the file when no region has room; its bytes are
  // zeros, or unset for a caller that writes the whole block at once.
  Result<WritablePage> allocate_pages(uint64_t bytes, bool lowest, NewPageFill fill = NewPageFill::Zeros);
  // Returns a page to its region and drops its cached copies. The page must be allocated.
  void free(PageNumber page, PageTracker* tracker);
  // free() for a page named by file data (a freed-page list): a page that is out of range,
  // not wholly allocated, or cached under another length is Corrupted and nothing changes.
  Status free_checked(PageNumber page, PageTracker* tracker);
  // Repair at open: records one reachable page as allocated.
  Status mark_page_allocated(PageNumber page);

  // ---- bookkeeping of non-durable commits ----
  static bool claim_unpersisted(PageBookkeeping& bookkeeping, PageNumber page);
  // Takes the whole nondurable_allocated set for a durable commit, claiming each page.
  std::vector<PageNumber> claim_nondurable_allocations();
  bool free_if_unpersisted(PageNumber page, PageTracker* tracker);
  bool is_unpersisted(PageNumber page);
  void record_allocations(TransactionId txn, const std::vector<PageNumber>& pages);
  void add_nondurable_allocations(const PageSet& pages);
  // Pages of the durable state freed by a non-durable commit; they stay allocated.
  void add_nondurable_freed(TransactionId txn, std::vector<PageNumber> pages);
  std::vector<PageNumber> pending_allocated_pages();
  // For a durable commit: the pages freed by non-durable commits, per commit.
  std::map<TransactionId, std::vector<PageNumber>> take_nondurable_freed();
  // For a durable commit: empties allocation_txn and takes the pages allocated by non-durable
  // commits, per commit.
  std::map<TransactionId, PageSet> take_nondurable_allocation_records();
  PageBookkeeping bookkeeping();  // a copy, for inspection

  // ---- allocators ----
  bool allocators_loaded();
  void install_allocators(Allocators allocators);  // replaces any present ones
  void rebuild_allocators();                        // every page of the layout free
  void discard_allocators();
  AllocatorStateRecords allocator_state_records();
  // Reserves zero-filled entries of the current record lengths, then stamps the
  // transaction id; returns the region count.
  Result<uint32_t> reserve_allocator_state(AllocatorStateInserter& tree, TransactionId txn);
  // The stored state's stamp equals the last committed transaction id. A stamp of another
  // length than 8 bytes counts as invalid (the open then rebuilds the allocators).
  Result<bool> is_valid_allocator_state(AllocatorStateReader& tree);

  // ---- commits and roots ----
  Status commit(std::optional<BtreeHeader> user_root, std::optional<BtreeHeader> system_root,
                TransactionId txn, bool two_phase, ShrinkPolicy policy);
  Status non_durable_commit(std::optional<BtreeHeader> user_root,
                            std::optional<BtreeHeader> system_root, TransactionId txn,
                            PageSet pages);
  std::optional<BtreeHeader> get_data_root();
  std::optional<BtreeHeader> get_system_root();
  Result<TransactionId> get_last_committed_transaction_id();
  Result<TransactionId> get_durable_transaction_id();
  bool used_two_phase_commit();
  Status close();

  // ---- header ----
  // Places the 320-byte image (magic included) at offset 0 in the write buffer.
  Status write_header(const DatabaseHeader& header);
  DatabaseHeader header();
  void set_recovery_required(bool value);
  // Marks the file in use: recovery_required (which must be clear) is set, written and flushed.
  Status mark_in_use();
  // Sets or clears recovery_required, writes the header and flushes.
  Status store_recovery_required(bool value);
  // Repair at open: the other commit slot becomes the primary one, in memory only.
  void switch_primary_slot();

  uint32_t get_page_size() const { return page_size_; }
  uint64_t region_size() const { return region_size_; }
  uint64_t region_header_bytes() const { return region_header_bytes_; }
  CachedFile& cache() { return *cache_; }

 private:
  struct State {
    DatabaseHeader header;
    std::optional<Allocators> allocators;
    bool latest_is_secondary = false;
  };
  // Stores the layout's region count and last-region page count for check_page; called
  // under the state lock whenever the header's layout changes.
  void publish_layout(const DatabaseHeader& header);
  uint64_t offset_of(PageNumber page) const {
    return page.address_range_start(page_size_, region_size_, region_header_bytes_);
  }
  Allocators& loaded(State& state);
  Status grow(State& state, uint8_t order);
  bool shrink_for_commit(State& state, ShrinkPolicy policy);
  void free_locked(State& state, PageNumber page);
  const CommitSlot& latest_slot(const State& state) const;

  std::mutex state_lock_;
  State state_;
  // Region count in the high 32 bits, data pages of the last region in the low 32 bits.
  std::atomic<uint64_t> published_layout_{0};
  std::mutex bookkeeping_lock_;
  PageBookkeeping bookkeeping_;
  const uint32_t page_size_;
  const uint64_t region_size_;
  const uint64_t region_header_bytes_;
  const uint32_t full_region_pages_;
  std::unique_ptr<CachedFile> cache_;
};

struct PageManager::Opened {
  std::shared_ptr<PageManager> manager;
  bool created = false;   // the file was empty and got a new header
  bool repaired = false;  // the header needed repair and was written back
};

// The allocation context of a writable tree.
class PageAllocator {
 public:
  PageAllocator(std::shared_ptr<PageManager> manager, std::shared_ptr<ShardedPageSet> allocated,
                bool allocate_lowest)
      : manager_(std::move(manager)), allocated_(std::move(allocated)), allocate_lowest_(allocate_lowest) {}

  Result<WritablePage> allocate(uint64_t bytes, PageTracker* tracker, NewPageFill fill = NewPageFill::Zeros);
  bool uncommitted(PageNumber page) const { return allocated_->contains(page); }
  bool take_uncommitted(PageNumber page) { return allocated_->remove(page); }
  void free(PageNumber page, PageTracker* tracker);
  // Asks for the lines that a mutation's first look at the page needs: its page-cache entry
  // and its entry in the set of uncommitted pages.
  void prefetch(PageNumber page) const {
    manager_->prefetch_lookup(page);
    allocated_->prefetch(page);
  }

  PageManager& manager() const { return *manager_; }
  const std::shared_ptr<PageManager>& shared_manager() const { return manager_; }
  const std::shared_ptr<ShardedPageSet>& allocated() const { return allocated_; }
  bool allocate_lowest() const { return allocate_lowest_; }

 private:
  std::shared_ptr<PageManager> manager_;
  std::shared_ptr<ShardedPageSet> allocated_;
  bool allocate_lowest_;
};

}  // namespace vexd
