// Read-only tree handles: point lookup and the first and last entries, generic over the key
// and value traits of vexd/types.h. A handle keeps its root page, the page manager and the
// transaction guard of its snapshot; the guards it hands out keep their own pages alive and
// may outlive it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vexd/transaction_tracker.h"
#include "vexd/tree_store/btree_base.h"

namespace vexd {

class RangeBound;
template <class K, class V>
class TableRange;

// The typed trees of the system, as (key traits, value traits); each generic routine is
// compiled once per row (explicit instantiations in the .cpp files).
#define VEXD_TREE_INSTANCES(X)                                                     \
  X(StrType, TableDefinitionType)             /* table trees: name -> definition */ \
  X(TransactionIdWithPaginationType, PageListType) /* freed-page tables */          \
  X(AllocatorStateKeyType, BytesType)         /* "allocator_state" */               \
  X(StrType, BytesType)                       /* "kq_meta" */                       \
  X(U64Type, BytesType)                       /* ISAM record tables */              \
  X(BytesType, U64Type)                       /* ISAM index tables */               \
  X(SavepointIdType, SerializedSavepointType) /* "persistent_savepoints" */         \
  X(UnitType, SavepointIdType)                /* "next_savepoint_id" */

// Entry 0 (first) or entry n - 1 (last) of the tree under `page`; depths 0 to MAX_DEPTH are
// walked.
template <class K, class V>
Result<EntryGuards> btree_end_entry(PageManager& manager, CachedPage page, bool last, bool read_hint) {
  for (uint32_t depth = 0;; ++depth) {
    if (depth > MAX_DEPTH) return depth_exceeded();
    const auto bytes = page.memory();
    if (bytes.empty()) return corrupted_page(page.page, "Empty page");
    if (bytes[0] == LEAF) {
      KQ_TRY_ASSIGN(LeafAccessor leaf, LeafAccessor::open(bytes, K::width, V::width, page.page));
      const uint32_t i = last ? leaf.num_pairs() - 1 : 0;
      auto k = leaf.key_range(i);
      auto v = leaf.value_range(i);
      if (!k || !v) return corrupted_page(page.page, "Leaf entry lies beyond the page");
      return EntryGuards{AccessGuard::over_page(page, *k), AccessGuard::over_page(std::move(page), *v)};
    }
    KQ_TRY_ASSIGN(BranchAccessor branch, BranchAccessor::open(bytes, K::width, page.page));
    KQ_TRY_ASSIGN(CachedPage next,
                  manager.get_page(branch.child_page(last ? branch.num_keys() : 0), read_hint));
    page = std::move(next);
  }
}

// The value of `key` in the tree under `root`, as a guard into its leaf. The branches are
// searched in the bytes the cache lends (no page reference per level); only the leaf that
// holds the key is referenced, by the guard. A path of more than MAX_DEPTH pages is Corrupted
// "Btree exceeded maximum depth".
// The leaf's reference-count line, which the guard writes, is asked for before the leaf's
// binary search, so that its miss overlaps the search's.
template <class K, class V>
Result<std::optional<AccessGuard>> btree_get(PageManager& manager, const CachedPage& root,
                                             std::span<const uint8_t> key, bool read_hint) {
  // What one page gave: the child to visit next, or the end of the descent (the leaf's
  // guard, if it holds the key, is in `found`).
  struct Step {
    PageNumber child;
    bool done = false;
  };
  std::optional<AccessGuard> found;
  auto search = [key, &found](const PageBytes& owner, uint64_t len, PageNumber number) -> Result<Step> {
    const std::span<const uint8_t> bytes(owner.get(), static_cast<size_t>(len));
    if (bytes.empty()) return corrupted_page(number, "Empty page");
    if (bytes[0] == LEAF) {
      prefetch_count(owner, len);
      KQ_TRY_ASSIGN(LeafAccessor leaf, LeafAccessor::open(bytes, K::width, V::width, number));
      auto at = leaf.find_key(key, KeyOrder<K>{});
      if (!at) return corrupted_page(number, "Leaf key lies beyond the page");
      if (at->second) {
        auto range = leaf.value_range(at->first);
        if (!range) return corrupted_page(number, "Leaf value lies beyond the page");
        found.emplace(AccessGuard::over_page(CachedPage{owner, len, number}, *range));
      }
      return Step{{}, true};
    }
    KQ_TRY_ASSIGN(BranchAccessor branch, BranchAccessor::open(bytes, K::width, number));
    auto child = branch.child_for_key(key, KeyOrder<K>{});
    if (!child) return corrupted_page(number, "Branch key lies beyond the page");
    return Step{branch.child_page(*child), false};
  };
  KQ_TRY_ASSIGN(Step step, search(root.bytes, root.len, root.page));
  for (uint32_t depth = 1; !step.done; ++depth) {
    const PageNumber number = step.child;
    KQ_TRY_ASSIGN(step, manager.visit_page<Step>(number, read_hint, [&](const PageBytes& owner, uint64_t len) -> Result<Step> {
      if (depth >= MAX_DEPTH) return depth_exceeded();
      prefetch_search({owner.get(), static_cast<size_t>(len)}, K::width, V::width);
      return search(owner, len, number);
    }));
  }
  return found;
}

// ---- whole-tree page walks ----

// A walk's page store, read hint and tree widths (VARIABLE_WIDTH for none). The multimap
// walks take the main tree's key width and the multimap's value width (their subtrees' key
// width) here.
struct WalkContext {
  PageManager* manager = nullptr;
  bool read_hint = false;
  uint32_t key_width = VARIABLE_WIDTH;
  uint32_t value_width = VARIABLE_WIDTH;
};

// Runs once per visit of a page, before the page is read, with the path from the root to it;
// false skips the page and everything below it.
using PageVisitAction = std::function<Result<bool>(const std::vector<PageNumber>& path)>;

// Depth-first pre-order over every page under path.back() (the path holds the root alone at
// the start): a page before its children, children in index order. A path of more than
// MAX_DEPTH pages is Corrupted "Btree exceeded maximum depth", a child already on its own path
// "Cycle detected in Btree pages", leaves at unequal depths and pages that are neither leaf
// nor branch Corrupted too.
Status btree_visit_pages(const WalkContext& ctx, std::vector<PageNumber>& path, const PageVisitAction& action);

// Appends every page of the tree to `pages`, each once: a page reached a second time (only a
// damaged file shares pages) is not listed or walked again, so no page is freed twice.
Status btree_visit_pages_free(const WalkContext& ctx, PageNumber root, std::vector<PageNumber>& pages);
// Marks every page of the tree allocated (repair at open); a page reached twice fails as an
// overlap of allocated pages.
Status btree_visit_pages_mark(const WalkContext& ctx, PageNumber root);

template <class K, class V>
class Btree {
 public:
  // Reads the root page when the tree has one; a read error is returned.
  static Result<Btree> make(std::optional<BtreeHeader> root, std::shared_ptr<TransactionGuard> guard,
                            std::shared_ptr<PageManager> manager, bool read_hint = false) {
    Btree tree;
    if (root) {
      KQ_TRY_ASSIGN(tree.root_page_, manager->get_page(root->root, read_hint));
    }
    tree.root_ = root;
    tree.manager_ = std::move(manager);
    tree.guard_ = std::move(guard);
    tree.read_hint_ = read_hint;
    return tree;
  }

  const std::optional<BtreeHeader>& root() const { return root_; }
  uint64_t len() const { return root_ ? root_->length : 0; }

  Result<std::optional<AccessGuard>> get(std::span<const uint8_t> key) const {
    if (!root_) return std::optional<AccessGuard>();
    return btree_get<K, V>(*manager_, *root_page_, key, read_hint_);
  }
  Result<std::optional<EntryGuards>> first() const { return end_entry(false); }
  Result<std::optional<EntryGuards>> last() const { return end_entry(true); }
  // A range over the handle's snapshot (vexd/tree_store/btree_cursor_range.h); each end reads
  // the root again when it is positioned.
  TableRange<K, V> range(RangeBound start, RangeBound end) const;

  const std::shared_ptr<PageManager>& manager() const { return manager_; }
  const std::shared_ptr<TransactionGuard>& guard() const { return guard_; }
  bool read_hint() const { return read_hint_; }

 private:
  Btree() = default;
  Result<std::optional<EntryGuards>> end_entry(bool last) const {
    if (!root_) return std::optional<EntryGuards>();
    KQ_TRY_ASSIGN(EntryGuards e, (btree_end_entry<K, V>(*manager_, *root_page_, last, read_hint_)));
    return std::optional<EntryGuards>(std::move(e));
  }
  std::optional<BtreeHeader> root_;
  std::optional<CachedPage> root_page_;
  std::shared_ptr<PageManager> manager_;
  std::shared_ptr<TransactionGuard> guard_;
  bool read_hint_ = false;
};

}  // namespace vexd
