// The position of an open file: SETINDEX, GETINDEX$, the MOVE statements and SEEK. Each one is a
// fresh lookup starting from the file's current record, or from the index entry the last MOVE left
// it on while no table changed since; outside a transaction a MOVE on an index also keeps its
// cursor there (IsamWalk) for the next MOVE the same way.
#include <compare>
#include <utility>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/isam_store.h"
#include "kq-runtime/memory_limits.h"
#include "vexd/endian.h"
#include "vexd/types.h"

namespace kqruntime {

using vexd::CursorSide;
using vexd::RangeBound;

namespace {

// Moves an open file through its record table or one of its indexes, one lookup per statement.
// isam_move first tries the cursor the last index MOVE kept, then the kept index key, and last
// rebuilds the key from the current record. It updates only that kept position; its callers set
// current_record, at_end and at_start from the id it returns. seek makes its own lookup from the
// key values and sets those three itself. A record id is the 8-byte key of the record table and
// the 8-byte value of an index entry.
Bytes u64_key(std::uint64_t v) {
  Bytes out(8);
  vexd::store_u64(out.data(), v);
  return out;
}

// An id has to be exactly 8 bytes; any other length means a damaged store and is refused before
// load_u64 reads the bytes. The optional lets callers use one type in which empty means that no
// entry was found.
IsamResult<std::optional<std::uint64_t>> id_of(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 8) return isam_inconsistent();
  return std::optional<std::uint64_t>(vexd::load_u64(bytes.data()));
}

// The next entry of the range on the side. A damaged tree can hand back an entry that is not
// strictly beyond the position (the record id `current` in the record table, the index key
// `from` in an index) or that names the current record again: 88, so that a walk always ends.
template <class Range>
IsamResult<std::optional<std::uint64_t>> step(Range& range, CursorSide side, bool by_key,
                                              std::span<const std::uint8_t> from, std::uint64_t current,
                                              Bytes* entry_key = nullptr) {
  // Two levels of result: the outer one fails when the read fails, the inner one is empty at the
  // end of the range, which is a normal answer.
  auto e = range.next(side);
  if (!e) return isam_inconsistent();
  if (!*e) return std::optional<std::uint64_t>();
  const auto key = (*e)->key();
  KQ_TRY_ASSIGN(auto id, id_of(by_key ? key : (*e)->value()));
  // Record ids compare as numbers, index keys as bytes. Going forward from id 7, an entry with id
  // 9 passes, while 7 or 5 is refused; going back, the order is reversed.
  const auto order = by_key ? *id <=> current : vexd::compare_bytes(key, from);
  if (*id == current || order != (side == CursorSide::Front ? std::strong_ordering::greater
                                                            : std::strong_ordering::less))
    return isam_inconsistent();
  // Copied because the entry ends with this call, and only after the checks, so a refused entry
  // leaves the caller's buffer as it was.
  if (entry_key) entry_key->assign(key.begin(), key.end());
  return id;
}

// The first or last entry of a whole table, for a move that has no position to start from. There
// is nothing to compare the entry with, so only the length of its id is checked. An empty table
// gives an empty id, not an error.
template <class Table>
IsamResult<std::optional<std::uint64_t>> end_entry(Table& table, bool last, bool by_key, Bytes* entry_key) {
  auto e = last ? table.last() : table.first();
  if (!e) return isam_inconsistent();
  if (!*e) return std::optional<std::uint64_t>();
  if (entry_key) {
    const auto k = (*e)->key.value();
    entry_key->assign(k.begin(), k.end());
  }
  return id_of(by_key ? (*e)->key.value() : (*e)->value.value());
}

struct MoveContext {
  // Empty when the file stands on no record.
  std::optional<std::uint64_t> current;
  std::string index, table;
  IsamColumns columns;
  // Filled only for a step on an index, the one case that may decode a record to build its key.
  std::span<const RecordType> types;
  IsamMoveMode mode;
  // The file's kept position (IsamFile::position_key): the current record's key in the index
  // table `kept_table`; null when none is kept.
  const Bytes* kept_key = nullptr;
  std::string kept_table;
};

// Where an index MOVE arrived: the entry's key and the index table, kept as the new position.
struct MovedTo {
  // Has a meaning only when the move found an entry; isam_move takes it over in that case alone.
  Bytes key;
  std::string table;
};

// First shares its direction with Next and Last with Previous, so one flag picks both the end to
// start from and the way to step.
constexpr bool forward_mode(IsamMoveMode mode) { return mode == IsamMoveMode::First || mode == IsamMoveMode::Next; }

// The index part of a MOVE in a read transaction: a cursor of its own over the index table,
// kept in `walk` for the next MOVE to go on from.
IsamResult<std::optional<std::uint64_t>> index_step(const vexd::ReadTransaction& txn, const std::string& table,
                                                    const Bytes* key, bool from_end, bool forward,
                                                    std::uint64_t current, MovedTo& moved,
                                                    std::shared_ptr<IsamWalk>& walk) {
  auto root = txn.table_root<vexd::BytesType, vexd::U64Type>(table);
  if (!root) return isam_inconsistent();
  std::optional<vexd::PageNumber> page;
  if (*root) page = (*root)->root;
  const CursorSide side = forward ? CursorSide::Front : CursorSide::Back;
  RangeBound start = RangeBound::unbounded(), end = RangeBound::unbounded();
  // The bound leaves out the entry the file stands on: forward reads everything above the key,
  // backward everything below it. The far side stays open, so the same cursor can serve later
  // moves. With from_end both sides are open and the first read gives the outermost entry.
  if (!from_end) (forward ? start : end) = RangeBound::excluded(*key);
  // The user root and the side are stored beside the cursor because step_kept_walk compares both
  // before it goes on from it.
  auto kept = std::make_shared<IsamWalk>(IsamWalk{
      vexd::RangeCursor<vexd::BytesType, vexd::U64Type>(std::move(start), std::move(end), page, txn.page_manager(),
                                                        false),
      txn.user_root(), side, {}});
  std::optional<std::uint64_t> found;
  // No entry came before this one, so the order check of step has nothing to compare with and is
  // left out.
  if (from_end) {
    auto e = kept->cursor.next(side);
    if (!e) return isam_inconsistent();
    if (!*e) return found;
    const auto k = (*e)->key();
    moved.key.assign(k.begin(), k.end());
    KQ_TRY_ASSIGN(found, id_of((*e)->value()));
  } else {
    KQ_TRY_ASSIGN(found, step(kept->cursor, side, false, *key, current, &moved.key));
  }
  // A cursor that reached the end of the index is dropped here, so a null walk tells isam_move
  // that there is nothing to go on from.
  if (found) walk = std::move(kept);
  return found;
}

// The same in a write transaction (inside BEGINTRANS): nothing is kept.
IsamResult<std::optional<std::uint64_t>> index_step(vexd::WriteTransaction& txn, const std::string& table,
                                                    const Bytes* key, bool from_end, bool forward,
                                                    std::uint64_t current, MovedTo& moved,
                                                    std::shared_ptr<IsamWalk>&) {
  auto entries = txn.open_table_index(table);
  if (!entries) return isam_inconsistent();
  if (from_end) return end_entry(*entries, !forward, false, &moved.key);
  auto range = forward ? entries->range(RangeBound::excluded(*key), RangeBound::unbounded())
                       : entries->range(RangeBound::unbounded(), RangeBound::excluded(*key));
  if (!range) return isam_inconsistent();
  return step(*range, forward ? CursorSide::Front : CursorSide::Back, false, *key, current, &moved.key);
}

// One MOVE inside either kind of transaction: picks the table and the starting point and returns
// the id, leaving the file itself to isam_move. The two overloads of index_step let the same body
// serve a read and a write transaction.
template <class Txn>
IsamResult<std::optional<std::uint64_t>> move_core(const MoveContext& c, Txn& txn, MovedTo& moved,
                                                   std::shared_ptr<IsamWalk>& walk) {
  const bool forward = forward_mode(c.mode);
  // A step without a current record starts from an end too: Next gives the first entry, Previous
  // the last. This also guards every dereference of c.current below.
  const bool from_end = c.mode == IsamMoveMode::First || c.mode == IsamMoveMode::Last || !c.current;
  if (c.index.empty()) {
    auto records = txn.open_table_record(isam_record_table_name(c.table));
    if (!records) return isam_inconsistent();
    if (from_end) return end_entry(*records, !forward, true, nullptr);
    // The bound only marks a place, so the current record need not exist any more. With ids 3 and
    // 8 stored and 5 current, Next gives 8 and Previous gives 3.
    const Bytes at = u64_key(*c.current);
    auto range = forward ? records->range(RangeBound::excluded(at), RangeBound::unbounded())
                         : records->range(RangeBound::unbounded(), RangeBound::excluded(at));
    if (!range) return isam_inconsistent();
    return step(*range, forward ? CursorSide::Front : CursorSide::Back, true, at, *c.current);
  }
  Bytes built;
  const Bytes* key = &built;
  // A kept key spares reading the index list and the record. It is no use to First and Last, which
  // start from an end.
  if (c.kept_key && !from_end) {
    key = c.kept_key;
    moved.table = c.kept_table;
  } else {
    // Needed even for First and Last, since the name of the index table comes from the matched
    // descriptor.
    KQ_TRY_ASSIGN(auto list, isam_read_index_list(txn, c.table));
    const IndexDescriptor* d = isam_match_index(list, c.index);
    if (!d) return isam_fail(err::IsamIndexNotFound);
    if (!from_end) {
      KQ_TRY_ASSIGN(auto bytes, isam_read_record(txn, c.table, *c.current));
      // Unlike a step by record id, this one cannot start from a deleted record: without its
      // column values there is no key to start from.
      if (!bytes) return isam_fail(err::IsamNoCurrentRecord);
      KQ_TRY_ASSIGN(auto values, isam_decode_record_columns(*bytes, *c.columns, c.types));
      built = isam_build_index_key(d->columns, values, *c.columns, *c.current);
    }
    moved.table = isam_index_table_name(c.table, d->name);
  }
  // The 0 is passed only when from_end is set, and index_step does not look at the id then.
  return index_step(txn, moved.table, key, from_end, forward, c.current.value_or(0), moved, walk);
}

// Null when the number is not open. The pointer leads into the map, so callers look the file up
// again after running a scope or a move instead of relying on the old one.
IsamFile* file_of(IsamState& state, std::int32_t number) {
  auto it = state.files.find(number);
  return it == state.files.end() ? nullptr : &it->second;
}

void report(BuiltinResult& out, const IsamStatus& r) {
  if (!r) out.set_error(r.error().code);
}

// Shared by the four MOVE statements and SETINDEX. The record and both flags are set only after
// isam_move succeeded, so a failed move leaves them as they were.
void move_statement(BuiltinResult& out, RuntimeContext& ctx, std::span<const Value> args, IsamMoveMode mode) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  auto found = isam_move(ctx.isam, n, mode);
  if (!found) return out.set_error(found.error().code);
  IsamFile* f = file_of(ctx.isam, n);
  if (!f) return out.set_error(err::IsamInconsistent);
  f->current_record = *found;
  if (*found) {
    f->at_end = f->at_start = 0;
  } else {
    // Next sets only at_end and Previous only at_start. First and Last find nothing only when the
    // table is empty, which is its start and its end at once, so they set both.
    f->at_end = mode != IsamMoveMode::Previous;
    f->at_start = mode != IsamMoveMode::Next;
  }
}

enum class SeekMode : std::uint8_t { Eq, Gt, Ge };

// The smallest byte string above every string that begins with the prefix; none when the prefix
// is empty or all 0xFF.
std::optional<Bytes> prefix_successor(Bytes prefix) {
  while (!prefix.empty() && prefix.back() == 0xFF) prefix.pop_back();
  // Nothing sorts above every string with such a prefix, so there is no successor to give.
  if (prefix.empty()) return std::nullopt;
  // For example, 41 FF loses its last byte and becomes 42: every string that begins with 41 FF
  // sorts below 42.
  ++prefix.back();
  return prefix;
}

// Encodes the key values as index keys are encoded and reads the first entry from there on.
// Finding no match is a success that leaves the file on no record with at_end set; an error leaves
// the file as it was.
IsamStatus seek(IsamState& state, std::int32_t number, SeekMode mode, std::span<const Value> keys) {
  IsamFile* f = file_of(state, number);
  if (!f) return isam_fail(err::BadFileNameOrNumber);
  if (f->current_index.empty()) return isam_fail(err::IsamNullIndex);
  // Copies, so that the scope below works without the file pointer, which is looked up again
  // afterwards.
  const std::string index = f->current_index, table = f->table_name, path = f->database_path;
  const IsamColumns shared_columns = f->columns;
  const std::vector<IsamColumn>& columns = *shared_columns;
  const std::vector<Value> values(keys.begin(), keys.end());
  std::optional<std::uint64_t> found;
  KQ_TRY(isam_snapshot_scope(state, path, [&](auto& txn) -> IsamStatus {
    KQ_TRY_ASSIGN(auto list, isam_read_index_list(txn, table));
    const IndexDescriptor* d = isam_match_index(list, index);
    if (!d) return isam_fail(err::IsamIndexNotFound);
    const std::size_t k = values.size(), m = d->columns.size();
    // On an index of two columns, three values are an error for Gt and Ge. Eq wants exactly two:
    // one or three simply match nothing.
    if (mode != SeekMode::Eq && k > m) return isam_fail(err::IllegalFunctionCall);
    if (mode == SeekMode::Eq && k != m) return {};
    Bytes prefix;
    for (std::size_t i = 0; i < k; ++i) {
      const IndexColumn& c = d->columns[i];
      // A column number beyond the file's columns gets a default type instead of reading past the
      // list.
      const TypeInit type = c.column < columns.size() ? columns[c.column].type : TypeInit{};
      // The key text is padded to the column's length: no longer than the longest text.
      if (type.kind == ValueType::FixedStr && type.fixed_length() > kMaxTextBytes) return isam_fail(err::OutOfMemory);
      isam_encode_key_column(prefix, values[i], type.kind, type.fixed_length(), c.descending);
    }
    auto entries = txn.open_table_index(isam_index_table_name(table, d->name));
    if (!entries) return isam_inconsistent();
    Bytes start = prefix;
    // With every column given, Gt has to pass over all entries that hold these values, so it
    // starts at the successor of the prefix. With fewer values it starts at the prefix itself, as
    // Ge does.
    if (mode == SeekMode::Gt && k == m) {
      auto next = prefix_successor(prefix);
      if (!next) return {};
      start = std::move(*next);
    }
    auto range = entries->range(RangeBound::included(start), RangeBound::unbounded());
    if (!range) return isam_inconsistent();
    auto e = range->next(CursorSide::Front);
    if (!e) return isam_inconsistent();
    if (!*e) return {};
    const auto key = (*e)->key();
    // The first entry at or above the prefix may hold a later value, so Eq checks that it really
    // begins with the prefix. The stored key may be longer; the size test comes first so that the
    // comparison stays inside it.
    if (mode == SeekMode::Eq &&
        (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())))
      return {};
    KQ_TRY_ASSIGN(found, id_of((*e)->value()));
    return {};
  }));
  f = file_of(state, number);
  if (!f) return isam_inconsistent();
  // The position an earlier MOVE kept is left alone. isam_move uses it only while its record
  // equals current_record, so after a SEEK to another record it is ignored.
  f->current_record = found;
  f->at_end = !found;
  f->at_start = 0;
  return {};
}

// The first argument is the file number and the rest are key values. With no values, Gt and Ge
// search with an empty prefix and so find the first entry of the index.
void seek_statement(BuiltinResult& out, RuntimeContext& ctx, std::span<const Value> args, SeekMode mode) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  report(out, seek(ctx.isam, arg_as_int(args[0]), mode, args.subspan(1)));
}

}  // namespace

namespace {

// MOVENEXT or MOVEPREVIOUS from the cursor the last MOVE of the file kept, when it reads the
// latest committed state and went the same way; none when it cannot be used.
std::optional<IsamResult<std::optional<std::uint64_t>>> step_kept_walk(IsamFile& f, const vexd::ReadTransaction& txn,
                                                                       CursorSide side) {
  IsamWalk* w = f.walk.get();
  // A cursor leaves out everything behind its starting key, so a turn needs a new one. Returning
  // none is not an error: isam_move goes on with the full lookup.
  if (!w || w->side != side || w->user_root != txn.user_root()) return std::nullopt;
  // isam_move calls this only while the current record equals the kept one, so current_record has
  // a value here.
  auto found = step(w->cursor, side, false, f.position_key, *f.current_record, &w->reached);
  // The new key is collected in `reached` because step still compares against position_key. The
  // swap makes it the position and leaves the old buffer for the next step to fill.
  if (found && *found) f.position_key.swap(w->reached);
  return found;
}

}  // namespace

// Tells where a MOVE leads without touching current_record or the two flags. DELETE depends on
// that: it asks for the next record while the file still stands on the one to remove. An empty id
// means there is no entry that way.
IsamResult<std::optional<std::uint64_t>> isam_move(IsamState& state, std::int32_t number, IsamMoveMode mode) {
  IsamFile* f = file_of(state, number);
  if (!f) return isam_fail(err::BadFileNameOrNumber);
  const bool stepping = mode == IsamMoveMode::Next || mode == IsamMoveMode::Previous;
  // Nothing changed a table since the last MOVE stood the file here: its entry is the position.
  const bool kept = !f->current_index.empty() && stepping && f->position_stamp == state.changes &&
                    f->current_record == f->position_record && f->position_index == f->current_index;
  // Stays empty inside BEGINTRANS, where the move reads through the write transaction instead.
  std::optional<vexd::ReadTransaction> read;
  if (!state.transaction) {
    auto begun = isam_begin_read(state, *f);
    if (!begun) return kqbase::Err(begun.error());
    read.emplace(std::move(*begun));
    if (kept) {
      if (auto stepped = step_kept_walk(*f, *read, forward_mode(mode) ? CursorSide::Front : CursorSide::Back)) {
        // As on the other path, a failed step leaves the kept position, and the end forgets it.
        if (!*stepped) {
          // The cursor that failed is not used again; the next MOVE starts a new lookup from the
          // kept key.
          f->walk.reset();
        } else if (!**stepped) {
          f->position_stamp = 0;
          f->walk.reset();
        } else {
          // Table, index and stamp still hold, and step_kept_walk has already put the new key in
          // place, so only the record id is left to update.
          f->position_record = ***stepped;
        }
        return std::move(*stepped);
      }
    }
  }
  MoveContext c{f->current_record, f->current_index, f->table_name, f->columns, {}, mode, nullptr, {}};
  if (!c.index.empty() && stepping) {
    c.types = state.record_types;
    if (kept) {
      // Points into the file itself, so position_key must not change until move_core has returned.
      c.kept_key = &f->position_key;
      c.kept_table = f->position_table;
    }
  }
  std::optional<std::uint64_t> found;
  MovedTo moved;
  std::shared_ptr<IsamWalk> walk;
  if (read) {
    KQ_TRY_ASSIGN(found, move_core(c, std::as_const(*read), moved, walk));
  } else {
    const std::string path = f->database_path;
    // index_step leaves `walk` null here, so inside BEGINTRANS only the key is kept and the next
    // MOVE searches for it again.
    KQ_TRY(isam_read_scope(state, path, [&](vexd::WriteTransaction& txn) -> IsamStatus {
      KQ_TRY_ASSIGN(found, move_core(c, txn, moved, walk));
      return {};
    }));
  }
  f = file_of(state, number);
  if (!f) return isam_inconsistent();
  // Cleared first, so a move that found nothing or used no index keeps no position. A failed move
  // has returned before this point and leaves the old position in place.
  f->position_stamp = 0;
  f->walk.reset();
  if (found && !c.index.empty()) {
    f->position_key = std::move(moved.key);
    f->position_table = std::move(moved.table);
    f->position_index = c.index;
    f->position_record = *found;
    // Once state.changes moves on from this value, the kept key no longer counts and the next step
    // builds its key from the record.
    f->position_stamp = state.changes;
    f->walk = std::move(walk);
  }
  return found;
}

// Without a name, or with an empty one, the file goes back to the order of record ids. An unknown
// index fails before the file is touched.
void builtin_isam_setindex(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  if (args.size() >= 2 && !args[1].is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);
  const std::int32_t n = arg_as_int(args[0]);
  IsamFile* f = file_of(ctx.isam, n);
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  std::string index;
  if (args.size() >= 2 && !args[1].as_str().empty()) {
    const std::string wanted = args[1].as_str().to_text(), table = f->table_name, path = f->database_path;
    auto r = isam_snapshot_scope(ctx.isam, path, [&](auto& txn) -> IsamStatus {
      KQ_TRY_ASSIGN(auto list, isam_read_index_list(txn, table));
      const IndexDescriptor* d = isam_match_index(list, wanted);
      if (!d) return isam_fail(err::IsamIndexNotFound);
      // The name as stored in the index list is kept, not the text the caller gave; GETINDEX$
      // returns it.
      index = d->name;
      return {};
    });
    if (!r) return out.set_error(r.error().code);
    f = file_of(ctx.isam, n);
    if (!f) return out.set_error(err::IsamInconsistent);
  }
  f->current_index = std::move(index);
  // The old position has no meaning in the new order. Should the move to the first record fail,
  // the file keeps the new index with no current record.
  f->current_record.reset();
  f->at_end = f->at_start = 0;
  move_statement(out, ctx, args.first(1), IsamMoveMode::First);
}

// Gives an empty text when the file is in record order.
void builtin_isam_getindex(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  IsamFile* f = file_of(ctx.isam, arg_as_int(args[0]));
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  out.set_value(text_value_from_owned(std::string(f->current_index)));
}

void builtin_isam_move_first(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  move_statement(out, ctx, args, IsamMoveMode::First);
}
void builtin_isam_move_last(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  move_statement(out, ctx, args, IsamMoveMode::Last);
}
void builtin_isam_move_next(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  move_statement(out, ctx, args, IsamMoveMode::Next);
}
void builtin_isam_move_previous(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  move_statement(out, ctx, args, IsamMoveMode::Previous);
}
void builtin_isam_seek_eq(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  seek_statement(out, ctx, args, SeekMode::Eq);
}
void builtin_isam_seek_gt(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  seek_statement(out, ctx, args, SeekMode::Gt);
}
void builtin_isam_seek_ge(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  seek_statement(out, ctx, args, SeekMode::Ge);
}

}  // namespace kqruntime
