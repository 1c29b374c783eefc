/*
 * Walks a removal cursor over a range and asks the predicate about one entry at a time, looping
 * past kept entries until one is removed or the range ends. The state moves from Running to Done
 * or Failed once the cursor's ends are finished, which keeps the step, failure and destructor
 * paths from finishing them twice.
 */
#include "vexd/tree_store/extract_if.h"

#include "vexd/assert.h"

namespace vexd {

template <class K, class V>
StorageError ExtractIf<K, V>::fail(StorageError error) {
  if (state_ == State::Running) (void)cursor_.finish_ends();  // only the first error is yielded
  state_ = State::Failed;
  return error;
}

template <class K, class V>
Result<std::optional<EntryGuards>> ExtractIf<K, V>::next() {
  if (state_ == State::Done) return std::optional<EntryGuards>();
  if (state_ == State::Failed) return StorageError::previous_io();
  for (;;) {
    auto peeked = cursor_.peek_settled();
    if (!peeked.ok()) return fail(std::move(peeked).error());
    if (!peeked.value()) {
      // The state changes before finish_ends, so the destructor will not call it again even if it
      // fails here.
      state_ = State::Done;
      auto finished = cursor_.finish_ends();
      if (!finished.ok()) {
        state_ = State::Failed;
        return std::move(finished).error();
      }
      return std::optional<EntryGuards>();
    }
    VEXD_CHECK(!predicate_running_, "assertion failed: !self.predicate_running");
    // If the predicate throws or calls next() again, the flag is still set and the check above
    // stops that call.
    predicate_running_ = true;
    const bool remove = predicate_(peeked.value()->key(), peeked.value()->value());
    predicate_running_ = false;
    // The peeked entry is let go before the cursor keeps or removes it, so the spans given to the
    // predicate must not be used after it returns.
    peeked = Result<std::optional<CursorEntry>>(std::optional<CursorEntry>());
    if (!remove) {
      auto kept = cursor_.keep();
      if (!kept.ok()) return fail(std::move(kept).error());
      continue;
    }
    auto removed = cursor_.record_removal();
    if (!removed.ok()) return fail(std::move(removed).error());
    VEXD_CHECK(removed.value().has_value(), "peeked cursor entry must be removable");
    return removed;
  }
}

template <class K, class V>
ExtractIf<K, V>::~ExtractIf() {
  if (state_ != State::Running) return;
  state_ = State::Done;
  auto finished = cursor_.finish_ends();
  // A drop cannot report the failure: the transaction answers it from now on.
  if (!finished.ok()) tree_.poison(finished.error());
}

#define VEXD_INSTANTIATE_EXTRACT_IF(K, V) template class ExtractIf<K, V>;
VEXD_TREE_INSTANCES(VEXD_INSTANTIATE_EXTRACT_IF)

}  // namespace vexd
