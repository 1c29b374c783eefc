// The store tables of an ISAM table inside one write transaction: kq_meta values, records, the
// index list, whole-table dumps and the record change that keeps the indexes in step.
#include "kq-runtime/icu_calls.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "kq-runtime/isam_store.h"
#include "kq-runtime/utf8.h"
#include "vexd/endian.h"

namespace kqruntime {

using vexd::CursorSide;
using vexd::RangeBound;

// Orders paths so that a directory is followed directly by what lies beneath it. A plain byte
// comparison would put "a-b" before "a/b", because '-' is 0x2D and '/' is 0x2F; here "a/b" comes
// first. Equal paths give false both ways, as an ordered container requires.
bool PathOrder::operator()(std::string_view a, std::string_view b) const {
  // Component by component: the separator sorts before every other byte.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    // Plain char may be signed, and then UTF-8 bytes from 0x80 up would sort before ASCII; the
    // casts keep them after it.
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  // One path is a prefix of the other, so the shorter one comes first: "a" before "a/b".
  return a.size() < b.size();
}

// Adds up the saved bytes the entry carries, not its fixed members or names. Each record or index
// entry counts 8 more for its id, so an index entry with a 20-byte key adds 28. An inserted record
// holds no old bytes and counts 0.
std::uint64_t JournalEntry::size() const {
  std::uint64_t total = 0;
  const auto add = [&](std::uint64_t n) {
    // The builtin leaves the wrapped sum in total, so the maximum is put there instead. Once
    // reached it stays: adding more overflows again and adding 0 changes nothing, so a huge entry
    // cannot look small.
    if (__builtin_add_overflow(total, n, &total)) total = UINT64_MAX;
  };
  const auto add_entries = [&](const IndexEntries& entries) {
    for (const auto& [key, id] : entries) add(key.size() + 8);
  };
  switch (kind) {
    case Kind::RecordInserted: break;
    case Kind::RecordChanged: add(old_record.size()); break;
    case Kind::IndexChanged:
      if (!saved_part) break;
      if (saved_part->old_index_list) add(saved_part->old_index_list->size());
      if (saved_part->saved_entries) add_entries(*saved_part->saved_entries);
      break;
    case Kind::TableReplaced:
      if (!saved_part) break;
      for (const auto* v : {&saved_part->old_tab, &saved_part->old_idx, &saved_part->old_seq})
        if (*v) add((*v)->size());
      for (const auto& [id, bytes] : saved_part->saved_records) add(bytes.size() + 8);
      for (const auto& table : saved_part->saved_indexes) add_entries(table.entries);
      break;
  }
  return total;
}

TransactionState::TransactionState() = default;
TransactionState::TransactionState(TransactionState&&) noexcept = default;
TransactionState& TransactionState::operator=(TransactionState&&) noexcept = default;
TransactionState::~TransactionState() {
  // In path order; each one rolls back when it goes.
  for (auto& [path, w] : write_transactions) {
    // The tables were opened from the transaction and refer to it, so they go first. Nothing is
    // flushed here, since counters still in memory belong to a transaction that is rolled back.
    w.drop_tables();
    w.txn.reset();
  }
}

DatabaseWrite::DatabaseWrite(std::unique_ptr<vexd::WriteTransaction> t) : txn(std::move(t)) {}
DatabaseWrite::DatabaseWrite(DatabaseWrite&&) noexcept = default;
DatabaseWrite& DatabaseWrite::operator=(DatabaseWrite&&) noexcept = default;
// The body runs before the members are destroyed, so the tables are gone before txn whatever order
// the members are declared in. Pending record counters are dropped; only close_tables writes them.
DatabaseWrite::~DatabaseWrite() { drop_tables(); }
void DatabaseWrite::drop_tables() { tables.reset(); }
// Flushes the pending record counters, then closes the tables even when the flush failed; the
// flush's status is what the caller gets. Without open tables there is nothing to do and the
// result is success.
IsamStatus DatabaseWrite::close_tables() {
  if (!tables) return {};
  IsamStatus r = tables->flush();
  tables.reset();
  return r;
}

IsamState::IsamState() = default;
IsamState::IsamState(IsamState&&) noexcept = default;
IsamState& IsamState::operator=(IsamState&&) noexcept = default;
IsamState::~IsamState() { release(); }

void IsamState::release() {
  // The kept index cursors read pages of the databases closed below, so they must go first.
  isam_forget_walks(*this);
  // A database whose write transaction the transaction still holds closes when it ends.
  for (auto& [path, db] : databases) db.reset();
  databases.clear();
  close_all_files();
  transaction.reset();
  journal_used = 0;
}

namespace {
thread_local std::uint64_t store_writes = 0;
}  // namespace

std::uint64_t isam_store_writes() { return store_writes; }
void isam_note_store_write() { ++store_writes; }

std::string isam_record_table_name(std::string_view table) { return "satz/" + std::string(table); }
// Gives for example "idx/KUNDE/NAME". A name that passes isam_validate_name holds no '/', so two
// different pairs of such names cannot give the same store table.
std::string isam_index_table_name(std::string_view table, std::string_view index) {
  return "idx/" + std::string(table) + "/" + std::string(index);
}

namespace {

// The id as a store key of exactly 8 bytes; isam_dump_record_table rejects a record key of any
// other length.
Bytes u64_key(std::uint64_t v) {
  Bytes out(8);
  vexd::store_u64(out.data(), v);
  return out;
}

// A view without a copy: the text must outlive the span. A temporary such as "idx:" + name lasts
// only to the end of the full expression it stands in.
std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view bytes_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool alphabetic(char32_t c) { return icu::has_binary_property(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
// Covers more than decimal digits: U+00B2, the superscript two, is an other-number, so it may
// stand inside a name although it is not alphabetic and cannot start one.
bool numeric(char32_t c) {
  const auto t = icu::char_type(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Reads "+"? digits as u64; false for anything else or a value past 2^64 - 1.
bool parse_column_number(std::string_view s, std::uint64_t& out) {
  // from_chars takes no leading plus, so it is removed by hand: "+7" gives 7, while "+" alone and
  // "++7" fail.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Yields one part more than there are separators, empty ones included: "" gives one empty part and
// "a,,b" gives three. The parts are views into s and live only as long as its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// ---- names and texts ----

bool isam_validate_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t i = 0, count = 0;
  while (i < name.size()) {
    const std::int32_t c = next_scalar_or_error(name, i);
    if (c < 0) return false;
    const auto ch = static_cast<char32_t>(c);
    const bool ascii_letter = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
    // The first character may not be a digit or other number; from the second on they are allowed.
    const bool ok = count == 0 ? (ascii_letter || ch == '_' || alphabetic(ch))
                               : (ascii_letter || (ch >= '0' && ch <= '9') || ch == '_' || alphabetic(ch) ||
                                  numeric(ch));
    if (!ok) return false;
    if (++count > 31) return false;
  }
  return true;
}

// A Lng column ID and a fixed string NAME of length 20 give "ID:I4;NAME:T20". Nothing is escaped,
// which works because a valid name contains neither ':' nor ';'. No columns give an empty text.
std::string isam_schema_text(std::span<const IsamColumn> columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ';';
    out += columns[i].name;
    out += ':';
    const TypeInit& t = columns[i].type;
    switch (t.kind) {
      case ValueType::Int: out += "I2"; break;
      case ValueType::Lng: out += "I4"; break;
      case ValueType::Sng: out += "R4"; break;
      case ValueType::Dbl: out += "R8"; break;
      case ValueType::Cur: out += "CY"; break;
      case ValueType::Str: out += "VS"; break;
      case ValueType::FixedStr: out += "T" + std::to_string(t.fixed_length()); break;
      case ValueType::Udt: out += "U" + std::to_string(t.record_type()); break;
      case ValueType::Empty: out += "--"; break;
    }
  }
  return out;
}

// Writes one line per index: name, unique flag and column numbers, separated by tabs. A unique
// index NR on column 0 ascending and column 2 descending becomes "NR", "1" and "0,-2". The last
// line has no newline after it, and isam_parse_index_list must be able to read whatever is written
// here.
std::string isam_index_list_text(std::span<const IndexDescriptor> list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += '\n';
    out += list[i].name;
    out += list[i].unique ? "\t1\t" : "\t0\t";
    for (std::size_t k = 0; k < list[i].columns.size(); ++k) {
      if (k) out += ',';
      // The minus is a mark of its own and not part of the number, so a descending column 0 is
      // stored as "-0" and keeps its direction when read back.
      if (list[i].columns[k].descending) out += '-';
      out += std::to_string(list[i].columns[k].column);
    }
  }
  return out;
}

// Accepts somewhat more than isam_index_list_text writes: blank lines and empty column items are
// skipped, and a flag other than "1" means not unique. A line without exactly three fields or with
// a bad column number fails the whole list. Column numbers are not compared with the table's
// columns here.
IsamResult<std::vector<IndexDescriptor>> isam_parse_index_list(std::string_view text) {
  if (!is_well_formed_utf8(text)) return isam_inconsistent();
  std::vector<IndexDescriptor> list;
  for (const std::string_view line : split(text, '\n')) {
    if (line.empty()) continue;
    const auto fields = split(line, '\t');
    if (fields.size() != 3) return isam_inconsistent();
    IndexDescriptor d;
    d.name = std::string(fields[0]);
    d.unique = fields[1] == "1";
    for (std::string_view item : split(fields[2], ',')) {
      // An index without columns is written with an empty last field, which split returns as one
      // empty item.
      if (item.empty()) continue;
      IndexColumn c;
      if (item[0] == '-') {
        c.descending = true;
        item.remove_prefix(1);
      }
      if (!parse_column_number(item, c.column)) return isam_inconsistent();
      d.columns.push_back(c);
    }
    list.push_back(std::move(d));
  }
  return list;
}

// The result points into the caller's list and is valid only while that list is neither changed
// nor freed.
const IndexDescriptor* isam_match_index(std::span<const IndexDescriptor> list, std::string_view name) {
  for (const IndexDescriptor& d : list)
    if (equal_ascii_nocase(d.name, name)) return &d;
  return nullptr;
}

// ---- kq_meta ----

namespace {

// One body for read and write transactions. It keeps three outcomes apart: error 88 when the
// engine fails, an empty optional when the key is absent, and the value. The bytes are copied
// because the table and the found entry are closed on return.
template <class Txn>
IsamResult<std::optional<Bytes>> meta_get(Txn& txn, std::string_view key) {
  auto table = txn.open_table_meta();
  if (!table) return isam_inconsistent();
  auto found = table->get(text_bytes(key));
  if (!found) return isam_inconsistent();
  if (!*found) return std::optional<Bytes>();
  const auto v = (*found)->value();
  return std::optional<Bytes>(Bytes(v.begin(), v.end()));
}

// Works as meta_get does, on the table's record store: an id without a record is an empty
// optional, not an error.
template <class Txn>
IsamResult<std::optional<Bytes>> read_record(Txn& txn, std::string_view table, std::uint64_t id) {
  auto records = txn.open_table_record(isam_record_table_name(table));
  if (!records) return isam_inconsistent();
  auto found = records->get(u64_key(id));
  if (!found) return isam_inconsistent();
  if (!*found) return std::optional<Bytes>();
  const auto v = (*found)->value();
  return std::optional<Bytes>(Bytes(v.begin(), v.end()));
}

template <class Txn>
IsamResult<std::vector<IndexDescriptor>> read_index_list(Txn& txn, std::string_view table) {
  KQ_TRY_ASSIGN(auto text, meta_get(txn, "idx:" + std::string(table)));
  // A table without the key has no indexes, which is a normal state and not an inconsistency.
  if (!text) return std::vector<IndexDescriptor>();
  return isam_parse_index_list(bytes_text(*text));
}

template <class Txn>
IsamResult<std::uint64_t> record_count(Txn& txn, std::string_view table) {
  auto records = txn.open_table_record(isam_record_table_name(table));
  if (!records) return isam_inconsistent();
  return records->len();
}

}  // namespace

IsamResult<std::optional<Bytes>> isam_meta_get(vexd::WriteTransaction& txn, std::string_view key) {
  return meta_get(txn, key);
}
IsamResult<std::optional<Bytes>> isam_meta_get(const vexd::ReadTransaction& txn, std::string_view key) {
  return meta_get(txn, key);
}
IsamResult<std::optional<Bytes>> isam_read_record(const vexd::ReadTransaction& txn, std::string_view table,
                                                  std::uint64_t id) {
  return read_record(txn, table, id);
}
IsamResult<std::vector<IndexDescriptor>> isam_read_index_list(const vexd::ReadTransaction& txn,
                                                              std::string_view table) {
  return read_index_list(txn, table);
}
IsamResult<std::uint64_t> isam_record_count(const vexd::ReadTransaction& txn, std::string_view table) {
  return record_count(txn, table);
}

IsamStatus isam_meta_put(vexd::WriteTransaction& txn, std::string_view key, std::span<const std::uint8_t> value) {
  // Key and value are limited singly and together: two parts of 3221225472 bytes each pass the
  // first tests but fail the sum, which may reach 4026531840. A refused pair returns before the
  // write is counted, since nothing was tried in the store.
  constexpr std::uint64_t kMaxPart = 3221225472ull, kMaxPair = 0xF0000000ull;
  if (key.size() > kMaxPart || value.size() > kMaxPart || key.size() + value.size() > kMaxPair)
    return isam_inconsistent();
  isam_note_store_write();
  auto table = txn.open_table_meta();
  if (!table) return isam_inconsistent();
  if (!table->insert(text_bytes(key), value)) return isam_inconsistent();
  return {};
}

IsamStatus isam_meta_remove(vexd::WriteTransaction& txn, std::string_view key) {
  isam_note_store_write();
  auto table = txn.open_table_meta();
  if (!table) return isam_inconsistent();
  if (!table->remove(text_bytes(key))) return isam_inconsistent();
  return {};
}

IsamStatus isam_meta_restore(vexd::WriteTransaction& txn, std::string_view key, const std::optional<Bytes>& value) {
  return value ? isam_meta_put(txn, key, *value) : isam_meta_remove(txn, key);
}

// ---- records and indexes ----

IsamResult<std::optional<Bytes>> isam_read_record(vexd::WriteTransaction& txn, std::string_view table,
                                                  std::uint64_t id) {
  return read_record(txn, table, id);
}

IsamResult<std::vector<IndexDescriptor>> isam_read_index_list(vexd::WriteTransaction& txn, std::string_view table) {
  return read_index_list(txn, table);
}

IsamStatus IndexListCache::take(std::string_view table, std::span<const std::uint8_t> text) {
  // The table name is compared along with the text, because two tables may store the same list
  // while their index table names differ.
  if (filled_ && table_ == table && std::equal(text.begin(), text.end(), text_.begin(), text_.end())) return {};
  // The cache counts as unfilled until the last step, so a list that fails to parse is never taken
  // for a hit on the next call.
  filled_ = false;
  list.clear();
  table_names.clear();
  auto parsed = isam_parse_index_list(bytes_text(text));
  if (!parsed) return kqbase::Err(parsed.error());
  list = std::move(parsed).value();
  // Entry i of table_names belongs to entry i of list; StoreTables::index_table relies on this
  // when it looks up a name by position.
  for (const IndexDescriptor& d : list) table_names.push_back(isam_index_table_name(table, d.name));
  table_.assign(table);
  text_.assign(text.begin(), text.end());
  filled_ = true;
  return {};
}

IsamStatus isam_write_index_list(vexd::WriteTransaction& txn, std::string_view table,
                                 std::span<const IndexDescriptor> list) {
  const std::string text = isam_index_list_text(list);
  return isam_meta_put(txn, "idx:" + std::string(table), text_bytes(text));
}

IsamResult<std::uint64_t> isam_record_count(vexd::WriteTransaction& txn, std::string_view table) {
  return record_count(txn, table);
}

// Walks the table from the front and copies it into memory as a whole. An engine error, or a key
// that is not 8 bytes long, gives 88 and no partial result.
IsamResult<std::vector<std::pair<std::uint64_t, Bytes>>> isam_dump_record_table(vexd::WriteTransaction& txn,
                                                                                 std::string_view table) {
  auto records = txn.open_table_record(isam_record_table_name(table));
  if (!records) return isam_inconsistent();
  auto range = records->range(RangeBound::unbounded(), RangeBound::unbounded());
  if (!range) return isam_inconsistent();
  std::vector<std::pair<std::uint64_t, Bytes>> out;
  for (;;) {
    auto e = range->next(CursorSide::Front);
    if (!e) return isam_inconsistent();
    if (!*e) break;
    const auto k = (*e)->key();
    const auto v = (*e)->value();
    if (k.size() != 8) return isam_inconsistent();
    out.emplace_back(vexd::load_u64(k.data()), Bytes(v.begin(), v.end()));
  }
  return out;
}

// Index tables hold the built index key as the key and the record id as the 8-byte value, so here
// the value's length is what gets checked.
IsamResult<IndexEntries> isam_dump_index_table(vexd::WriteTransaction& txn, std::string_view table,
                                               std::string_view index) {
  auto entries = txn.open_table_index(isam_index_table_name(table, index));
  if (!entries) return isam_inconsistent();
  auto range = entries->range(RangeBound::unbounded(), RangeBound::unbounded());
  if (!range) return isam_inconsistent();
  IndexEntries out;
  for (;;) {
    auto e = range->next(CursorSide::Front);
    if (!e) return isam_inconsistent();
    if (!*e) break;
    const auto k = (*e)->key();
    const auto v = (*e)->value();
    if (v.size() != 8) return isam_inconsistent();
    out.emplace_back(Bytes(k.begin(), k.end()), vexd::load_u64(v.data()));
  }
  return out;
}

// Inserts into the index table without emptying it first. The whole batch is counted once in
// advance; when an insert fails midway, the earlier entries stay in the transaction and the moved
// count tells of it.
IsamStatus isam_write_table_entries(vexd::WriteTransaction& txn, std::string_view table,
                                    const SavedIndexTable& saved) {
  isam_note_store_write();
  auto entries = txn.open_table_index(isam_index_table_name(table, saved.name));
  if (!entries) return isam_inconsistent();
  for (const auto& [key, id] : saved.entries)
    if (!entries->insert(key, u64_key(id))) return isam_inconsistent();
  return {};
}

IsamStatus isam_drop_table_store(vexd::WriteTransaction& txn, std::string_view table) {
  // The list must be read before anything is removed: it is the source of the index table names,
  // and its own key goes at the end. Reading changes nothing, so the write is counted only
  // afterwards.
  KQ_TRY_ASSIGN(auto list, isam_read_index_list(txn, table));
  isam_note_store_write();
  for (const IndexDescriptor& d : list)
    if (!txn.delete_table(isam_index_table_name(table, d.name))) return isam_inconsistent();
  if (!txn.delete_table(isam_record_table_name(table))) return isam_inconsistent();
  for (const char* prefix : {"tab:", "idx:", "seq:"}) KQ_TRY(isam_meta_remove(txn, prefix + std::string(table)));
  return {};
}

// ---- the store tables of record changes ----

StoreTables::~StoreTables() {
  // The tables close here; an entry's pointers die with them.
  tables_.clear();
  // No flush happens here: counters that are still pending are lost unless flush ran before.
  index_tables_.clear();
  record_tables_.clear();
  meta_.reset();
}

// Finds the entry by exact name or adds one. The given list is used only for a new entry and
// ignored for an existing one. Each entry is allocated on its own, so returned references stay
// valid while tables_ grows.
StoreTables::Entry& StoreTables::table(std::string_view name, const std::shared_ptr<IndexListCache>& indexes) {
  for (const auto& t : tables_)
    if (t->name == name) return *t;
  auto t = std::make_unique<Entry>();
  t->name.assign(name);
  t->seq_key = "seq:" + t->name;
  t->indexes = indexes ? indexes : std::make_shared<IndexListCache>();
  tables_.push_back(std::move(t));
  return *tables_.back();
}

IsamResult<vexd::MetaTable*> StoreTables::meta() {
  if (!meta_) {
    auto opened = txn_.open_table_meta();
    if (!opened) return isam_inconsistent();
    meta_.emplace(std::move(opened).value());
  }
  return &*meta_;
}

// The pointer kept in the entry saves the name lookup on later calls. Map nodes do not move when
// other tables are added, so it holds until the destructor clears the map.
IsamResult<vexd::RecordTable*> StoreTables::records(Entry& t) {
  if (t.records) return t.records;
  const std::string name = isam_record_table_name(t.name);
  auto it = record_tables_.find(name);
  if (it == record_tables_.end()) {
    auto opened = txn_.open_table_record(name);
    if (!opened) return isam_inconsistent();
    it = record_tables_.emplace(name, std::move(opened).value()).first;
  }
  t.records = &it->second;
  return t.records;
}

IsamResult<vexd::IndexTable*> StoreTables::index_table(Entry& t, std::size_t i) {
  // Needs an earlier successful read_indexes, which sizes index_tables to match the list; a null
  // slot means the table has not been looked up yet.
  KQ_CHECK(t.indexes_read && i < t.index_tables.size(), "Indexliste nicht gelesen");
  if (t.index_tables[i]) return t.index_tables[i];
  const std::string& name = t.indexes->table_names[i];
  auto it = index_tables_.find(name);
  if (it == index_tables_.end()) {
    auto opened = txn_.open_table_index(name);
    if (!opened) return isam_inconsistent();
    it = index_tables_.emplace(name, std::move(opened).value()).first;
  }
  t.index_tables[i] = &it->second;
  return t.index_tables[i];
}

IsamStatus StoreTables::read_indexes(Entry& t) {
  if (t.indexes_read) return {};
  KQ_TRY_ASSIGN(vexd::MetaTable * m, meta());
  auto found = m->get(text_bytes("idx:" + t.name));
  if (!found) return isam_inconsistent();
  // An absent key is passed as an empty text and becomes an empty list.
  KQ_TRY(t.indexes->take(t.name, *found ? (*found)->value() : std::span<const std::uint8_t>()));
  // The slots are set to null even when take found its cache unchanged: a shared cache can outlive
  // these tables, but pointers to open tables cannot. indexes_read follows only after success, so
  // a failed read is tried again.
  t.index_tables.assign(t.indexes->list.size(), nullptr);
  t.indexes_read = true;
  return {};
}

// Only reads: two calls without set_next_record_id between them return the same id. After a
// failure next_id stays unset, and the next call goes to the store again.
IsamResult<std::uint64_t> StoreTables::next_record_id(Entry& t) {
  if (t.next_id) return *t.next_id;
  KQ_TRY_ASSIGN(vexd::MetaTable * m, meta());
  auto found = m->get(text_bytes(t.seq_key));
  if (!found) return isam_inconsistent();
  std::uint64_t id = 1;
  if (*found) {
    const auto v = (*found)->value();
    if (v.size() != 8) return isam_inconsistent();
    id = vexd::load_u64(v.data());
  }
  t.next_id = id;
  return id;
}

void StoreTables::set_next_record_id(Entry& t, std::uint64_t id) {
  t.next_id = id;
  t.next_id_pending = true;
}

// Stops at the first counter that cannot be written; counters of later entries stay pending.
IsamStatus StoreTables::flush() {
  for (const auto& entry : tables_) {
    Entry& t = *entry;
    if (!t.next_id_pending) continue;
    // Cleared before the write, so a later flush does not repeat a failed one unless the counter
    // is set again.
    t.next_id_pending = false;
    std::uint8_t bytes[8];
    vexd::store_u64(bytes, *t.next_id);
    const std::string& key = t.seq_key;
    // A kq_meta that cannot be opened leaves written false and ends in the same failure branch as
    // a failed insert.
    auto m = meta();
    bool written = false;
    if (m && t.next_id_stored) {
      // Copy-on-write keeps the path the first write took the transaction's own, and nothing
      // removes the key while the tables are open.
      written = (*m)->tree().insert_inplace(text_bytes(key), bytes).ok();
    } else if (m) {
      written = (*m)->insert(text_bytes(key), bytes).ok();
    }
    // After a first successful insert of, say, 5, the next value 6 goes in place. After a failure
    // the flag is false again, and the next write uses the ordinary insert.
    t.next_id_stored = written;
    if (!written) {
      // The counter may now lag behind the ids given: the caller dooms or aborts.
      isam_note_store_write();
      return isam_inconsistent();
    }
  }
  return {};
}

// Reads through the table that stays open in the store, so it sees the record changes already made
// there.
IsamResult<std::optional<Bytes>> isam_read_record(StoreTables& store, StoreTables::Entry& t, std::uint64_t id) {
  KQ_TRY_ASSIGN(vexd::RecordTable * records, store.records(t));
  std::uint8_t key[8];
  vexd::store_u64(key, id);
  auto found = records->get(key);
  if (!found) return isam_inconsistent();
  if (!*found) return std::optional<Bytes>();
  const auto v = (*found)->value();
  return std::optional<Bytes>(Bytes(v.begin(), v.end()));
}

IsamStatus isam_apply_record_change(vexd::WriteTransaction& txn, std::string_view table,
                                    std::span<const IsamColumn> columns, std::span<const RecordType> types,
                                    std::uint64_t id, const std::optional<Bytes>& new_bytes,
                                    const std::optional<Bytes>& old_bytes) {
  StoreTables store(txn);
  return isam_apply_record_change(store, store.table(table), columns, types, id, new_bytes, old_bytes);
}

namespace {

// Buffers a record change fills afresh each time, kept for the next one (also by the statements
// outside a transaction, whose store tables live for one statement).
struct ChangeScratch {
  // Filled only when records are decoded; when keys come from the record bytes these hold
  // leftovers of an earlier change and must not be read.
  std::vector<Value> new_values, old_values;
  // Only grows, so entries beyond the current table's index count belong to an earlier change.
  std::vector<Bytes> new_keys;
  Bytes old_key;
  std::vector<std::uint64_t> offsets;  // of the columns, for keys built from the record bytes
};

}  // namespace

// At least one of the two records must be given, and old_bytes must be what the store holds under
// id: the index entries to remove are rebuilt from it, and other bytes would leave stale entries
// behind. A duplicate is reported before any write, but an engine failure in the write phase can
// leave indexes changed without their record.
IsamStatus isam_apply_record_change(StoreTables& store, StoreTables::Entry& t, std::span<const IsamColumn> columns,
                                    std::span<const RecordType> types, std::uint64_t id,
                                    const std::optional<Bytes>& new_bytes, const std::optional<Bytes>& old_bytes) {
  KQ_TRY(store.read_indexes(t));
  const std::span<const IndexDescriptor> list = t.indexes->list;
  thread_local ChangeScratch s;  // a change runs to its end before the next one begins
  std::vector<Value>& new_values = s.new_values;
  std::vector<Value>& old_values = s.old_values;
  // Records of scalar columns only cannot fail to decode: their keys come from the bytes.
  const std::size_t shortest = std::min(new_bytes ? new_bytes->size() : SIZE_MAX, old_bytes ? old_bytes->size() : SIZE_MAX);
  const bool from_bytes = isam_scalar_column_offsets(columns, shortest, s.offsets);
  const auto build_key = [&](Bytes& key, const IndexDescriptor& d, const Bytes& record, const std::vector<Value>& values) {
    if (from_bytes) {
      isam_build_index_key_from_record(key, d.columns, record, columns, s.offsets, id);
    } else {
      isam_build_index_key(key, d.columns, values, columns, id);
    }
  };
  if (!from_bytes) {
    if (new_bytes) KQ_TRY(isam_decode_record_columns(new_values, *new_bytes, columns, types));
    if (old_bytes) KQ_TRY(isam_decode_record_columns(old_values, *old_bytes, columns, types));
  }
  // Every unique index is tested before anything is written.
  std::vector<Bytes>& new_keys = s.new_keys;
  if (new_keys.size() < list.size()) new_keys.resize(list.size());
  if (new_bytes) {
    // Keys are built for every index, not just unique ones, because the write loop below inserts
    // these same keys.
    for (std::size_t i = 0; i < list.size(); ++i) {
      build_key(new_keys[i], list[i], *new_bytes, new_values);
      if (!list[i].unique) continue;
      // The last 8 bytes of the key hold the id, so cutting them leaves the column values: a
      // 14-byte key gives a 6-byte prefix. A prefix sorts before everything that extends it, so
      // the first entry at or after it shows whether these values are already present.
      const std::span<const std::uint8_t> prefix(new_keys[i].data(), new_keys[i].size() - 8);
      KQ_TRY_ASSIGN(vexd::IndexTable * entries, store.index_table(t, i));
      auto range = entries->range(RangeBound::included(prefix), RangeBound::unbounded());
      if (!range) return isam_inconsistent();
      auto first = range->next(CursorSide::Front);
      if (!first) return isam_inconsistent();
      if (*first) {
        const auto k = (*first)->key();
        const auto v = (*first)->value();
        // The length test comes first because equal would otherwise read past the end of a shorter
        // key.
        if (k.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), k.begin())) {
          if (v.size() != 8) return isam_inconsistent();
          // The record's own entry is no duplicate: an update that leaves the indexed columns
          // alone finds its old entry, which is still in the table at this point.
          if (vexd::load_u64(v.data()) != id) return isam_fail(err::IsamDuplicateValue);
        }
      }
    }
  }
  std::uint8_t id_bytes[8];
  vexd::store_u64(id_bytes, id);
  // From here on a failure may leave a partial change in the transaction, so the count moves
  // before the first remove or insert.
  isam_note_store_write();
  for (std::size_t i = 0; i < list.size(); ++i) {
    KQ_TRY_ASSIGN(vexd::IndexTable * entries, store.index_table(t, i));
    if (old_bytes) {
      // The old entry goes before the new one comes. When the indexed columns did not change, both
      // keys are identical, and removing last would delete the entry just inserted.
      build_key(s.old_key, list[i], *old_bytes, old_values);
      if (!entries->remove(s.old_key)) return isam_inconsistent();
    }
    if (new_bytes && !entries->insert(new_keys[i], id_bytes)) return isam_inconsistent();
  }
  KQ_TRY_ASSIGN(vexd::RecordTable * records, store.records(t));
  // The record follows once all indexes are done. A change and an insertion share the same insert
  // under the id; only a deletion removes the key.
  if (new_bytes) {
    if (!records->insert(id_bytes, *new_bytes)) return isam_inconsistent();
  } else if (!records->remove(id_bytes)) {
    return isam_inconsistent();
  }
  return {};
}

}  // namespace kqruntime
