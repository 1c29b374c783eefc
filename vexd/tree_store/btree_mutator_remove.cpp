// Copy-on-write removal: the leaf step, branch repair with merges, and the root step.
#include <algorithm>

#include "vexd/assert.h"
#include "vexd/tree_store/btree_mutator.h"

namespace vexd {

// Removal runs in three stages: delete_recursive goes down to the leaf and repairs the branches on
// the way back, apply_deletion_result installs the new root, and flush_freed_pages deals with the
// page numbers released meanwhile. An empty tree or an absent key gives an empty optional and
// leaves root_ as it was. When the leaf is kept in place, the pair leaves it when the returned
// guard is dropped, not before.
template <class K, class V>
Result<std::optional<AccessGuard>> MutableBtree<K, V>::remove(std::span<const uint8_t> key, bool allow_in_place) {
  ++generation_;
  KQ_TRY(guard_->check_poisoned());
  VEXD_CHECK(KW == VARIABLE_WIDTH || key.size() == KW, "key of a fixed-width type has another length");
  if (!root_) return std::optional<AccessGuard>();
  KQ_TRY_ASSIGN(CachedPage root_page, allocator_.manager().get_page(root_->root));
  // Failures of the two stages end here. Some pages may already have been edited in place, so the
  // tree cannot simply be used again: the guard is poisoned, and later calls meet that in
  // check_poisoned.
  auto fail = [&](StorageError e) -> Result<std::optional<AccessGuard>> {
    flush_freed_pages();
    guard_->poison(e);
    return e;
  };
  auto r = delete_recursive(std::move(root_page), key, allow_in_place, 0);
  if (!r.ok()) return fail(std::move(r).error());
  Removed removed = std::move(r).value();
  if (!removed.guard) return std::optional<AccessGuard>();
  // The length stops at 0, so a header that already says 0 does not wrap to 2^64 - 1.
  const uint64_t new_length = root_->length > 0 ? root_->length - 1 : 0;
  auto applied = apply_deletion_result(std::move(removed.result), new_length);
  if (!applied.ok()) {
    // The new root was not installed, so the guard must not carry out its pending removal when it
    // goes out of scope.
    removed.guard->disarm();
    return fail(std::move(applied).error());
  }
  flush_freed_pages();
  return std::move(removed.guard);
}

// The first byte of the page decides between leaf and branch. On the way back, the child's outcome
// goes to repair_branch and the branch's own outcome goes to the caller. A Removed without a guard
// means the key was not found, and the levels above then return without touching their branches.
// The depth is checked before each descent, so pages linked in a loop end in an error instead of
// endless recursion.
template <class K, class V>
auto MutableBtree<K, V>::delete_recursive(CachedPage page, std::span<const uint8_t> key, bool allow_in_place,
                                          uint32_t depth) -> Result<Removed> {
  const auto bytes = page.memory();
  if (!bytes.empty() && bytes[0] == LEAF) return delete_leaf(std::move(page), key, allow_in_place);
  if (bytes.empty() || bytes[0] != BRANCH) return corrupted_page(page.page, "Unknown page type");
  KQ_TRY_ASSIGN(BranchAccessor branch, BranchAccessor::open(bytes, KW, page.page));
  auto slot = branch.child_for_key(key, KeyOrder<K>{});
  if (!slot) return corrupted_page(page.page, "Branch key lies beyond the page");
  allocator_.prefetch(branch.child_page(*slot));
  KQ_TRY_ASSIGN(CachedPage child, allocator_.manager().get_page(branch.child_page(*slot)));
  if (depth + 1 >= MAX_DEPTH) return depth_exceeded();
  // A leaf is asked for as far as its used bytes, which the removal moves or copies; a branch whole.
  prefetch_leaf_edit(child.memory(), KW, VW, 0);
  KQ_TRY_ASSIGN(Removed below, delete_recursive(std::move(child), key, allow_in_place, depth + 1));
  if (!below.guard) return Removed{DeletionResult::subtree(page.page), std::nullopt};
  // The page is moved in so that no reference to it stays here: repair_branch may check the same
  // page out for writing. `branch` reads that memory and must not be used after this call.
  auto repaired = repair_branch(std::move(page), *slot, std::move(below.result));
  if (!repaired.ok()) {
    // The removal failed: the guard must not take the pair out of its leaf.
    below.guard->disarm();
    return std::move(repaired).error();
  }
  return Removed{std::move(repaired).value(), std::move(below.guard)};
}

// The size of what remains decides whether the leaf vanishes, is passed up for merging, or stays a
// leaf of its own. Only the in-place edit keeps the page number in use. The other outcomes release
// it, while the guard goes on reading the removed value from the old page.
template <class K, class V>
auto MutableBtree<K, V>::delete_leaf(CachedPage page, std::span<const uint8_t> key, bool allow_in_place)
    -> Result<Removed> {
  const PageNumber number = page.page;
  KQ_TRY_ASSIGN(LeafAccessor leaf, LeafAccessor::open(page.memory(), KW, VW, number));
  auto search = leaf.find_key(key, KeyOrder<K>{});
  if (!search) return corrupted_page(number, "Leaf key lies beyond the page");
  if (!search->second) return Removed{DeletionResult::subtree(number), std::nullopt};
  const uint32_t p = search->first;
  const uint32_t n = leaf.num_pairs();
  auto removed = leaf.length_of_pairs(p, p + 1);
  auto all = leaf.length_of_pairs(0, n);
  auto range = leaf.value_range(p);
  if (!removed || !all || !range || *removed > *all) return corrupted_page(number, "Leaf offsets lie beyond the page");
  // Size of the leaf without the pair. With n = 3, 300 bytes in all and 100 of them removed, need
  // is 4 + 2 * G + 200. The key was found, so n is at least 1, and *removed <= *all was checked,
  // so neither subtraction wraps.
  const uint64_t need = 4 + uint64_t{G} * (n - 1) + *all - *removed;
  enum class Fate { Gone, Partial, Keep };
  // A last pair takes the leaf with it, whatever its size. Otherwise a remainder below a third of
  // a page goes up for merging: with a page_size_ of 4096 the limit is 1365, so a need of 1364 is
  // Partial and 1365 is Keep.
  const Fate fate = n == 1 ? Fate::Gone : need < page_size_ / 3 ? Fate::Partial : Fate::Keep;
  const bool uncommitted = allocator_.uncommitted(number);
  if (fate == Fate::Keep && allow_in_place && uncommitted) {
    // The shared page is let go before the same number is checked out for writing; `leaf` must not
    // be read from here on, while `range` was already computed. The pair stays in the page for
    // now, so the caller can still read the value through the guard.
    page = CachedPage{};
    KQ_TRY_ASSIGN(WritablePage w, writable(number));
    return Removed{DeletionResult::subtree(number),
                   AccessGuard::over_writable(std::move(w), *range, RemoveOnDrop{KW, VW, p})};
  }
  std::optional<DeletionResult> result;
  if (fate == Fate::Gone) {
    result = DeletionResult::deleted_leaf();
  } else if (fate == Fate::Partial) {
    // Nothing is written yet. The result carries the old page and the position to leave out, and
    // merge_leaf or apply_deletion_result copies the other pairs, which spares writing a small
    // leaf that would be replaced at once.
    result = DeletionResult::partial_leaf(page, {p});
  } else {
    LeafBuilder builder(KW, VW, n - 1);
    const uint32_t skip[] = {p};
    if (!builder.push_all_except(leaf, skip)) return corrupted_page(number, "Leaf entry lies beyond the page");
    KQ_TRY_ASSIGN(WritablePage rebuilt, builder.build(allocator_, tracker_.get()));
    result = DeletionResult::subtree(rebuilt.page);
  }
  // The guard, and a partial result too, hold the old page beyond the release of its number below.
  // A page this transaction wrote is freed directly, a committed one is queued in local_freed_.
  AccessGuard guard = AccessGuard::over_page(std::move(page), *range);
  if (uncommitted) {
    free_uncommitted(number);
  } else {
    local_freed_.push_back(number);
  }
  return Removed{std::move(*result), std::move(guard)};
}

// Fits the outcome of child a into this branch and returns the branch's own outcome, so shrinking
// travels up one level at a time. A branch that gets replaced is released after its successor is
// built, because its children and keys are read until then.
template <class K, class V>
Result<DeletionResult> MutableBtree<K, V>::repair_branch(CachedPage branch_page, uint32_t a, DeletionResult child) {
  const PageNumber number = branch_page.page;
  KQ_TRY_ASSIGN(BranchAccessor branch, BranchAccessor::open(branch_page.memory(), KW, number));
  const uint32_t n = branch.num_keys();
  VEXD_CHECK(a <= n, "child index beyond the branch");
  switch (child.kind()) {
    case DeletionResult::Kind::Subtree: {
      const PageNumber q = child.page();
      // The same number alone is not enough to skip the write: a real checksum stored for a child
      // that has changed would no longer match, so it must first become DEFERRED_CHECKSUM.
      if (branch.child_page(a) == q && branch.child_checksum(a) == DEFERRED_CHECKSUM)
        return DeletionResult::subtree(number);
      // A branch this transaction wrote is edited under its own number, so the level above may
      // need no write either. `branch` reads the memory of branch_page and is finished once that
      // is reset.
      if (allocator_.uncommitted(number)) {
        branch_page = CachedPage{};
        KQ_TRY_ASSIGN(WritablePage w, writable(number));
        BranchMutator(w.mem_mut()).write_child_page(a, q, DEFERRED_CHECKSUM);
        return DeletionResult::subtree(number);
      }
      BranchBuilder builder(KW, size_t{n} + 1);
      if (!builder.push_all(branch)) return corrupted_page(number, "Branch key lies beyond the page");
      builder.replace_child(a, q, DEFERRED_CHECKSUM);
      KQ_TRY_ASSIGN(WritablePage copy, builder.build(allocator_, tracker_.get()));
      free_or_defer(number);
      return DeletionResult::subtree(copy.page);
    }
    case DeletionResult::Kind::DeletedLeaf: {
      BranchBuilder builder(KW, size_t{n} + 1);
      for (uint32_t i = 0; i <= n; ++i)
        if (i != a) builder.push_child(branch.child_page(i), branch.child_checksum(i));
      // One key must go with the child. With n = 3, deleting child 1 drops key 1 and keeps keys 0
      // and 2. The last child, 3, has no key after it, so key 2 before it is dropped.
      const uint32_t dropped = a < n ? a : n - 1;
      for (uint32_t i = 0; i < n; ++i) {
        if (i == dropped) continue;
        auto k = branch.key(i);
        if (!k) return corrupted_page(number, "Branch key lies beyond the page");
        builder.push_key(*k);
      }
      KQ_TRY_ASSIGN(DeletionResult r, builder.to_deletion_result(page_size_, allocator_, tracker_.get()));
      free_or_defer(number);
      return r;
    }
    case DeletionResult::Kind::PartialLeaf:
      return merge_leaf(branch, number, a, child);
    case DeletionResult::Kind::PartialBranch:
    case DeletionResult::Kind::DeletedBranch:
      return merge_branch(branch, number, a, child);
  }
  VEXD_FAIL("unknown DeletionResult kind");
}

// The parent's children and keys with the merged content in place of children a and merge_with.
template <class K, class V>
static bool push_merged_parent(BranchBuilder& parent, const BranchAccessor& branch, uint32_t a, uint32_t merge_with,
                               const std::optional<SplitPages>& split, PageNumber merged) {
  // With n = 3, a = 2 and merge_with = 1, the children become 0, merged, 3 and the keys 0 and 2;
  // key 1, which lay between the merged two, is gone. A split puts two children and a new
  // separator there, so the child count stays the same.
  const uint32_t n = branch.num_keys();
  for (uint32_t i = 0; i <= n; ++i) {
    if (i == a) continue;
    if (i != merge_with) {
      parent.push_child(branch.child_page(i), branch.child_checksum(i));
      if (i < n) {
        auto k = branch.key(i);
        if (!k) return false;
        parent.push_key(*k);
      }
      continue;
    }
    if (split) {
      parent.push_child(split->first.page, DEFERRED_CHECKSUM);
      parent.push_key(split->separator);
      parent.push_child(split->second.page, DEFERRED_CHECKSUM);
    } else {
      parent.push_child(merged, DEFERRED_CHECKSUM);
    }
    // The key to keep is the one above the higher of the two children. If that is the last child,
    // upper equals n and there is no such key.
    const uint32_t upper = std::max(a, merge_with);
    if (upper < n) {
      auto k = branch.key(upper);
      if (!k) return false;
      parent.push_key(*k);
    }
  }
  return true;
}

// Joins the rest of a partial leaf with one neighbour into one new leaf or two, then rebuilds the
// parent around them. The parent may have become too small itself, which to_deletion_result
// reports to the level above.
template <class K, class V>
Result<DeletionResult> MutableBtree<K, V>::merge_leaf(const BranchAccessor& branch, PageNumber branch_number, uint32_t a,
                                                      const DeletionResult& child) {
  const CachedPage& partial = child.leaf();
  LeafAccessor pl(partial.memory(), KW, VW);
  // delete_leaf reports a leaf with one pair as deleted, so after its one removed position a
  // partial leaf still has a pair to keep.
  VEXD_CHECK(pl.num_pairs() > 1, "assertion failed: partial_child_accessor.num_pairs() > 1");
  const uint32_t n = branch.num_keys();
  // The left neighbour is taken, except for child 0, which has none and takes child 1. A branch
  // with a single child fails the check below.
  const uint32_t merge_with = a > 0 ? a - 1 : 1;
  VEXD_CHECK(merge_with < branch.count_children(), "assertion failed: merge_with < accessor.count_children()");
  const PageNumber sibling_number = branch.child_page(merge_with);
  KQ_TRY_ASSIGN(CachedPage sibling, allocator_.manager().get_page(sibling_number));
  KQ_TRY_ASSIGN(LeafAccessor sl, LeafAccessor::open(sibling.memory(), KW, VW, sibling_number));
  auto sibling_total = sl.total_length();
  if (!sibling_total) return corrupted_page(sibling_number, "Leaf offsets lie beyond the page");
  const std::span<const uint32_t> positions = child.positions();
  const size_t remaining = pl.num_pairs() - positions.size();
  BranchBuilder parent(KW, size_t{n} + 1);
    if (sl.num_pairs() == 1 && *sibling_total >= page_size_) {
    // A sibling holding one large pair is not merged: the partial leaf is rewritten alone.
    LeafBuilder alone(KW, VW, remaining);
    if (!alone.push_all_except(pl, positions)) return corrupted_page(partial.page, "Leaf entry lies beyond the page");
    KQ_TRY_ASSIGN(WritablePage leaf, alone.build(allocator_, tracker_.get()));
    // Keys and child count stay as they were and slot a alone changes. The sibling is still
    // referenced, so it is not released on this path.
    if (!parent.push_all(branch)) return corrupted_page(branch_number, "Branch key lies beyond the page");
    parent.replace_child(a, leaf.page, DEFERRED_CHECKSUM);
    KQ_TRY_ASSIGN(DeletionResult r, parent.to_deletion_result(page_size_, allocator_, tracker_.get()));
    free_or_defer(branch_number);
    return r;
  }
  LeafBuilder merged(KW, VW, remaining + sl.num_pairs());
  bool ok;
  // Pairs must go in by ascending key, so the lower child goes first; a < merge_with holds just
  // for a = 0.
  if (a < merge_with) {
    ok = merged.push_all_except(pl, positions) && merged.push_all_except(sl, {});
  } else {
    ok = merged.push_all_except(sl, {}) && merged.push_all_except(pl, positions);
  }
  if (!ok) return corrupted_page(sibling_number, "Leaf entry lies beyond the page");
  std::optional<SplitPages> split;
  PageNumber single;
  // Exactly page_size_ bytes still make one leaf; one byte more, or 65536 pairs, makes two. A
  // single pair cannot be divided and is built as one leaf however large.
  if (merged.len() >= 2 && (merged.required_bytes() > page_size_ || merged.len() >= 0x10000)) {
    KQ_TRY_ASSIGN(SplitPages s, merged.build_split(allocator_, tracker_.get()));
    split = std::move(s);
  } else {
    KQ_TRY_ASSIGN(WritablePage leaf, merged.build(allocator_, tracker_.get()));
    single = leaf.page;
  }
  if (!push_merged_parent<K, V>(parent, branch, a, merge_with, split, single))
    return corrupted_page(branch_number, "Branch key lies beyond the page");
  KQ_TRY_ASSIGN(DeletionResult r, parent.to_deletion_result(page_size_, allocator_, tracker_.get()));
  // Only the sibling and the branch are left to release: on the removal path delete_leaf has
  // already given up the partial leaf's number.
  free_or_defer(sibling_number);
  free_or_defer(branch_number);
  return r;
}

template <class K, class V>
Result<DeletionResult> MutableBtree<K, V>::merge_branch(const BranchAccessor& branch, PageNumber branch_number, uint32_t a,
                                                        const DeletionResult& child) {
  const uint32_t n = branch.num_keys();
  const uint32_t merge_with = a > 0 ? a - 1 : 1;
  VEXD_CHECK(merge_with < branch.count_children(), "assertion failed: merge_with < accessor.count_children()");
    const PageNumber sibling_number = branch.child_page(merge_with);
  KQ_TRY_ASSIGN(CachedPage sibling, allocator_.manager().get_page(sibling_number));
  KQ_TRY_ASSIGN(BranchAccessor sb, BranchAccessor::open(sibling.memory(), KW, sibling_number));
  // The key between the two children comes down from the parent, since the joined branch needs it
  // between the two key runs. A sibling with 3 children and 2 keys plus a part with 2 children and
  // 1 key give 5 children and 2 + 1 + 1 = 4 keys.
  auto separator = branch.key(std::min(a, merge_with));
  if (!separator) return corrupted_page(branch_number, "Branch key lies beyond the page");
  // The one child left of a deleted branch is put in a list so that it can be pushed like the
  // children of a partial branch. It keeps its checksum, as the child itself is not rewritten
  // here.
  std::vector<std::pair<PageNumber, u128>> lone;
  if (child.kind() == DeletionResult::Kind::DeletedBranch) lone.emplace_back(child.page(), child.checksum());
  const auto& children = child.kind() == DeletionResult::Kind::DeletedBranch ? lone : child.children();
  const auto& keys = child.keys();
  BranchBuilder merged(KW, size_t{sb.num_keys()} + 1 + children.size());
  auto push_child_part = [&] {
    for (const auto& [page, checksum] : children) merged.push_child(page, checksum);
    for (const auto& k : keys) merged.push_key(k);
  };
  if (a < merge_with) {
    push_child_part();
    merged.push_key(*separator);
    if (!merged.push_all(sb)) return corrupted_page(sibling_number, "Branch key lies beyond the page");
  } else {
    if (!merged.push_all(sb)) return corrupted_page(sibling_number, "Branch key lies beyond the page");
    merged.push_key(*separator);
    push_child_part();
  }
  std::optional<SplitPages> split;
  PageNumber single;
  const size_t k = merged.num_keys();
  // A split sends one key up as the separator. Three keys and 4 children give two branches of 2
  // children and 1 key; with 2 keys, one half would be left with a single child, so such a branch
  // stays whole even above the page size.
  if (k >= 3 && (merged.required_bytes() > page_size_ || k >= 0x10000)) {
    KQ_TRY_ASSIGN(SplitPages s, merged.build_split(allocator_, tracker_.get()));
    split = std::move(s);
  } else {
    KQ_TRY_ASSIGN(WritablePage page, merged.build(allocator_, tracker_.get()));
    single = page.page;
  }
  BranchBuilder parent(KW, size_t{n} + 1);
  if (!push_merged_parent<K, V>(parent, branch, a, merge_with, split, single))
    return corrupted_page(branch_number, "Branch key lies beyond the page");
  KQ_TRY_ASSIGN(DeletionResult r, parent.to_deletion_result(page_size_, allocator_, tracker_.get()));
  free_or_defer(sibling_number);
  free_or_defer(branch_number);
  return r;
}

template <class K, class V>
Status MutableBtree<K, V>::apply_deletion_result(DeletionResult result, uint64_t new_length) {
  ++generation_;
  switch (result.kind()) {
    case DeletionResult::Kind::Subtree:
      // The number may be the old one after an edit in place, or that of a copy. The root's
      // content changes either way, so its checksum is deferred.
      root_ = BtreeHeader{result.page(), DEFERRED_CHECKSUM, new_length};
      return {};
    case DeletionResult::Kind::DeletedLeaf:
      root_.reset();
      return {};
    case DeletionResult::Kind::PartialLeaf: {
      // A root is never merged: it stays one page however small.
      LeafAccessor leaf(result.leaf().memory(), KW, VW);
      LeafBuilder builder(KW, VW, leaf.num_pairs());
      if (!builder.push_all_except(leaf, result.positions()))
        return corrupted_page(result.leaf().page, "Leaf entry lies beyond the page");
      // A root leaf holds the whole tree, so its pairs can be checked against the header: 5 pairs
      // less 1 must match a new length of 4.
      if (builder.len() != new_length) return StorageError::corrupted("Btree length does not match its entries");
      KQ_TRY_ASSIGN(WritablePage page, builder.build(allocator_, tracker_.get()));
      root_ = BtreeHeader{page.page, DEFERRED_CHECKSUM, new_length};
      return {};
    }
    case DeletionResult::Kind::PartialBranch: {
      BranchBuilder builder(KW, result.children().size());
      for (const auto& [page, checksum] : result.children()) builder.push_child(page, checksum);
      for (const auto& k : result.keys()) builder.push_key(k);
      KQ_TRY_ASSIGN(WritablePage page, builder.build(allocator_, tracker_.get()));
      root_ = BtreeHeader{page.page, DEFERRED_CHECKSUM, new_length};
      return {};
    }
    // The one remaining child becomes the root and the tree loses a level. That child was not
    // rewritten, so the checksum recorded for it is kept.
    case DeletionResult::Kind::DeletedBranch:
      root_ = BtreeHeader{result.page(), result.checksum(), new_length};
      return {};
  }
  VEXD_FAIL("unknown DeletionResult kind");
}

// The templates are defined in this source file, so a key and value pairing must be in
// VEXD_TREE_INSTANCES for other sources to link against these methods.
#define VEXD_INSTANTIATE_REMOVE(K, V)                                                                       \
  template Result<std::optional<AccessGuard>> MutableBtree<K, V>::remove(std::span<const uint8_t>, bool);            \
  template Result<DeletionResult> MutableBtree<K, V>::repair_branch(CachedPage, uint32_t, DeletionResult); \
  template Status MutableBtree<K, V>::apply_deletion_result(DeletionResult, uint64_t);
VEXD_TREE_INSTANCES(VEXD_INSTANTIATE_REMOVE)

}  // namespace vexd
