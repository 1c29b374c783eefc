// Index and table management: CREATEINDEX, DELETEINDEX and DELETETABLE. Inside a transaction
// each saves what it removes in the journal, within the budget left.
#include <sys/stat.h>

#include <algorithm>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/input_items.h"
#include "kq-runtime/isam_store.h"
#include "kq-runtime/text_case.h"
#include "kq-runtime/utf8.h"

namespace kqruntime {
namespace {

// Runs the three statements that add an index, remove an index or remove a whole table. Each
// builtin checks its arguments, takes a Frame of the journal budget and then runs its core
// function inside isam_write_scope. A core function first reads and checks, then builds one
// journal entry, compares its size with the budget, changes the store and appends the entry last.
// That order matters inside an open transaction: a failure before the first store write costs
// nothing, while one after it dooms the database. After a successful removal the builtins also
// correct the open files that still refer to what is gone.
IsamFile* file_of(IsamState& state, std::int32_t number) {
  auto it = state.files.find(number);
  return it == state.files.end() ? nullptr : &it->second;
}

// The statement frame of the three: the budget left and whether a transaction is open.
struct Frame {
  // Measured once, before the statement adds to the journal. Since a core function appends a
  // single entry, comparing that entry's size with this value is enough. It counts only while
  // in_transaction is set.
  std::uint64_t left;
  bool in_transaction;
};

Frame frame_of(const IsamState& state) { return {isam_budget_left(state), state.transaction.has_value()}; }

// Builds every key in memory and looks for duplicates before it touches the store, so a name
// already in use, an undecodable record or a duplicate value leaves an open transaction usable.
IsamStatus create_index_core(vexd::WriteTransaction& txn, Journal& journal, const Frame& frame,
                             const std::string& path, const std::string& table, std::span<const IsamColumn> columns,
                             std::span<const RecordType> types, const IndexDescriptor& index) {
  KQ_TRY_ASSIGN(auto list, isam_read_index_list(txn, table));
  if (isam_match_index(list, index.name)) return isam_fail(err::DuplicateDefinition);
  KQ_TRY_ASSIGN(auto records, isam_dump_record_table(txn, table));
  IndexEntries entries;
  entries.reserve(records.size());
  for (const auto& [id, bytes] : records) {
    KQ_TRY_ASSIGN(auto values, isam_decode_record_columns(bytes, columns, types));
    entries.emplace_back(isam_build_index_key(index.columns, values, columns, id), id);
  }
  // Every key ends in the 8 bytes of its record id, so keys of different records differ even when
  // their values agree. Uniqueness is therefore judged without those bytes: records 5 and 9 that
  // both hold the Int 3 have the prefix 80 03 and collide. Fewer than two entries cannot collide.
  if (index.unique && entries.size() > 1) {
    std::vector<std::span<const std::uint8_t>> prefixes;
    prefixes.reserve(entries.size());
    for (const auto& [key, id] : entries) prefixes.emplace_back(key.data(), key.size() - 8);
    const auto less = [](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    };
    // Sorting brings equal prefixes side by side, so one pass over neighbours finds any duplicate.
    // The spans point into the keys held by entries, which must stay unchanged until the check is
    // over.
    std::sort(prefixes.begin(), prefixes.end(), less);
    for (std::size_t i = 1; i < prefixes.size(); ++i)
      if (std::ranges::equal(prefixes[i - 1], prefixes[i])) return isam_fail(err::IsamDuplicateValue);
  }
  // Built outside a transaction as well; the entry then lands in the scratch journal that
  // isam_write_scope throws away. Only the budget check depends on the frame.
  JournalEntry entry;
  entry.kind = JournalEntry::Kind::IndexChanged;
  entry.table = std::make_shared<const IsamTableName>(IsamTableName{path, table});
  entry.saved().index_name = index.name;
  // Must be read before isam_write_index_list replaces the list, or the journal would hold the new
  // one.
  KQ_TRY_ASSIGN(entry.saved().old_index_list, isam_meta_get(txn, "idx:" + table));
  if (frame.in_transaction && entry.size() > frame.left) return isam_fail(err::IsamBuffers);
  KQ_TRY(isam_write_table_entries(txn, table, SavedIndexTable{index.name, std::move(entries)}));
  list.push_back(index);
  if (!isam_write_index_list(txn, table, list)) return isam_inconsistent();
  // Appended only once both store changes have succeeded. If one of them fails, the missing entry
  // goes together with a doomed database inside a transaction, or with an abort outside one.
  journal.push_back(std::move(entry));
  return {};
}

// The index table is copied only inside a transaction, where the journal needs it. Outside, the
// scope aborts its own write transaction on failure, so no copy is made.
IsamStatus delete_index_core(vexd::WriteTransaction& txn, Journal& journal, const Frame& frame,
                             const std::string& path, const std::string& table, const std::string& name) {
  KQ_TRY_ASSIGN(auto list, isam_read_index_list(txn, table));
  const IndexDescriptor* d = isam_match_index(list, name);
  if (!d) return isam_fail(err::IsamIndexNotFound);
  // The spelling in the index list, not the caller's, goes into the journal and names the index
  // table in the store.
  const std::string stored = d->name;
  JournalEntry entry;
  if (frame.in_transaction) {
    entry.kind = JournalEntry::Kind::IndexChanged;
    entry.table = std::make_shared<const IsamTableName>(IsamTableName{path, table});
    entry.saved().index_name = stored;
    KQ_TRY_ASSIGN(entry.saved().old_index_list, isam_meta_get(txn, "idx:" + table));
    KQ_TRY_ASSIGN(auto saved, isam_dump_index_table(txn, table, stored));
    entry.saved().saved_entries = std::move(saved);
    if (entry.size() > frame.left) return isam_fail(err::IsamBuffers);
  }
  // The table is deleted directly on the write transaction, so the attempt is noted here by hand.
  // Noting it before the call lets isam_write_scope doom the database even if the deletion itself
  // fails.
  isam_note_store_write();
  if (!txn.delete_table(isam_index_table_name(table, stored))) return isam_inconsistent();
  // d points into list, so the subtraction gives its position; list must not have changed since
  // the match.
  list.erase(list.begin() + (d - list.data()));
  if (!isam_write_index_list(txn, table, list)) return isam_inconsistent();
  if (frame.in_transaction) journal.push_back(std::move(entry));
  return {};
}

// Inside a transaction the records, every index table and the metadata values are copied before
// isam_drop_table_store removes them. The size is known only after the full copy exists in memory,
// so a table over the budget is still read completely before it is refused.
IsamStatus delete_table_core(vexd::WriteTransaction& txn, Journal& journal, const Frame& frame,
                             const std::string& path, const std::string& table) {
  KQ_TRY_ASSIGN(auto tab, isam_meta_get(txn, "tab:" + table));
  if (!tab) return isam_fail(err::IsamTableNotFound);
  JournalEntry entry;
  if (frame.in_transaction) {
    entry.kind = JournalEntry::Kind::TableReplaced;
    entry.table = std::make_shared<const IsamTableName>(IsamTableName{path, table});
    JournalSaved& saved_part = entry.saved();
    KQ_TRY_ASSIGN(saved_part.saved_records, isam_dump_record_table(txn, table));
    KQ_TRY_ASSIGN(auto list, isam_read_index_list(txn, table));
    for (const IndexDescriptor& d : list) {
      KQ_TRY_ASSIGN(auto saved, isam_dump_index_table(txn, table, d.name));
      saved_part.saved_indexes.push_back(SavedIndexTable{d.name, std::move(saved)});
    }
    KQ_TRY_ASSIGN(saved_part.old_tab, isam_meta_get(txn, "tab:" + table));
    KQ_TRY_ASSIGN(saved_part.old_idx, isam_meta_get(txn, "idx:" + table));
    KQ_TRY_ASSIGN(saved_part.old_seq, isam_meta_get(txn, "seq:" + table));
    if (entry.size() > frame.left) return isam_fail(err::IsamBuffers);
  }
  KQ_TRY(isam_drop_table_store(txn, table));
  if (frame.in_transaction) journal.push_back(std::move(entry));
  return {};
}

}  // namespace

// Arguments are the file number, the index name, the unique flag and then the column names. The
// order of the checks decides which error is reported: a bad index name wins over an unknown file
// number, and that wins over a missing column list.
void builtin_isam_createindex(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  if (args.size() < 2 || !args[1].is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);
  if (args.size() < 3) return out.set_error(err::IllegalFunctionCall);
  IndexDescriptor index;
  index.name = args[1].as_str().to_text();
  index.unique = arg_as_int(args[2]) != 0;
  // All column arguments are checked for their type before any is looked up, so a number in the
  // last place is reported ahead of an unknown name in the first.
  for (const Value& v : args.subspan(3))
    if (!v.is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);
  if (!isam_validate_name(index.name)) return out.set_error(err::IsamInvalidName);
  IsamFile* f = file_of(ctx.isam, n);
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  if (args.size() == 3) return out.set_error(err::IsamInvalidColumn);
  for (const Value& v : args.subspan(3)) {
    std::string_view name = v.as_str().view();
    IndexColumn c;
    // A leading minus asks for descending order: "-Ort" means column "Ort", descending. Only one
    // minus is taken off, so "--Ort" looks for a column named "-Ort".
    if (!name.empty() && name[0] == '-') {
      c.descending = true;
      name.remove_prefix(1);
    }
    const std::string wanted = text_to_upper(name);
    std::size_t i = 0;
    const std::vector<IsamColumn>& columns = *f->columns;
    while (i < columns.size() && text_to_upper(columns[i].name) != wanted) ++i;
    if (i == columns.size()) return out.set_error(err::IsamInvalidColumn);
    const ValueType kind = columns[i].type.kind;
    // isam_encode_key_column writes no bytes for these two kinds, so such a column could neither
    // order entries nor tell them apart.
    if (kind == ValueType::Udt || kind == ValueType::Empty) return out.set_error(err::IsamInvalidColumn);
    c.column = i;
    index.columns.push_back(c);
  }
  const std::string path = f->database_path, table = f->table_name;
  const IsamColumns columns = f->columns;
  const std::span<const RecordType> types = ctx.isam.record_types;
  const Frame frame = frame_of(ctx.isam);
  auto done = isam_write_scope(ctx.isam, path, [&](vexd::WriteTransaction& txn, Journal& journal) {
    return create_index_core(txn, journal, frame, path, table, *columns, types, index);
  });
  if (!done) out.set_error(done.error().code);
}

void builtin_isam_deleteindex(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  if (args.size() < 2 || !args[1].is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);
  IsamFile* f = file_of(ctx.isam, n);
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  const std::string path = f->database_path, table = f->table_name, name = args[1].as_str().to_text();
  const Frame frame = frame_of(ctx.isam);
  auto done = isam_write_scope(ctx.isam, path, [&](vexd::WriteTransaction& txn, Journal& journal) {
    return delete_index_core(txn, journal, frame, path, table, name);
  });
  if (!done) return out.set_error(done.error().code);
  PathOrder order;
  for (auto& [number, file] : ctx.isam.files) {
    // PathOrder only tells which path comes first; two paths are the same when neither precedes
    // the other.
    const bool same_path = !order(file.database_path, path) && !order(path, file.database_path);
    if (same_path && file.table_name == table && !file.current_index.empty() &&
        equal_ascii_nocase(file.current_index, name)) {
      // The record position goes with the index it was reached by. Files on the same table that
      // use another index keep theirs.
      file.current_index.clear();
      file.current_record.reset();
    }
  }
}

// Works on a database path rather than a file number, so the table need not be open. The database
// is opened if necessary and stays open in state.databases even when the table turns out not to
// exist.
void builtin_isam_deletetable(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.size() < 2 || !args[0].is(Value::Kind::Str) || !args[1].is(Value::Kind::Str))
    return out.set_error(err::TypeMismatch);
  const std::string database = args[0].as_str().to_text(), table = args[1].as_str().to_text();
  if (trim_unicode_white_space(database).empty()) return out.set_error(err::IsamInvalidName);
  if (!isam_validate_name(table)) return out.set_error(err::IsamInvalidName);
  struct stat info;
  // isam_canonical_database_path accepts a file that does not exist yet, and isam_open_database
  // would set up a new database there. Without this check, deleting from a missing database could
  // create it.
  if (::stat(database.c_str(), &info) != 0) return out.set_error(err::IsamTableNotFound);
  auto canonical = isam_canonical_database_path(database);
  if (!canonical) return out.set_error(canonical.error().code);
  auto path = isam_open_database(ctx.isam, *canonical);
  if (!path) return out.set_error(path.error().code);
  const Frame frame = frame_of(ctx.isam);
  auto done = isam_write_scope(ctx.isam, *path, [&](vexd::WriteTransaction& txn, Journal& journal) {
    return delete_table_core(txn, journal, frame, *path, table);
  });
  if (!done) return out.set_error(done.error().code);
  PathOrder order;
  for (auto it = ctx.isam.files.begin(); it != ctx.isam.files.end();) {
    const bool same_path = !order(it->second.database_path, *path) && !order(*path, it->second.database_path);
    if (same_path && it->second.table_name == table) {
      // Open files on the deleted table lose their entry, so file_of no longer finds their
      // numbers. erase returns the next position, which is why only the other branch advances the
      // iterator.
      it->second.drop();
      it = ctx.isam.files.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kqruntime
