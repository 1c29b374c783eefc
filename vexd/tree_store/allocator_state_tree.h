// The page store's two seams to the "allocator_state" system table, served by its tree:
// reservation of the records through an insert, and the validity check through a lookup.
#pragma once

#include <utility>

#include "vexd/tree_store/btree.h"
#include "vexd/tree_store/btree_mutator.h"

namespace vexd {

class AllocatorStateTreeInserter final : public AllocatorStateInserter {
 public:
  explicit AllocatorStateTreeInserter(AllocatorStateBtree& tree) : tree_(tree) {}
  Status insert(const AllocatorStateKey& key, std::span<const uint8_t> value) override {
    const auto bytes = key.to_bytes();
    KQ_TRY_ASSIGN(std::optional<AccessGuard> old, tree_.insert(bytes, value));
    return {};
  }

 private:
  AllocatorStateBtree& tree_;
};

class AllocatorStateTreeReader final : public AllocatorStateReader {
 public:
  explicit AllocatorStateTreeReader(Btree<AllocatorStateKeyType, BytesType> tree) : tree_(std::move(tree)) {}
  Result<std::optional<std::vector<uint8_t>>> get(const AllocatorStateKey& key) override {
    const auto bytes = key.to_bytes();
    KQ_TRY_ASSIGN(std::optional<AccessGuard> found, tree_.get(bytes));
    if (!found) return std::optional<std::vector<uint8_t>>();
    const auto value = found->value();
    return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(value.begin(), value.end()));
  }

 private:
  Btree<AllocatorStateKeyType, BytesType> tree_;
};

}  // namespace vexd
