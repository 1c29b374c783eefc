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
// "idx:" + T it was parsed from. Every change still reads that text, so a CREATEINDEX, a
// DELETEINDEX or a rollback is seen at once; only a text equal to the last one is not parsed
// again. An open file keeps one for its changes.
struct IndexListCache {
  std::vector<IndexDescriptor> list;
  std::vector<std::string> table_names;  // isam_index_table_name of each entry of the list
  bool distinct_tables = true;            // no index table is named twice (only a damaged list does)
  // Takes the stored text (empty for an absent key) of the table's index list: 88 when it does
  // not parse, and the cache is then empty.
  IsamStatus take(std::string_view table, std::span<const std::uint8_t> text);

 private:
  bool filled_ = false;
  std::string table_;
  Bytes text_;
};

// Reads the table's index list into the cache; a failure of the engine or of the text is 88.
IsamStatus isam_read_index_list(vexd::WriteTransaction& txn, std::string_view table, IndexListCache& cache);

// The one routine through which every record change passes: unique test, index entries,
// record table. New and old present: a change; new only: an insertion; old only: a deletion.
IsamStatus isam_apply_record_change(vexd::WriteTransaction& txn, std::string_view table,
                                    std::span<const IsamColumn> columns, std::span<const RecordType> types,
                                    std::uint64_t id, const std::optional<Bytes>& new_bytes,
                                    const std::optional<Bytes>& old_bytes);
// The same with the table's index list already read in this transaction.
IsamStatus isam_apply_record_change(vexd::WriteTransaction& txn, std::string_view table,
                                    std::span<const IsamColumn> columns, std::span<const RecordType> types,
                                    std::uint64_t id, const std::optional<Bytes>& new_bytes,
                                    const std::optional<Bytes>& old_bytes, const IndexListCache& indexes);

// ---- databases and statement scopes ----

IsamResult<std::string> isam_canonical_database_path(std::string_view name);
// Opens, locks and version-checks the database once per run; returns its registry key.
IsamResult<std::string> isam_open_database(IsamState& state, const std::string& path);

using WriteBody = std::function<IsamStatus(vexd::WriteTransaction&, Journal&)>;
using ReadBody = std::function<IsamStatus(vexd::WriteTransaction&)>;
// A changing statement: its own committed write transaction, or the one of the open transaction
// (the journal's new entries then count against journal_used).
IsamStatus isam_write_scope(IsamState& state, const std::string& path, const WriteBody& body);
// A reading statement: its own write transaction, rolled back afterwards, or the open one's.
IsamStatus isam_read_scope(IsamState& state, const std::string& path, const ReadBody& body);
// The write transaction of the open transaction for the database, begun on first use.
IsamResult<vexd::WriteTransaction*> isam_transaction_write(IsamState& state, const std::string& path);

// max(0, budget - used), the bytes a changing statement may still journal.
std::uint64_t isam_budget_left(const IsamState& state);
// used + add > budget, computed without overflow.
bool isam_over_budget(const IsamState& state, std::uint64_t add);

enum class IsamMoveMode : std::uint8_t { First, Last, Next, Previous };
// The record a MOVE would reach from the file's position; none at either end. Changes nothing.
IsamResult<std::optional<std::uint64_t>> isam_move(IsamState& state, std::int32_t number, IsamMoveMode mode);

// Brings every open file in line with the store after a rollback.
IsamStatus isam_resync_open_files(IsamState& state);

}  // namespace kqruntime
