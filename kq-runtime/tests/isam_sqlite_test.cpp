// A differential test against SQLite: random INSERT, UPDATE, DELETE, SEEK and MOVE over two
// tables in two database files, with unique, non-unique, descending and multi-column indexes,
// inside and outside transactions with savepoints. SQLite keeps the same rows; every current
// record must be the one its ORDER BY (index columns, then record id) names.
#include <sqlite3.h>

#include <random>

#include "kq-runtime/tests/isam_fixture.h"
#include "kq-runtime/utf8.h"

namespace kqruntime::testing {
namespace {

// The name serves both as the field name given to IsamOpen and as the SQLite column name, so it
// must be valid in both.
struct Column {
  std::string name;
  TypeInit type;
};

struct Index {
  std::string name;
  bool unique;
  std::vector<std::pair<int, bool>> columns;  // column, descending
};

// Holds the fixed description of a table and also the model's state for it: the next id, the
// current record and the chosen index. random_step must update that state exactly as the statement
// it ran should have.
struct Table {
  std::string name, db;
  std::int32_t file, walker;  // the tested file number and one for whole walks
  std::uint16_t record_type;
  std::vector<Column> columns;
  std::vector<Index> indexes;
  // The id the next successful insert must get. It starts at 1, which leaves 0 free to mean "no
  // row" in conflicts.
  std::uint64_t next_id = 1;
  // Copied from next_id when a transaction begins and put back only when the whole transaction is
  // rolled back.
  std::uint64_t next_id_at_begin = 1;
  // What current_record of the tested file number must be; nullopt means no current record.
  std::optional<std::uint64_t> current = std::nullopt;
  int index = -1;  // -1: the null index
};

// Cutting makes some of these equal: in a two-character column "ab", "abc" and "abcd" are all
// stored as "ab", which leaves 12 different texts out of 14. Multi-byte characters check that
// lengths count characters.
const char* kTexts[] = {"", "a", "ab", "abc", "abcd", "b", "B", "Z", "\xC3\xA4", "a\xC3\xA4", "\xE4\xB8\xAD\xE6\x96\x87",
                        "zz", " a", "\xF0\x9F\x98\x80"};

class IsamDifferential : public IsamTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &sql_), SQLITE_OK);
    // The field types must match, in order, the columns given to the tables below, because records
    // are built from those columns.
    ctx.isam.record_types.push_back(
        {"T1", {{ValueType::Int, 0}, {ValueType::Lng, 0}, {ValueType::FixedStr, 3}, {ValueType::Dbl, 0}}});
    ctx.isam.record_types.push_back({"T2", {{ValueType::Cur, 0}, {ValueType::Sng, 0}, {ValueType::FixedStr, 2}}});
    // Counted from the end, since the list may already hold types before these two are added.
    const auto t1 = static_cast<std::uint16_t>(ctx.isam.record_types.size() - 2);
    tables_.push_back({"one", "a.vx", 1, 11, t1,
                       {{"a", {ValueType::Int, 0}}, {"b", {ValueType::Lng, 0}}, {"s", {ValueType::FixedStr, 3}},
                        {"d", {ValueType::Dbl, 0}}},
                       {{"u1", true, {{1, false}}},
                        {"m1", false, {{0, false}, {2, true}}},
                        {"m2", false, {{2, false}}},
                        {"d1", false, {{3, true}, {0, false}}}},
                       1, 1, std::nullopt, -1});
    tables_.push_back({"two", "b.vx", 2, 12, static_cast<std::uint16_t>(t1 + 1),
                       {{"c", {ValueType::Cur, 0}}, {"f", {ValueType::Sng, 0}}, {"t", {ValueType::FixedStr, 2}}},
                       {{"u2", true, {{2, false}, {0, true}}}, {"m3", false, {{1, false}}}},
                       1, 1, std::nullopt, -1});
    // The SQLite columns are declared without a type, so values are kept as bound, numbers compare
    // numerically and texts compare byte by byte, which is the order of the index keys. The unique
    // indexes are not declared to SQLite; conflicts works them out by query.
    for (Table& t : tables_) {
      std::string fields, ddl = "CREATE TABLE " + t.name + " (rid INTEGER PRIMARY KEY";
      for (const Column& c : t.columns) {
        fields += (fields.empty() ? "" : ",") + c.name;
        ddl += ", " + c.name;
      }
      exec(ddl + ")");
      // Opens the table under both numbers, so that whole walks do not move the current record of
      // the tested one.
      for (std::int32_t n : {t.file, t.walker})
        ASSERT_EQ(error_of(B::IsamOpen, {S(t.db), I(n), S(t.name), S(fields), I(t.record_type)}), 0);
      for (const Index& x : t.indexes) {
        // The arguments are the file, the index name, the unique flag and then the column names,
        // with a minus in front of a descending one: m1 gets "a" and "-s".
        std::vector<Value> args = {I(t.file), S(x.name), I(x.unique ? 1 : 0)};
        for (const auto& [c, desc] : x.columns) args.push_back(S((desc ? "-" : "") + t.columns[c].name));
        ASSERT_EQ(error_of(B::IsamCreateindex, args), 0);
      }
    }
  }
  void TearDown() override { sqlite3_close(sql_); }

  // Takes several statements separated by semicolons. A failed assertion leaves only this
  // function, so the main loop has to look for fatal failures itself.
  void exec(const std::string& s) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(sql_, s.c_str(), nullptr, nullptr, &message), SQLITE_OK) << s << ": " << message;
  }

  // The value as the column stores it: numbers of its kind, fixed texts cut and padded.
  Value stored(const Column& c, const Value& v) {
    switch (c.type.kind) {
      case ValueType::FixedStr: {
        std::string text = v.as_str().to_text();
        // Cuts at a character boundary, so a multi-byte character is never split: "abcd" in a
        // three-character column becomes "abc".
        text.resize(char_prefix_bytes(text, c.type.fixed_length()));
        // Pads by characters, not bytes: a single two-byte character in a three-character column
        // gets two spaces and takes four bytes.
        for (std::size_t n = count_chars(text); n < c.type.fixed_length(); ++n) text += ' ';
        return Value::str(text);
      }
      // random_value already makes numbers of the column's own kind, so they need no conversion.
      default: return v;
    }
  }

  // Draws from small sets so that equal keys, unique conflicts and successful seeks happen often.
  // Column b has 60 possible values and a unique index, so table one can hold at most 60 rows.
  Value random_value(const Column& c) {
    switch (c.type.kind) {
      // The remainder is unsigned, so it is cast to int before 4 is taken off; otherwise the
      // subtraction would wrap. The range is -4 to 4.
      case ValueType::Int: return Value::i2(static_cast<std::int16_t>(static_cast<int>(rng_() % 9) - 4));
      case ValueType::Lng: return Value::i4(static_cast<std::int32_t>(rng_() % 60) - 30);
      case ValueType::Dbl: {
        // Zero appears only as positive zero, here and in the Sng list. SQLite treats both zeros
        // as equal while the key encoding orders them apart, so a negative zero would make the two
        // sides disagree.
        const double ds[] = {-1e300, -2.5, -1, 0, 0.125, 1, 3.75, 1e15};
        return Value::r8(ds[rng_() % 8]);
      }
      case ValueType::Sng: {
        const float fs[] = {-3e38f, -1.5f, 0, 0.5f, 2.25f, 1e10f};
        return Value::r4(fs[rng_() % 6]);
      }
      // Gives -15000 to 15000 in steps of 5000, which is -1.5 to 1.5 in steps of one half.
      case ValueType::Cur: return Value::cy(static_cast<std::int64_t>(rng_() % 7) * 5000 - 15000);
      default: return Value::str(kTexts[rng_() % std::size(kTexts)]);
    }
  }

  // Parameter numbers start at 1. Cur is bound as its scaled integer, which keeps order and
  // equality exact, and a Sng widens to double without loss.
  void bind(sqlite3_stmt* st, int at, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Int: sqlite3_bind_int64(st, at, v.as_i2()); break;
      case Value::Kind::Lng: sqlite3_bind_int64(st, at, v.as_i4()); break;
      case Value::Kind::Cur: sqlite3_bind_int64(st, at, v.as_cy()); break;
      case Value::Kind::Sng: sqlite3_bind_double(st, at, v.as_r4()); break;
      case Value::Kind::Dbl: sqlite3_bind_double(st, at, v.as_r8()); break;
      default: {
        const auto text = v.as_str().view();
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not
        // outlive it.
        sqlite3_bind_text(st, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      }
    }
  }

  // Returns the first column of each row in query order. It uses EXPECT because ASSERT needs a
  // function that returns void.
  std::vector<std::int64_t> rids(const std::string& query, const std::vector<Value>& params = {}) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(sql_, query.c_str(), -1, &st, nullptr), SQLITE_OK) << query;
    for (std::size_t i = 0; i < params.size(); ++i) bind(st, static_cast<int>(i + 1), params[i]);
    std::vector<std::int64_t> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    // Every statement must be finalized, or sqlite3_close in TearDown would refuse to close the
    // database.
    sqlite3_finalize(st);
    return out;
  }

  // Ends with the ascending record id, as the index keys do, so rows with equal columns have one
  // definite order. For m1 the result is " ORDER BY a ASC, s DESC, rid ASC"; for the null index
  // only the id is left.
  std::string order_by(const Table& t) {
    std::string s = " ORDER BY ";
    if (t.index >= 0)
      for (const auto& [c, desc] : t.indexes[t.index].columns)
        s += t.columns[c].name + (desc ? " DESC, " : " ASC, ");
    return s + "rid ASC";
  }
  std::vector<std::int64_t> ordered(const Table& t) { return rids("SELECT rid FROM " + t.name + order_by(t)); }

  // Whether another row holds the row's values in a unique index.
  bool conflicts(const Table& t, const std::vector<Value>& row, std::int64_t self) {
    for (const Index& x : t.indexes) {
      if (!x.unique) continue;
      // Leaves out the row itself, so an UPDATE may keep its own unique values. INSERT passes 0,
      // which no row has.
      std::string q = "SELECT rid FROM " + t.name + " WHERE rid <> ?";
      std::vector<Value> params = {Value::i4(static_cast<std::int32_t>(self))};
      for (const auto& [c, desc] : x.columns) {
        q += " AND " + t.columns[c].name + " = ?";
        // The row must already be in stored form, because two texts that differ only past the
        // column's length do conflict.
        params.push_back(row[c]);
      }
      if (!rids(q, params).empty()) return true;
    }
    return false;
  }

  // Serves both INSERT and UPDATE, since a row with the same rid is replaced. SQLite knows nothing
  // of the unique indexes, so the caller must have ruled out conflicts.
  void write_row(const Table& t, std::int64_t rid, const std::vector<Value>& row) {
    std::string q = "INSERT OR REPLACE INTO " + t.name + " VALUES (?";
    for (std::size_t i = 0; i < row.size(); ++i) q += ", ?";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(sql_, (q + ")").c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int64(st, 1, rid);
    // Parameter 1 is the rid, so column i is parameter i + 2.
    for (std::size_t i = 0; i < row.size(); ++i) bind(st, static_cast<int>(i + 2), row[i]);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

  std::vector<Value> random_row(const Table& t) {
    std::vector<Value> row;
    for (const Column& c : t.columns) row.push_back(stored(c, random_value(c)));
    return row;
  }

  // The SEEK's expectation: the first row in index order whose leading columns compare with the
  // values as the mode asks.
  std::optional<std::int64_t> expected_seek(const Table& t, B op, std::vector<Value> keys) {
    const Index& x = t.indexes[t.index];
    const std::size_t k = keys.size(), m = x.columns.size();
    // SeekEq matches only when a value is given for every index column; with fewer it finds
    // nothing.
    if (op == B::IsamSeekEq && k != m) return std::nullopt;
    // The statement gets the raw values, so the model cuts and pads its own copy the way the
    // column does.
    for (std::size_t i = 0; i < k; ++i) keys[i] = stored(t.columns[x.columns[i].first], keys[i]);
    std::vector<Value> params;
    std::string cond;
    if (op == B::IsamSeekEq) {
      cond = "1";
      for (std::size_t i = 0; i < k; ++i) {
        cond += " AND " + t.columns[x.columns[i].first].name + " = ?";
        params.push_back(keys[i]);
      }
    } else {
      // SeekGt excludes equal rows only when all columns are given. With fewer values, rows that
      // equal the given prefix still qualify, so it acts like SeekGe; with no values the condition
      // stays "1" and the first row is found.
      const bool strict = op == B::IsamSeekGt && k == m;
      cond = strict ? "0" : "1";
      // Builds the comparison from the last column outward. For SeekGt on m1 with two values it
      // gives (a > ? OR (a = ? AND (s < ? OR (s = ? AND 0)))). A descending column uses the
      // less-than sign, because later in the index means smaller there.
      for (std::size_t i = k; i-- > 0;) {
        const std::string& name = t.columns[x.columns[i].first].name;
        const char* cmp = x.columns[i].second ? " < ?" : " > ?";
        cond = "(" + name + cmp + " OR (" + name + " = ? AND " + cond + "))";
        // The new placeholders stand to the left of those already in cond, so their values go in
        // front. Each value goes in twice, once for the inequality and once for the equality.
        params.insert(params.begin(), {keys[i], keys[i]});
      }
    }
    auto found = rids("SELECT rid FROM " + t.name + " WHERE " + cond + order_by(t) + " LIMIT 1", params);
    if (found.empty()) return std::nullopt;
    return found[0];
  }

  // Compares the library's current record with the model's, then checks that it can be retrieved
  // and that its row exists in SQLite.
  void check_current(const Table& t, const char* what) {
    const IsamFile& f = ctx.isam.files.at(t.file);
    ASSERT_EQ(f.current_record, t.current) << what << " on " << t.name << " at step " << step_;
    if (!t.current) return;
    std::vector<Value> fields;
    // Default values of the column types give a target record of the right shape for IsamRetrieve.
    for (const Column& c : t.columns) fields.push_back(Value::default_for_type(c.type, {}));
    Value target = record_of(fields);
    ASSERT_EQ(error_of(B::IsamRetrieve, {I(t.file), target}), 0);
    auto expected = rids("SELECT rid FROM " + t.name + " WHERE rid = ?", {Value::i4(static_cast<std::int32_t>(*t.current))});
    ASSERT_EQ(expected.size(), 1u) << "the current record is not in the model";
  }

  void check_walk(Table& t) {
    // Setting the index puts the walker on the first record in that order, or on none if the table
    // is empty, so the loop needs no MoveFirst.
    ASSERT_EQ(error_of(B::IsamSetindex, {I(t.walker), S(t.index < 0 ? "" : t.indexes[t.index].name)}), 0);
    std::vector<std::int64_t> seen;
    // MoveNext on the last record reports no error and clears the current record, which ends the
    // loop.
    while (ctx.isam.files.at(t.walker).current_record) {
      seen.push_back(static_cast<std::int64_t>(*ctx.isam.files.at(t.walker).current_record));
      ASSERT_EQ(error_of(B::IsamMoveNext, {I(t.walker)}), 0);
    }
    ASSERT_EQ(seen, ordered(t)) << "walk of " << t.name << " at step " << step_;
    // For a table, lof is the number of records.
    ASSERT_EQ(lof(t.walker), static_cast<std::int64_t>(seen.size()));
  }

  // A rollback of any extent leaves both tables without a current record, while the chosen index
  // stays.
  void after_rollback() {
    for (Table& t : tables_) t.current.reset();
  }

  // Runs one random statement on the library and the same change on the model, then compares. Out
  // of 100 draws 30 are INSERT, 10 UPDATE, 8 DELETE, 20 MOVE, 14 SEEK, 6 SETINDEX, 4 a whole walk
  // and 8 a transaction statement.
  void random_step() {
    Table& t = tables_[rng_() % tables_.size()];
    const bool in_transaction = ctx.isam.transaction.has_value();
    const unsigned r = rng_() % 100;
    if (r < 30) {  // INSERT
      const auto row = random_row(t);
      std::vector<Value> fields = row;
      // The conflict is worked out before the statement runs, so that the expected result, 86 or
      // 0, does not depend on what the library did.
      const bool dup = conflicts(t, row, 0);
      ASSERT_EQ(error_of(B::IsamInsert, {I(t.file), record_of(fields)}), dup ? 86 : 0) << "step " << step_;
      if (!dup) {
        write_row(t, static_cast<std::int64_t>(t.next_id), row);
        t.current = t.next_id++;
      } else if (in_transaction) {
        // Outside a transaction a refused insert uses up no id.
        ++t.next_id;  // the counter step stays in the transaction
      }
      return check_current(t, "INSERT");
    }
    if (r < 40) {  // UPDATE
      const auto row = random_row(t);
      if (!t.current) {
        EXPECT_EQ(error_of(B::IsamUpdate, {I(t.file), record_of(row)}), 85);
        return;
      }
      const bool dup = conflicts(t, row, static_cast<std::int64_t>(*t.current));
      ASSERT_EQ(error_of(B::IsamUpdate, {I(t.file), record_of(row)}), dup ? 86 : 0) << "step " << step_;
      if (!dup) write_row(t, static_cast<std::int64_t>(*t.current), row);
      return check_current(t, "UPDATE");
    }
    if (r < 48) {  // DELETE
      if (!t.current) {
        EXPECT_EQ(error_of(B::IsamDelete, {I(t.file)}), 85);
        return;
      }
      // The order is taken before the deletion, because the record's neighbour can no longer be
      // found from it afterwards.
      const auto order = ordered(t);
      auto at = std::find(order.begin(), order.end(), static_cast<std::int64_t>(*t.current));
      ASSERT_NE(at, order.end());
      ASSERT_EQ(error_of(B::IsamDelete, {I(t.file)}), 0);
      exec("DELETE FROM " + t.name + " WHERE rid = " + std::to_string(*t.current));
      // After a deletion the record that followed becomes current. Deleting the last one leaves
      // none, even if earlier records remain.
      if (++at == order.end()) {
        t.current.reset();
        EXPECT_EQ(flags(t.file), "10");
      } else {
        t.current = static_cast<std::uint64_t>(*at);
      }
      return check_current(t, "DELETE");
    }
    if (r < 68) {  // MOVE
      static const B ops[] = {B::IsamMoveFirst, B::IsamMoveLast, B::IsamMoveNext, B::IsamMovePrevious};
      const B op = ops[rng_() % 4];
      const auto order = ordered(t);
      std::optional<std::int64_t> want;
      const bool forward = op == B::IsamMoveFirst || op == B::IsamMoveNext;
      // Without a current record MoveNext acts like MoveFirst and MovePrevious like MoveLast.
      if (op == B::IsamMoveFirst || op == B::IsamMoveLast || !t.current) {
        if (!order.empty()) want = forward ? order.front() : order.back();
      } else {
        auto at = std::find(order.begin(), order.end(), static_cast<std::int64_t>(*t.current));
        ASSERT_NE(at, order.end());
        // At either end want stays empty: moving off the table is no error but clears the current
        // record.
        if (forward && at + 1 != order.end()) want = *(at + 1);
        if (!forward && at != order.begin()) want = *(at - 1);
      }
      ASSERT_EQ(error_of(op, {I(t.file)}), 0);
      t.current = want ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*want)) : std::nullopt;
      return check_current(t, "MOVE");
    }
    if (r < 82) {  // SEEK
      // The null index has no columns to seek by, so the statement fails with 87 and leaves the
      // current record alone.
      if (t.index < 0) {
        EXPECT_EQ(error_of(B::IsamSeekGe, {I(t.file)}), 87);
        return;
      }
      static const B ops[] = {B::IsamSeekEq, B::IsamSeekGt, B::IsamSeekGe};
      const B op = ops[rng_() % 3];
      const Index& x = t.indexes[t.index];
      // Three times out of four all columns get a value; otherwise the count is drawn from 0 to
      // the full number, which covers partial keys.
      const std::size_t k = rng_() % 4 == 0 ? rng_() % (x.columns.size() + 1) : x.columns.size();
      std::vector<Value> args = {I(t.file)}, keys;
      for (std::size_t i = 0; i < k; ++i) keys.push_back(random_value(t.columns[x.columns[i].first]));
      args.insert(args.end(), keys.begin(), keys.end());
      ASSERT_EQ(error_of(op, args), 0);
      const auto want = expected_seek(t, op, keys);
      t.current = want ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*want)) : std::nullopt;
      return check_current(t, "SEEK");
    }
    if (r < 88) {  // SETINDEX
      // Gives -1, the null index, up to the last index: for table one, with four indexes, -1 to 3.
      t.index = static_cast<int>(rng_() % (t.indexes.size() + 1)) - 1;
      ASSERT_EQ(error_of(B::IsamSetindex, {I(t.file), S(t.index < 0 ? "" : t.indexes[t.index].name)}), 0);
      const auto order = ordered(t);
      t.current = order.empty() ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(order[0]));
      return check_current(t, "SETINDEX");
    }
    if (r < 92) return check_walk(t);
    // Transactions.
    if (!in_transaction) {
      ASSERT_EQ(error_of(B::IsamBegintrans), 0);
      // The savepoint sp0 marks the start of the transaction, so a plain rollback can return there
      // while the SQLite transaction stays open.
      exec("BEGIN; SAVEPOINT sp0");
      for (Table& u : tables_) u.next_id_at_begin = u.next_id;
      savepoints_.clear();
      return;
    }
    // With no savepoints the draws 3 and 4 fall through to the plain rollback, so that branch then
    // takes three draws in ten instead of one.
    const unsigned what = rng_() % 10;
    if (what < 3) {
      const auto n = number_of(B::IsamSavepoint);
      savepoints_.push_back(n);
      exec("SAVEPOINT sp" + std::to_string(n));
    } else if (what < 5 && !savepoints_.empty()) {
      const std::size_t i = rng_() % savepoints_.size();
      const std::string name = "sp" + std::to_string(savepoints_[i]);
      ASSERT_EQ(error_of(B::IsamRollback, {I(static_cast<std::int32_t>(savepoints_[i]))}), 0);
      // ROLLBACK TO undoes the changes but keeps the savepoint; RELEASE then removes it, since a
      // number rolled back to cannot be used again in this model.
      exec("ROLLBACK TO " + name + "; RELEASE " + name);
      // Drops the chosen savepoint and those set after it: with three and i = 1, only the first is
      // left.
      savepoints_.resize(i);
      after_rollback();
    } else if (what < 6) {
      // Without a number the rollback goes to the latest savepoint, or to the start of the
      // transaction if none is left. The transaction stays open and next_id is not set back, so
      // ids used since are not given out again.
      ASSERT_EQ(error_of(B::IsamRollback), 0);
      if (savepoints_.empty()) {
        // sp0 is not released here, so this can happen again within the same transaction.
        exec("ROLLBACK TO sp0");
      } else {
        const std::string name = "sp" + std::to_string(savepoints_.back());
        exec("ROLLBACK TO " + name + "; RELEASE " + name);
        savepoints_.pop_back();
      }
      after_rollback();
    } else if (what < 8) {
      // The argument -1 undoes and ends the whole transaction; only this rollback also restores
      // the id counters.
      ASSERT_EQ(error_of(B::IsamRollback, {I(-1)}), 0);
      exec("ROLLBACK");
      for (Table& u : tables_) u.next_id = u.next_id_at_begin;
      after_rollback();
    } else {
      ASSERT_EQ(error_of(B::IsamCommittrans), 0);
      exec("COMMIT");
    }
    // Both tables are checked, since a transaction spans both files. After a savepoint or a commit
    // the current records must be unchanged.
    for (Table& u : tables_) check_current(u, "ROLLBACK or COMMIT");
  }

  sqlite3* sql_ = nullptr;
  // A fixed seed makes the run repeatable, so the step number in a failure message leads back to
  // the same statement.
  std::mt19937_64 rng_{20261227};
  std::vector<Table> tables_;
  std::vector<std::int64_t> savepoints_;
  int step_ = 0;
};

TEST_F(IsamDifferential, RandomStatementsAgreeWithSqlite) {
  for (step_ = 0; step_ < 3000; ++step_) {
    random_step();
    // After a fatal failure the model and the library may have parted, and later steps would only
    // report follow-on errors.
    if (HasFatalFailure()) return;
  }
  // Ends a transaction the last steps left open. SQLite needs no commit here, because its one
  // connection sees its own changes.
  if (ctx.isam.transaction) {
    ASSERT_EQ(error_of(B::IsamCommittrans), 0);
  }
  for (Table& t : tables_)
    for (int i = -1; i < static_cast<int>(t.indexes.size()); ++i) {
      // check_walk and order_by take the index from the table, so setting it here is what selects
      // the order; -1 covers the walk by record id.
      t.index = i;
      check_walk(t);
    }
}

}  // namespace
}  // namespace kqruntime::testing
