// The ISAM part of the runtime context: record types, the open transaction with its undo journal,
// the open databases (one vexd file per canonical path, locked for the run) and the open tables.
//
// Store layout of one database file:
//   "kq_meta"       "version" (u32 LE 1), per table T: "tab:T" schema text, "idx:T" index list
//                   text, "seq:T" next record id (u64 LE, absent means 1)
//   "satz/T"        record id -> record bytes in the record layout of the table's record type
//   "idx/T/I"       IsamKey (encoded index columns, then the record id big-endian) -> record id
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kq-base/result.h"
#include "kq-runtime/errors.h"
#include "kq-runtime/value.h"

namespace vexd {
class Database;
class StorageBackend;
class WriteTransaction;
}  // namespace vexd

namespace kqruntime {

namespace err {
inline constexpr std::uint16_t IsamInvalidName = 81;
inline constexpr std::uint16_t IsamTableNotFound = 82;
inline constexpr std::uint16_t IsamIndexNotFound = 83;
inline constexpr std::uint16_t IsamInvalidColumn = 84;
inline constexpr std::uint16_t IsamNoCurrentRecord = 85;
inline constexpr std::uint16_t IsamDuplicateValue = 86;
inline constexpr std::uint16_t IsamNullIndex = 87;
inline constexpr std::uint16_t IsamInconsistent = 88;
inline constexpr std::uint16_t IsamBuffers = 89;
}  // namespace err

template <class T>
using IsamResult = kqbase::Result<T, RuntimeError>;
using IsamStatus = kqbase::Result<void, RuntimeError>;
using Bytes = std::vector<std::uint8_t>;

// Canonical paths ordered component by component ("/a/b" before "/a-b").
struct PathOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// One column of an open table: its name as the OPEN listed it and its declared type.
struct IsamColumn {
  std::string name;
  TypeInit type;
  friend bool operator==(const IsamColumn&, const IsamColumn&) = default;
};

struct IndexListCache;
struct IsamTableName;
struct IsamWalk;
class StoreTables;

// The column list of an open table, shared by the file and the undo entries of its changes.
using IsamColumns = std::shared_ptr<const std::vector<IsamColumn>>;

// One open ISAM table under a file number. Owns no operating-system resource.
struct IsamFile {
  std::optional<std::uint64_t> current_record;
  std::string database_path;
  std::string table_name;
  std::shared_ptr<const IsamTableName> name;  // the two above, for the undo entries
  IsamColumns columns;  // set by OPEN
  std::string current_index;  // empty: the null index (record-id order)
  std::uint16_t record_type = 0;
  std::uint8_t at_end = 0;
  std::uint8_t at_start = 0;
  // The table's index list as the last change through this file read it (isam_store.h).
  std::shared_ptr<IndexListCache> index_lists;
  // The entry of an index that the last MOVE stood the file on: its key and its index table.
  // The next MOVENEXT or MOVEPREVIOUS starts from it instead of building the key from the record
  // while position_stamp equals IsamState::changes (nothing changed any table since) and the
  // file still stands on position_record in position_index.
  Bytes position_key;
  std::string position_index, position_table;
  std::uint64_t position_record = 0;
  std::uint64_t position_stamp = 0;  // 0: none kept
  // The index cursor the last MOVE outside a transaction left on position_key (isam_store.h).
  std::shared_ptr<IsamWalk> walk;
  // The open database of database_path, looked up on first use (a database stays open, at the
  // same address, for the rest of the run).
  vexd::Database* database = nullptr;

  // Releases the table's names; writes nothing and leaves the database open.
  void drop() {}
};

using IndexEntries = std::vector<std::pair<Bytes, std::uint64_t>>;  // (key, record id) in key order

// The whole content of one index table, saved for an undo.
struct SavedIndexTable {
  std::string name;
  IndexEntries entries;
};

// The canonical database path and the name of a table, shared by the undo entries of its
// changes (an open file keeps one).
struct IsamTableName {
  std::string database_path;
  std::string table_name;
};

// What an IndexChanged or TableReplaced undo entry saves.
struct JournalSaved {
  // IndexChanged
  std::string index_name;
  std::optional<Bytes> old_index_list;
  std::optional<IndexEntries> saved_entries;
  // TableReplaced
  std::vector<std::pair<std::uint64_t, Bytes>> saved_records;
  std::vector<SavedIndexTable> saved_indexes;
  std::optional<Bytes> old_tab, old_idx, old_seq;
};

// One undo record. Every kind names the canonical database path and the table. A record change
// (the entry of almost every row) keeps only its id and old bytes; the rare kinds keep what they
// save apart, so that a long transaction holds little memory per row.
struct JournalEntry {
  enum class Kind : std::uint8_t { RecordInserted, RecordChanged, IndexChanged, TableReplaced };
  Kind kind = Kind::RecordInserted;
  std::shared_ptr<const IsamTableName> table;
  // RecordInserted, RecordChanged
  IsamColumns columns;
  std::uint64_t record_id = 0;
  Bytes old_record;  // RecordChanged: the bytes before the change
  // IndexChanged, TableReplaced: null until saved() first asks for it
  std::unique_ptr<JournalSaved> saved_part;

  const std::string& database_path() const { return table->database_path; }
  const std::string& table_name() const { return table->table_name; }
  JournalSaved& saved() {
    if (!saved_part) saved_part = std::make_unique<JournalSaved>();
    return *saved_part;
  }

  // The bytes the entry counts against the journal budget (saturating).
  std::uint64_t size() const;
};

struct Savepoint {
  std::int16_t number = 0;
  std::uint64_t journal_length = 0;
};

// The engine write transaction of one database in the open transaction, and the store tables
// its record changes keep open from one statement to the next (isam_store.h).
struct DatabaseWrite {
  explicit DatabaseWrite(std::unique_ptr<vexd::WriteTransaction> txn);
  ~DatabaseWrite();  // drops the store tables, then the write transaction, uncommitted
  DatabaseWrite(DatabaseWrite&&) noexcept;
  DatabaseWrite& operator=(DatabaseWrite&&) noexcept;
  // Writes the record counters the kept store tables hold and closes them: everything is back in
  // the write transaction. 88 when a counter's write fails (the tables are closed all the same).
  IsamStatus close_tables();
  // Closes the kept store tables without writing their counters, for a write transaction that
  // is dropped.
  void drop_tables();

  std::unique_ptr<vexd::WriteTransaction> txn;
  std::unique_ptr<StoreTables> tables;  // null while none are kept
};

// The open BEGINTRANS transaction: one engine write transaction per database it touched.
struct TransactionState {
  TransactionState();
  ~TransactionState();  // drops every write transaction uncommitted, in path order
  TransactionState(TransactionState&&) noexcept;
  TransactionState& operator=(TransactionState&&) noexcept;

  std::deque<JournalEntry> journal;  // oldest first; entries never move once appended
  std::vector<Savepoint> savepoints;
  std::map<std::string, DatabaseWrite, PathOrder> write_transactions;
  // The entry of write_transactions the last statement used (a move of the map keeps its
  // nodes; the one removal before the transaction ends, a doomed database's fresh start after a
  // rollback of the whole journal, clears it).
  std::map<std::string, DatabaseWrite, PathOrder>::value_type* last_write = nullptr;
  std::int16_t next_savepoint = 1;
  // Databases whose write transaction may hold unjournaled changes of a statement that failed
  // after it tried a store change: COMMITTRANS refuses them with 88 and rolls them back; a
  // rollback of the whole journal gives them a fresh write transaction instead.
  std::set<std::string, PathOrder> doomed;
};

inline constexpr std::int64_t kInitialJournalBudget = 65536;

struct IsamState {
  IsamState();
  ~IsamState();  // drops an open transaction uncommitted, then closes the databases
  IsamState(IsamState&&) noexcept;
  IsamState& operator=(IsamState&&) noexcept;

  std::vector<RecordType> record_types;
  // By file number. Before the databases: a move assignment drops the files' index cursors
  // (IsamFile::walk) before the databases they read close.
  std::map<std::int32_t, IsamFile> files;
  std::optional<TransactionState> transaction;
  std::map<std::string, std::unique_ptr<vexd::Database>, PathOrder> databases;  // by canonical path
  std::int64_t journal_budget = kInitialJournalBudget;
  std::int64_t journal_used = 0;
  // Counts the statements that may have changed a table (every changing statement, failed or
  // not, COMMITTRANS and ROLLBACK); never 0.
  std::uint64_t changes = 1;
  // Tests only: wraps the file backend of each database as it is opened (fault injection).
  using BackendWrapper =
      std::function<std::unique_ptr<vexd::StorageBackend>(const std::string& path, std::unique_ptr<vexd::StorageBackend>)>;
  BackendWrapper wrap_backend;

  // File numbers are one space with the regular files of the FileTable: OPEN refuses a number
  // held here, FREEFILE passes over it, CLOSE, EOF and LOC ask here first.
  bool holds(std::int32_t number) const { return files.count(number) != 0; }
  // CLOSE of a table: its entry is released; its database stays open for the rest of the run.
  void close_file(std::int32_t number) {
    auto it = files.find(number);
    if (it == files.end()) return;
    it->second.drop();
    files.erase(it);
  }
  void close_all_files() {
    for (auto& [number, file] : files) file.drop();
    files.clear();
  }
  // Everything of the run goes: the transaction uncommitted, the databases closed, the files.
  void release();
};

// A deep copy of the image's record types.
inline std::vector<RecordType> clone_type_table(std::span<const RecordType> types) {
  return {types.begin(), types.end()};
}

// LOF of an ISAM file: the record count its table has, as seen inside an open transaction.
IsamResult<std::uint64_t> isam_record_count_of_file(IsamState& state, std::int32_t number);

// ---- key encoding ----

// Appends the order-preserving encoding of the value as a column of the kind.
void isam_encode_key_column(Bytes& out, const Value& value, ValueType kind, std::uint32_t fixed_length,
                            bool descending);

struct IndexColumn {
  std::uint64_t column = 0;
  bool descending = false;
  friend bool operator==(const IndexColumn&, const IndexColumn&) = default;
};

// The key of a record for an index: the columns' encodings, then the record id big-endian.
Bytes isam_build_index_key(std::span<const IndexColumn> index, std::span<const Value> values,
                           std::span<const IsamColumn> columns, std::uint64_t record_id);
// The same into a buffer the caller reuses.
void isam_build_index_key(Bytes& key, std::span<const IndexColumn> index, std::span<const Value> values,
                          std::span<const IsamColumn> columns, std::uint64_t record_id);

// The offsets of the columns in a record of `record_size` bytes when every column is of a
// fixed-size scalar kind (Int, Lng, Sng, Dbl, Cur, FixedStr) and the record holds them all, so
// that decoding it cannot fail; false otherwise.
bool isam_scalar_column_offsets(std::span<const IsamColumn> columns, std::size_t record_size,
                                std::vector<std::uint64_t>& offsets);
// isam_build_index_key over the values such a record decodes to, read from its bytes directly.
void isam_build_index_key_from_record(Bytes& key, std::span<const IndexColumn> index,
                                      std::span<const std::uint8_t> record, std::span<const IsamColumn> columns,
                                      std::span<const std::uint64_t> offsets, std::uint64_t record_id);

// The stored bytes split into one value per column: 13 or 59 from the record layout.
IsamResult<std::vector<Value>> isam_decode_record_columns(std::span<const std::uint8_t> record,
                                                          std::span<const IsamColumn> columns,
                                                          std::span<const RecordType> types);
// The same into a list the caller reuses.
IsamStatus isam_decode_record_columns(std::vector<Value>& values, std::span<const std::uint8_t> record,
                                      std::span<const IsamColumn> columns, std::span<const RecordType> types);

// ---- names and metadata texts ----

struct IndexDescriptor {
  std::string name;
  std::vector<IndexColumn> columns;
  bool unique = false;
  friend bool operator==(const IndexDescriptor&, const IndexDescriptor&) = default;
};

bool isam_validate_name(std::string_view name);
std::string isam_schema_text(std::span<const IsamColumn> columns);
std::string isam_index_list_text(std::span<const IndexDescriptor> list);
// 88 for a text that is not UTF-8, a line without three fields or a bad column item.
IsamResult<std::vector<IndexDescriptor>> isam_parse_index_list(std::string_view text);

}  // namespace kqruntime
