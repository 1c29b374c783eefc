// BEGINTRANS, COMMITTRANS, ROLLBACK [n | ALL], SAVEPOINT and the journal budget. ROLLBACK ALL and
// COMMITTRANS end the engine's write transactions directly; a rollback to a savepoint replays
// the journal backwards into them.
#include <algorithm>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/isam_store.h"
#include "kq-runtime/utf8.h"

namespace kqruntime {
namespace {

// Transaction state lives in one optional TransactionState: a write transaction per database path,
// the journal, the savepoints and the set of doomed databases. A savepoint is only a number and a
// journal length. A rollback to one pops entries off the journal's end until that length is
// reached and has undo reverse each in its database's write transaction. An undo that ends in
// IsamInconsistent dooms its database, which is restarted once a rollback leaves the journal empty
// and is otherwise refused at COMMITTRANS. Each successful rollback ends by fitting the open files
// to the tables as they then stand.
IsamStatus undo(vexd::WriteTransaction& txn, const JournalEntry& e, std::span<const RecordType> types) {
  const std::string& t = e.table_name();
  // Stands in for an entry without a saved part, so the cases below can read its fields as absent
  // without a null check.
  static const JournalSaved kNothingSaved;
  const JournalSaved& saved = e.saved_part ? *e.saved_part : kNothingSaved;
  switch (e.kind) {
    case JournalEntry::Kind::RecordInserted: {
      KQ_TRY_ASSIGN(auto current, isam_read_record(txn, t, e.record_id));
      return isam_apply_record_change(txn, t, *e.columns, types, e.record_id, std::nullopt, current);
    }
    case JournalEntry::Kind::RecordChanged: {
      KQ_TRY_ASSIGN(auto current, isam_read_record(txn, t, e.record_id));
      return isam_apply_record_change(txn, t, *e.columns, types, e.record_id, e.old_record, current);
    }
    case JournalEntry::Kind::IndexChanged:
      isam_note_store_write();
      if (!txn.delete_table(isam_index_table_name(t, saved.index_name))) return isam_inconsistent();
      // Without saved entries the index table stays deleted; the index list is put back either
      // way.
      if (saved.saved_entries)
        KQ_TRY(isam_write_table_entries(txn, t, SavedIndexTable{saved.index_name, *saved.saved_entries}));
      return isam_meta_restore(txn, "idx:" + t, saved.old_index_list);
    case JournalEntry::Kind::TableReplaced: {
      KQ_TRY(isam_drop_table_store(txn, t));
      // No old schema means there was no table before, so after the drop only the meta entries are
      // left to restore.
      if (saved.old_tab) {
        {
          auto records = txn.open_table_record(isam_record_table_name(t));
          if (!records) return isam_inconsistent();
          Bytes key(8);
          for (const auto& [id, bytes] : saved.saved_records) {
            // The key is the record id as eight bytes, lowest first: id 258 becomes 2, 1 and six
            // zeros.
            for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(id >> (8 * i));
            if (!records->insert(key, bytes)) return isam_inconsistent();
          }
        }
        for (const SavedIndexTable& index : saved.saved_indexes) KQ_TRY(isam_write_table_entries(txn, t, index));
      }
      KQ_TRY(isam_meta_restore(txn, "tab:" + t, saved.old_tab));
      KQ_TRY(isam_meta_restore(txn, "idx:" + t, saved.old_idx));
      return isam_meta_restore(txn, "seq:" + t, saved.old_seq);
    }
  }
  return {};
}

// The record counters ("seq:" + T) a write transaction holds.
IsamResult<std::vector<std::pair<Bytes, Bytes>>> record_counters(vexd::WriteTransaction& txn) {
  auto meta = txn.open_table_meta();
  if (!meta) return isam_inconsistent();
  // The excluded end is the prefix with its last byte raised by one, so the range holds exactly
  // the keys that begin with "seq:".
  static constexpr std::uint8_t kFrom[] = {'s', 'e', 'q', ':'}, kTo[] = {'s', 'e', 'q', ':' + 1};
  auto range = meta->range(vexd::RangeBound::included(kFrom), vexd::RangeBound::excluded(kTo));
  if (!range) return isam_inconsistent();
  std::vector<std::pair<Bytes, Bytes>> out;
  for (;;) {
    auto e = range->next(vexd::CursorSide::Front);
    if (!e) return isam_inconsistent();
    if (!*e) return out;
    const auto k = (*e)->key(), v = (*e)->value();
    // Copied, because restart_doomed uses the counters after it has aborted the transaction they
    // were read from.
    out.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
  }
}

// The journal is undone wholly: a database doomed by a half-done statement or undo gets a fresh
// write transaction, which drops what was left behind (its journal entries were not replayed).
// Its record counters of the tables the fresh one holds carry over, as those of undone INSERTs
// do; a write transaction that a failed engine change poisoned can no longer be read, and the
// fresh one keeps the committed counters.
IsamStatus restart_doomed(IsamState& state) {
  TransactionState& t = *state.transaction;
  // A path leaves the set only when its restart is complete, so an error on the way leaves it
  // marked.
  while (!t.doomed.empty()) {
    const std::string path = *t.doomed.begin();
    auto it = t.write_transactions.find(path);
    if (it != t.write_transactions.end()) {
      std::vector<std::pair<Bytes, Bytes>> counters;
      if (it->second.txn->poisoned()) {
        it->second.drop_tables();
      } else {
        KQ_TRY(it->second.close_tables());
        KQ_TRY_ASSIGN(counters, record_counters(*it->second.txn));
      }
      (void)it->second.txn->abort();
      // Cleared before the erase so that it cannot refer to the entry that goes away.
      t.last_write = nullptr;
      t.write_transactions.erase(it);
      KQ_TRY_ASSIGN(vexd::WriteTransaction * txn, isam_transaction_write(state, path));
      for (const auto& [key, value] : counters) {
        const std::string_view name(reinterpret_cast<const char*>(key.data()), key.size());
        // For "seq:ORDERS" this looks up "tab:ORDERS". A table created only in the dropped
        // transaction has no schema here, and its counter is skipped.
        KQ_TRY_ASSIGN(auto table, isam_meta_get(*txn, "tab:" + std::string(name.substr(4))));
        if (!table) continue;
        KQ_TRY_ASSIGN(auto stored, isam_meta_get(*txn, name));
        if (stored != value) KQ_TRY(isam_meta_put(*txn, name, value));
      }
    }
    t.doomed.erase(t.doomed.begin());
  }
  return {};
}

// n is -1 for everything, 0 for the latest savepoint (or the whole journal if there is none),
// otherwise a savepoint number. Only -1 ends the transaction. With savepoints at lengths 2 and 5
// and 8 entries, ROLLBACK 0 undoes three entries, a second one three more, and a third the last
// two.
IsamStatus rollback(IsamState& state, std::int32_t n) {
  if (!state.transaction) return isam_fail(err::IllegalFunctionCall);
  ++state.changes;
  if (n == -1) {
    TransactionState ended = std::move(*state.transaction);
    state.transaction.reset();
    for (auto& [path, w] : ended.write_transactions) {
      w.drop_tables();
      (void)w.txn->abort();
    }
    state.journal_used = 0;
    return isam_resync_open_files(state);
  }
  auto& savepoints = state.transaction->savepoints;
  std::uint64_t target = 0;
  if (n == 0) {
    if (!savepoints.empty()) {
      target = savepoints.back().journal_length;
      savepoints.pop_back();
    }
  } else {
    // Only the low 16 bits count, read as signed: 65537 looks for savepoint 1.
    const auto number = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(n)));
    auto it = std::find_if(savepoints.begin(), savepoints.end(),
                           [&](const Savepoint& s) { return s.number == number; });
    if (it == savepoints.end()) return isam_fail(err::IllegalFunctionCall);
    target = it->journal_length;
    // The named savepoint goes along with all later ones, so naming it a second time fails.
    savepoints.erase(it, savepoints.end());
  }
  while (state.transaction && state.transaction->journal.size() > target) {
    // The entry leaves the journal and gives back its size before its undo runs, so a failed one
    // is not replayed by a later ROLLBACK.
    JournalEntry e = std::move(state.transaction->journal.back());
    state.transaction->journal.pop_back();
    const std::uint64_t size = e.size();
    // Stops at zero: with 100 in use, an entry of 40 leaves 60 and one of 120 leaves 0. The
    // unsigned comparison relies on journal_used not being negative.
    state.journal_used = size >= static_cast<std::uint64_t>(state.journal_used)
                             ? 0
                             : state.journal_used - static_cast<std::int64_t>(size);
    // Undone wholly, a doomed database starts afresh below: replaying into its write transaction
    // (which a failed engine change may have poisoned) would change nothing that stays.
    if (target == 0 && state.transaction->doomed.count(e.database_path())) continue;
    KQ_TRY_ASSIGN(vexd::WriteTransaction * txn, isam_transaction_write(state, e.database_path()));
    if (auto r = undo(*txn, e, state.record_types); !r) {
      if (r.error().code == err::IsamInconsistent) state.transaction->doomed.insert(e.database_path());
      return r;
    }
  }
  if (!state.transaction) return isam_inconsistent();
  // An empty journal means no change is to be kept, so a fresh write transaction matches the state
  // wanted. While entries remain, a restart would lose them, and the database stays doomed.
  if (state.transaction->journal.empty()) KQ_TRY(restart_doomed(state));
  return isam_resync_open_files(state);
}

}  // namespace

IsamStatus isam_resync_open_files(IsamState& state) {
  // The numbers are collected first because the loop erases files from the map it would otherwise
  // be walking.
  std::vector<std::int32_t> numbers;
  for (const auto& [number, file] : state.files) numbers.push_back(number);
  for (const std::int32_t number : numbers) {
    auto it = state.files.find(number);
    if (it == state.files.end()) return isam_inconsistent();
    const std::string path = it->second.database_path, table = it->second.table_name;
    if (!state.databases.count(path)) return isam_inconsistent();
    std::optional<Bytes> schema;
    std::vector<IndexDescriptor> list;
    KQ_TRY(isam_read_scope(state, path, [&](vexd::WriteTransaction& txn) -> IsamStatus {
      KQ_TRY_ASSIGN(schema, isam_meta_get(txn, "tab:" + table));
      KQ_TRY_ASSIGN(list, isam_read_index_list(txn, table));
      return {};
    }));
    // Looked up again rather than trusting the iterator across the read above.
    it = state.files.find(number);
    if (it == state.files.end()) return isam_inconsistent();
    IsamFile& f = it->second;
    const std::string own = isam_schema_text(*f.columns);
    // A file stays open only if its table still exists with byte for byte the schema text of the
    // file's own columns.
    if (!schema || *schema != Bytes(own.begin(), own.end())) {
      f.drop();
      state.files.erase(it);
      continue;
    }
    // The record may have been undone, so a surviving file loses its position; it keeps its
    // current index if the table still has it.
    f.current_record.reset();
    f.at_end = f.at_start = 0;
    if (!f.current_index.empty() && !isam_match_index(list, f.current_index)) f.current_index.clear();
  }
  return {};
}

void builtin_isam_begintrans(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  if (ctx.isam.transaction) return out.set_error(err::IllegalFunctionCall);
  ctx.isam.transaction.emplace();
  ctx.isam.journal_used = 0;
}

// With no transaction open this does nothing and reports no error, unlike ROLLBACK and SAVEPOINT.
void builtin_isam_committrans(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  if (!ctx.isam.transaction) return;
  ++ctx.isam.changes;
  TransactionState ended = std::move(*ctx.isam.transaction);
  ctx.isam.transaction.reset();
  ctx.isam.journal_used = 0;
  bool failed = false;
  // Databases commit one after another. If the second of three fails, the first stays committed
  // and the third is rolled back. The transaction is over in any case, since its state was cleared
  // above.
  for (auto& [path, w] : ended.write_transactions) {
    if (failed) {
      w.drop_tables();
      w.txn.reset();  // rolled back
      continue;
    }
    // A database holding half a failed statement is never committed.
    if (!w.close_tables() || ended.doomed.count(path)) {
      (void)w.txn->abort();
      failed = true;
      continue;
    }
    if (!w.txn->commit()) failed = true;
  }
  if (failed) out.set_error(err::IsamInconsistent);
}

void builtin_isam_rollback(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  const std::int32_t n = args.empty() ? 0 : arg_as_int(args[0]);
  if (auto r = rollback(ctx.isam, n); !r) out.set_error(r.error().code);
}

void builtin_isam_savepoint(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  if (!ctx.isam.transaction) return out.set_error(err::IllegalFunctionCall);
  TransactionState& t = *ctx.isam.transaction;
  const std::int16_t s = t.next_savepoint;
  // The counter stops at 32767, which later savepoints then share; ROLLBACK with that number finds
  // the oldest of them.
  if (s != INT16_MAX) t.next_savepoint = static_cast<std::int16_t>(s + 1);
  t.savepoints.push_back(Savepoint{s, t.journal.size()});
  out.set_value(Value::i2(s));
}

// Adds the argument to the journal budget and answers what is left, so 0 merely asks and a
// negative number lowers it.
void builtin_isam_buffer_budget(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  IsamState& s = ctx.isam;
  std::int64_t sum = 0;
  // A budget of zero or more can overflow only upwards, hence the largest value as the result.
  if (__builtin_add_overflow(s.journal_budget, static_cast<std::int64_t>(arg_as_int(args[0])), &sum))
    sum = INT64_MAX;
  // A budget of 1000 lowered by 1500 becomes 0, not -500.
  s.journal_budget = sum <= 0 ? 0 : sum;
  const std::uint64_t left = isam_budget_left(s);
  out.set_value(Value::i4(static_cast<std::int32_t>(std::min<std::uint64_t>(left, INT32_MAX))));
}

}  // namespace kqruntime
