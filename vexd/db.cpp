// Database open and close, beginning write transactions, and the restore of persistent
// savepoint records at open.
#include "vexd/db.h"

#include "vexd/assert.h"
#include "vexd/tree_store/allocator_state_tree.h"
#include "vexd/tree_store/btree_iters.h"

namespace vexd {
namespace {

void deferred_close(const std::shared_ptr<TransactionTracker>& tracker, std::shared_ptr<PageManager> mem) {
  Database::close_now(tracker, mem);
}

}  // namespace

Result<std::unique_ptr<Database>, OpenError> Database::open(std::unique_ptr<StorageBackend> backend,
                                                            const DatabaseOptions& options) {
  const PageStoreOptions store{options.page_size, options.region_size, options.cache_size};
  KQ_TRY_ASSIGN(PageManager::Opened opened, PageManager::open(std::move(backend), store));
  std::shared_ptr<PageManager> mem = std::move(opened.manager);
  // Until the tracker exists a failure drops the page store, whose cache closes the backend;
  // nothing more is written.
  bool loaded = false;
  if (mem->used_two_phase_commit()) {
    KQ_TRY_ASSIGN(loaded, load_allocator_state(mem));
  }
  if (!loaded) KQ_TRY(repair(mem, options.repair_callback));
  KQ_TRY(mem->mark_in_use());
  KQ_TRY_ASSIGN(TransactionId latest, mem->get_last_committed_transaction_id());
  auto tracker = std::make_shared<TransactionTracker>(latest, deferred_close);
  std::unique_ptr<Database> db(new Database(std::move(mem), std::move(tracker)));
  // On failure the handle is dropped, which closes the database.
  KQ_TRY(db->restore_savepoints());
  return db;
}

Result<bool> Database::load_allocator_state(const std::shared_ptr<PageManager>& mem) {
  const auto guard = TransactionGuard::untracked();
  const std::optional<BtreeHeader> system_root = mem->get_system_root();
  KQ_TRY_ASSIGN(TableTreeReader system, TableTreeReader::make(system_root, guard, mem));
  auto found = lookup_typed_table<AllocatorStateKeyType, BytesType>(system, ALLOCATOR_STATE);
  if (!found.ok()) return found.error().into_storage_error_unexpected();
  if (!found.value()) return false;
  const std::optional<BtreeHeader> root = found.value()->root;
  using StateTree = Btree<AllocatorStateKeyType, BytesType>;
  {
    KQ_TRY_ASSIGN(StateTree tree, StateTree::make(root, guard, mem));
    AllocatorStateTreeReader reader(std::move(tree));
    KQ_TRY_ASSIGN(bool valid, mem->is_valid_allocator_state(reader));
    if (!valid) return false;
  }
  // The stored state is trusted with every page of the file: a system tree whose checksums do
  // not hold (a damaged file) is repaired instead.
  auto verified = verify_tree_checksums(TableTreeView{system_root, mem});
  if (!verified.ok()) {
    if (verified.error().kind() != StorageError::Kind::Corrupted) return std::move(verified).error();
    return false;
  }
  if (!verified.value()) return false;
  KQ_TRY_ASSIGN(StateTree tree, StateTree::make(root, guard, mem));
  const auto first = AllocatorStateKey::region_key(0).to_bytes();
  const auto last = AllocatorStateKey::region_key(UINT32_MAX).to_bytes();
  std::vector<std::vector<uint8_t>> regions;
  {
    auto range = tree.range(RangeBound::included(first), RangeBound::included(last));
    for (;;) {
      KQ_TRY_ASSIGN(std::optional<CursorEntry> entry, range.next(CursorSide::Front));
      if (!entry) break;
      const auto value = entry->value();
      regions.emplace_back(value.begin(), value.end());
    }
  }
  KQ_TRY_ASSIGN(std::optional<AccessGuard> tracker, tree.get(AllocatorStateKey::tracker_key().to_bytes()));
  // A stored state that lacks a record or does not decode is rebuilt by the repair.
  if (!tracker) return false;
  std::vector<std::span<const uint8_t>> views(regions.begin(), regions.end());
  auto allocators = Allocators::from_records(views, tracker->value(), mem->header().layout());
  if (!allocators.ok()) return false;
  mem->install_allocators(std::move(allocators).value());
  mem->set_recovery_required(false);
  return true;
}

Status Database::restore_savepoints() {
  auto begun = begin_write(false);
  if (!begun.ok()) return std::move(begun).error();
  std::unique_ptr<WriteTransaction> txn = std::move(begun).value();
  KQ_TRY_ASSIGN(std::optional<SavepointId> next, txn->read_next_savepoint_id());
  (void)next;  // this system never creates an engine savepoint
  KQ_TRY_ASSIGN(std::vector<SavepointId> ids, txn->list_persistent_savepoints());
  for (SavepointId id : ids) {
    KQ_TRY_ASSIGN(SerializedSavepoint savepoint, txn->read_persistent_savepoint(id));
    tracker_->load_persistent_savepoint(id, savepoint.transaction_id);
  }
  return txn->abort();
}

Database::~Database() {
  if (!tracker_->defer_close(mem_)) close_now(tracker_, mem_);
  mem_.reset();
  tracker_.reset();
}

void Database::close_now(const std::shared_ptr<TransactionTracker>& tracker, const std::shared_ptr<PageManager>& mem) {
  (void)quick_repair_commit(tracker, mem);
  // A recorded I/O failure leaves recovery_required set: the next open repairs.
  (void)mem->close();
}

Status Database::quick_repair_commit(const std::shared_ptr<TransactionTracker>& tracker,
                                     const std::shared_ptr<PageManager>& mem) {
  KQ_TRY_ASSIGN(std::unique_ptr<WriteTransaction> txn, begin_write(tracker, mem, true));
  txn->set_quick_repair(true);
  txn->set_skip_post_commit(true);
  txn->set_shrink_policy(ShrinkPolicy::Maximum);
  return txn->commit();
}

Result<std::unique_ptr<WriteTransaction>> Database::begin_write(bool allocate_lowest) {
  return begin_write(tracker_, mem_, allocate_lowest, known_tables_);
}

Result<ReadTransaction> Database::begin_read() {
  KQ_TRY(mem_->cache().check_io());
  // From here the read's end gives the id back, also when the begin fails below.
  ReadTransaction read(mem_, tracker_, tracker_->acquire_write_id());
  KQ_TRY(mem_->cache().check_io());
  if (!mem_->allocators_loaded())
    return StorageError::corrupted(
        "Allocator state was discarded by a failed integrity check or commit; reopen the database to repair it");
  read.user_root_ = mem_->get_data_root();
  return read;
}

ReadTransaction::~ReadTransaction() {
  tables_.reset();
  guard_.reset();
  if (!tracker_) return;
  // The tracker lock is released before a parked database is closed: the close begins and
  // commits a write transaction of its own.
  std::shared_ptr<PageManager> parked = tracker_->finish_write(id_);
  if (parked) tracker_->run_deferred_close(tracker_, std::move(parked));
}

Result<std::unique_ptr<WriteTransaction>> Database::begin_write(const std::shared_ptr<TransactionTracker>& tracker,
                                                                const std::shared_ptr<PageManager>& mem,
                                                                bool allocate_lowest,
                                                                std::shared_ptr<KnownTables> known_tables) {
  KQ_TRY(mem->cache().check_io());
  // The guard ends the write again in the tracker when the begin fails below: the id is used up.
  std::shared_ptr<TransactionGuard> guard = TransactionGuard::write(tracker->acquire_write_id(), tracker);
  KQ_TRY(mem->cache().check_io());
  if (!mem->allocators_loaded())
    return StorageError::corrupted(
        "Allocator state was discarded by a failed integrity check or commit; reopen the database to repair it");
  return std::unique_ptr<WriteTransaction>(new WriteTransaction(tracker, mem, std::move(guard), allocate_lowest, std::move(known_tables)));
}

}  // namespace vexd
