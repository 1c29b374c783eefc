// Test support for the trees: a database over an in-memory file, a write transaction made of
// the pieces a tree handle needs (commit: finalise checksums, durable commit, release the
// replaced pages), and whole-tree checks (checksums, entries, allocator equality).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "vexd/tests/memory_backend.h"
#include "vexd/tree_store/btree_mutator.h"

namespace vexd::testing {

// The file is shared with the backend, so its contents stay reachable through the TestDb even
// after the page manager is gone.
struct TestDb {
  std::shared_ptr<MemFile> file = std::make_shared<MemFile>();
  std::shared_ptr<PageManager> pm;
  uint64_t next_txn = 1;

  static TestDb create(uint64_t page_size = 4096, uint64_t cache_size = PageStoreOptions{}.cache_size) {
    TestDb db;
    PageStoreOptions options;
    options.page_size = page_size;
    options.cache_size = cache_size;
    auto opened = PageManager::open(std::make_unique<MemoryBackend>(db.file), options);
    KQ_CHECK(opened.ok(), "test database did not open");
    db.pm = opened.value().manager;
    db.pm->rebuild_allocators();
    return db;
  }
};

// One write transaction. Trees made from it share the allocated set and the freed list, so commit
// and abort act on the pages of all of them. Nothing happens on destruction: the test has to call
// one of the two.
struct TestTxn {
  std::shared_ptr<PageManager> pm;
  std::shared_ptr<ShardedPageSet> allocated = std::make_shared<ShardedPageSet>();
  std::shared_ptr<PageTracker> tracker = PageTracker::new_idle();
  std::shared_ptr<FreedPageList> freed = std::make_shared<FreedPageList>();
  std::shared_ptr<TransactionGuard> guard;
  TransactionId id;

  // Members are initialised in declaration order, so guard reads next_txn before id takes and
  // increments it, and both get the same number. Declaring id ahead of guard would put the guard
  // one too high.
  explicit TestTxn(TestDb& db) : pm(db.pm), guard(TransactionGuard::write(TransactionId{db.next_txn}, nullptr)),
                                 id{db.next_txn++} {}

  PageAllocator allocator() const { return PageAllocator(pm, allocated, false); }
  template <class K, class V>
  std::unique_ptr<MutableBtree<K, V>> tree(std::optional<BtreeHeader> root) {
    return std::make_unique<MutableBtree<K, V>>(root, allocator(), tracker, freed, guard);
  }
  // Durable commit of one root (the user slot); the replaced committed pages are freed after it.
  template <class K, class V>
  Result<std::optional<BtreeHeader>> commit(MutableBtree<K, V>& tree) {
    // The header carries the root's checksum, so checksums must be final before the commit. A
    // failure in either step returns before the freed list is touched, as the last committed tree
    // may still use those pages.
    KQ_TRY_ASSIGN(std::optional<BtreeHeader> root, tree.finalize_dirty_checksums());
    KQ_TRY(pm->commit(root, std::nullopt, id, false, ShrinkPolicy::Never));
    for (PageNumber p : freed->take()) pm->free(p, nullptr);
    (void)allocated->drain_all();
    return root;
  }
  void abort() {
    // Only pages this transaction allocated are given back. The freed list is emptied without
    // freeing, because the committed tree still refers to its pages.
    for (PageNumber p : allocated->drain_all()) pm->free(p, nullptr);
    (void)freed->take();
  }
};

// Entries are in tree order, pages include branches as well as leaves, and depth is 0 for an empty
// tree and 1 for a single leaf.
struct WalkedTree {
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> entries;
  std::vector<PageNumber> pages;
  uint32_t depth = 0;
};

// Every page under the root, checking each stored checksum against the page's used bytes.
template <class K, class V>
Result<WalkedTree> walk_tree(PageManager& pm, std::optional<BtreeHeader> root) {
  WalkedTree out;
  if (!root) return out;
  struct Frame {
    PageNumber page;
    u128 checksum;
    uint32_t depth;
  };
  std::vector<Frame> stack{{root->root, root->checksum, 1}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    // Bounds the walk if damaged child pointers form a loop.
    if (f.depth > MAX_DEPTH) return depth_exceeded();
    KQ_TRY_ASSIGN(CachedPage page, pm.get_page(f.page));
    out.pages.push_back(f.page);
    out.depth = std::max(out.depth, f.depth);
    const auto bytes = page.memory();
    if (bytes[0] == LEAF) {
      KQ_TRY_ASSIGN(LeafAccessor leaf, LeafAccessor::open(bytes, K::width, V::width, f.page));
      auto total = leaf.total_length();
      // The expected checksum comes from the parent branch or the header, never from the page
      // itself. A page whose used length cannot be read counts as a mismatch.
      if (!total || xxh3_128(bytes.data(), *total) != f.checksum)
        return StorageError::corrupted("checksum mismatch at " + f.page.to_string());
      for (uint32_t i = 0; i < leaf.num_pairs(); ++i) {
        auto k = leaf.key(i);
        auto v = leaf.value(i);
        if (!k || !v) return StorageError::corrupted("bad entry");
        // Copied, because the page handle is dropped at the end of this step.
        out.entries.emplace_back(std::vector<uint8_t>(k->begin(), k->end()), std::vector<uint8_t>(v->begin(), v->end()));
      }
      continue;
    }
    KQ_TRY_ASSIGN(BranchAccessor branch, BranchAccessor::open(bytes, K::width, f.page));
    auto used = branch.used_length();
    if (!used || xxh3_128(bytes.data(), *used) != f.checksum)
      return StorageError::corrupted("checksum mismatch at " + f.page.to_string());
    // Children are pushed last to first so that the leftmost is popped next: with three, the
    // pushes are 2, 1, 0 and child 0 is walked first. This keeps the entries in tree order.
    for (uint32_t i = branch.count_children(); i-- > 0;)
      stack.push_back({branch.child_page(i), branch.child_checksum(i), f.depth + 1});
  }
  return out;
}

// The pages the allocators hold allocated are exactly `pages` (each counted with its order).
inline bool allocated_exactly(PageManager& pm, const std::vector<PageNumber>& pages) {
  // Works on a serialised copy of the allocator state, so the check leaves the live allocators as
  // they are.
  AllocatorStateRecords records = pm.allocator_state_records();
  std::vector<BuddyAllocator> regions;
  uint64_t allocated = 0;
  for (const auto& r : records.regions) {
    regions.push_back(BuddyAllocator::from_bytes(r).value());
    allocated += regions.back().len() - regions.back().count_free_pages();
  }
  uint64_t reachable = 0;
  for (PageNumber p : pages) {
    // The page must be allocated at exactly this order; a block of another size over the same
    // pages does not count.
    if (p.region >= regions.size() || !regions[p.region].is_allocated(p.page_index, p.page_order)) return false;
    reachable += uint64_t{1} << p.page_order;
  }
  // The loop proves that each listed page is allocated; equal sums then show that nothing else is.
  // A leaked page makes allocated the larger, while an order 2 page adds 4 to both sides.
  return allocated == reachable;
}

}  // namespace vexd::testing
