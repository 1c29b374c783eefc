// Records: INSERT, RETRIEVE, UPDATE and DELETE, with their undo entries and the position they
// leave the file in.
#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/isam_store.h"
#include "kq-runtime/record_codec.h"
#include "vexd/endian.h"

namespace kqruntime {
namespace {

// What a statement core works on, copied from the file before the scope runs.
struct RecordRequest {
  // Shared, so that journal entries can hold the same name without copying its strings.
  std::shared_ptr<const IsamTableName> name;  // the file's database path and table
  IsamColumns columns;
  std::uint16_t record_type = 0;
  // update_core and delete_core dereference this without a test; their callers refuse a file with
  // no current record first. insert_core does not use it.
  std::optional<std::uint64_t> current;
  std::span<const RecordType> types;        // the run's record types; no statement changes them
  std::shared_ptr<IndexListCache> indexes;  // the file's, kept from one change to the next

  const std::string& path() const { return name->database_path; }
  const std::string& table() const { return name->table_name; }
};

// Takes handles and values instead of a pointer to the file, so the request does not depend on the
// file's entry in the map while a scope runs.
RecordRequest request_of(const IsamState& state, const IsamFile& f) {
  return {f.name, f.columns, f.record_type, f.current_record, state.record_types, f.index_lists};
}

IsamFile* file_of(IsamState& state, std::int32_t number) {
  auto it = state.files.find(number);
  return it == state.files.end() ? nullptr : &it->second;
}

// `old` stays empty for an insert, which has no earlier record. The other changes pass the full
// old bytes, which undoing them needs.
JournalEntry record_entry(const RecordRequest& r, JournalEntry::Kind kind, std::uint64_t id, Bytes old = {}) {
  JournalEntry e;
  e.kind = kind;
  e.table = r.name;
  e.columns = r.columns;
  e.record_id = id;
  e.old_record = std::move(old);
  return e;
}

// Takes the next id, raises the stored counter, writes the record and then journals it. A failure
// returns before the journal entry is added, so the journal lists only changes that were made.
IsamResult<std::uint64_t> insert_core(StoreTables& store, Journal& journal, const RecordRequest& r,
                                      const Bytes& record) {
  StoreTables::Entry& t = store.table(r.table(), r.indexes);
  KQ_TRY_ASSIGN(const std::uint64_t id, store.next_record_id(t));
  // The counter never wraps: an id is never given twice.
  if (id == UINT64_MAX) return isam_inconsistent();
  store.set_next_record_id(t, id + 1);
  // The last two arguments are the new and the old record: an insert has no old one, a delete no
  // new one, and an update has both.
  KQ_TRY(isam_apply_record_change(store, t, *r.columns, r.types, id, record, std::nullopt));
  journal.push_back(record_entry(r, JournalEntry::Kind::RecordInserted, id));
  return id;
}

// The old bytes are read inside the scope because both the change and its undo entry need them.
// The record can be gone although this file still points at it, for instance after a DELETE
// through another file number on the same table.
IsamStatus update_core(StoreTables& store, Journal& journal, const RecordRequest& r, const Bytes& record) {
  StoreTables::Entry& t = store.table(r.table(), r.indexes);
  KQ_TRY_ASSIGN(auto old, isam_read_record(store, t, *r.current));
  if (!old) return isam_fail(err::IsamNoCurrentRecord);
  KQ_TRY(isam_apply_record_change(store, t, *r.columns, r.types, *r.current, record, old));
  // The old bytes are moved out only here, after isam_apply_record_change has used them.
  journal.push_back(record_entry(r, JournalEntry::Kind::RecordChanged, *r.current, std::move(*old)));
  return {};
}

IsamStatus delete_core(StoreTables& store, Journal& journal, const RecordRequest& r, std::uint64_t left) {
  StoreTables::Entry& t = store.table(r.table(), r.indexes);
  KQ_TRY_ASSIGN(auto old, isam_read_record(store, t, *r.current));
  if (!old) return isam_fail(err::IsamNoCurrentRecord);
  // The undo entry keeps the whole old record, so its size counts against the budget. It is known
  // only once the record is read, and is tested before anything changes.
  if (old->size() > left) return isam_fail(err::IsamBuffers);
  KQ_TRY(isam_apply_record_change(store, t, *r.columns, r.types, *r.current, std::nullopt, old));
  // A delete is journaled as the same kind as an update: both keep the old bytes under the same
  // id.
  journal.push_back(record_entry(r, JournalEntry::Kind::RecordChanged, *r.current, std::move(*old)));
  return {};
}

}  // namespace

// Encodes the record and tests the budget before the scope opens, so a record that does not fit
// costs no write. The new record becomes the current one only when the scope succeeded.
void builtin_isam_insert(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  if (args.size() < 2) return out.set_error(err::TypeMismatch);
  const Value& record = args[1];
  IsamFile* f = file_of(ctx.isam, n);
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  auto bytes = encode_record(ctx.isam.record_types, f->record_type, record);
  if (!bytes) return out.set_error(bytes.error().code);
  if (isam_over_budget(ctx.isam, bytes->size())) return out.set_error(err::IsamBuffers);
  // Holds what the body reads and the id it gives back. `bytes` refers to the local result above,
  // which lives until the statement ends.
  struct {
    const RecordRequest r;
    const Bytes& bytes;
    std::uint64_t id = 0;
  } in{request_of(ctx.isam, *f), *bytes};
  // One capture: the body fits the function object without an allocation.
  auto done = isam_record_scope(ctx.isam, in.r.path(), [&in](StoreTables& store, Journal& journal) -> IsamStatus {
    KQ_TRY_ASSIGN(in.id, insert_core(store, journal, in.r, in.bytes));
    return {};
  });
  if (!done) return out.set_error(done.error().code);
  f = file_of(ctx.isam, n);
  if (!f) return out.set_error(err::IsamInconsistent);
  f->current_record = in.id;
  f->at_end = f->at_start = 0;
}

// Reads the current record into the caller's record variable. The target is replaced in the last
// step, so an error on the way leaves its fields as they were.
void builtin_isam_retrieve(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  if (args.size() < 2 || !args[1].is(Value::Kind::Record)) return out.set_error(err::TypeMismatch);
  IsamFile* f = file_of(ctx.isam, n);
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  if (!f->current_record) return out.set_error(err::IsamNoCurrentRecord);
  const std::string path = f->database_path, table = f->table_name;
  const std::uint64_t id = *f->current_record;
  const TypeInit type{ValueType::Udt, f->record_type};
  const std::span<const RecordType> types = ctx.isam.record_types;
  Value decoded;
  auto done = isam_snapshot_scope(ctx.isam, path, [&](auto& txn) -> IsamStatus {
    // An id whose record has been removed is reported as no current record, just as if the file
    // stood on none.
    KQ_TRY_ASSIGN(auto bytes, isam_read_record(txn, table, id));
    if (!bytes) return isam_fail(err::IsamNoCurrentRecord);
    auto field = decode_record_field(*bytes, 0, type, types);
    if (!field) return kqbase::Err(field.error());
    decoded = std::move(field->value);
    return {};
  });
  if (!done) return out.set_error(done.error().code);
  if (!decoded.is(Value::Kind::Record)) return out.set_error(err::TypeMismatch);
  // The decoded record is this statement's own: its fields move.
  std::vector<Value> fields = std::move(decoded.as_record().write()->fields);
  const RecordHandle& target = args[1].as_record();
  {
    // This block ends the read access before write() asks for the same record below.
    auto body = target.read();
    if (body->fields.size() != fields.size()) return out.set_error(err::TypeMismatch);
  }
  target.write()->fields = std::move(fields);
}

// The id stays the same, so the position and both flags are left alone, even when the new values
// belong elsewhere in the index.
void builtin_isam_update(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  if (args.size() < 2) return out.set_error(err::TypeMismatch);
  const Value& record = args[1];
  IsamFile* f = file_of(ctx.isam, n);
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  if (!f->current_record) return out.set_error(err::IsamNoCurrentRecord);
  auto bytes = encode_record(ctx.isam.record_types, f->record_type, record);
  if (!bytes) return out.set_error(bytes.error().code);
  if (isam_over_budget(ctx.isam, bytes->size())) return out.set_error(err::IsamBuffers);
  const RecordRequest r = request_of(ctx.isam, *f);
  auto done = isam_record_scope(ctx.isam, r.path(), [&](StoreTables& store, Journal& journal) {
    return update_core(store, journal, r, *bytes);
  });
  if (!done) out.set_error(done.error().code);
}

// Looks for the next record before removing this one: afterwards the record could no longer be
// read to build the index key to step from.
void builtin_isam_delete(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  IsamFile* f = file_of(ctx.isam, n);
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  if (!f->current_record) return out.set_error(err::IsamNoCurrentRecord);
  // Only returns the id; current_record still names the record to delete when request_of copies it
  // below.
  auto next = isam_move(ctx.isam, n, IsamMoveMode::Next);
  if (!next) return out.set_error(next.error().code);
  f = file_of(ctx.isam, n);
  if (!f) return out.set_error(err::IsamInconsistent);
  const RecordRequest r = request_of(ctx.isam, *f);
  // Taken before the scope and handed in, since delete_core learns the size of the old record only
  // inside it.
  const std::uint64_t left = isam_budget_left(ctx.isam);
  auto done = isam_record_scope(ctx.isam, r.path(), [&](StoreTables& store, Journal& journal) {
    return delete_core(store, journal, r, left);
  });
  if (!done) return out.set_error(done.error().code);
  f = file_of(ctx.isam, n);
  if (!f) return out.set_error(err::IsamInconsistent);
  // The file moves on to the record found earlier. With ids 4, 7 and 9 and no index, deleting 7
  // leaves the file on 9, and deleting 9 leaves it on no record with at_end set.
  f->current_record = *next;
  f->at_end = !*next;
  f->at_start = 0;
}

}  // namespace kqruntime
