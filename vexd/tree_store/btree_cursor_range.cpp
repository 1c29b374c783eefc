// The range cursor: descent, leaf moves, the meeting of the two ends and the bound test.
#include "vexd/tree_store/btree_cursor_range.h"

#include "vexd/assert.h"

namespace vexd {
namespace {

StorageError unknown_page(PageNumber page) { return corrupted_page(page, "Not a leaf or branch page"); }

StorageError unequal_depths() { return StorageError::corrupted("Btree leaves lie at unequal depths"); }

StorageError keys_out_of_order(PageNumber page) {
  return corrupted_page(page, "Keys do not ascend from the previous leaf");
}

}  // namespace

// ---- CursorPath ----

template <class K, class V>
std::optional<uint32_t> CursorPath<K, V>::bound_position(const LeafAccessor& leaf, SeekTarget target) {
  // An index marks a place between entries, from 0 to num_pairs: a front end reads the entry at
  // it, a back end the one before it.
  switch (target.kind) {
    case SeekTarget::Kind::First:
      return 0;
    case SeekTarget::Kind::End:
      return leaf.num_pairs();
    case SeekTarget::Kind::AtOrAfter:
    case SeekTarget::Kind::After: {
      auto found = leaf.find_key(target.key, KeyOrder<K>{});
      if (!found) return std::nullopt;
      // Only After steps over an exact match. With keys 10, 20 and 30, a target of 20 gives 1 for
      // AtOrAfter and 2 for After, while 25 gives 2 for both.
      return found->first + (found->second && target.kind == SeekTarget::Kind::After ? 1 : 0);
    }
  }
  VEXD_FAIL("unknown seek target");
}

// Follows one child per branch down to a leaf and keeps each branch page on the stack, so that
// advance_leaf can climb back without fetching it again. An error leaves the position half built.
template <class K, class V>
Status CursorPath<K, V>::descend(PageManager& manager, PageNumber root, bool read_hint, CursorPosition& position,
                                 SeekTarget target) {
  position.stack.clear();
  KQ_TRY_ASSIGN(CachedPage page, manager.get_page(root, read_hint));
  for (;;) {
    const auto bytes = page.memory();
    if (bytes.empty()) return unknown_page(page.page);
    if (bytes[0] == LEAF) {
      prefetch_page(bytes);
      KQ_TRY_ASSIGN(LeafAccessor leaf, LeafAccessor::open(bytes, K::width, V::width, page.page));
      auto index = bound_position(leaf, target);
      if (!index) return corrupted_page(page.page, "Leaf key lies beyond the page");
      position.index = *index;
      position.num_pairs = leaf.num_pairs();
      position.leaf = std::move(page);
      return {};
    }
    if (bytes[0] != BRANCH) return unknown_page(page.page);
    KQ_TRY_ASSIGN(BranchAccessor branch, BranchAccessor::open(bytes, K::width, page.page));
    const uint32_t k = branch.num_keys();
    uint32_t c = 0;
    if (target.kind == SeekTarget::Kind::End) {
      // A branch with k keys has k + 1 children, so index k is the last one.
      c = k;
    } else if (target.kind != SeekTarget::Kind::First) {
      auto slot = branch.child_for_key(target.key, KeyOrder<K>{});
      if (!slot) return corrupted_page(page.page, "Branch key lies beyond the page");
      c = *slot;
    }
    if (position.stack.size() >= MAX_DEPTH) return depth_exceeded();
    // Read before the page moves onto the stack, as the accessor works on that page's bytes.
    const PageNumber child = branch.child_page(c);
    position.stack.push_back({std::move(page), c, k});
    KQ_TRY_ASSIGN(CachedPage next, manager.get_page(child, read_hint));
    page = std::move(next);
  }
}

// Climbs to the nearest branch with another child on the wanted side, then goes down the near edge
// of that child. The leaf and index are replaced only once the new leaf has passed its tests; the
// stack changes earlier.
template <class K, class V>
Result<bool> CursorPath<K, V>::advance_leaf(PageManager& manager, bool read_hint, CursorPosition& position,
                                            CursorSide direction) {
  if (!position.leaf) return false;
  const bool forward = direction == CursorSide::Front;
  if (forward ? position.index < position.num_pairs : position.index > 0) return true;
  // The deepest branch with a further child in that direction.
  size_t level = position.stack.size();
  // Going forward from child 3 of a branch with 3 keys, itself child 0 of a root with 2 keys, the
  // lower branch is used up and the loop stops at level 1.
  while (level > 0) {
    const auto& l = position.stack[level - 1];
    if (forward ? l.child < l.num_keys : l.child > 0) break;
    --level;
  }
  // Decided before the stack is touched, so that reaching the end of the tree leaves the position
  // as it was.
  if (level == 0) return false;
  const size_t depth = position.stack.size();
  position.stack.resize(level);
  auto& top = position.stack.back();
  top.child = forward ? top.child + 1 : top.child - 1;
  PageNumber next = BranchAccessor(top.branch.memory(), K::width).child_page(top.child);
  for (;;) {
    KQ_TRY_ASSIGN(CachedPage page, manager.get_page(next, read_hint));
    const auto bytes = page.memory();
    if (bytes.empty()) return unknown_page(page.page);
    if (bytes[0] == BRANCH) {
      KQ_TRY_ASSIGN(BranchAccessor branch, BranchAccessor::open(bytes, K::width, page.page));
      if (position.stack.size() >= MAX_DEPTH) return depth_exceeded();
      const uint32_t k = branch.num_keys();
      const uint32_t c = forward ? 0 : k;
      next = branch.child_page(c);
      position.stack.push_back({std::move(page), c, k});
      continue;
    }
    if (bytes[0] != LEAF) return unknown_page(page.page);
    if (position.stack.size() != depth) return unequal_depths();
    prefetch_page(bytes);
    KQ_TRY_ASSIGN(LeafAccessor leaf, LeafAccessor::open(bytes, K::width, V::width, page.page));
    // The keys of the new leaf lie beyond those of the old one.
    const LeafAccessor old(position.leaf->memory(), K::width, V::width);
    // These are the two keys that face each other across the gap between the leaves; an equal key
    // is refused too. The old leaf must still be in the position here, since its bytes are read.
    auto old_key = old.key(forward ? old.num_pairs() - 1 : 0);
    auto new_key = leaf.key(forward ? 0 : leaf.num_pairs() - 1);
    if (!old_key || !new_key) return corrupted_page(page.page, "Leaf key lies beyond the page");
    const auto order = K::compare(*new_key, *old_key);
    if (forward ? order <= 0 : order >= 0) return keys_out_of_order(page.page);
    position.num_pairs = leaf.num_pairs();
    position.index = forward ? 0 : position.num_pairs;
    position.leaf = std::move(page);
    // A scan that moved on is likely to move again: the leaf after this one is asked for
    // while this one is read.
    const auto& parent = position.stack.back();
    if (forward ? parent.child < parent.num_keys : parent.child > 0)
      manager.prefetch_page(BranchAccessor(parent.branch.memory(), K::width)
                                .child_page(forward ? parent.child + 1 : parent.child - 1),
                            read_hint);
    return true;
  }
}

template <class K, class V>
Result<CursorEntry> CursorPath<K, V>::entry_at(const CursorPosition& position, uint32_t i) {
  const CachedPage& page = *position.leaf;
  const LeafAccessor leaf(page.memory(), K::width, V::width);
  auto k = leaf.key_range(i);
  auto v = leaf.value_range(i);
  if (!k || !v) return corrupted_page(page.page, "Leaf entry lies beyond the page");
  return CursorEntry{page, *k, *v};
}

// ---- RangeCursor ----

template <class K, class V>
RangeCursor<K, V>::RangeCursor(RangeBound start, RangeBound end, std::optional<PageNumber> root,
                               std::shared_ptr<PageManager> manager, bool read_hint)
    : start_(std::move(start)), end_(std::move(end)), manager_(std::move(manager)), read_hint_(read_hint) {
  // A range from 5 to 3 is empty, and so is 5 to 5 unless both bounds include it. Bounds with no
  // stored key between them can still pass here and turn out empty on the first step.
  bool empty = !root.has_value();
  if (!empty && start_.has_key() && end_.has_key()) {
    const auto order = K::compare(start_.key(), end_.key());
    empty = order > 0 || (order == 0 && (start_.kind() == RangeBound::Kind::Excluded ||
                                         end_.kind() == RangeBound::Kind::Excluded));
  }
  if (empty) {
    start_ = RangeBound::unbounded();
    end_ = RangeBound::unbounded();
    return;
  }
  root_ = root;
  front_slot_ = back_slot_ = Slot::Uninitialized;
}

// Also puts the unchecked marks back to values that no index satisfies, so the inline step falls
// through to the checked one, which finds the slots Finished.
template <class K, class V>
void RangeCursor<K, V>::close() {
  root_.reset();
  front_free_ = 0;
  back_free_ = UINT32_MAX;
  front_ = CursorPosition{};
  back_ = CursorPosition{};
  front_slot_ = back_slot_ = Slot::Finished;
}

// The near bound needs no test, since the end's descent started at it and its steps lead away from
// it.
template <class K, class V>
bool RangeCursor<K, V>::contains(std::span<const uint8_t> key, CursorSide side) const {
  if (side == CursorSide::Front) {
    if (!end_.has_key()) return true;
    const auto order = K::compare(key, end_.key());
    return end_.kind() == RangeBound::Kind::Included ? order <= 0 : order < 0;
  }
  if (!start_.has_key()) return true;
  const auto order = K::compare(key, start_.key());
  return start_.kind() == RangeBound::Kind::Included ? order >= 0 : order > 0;
}

// The order is fixed: descend on the end's first step, bring a used-up front to its next leaf, see
// whether the ends have met, and only then take an entry.
template <class K, class V>
auto RangeCursor<K, V>::advance(CursorSide side) -> Result<std::optional<Ranges>> {
  const bool front = side == CursorSide::Front;
  Slot& slot = front ? front_slot_ : back_slot_;
  CursorPosition& self = front ? front_ : back_;
  auto finished = [this]() -> Result<std::optional<Ranges>> {
    close();
    return std::optional<Ranges>();
  };
  if (slot == Slot::Uninitialized) {
    VEXD_CHECK(root_.has_value(), "range cursor must have a root");
    SeekTarget target;
    const RangeBound& bound = front ? start_ : end_;
    // With 10 and 20 both included, the front seeks the first key >= 10 and the back the first key
    // > 20, because the back yields the entry before its index. Excluding a bound swaps the kind
    // of seek.
    switch (bound.kind()) {
      case RangeBound::Kind::Included:
        target = front ? SeekTarget::at_or_after(bound.key()) : SeekTarget::after(bound.key());
        break;
      case RangeBound::Kind::Excluded:
        target = front ? SeekTarget::after(bound.key()) : SeekTarget::at_or_after(bound.key());
        break;
      case RangeBound::Kind::Unbounded:
        target = front ? SeekTarget::first() : SeekTarget::end();
        break;
    }
    // Filled apart from the cursor, so that a failed descent leaves the slot Uninitialized and the
    // next step descends again.
    CursorPosition fresh;
    KQ_TRY(Path::descend(*manager_, *root_, read_hint_, fresh, target));
    self = std::move(fresh);
    slot = Slot::Positioned;
    // Both ends now move: every step of either is checked against the other.
    front_free_ = 0;
    back_free_ = UINT32_MAX;
  }
  if (slot == Slot::Finished) return std::optional<Ranges>();

  // A used-up front moves to the next leaf first, so that two ends on one leaf are compared
  // by their indexes.
  if (front_slot_ == Slot::Positioned && back_slot_ == Slot::Positioned && front_.index == front_.num_pairs) {
    // Say the front has used up leaf A and the back stands at index 0 of the next leaf B. Without
    // this move the two would still count as apart, and the next step would yield an entry beyond
    // the other end. With no further leaf the front stays put and the tests below end the range.
    KQ_TRY_ASSIGN(bool moved, Path::advance_leaf(*manager_, read_hint_, front_, CursorSide::Front));
    (void)moved;
  }

  // Have the ends met?
  if (front_slot_ == Slot::Finished) return finished();
  if (front_slot_ == Slot::Uninitialized) {
    if (back_slot_ == Slot::Finished) return finished();
  } else if (back_slot_ == Slot::Finished) {
    return finished();
  } else if (back_slot_ == Slot::Positioned) {
    if (front_.leaf->page == back_.leaf->page) {
      // What is left on a shared leaf runs from the front index up to, but not including, the back
      // index: 2 and 3 leave entry 2, 3 and 3 leave nothing.
      if (front_.index >= back_.index) return finished();
    } else {
      if (front_.stack.size() != back_.stack.size()) return unequal_depths();
      // The first level where the paths take different children gives the order of the leaves:
      // paths 0, 4 and 1, 0 part at the root, where 0 < 1 puts the front first.
      size_t level = 0;
      while (level < front_.stack.size() && front_.stack[level].child == back_.stack[level].child) ++level;
      VEXD_CHECK(level < front_.stack.size(), "distinct cursor pages must diverge in their branch path");
      if (front_.stack[level].child > back_.stack[level].child) return finished();
    }
  }

  VEXD_CHECK(slot == Slot::Positioned, "cursor must be active");
  VEXD_CHECK(self.leaf.has_value(), "cursor must be positioned");
  // Most steps stay inside the leaf: the move to the next leaf is the exception.
  bool has_entry = front ? self.index < self.num_pairs : self.index > 0;
  if (!has_entry) {
    // The meeting test need not be repeated after this move: with both ends placed only the back
    // gets here, and the front then still has an unread entry in an earlier leaf.
    KQ_TRY_ASSIGN(has_entry, Path::advance_leaf(*manager_, read_hint_, self, side));
    if (!has_entry) return finished();
  }
  const uint32_t i = front ? self.index++ : --self.index;
  const LeafAccessor leaf(self.leaf->memory(), K::width, V::width);
  const auto k = leaf.key_range(i);
  const auto v = leaf.value_range(i);
  if (!k || !v) return entry_damaged(self);

  // While the other end has not descended, the key is tested against its bound; once it has,
  // the meeting test above stops at it.
  const Slot other = front ? back_slot_ : front_slot_;
  if (other == Slot::Uninitialized && !contains(self.leaf->memory().subspan(k->start, k->len()), side))
    return finished();
  return std::optional<Ranges>(Ranges{*k, *v});
}

template <class K, class V>
StorageError RangeCursor<K, V>::entry_damaged(CursorPosition& self) {
  return corrupted_page(self.leaf->page, "Leaf entry lies beyond the page");
}

template <class K, class V>
void RangeCursor<K, V>::free_rest_of_leaf(CursorSide side) {
  // Only while the other end has not descended and the far bound holds every key: then a
  // step yields exactly what the checked step would.
  if (side == CursorSide::Front) {
    // In a leaf of 50 pairs with entry 0 just taken, the inline step yields entries 1 to 49, and
    // the call after that comes back through step_slow for the leaf change.
    if (front_slot_ == Slot::Positioned && back_slot_ == Slot::Uninitialized && !end_.has_key())
      front_free_ = front_.num_pairs;
  } else if (back_slot_ == Slot::Positioned && front_slot_ == Slot::Uninitialized && !start_.has_key()) {
    back_free_ = 0;
  }
}

template <class K, class V>
Result<std::optional<CursorEntry>> RangeCursor<K, V>::next(CursorSide side) {
  KQ_TRY_ASSIGN(std::optional<Ranges> r, advance(side));
  if (!r) return std::optional<CursorEntry>();
  return std::optional<CursorEntry>(CursorEntry{*(side == CursorSide::Front ? front_ : back_).leaf, r->key, r->value});
}

template <class K, class V>
Result<std::optional<EntryView>> RangeCursor<K, V>::step_slow(CursorSide side) {
  if (side == CursorSide::Front) {
    // The mark belongs to the leaf it was set for. As advance may change the leaf or fail, the
    // mark is withdrawn first and set again only after an entry was yielded.
    front_free_ = 0;
  } else {
    back_free_ = UINT32_MAX;
  }
  KQ_TRY_ASSIGN(std::optional<Ranges> r, advance(side));
  if (!r) return std::optional<EntryView>();
  free_rest_of_leaf(side);
  const auto bytes = (side == CursorSide::Front ? front_ : back_).leaf->memory();
  return std::optional<EntryView>(
      EntryView{bytes.subspan(r->key.start, r->key.len()), bytes.subspan(r->value.start, r->value.len())});
}

#define VEXD_INSTANTIATE_CURSOR(K, V) \
  template struct CursorPath<K, V>;   \
  template class RangeCursor<K, V>;
// The template bodies live in this source file, so other units can link only against the key and
// value pairs instantiated here; a new pair has to join that list.
VEXD_TREE_INSTANCES(VEXD_INSTANTIATE_CURSOR)

}  // namespace vexd
