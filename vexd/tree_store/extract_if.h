// Removal while iterating: each step finds the next entry of the range with the removal
// cursor, asks the predicate whether to remove it, and yields a removed entry as its guards.
// The cursor's pending work is applied exactly once: when the walk ends, when a step fails,
// or when the iterator is dropped early. A drop whose finishing fails poisons the write
// transaction, so a half-removed tree is never committed.
#pragma once

#include <functional>

#include "vexd/tree_store/btree_cursor.h"

namespace vexd {

template <class K, class V>
class ExtractIf {
 public:
  // Key and value of an entry of the range; true removes it.
  using Predicate = std::function<bool(std::span<const uint8_t> key, std::span<const uint8_t> value)>;

  ExtractIf(MutableBtree<K, V>& tree, RangeBound start, RangeBound end, Predicate predicate)
      : cursor_(tree, std::move(start), std::move(end)), predicate_(std::move(predicate)), tree_(tree) {}
  ExtractIf(const ExtractIf&) = delete;
  ExtractIf& operator=(const ExtractIf&) = delete;
  ~ExtractIf();

  // The next removed entry; none when the walk is over (then forever). After an error was
  // yielded every later step answers PreviousIo.
  Result<std::optional<EntryGuards>> next();

 private:
  enum class State { Running, Done, Failed };
  StorageError fail(StorageError error);

  RemovalCursor<K, V> cursor_;
  Predicate predicate_;
  MutableBtree<K, V>& tree_;
  bool predicate_running_ = false;
  State state_ = State::Running;
};

}  // namespace vexd
