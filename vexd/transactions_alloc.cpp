// The allocator-state store of a quick-repair commit: "allocator_state" holds one record per
// region (key 3, region), the region tracker (key 4) and the stamp (key 5, the commit's
// transaction id, u64 LE); see tree_store/page_store/region.h for the key and the records.
#include "vexd/assert.h"
#include "vexd/transactions.h"
#include "vexd/tree_store/allocator_state_tree.h"

namespace vexd {
namespace {

// The records describe the allocators as they stand after the whole store: they are
// serialised only after the reservations and the freed-page store allocated what they need,
// and written in place, which allocates nothing. False when a reserved value is too short or
// the region count changed meanwhile.
Result<bool> fill_reserved_records(PageManager& mem, AllocatorStateBtree& tree, uint32_t reserved_regions) {
  AllocatorStateRecords records = mem.allocator_state_records();
  if (records.regions.size() != reserved_regions) return false;
  auto overwrite = [&](const AllocatorStateKey& key, const std::vector<uint8_t>& bytes) -> Result<bool> {
    const auto k = key.to_bytes();
    KQ_TRY_ASSIGN(std::optional<AccessGuard> found, tree.get(k));
    VEXD_CHECK(found.has_value(), "a reserved allocator-state entry is missing");
    if (found->value().size() < bytes.size()) return false;
    found.reset();
    KQ_TRY(tree.insert_inplace(k, bytes));
    return true;
  };
  for (uint32_t r = 0; r < reserved_regions; ++r) {
    KQ_TRY_ASSIGN(bool fits, overwrite(AllocatorStateKey::region_key(r), records.regions[r]));
    if (!fits) return false;
  }
  return overwrite(AllocatorStateKey::tracker_key(), records.tracker);
}

Status empty_table(AllocatorStateBtree& tree) {
  for (;;) {
    KQ_TRY_ASSIGN(std::optional<EntryGuards> last, tree.last());
    if (!last) return {};
    std::array<uint8_t, AllocatorStateKey::WIDTH> key{};
    const auto stored = last->key.value();
    // Keys of tags 0 to 2 compare equal to the zero key of tag 0.
    if (stored[0] > 2) std::copy(stored.begin(), stored.end(), key.begin());
    last.reset();
    KQ_TRY_ASSIGN(std::optional<AccessGuard> removed, tree.remove(key));
    VEXD_CHECK(removed.has_value(), "the last allocator-state entry cannot be removed");
  }
}

}  // namespace

Status WriteTransaction::write_allocator_state_table(TableTree& system, FreedPageList& freed) {
  VEXD_CHECK(!system.has_pending_updates(), "assertion failed: self.pending_table_updates.is_empty()");
  KQ_TRY_ASSIGN(std::optional<std::vector<uint8_t>> stored, system.get_stored_definition(ALLOCATOR_STATE));
  VEXD_CHECK(!stored.has_value(), "assertion failed: self.tree.get(&name)?.is_none()");
  const TableDefinition empty = TableDefinition::empty_of<AllocatorStateKeyType, BytesType>();
  KQ_TRY_ASSIGN(std::optional<AccessGuard> old, system.tree().insert(name_bytes(ALLOCATOR_STATE), empty.to_bytes()));
  old.reset();

  AllocatorStateBtree tree = system.context().tree<AllocatorStateKeyType, BytesType>(std::nullopt);
  for (;;) {
    AllocatorStateTreeInserter inserter(tree);
    KQ_TRY_ASSIGN(uint32_t regions, mem_->reserve_allocator_state(inserter, transaction_id_));
    KQ_TRY(store_freed_system_pages(system, transaction_id_, freed));
    KQ_TRY_ASSIGN(bool fitted, fill_reserved_records(*mem_, tree, regions));
    if (fitted) break;
    KQ_TRY(empty_table(tree));
  }
  KQ_TRY_ASSIGN(std::optional<BtreeHeader> root, tree.finalize_dirty_checksums());
  TableDefinition definition = empty;
  definition.root = root;
  definition.length = root ? root->length : 0;
  return system.tree().insert_inplace(name_bytes(ALLOCATOR_STATE), definition.to_bytes());
}

}  // namespace vexd
