// The removal cursor: settling the front end, recording removals, and applying them when a
// leaf is left (a leaf rewritten alone, or a run of thin sibling leaves packed anew).
#include "vexd/tree_store/btree_cursor.h"

#include "vexd/assert.h"

namespace vexd {
namespace {

StorageError leaf_damaged(PageNumber page) { return corrupted_page(page, "Leaf entry lies beyond the page"); }

}  // namespace

// Construction reads no page: the start bound is only stored, and the first settle descends to it.
// The cursor keeps a reference to the tree, so the tree must outlive it.
template <class K, class V>
RemovalCursor<K, V>::RemovalCursor(MutableBtree<K, V>& tree, RangeBound start, RangeBound end)
    : tree_(tree),
      manager_(tree.allocator_.manager()),
      page_size_(tree.page_size_),
      front_(std::move(start)),
      end_(std::move(end)) {
  ++tree_.generation_;  // the cursor edits pages of the tree before it changes its root
}

// Drops the position, the recorded indexes and the run without applying them, marks the end, the
// cursor and the tree, and hands the error back so that a caller can write `return poison(...)`.
template <class K, class V>
StorageError RemovalCursor<K, V>::poison(LiveEnd& end, StorageError error) {
  end.poisoned = true;
  end.position.reset();
  end.removed_indexes.clear();
  end.run.reset();
  poisoned_ = true;
  // The tree may be half rewritten and the caller holds entries it has not lost: the
  // transaction must not commit.
  tree_.poison(error);
  return error;
}

// Returns a copy, because the key serves as a seek anchor after the leaf it came from has been
// replaced.
template <class K, class V>
Result<std::vector<uint8_t>> RemovalCursor<K, V>::last_key(const CachedPage& leaf) const {
  const LeafAccessor view(leaf.memory(), KW, VW);
  auto key = view.key(view.num_pairs() - 1);
  if (!key) return leaf_damaged(leaf.page);
  return std::vector<uint8_t>(key->begin(), key->end());
}

// ---- settling ----

template <class K, class V>
Status RemovalCursor<K, V>::make_live() {
  // Already live: descending again would lose the position and any recorded removals.
  if (std::holds_alternative<LiveEnd>(front_)) return {};
  const RangeBound& bound = std::get<RangeBound>(front_);
  SeekTarget target = SeekTarget::first();
  if (bound.kind() == RangeBound::Kind::Included) target = SeekTarget::at_or_after(bound.key());
  if (bound.kind() == RangeBound::Kind::Excluded) target = SeekTarget::after(bound.key());
  LiveEnd end;
  KQ_TRY(seek(end, target));
  // The front is replaced only after the seek succeeded. A failed descent leaves the start bound
  // in place, so the next call starts over from it.
  front_ = std::move(end);
  return {};
}

template <class K, class V>
Status RemovalCursor<K, V>::seek(LiveEnd& end, SeekTarget target) {
  // Recorded indexes mean something only relative to the leaf at the current position, so they
  // must be applied before the position is dropped.
  VEXD_CHECK(end.removed_indexes.empty() && !end.run, "a seek with pending removals");
  end.position.reset();
  // A tree without a root gives an end with no position, which settle_end reports as exhausted.
  if (!tree_.root_) return {};
  CursorPosition position;
  KQ_TRY(Path::descend(manager_, tree_.root_->root, false, position, target));
  end.position = std::move(position);
  return {};
}

// Moves the end until it stands on an entry, leaving each leaf whose index has run past its last
// pair. It loops because a step or seek may again stop behind the last pair of a leaf, or find the
// tree gone. False means there is no further entry.
template <class K, class V>
Result<bool> RemovalCursor<K, V>::settle_end(LiveEnd& end) {
  if (end.poisoned) return StorageError::previous_io();
  while (end.position && end.position->index >= end.position->num_pairs) {
    KQ_TRY_ASSIGN(Leave leave, leave_leaf(end));
    switch (leave.kind) {
      case Leave::Kind::Step: {
        // Nothing is pending on a Step, so a read error here is returned without poisoning. With
        // no next leaf the position stays behind the last pair, and a repeated call comes to the
        // same answer.
        KQ_TRY_ASSIGN(bool moved, Path::advance_leaf(manager_, false, *end.position, CursorSide::Front));
        if (!moved) return false;
        break;
      }
      case Leave::Kind::SeekAfter:
        // The rewrite consumed the old position and replaced pages on its path, so the cursor
        // finds its place again by key.
        KQ_TRY(seek(end, SeekTarget::after(leave.key)));
        break;
      case Leave::Kind::RunContinues: {
        auto moved = Path::advance_leaf(manager_, false, *end.position, CursorSide::Front);
        // The leaf's removals have already moved into the run but are not yet written, so a failed
        // step cannot simply be tried again.
        if (!moved.ok()) return poison(end, std::move(moved).error());
        // leave_leaf answers RunContinues only when the parent has a next child, so there must be
        // a leaf to step to.
        VEXD_CHECK(moved.value(), "assertion failed: stepped");
        break;
      }
    }
  }
  return end.position.has_value();
}

template <class K, class V>
Result<bool> RemovalCursor<K, V>::settle() {
  if (poisoned_) return StorageError::previous_io();
  KQ_TRY(tree_.guard_->check_poisoned());
  // Set while the front is known to stand on an entry within the end bound; record_removal and
  // keep clear it when they move on. Repeated peeks therefore cost no work and show the same
  // entry.
  if (settled_) return true;
  KQ_TRY(make_live());
  LiveEnd& end = std::get<LiveEnd>(front_);
  auto on_entry = settle_end(end);
  if (end.poisoned) poisoned_ = true;
  // The flush comes before the outcome is unpacked, so pages released by a rewrite are flushed on
  // the error path too.
  tree_.flush_freed_pages();
  KQ_TRY_ASSIGN(bool on, std::move(on_entry));
  if (!on) return false;
  const CursorPosition& position = *end.position;
  auto key = LeafAccessor(position.leaf->memory(), KW, VW).key(position.index);
  if (!key) return leaf_damaged(position.leaf->page);
  if (end_.has_key()) {
    const auto order = K::compare(*key, end_.key());
    // With end key 7, an included bound still yields 7 and stops at 8, while an excluded one stops
    // at 7. Stopping in mid-leaf leaves this leaf's recorded removals pending until finish_ends
    // applies them.
    if (end_.kind() == RangeBound::Kind::Included ? order > 0 : order >= 0) return false;
  }
  settled_ = true;
  return true;
}

template <class K, class V>
Result<std::optional<CursorEntry>> RemovalCursor<K, V>::peek_settled() {
  KQ_TRY_ASSIGN(bool on, settle());
  if (!on) return std::optional<CursorEntry>();
  const CursorPosition& position = *std::get<LiveEnd>(front_).position;
  KQ_TRY_ASSIGN(CursorEntry entry, Path::entry_at(position, position.index));
  return std::optional<CursorEntry>(std::move(entry));
}

template <class K, class V>
Result<std::optional<EntryGuards>> RemovalCursor<K, V>::record_removal() {
  KQ_TRY_ASSIGN(bool on, settle());
  if (!on) return std::optional<EntryGuards>();
  LiveEnd& end = std::get<LiveEnd>(front_);
  CursorPosition& position = *end.position;
  const uint32_t i = position.index;
  // The entry is fetched before anything is recorded, so a failure here leaves the cursor as it
  // was.
  KQ_TRY_ASSIGN(CursorEntry entry, Path::entry_at(position, i));
  // collect relies on this order to skip removed pairs in a single pass, and rewrite_single_leaf
  // takes the last index as the largest.
  VEXD_CHECK(end.removed_indexes.empty() || end.removed_indexes.back() < i,
             "removed indexes must be recorded monotonically in the scan direction");
  settled_ = false;
  // Indexes refer to the leaf as it stands, since it is not edited: removing two adjacent entries
  // records 2 and 3, not 2 twice.
  end.removed_indexes.push_back(i);
  position.index = i + 1;
  return std::optional<EntryGuards>(std::move(entry).into_guards());
}

template <class K, class V>
Result<bool> RemovalCursor<K, V>::keep() {
  KQ_TRY_ASSIGN(bool on, settle());
  if (!on) return false;
  settled_ = false;
  ++std::get<LiveEnd>(front_).position->index;
  return true;
}

// ---- applying recorded removals ----

template <class K, class V>
void RemovalCursor<K, V>::collect(LeafRun& run, const LeafAccessor& leaf, std::span<const uint32_t> removed,
                                  bool in_front) {
  // Gathered apart first, so that a leaf placed in front of the run keeps its own order.
  std::vector<typename LeafRun::Entry> notes;
  size_t skip = 0;
  for (uint32_t i = 0; i < leaf.num_pairs(); ++i) {
    // Both sequences ascend, so one pointer is enough: with 5 pairs and removed {1, 3}, pairs 0, 2
    // and 4 are copied.
    if (skip < removed.size() && removed[skip] == i) {
      ++skip;
      continue;
    }
    // The leaf's ranges were checked whole before (fully_valid).
    const auto k = *leaf.key(i);
    const auto v = *leaf.value(i);
    typename LeafRun::Entry e;
    // Offsets rather than pointers, because the byte buffer may move as it grows. Bytes are
    // appended even for a leaf placed in front: key order lives in the entries, not in the buffer.
    e.key_start = run.bytes.size();
    run.bytes.insert(run.bytes.end(), k.begin(), k.end());
    e.key_end = e.value_start = run.bytes.size();
    run.bytes.insert(run.bytes.end(), v.begin(), v.end());
    e.value_end = run.bytes.size();
    notes.push_back(e);
  }
  if (in_front) {
    run.entries.insert(run.entries.begin(), notes.begin(), notes.end());
  } else {
    run.entries.insert(run.entries.end(), notes.begin(), notes.end());
  }
}

// Works from the lowest branch to the root, feeding the outcome of each repair into the level
// above. An empty path returns the result unchanged, as for a root leaf.
template <class K, class V>
Result<DeletionResult> RemovalCursor<K, V>::carry_up(std::vector<CursorPosition::Level>& path, DeletionResult result) {
  while (!path.empty()) {
    CursorPosition::Level level = std::move(path.back());
    path.pop_back();
    // The cursor's reference to the branch goes with it: an uncommitted branch is edited in place.
    KQ_TRY_ASSIGN(result, tree_.repair_branch(std::move(level.branch), level.child, std::move(result)));
  }
  return result;
}

// Decides what becomes of the leaf being left: step on, rewrite it alone, add it to a run, or
// close a run. After any rewrite the position is gone, so the answer is a seek past this leaf's
// old last key, which works even if that entry was itself removed.
template <class K, class V>
auto RemovalCursor<K, V>::leave_leaf(LiveEnd& end) -> Result<Leave> {
  VEXD_CHECK(end.position.has_value(), "cursor must be positioned");
  CursorPosition& position = *end.position;
  const uint32_t n = position.num_pairs;
  const size_t r = end.removed_indexes.size();
  if (r == 0) {
    if (!end.run) return Leave{Leave::Kind::Step, {}};
    // Read before finish_run, which consumes the position. This leaf lost nothing and ends the
    // run, yet may still be packed into it as the right neighbour.
    auto k = last_key(*position.leaf);
    if (!k.ok()) return poison(end, std::move(k).error());
    KQ_TRY(finish_run(end));
    return Leave{Leave::Kind::SeekAfter, std::move(k).value()};
  }
  const LeafAccessor leaf(position.leaf->memory(), KW, VW);
  // Checked before the lengths below are dereferenced and before collect reads pairs unchecked.
  // Removed entries were already handed out, so damage found here poisons.
  if (!leaf.fully_valid()) return poison(end, leaf_damaged(position.leaf->page));
  uint64_t bytes = *leaf.length_of_pairs(0, n);
  // For example, 10 pairs of 1000 bytes losing 3 pairs of 300 bytes leave 7 survivors of 700
  // bytes, to which leaf_size adds the header and 7 pairs' offsets.
  for (uint32_t i : end.removed_indexes) bytes -= *leaf.length_of_pairs(i, i + 1);
  const uint64_t survivors = n - r;
  const uint64_t size = leaf_size(survivors, bytes);
  // Thin is under a third of a page: with 4096-byte pages the limit is 1365, so 1364 is thin and
  // 1365 is not.
  const bool is_thin = survivors == 0 || thin(size);
  bool run_path = false, continues = false;
  // A root leaf has no parent to gather siblings under, so it is rewritten alone whatever its
  // size.
  if (!position.stack.empty()) {
    const auto& parent = position.stack.back();
    // A branch with num_keys keys has one more child: with 3 keys the children are 0 to 3, and
    // only child 3 has no next one.
    const bool next_child = parent.child + 1 <= parent.num_keys;
    if (is_thin) {
      run_path = true;
      // On the parent's last child the run cannot grow, so it is written at once.
      continues = next_child;
    } else if (end.run) {
      // A leaf that keeps enough joins the open run; one whose survivors fill a page ends it.
      run_path = true;
      continues = next_child && survivors <= MAX_PAIRS && size <= page_size_;
    }
  }
  auto k = last_key(*position.leaf);
  if (!k.ok()) return poison(end, std::move(k).error());
  if (!run_path) {
    KQ_TRY(rewrite_single_leaf(end, survivors, size));
    return Leave{Leave::Kind::SeekAfter, std::move(k).value()};
  }
  const std::vector<uint32_t> removed = std::move(end.removed_indexes);
  // A moved-from vector has no guaranteed content, and seek insists that this one is empty.
  end.removed_indexes.clear();
  const auto& parent = position.stack.back();
  if (!end.run) {
    end.run.emplace();
    // The run starts as an empty range at this child; next_child moves past it below.
    end.run->first_child = end.run->next_child = parent.child;
    end.run->parent = parent.branch.page;
  }
  // finish_run replaces one unbroken range of children, so a gap or a change of parent would drop
  // or misplace leaves.
  VEXD_CHECK(end.run->parent == parent.branch.page && end.run->next_child == parent.child,
             "a leaf run takes the next child of its parent");
  end.run->next_child = parent.child + 1;
  end.run->removed += r;
  collect(*end.run, leaf, removed, false);
  if (continues) return Leave{Leave::Kind::RunContinues, {}};
  KQ_TRY(finish_run(end));
  return Leave{Leave::Kind::SeekAfter, std::move(k).value()};
}

// Only a root leaf can get here empty or thin, since leave_leaf sends such leaves under a parent
// into a run. A leaf with a parent arrives only when it keeps enough and no run is open.
template <class K, class V>
Status RemovalCursor<K, V>::rewrite_single_leaf(LiveEnd& end, uint64_t survivors, uint64_t size) {
  const std::vector<uint32_t> removed = std::move(end.removed_indexes);
  end.removed_indexes.clear();
  CursorPosition position = std::move(*end.position);
  end.position.reset();
  VEXD_CHECK(tree_.root_.has_value(), "delete requires a root");
  VEXD_CHECK(removed.back() < position.num_pairs, "removed index beyond the leaf");
  const CachedPage leaf = std::move(*position.leaf);
  // Wrapped in a lambda so that any early return inside ends in the one poison call below.
  auto applied = [&]() -> Status {
    // The length is unsigned, so the check must come before the subtraction, which would otherwise
    // wrap round.
    if (tree_.root_->length < removed.size())
      return StorageError::corrupted("Btree length is smaller than the entries removed from it");
    std::optional<DeletionResult> result;
    if (survivors == 0) {
      result = DeletionResult::deleted_leaf();
    } else if (thin(size)) {
      result = DeletionResult::partial_leaf(leaf, removed);
    } else {
      LeafBuilder builder(KW, VW, survivors);
      builder.push_all_except(LeafAccessor(leaf.memory(), KW, VW), removed);
      KQ_TRY_ASSIGN(WritablePage page, builder.build(tree_.allocator_, tree_.tracker_.get()));
      result = DeletionResult::subtree(page.page);
    }
    tree_.free_or_defer(leaf.page);
    KQ_TRY_ASSIGN(DeletionResult top, carry_up(position.stack, std::move(*result)));
    return tree_.apply_deletion_result(std::move(top), tree_.root_->length - removed.size());
  }();
  if (!applied.ok()) return poison(end, std::move(applied).error());
  return {};
}

// Packs the run's survivors into new leaves, rebuilds the parent around them and carries the
// outcome up to the root. The position must still lie under the run's parent, and it is consumed;
// without an open run nothing happens.
template <class K, class V>
Status RemovalCursor<K, V>::finish_run(LiveEnd& end) {
  if (end.poisoned) return StorageError::previous_io();
  if (!end.run) return {};
  LeafRun run = std::move(*end.run);
  end.run.reset();
  VEXD_CHECK(end.position.has_value(), "open run requires a position");
  CursorPosition position = std::move(*end.position);
  end.position.reset();
  VEXD_CHECK(!position.stack.empty() && position.stack.back().branch.page == run.parent,
             "leaf runs require a parent branch");
  VEXD_CHECK(run.first_child < run.next_child, "assertion failed: !replaced_children.is_empty()");
  VEXD_CHECK(tree_.root_.has_value(), "replace requires a root");
  // The parent is rebuilt here, so it leaves the path; carry_up repairs only the branches above
  // it.
  CursorPosition::Level parent = std::move(position.stack.back());
  position.stack.pop_back();
  VEXD_CHECK(run.next_child <= parent.num_keys + 1, "assertion failed: replaced_children.end <= old_children");
  const BranchAccessor branch(parent.branch.memory(), KW);
  CachedPage neighbour_page;  // its bytes back the run's entries until the leaves are built

  auto written = [&]() -> Status {
    if (tree_.root_->length < run.removed)
      return StorageError::corrupted("Btree length is smaller than the entries removed from it");
    // Thin survivors take in the left neighbour, or the right one when the run starts at the
    // first child; a neighbour holding one pair of a page or more stays as it is.
    if (!run.entries.empty() && thin(leaf_size(run.entries.size(), run.bytes.size()))) {
      // A run over children [2, 4) takes in child 1; a run over [0, 2) takes in child 2.
      const bool left = run.first_child > 0;
      const uint32_t neighbour = left ? run.first_child - 1 : run.next_child;
      // A run that covers the parent's whole child range has no neighbour, and its survivors stay
      // as thin as they are.
      if (neighbour <= parent.num_keys) {
        KQ_TRY_ASSIGN(neighbour_page, manager_.get_page(branch.child_page(neighbour)));
        KQ_TRY_ASSIGN(LeafAccessor nl, LeafAccessor::open(neighbour_page.memory(), KW, VW, neighbour_page.page));
        if (!nl.fully_valid()) return leaf_damaged(neighbour_page.page);
        if (!(nl.num_pairs() == 1 && *nl.total_length() >= page_size_)) {
          collect(run, nl, {}, left);
          if (left) {
            // Widening the range makes the neighbour one of the replaced children, released at the
            // end. The removed count stays, as all its pairs survive.
            --run.first_child;
          } else {
            ++run.next_child;
          }
        }
      }
    }
    // First-fit groups of at most 65535 pairs and a page each (an entry too large for a page
    // gets a group of its own).
    const auto& entries = run.entries;
    auto entry_bytes = [&](size_t i) { return uint64_t{entries[i].value_end - entries[i].key_start}; };
    std::vector<std::pair<size_t, size_t>> groups;
    size_t start = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t count = i - start;
      // Entries of 1800 bytes go two to a 4096-byte page, since a third would bring the group
      // above 5400. The count test lets an entry of any size open a group.
      if (count > 0 && (count + 1 >= 0x10000 || leaf_size(count + 1, bytes + entry_bytes(i)) > page_size_)) {
        groups.emplace_back(start, i);
        start = i;
        bytes = 0;
      }
      bytes += entry_bytes(i);
    }
    if (start < entries.size()) groups.emplace_back(start, entries.size());
    auto group_builder = [&](size_t begin, size_t end_index) {
      LeafBuilder builder(KW, VW, end_index - begin);
      for (size_t i = begin; i < end_index; ++i) {
        const auto& e = entries[i];
        builder.push({run.bytes.data() + e.key_start, e.key_end - e.key_start},
                     {run.bytes.data() + e.value_start, e.value_end - e.value_start});
      }
      return builder;
    };
    auto key_of = [&](size_t i) {
      return std::vector<uint8_t>(run.bytes.begin() + entries[i].key_start, run.bytes.begin() + entries[i].key_end);
    };
    std::vector<std::pair<PageNumber, std::vector<uint8_t>>> fresh;
    size_t whole = groups.size();
    // A thin last group is joined with the one before it and the two are divided anew, so the run
    // does not end in a nearly empty leaf. A single group has no partner and is written as it is.
    const bool split_last = groups.size() >= 2 &&
                            thin(group_builder(groups.back().first, groups.back().second).required_bytes());
    if (split_last) whole -= 2;
    for (size_t g = 0; g < whole; ++g) {
      KQ_TRY_ASSIGN(WritablePage page,
                    group_builder(groups[g].first, groups[g].second).build(tree_.allocator_, tree_.tracker_.get()));
      // The last key of a leaf serves as its separator in the parent.
      fresh.emplace_back(page.page, key_of(groups[g].second - 1));
    }
    if (split_last) {
      const size_t begin = groups[groups.size() - 2].first, end_index = groups.back().second;
      KQ_TRY_ASSIGN(SplitPages split,
                    group_builder(begin, end_index).build_split(tree_.allocator_, tree_.tracker_.get()));
      fresh.emplace_back(split.first.page, std::move(split.separator));
      fresh.emplace_back(split.second.page, key_of(end_index - 1));
    }
    // The parent's children: those before the run, the new leaves, those after it.
    struct Child {
      PageNumber page;
      u128 checksum;
      // A view into the old parent or into `fresh`, so both must stay unchanged until the new
      // branch is built.
      std::span<const uint8_t> key;
    };
    std::vector<Child> children;
    for (uint32_t i = 0; i < run.first_child; ++i) {
      auto k = branch.key(i);
      if (!k) return corrupted_page(parent.branch.page, "Branch key lies beyond the page");
      children.push_back({branch.child_page(i), branch.child_checksum(i), *k});
    }
    for (const auto& [page, key] : fresh) children.push_back({page, DEFERRED_CHECKSUM, key});
    for (uint32_t i = run.next_child; i <= parent.num_keys; ++i) {
      std::span<const uint8_t> key;
      // The last child of a branch has no key after it, so its key stays empty; the builder loop
      // below never pushes the final one.
      if (i < parent.num_keys) {
        auto k = branch.key(i);
        if (!k) return corrupted_page(parent.branch.page, "Branch key lies beyond the page");
        key = *k;
      }
      children.push_back({branch.child_page(i), branch.child_checksum(i), key});
    }
    // Stands if no child is left at all: the parent vanishes too, and the level above is told of a
    // deleted child.
    DeletionResult result = DeletionResult::deleted_leaf();
    if (!children.empty()) {
      BranchBuilder builder(KW, children.size());
      for (size_t i = 0; i < children.size(); ++i) {
        builder.push_child(children[i].page, children[i].checksum);
        // One key fewer than children: with 5 children, a run over [1, 4) packed into one leaf
        // gives 3 children and 2 keys.
        if (i + 1 < children.size()) builder.push_key(children[i].key);
      }
      KQ_TRY_ASSIGN(result, builder.to_deletion_result(page_size_, tree_.allocator_, tree_.tracker_.get()));
    }
    KQ_TRY_ASSIGN(DeletionResult top, carry_up(position.stack, std::move(result)));
    return tree_.apply_deletion_result(std::move(top), tree_.root_->length - run.removed);
  }();
  if (!written.ok()) return poison(end, std::move(written).error());
  std::vector<PageNumber> replaced;
  // The page numbers are read from the old parent, so they are collected before it is let go.
  for (uint32_t i = run.first_child; i < run.next_child; ++i) replaced.push_back(branch.child_page(i));
  const PageNumber parent_page = parent.branch.page;
  // Drops the cursor's own reference before the page is released; `branch` must not be read from
  // here on.
  parent = CursorPosition::Level{};
  tree_.free_or_defer(parent_page);
  for (PageNumber p : replaced) tree_.free_or_defer(p);
  return {};
}

// ---- finishing ----

template <class K, class V>
Status RemovalCursor<K, V>::finish_ends() {
  // The back end stays parked at the end bound: only the front can have pending work.
  if (poisoned_) return StorageError::previous_io();
  KQ_TRY(tree_.guard_->check_poisoned());
  // An end still parked at a bound has recorded nothing.
  if (!std::holds_alternative<LiveEnd>(front_)) return {};
  LiveEnd& end = std::get<LiveEnd>(front_);
  // Errors are gathered here instead of returned at once, so that the flush and the parking below
  // happen in every case.
  Status result;
  if (end.poisoned) {
    result = StorageError::previous_io();
  } else {
    // The leaf may be left half scanned: pairs from the index onwards count as survivors.
    if (end.position && !end.removed_indexes.empty()) {
      auto left = leave_leaf(end);
      if (!left.ok()) result = std::move(left).error();
    }
    // Closes a run that leave_leaf left open, or one whose cursor had already stepped to the next
    // leaf; otherwise it does nothing.
    if (result.ok()) result = finish_run(end);
  }
  if (end.poisoned) poisoned_ = true;
  tree_.flush_freed_pages();
  RangeBound bound = RangeBound::unbounded();
  if (end.position && !end.poisoned) {
    const CursorPosition& p = *end.position;
    const LeafAccessor leaf(p.leaf->memory(), KW, VW);
    // With keys 10, 20, 30, index 1 parks at included 20 and index 3 at excluded 30. After a
    // rewrite there is no position, and the bound stays unbounded.
    if (auto k = leaf.key(p.index < p.num_pairs ? p.index : p.num_pairs - 1))
      bound = p.index < p.num_pairs ? RangeBound::included(*k) : RangeBound::excluded(*k);
  }
  // Destroys the live end and its hold on the leaf, so `end` must not be used after this.
  front_ = std::move(bound);
  settled_ = false;
  return result;
}

// The member bodies live in this source file, so other files can link only the key and value pairs
// that VEXD_TREE_INSTANCES lists.
#define VEXD_INSTANTIATE_REMOVAL_CURSOR(K, V) template class RemovalCursor<K, V>;
VEXD_TREE_INSTANCES(VEXD_INSTANTIATE_REMOVAL_CURSOR)

}  // namespace vexd
