// ISAM transactions: the statement scopes inside BEGINTRANS, savepoints and ROLLBACK, the journal
// budget, COMMITTRANS, and a run that ends with a transaction open.
#include "kq-runtime/tests/isam_fixture.h"

namespace kqruntime::testing {
namespace {

class IsamTransactions : public IsamTest {
 protected:
  std::int64_t savepoint() { return number_of(B::IsamSavepoint); }
  std::uint16_t rollback(std::optional<std::int32_t> n = std::nullopt) {
    return n ? error_of(B::IsamRollback, {I(*n)}) : error_of(B::IsamRollback);
  }
  std::int64_t budget(std::int32_t change) { return number_of(B::IsamBufferBudget, {I(change)}); }
  // Every database opened from now on whose file name ends in `name` fails each call to its file
  // once the returned switch is set.
  std::shared_ptr<FaultSwitch> faulty(std::string name) {
    auto fault = std::make_shared<FaultSwitch>();
    ctx.isam.wrap_backend = [fault, name](const std::string& path, std::unique_ptr<vexd::StorageBackend> file)
        -> std::unique_ptr<vexd::StorageBackend> {
      if (!path.ends_with(name)) return file;
      return std::make_unique<FaultyBackend>(std::move(file), fault);
    };
    return fault;
  }
};

TEST_F(IsamTransactions, SavepointNumbers) {
  ASSERT_EQ(error_of(B::IsamBegintrans), 0);
  EXPECT_EQ(error_of(B::IsamBegintrans), 5);
  EXPECT_EQ(savepoint(), 1);
  EXPECT_EQ(savepoint(), 2);
  EXPECT_EQ(rollback(1), 0);
  EXPECT_EQ(savepoint(), 3);
  EXPECT_EQ(rollback(3), 0);
  EXPECT_EQ(rollback(3), 5);  // removed with its rollback
  EXPECT_EQ(savepoint(), 4);
  EXPECT_EQ(rollback(65536 + 4), 0);  // only the low 16 bits count
  EXPECT_EQ(rollback(65535), 5);
  ctx.isam.transaction->next_savepoint = 32766;
  EXPECT_EQ(savepoint(), 32766);
  EXPECT_EQ(savepoint(), 32767);
  EXPECT_EQ(savepoint(), 32767);
  EXPECT_EQ(rollback(32767), 0);  // back to the oldest of them
  EXPECT_EQ(ctx.isam.transaction->savepoints.size(), 1u);
  EXPECT_EQ(rollback(-1), 0);
  EXPECT_FALSE(ctx.isam.transaction);
  EXPECT_EQ(error_of(B::IsamSavepoint), 5);
}

TEST_F(IsamTransactions, ChangesAreSeenInsideAndLostWithRollbackAll) {
  ASSERT_EQ(open_table(1), 0);
  ASSERT_EQ(insert(1, 1), 0);
  ASSERT_EQ(error_of(B::IsamBegintrans), 0);
  for (int id : {2, 3, 4}) ASSERT_EQ(insert(1, id), 0);
  EXPECT_EQ(lof(1), 4);
  EXPECT_EQ(walk(1), (std::vector<std::int32_t>{1, 2, 3, 4}));
  // A table created inside the transaction.
  ASSERT_EQ(open_table(2, "fresh"), 0);
  ASSERT_EQ(insert(2, 7), 0);
  ASSERT_EQ(rollback(-1), 0);
  EXPECT_EQ(lof(1), 1);
  EXPECT_FALSE(ctx.isam.holds(2));  // its table is gone, the file closed
  EXPECT_FALSE(ctx.isam.files.at(1).current_record);
  EXPECT_EQ(flags(1), "00");
  reset_run();
  EXPECT_EQ(meta_of(db_path()).count("tab:fresh"), 0u);
}

TEST_F(IsamTransactions, RollbackToASavepointReplaysTheJournal) {
  ASSERT_EQ(open_table(1), 0);
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("u"), I(1), S("Id")}), 0);
  ASSERT_EQ(insert(1, 1, "a"), 0);
  ASSERT_EQ(insert(1, 2, "b"), 0);
  ASSERT_EQ(error_of(B::IsamBegintrans), 0);
  ASSERT_EQ(savepoint(), 1);
  ASSERT_EQ(insert(1, 3, "c"), 0);  // record id 3
  ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("u")}), 0);
  ASSERT_EQ(error_of(B::IsamUpdate, {I(1), row(10, "z", 1)}), 0);  // record 1 changes its unique value
  ASSERT_EQ(error_of(B::IsamMoveLast, {I(1)}), 0);
  ASSERT_EQ(error_of(B::IsamDelete, {I(1)}), 0);  // record 3 goes
  EXPECT_EQ(ctx.isam.journal_used, 2 * 28);  // two records of 28 bytes
  ASSERT_EQ(rollback(1), 0);
  EXPECT_EQ(ctx.isam.journal_used, 0);
  EXPECT_TRUE(ctx.isam.transaction);
  EXPECT_EQ(walk(1), (std::vector<std::int32_t>{1, 2}));  // index entries back as they were
  ASSERT_EQ(error_of(B::IsamSeekEq, {I(1), I(1)}), 0);
  EXPECT_EQ(current_id(1), 1);
  // The counter is not journaled: the next record gets id 4.
  ASSERT_EQ(insert(1, 5), 0);
  EXPECT_EQ(ctx.isam.files.at(1).current_record, 4u);
  // Without a savepoint the whole journal is undone and the transaction stays open.
  ASSERT_EQ(rollback(), 0);
  EXPECT_EQ(lof(1), 2);
  EXPECT_EQ(savepoint(), 2);
  ASSERT_EQ(error_of(B::IsamCommittrans), 0);
  reset_run();
  auto meta = meta_of(db_path());
  EXPECT_EQ(meta["seq:t"][0], 5);  // the advanced counter is committed
  ASSERT_EQ(open_table(1), 0);
  EXPECT_EQ(lof(1), 2);
}

TEST_F(IsamTransactions, IndexAndTableChangesAreUndone) {
  ASSERT_EQ(open_table(1), 0);
  ASSERT_EQ(insert(1, 1, "a"), 0);
  ASSERT_EQ(insert(1, 2, "b"), 0);
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("k"), I(1), S("Name")}), 0);
  ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("k")}), 0);
  ASSERT_EQ(open_table(2), 0);
  ASSERT_EQ(error_of(B::IsamBegintrans), 0);
  ASSERT_EQ(savepoint(), 1);
  ASSERT_EQ(error_of(B::IsamDeleteindex, {I(1), S("k")}), 0);
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(2), S("m"), I(0), S("Amount")}), 0);
  ASSERT_EQ(error_of(B::IsamSetindex, {I(2), S("m")}), 0);
  ASSERT_EQ(rollback(1), 0);
  // The index is back with its entries; file 1 keeps the null index that DELETEINDEX gave it;
  // file 2's index is gone again.
  EXPECT_EQ(ctx.isam.files.at(1).current_index, "");
  EXPECT_EQ(ctx.isam.files.at(2).current_index, "");
  ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("k")}), 0);
  EXPECT_EQ(walk(1), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(error_of(B::IsamSetindex, {I(2), S("m")}), 83);

  ASSERT_EQ(savepoint(), 2);
  ASSERT_EQ(error_of(B::IsamDeletetable, {S("d.vx"), S("t")}), 0);
  EXPECT_TRUE(ctx.isam.files.empty());
  ASSERT_EQ(rollback(2), 0);
  EXPECT_TRUE(ctx.isam.files.empty());  // closed files stay closed
  ASSERT_EQ(open_table(3), 0);
  ASSERT_EQ(error_of(B::IsamSetindex, {I(3), S("K")}), 0);
  EXPECT_EQ(walk(3), (std::vector<std::int32_t>{1, 2}));
  ASSERT_EQ(insert(3, 9), 0);
  EXPECT_EQ(ctx.isam.files.at(3).current_record, 3u);  // the counter came back too
  ASSERT_EQ(error_of(B::IsamCommittrans), 0);
  reset_run();
  EXPECT_EQ(text_of_bytes(meta_of(db_path())["idx:t"]), "k\t1\t1");
}

// Inside a transaction the record changes of a database keep their store tables open from one
// statement to the next, with the index list and the record counter they read. Every other
// change of the table, through any file, is seen by the next record change.
TEST_F(IsamTransactions, RecordChangesSeeEveryOtherChangeOfTheirTable) {
  const auto next_id = [&] {
    const Bytes seq = meta_of(db_path())["seq:t"];
    return seq.size() == 8 ? static_cast<std::int64_t>(seq[0]) : -1;
  };
  const auto create_index = [&](std::int32_t n, const char* name, std::int32_t unique, const char* column) {
    return error_of(B::IsamCreateindex, {I(n), S(name), I(unique), S(column)});
  };
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"two files of one table share its counter",
       [&] {
         for (const int n : {1, 2, 1}) ASSERT_EQ(insert(n, n), 0);
         ASSERT_EQ(error_of(B::IsamCommittrans), 0);
         EXPECT_EQ(lof(2), 3);
         reset_run();
         EXPECT_EQ(next_id(), 4);
       }},
      {"an index made through another file gets the next record",
       [&] {
         ASSERT_EQ(insert(1, 1, "b"), 0);
         ASSERT_EQ(create_index(2, "ByName", 0, "Name"), 0);
         ASSERT_EQ(insert(1, 2, "a"), 0);
         ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("ByName")}), 0);
         EXPECT_EQ(walk(1), (std::vector<std::int32_t>{2, 1}));
       }},
      {"a unique index made through another file is tested",
       [&] {
         ASSERT_EQ(insert(1, 1, "a"), 0);
         ASSERT_EQ(create_index(2, "U", 1, "Name"), 0);
         EXPECT_EQ(insert(1, 2, "a"), 86);
       }},
      {"a deleted index gets no more entries",
       [&] {
         ASSERT_EQ(create_index(2, "ByName", 0, "Name"), 0);
         ASSERT_EQ(insert(1, 1, "a"), 0);
         ASSERT_EQ(error_of(B::IsamDeleteindex, {I(2), S("ByName")}), 0);
         ASSERT_EQ(insert(1, 2, "b"), 0);
         ASSERT_EQ(create_index(2, "ByName", 0, "-Name"), 0);
         ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("ByName")}), 0);
         EXPECT_EQ(walk(1), (std::vector<std::int32_t>{2, 1}));
         EXPECT_EQ(walk(1, true), (std::vector<std::int32_t>{1, 2}));
       }},
      {"a table dropped and made again counts from 1",
       [&] {
         for (const int id : {1, 2}) ASSERT_EQ(insert(1, id), 0);
         ASSERT_EQ(error_of(B::IsamDeletetable, {S("d.vx"), S("t")}), 0);
         ASSERT_EQ(open_table(3), 0);
         ASSERT_EQ(insert(3, 9), 0);
         ASSERT_EQ(error_of(B::IsamCommittrans), 0);
         reset_run();
         EXPECT_EQ(next_id(), 2);
       }},
      {"ROLLBACK to a savepoint takes back an index made after it",
       [&] {
         ASSERT_EQ(savepoint(), 1);
         ASSERT_EQ(create_index(2, "ByName", 0, "Name"), 0);
         ASSERT_EQ(insert(1, 2, "b"), 0);
         ASSERT_EQ(rollback(), 0);
         ASSERT_EQ(insert(1, 1, "a"), 0);
         ASSERT_EQ(insert(1, 3, "c"), 0);
         ASSERT_EQ(create_index(2, "ByName", 0, "-Name"), 0);
         ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("ByName")}), 0);
         EXPECT_EQ(walk(1), (std::vector<std::int32_t>{3, 1}));
         EXPECT_EQ(walk(1, true), (std::vector<std::int32_t>{1, 3}));
       }},
      {"ROLLBACK to a savepoint brings back the counter of a dropped table",
       [&] {
         for (const int id : {1, 2, 3}) ASSERT_EQ(insert(1, id), 0);
         ASSERT_EQ(savepoint(), 1);
         ASSERT_EQ(error_of(B::IsamDeletetable, {S("d.vx"), S("t")}), 0);
         ASSERT_EQ(open_table(3), 0);
         ASSERT_EQ(insert(3, 9), 0);
         ASSERT_EQ(rollback(), 0);
         ASSERT_EQ(insert(3, 4), 0);
         EXPECT_EQ(walk(3), (std::vector<std::int32_t>{1, 2, 3, 4}));
         ASSERT_EQ(error_of(B::IsamCommittrans), 0);
         reset_run();
         EXPECT_EQ(next_id(), 5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_run();
    fs::remove("d.vx");
    ASSERT_EQ(open_table(1), 0);
    ASSERT_EQ(open_table(2), 0);
    ASSERT_EQ(error_of(B::IsamBegintrans), 0);
    c.run();
  }
}

TEST_F(IsamTransactions, JournalBudget) {
  EXPECT_EQ(budget(0), 65536);
  ASSERT_EQ(open_table(1), 0);  // records of 4 + 16 + 8 = 28 bytes
  ASSERT_EQ(insert(1, 1), 0);
  ASSERT_EQ(insert(1, 2), 0);
  EXPECT_EQ(budget(-65536 + 50), 50);
  ASSERT_EQ(error_of(B::IsamBegintrans), 0);
  ASSERT_EQ(error_of(B::IsamMoveFirst, {I(1)}), 0);
  ASSERT_EQ(error_of(B::IsamUpdate, {I(1), row(1, "u", 0)}), 0);
  EXPECT_EQ(budget(0), 22);
  EXPECT_EQ(error_of(B::IsamUpdate, {I(1), row(1, "v", 0)}), 89);
  EXPECT_EQ(insert(1, 3), 89);  // although an INSERT journals nothing
  EXPECT_EQ(error_of(B::IsamDelete, {I(1)}), 89);
  EXPECT_EQ(error_of(B::IsamDeletetable, {S("d.vx"), S("t")}), 89);
  EXPECT_EQ(lof(1), 2);  // nothing deleted
  // The first index of a table journals an absent list (0 bytes); a second one the list.
  ASSERT_EQ(budget(-22), 0);
  EXPECT_EQ(error_of(B::IsamCreateindex, {I(1), S("a"), I(0), S("Id")}), 0);
  EXPECT_EQ(error_of(B::IsamCreateindex, {I(1), S("b"), I(0), S("Id")}), 89);
  ASSERT_EQ(rollback(-1), 0);
  EXPECT_EQ(ctx.isam.journal_used, 0);
  // Outside a transaction the whole budget must hold one record.
  EXPECT_EQ(budget(-18), 10);
  EXPECT_EQ(insert(1, 3), 89);
  ASSERT_EQ(error_of(B::IsamMoveFirst, {I(1)}), 0);
  EXPECT_EQ(error_of(B::IsamUpdate, {I(1), row(1, "u", 0)}), 89);
  EXPECT_EQ(error_of(B::IsamDelete, {I(1)}), 89);
  EXPECT_EQ(error_of(B::IsamDeletetable, {S("d.vx"), S("t")}), 0);  // no budget outside
  EXPECT_EQ(budget(-2147483647 - 1), 0);
  EXPECT_EQ(budget(-2147483647 - 1), 0);
  ctx.isam.journal_budget = INT64_MAX - 5;
  EXPECT_EQ(budget(2147483647), 2147483647);  // saturates, never wraps
  EXPECT_EQ(ctx.isam.journal_budget, INT64_MAX);
}

TEST_F(IsamTransactions, AnOpenTransactionIsDroppedWhenTheRunEnds) {
  ASSERT_EQ(open_table(1), 0);
  ASSERT_EQ(insert(1, 1), 0);
  ASSERT_EQ(error_of(B::IsamBegintrans), 0);
  ASSERT_EQ(insert(1, 2), 0);
  ASSERT_EQ(open_table(2, "fresh"), 0);
  reset_run();
  ASSERT_EQ(open_table(1), 0);
  EXPECT_EQ(lof(1), 1);
  reset_run();
  EXPECT_EQ(meta_of(db_path()).count("tab:fresh"), 0u);
}

// A store failure in the middle of a change inside a transaction leaves half of it behind:
// COMMITTRANS refuses that database with 88 and rolls it back.
TEST_F(IsamTransactions, AHalfDoneChangeIsNeverCommitted) {
  ASSERT_EQ(open_table(1), 0);
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("good"), I(0), S("Id")}), 0);
  ASSERT_EQ(insert(1, 1), 0);
  reset_run();
  // A second index whose table has the wrong types: its write fails after the first index's.
  with_database(db_path(), [](vexd::WriteTransaction& txn) {
    const std::string list = "good\t0\t0\nbad\t0\t0";
    return isam_meta_put(txn, "idx:t", std::span(reinterpret_cast<const std::uint8_t*>(list.data()), list.size()))
               .ok() &&
           txn.open_table_record("idx/t/bad").ok();
  });
  ASSERT_EQ(open_table(1), 0);
  ASSERT_EQ(error_of(B::IsamBegintrans), 0);
  EXPECT_EQ(insert(1, 2), 88);
  ASSERT_EQ(open_table(2, "other"), 0);
  EXPECT_EQ(error_of(B::IsamCommittrans), 88);
  EXPECT_FALSE(ctx.isam.transaction);
  reset_run();
  with_database(db_path(), [](vexd::WriteTransaction& txn) {
    auto good = txn.open_table_index("idx/t/good");
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(good->len(), 1u);  // only the first record's entry
    return false;
  });
  EXPECT_EQ(meta_of(db_path()).count("tab:other"), 0u);
  // Outside a transaction the same failure is aborted at once.
  ASSERT_EQ(open_table(1), 0);
  EXPECT_EQ(insert(1, 2), 88);
  EXPECT_EQ(lof(1), 1);
  // A ROLLBACK of the whole transaction drops the half-done change with the rest: what follows
  // it commits, the half-done change still not. The record counters stay advanced.
  ASSERT_EQ(open_table(2, "other"), 0);
  ASSERT_EQ(error_of(B::IsamBegintrans), 0);
  ASSERT_EQ(insert(2, 1), 0);
  EXPECT_EQ(insert(1, 2), 88);
  ASSERT_EQ(rollback(), 0);
  ASSERT_EQ(insert(2, 1), 0);
  EXPECT_EQ(error_of(B::IsamCommittrans), 0);
  reset_run();
  with_database(db_path(), [](vexd::WriteTransaction& txn) {
    EXPECT_EQ(txn.open_table_index("idx/t/good")->len(), 1u);
    EXPECT_EQ(txn.open_table_record("satz/other")->len(), 1u);
    return false;
  });
  auto meta = meta_of(db_path());
  EXPECT_EQ(meta["seq:other"][0], 3);
  EXPECT_EQ(meta["seq:t"][0], 3);
}

// A statement that fails before it changes anything leaves the transaction as it was: the
// changes before and after it are committed.
TEST_F(IsamTransactions, AFailureThatChangedNothingKeepsTheTransaction) {
  const struct {
    const char* what;
    std::uint16_t code;
    std::function<std::uint16_t()> fail;
  } cases[] = {
      {"OPEN with other field names", 88, [&] { return open_table(2, "t", "A,B,C"); }},
      {"INSERT of a duplicate value", 86, [&] { return insert(1, 1); }},
      {"CREATEINDEX unique over duplicates", 86,
       [&] { return error_of(B::IsamCreateindex, {I(1), S("dup"), I(1), S("Name")}); }},
      {"DELETEINDEX of an unknown index", 83, [&] { return error_of(B::IsamDeleteindex, {I(1), S("none")}); }},
      {"UPDATE to a duplicate value", 86, [&] { return error_of(B::IsamUpdate, {I(1), row(1, "x", 0)}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("d.vx");
    reset_run();
    ASSERT_EQ(open_table(1), 0);
    ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("u"), I(1), S("Id")}), 0);
    ASSERT_EQ(error_of(B::IsamBegintrans), 0);
    ASSERT_EQ(insert(1, 1), 0);
    ASSERT_EQ(insert(1, 2), 0);
    EXPECT_EQ(c.fail(), c.code);
    ASSERT_EQ(insert(1, 3), 0);
    EXPECT_EQ(error_of(B::IsamCommittrans), 0);
    reset_run();
    ASSERT_EQ(open_table(1), 0);
    EXPECT_EQ(lof(1), 3);
  }
}

// A commit that fails in the engine is 88 and commits nothing: neither the failing database nor
// the ones after it in path order.
TEST_F(IsamTransactions, AFailedCommitIsReportedAndRollsBackTheRest) {
  const auto fault = faulty("/d.vx");
  ASSERT_EQ(open_table(1), 0);
  ASSERT_EQ(open_table(2, "t", "Id,Name,Amount", 0, "e.vx"), 0);
  ASSERT_EQ(insert(1, 1), 0);
  ASSERT_EQ(error_of(B::IsamBegintrans), 0);
  ASSERT_EQ(insert(1, 2), 0);
  ASSERT_EQ(insert(2, 2), 0);
  fault->failing = true;
  EXPECT_EQ(error_of(B::IsamCommittrans), 88);
  EXPECT_FALSE(ctx.isam.transaction);
  reset_run();
  ASSERT_EQ(open_table(1), 0);
  ASSERT_EQ(open_table(2, "t", "Id,Name,Amount", 0, "e.vx"), 0);
  EXPECT_EQ(lof(1), 1);
  EXPECT_EQ(lof(2), 0);
}

// ROLLBACK without a number goes back to the newest savepoint and removes it, each time.
TEST_F(IsamTransactions, RollbackWithoutANumberTakesTheNewestSavepointEachTime) {
  ASSERT_EQ(open_table(1), 0);
  ASSERT_EQ(error_of(B::IsamBegintrans), 0);
  ASSERT_EQ(insert(1, 1), 0);
  ASSERT_EQ(savepoint(), 1);
  ASSERT_EQ(insert(1, 2), 0);
  ASSERT_EQ(savepoint(), 2);
  ASSERT_EQ(insert(1, 3), 0);
  ASSERT_EQ(rollback(), 0);
  EXPECT_EQ(walk(1), (std::vector<std::int32_t>{1, 2}));
  ASSERT_EQ(rollback(), 0);
  EXPECT_EQ(walk(1), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(rollback(2), 5);
  EXPECT_EQ(rollback(1), 5);
  ASSERT_EQ(rollback(), 0);  // no savepoint left: the whole journal
  EXPECT_EQ(lof(1), 0);
  EXPECT_TRUE(ctx.isam.transaction);
}

// A change whose journal bytes (or, outside a transaction, whose record) are exactly the budget
// left is accepted; one byte less is 89. Records of the table are 28 bytes.
TEST_F(IsamTransactions, AChangeExactlyAsLargeAsTheBudgetLeftIsAccepted) {
  const struct {
    const char* what;
    bool in_transaction;
    B statement;
  } cases[] = {
      {"UPDATE inside", true, B::IsamUpdate},  {"DELETE inside", true, B::IsamDelete},
      {"INSERT outside", false, B::IsamInsert}, {"UPDATE outside", false, B::IsamUpdate},
      {"DELETE outside", false, B::IsamDelete},
  };
  for (const auto& c : cases) {
    for (const std::int64_t left : {28, 27}) {
      SCOPED_TRACE(std::string(c.what) + " with " + std::to_string(left) + " bytes left");
      fs::remove("d.vx");
      reset_run();
      ASSERT_EQ(open_table(1), 0);
      ASSERT_EQ(insert(1, 1), 0);
      ASSERT_EQ(insert(1, 2), 0);
      if (c.in_transaction) {
        ASSERT_EQ(error_of(B::IsamBegintrans), 0);
        ASSERT_EQ(error_of(B::IsamMoveFirst, {I(1)}), 0);
        ASSERT_EQ(error_of(B::IsamUpdate, {I(1), row(1, "u", 0)}), 0);  // 28 bytes journaled
      }
      ASSERT_EQ(budget(static_cast<std::int32_t>(left - budget(0))), left);
      ASSERT_EQ(error_of(B::IsamMoveFirst, {I(1)}), 0);
      const std::uint16_t code = c.statement == B::IsamDelete
                                     ? error_of(B::IsamDelete, {I(1)})
                                     : error_of(c.statement, {I(1), row(7, "v", 0)});
      EXPECT_EQ(code, left == 28 ? 0 : 89);
    }
  }
}

TEST_F(IsamTransactions, CommitMakesEveryDatabaseDurable) {
  ASSERT_EQ(open_table(1), 0);
  ASSERT_EQ(open_table(2, "t", "Id,Name,Amount", 0, "e.vx"), 0);
  ASSERT_EQ(error_of(B::IsamBegintrans), 0);
  ASSERT_EQ(insert(1, 1), 0);
  ASSERT_EQ(insert(2, 2), 0);
  EXPECT_EQ(ctx.isam.transaction->write_transactions.size(), 2u);
  ASSERT_EQ(error_of(B::IsamCommittrans), 0);
  EXPECT_EQ(ctx.isam.files.at(1).current_record, 1u);  // positions stay
  reset_run();
  ASSERT_EQ(open_table(1), 0);
  ASSERT_EQ(open_table(2, "t", "Id,Name,Amount", 0, "e.vx"), 0);
  EXPECT_EQ(lof(1), 1);
  EXPECT_EQ(lof(2), 1);
}

}  // namespace
}  // namespace kqruntime::testing
