// OPEN ... FOR ISAM (creating the database file and the table when they do not exist) and BOF.
#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/input_items.h"
#include "kq-runtime/isam_store.h"

namespace kqruntime {
namespace {

// Opens a table of a database under a file number and answers BOF from the file's at_start flag.
// The OPEN built-in checks the arguments, then open_table checks names and fields, opens the
// database and lets ensure_table create or compare the table inside one write scope. The file is
// added to state.files only after all that succeeded, so a failed OPEN leaves the number free.
std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Can run at every OPEN: a stored schema equal to this one changes nothing, and one that differs
// is refused rather than converted.
IsamStatus ensure_table(vexd::WriteTransaction& txn, Journal& journal, const std::string& path,
                        const std::string& table, std::span<const IsamColumn> columns) {
  const std::string schema = isam_schema_text(columns);
  KQ_TRY_ASSIGN(auto stored, isam_meta_get(txn, "tab:" + table));
  if (stored) {
    if (Bytes(schema.begin(), schema.end()) != *stored) return isam_inconsistent();
    return {};
  }
  KQ_TRY(isam_meta_put(txn, "tab:" + table, text_bytes(schema)));
  if (!txn.open_table_record(isam_record_table_name(table))) return isam_inconsistent();
  JournalEntry entry;
  // Journaled last and only for a new table, so a failed step or an existing table adds no entry.
  entry.kind = JournalEntry::Kind::TableReplaced;
  entry.table = std::make_shared<const IsamTableName>(IsamTableName{path, table});
  journal.push_back(std::move(entry));
  return {};
}

IsamStatus open_table(IsamState& state, std::int32_t number, std::string_view database, const std::string& table,
                      std::string_view field_names, std::uint16_t record_type) {
  // These checks all come before the database is opened, so a bad request creates nothing.
  if (number < 1) return isam_fail(err::BadFileNameOrNumber);
  if (state.holds(number)) return isam_fail(err::FileAlreadyOpen);
  if (trim_unicode_white_space(database).empty()) return isam_fail(err::IsamInvalidName);
  if (!isam_validate_name(table)) return isam_fail(err::IsamInvalidName);
  if (record_type >= state.record_types.size()) return isam_fail(err::TypeMismatch);
  const RecordType& type = state.record_types[record_type];
  std::vector<IsamColumn> columns;
  std::size_t start = 0;
  // Splits the names at commas and drops empty pieces: "a,,b" gives two columns, an empty text
  // none.
  for (;;) {
    const std::size_t comma = field_names.find(',', start);
    const std::string_view piece =
        field_names.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) columns.push_back(IsamColumn{std::string(piece), TypeInit{}});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Names and field types pair up by position, so the counts must agree before the loop below
  // indexes field_types.
  if (columns.size() != type.field_types.size()) return isam_fail(err::TypeMismatch);
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].type = type.field_types[i];
  KQ_TRY_ASSIGN(const std::string canonical, isam_canonical_database_path(database));
  KQ_TRY_ASSIGN(const std::string path, isam_open_database(state, canonical));
  KQ_TRY(isam_write_scope(state, path, [&](vexd::WriteTransaction& txn, Journal& journal) {
    return ensure_table(txn, journal, path, table, columns);
  }));
  IsamFile file;
  file.database_path = path;
  file.table_name = table;
  // Moved only now, since ensure_table still read the list above. Shared and constant, so requests
  // and journal entries can hold it without a copy.
  file.columns = std::make_shared<const std::vector<IsamColumn>>(std::move(columns));
  file.record_type = record_type;
  file.index_lists = std::make_shared<IndexListCache>();
  file.name = std::make_shared<const IsamTableName>(IsamTableName{path, table});
  // emplace would not replace an existing entry; the check of `holds` above makes sure the number
  // is free.
  state.files.emplace(number, std::move(file));
  return {};
}

}  // namespace

// Takes database, file number, table, field names and record type, checked from left to right. A
// missing text is a type mismatch, a missing number an illegal call.
void builtin_isam_open(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty() || !args[0].is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);
  if (args.size() < 2) return out.set_error(err::IllegalFunctionCall);
  if (args.size() < 3 || !args[2].is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);
  if (args.size() < 4 || !args[3].is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);
  if (args.size() < 5) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t number = arg_as_int(args[1]);
  // open_table checks only the ISAM side, so the other open files are checked here.
  if (ctx.files.contains(number)) return out.set_error(err::FileAlreadyOpen);
  const auto record_type = static_cast<std::uint16_t>(arg_as_int(args[4]));
  auto r = open_table(ctx.isam, number, args[0].as_str().view(), args[2].as_str().to_text(), args[3].as_str().view(),
                      record_type);
  if (!r) out.set_error(r.error().code);
}

void builtin_isam_bof(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const auto it = ctx.isam.files.find(arg_as_int(args[0]));
  // True is -1. A number that is not an open ISAM file gives 0, not an error.
  out.set_value(Value::i2(it != ctx.isam.files.end() && it->second.at_start ? -1 : 0));
}

}  // namespace kqruntime
