// The removal cursor: walks one tree of the running write transaction in ascending key order
// from a start bound to an end bound and removes the entry under it on request. A removal is
// only recorded: the removed key and value are handed out as guards that keep the old leaf
// page alive, and a leaf's recorded removals are applied in one rewrite when the cursor
// leaves the leaf or is finished. Leaves that become empty or thin one after another under
// the same parent are gathered into a leaf run and written together as few packed leaves.
//
// The cursor edits the tree through its MutableBtree handle (root, allocation context, the
// release of replaced pages), copy-on-write as every deletion: leaves are rebuilt, never
// edited in place, so no page a guard refers to changes.
//
// A rewrite that fails part-way may leave the tree half rewritten: the cursor is then
// poisoned (every later call answers PreviousIo) and so is the write transaction, which can
// only be aborted. A read error while moving between leaves with nothing pending is answered
// without poisoning.
#pragma once

#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "vexd/tree_store/btree_cursor_range.h"
#include "vexd/tree_store/btree_mutator.h"

namespace vexd {

template <class K, class V>
class RemovalCursor {
 public:
  // The scan covers the keys within the bounds; the front end starts parked at the start
  // bound, the back end stays parked at the end bound.
  RemovalCursor(MutableBtree<K, V>& tree, RangeBound start, RangeBound end);
  RemovalCursor(const RemovalCursor&) = delete;
  RemovalCursor& operator=(const RemovalCursor&) = delete;

  // The entry under the front end, none once the scan is exhausted. The page reference stays
  // valid on its own.
  Result<std::optional<CursorEntry>> peek_settled();
  // Records the removal of the entry under the front end and hands it out; none once the scan
  // is exhausted.
  Result<std::optional<EntryGuards>> record_removal();
  // Steps past the entry under the front end, keeping it.
  Result<bool> keep();
  // Applies all pending work and parks both ends; afterwards the cursor is only dropped.
  Status finish_ends();
  bool poisoned() const { return poisoned_; }

 private:
  using Path = CursorPath<K, V>;
  static constexpr uint32_t KW = K::width;
  static constexpr uint32_t VW = V::width;

  // Survivors of the leaves a run replaces, their bytes copied out.
  struct LeafRun {
    struct Entry {
      size_t key_start, key_end, value_start, value_end;
    };
    std::deque<Entry> entries;
    std::vector<uint8_t> bytes;
    uint32_t first_child = 0;  // the run replaces children [first_child, next_child)
    uint32_t next_child = 0;
    uint64_t removed = 0;
    PageNumber parent;
  };
  struct LiveEnd {
    std::vector<uint32_t> removed_indexes;  // ascending, below position->index
    std::optional<CursorPosition> position;
    std::optional<LeafRun> run;
    bool poisoned = false;
  };
  // What leaving a leaf asks of the end.
  struct Leave {
    enum class Kind { Step, SeekAfter, RunContinues } kind;
    std::vector<uint8_t> key;  // SeekAfter
  };

  Result<bool> settle();
  Status make_live();
  Result<bool> settle_end(LiveEnd& end);
  Status seek(LiveEnd& end, SeekTarget target);
  Result<Leave> leave_leaf(LiveEnd& end);
  Status finish_run(LiveEnd& end);
  Status rewrite_single_leaf(LiveEnd& end, uint64_t survivors, uint64_t size);
  Result<DeletionResult> carry_up(std::vector<CursorPosition::Level>& path, DeletionResult result);
  // Copies the leaf's entries except the removed ones into the run (the leaf is fully valid).
  void collect(LeafRun& run, const LeafAccessor& leaf, std::span<const uint32_t> removed, bool in_front);
  StorageError poison(LiveEnd& end, StorageError error);
  uint64_t leaf_size(uint64_t pairs, uint64_t bytes) const {
    return 4 + uint64_t{offset_bytes(KW) + offset_bytes(VW)} * pairs + bytes;
  }
  bool thin(uint64_t size) const { return size < page_size_ / 3; }
  Result<std::vector<uint8_t>> last_key(const CachedPage& leaf) const;

  MutableBtree<K, V>& tree_;
  PageManager& manager_;
  const uint32_t page_size_;
  std::variant<RangeBound, LiveEnd> front_;
  RangeBound end_;
  bool poisoned_ = false;
  bool settled_ = false;
};

}  // namespace vexd
