// Range cursors: the entries of one tree between a start and an end bound, in key order from
// the front (ascending) and from the back (descending), the two ends stepped in any
// interleaving until they meet, each entry yielded once. Generic over the key and value
// traits of vexd/types.h.
//
// An end positions itself on its first step by one descent from the root; after that it steps
// inside its leaf and moves to the adjacent leaf along the stack of branch pages it keeps.
// Entries are not copied: a CursorEntry is a page reference and two byte ranges in the page;
// an EntryView (step) only points into the leaf the cursor holds, for callers that are done
// with an entry before the next step.
//
// Damage met on the way (a page that is neither leaf nor branch, offsets outside a page,
// leaves at unequal depths, keys that do not ascend from one leaf to the next, a path of more
// than 128 branches) is Corrupted. The key order test at each leaf change also bounds a walk
// over a damaged tree whose branches share children: no leaf is visited twice.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vexd/transaction_tracker.h"
#include "vexd/tree_store/btree.h"

namespace vexd {

// One bound of a range, its key in the stored form of the tree's key type.
class RangeBound {
 public:
  enum class Kind : uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };

  static RangeBound included(std::span<const uint8_t> key) { return RangeBound(Kind::Included, key); }
  static RangeBound excluded(std::span<const uint8_t> key) { return RangeBound(Kind::Excluded, key); }
  static RangeBound unbounded() { return RangeBound(Kind::Unbounded, {}); }

  Kind kind() const { return kind_; }
  bool has_key() const { return kind_ != Kind::Unbounded; }
  std::span<const uint8_t> key() const { return key_; }

 private:
  RangeBound(Kind kind, std::span<const uint8_t> key) : kind_(kind), key_(key.begin(), key.end()) {}
  Kind kind_;
  std::vector<uint8_t> key_;
};

// Where a descent goes: the first entry, the position after the last one, the first entry
// whose key is >= the key, or the first whose key is > the key.
struct SeekTarget {
  enum class Kind : uint8_t { First = 0, End = 1, AtOrAfter = 2, After = 3 };
  Kind kind = Kind::First;
  std::span<const uint8_t> key;

  static SeekTarget first() { return {Kind::First, {}}; }
  static SeekTarget end() { return {Kind::End, {}}; }
  static SeekTarget at_or_after(std::span<const uint8_t> key) { return {Kind::AtOrAfter, key}; }
  static SeekTarget after(std::span<const uint8_t> key) { return {Kind::After, key}; }
};

enum class CursorSide : uint8_t { Front, Back };

// One entry a step yields: its leaf page (a reference of its own) and the byte ranges of the
// key and the value in it.
struct CursorEntry {
  CachedPage page;
  ByteRange key_range;
  ByteRange value_range;

  std::span<const uint8_t> key() const { return page.memory().subspan(key_range.start, key_range.len()); }
  std::span<const uint8_t> value() const { return page.memory().subspan(value_range.start, value_range.len()); }
  EntryGuards into_guards() && {
    AccessGuard k = AccessGuard::over_page(page, key_range);
    return EntryGuards{std::move(k), AccessGuard::over_page(std::move(page), value_range)};
  }
};

// One entry a step yields as views into the cursor's leaf: valid until the cursor's next step,
// close, move or destruction.
struct EntryView {
  std::span<const uint8_t> key;
  std::span<const uint8_t> value;
};

// One positioned end: the branch pages from the root to the leaf's parent, each with the child
// taken there, and the leaf. A front end yields entry [index] while index < num_pairs; a back
// end yields entry [index - 1] while index > 0.
struct CursorPosition {
  struct Level {
    CachedPage branch;
    uint32_t child = 0;
    uint32_t num_keys = 0;
  };
  std::vector<Level> stack;
  std::optional<CachedPage> leaf;
  uint32_t index = 0;
  uint32_t num_pairs = 0;
};

// The routines of a descent, shared by the range cursor and the removal cursor.
template <class K, class V>
struct CursorPath {
  // Places the position at the target, starting from the root.
  static Status descend(PageManager& manager, PageNumber root, bool read_hint, CursorPosition& position,
                        SeekTarget target);
  // Moves to the adjacent leaf when the current one is used up in that direction; false when
  // no entry lies that way (the position is then unchanged). After an error the position is
  // partly moved.
  static Result<bool> advance_leaf(PageManager& manager, bool read_hint, CursorPosition& position,
                                   CursorSide direction);
  // The index of the target in a leaf; absent when a key on the way lies outside the page.
  static std::optional<uint32_t> bound_position(const LeafAccessor& leaf, SeekTarget target);
  // The key and value ranges of entry i of the position's leaf.
  static Result<CursorEntry> entry_at(const CursorPosition& position, uint32_t i);
};

template <class K, class V>
class RangeCursor {
 public:
  // Empty (both ends finished, no page read) when the tree has no root, or when the start key
  // lies above the end key, or both are equal and one bound excludes it.
  RangeCursor(RangeBound start, RangeBound end, std::optional<PageNumber> root,
              std::shared_ptr<PageManager> manager, bool read_hint);
  RangeCursor(RangeCursor&&) noexcept = default;
  RangeCursor& operator=(RangeCursor&&) noexcept = default;

  // The next entry from that end; none once the range is exhausted from either end.
  Result<std::optional<CursorEntry>> next(CursorSide side);
  // The same step without a page reference of the entry's own. A step inside the leaf of an
  // end whose far side is unbounded and whose other end has not moved is checked here inline.
  Result<std::optional<EntryView>> step(CursorSide side) {
    if (side == CursorSide::Front ? front_.index < front_free_ : back_.index > back_free_) {
      CursorPosition& self = side == CursorSide::Front ? front_ : back_;
      const uint32_t i = side == CursorSide::Front ? self.index++ : --self.index;
      const LeafAccessor leaf(self.leaf->memory(), K::width, V::width);
      const auto k = leaf.key_range(i);
      const auto v = leaf.value_range(i);
      if (k && v) {
        const auto bytes = self.leaf->memory();
        return std::optional<EntryView>(
            EntryView{bytes.subspan(k->start, k->len()), bytes.subspan(v->start, v->len())});
      }
      return entry_damaged(self);
    }
    return step_slow(side);
  }
  // Forgets the root and both positions: every later step yields nothing.
  void close();

  const RangeBound& start_bound() const { return start_; }
  const RangeBound& end_bound() const { return end_; }

 private:
  enum class Slot : uint8_t { Uninitialized, Positioned, Finished };
  using Path = CursorPath<K, V>;
  struct Ranges {
    ByteRange key, value;
  };
  // Whether the key satisfies the bound opposite to the end that yielded it.
  bool contains(std::span<const uint8_t> key, CursorSide side) const;
  // One step of that end: the ranges of the entry in its leaf, none once the range is
  // exhausted (the cursor is then closed).
  Result<std::optional<Ranges>> advance(CursorSide side);
  Result<std::optional<EntryView>> step_slow(CursorSide side);
  StorageError entry_damaged(CursorPosition& self);
  // After a checked step of that end: lets the inline step take the rest of its leaf when no
  // entry of it can fail the bound or meet the other end.
  void free_rest_of_leaf(CursorSide side);

  RangeBound start_, end_;
  Slot front_slot_ = Slot::Finished, back_slot_ = Slot::Finished;
  CursorPosition front_, back_;
  // The front yields [index] unchecked while index < front_free_; the back yields
  // [index - 1] unchecked while index > back_free_.
  uint32_t front_free_ = 0, back_free_ = UINT32_MAX;
  std::optional<PageNumber> root_;
  std::shared_ptr<PageManager> manager_;
  bool read_hint_ = false;
};

// A range that also keeps its transaction alive while it lives.
template <class K, class V>
class TableRange {
 public:
  // Reads the root page first (as a Btree handle does); its read error is returned.
  static Result<TableRange> open(const std::optional<BtreeHeader>& root, std::shared_ptr<TransactionGuard> guard,
                                 std::shared_ptr<PageManager> manager, RangeBound start, RangeBound end) {
    KQ_TRY_ASSIGN(auto tree, (Btree<K, V>::make(root, guard, manager)));
    return tree.range(std::move(start), std::move(end));
  }
  TableRange(RangeCursor<K, V> cursor, std::shared_ptr<TransactionGuard> guard)
      : cursor_(std::move(cursor)), guard_(std::move(guard)) {}

  Result<std::optional<CursorEntry>> next(CursorSide side) { return cursor_.next(side); }
  Result<std::optional<EntryView>> step(CursorSide side) { return cursor_.step(side); }
  RangeCursor<K, V>& cursor() { return cursor_; }

 private:
  RangeCursor<K, V> cursor_;
  std::shared_ptr<TransactionGuard> guard_;
};

// The ranges the database and ISAM layers open: over a record table (8-byte record ids),
// an index table (byte-string keys to record ids) and a freed-page table.
using RecordRange = TableRange<U64Type, BytesType>;
using IndexRange = TableRange<BytesType, U64Type>;
using FreedRange = TableRange<TransactionIdWithPaginationType, PageListType>;

template <class K, class V>
TableRange<K, V> Btree<K, V>::range(RangeBound start, RangeBound end) const {
  std::optional<PageNumber> root;
  if (root_) root = root_->root;
  return TableRange<K, V>(RangeCursor<K, V>(std::move(start), std::move(end), root, manager_, read_hint_), guard_);
}

}  // namespace vexd
