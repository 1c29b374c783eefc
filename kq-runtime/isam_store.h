// What the ISAM statements share: the store tables of one database in a write transaction, the
// database registry and the statement scopes. Every engine failure becomes error 88 here.
#pragma once

#include <functional>

#include "kq-runtime/isam.h"
#include "vexd/db.h"

namespace kqruntime {

inline kqbase::Err<RuntimeError> isam_fail(std::uint16_t code) { return kqbase::Err(RuntimeError{code}); }
inline kqbase::Err<RuntimeError> isam_inconsistent() { return isam_fail(err::IsamInconsistent); }

using Journal = std::deque<JournalEntry>;

// Counts the store changes tried on this thread, each counted before its engine call: a
// statement that fails after the count moved may have left a change in its write transaction
// that no journal entry undoes. A record counter ("seq:" + T) is counted only when its write
// fails, since a counter advanced by a failed INSERT is as harmless as one advanced by an undone
// INSERT.
std::uint64_t isam_store_writes();
void isam_note_store_write();

std::string isam_record_table_name(std::string_view table);
std::string isam_index_table_name(std::string_view table, std::string_view index);

// kq_meta of the transaction; a failure of the engine is 88.
IsamResult<std::optional<Bytes>> isam_meta_get(vexd::WriteTransaction& txn, std::string_view key);
IsamStatus isam_meta_put(vexd::WriteTransaction& txn, std::string_view key, std::span<const std::uint8_t> value);
IsamStatus isam_meta_remove(vexd::WriteTransaction& txn, std::string_view key);
// Sets the key to the value, or removes it when the value is absent.
IsamStatus isam_meta_restore(vexd::WriteTransaction& txn, std::string_view key, const std::optional<Bytes>& value);

IsamResult<std::optional<Bytes>> isam_read_record(vexd::WriteTransaction& txn, std::string_view table,
                                                  std::uint64_t id);
IsamResult<std::vector<IndexDescriptor>> isam_read_index_list(vexd::WriteTransaction& txn, std::string_view table);
// The same reads in a read transaction of the committed state.
IsamResult<std::optional<Bytes>> isam_meta_get(const vexd::ReadTransaction& txn, std::string_view key);
IsamResult<std::optional<Bytes>> isam_read_record(const vexd::ReadTransaction& txn, std::string_view table,
                                                  std::uint64_t id);
IsamResult<std::vector<IndexDescriptor>> isam_read_index_list(const vexd::ReadTransaction& txn,
                                                              std::string_view table);
IsamResult<std::uint64_t> isam_record_count(const vexd::ReadTransaction& txn, std::string_view table);
IsamStatus isam_write_index_list(vexd::WriteTransaction& txn, std::string_view table,
                                 std::span<const IndexDescriptor> list);
IsamResult<std::uint64_t> isam_record_count(vexd::WriteTransaction& txn, std::string_view table);

// The first descriptor whose name equals the given one with ASCII letters folded.
const IndexDescriptor* isam_match_index(std::span<const IndexDescriptor> list, std::string_view name);

// Every entry of a whole table in key order.
IsamResult<std::vector<std::pair<std::uint64_t, Bytes>>> isam_dump_record_table(vexd::WriteTransaction& txn,
                                                                                 std::string_view table);
IsamResult<IndexEntries> isam_dump_index_table(vexd::WriteTransaction& txn, std::string_view table,
                                               std::string_view index);
IsamStatus isam_write_table_entries(vexd::WriteTransaction& txn, std::string_view table,
                                    const SavedIndexTable& saved);
// Removes the index tables, the record table and the three meta keys of the table.
IsamStatus isam_drop_table_store(vexd::WriteTransaction& txn, std::string_view table);

// A table's parsed index list with the names of its index tables, and the stored text of
// "idx:" + T it was parsed from: only a text that differs from the last one is parsed again.
// An open file keeps one for its changes.
struct IndexListCache {
  std::vector<IndexDescriptor> list;
  std::vector<std::string> table_names;  // isam_index_table_name of each entry of the list
  // Takes the stored text (empty for an absent key) of the table's index list: 88 when it does
  // not parse, and the cache is then empty.
  IsamStatus take(std::string_view table, std::span<const std::uint8_t> text);

 private:
  bool filled_ = false;
  std::string table_;
  Bytes text_;
};

// The store tables that record changes (INSERT, UPDATE, DELETE and their undo) work in, opened
// on first use and closed together. Outside a transaction one lives for a single statement.
// Inside one, a database's write transaction keeps one from its first record change until
// anything else uses that write transaction (isam_transaction_write closes it first), so a
// statement finds the tables of the last one still open. What it holds stays what the store
// holds: no record change writes "idx:" + T or "tab:" + T, and "seq:" + T is written only by
// flush, from the counter set_next_record_id keeps in memory; every other reader or writer
// reaches the write transaction only after flush and the tables are closed, and a commit only
// after flush.
class StoreTables {
 public:
  // One ISAM table of the database.
  struct Entry {
    std::string name;
    std::string seq_key;                          // "seq:" + T
    std::shared_ptr<IndexListCache> indexes;      // never null
    bool indexes_read = false;                    // the index list was read in this life
    std::vector<vexd::IndexTable*> index_tables;  // per entry of the list, opened on first use
    vexd::RecordTable* records = nullptr;
    std::optional<std::uint64_t> next_id;  // "seq:" + T as last read or set here
    bool next_id_pending = false;          // set and not yet written
    // "seq:" + T was stored through these tables: every page on its path in kq_meta is the
    // write transaction's own, so the next value (of the same 8 bytes) overwrites it in place.
    bool next_id_stored = false;
  };

  explicit StoreTables(vexd::WriteTransaction& txn) : txn_(txn) {}
  ~StoreTables();  // closes every table
  StoreTables(const StoreTables&) = delete;
  StoreTables& operator=(const StoreTables&) = delete;

  vexd::WriteTransaction& txn() { return txn_; }
  // The entry of an ISAM table; a new entry starts from the given parsed list (a file's).
  Entry& table(std::string_view name, const std::shared_ptr<IndexListCache>& indexes = nullptr);
  IsamResult<vexd::MetaTable*> meta();
  IsamResult<vexd::RecordTable*> records(Entry& t);
  // The index table of entry i of the list that read_indexes read.
  IsamResult<vexd::IndexTable*> index_table(Entry& t, std::size_t i);
  // Reads the index list of "idx:" + T once per life: 88 for a failed read or a bad text.
  IsamStatus read_indexes(Entry& t);
  // "seq:" + T, read once per life: absent is 1, a value not of 8 bytes 88.
  IsamResult<std::uint64_t> next_record_id(Entry& t);
  // Sets the counter in memory; flush writes it.
  void set_next_record_id(Entry& t, std::uint64_t id);
  // Writes the counters set since the last flush: 88 when a write fails.
  IsamStatus flush();

 private:
  vexd::WriteTransaction& txn_;
  std::optional<vexd::MetaTable> meta_;
  // Keyed by store table name, so an index table that a damaged list names twice is opened once.
  std::map<std::string, vexd::RecordTable, std::less<>> record_tables_;
  std::map<std::string, vexd::IndexTable, std::less<>> index_tables_;
  std::vector<std::unique_ptr<Entry>> tables_;
};

IsamResult<std::optional<Bytes>> isam_read_record(StoreTables& store, StoreTables::Entry& t, std::uint64_t id);

// The one routine through which every record change passes: unique test, index entries,
// record table. New and old present: a change; new only: an insertion; old only: a deletion.
IsamStatus isam_apply_record_change(StoreTables& store, StoreTables::Entry& t, std::span<const IsamColumn> columns,
                                    std::span<const RecordType> types, std::uint64_t id,
                                    const std::optional<Bytes>& new_bytes, const std::optional<Bytes>& old_bytes);
// The same in tables of its own, closed before it returns.
IsamStatus isam_apply_record_change(vexd::WriteTransaction& txn, std::string_view table,
                                    std::span<const IsamColumn> columns, std::span<const RecordType> types,
                                    std::uint64_t id, const std::optional<Bytes>& new_bytes,
                                    const std::optional<Bytes>& old_bytes);

// ---- databases and statement scopes ----

IsamResult<std::string> isam_canonical_database_path(std::string_view name);
// Opens, locks and version-checks the database once per run; returns its registry key.
IsamResult<std::string> isam_open_database(IsamState& state, const std::string& path);

using WriteBody = std::function<IsamStatus(vexd::WriteTransaction&, Journal&)>;
using ReadBody = std::function<IsamStatus(vexd::WriteTransaction&)>;
using RecordChangeBody = std::function<IsamStatus(StoreTables&, Journal&)>;
// A changing statement: its own committed write transaction, or the one of the open transaction
// (the journal's new entries then count against journal_used).
IsamStatus isam_write_scope(IsamState& state, const std::string& path, const WriteBody& body);
// A record change: isam_write_scope with the store tables of the database, kept open after the
// statement inside a transaction (closed after a failure).
IsamStatus isam_record_scope(IsamState& state, const std::string& path, const RecordChangeBody& body);
// A reading statement: its own write transaction, rolled back afterwards, or the open one's.
IsamStatus isam_read_scope(IsamState& state, const std::string& path, const ReadBody& body);
// The write transaction of the open transaction for the database, begun on first use, with its
// kept store tables closed.
IsamResult<vexd::WriteTransaction*> isam_transaction_write(IsamState& state, const std::string& path);
// A read transaction of the database's committed state, for a reading statement outside a
// transaction: it uses up the transaction id a write transaction begun and rolled back would.
IsamResult<vexd::ReadTransaction> isam_begin_read(IsamState& state, const std::string& path);
// The same for the database of an open file, which it looks up once (IsamFile::database).
IsamResult<vexd::ReadTransaction> isam_begin_read(IsamState& state, IsamFile& file);
// A reading statement: outside a transaction a read transaction of the committed state, inside
// one the open write transaction. The body takes either (a generic lambda).
template <class Body>
IsamStatus isam_snapshot_scope(IsamState& state, const std::string& path, Body&& body) {
  if (state.transaction) {
    KQ_TRY_ASSIGN(vexd::WriteTransaction * txn, isam_transaction_write(state, path));
    return body(*txn);
  }
  KQ_TRY_ASSIGN(const vexd::ReadTransaction read, isam_begin_read(state, path));
  return body(read);
}
// Drops the index cursors the MOVE statements keep (IsamWalk): before a write transaction
// begins, which makes them stale (pages they hold may be freed), and before the databases
// close, so that no cursor outlives its page store's database.
void isam_forget_walks(IsamState& state);

// An index cursor that a MOVE outside a transaction left on the entry it reached. The next MOVE
// of the same file the same way steps it on while the committed state it reads is still the
// latest one (the same user root) and the file's kept position stands.
struct IsamWalk {
  vexd::RangeCursor<vexd::BytesType, vexd::U64Type> cursor;
  std::optional<vexd::BtreeHeader> user_root;
  vexd::CursorSide side;
  Bytes reached;  // the key of the entry a step reached, swapped into the file's position
};

// max(0, budget - used), the bytes a changing statement may still journal.
std::uint64_t isam_budget_left(const IsamState& state);
// used + add > budget, computed without overflow.
bool isam_over_budget(const IsamState& state, std::uint64_t add);

enum class IsamMoveMode : std::uint8_t { First, Last, Next, Previous };
// The record a MOVE would reach from the file's position; none at either end. Changes nothing
// but the file's kept index entry (IsamFile::position_key), which it sets to the one reached.
IsamResult<std::optional<std::uint64_t>> isam_move(IsamState& state, std::int32_t number, IsamMoveMode mode);

// Brings every open file in line with the store after a rollback.
IsamStatus isam_resync_open_files(IsamState& state);

}  // namespace kqruntime
