// Write transactions: the namespaces, table opens, closes and deletions, abort, rollback and
// the release of a transaction; the savepoint records.
#include "vexd/transactions.h"

#include "vexd/assert.h"
#include "vexd/endian.h"

namespace vexd {

// Members are initialised in declaration order: allocated_ looks into the known_tables parameter
// before known_tables_ moves it away, and begun_user_root_ and transaction_id_ read mem_ and
// guard_ once those are set. Both table trees then share the one allocated_ set but get a
// freed-page list each.
WriteTransaction::WriteTransaction(std::shared_ptr<TransactionTracker> tracker, std::shared_ptr<PageManager> mem,
                                   std::shared_ptr<TransactionGuard> guard, bool allocate_lowest,
                                   std::shared_ptr<KnownTables> known_tables)
    : allocated_(known_tables && known_tables->spare_allocated ? std::move(known_tables->spare_allocated)
                                                               : std::make_shared<ShardedPageSet>()),
      mem_(std::move(mem)),
      tracker_(std::move(tracker)),
      guard_(std::move(guard)),
      known_tables_(std::move(known_tables)),
      begun_user_root_(mem_->get_data_root()),
      transaction_id_(guard_->id()),
      allocate_lowest_(allocate_lowest) {
  AllocationContext user{mem_, allocated_, allocate_lowest, guard_, std::make_shared<FreedPageList>(),
                         PageTracker::new_tracking()};
  // The namespace takes its reference to the list before the context moves into the tree on the
  // next line; afterwards both refer to the same list.
  tables_.freed_pages = user.freed;
  tables_.table_tree = std::make_unique<TableTree>(begun_user_root_, std::move(user));
  if (known_tables_) {
    // Taken whatever happens: a transaction gives them back only when it leaves the root as it
    // found it (release) or commits (those of the committed root).
    if (known_tables_->valid && known_tables_->root == begun_user_root_)
      tables_.table_tree->adopt_known_definitions(std::move(known_tables_->definitions));
    known_tables_->valid = false;
    known_tables_->definitions.clear();
    tables_.table_tree->adopt_spare_update_nodes(std::move(known_tables_->spare_update_nodes));
  }
  AllocationContext system{mem_, allocated_, allocate_lowest, guard_, std::make_shared<FreedPageList>(),
                           PageTracker::new_idle()};
  system_tables_.system_freed_pages = system.freed;
  const std::optional<BtreeHeader> system_root = mem_->get_system_root();
  system_tables_.table_tree = std::make_unique<TableTree>(system_root, std::move(system));
  if (known_tables_) {
    // The system root is compared separately from the user root, so one set of definitions can be
    // adopted while the other is discarded.
    if (known_tables_->system_valid && known_tables_->system_root == system_root)
      system_tables_.table_tree->adopt_known_definitions(std::move(known_tables_->system_definitions));
    known_tables_->system_valid = false;
    known_tables_->system_definitions.clear();
    system_tables_.table_tree->adopt_spare_update_nodes(std::move(known_tables_->spare_system_update_nodes));
  }
}

WriteTransaction::~WriteTransaction() {
  if (released_) return;
  if (!completed_) {
    completed_ = true;
    // After an I/O failure no page is freed; only the staged table roots are dropped. On the other
    // branch the rollback status is discarded, as a destructor cannot return it.
    if (!mem_->cache().io_failed()) {
      (void)rollback();
    } else {
      std::lock_guard lock(tables_lock_);
      tables_.table_tree->clear_root_updates_and_close();
    }
  }
  release();
}

// Hands the reusable parts to known_tables, then drops what the transaction holds, with the guard
// last. The order of the steps matters throughout.
void WriteTransaction::release() {
  {
    std::lock_guard lock(tables_lock_);
    // An open Table points back to this transaction and would still call close_table on it, after
    // the trees are gone.
    VEXD_CHECK(tables_.open_tables.empty(), "a table is still open when its write transaction ends");
  }
  released_ = true;
  // poisoned() reads guard_, so this test has to run before the guard is moved out below. A
  // committing transaction is left out because the definitions are filed here under the root the
  // transaction began from.
  if (known_tables_ && !committing_ && !poisoned() && !mem_->cache().io_failed()) {
    std::lock_guard lock(tables_lock_);
    known_tables_->definitions = tables_.table_tree->take_unchanged_known_definitions(begun_user_root_);
    known_tables_->root = begun_user_root_;
    known_tables_->valid = !known_tables_->definitions.empty();
  }
  std::shared_ptr<KnownTables> known_tables = std::move(known_tables_);
  if (known_tables) {
    // Spare nodes are handed on even after a failure, since they carry no table state. They must
    // be taken before the trees are destroyed below.
    if (tables_.table_tree) known_tables->spare_update_nodes = tables_.table_tree->take_spare_update_nodes();
    if (system_tables_.table_tree)
      known_tables->spare_system_update_nodes = system_tables_.table_tree->take_spare_update_nodes();
  }
  // The last reference to the guard ends the write transaction in the tracker (and may close
  // a database whose close was deferred): everything of the transaction goes first.
  std::shared_ptr<TransactionGuard> guard = std::move(guard_);
  tracker_.reset();
  mem_.reset();
  // The contexts inside the trees hold references to the page store, the allocated set and the
  // guard. They have to go first, or the use count below could not fall to 1 and the guard's last
  // reference would not be the local one.
  tables_ = TableNamespace{};
  system_tables_ = SystemNamespace{};
  // The next write transaction takes the set when nothing else holds it any more.
  if (known_tables && allocated_ && allocated_.use_count() == 1) {
    allocated_->reset();
    known_tables->spare_allocated = std::move(allocated_);
  }
  allocated_.reset();
  known_tables.reset();
  // This can let a waiting writer start on another thread at once. KnownTables has no lock of its
  // own, so the writes to it must be finished by now.
  guard.reset();
}

PageAllocator WriteTransaction::page_allocator() {
  std::lock_guard lock(tables_lock_);
  return tables_.table_tree->context().page_allocator();
}

// ---- tables ----

void WriteTransaction::end_allocation_recording() {
  // An idle recorder stays idle either way: spare the tracker's lock on every open.
  if (!tables_.table_tree->context().allocated_pages->active()) return;
  // A savepoint keeps the recording going. Without one it is switched off, and later calls return
  // at the first test.
  if (tracker_->has_savepoints()) return;
  tables_.table_tree->context().allocated_pages->switch_off();
}

// Finds or creates the definition, picks the newest root and marks the name as open, all under one
// hold of tables_lock_. The open check comes first, so a name that is already open fails before
// anything changes.
template <class K, class V>
Result<Table<K, V>, TableError> WriteTransaction::open_table(std::string_view name, CallerLocation at) {
  VEXD_CHECK(!completed_, "a table is opened in a finished write transaction");
  std::lock_guard lock(tables_lock_);
  if (auto open = tables_.open_tables.find(name); open != tables_.open_tables.end())
    return TableError::table_already_opened(std::string(name), open->second.text());
  TableTree& tree = *tables_.table_tree;
  KQ_TRY_ASSIGN(const TableDefinition* definition, tree.find_table(name, TableKind::Normal));
  std::optional<BtreeHeader> root;
  if (definition) {
    KQ_TRY((definition->template check_types<K, V>(name)));
    root = definition->root;
    // A table written and closed earlier in this transaction has its newest root only in the
    // pending update. After open, insert, close and open again, the stored root would lack the
    // insert.
    if (const PendingTableUpdate* pending = tree.pending_update(name)) root = pending->root;
  } else {
    auto inserted = tree.tree().insert(name_bytes(name), TableDefinition::empty_of<K, V>().to_bytes());
    if (!inserted.ok()) return TableError::storage(std::move(inserted).error());
  }
  // The pending root has been copied out above, so the entry can go: the open table now owns the
  // newest root, and close_table stages it again.
  tree.remove_pending_update(name);
  if (tables_.spare_open_nodes.empty()) {
    tables_.open_tables.emplace(std::string(name), at);
  } else {
    // Reuses the map node of a closed table instead of allocating one. The insert cannot meet a
    // duplicate, because the name was looked up above under the same lock.
    auto node = std::move(tables_.spare_open_nodes.back());
    tables_.spare_open_nodes.pop_back();
    node.key().assign(name);
    node.mapped() = at;
    tables_.open_tables.insert(std::move(node));
  }
  end_allocation_recording();
  return Table<K, V>(std::string(name), *this, tree.context().tree<K, V>(root));
}

template <class K, class V>
void WriteTransaction::close_table(const std::string& name, MutableBtree<K, V>& table) {
  std::lock_guard lock(tables_lock_);
  // The name leaves open_tables before the poisoned return below, so release finds no open table
  // after a failed transaction either.
  auto node = tables_.open_tables.extract(name);
  const bool open = !node.empty();
  if (open) tables_.spare_open_nodes.push_back(std::move(node));
  if (poisoned()) return;  // its commit rolls back: no root is recorded
  VEXD_CHECK(open, "a table is closed that its transaction did not open");
  const std::optional<BtreeHeader>& root = table.root();
  TableTree& tree = *tables_.table_tree;
  // A root page among the uncommitted pages means this transaction changed the table; a table that
  // was only read still has its committed root. With no root, the length is 0 and written is
  // false.
  const bool written = root && tree.context().uncommitted(root->root);
  tree.stage_update_table_root(name, root, root ? root->length : 0, written);
}

Result<RecordTable, TableError> WriteTransaction::open_table_record(std::string_view name, CallerLocation at) {
  return open_table<U64Type, BytesType>(name, std::move(at));
}

Result<MetaTable, TableError> WriteTransaction::open_table_meta(CallerLocation at) {
  return open_table<StrType, BytesType>(META_TABLE, std::move(at));
}

Result<IndexTable, TableError> WriteTransaction::open_table_index(std::string_view name, CallerLocation at) {
  return open_table<BytesType, U64Type>(name, std::move(at));
}

Result<bool, TableError> WriteTransaction::delete_table(std::string_view name) {
  VEXD_CHECK(!completed_, "a table is deleted in a finished write transaction");
  std::lock_guard lock(tables_lock_);
  end_allocation_recording();
  // An open handle would stage a root for the deleted name when it closes, so the table must be
  // closed first.
  if (auto open = tables_.open_tables.find(name); open != tables_.open_tables.end())
    return TableError::table_already_opened(std::string(name), open->second.text());
  return tables_.table_tree->delete_table(name);
}

// ---- abort and rollback ----

Status WriteTransaction::rollback() {
  {
    // The lock is confined to this block because page_allocator below takes tables_lock_ again,
    // which would deadlock on a non-recursive mutex.
    std::lock_guard lock(tables_lock_);
    tables_.table_tree->clear_root_updates_and_close();
  }
  // On an I/O failure the error is returned here and no page is freed.
  KQ_TRY(mem_->cache().check_io());
  // Every page the transaction allocated was written by it alone and is reachable from no
  // commit.
  PageAllocator allocator = page_allocator();
  for (PageNumber page : allocator.allocated()->drain_all()) mem_->free(page, nullptr);
  return {};
}

Status WriteTransaction::abort() {
  VEXD_CHECK(!completed_ && !released_, "a write transaction is finished twice");
  completed_ = true;
  // The result is held back until release has run, so a failed rollback still gives up the write
  // place and the caller still gets the error.
  Status result = rollback();
  release();
  return result;
}

// ---- savepoint records ----

Result<SerializedSavepoint> SerializedSavepoint::from_bytes(std::span<const uint8_t> bytes) {
  // The exact length is tested first so that the fixed offsets below stay in range: the root, at
  // byte 18 with 32 bytes, ends at 50.
  if (bytes.size() != SIZE) return StorageError::corrupted("Corrupted savepoint record");
  if (bytes[0] != 3) return StorageError::corrupted(str_cat("Unsupported savepoint version: ", unsigned{bytes[0]}));
  if (bytes[17] > 1) return StorageError::corrupted("Corrupted savepoint record");
  SerializedSavepoint s;
  s.id = load_u64(bytes.data() + 1);
  s.transaction_id = TransactionId{load_u64(bytes.data() + 9)};
  // The commit's bounds are one past the pinned state.
  if (s.transaction_id.value >= TRANSACTION_ID_LIMIT) return StorageError::corrupted("Corrupted savepoint record");
  if (bytes[17] == 1) s.user_root = BtreeHeader::from_bytes(bytes.subspan(18).first<BtreeHeader::SERIALIZED_SIZE>());
  return s;
}

// Takes no lock itself: callers hold system_tables_lock_. A missing table and an empty one both
// answer no root, and a staged root wins over the stored one, as in open_table.
template <class K, class V>
Result<std::optional<BtreeHeader>> WriteTransaction::savepoint_table_root(std::string_view name) {
  TableTree& system = *system_tables_.table_tree;
  auto reader = system.reader();
  if (!reader.ok()) return std::move(reader).error();
  auto definition = lookup_typed_table<K, V>(reader.value(), name);
  if (!definition.ok()) return definition.error().into_storage_error_system_table();
  if (!definition.value()) return std::optional<BtreeHeader>();
  if (const PendingTableUpdate* pending = system.pending_update(name)) return pending->root;
  return definition.value()->root;
}

Result<std::optional<SavepointId>> WriteTransaction::read_next_savepoint_id() {
  std::lock_guard lock(system_tables_lock_);
  KQ_TRY_ASSIGN(std::optional<BtreeHeader> root, (savepoint_table_root<UnitType, SavepointIdType>(NEXT_SAVEPOINT_ID)));
  if (!root) return std::optional<SavepointId>();
  KQ_TRY_ASSIGN(auto tree, (Btree<UnitType, SavepointIdType>::make(root, guard_, mem_)));
  // The key type is the unit type, so the lookup key is empty and the table holds one entry at
  // most. No entry is answered like a missing table.
  KQ_TRY_ASSIGN(std::optional<AccessGuard> found, tree.get({}));
  if (!found) return std::optional<SavepointId>();
  return std::optional<SavepointId>(found->value_u64());
}

Result<std::optional<BtreeHeader>> WriteTransaction::open_persistent_savepoints_table() {
  std::lock_guard lock(system_tables_lock_);
  return savepoint_table_root<SavepointIdType, SerializedSavepointType>(PERSISTENT_SAVEPOINTS);
}

Result<std::vector<SavepointId>> WriteTransaction::list_persistent_savepoints() {
  std::lock_guard lock(system_tables_lock_);
  KQ_TRY_ASSIGN(std::optional<BtreeHeader> root,
                (savepoint_table_root<SavepointIdType, SerializedSavepointType>(PERSISTENT_SAVEPOINTS)));
  std::vector<SavepointId> ids;
  if (!root) return ids;
  KQ_TRY_ASSIGN(auto range, (TableRange<SavepointIdType, SerializedSavepointType>::open(
                                root, guard_, mem_, RangeBound::unbounded(), RangeBound::unbounded())));
  for (;;) {
    // Ids come out in the tree's key order. A failed step returns its error and drops the ids
    // gathered so far.
    KQ_TRY_ASSIGN(std::optional<CursorEntry> entry, range.next(CursorSide::Front));
    if (!entry) return ids;
    ids.push_back(load_u64(entry->key().data()));  // the tree's fixed key width is 8
  }
}

Result<SerializedSavepoint> WriteTransaction::read_persistent_savepoint(SavepointId id) {
  std::lock_guard lock(system_tables_lock_);
  KQ_TRY_ASSIGN(std::optional<BtreeHeader> root,
                (savepoint_table_root<SavepointIdType, SerializedSavepointType>(PERSISTENT_SAVEPOINTS)));
  std::optional<AccessGuard> found;
  if (root) {
    KQ_TRY_ASSIGN(auto tree, (Btree<SavepointIdType, SerializedSavepointType>::make(root, guard_, mem_)));
    uint8_t key[8];
    store_u64(key, id);
    KQ_TRY_ASSIGN(found, tree.get(key));
  }
  // found stays empty both when the table has no root and when the id is not in it, so the two
  // cases give the same error. Pass an id that list_persistent_savepoints returned.
  if (!found) return StorageError::corrupted(str_cat("Savepoint ", id, " is listed but cannot be found"));
  return SerializedSavepoint::from_bytes(found->value());
}

// close_table is defined here but called from the Table template in the header, so each pair of
// types needs an explicit instantiation to link. Add a line below for a new pair.
#define VEXD_INSTANTIATE_TABLE(K, V) \
  template void WriteTransaction::close_table<K, V>(const std::string&, MutableBtree<K, V>&);
VEXD_INSTANTIATE_TABLE(U64Type, BytesType)
VEXD_INSTANTIATE_TABLE(StrType, BytesType)
VEXD_INSTANTIATE_TABLE(BytesType, U64Type)

}  // namespace vexd
