// Write transactions: the user namespace (the tables the ISAM layer opens, closes and
// deletes) and the system namespace (the engine's own tables), commit in its kinds (durable
// one-phase, two-phase, the quick-repair commit that stores the allocator state, the
// non-durable commit of the post-commit pass), abort and rollback, and the reading of
// persistent savepoint records.
//
// A database has one live write transaction at most (Database::begin_write waits for the
// running one to end). Every table opened in a transaction is closed before the transaction
// commits or aborts. Commit and abort release the transaction's place in the tracker before
// they return; the object is inert afterwards and only destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <version>
#ifdef __cpp_lib_source_location
#include <source_location>
#endif
#include <string_view>
#include <vector>

#include "vexd/transaction_tracker.h"
#include "vexd/tree_store/btree_cursor_range.h"
#include "vexd/tree_store/table_tree.h"

namespace vexd {

class WriteTransaction;

// Where a table was opened (the caller's file:line:column), for TableAlreadyOpened. Taken as
// a default argument, so it names the caller's place; the file name is the compiler's static
// text, so opening a table copies no string for it.
struct CallerLocation {
  const char* file = "";
  uint32_t line = 0;
  uint32_t column = 0;

  SourceLocationText text() const { return SourceLocationText{file, line, column}; }
};
#ifdef __cpp_lib_source_location
inline CallerLocation caller_location(std::source_location at = std::source_location::current()) {
  return CallerLocation{at.file_name(), at.line(), at.column()};
}
#else
inline CallerLocation caller_location(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                                      uint32_t column = __builtin_COLUMN()) {
  return CallerLocation{file, line, column};
}
#endif

// An open table of a write transaction. Closing it (explicitly or by destruction) records its
// root for the commit.
template <class K, class V>
class Table {
 public:
  Table(Table&& other) noexcept
      : name_(std::move(other.name_)), txn_(std::exchange(other.txn_, nullptr)), tree_(std::move(other.tree_)) {}
  Table& operator=(Table&&) = delete;
  ~Table() { close(); }

  const std::string& name() const { return name_; }
  MutableBtree<K, V>& tree() { return *tree_; }
  const MutableBtree<K, V>& tree() const { return *tree_; }
  uint64_t len() const { return tree_->len(); }

  Result<std::optional<AccessGuard>> get(std::span<const uint8_t> key) const { return tree_->get(key); }
  Result<std::optional<AccessGuard>> insert(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    return tree_->insert(key, value);
  }
  Result<std::optional<AccessGuard>> remove(std::span<const uint8_t> key) { return tree_->remove(key); }
  Result<std::optional<EntryGuards>> first() const { return tree_->first(); }
  Result<std::optional<EntryGuards>> last() const { return tree_->last(); }
  // A range over the table as it stands now; change the table only after the range is gone.
  Result<TableRange<K, V>> range(RangeBound start, RangeBound end) const;

  void close();

 private:
  friend class WriteTransaction;
  Table(std::string name, WriteTransaction& txn, MutableBtree<K, V> tree)
      : name_(std::move(name)), txn_(&txn), tree_(std::move(tree)) {}
  std::string name_;
  WriteTransaction* txn_;
  std::optional<MutableBtree<K, V>> tree_;
};

using RecordTable = Table<U64Type, BytesType>;  // "satz/<T>": record id -> record bytes
using MetaTable = Table<StrType, BytesType>;    // "kq_meta"
using IndexTable = Table<BytesType, U64Type>;   // "idx/<T>/<I>": key -> record id

inline constexpr const char* META_TABLE = "kq_meta";

// A persistent savepoint record ("persistent_savepoints" value, 50 bytes):
//   0   1  version: 3
//   1   8  savepoint id
//   9   8  transaction id whose state it keeps
//   17  1  user root present: 0 or 1
//   18 32  user root BtreeHeader (read only when present)
struct SerializedSavepoint {
  static constexpr size_t SIZE = 50;
  SavepointId id = 0;
  TransactionId transaction_id;
  std::optional<BtreeHeader> user_root;

  // Corrupted "Corrupted savepoint record" for another length, a flag above 1 or a
  // transaction id not below TRANSACTION_ID_LIMIT, "Unsupported savepoint version: {}" for a
  // version other than 3.
  static Result<SerializedSavepoint> from_bytes(std::span<const uint8_t> bytes);
};

// The table definitions a write transaction read from the user root it began from and left
// unchanged, or that the root it committed holds, handed to the next write transaction of the
// database that begins from the same root; the system tables' definitions the committed system
// root holds likewise. Only the live write transaction touches it.
struct KnownTables {
  bool valid = false;
  std::optional<BtreeHeader> root;
  TableTree::KnownDefinitions definitions;
  // The same for the system tables, handed on by a commit.
  bool system_valid = false;
  std::optional<BtreeHeader> system_root;
  TableTree::KnownDefinitions system_definitions;
  // The set of uncommitted pages a released transaction left, reset, for the next one.
  std::shared_ptr<ShardedPageSet> spare_allocated;
  // The map nodes its table trees kept for staged roots.
  TableTree::SpareUpdateNodes spare_update_nodes;
  TableTree::SpareUpdateNodes spare_system_update_nodes;
};

class WriteTransaction {
 public:
  ~WriteTransaction();  // rolls back an unfinished transaction, then releases it
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  TransactionId transaction_id() const { return transaction_id_; }

  // Opens a table of the user namespace, creating it when missing. TableAlreadyOpened while
  // the name is open in this transaction; WrongTableType, DefinitionChanged or IsMultimapTable
  // when the stored table has other types.
  Result<RecordTable, TableError> open_table_record(std::string_view name, CallerLocation at = caller_location());
  Result<MetaTable, TableError> open_table_meta(CallerLocation at = caller_location());
  Result<IndexTable, TableError> open_table_index(std::string_view name, CallerLocation at = caller_location());
  // Whether the table existed. TableAlreadyOpened while it is open.
  Result<bool, TableError> delete_table(std::string_view name);

  // Makes the transaction's state the database's committed state. A poisoned transaction is
  // rolled back instead and answers the error that poisoned it. A failed commit discards the
  // database's allocator state (every later begin answers Corrupted until the database is
  // opened again).
  Status commit();
  // Frees what the transaction allocated; the committed state stays as it was.
  Status abort();

  bool poisoned() const { return guard_ && guard_->poisoned(); }
  void set_two_phase_commit(bool value) { two_phase_commit_ = value; }
  void set_quick_repair(bool value) { quick_repair_ = value; }
  void set_skip_post_commit(bool value) { skip_post_commit_ = value; }
  void set_shrink_policy(ShrinkPolicy policy) { shrink_policy_ = policy; }

  // Persistent savepoint records (read only).
  Result<std::optional<SavepointId>> read_next_savepoint_id();
  Result<std::optional<BtreeHeader>> open_persistent_savepoints_table();
  Result<std::vector<SavepointId>> list_persistent_savepoints();
  Result<SerializedSavepoint> read_persistent_savepoint(SavepointId id);

  // For inspection.
  TableTree& user_table_tree() { return *tables_.table_tree; }
  TableTree& system_table_tree() { return *system_tables_.table_tree; }
  PageAllocator page_allocator();

 private:
  friend class Database;
  template <class K, class V>
  friend class Table;

  struct TableNamespace {
    std::unique_ptr<TableTree> table_tree;
    std::shared_ptr<FreedPageList> freed_pages;
    std::map<std::string, CallerLocation, NameOrder> open_tables;
    // Nodes of tables closed in this transaction, reused by the next opens: the same tables
    // are opened and closed for every statement.
    std::vector<std::map<std::string, CallerLocation, NameOrder>::node_type> spare_open_nodes;
  };
  struct SystemNamespace {
    std::unique_ptr<TableTree> table_tree;
    std::shared_ptr<FreedPageList> system_freed_pages;
  };

  WriteTransaction(std::shared_ptr<TransactionTracker> tracker, std::shared_ptr<PageManager> mem,
                   std::shared_ptr<TransactionGuard> guard, bool allocate_lowest,
                   std::shared_ptr<KnownTables> known_tables);

  template <class K, class V>
  Result<Table<K, V>, TableError> open_table(std::string_view name, CallerLocation at);
  template <class K, class V>
  void close_table(const std::string& name, MutableBtree<K, V>& tree);
  void end_allocation_recording();
  Status rollback();
  void release();

  // ---- commit (transactions_commit.cpp) ----
  Status commit_body();
  static void discard_allocator_state(PageManager& mem);
  // ---- freed-page tables (transactions_freed.cpp) ----
  Status store_freed_data_pages(TransactionId txn, std::vector<PageNumber> pages);
  Status release_unreachable_pages(TableTree& system, std::string_view name, TransactionId bound, bool* freed_any);
  Status store_freed_system_pages(TableTree& system, TransactionId txn, FreedPageList& freed);
  Status post_commit_pass(std::optional<BtreeHeader> user_root, std::optional<TransactionId> earliest_savepoint);
  // ---- allocator state (transactions_alloc.cpp) ----
  Status write_allocator_state_table(TableTree& system, FreedPageList& freed);
  // ---- savepoint tables ----
  template <class K, class V>
  Result<std::optional<BtreeHeader>> savepoint_table_root(std::string_view name);

  std::mutex tables_lock_;
  TableNamespace tables_;
  std::mutex system_tables_lock_;
  SystemNamespace system_tables_;
  std::shared_ptr<ShardedPageSet> allocated_;
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<TransactionGuard> guard_;
  std::shared_ptr<KnownTables> known_tables_;  // may be null
  std::optional<BtreeHeader> begun_user_root_;
  TransactionId transaction_id_;
  bool allocate_lowest_ = false;
  bool completed_ = false;
  bool committing_ = false;
  bool released_ = false;
  bool two_phase_commit_ = false;
  bool quick_repair_ = false;
  bool skip_post_commit_ = false;
  ShrinkPolicy shrink_policy_ = ShrinkPolicy::Default;
};

// A table of a read transaction: the committed tree, or an empty one where no table has the
// name.
template <class K, class V>
class ReadTable {
 public:
  explicit ReadTable(Btree<K, V> tree) : tree_(std::move(tree)) {}
  const Btree<K, V>& tree() const { return tree_; }
  uint64_t len() const { return tree_.len(); }
  Result<std::optional<AccessGuard>> get(std::span<const uint8_t> key) const { return tree_.get(key); }
  Result<std::optional<EntryGuards>> first() const { return tree_.first(); }
  Result<std::optional<EntryGuards>> last() const { return tree_.last(); }
  Result<TableRange<K, V>> range(RangeBound start, RangeBound end) const {
    return tree_.range(std::move(start), std::move(end));
  }

 private:
  Btree<K, V> tree_;
};

// A read of the latest committed state by a caller that changes nothing. It takes the
// database's write place and a transaction id just as a write transaction does and gives both
// back when it goes, so every later commit stores the id it would have stored had a write
// transaction been begun and aborted in its place; it allocates, frees and writes nothing.
// Like a write transaction it must not outlive its Database, and a second begin waits.
class ReadTransaction {
 public:
  // Ends the read in the tracker (closing a database parked meanwhile); once a table was opened
  // its guard's last reference does that instead, as for a write transaction.
  ~ReadTransaction();
  ReadTransaction(ReadTransaction&& other) noexcept
      : mem_(std::move(other.mem_)),
        tracker_(std::move(other.tracker_)),
        id_(other.id_),
        user_root_(std::move(other.user_root_)),
        guard_(std::move(other.guard_)),
        tables_(std::move(other.tables_)) {
    other.tables_.reset();
  }
  ReadTransaction& operator=(ReadTransaction&&) = delete;

  TransactionId transaction_id() const { return id_; }
  // The committed root of the user table tree the reads see.
  const std::optional<BtreeHeader>& user_root() const { return user_root_; }
  const std::shared_ptr<PageManager>& page_manager() const { return mem_; }

  // A table of the user namespace; a missing one reads as empty. WrongTableType,
  // DefinitionChanged or IsMultimapTable when the stored table has other types.
  Result<ReadTable<U64Type, BytesType>, TableError> open_table_record(std::string_view name) const {
    return open_table<U64Type, BytesType>(name);
  }
  Result<ReadTable<StrType, BytesType>, TableError> open_table_meta() const {
    return open_table<StrType, BytesType>(META_TABLE);
  }
  Result<ReadTable<BytesType, U64Type>, TableError> open_table_index(std::string_view name) const {
    return open_table<BytesType, U64Type>(name);
  }
  // The stored root of the table; none for a missing or empty table.
  template <class K, class V>
  Result<std::optional<BtreeHeader>, TableError> table_root(std::string_view name) const;

 private:
  friend class Database;
  // Takes over the write place of `id`, which the caller acquired from the tracker.
  ReadTransaction(std::shared_ptr<PageManager> mem, std::shared_ptr<TransactionTracker> tracker, TransactionId id)
      : mem_(std::move(mem)), tracker_(std::move(tracker)), id_(id) {}
  template <class K, class V>
  Result<ReadTable<K, V>, TableError> open_table(std::string_view name) const;
  // The table tree, its root page read on first use: a caller that reads no table reads no page
  // and makes no guard.
  Result<const TableTreeReader*, TableError> tables() const;
  const std::shared_ptr<TransactionGuard>& guard() const;

  std::shared_ptr<PageManager> mem_;
  mutable std::shared_ptr<TransactionTracker> tracker_;  // null once a guard holds the write place
  TransactionId id_;
  std::optional<BtreeHeader> user_root_;
  mutable std::shared_ptr<TransactionGuard> guard_;
  mutable std::optional<TableTreeReader> tables_;
};

inline const std::shared_ptr<TransactionGuard>& ReadTransaction::guard() const {
  if (!guard_) guard_ = TransactionGuard::write(id_, std::move(tracker_));
  return guard_;
}

inline Result<const TableTreeReader*, TableError> ReadTransaction::tables() const {
  if (!tables_) {
    auto tree = TableTreeReader::make(user_root_, guard(), mem_);
    if (!tree.ok()) return TableError::storage(std::move(tree).error());
    tables_.emplace(std::move(tree).value());
  }
  return &*tables_;
}

template <class K, class V>
Result<std::optional<BtreeHeader>, TableError> ReadTransaction::table_root(std::string_view name) const {
  KQ_TRY_ASSIGN(const TableTreeReader* tables, tables());
  KQ_TRY_ASSIGN(std::optional<TableDefinition> definition, (lookup_typed_table<K, V>(*tables, name)));
  if (!definition) return std::optional<BtreeHeader>();
  return definition->root;
}

template <class K, class V>
Result<ReadTable<K, V>, TableError> ReadTransaction::open_table(std::string_view name) const {
  KQ_TRY_ASSIGN(std::optional<BtreeHeader> root, (table_root<K, V>(name)));
  auto tree = Btree<K, V>::make(root, guard(), mem_);
  if (!tree.ok()) return TableError::storage(std::move(tree).error());
  return ReadTable<K, V>(std::move(tree).value());
}

template <class K, class V>
void Table<K, V>::close() {
  if (!txn_) return;
  WriteTransaction* txn = std::exchange(txn_, nullptr);
  txn->close_table(name_, *tree_);
  tree_.reset();
}

template <class K, class V>
Result<TableRange<K, V>> Table<K, V>::range(RangeBound start, RangeBound end) const {
  return TableRange<K, V>::open(tree_->root(), txn_->guard_, txn_->mem_, std::move(start), std::move(end));
}

}  // namespace vexd
