// ISAM statements and undos whose page writes fail halfway: the engine's page cache is armed to
// fail the n-th page that enters its write buffer, for every n the work takes. Inside a transaction the
// database is doomed (COMMITTRANS refuses it, a rollback of the whole journal starts it afresh);
// outside one the statement's own write transaction goes and the file stays as it was.
#include <algorithm>

#include "kq-runtime/tests/isam_fixture.h"
#include "vexd/endian.h"

namespace kqruntime::testing {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Empty when the two stored states agree, else their first differing line.
std::string difference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t a = got.find('\n', at), b = want.find('\n', at);
    const std::string x = got.substr(at, a == std::string::npos ? a : a - at);
    const std::string y = want.substr(at, b == std::string::npos ? b : b - at);
    if (x != y) return "holds \"" + x + "\" where \"" + y + "\" was due";
    if (a == std::string::npos) return "";
    at = a + 1;
  }
}

class IsamWriteFaults : public IsamTest {
 protected:
  // Two tables: t (12 records, a unique and a plain index) and u (5 records, one index). A sweep
  // opens, commits and closes the file hundreds of times: it works on a memory file system where
  // there is one, so that the syncs cost nothing.
  IsamWriteFaults() {
    std::string pattern = "/dev/shm/kqruntime-XXXXXX";
    if (fs::is_directory("/dev/shm") && ::mkdtemp(pattern.data())) {
      scratch_ = fs::current_path();
      memory_ = pattern;
      fs::current_path(memory_);
    }
    EXPECT_EQ(open_table(1), 0);
    EXPECT_EQ(error_of(B::IsamCreateindex, {I(1), S("byId"), I(1), S("Id")}), 0);
    EXPECT_EQ(error_of(B::IsamCreateindex, {I(1), S("byName"), I(0), S("Name")}), 0);
    for (int id = 1; id <= 12; ++id) EXPECT_EQ(insert(1, id, std::string(1, static_cast<char>('a' + id % 4)), id * 1.5), 0);
    EXPECT_EQ(open_table(2, "u"), 0);
    EXPECT_EQ(error_of(B::IsamCreateindex, {I(2), S("uName"), I(0), S("Name")}), 0);
    for (int id = 1; id <= 5; ++id) EXPECT_EQ(insert(2, id, "u", id), 0);
    reset_run();
    fs::copy_file("d.vx", "base.vx");
    base_ = stored();
  }

  ~IsamWriteFaults() override {
    if (memory_.empty()) return;
    ctx = RuntimeContext{};  // the databases close before their directory goes
    fs::current_path(scratch_);
    std::error_code ignored;
    fs::remove_all(memory_, ignored);
  }

  // A fresh run on a copy of the file, with t open as 1 and u as 2.
  void start_from(const char* file) {
    reset_run();
    fs::copy_file(file, "d.vx", fs::copy_options::overwrite_existing);
    ASSERT_EQ(open_table(1), 0);
    ASSERT_EQ(open_table(2, "u"), 0);
  }
  vexd::CachedFile& pages() {
    EXPECT_EQ(ctx.isam.databases.size(), 1u);
    return ctx.isam.databases.begin()->second->page_manager()->cache();
  }
  void fail_page_write(std::uint64_t n) { pages().fail_page_write(n); }
  // Whether the armed failure happened; disarms it.
  bool fired() {
    const bool pending = pages().page_write_fault_pending();
    pages().fail_page_write(0);
    return !pending;
  }

  // The stored state of d.vx (the run must be over): the number of user tables, kq_meta, and per
  // table its records and index entries. Without ids the record counters' values are left out and
  // every entry is told by the record bytes it names, in id or index order. Checks on the way that
  // each record counter lies beyond every id of its table.
  std::string stored(bool with_ids = true) {
    std::string out;
    with_database(db_path(), [&](vexd::WriteTransaction& txn) {
      out += "tables " + std::to_string(txn.user_table_tree().tree().len()) + "\n";
      const auto meta = meta_of_transaction(txn);
      for (const auto& [key, value] : meta)
        out += with_ids || !key.starts_with("seq:") ? key + " = " + hex(value) + "\n" : key + "\n";
      for (const auto& [key, value] : meta) {
        if (!key.starts_with("tab:")) continue;
        const std::string table = key.substr(4);
        auto records = isam_dump_record_table(txn, table);
        EXPECT_TRUE(records.ok()) << table;
        if (!records.ok()) continue;
        std::map<std::uint64_t, std::string> by_id;
        for (const auto& [id, bytes] : *records) by_id[id] = hex(bytes);
        for (const auto& [id, bytes] : by_id) out += table + " " + (with_ids ? std::to_string(id) + " " : "") + bytes + "\n";
        const auto seq = meta.find("seq:" + table);
        EXPECT_TRUE(seq == meta.end() || seq->second.size() == 8) << table;
        const std::uint64_t next = seq == meta.end() || seq->second.size() != 8 ? 1 : vexd::load_u64(seq->second.data());
        EXPECT_TRUE(by_id.empty() || by_id.rbegin()->first < next) << table << ": an id beyond its counter";
        auto list = isam_read_index_list(txn, table);
        EXPECT_TRUE(list.ok()) << table;
        if (!list.ok()) continue;
        for (const IndexDescriptor& d : *list) {
          auto entries = isam_dump_index_table(txn, table, d.name);
          EXPECT_TRUE(entries.ok()) << table << "/" << d.name;
          if (!entries.ok()) continue;
          for (const auto& [k, id] : *entries) {
            out += table + "/" + d.name + " ";
            out += with_ids ? hex(k) + " " + std::to_string(id) : hex(std::span(k).first(k.size() - 8)) + " " + by_id[id];
            out += "\n";
          }
        }
      }
      return false;
    });
    return out;
  }
  static std::map<std::string, Bytes> meta_of_transaction(vexd::WriteTransaction& txn) {
    std::map<std::string, Bytes> out;
    auto t = txn.open_table_meta();
    EXPECT_TRUE(t.ok());
    if (!t.ok()) return out;
    auto range = t->range(vexd::RangeBound::unbounded(), vexd::RangeBound::unbounded());
    EXPECT_TRUE(range.ok());
    while (auto e = range->next(vexd::CursorSide::Front)) {
      if (!*e) break;
      const auto k = (*e)->key(), v = (*e)->value();
      out[std::string(k.begin(), k.end())] = Bytes(v.begin(), v.end());
    }
    return out;
  }

  // One changing statement of every kind, with what it needs first.
  struct Change {
    const char* what;
    std::function<void()> prepare;
    std::function<std::uint16_t()> act;
  };
  std::vector<Change> changes() {
    const auto first = [this] { ASSERT_EQ(error_of(B::IsamMoveFirst, {I(1)}), 0); };
    return {
        {"INSERT", [] {}, [this] { return insert(1, 300, "q", 3); }},
        {"UPDATE", first, [this] { return error_of(B::IsamUpdate, {I(1), row(301, "r", 4)}); }},
        {"DELETE", first, [this] { return error_of(B::IsamDelete, {I(1)}); }},
        {"CREATEINDEX", [] {}, [this] { return error_of(B::IsamCreateindex, {I(1), S("byAmount"), I(0), S("Amount")}); }},
        {"DELETEINDEX", [] {}, [this] { return error_of(B::IsamDeleteindex, {I(1), S("byName")}); }},
        {"DELETETABLE", [] {}, [this] { return error_of(B::IsamDeletetable, {S("d.vx"), S("u")}); }},
        {"OPEN of a new table", [] {}, [this] { return open_table(3, "fresh"); }},
    };
  }

  // Inside a transaction after one change of its own: a savepoint, then a new table with a record
  // and one change of every kind, which the ROLLBACK to the savepoint undoes.
  void changes_after_a_savepoint() {
    ASSERT_EQ(error_of(B::IsamBegintrans), 0);
    ASSERT_EQ(insert(1, 100, "p"), 0);
    ASSERT_EQ(number_of(B::IsamSavepoint), 1);
    ASSERT_EQ(open_table(3, "fresh"), 0);
    ASSERT_EQ(insert(3, 1, "f"), 0);
    for (const int id : {101, 102, 103}) ASSERT_EQ(insert(1, id, "e", id), 0);
    ASSERT_EQ(error_of(B::IsamUpdate, {I(1), row(104, "z", 9)}), 0);
    ASSERT_EQ(error_of(B::IsamMoveFirst, {I(1)}), 0);
    ASSERT_EQ(error_of(B::IsamDelete, {I(1)}), 0);
    ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("byAmount"), I(0), S("Amount")}), 0);
    ASSERT_EQ(error_of(B::IsamDeleteindex, {I(1), S("byName")}), 0);
    ASSERT_EQ(error_of(B::IsamDeletetable, {S("d.vx"), S("u")}), 0);
  }

  fs::path scratch_, memory_;
  std::string base_;
};

// What follows a ROLLBACK to a savepoint whose undo failed halfway, or an undone change.
enum class Then { Commit, RollbackAll, RollbackJournal };

// A ROLLBACK to a savepoint whose undo fails at its n-th page write answers 88 and dooms the
// database: COMMITTRANS answers 88 and commits nothing of the transaction, not even what came
// before the savepoint. A ROLLBACK ALL, or a ROLLBACK of the rest of the journal, clears the doom:
// the database works and what follows commits.
TEST_F(IsamWriteFaults, AnUndoThatFailsHalfwayDoomsTheDatabase) {
  const char* names[] = {"COMMITTRANS", "ROLLBACK ALL", "ROLLBACK of the rest"};
  for (const Then then : {Then::Commit, Then::RollbackAll, Then::RollbackJournal}) {
    // What the same steps leave without a failure.
    start_from("base.vx");
    changes_after_a_savepoint();
    ASSERT_EQ(error_of(B::IsamRollback, {I(1)}), 0);
    if (then == Then::Commit) {
      ASSERT_EQ(error_of(B::IsamCommittrans), 0);
    } else {
      ASSERT_EQ(then == Then::RollbackAll ? error_of(B::IsamRollback, {I(-1)}) : error_of(B::IsamRollback), 0);
      if (then == Then::RollbackAll) {
        ASSERT_EQ(error_of(B::IsamBegintrans), 0);
      }
      ASSERT_EQ(insert(1, 200, "w"), 0);
      ASSERT_EQ(error_of(B::IsamCommittrans), 0);
    }
    reset_run();
    const bool ids = then != Then::RollbackJournal;  // a fresh start may give other ids
    const std::string clean = stored(ids);
    ASSERT_NE(clean, base_);

    std::uint64_t n = 1;
    for (;; ++n) {
      SCOPED_TRACE(std::string(names[static_cast<int>(then)]) + " after page write " + std::to_string(n));
      start_from("base.vx");
      changes_after_a_savepoint();
      fail_page_write(n);
      const std::uint16_t code = error_of(B::IsamRollback, {I(1)});
      if (!fired()) {
        EXPECT_EQ(code, 0);
        break;
      }
      EXPECT_EQ(code, 88);
      ASSERT_TRUE(ctx.isam.transaction);
      if (then == Then::Commit) {
        EXPECT_EQ(error_of(B::IsamCommittrans), 88);
        EXPECT_FALSE(ctx.isam.transaction);
        reset_run();
        EXPECT_EQ(difference(stored(), base_), "");
        continue;
      }
      if (then == Then::RollbackAll) {
        EXPECT_EQ(error_of(B::IsamRollback, {I(-1)}), 0);
        ASSERT_EQ(error_of(B::IsamBegintrans), 0);
      } else {
        EXPECT_EQ(error_of(B::IsamRollback), 0);
        EXPECT_TRUE(ctx.isam.transaction->journal.empty());
        EXPECT_TRUE(ctx.isam.transaction->doomed.empty());
      }
      EXPECT_EQ(insert(1, 200, "w"), 0);
      EXPECT_EQ(error_of(B::IsamCommittrans), 0);
      reset_run();
      EXPECT_EQ(difference(stored(ids), clean), "");
    }
    EXPECT_GT(n, 10u);  // the undo took that many pages into the write buffer
  }
}

// A changing statement inside a transaction whose n-th page write fails answers 88 and dooms the
// database: COMMITTRANS answers 88 and commits nothing of the transaction; a ROLLBACK of the
// whole journal clears the doom and what follows commits.
TEST_F(IsamWriteFaults, AStatementThatFailsHalfwayInsideATransactionDoomsTheDatabase) {
  for (const Change& c : changes()) {
    start_from("base.vx");
    ASSERT_EQ(error_of(B::IsamBegintrans), 0);
    c.prepare();
    ASSERT_EQ(c.act(), 0);
    ASSERT_EQ(error_of(B::IsamRollback), 0);
    ASSERT_EQ(insert(1, 200, "w"), 0);
    ASSERT_EQ(error_of(B::IsamCommittrans), 0);
    reset_run();
    const std::string clean = stored(false);

    std::uint64_t n = 0;
    for (bool more = true; more;) {
      ++n;
      for (const bool commit : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + (commit ? ", COMMITTRANS" : ", ROLLBACK") + " after page write " +
                     std::to_string(n));
        start_from("base.vx");
        ASSERT_EQ(error_of(B::IsamBegintrans), 0);
        ASSERT_EQ(insert(2, 100, "p"), 0);  // t's pages stay the committed ones
        c.prepare();
        fail_page_write(n);
        const std::uint16_t code = c.act();
        if (!fired()) {
          EXPECT_EQ(code, 0);
          more = false;
          break;
        }
        EXPECT_EQ(code, 88);
        if (commit) {
          EXPECT_EQ(error_of(B::IsamCommittrans), 88);
          reset_run();
          EXPECT_EQ(difference(stored(), base_), "");
          continue;
        }
        EXPECT_EQ(error_of(B::IsamRollback), 0);
        EXPECT_EQ(insert(1, 200, "w"), 0);
        EXPECT_EQ(error_of(B::IsamCommittrans), 0);
        reset_run();
        EXPECT_EQ(difference(stored(false), clean), "");
      }
    }
    EXPECT_GT(n, 1u) << c.what;
  }
}

// Outside a transaction a statement whose n-th page write fails answers 88; its write transaction
// goes, and the file holds the state before the statement, unless the failure came after the
// durable commit (in the commit's own pass that gives replaced pages back), when it holds the
// state after it: never anything between. Reopened, the database takes the statement.
TEST_F(IsamWriteFaults, AStatementThatFailsHalfwayOutsideATransactionLeavesTheFileAsItWas) {
  for (const Change& c : changes()) {
    start_from("base.vx");
    c.prepare();
    ASSERT_EQ(c.act(), 0);
    reset_run();
    const std::string after = stored();
    ASSERT_NE(after, base_);

    std::uint64_t n = 1, first_after = 0;
    for (;; ++n) {
      SCOPED_TRACE(std::string(c.what) + " after page write " + std::to_string(n));
      start_from("base.vx");
      c.prepare();
      fail_page_write(n);
      const std::uint16_t code = c.act();
      if (!fired()) {
        EXPECT_EQ(code, 0);
        break;
      }
      EXPECT_EQ(code, 88);
      EXPECT_FALSE(ctx.isam.transaction);
      reset_run();
      const std::string now = stored();
      if (now == after) {
        if (!first_after) first_after = n;
        continue;
      }
      EXPECT_EQ(difference(now, base_), "");
      EXPECT_EQ(first_after, 0u) << "the state before the statement after the state after it";
      // The same file takes the statement in the next run.
      ASSERT_EQ(open_table(1), 0);
      ASSERT_EQ(open_table(2, "u"), 0);
      c.prepare();
      EXPECT_EQ(c.act(), 0);
      reset_run();
      EXPECT_EQ(difference(stored(), after), "");
    }
    EXPECT_GT(n, 1u) << c.what;
    EXPECT_NE(first_after, 1u) << c.what << ": the statement's first page write failed after its commit";
  }
}

}  // namespace
}  // namespace kqruntime::testing
