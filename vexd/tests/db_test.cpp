// Database open and close, the table opens, closes and deletions, and the transaction life
// cycle (ids, abort, deferred close, failures).
#include <gtest/gtest.h>

#include <functional>

#include "vexd/tests/db_harness.h"

namespace vexd {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::DbFile;
using testing::key64;
using testing::Op;

Status insert_records(WriteTransaction& txn, std::string_view table, uint64_t from, uint64_t count,
                      size_t value_size = 100) {
  auto t = txn.open_table_record(table);
  if (!t.ok()) return t.error().into_storage_error_unexpected();
  for (uint64_t i = from; i < from + count; ++i) {
    Bytes value(value_size, static_cast<uint8_t>(i));
    KQ_TRY(t.value().insert(key64(i), value));
  }
  return {};
}

Status commit_records(Database& db, std::string_view table, uint64_t from, uint64_t count) {
  KQ_TRY_ASSIGN(std::unique_ptr<WriteTransaction> txn, db.begin_write());
  KQ_TRY(insert_records(*txn, table, from, count));
  return txn->commit();
}

DatabaseHeader header_on_disk(const DbFile& f) {
  auto parsed = DatabaseHeader::from_bytes(std::span(f.file->data).first(DB_HEADER_SIZE), 4096);
  return parsed.value().header;
}

// ---- open and close ----

TEST(DatabaseOpen, EmptyFileBecomesADatabase) {
  DbFile f;
  auto db = f.open_ok();
  EXPECT_EQ(f.progress, (std::vector<double>{0.0, 0.6, 0.9}));
  // The repair's commit has id 1; open used 3 for the savepoint restore.
  EXPECT_EQ(db->tracker()->last_issued_id().value, 3u);
  EXPECT_EQ(db->page_manager()->get_last_committed_transaction_id().value().value, 1u);
  EXPECT_TRUE(header_on_disk(f).recovery_required);
  auto txn = db->begin_write();
  ASSERT_TRUE(txn.ok());
  EXPECT_EQ(txn.value()->transaction_id().value, 4u);
}

TEST(DatabaseOpen, CleanCloseIsLoadedWithoutRepair) {
  DbFile f;
  {
    auto db = f.open_ok();
    ASSERT_TRUE(commit_records(*db, "satz/t", 0, 500).ok());
  }
  EXPECT_FALSE(header_on_disk(f).recovery_required);
  EXPECT_TRUE(header_on_disk(f).two_phase_commit);
  const int writes = f.file->count(Op::Write), syncs = f.file->count(Op::Sync);
  auto db = f.open_ok();
  EXPECT_TRUE(f.progress.empty());
  // Only the in-use mark is written.
  EXPECT_EQ(f.file->count(Op::Write) - writes, 1);
  EXPECT_EQ(f.file->count(Op::Sync) - syncs, 1);
  auto contents = testing::read_contents(*db);
  ASSERT_TRUE(contents.ok());
  EXPECT_EQ(contents.value()["satz/t"].size(), 500u);
}

TEST(DatabaseOpen, AbandonedFileIsRepaired) {
  DbFile f;
  DbFile abandoned;
  {
    auto db = f.open_ok();
    ASSERT_TRUE(commit_records(*db, "satz/t", 0, 300).ok());
    ASSERT_TRUE(commit_records(*db, "satz/t", 300, 300).ok());
    abandoned = f.snapshot();  // the process dies here
  }
  EXPECT_TRUE(header_on_disk(abandoned).recovery_required);
  auto db = abandoned.open_ok();
  EXPECT_EQ(abandoned.progress, (std::vector<double>{0.0, 0.6, 0.9}));
  auto contents = testing::read_contents(*db);
  ASSERT_TRUE(contents.ok());
  EXPECT_EQ(contents.value()["satz/t"].size(), 600u);
}

TEST(DatabaseOpen, NonDatabasesAreRefusedUnchanged) {
  for (size_t len : {1u, 8u, 9u, 5000u}) {
    DbFile f;
    f.file->data.assign(len, 'x');
    auto db = f.open();
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().storage_error()->to_string(), "I/O error: Not a vexd database: magic number mismatch");
    EXPECT_EQ(f.file->data, Bytes(len, 'x'));
  }
}

// A creation cut short leaves the file at its new length with nothing or a header without
// its magic: it is created anew. A file that held a valid header is never overwritten.
TEST(DatabaseOpen, InterruptedCreationIsCreatedAgain) {
  for (auto [op, at] : {std::pair{Op::Write, 1}, std::pair{Op::Sync, 1}, std::pair{Op::Write, 2}}) {
    DbFile f;
    f.file->fail_op = op;
    f.file->fail_at = at;
    ASSERT_FALSE(f.open().ok());
    f.file->fail_op.reset();
    f.file->failed = false;
    EXPECT_NE(std::memcmp(f.file->data.data(), DB_MAGIC.data(), DB_MAGIC.size()), 0);
    auto db = f.open();
    ASSERT_TRUE(db.ok()) << at;
  }
  // The same file after a completed creation, with its magic damaged, is refused.
  DbFile f;
  { auto db = f.open_ok(); }
  f.file->data[0] ^= 0xFF;
  const Bytes before = f.file->data;
  ASSERT_FALSE(f.open().ok());
  EXPECT_EQ(f.file->data, before);
}

TEST(DatabaseOpen, CancelledRepairLeavesTheFileAsItWas) {
  for (double at : {0.0, 0.6, 0.9}) {
    DbFile f;
    {
      auto db = f.open_ok();
      ASSERT_TRUE(commit_records(*db, "satz/t", 0, 100).ok());
    }
    DbFile abandoned = f.snapshot();
    // Not closed cleanly, and the last commit one-phase: the open repairs.
    abandoned.file->data[9] |= 2;
    abandoned.file->data[9] &= static_cast<uint8_t>(~4);
    const Bytes damaged = abandoned.file->data;
    abandoned.abort_at = at;
    auto db = abandoned.open();
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().kind(), OpenError::Kind::RepairCancelled);
    EXPECT_EQ(abandoned.file->data, damaged) << at;
  }
}

TEST(DatabaseOpen, DroppingWithALiveTransactionDefersTheClose) {
  DbFile f;
  auto db = f.open_ok();
  auto txn = db->begin_write();
  ASSERT_TRUE(txn.ok());
  ASSERT_TRUE(insert_records(*txn.value(), "satz/t", 0, 10).ok());
  db.reset();
  EXPECT_EQ(f.file->count(Op::Close), 0);
  EXPECT_TRUE(header_on_disk(f).recovery_required);
  ASSERT_TRUE(txn.value()->commit().ok());
  EXPECT_EQ(f.file->count(Op::Close), 1);
  EXPECT_FALSE(header_on_disk(f).recovery_required);
  txn.value().reset();
  auto again = f.open_ok();
  EXPECT_TRUE(f.progress.empty());
  EXPECT_EQ(testing::read_contents(*again).value()["satz/t"].size(), 10u);
}

TEST(DatabaseOpen, FailedWriteLeavesRecoveryRequired) {
  DbFile f;
  auto db = f.open_ok();
  f.file->fail_op = Op::Write;
  f.file->fail_at = f.file->count(Op::Write) + 1;
  EXPECT_FALSE(commit_records(*db, "satz/t", 0, 10).ok());
  auto begun = db->begin_write();
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error().kind(), StorageError::Kind::PreviousIo);
  db.reset();
  EXPECT_TRUE(header_on_disk(f).recovery_required);
}

// ---- transactions ----

TEST(WriteTransaction, IdsAdvanceByOneOrTwo) {
  DbFile f;
  auto db = f.open_ok();
  auto id = [&] {
    auto txn = db->begin_write().value();
    const uint64_t n = txn->transaction_id().value;
    EXPECT_TRUE(txn->abort().ok());
    return n;
  };
  const uint64_t a = id();
  EXPECT_EQ(id(), a + 1);
  // The first commit of a table replaces nothing committed: no post-commit pass.
  ASSERT_TRUE(commit_records(*db, "satz/t", 0, 10).ok());
  EXPECT_EQ(id(), a + 3);
  // The second replaces the first's pages: its pass gives them back in a commit of its own.
  auto txn = db->begin_write().value();
  const TransactionId n = txn->transaction_id();
  ASSERT_TRUE(insert_records(*txn, "satz/t", 10, 10).ok());
  ASSERT_TRUE(txn->commit().ok());
  txn.reset();
  EXPECT_EQ(db->tracker()->pending_non_durable_commits(),
            (std::map<TransactionId, TransactionId>{{TransactionId{n.value + 1}, n}}));
  EXPECT_EQ(db->tracker()->reader_counts(), (std::map<TransactionId, uint64_t>{{n, 1}}));
  EXPECT_EQ(id(), n.value + 2);
  ASSERT_TRUE(commit_records(*db, "satz/t", 20, 10).ok());
  EXPECT_FALSE(db->tracker()->reader_counts().contains(n));
}

TEST(WriteTransaction, AbortGivesBackEveryPage) {
  DbFile f;
  auto db = f.open_ok();
  ASSERT_TRUE(commit_records(*db, "satz/t", 0, 100).ok());
  const auto before = testing::free_blocks(*db->page_manager());
  const Bytes file_before = f.file->data;
  auto txn = db->begin_write().value();
  ASSERT_TRUE(insert_records(*txn, "satz/t", 100, 2000).ok());
  ASSERT_TRUE(insert_records(*txn, "satz/u", 0, 100).ok());
  ASSERT_TRUE(txn->abort().ok());
  txn.reset();
  EXPECT_EQ(testing::free_blocks(*db->page_manager()), before);
  auto contents = testing::read_contents(*db).value();
  EXPECT_EQ(contents["satz/t"].size(), 100u);
  EXPECT_FALSE(contents.contains("satz/u"));
}

TEST(WriteTransaction, DroppedUnfinishedTransactionRollsBack) {
  DbFile f;
  auto db = f.open_ok();
  const auto before = testing::free_blocks(*db->page_manager());
  {
    auto txn = db->begin_write().value();
    ASSERT_TRUE(insert_records(*txn, "satz/t", 0, 500).ok());
  }
  EXPECT_EQ(testing::free_blocks(*db->page_manager()), before);
  EXPECT_TRUE(testing::read_contents(*db).value().empty());
}

TEST(WriteTransaction, FailedCommitDiscardsTheAllocatorState) {
  DbFile f;
  auto db = f.open_ok();
  ASSERT_TRUE(commit_records(*db, "satz/t", 0, 100).ok());
  // A page the commit must read back (to finish its checksums) cannot be read: here the
  // freed-page table, whose root page is read when the commit stores the replaced pages.
  auto txn = db->begin_write().value();
  ASSERT_TRUE(insert_records(*txn, "satz/t", 100, 100).ok());
  const Bytes file_before = f.file->data;
  db->page_manager()->cache().invalidate_read_cache();
  f.file->fail_op = Op::Read;
  f.file->fail_at = f.file->count(Op::Read) + 1;
  auto committed = txn->commit();
  ASSERT_FALSE(committed.ok());
  txn.reset();
  f.file->fail_op.reset();
  // The read failure is latched too; a database whose file works but whose commit failed
  // answers the discarded state.
  EXPECT_FALSE(db->page_manager()->allocators_loaded());
  EXPECT_EQ(f.file->data, file_before);
}

TEST(WriteTransaction, DiscardedAllocatorStateRefusesEveryBegin) {
  DbFile f;
  auto db = f.open_ok();
  db->page_manager()->discard_allocators();
  const uint64_t last = db->tracker()->last_issued_id().value;
  for (int i = 1; i <= 2; ++i) {
    auto begun = db->begin_write();
    ASSERT_FALSE(begun.ok());
    EXPECT_EQ(begun.error().to_string(),
              "DB corrupted: Allocator state was discarded by a failed integrity check or commit; reopen the "
              "database to repair it");
    EXPECT_EQ(db->tracker()->last_issued_id().value, last + i);
  }
}

TEST(WriteTransaction, PoisonedTransactionCommitsNothing) {
  DbFile f;
  auto db = f.open_ok();
  ASSERT_TRUE(commit_records(*db, "satz/t", 0, 50).ok());
  const Bytes file_before = f.file->data;
  auto txn = db->begin_write().value();
  {
    auto table = txn->open_table_record("satz/t").value();
    ASSERT_TRUE(table.insert(key64(1000), Bytes(10, 1)).ok());
    table.tree().poison(StorageError::corrupted("a removal failed part-way"));
  }
  auto committed = txn->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().to_string(), "DB corrupted: a removal failed part-way");
  txn.reset();
  EXPECT_EQ(f.file->data, file_before);
  EXPECT_EQ(testing::read_contents(*db).value()["satz/t"].size(), 50u);
}

// ---- tables ----

Bytes stored_definition(WriteTransaction& txn, std::string_view name) {
  return txn.user_table_tree().get_stored_definition(name).value().value();
}

TEST(Tables, NewTablesHaveTheirStoredDefinitions) {
  DbFile f;
  auto db = f.open_ok();
  auto txn = db->begin_write().value();
  { auto t = txn->open_table_record("satz/a").value(); }
  { auto t = txn->open_table_meta().value(); }
  { auto t = txn->open_table_index("idx/a/b").value(); }
  const Bytes record = stored_definition(*txn, "satz/a");
  Bytes expected = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.resize(42, 0);
  for (uint8_t b : {1, 8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 1, 0x75, 0x36, 0x34, 1, 0x26,
                    0x5B, 0x75, 0x38, 0x5D})
    expected.push_back(b);
  EXPECT_EQ(record, expected);
  const Bytes meta = stored_definition(*txn, "kq_meta");
  EXPECT_EQ(meta.size(), 75u);
  EXPECT_EQ(meta[60], 5);
  EXPECT_EQ(meta[42], 0);
  EXPECT_EQ(meta[47], 0);
  const Bytes index = stored_definition(*txn, "idx/a/b");
  EXPECT_EQ(index.size(), 74u);
  EXPECT_EQ(index[42], 0);
  EXPECT_EQ(index[47], 1);
  EXPECT_EQ(index[48], 8);
  ASSERT_TRUE(txn->commit().ok());
}

TEST(Tables, OpenConflictsAndTypeMismatches) {
  DbFile f;
  auto db = f.open_ok();
  auto txn = db->begin_write().value();
  {
    auto first = txn->open_table_meta();
    const int line = __LINE__ - 1;
    ASSERT_TRUE(first.ok());
    auto second = txn->open_table_meta();
    ASSERT_FALSE(second.ok());
    const std::string text = second.error().to_string();
    EXPECT_EQ(text.rfind("Table 'kq_meta' already opened at: ", 0), 0u) << text;
    EXPECT_NE(text.find(":" + std::to_string(line) + ":"), std::string::npos) << text;
    auto deleted = txn->delete_table("kq_meta");
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().kind(), TableError::Kind::TableAlreadyOpened);
  }
  { auto t = txn->open_table_record("satz/x").value(); }
  auto wrong = txn->open_table_index("satz/x");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "satz/x is of type Table<u64, &[u8]>");
  // Stored definitions that differ in width, alignment or kind.
  auto store = [&](std::string_view name, const TableDefinition& d) {
    ASSERT_TRUE(txn->user_table_tree().tree().insert(name_bytes(name), d.to_bytes()).ok());
  };
  TableDefinition no_width = TableDefinition::empty_of<U64Type, BytesType>();
  no_width.fixed_key_width.reset();
  store("satz/w", no_width);
  EXPECT_EQ(txn->open_table_record("satz/w").error().to_string(),
            "Current definition of u64 does not match stored definition (width=None, alignment=1)");
  TableDefinition aligned = TableDefinition::empty_of<U64Type, BytesType>();
  aligned.key_alignment = 2;
  store("satz/al", aligned);
  EXPECT_EQ(txn->open_table_record("satz/al").error().to_string(),
            "Current definition of u64 does not match stored definition (width=Some(8), alignment=2)");
  TableDefinition multimap = TableDefinition::empty_of<U64Type, BytesType>();
  multimap.table_kind = TableKind::Multimap;
  store("satz/mm", multimap);
  EXPECT_EQ(txn->open_table_record("satz/mm").error().to_string(), "satz/mm is a multimap table");
  // A definition that does not decode is damage.
  ASSERT_TRUE(txn->user_table_tree().tree().insert(name_bytes("satz/bad"), Bytes{3, 0, 0}).ok());
  auto bad = txn->open_table_record("satz/bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), TableError::Kind::TableStorageError);
  EXPECT_EQ(bad.error().storage_error()->kind(), StorageError::Kind::Corrupted);
  ASSERT_TRUE(txn->abort().ok());
}

TEST(Tables, ReopenedTableSeesItsPendingRoot) {
  DbFile f;
  auto db = f.open_ok();
  auto txn = db->begin_write().value();
  ASSERT_TRUE(insert_records(*txn, "satz/t", 0, 300).ok());
  ASSERT_NE(txn->user_table_tree().pending_update("satz/t"), nullptr);
  {
    auto t = txn->open_table_record("satz/t").value();
    EXPECT_EQ(txn->user_table_tree().pending_update("satz/t"), nullptr);
    EXPECT_EQ(t.len(), 300u);
    // The tree's copy of the definition keeps its root until commit.
    auto stored = TableDefinition::from_bytes(stored_definition(*txn, "satz/t")).value();
    EXPECT_FALSE(stored.root.has_value());
    EXPECT_EQ(stored.length, 0u);
  }
  ASSERT_TRUE(txn->commit().ok());
  txn = db->begin_write().value();
  auto stored = TableDefinition::from_bytes(stored_definition(*txn, "satz/t")).value();
  ASSERT_TRUE(stored.root.has_value());
  EXPECT_EQ(stored.length, 300u);
  EXPECT_EQ(stored.root->length, 300u);
}

// Opens within one transaction remember the definitions they read; each change of the table
// tree (an overwritten definition, a deletion) is seen by the next open.
TEST(Tables, OpensSeeEveryChangeOfTheTableTree) {
  DbFile f;
  auto db = f.open_ok();
  ASSERT_TRUE(commit_records(*db, "satz/c", 0, 5).ok());
  auto txn = db->begin_write().value();
  const TableDefinition stored = TableDefinition::from_bytes(stored_definition(*txn, "satz/c")).value();
  EXPECT_EQ(txn->open_table_record("satz/c").value().len(), 5u);
  EXPECT_EQ(txn->open_table_record("satz/c").value().len(), 5u);
  TableDefinition aligned = stored;
  aligned.key_alignment = 2;
  ASSERT_TRUE(txn->user_table_tree().tree().insert(name_bytes("satz/c"), aligned.to_bytes()).ok());
  auto mismatch = txn->open_table_record("satz/c");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().to_string(),
            "Current definition of u64 does not match stored definition (width=Some(8), alignment=2)");
  ASSERT_TRUE(txn->user_table_tree().tree().insert_inplace(name_bytes("satz/c"), stored.to_bytes()).ok());
  EXPECT_EQ(txn->open_table_record("satz/c").value().len(), 5u);
  ASSERT_TRUE(txn->delete_table("satz/c").value());
  EXPECT_EQ(txn->open_table_record("satz/c").value().len(), 0u);
  ASSERT_TRUE(txn->abort().ok());
}

// The definitions one transaction read are handed to the next one only while the table tree
// stays as both found it: whatever the first did and however it ended, the next transactions
// open exactly what is committed.
TEST(Tables, LaterTransactionsOpenWhatIsCommitted) {
  enum class End { Abort, Commit, Drop };
  struct Case {
    const char* name;
    std::function<void(WriteTransaction&, const TableDefinition&)> change;
    End end;
    std::string expected;  // the length a later open sees, or its error
  };
  auto realign = [](WriteTransaction& txn, const TableDefinition& stored) {
    TableDefinition aligned = stored;
    aligned.key_alignment = 2;
    ASSERT_TRUE(txn.user_table_tree().tree().insert(name_bytes("satz/c"), aligned.to_bytes()).ok());
  };
  const std::string mismatch = "Current definition of u64 does not match stored definition (width=Some(8), alignment=2)";
  const std::vector<Case> cases = {
      {"only opened, aborted", nullptr, End::Abort, "5"},
      {"only opened, dropped", nullptr, End::Drop, "5"},
      {"only opened, committed", nullptr, End::Commit, "5"},
      {"rows added, aborted", [](WriteTransaction& t, const TableDefinition&) { ASSERT_TRUE(insert_records(t, "satz/c", 5, 3).ok()); },
       End::Abort, "5"},
      {"rows added, committed",
       [](WriteTransaction& t, const TableDefinition&) { ASSERT_TRUE(insert_records(t, "satz/c", 5, 3).ok()); }, End::Commit,
       "8"},
      {"deleted, aborted", [](WriteTransaction& t, const TableDefinition&) { ASSERT_TRUE(t.delete_table("satz/c").value()); },
       End::Abort, "5"},
      {"deleted, committed",
       [](WriteTransaction& t, const TableDefinition&) { ASSERT_TRUE(t.delete_table("satz/c").value()); }, End::Commit, "0"},
      {"definition rewritten, aborted", realign, End::Abort, "5"},
      {"definition rewritten, committed", realign, End::Commit, mismatch},
      {"other table created, committed",
       [](WriteTransaction& t, const TableDefinition&) { ASSERT_TRUE(insert_records(t, "satz/d", 0, 1).ok()); }, End::Commit,
       "5"},
  };
  auto seen = [](Database& db) {
    auto txn = db.begin_write().value();
    auto t = txn->open_table_record("satz/c");
    std::string out = t.ok() ? std::to_string(t.value().len()) : t.error().to_string();
    if (t.ok()) t.value().close();
    EXPECT_TRUE(txn->abort().ok());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbFile f;
    auto db = f.open_ok();
    ASSERT_TRUE(commit_records(*db, "satz/c", 0, 5).ok());
    ASSERT_EQ(seen(*db), "5");  // hands its definitions on
    {
      auto txn = db->begin_write().value();
      const TableDefinition stored = TableDefinition::from_bytes(stored_definition(*txn, "satz/c")).value();
      EXPECT_EQ(txn->open_table_record("satz/c").value().len(), 5u);
      if (c.change) c.change(*txn, stored);
      if (c.end == End::Abort) {
        ASSERT_TRUE(txn->abort().ok());
      } else if (c.end == End::Commit) {
        ASSERT_TRUE(txn->commit().ok());
      }
    }
    EXPECT_EQ(seen(*db), c.expected);
    EXPECT_EQ(seen(*db), c.expected);
    db.reset();
    EXPECT_EQ(seen(*f.open_ok()), c.expected);
  }
}

// A commit hands the definitions its table tree holds to the next transaction: the roots it
// wrote, the unchanged tables it had read, and none that changed after they were read.
TEST(Tables, TransactionsAfterACommitOpenWhatItCommitted) {
  DbFile f;
  auto db = f.open_ok();
  ASSERT_TRUE(commit_records(*db, "satz/a", 0, 5).ok());
  ASSERT_TRUE(commit_records(*db, "satz/b", 0, 5).ok());
  auto seen = [](Database& d, std::string_view name) {
    auto txn = d.begin_write().value();
    auto t = txn->open_table_record(name);
    std::string out = t.ok() ? std::to_string(t.value().len()) : t.error().to_string();
    if (t.ok()) t.value().close();
    EXPECT_TRUE(txn->abort().ok());
    return out;
  };
  for (uint64_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto txn = db->begin_write().value();
    EXPECT_EQ(txn->open_table_record("satz/b").value().len(), 5u);
    ASSERT_TRUE(insert_records(*txn, "satz/a", 5 * round, 5).ok());
    ASSERT_TRUE(txn->commit().ok());
    txn.reset();
    EXPECT_EQ(seen(*db, "satz/a"), std::to_string(5 + 5 * round));
    EXPECT_EQ(seen(*db, "satz/b"), "5");
  }
  {
    // b is read, then its definition rewritten; a is written after that.
    auto txn = db->begin_write().value();
    EXPECT_EQ(txn->open_table_record("satz/b").value().len(), 5u);
    TableDefinition aligned = TableDefinition::from_bytes(stored_definition(*txn, "satz/b")).value();
    aligned.key_alignment = 2;
    ASSERT_TRUE(txn->user_table_tree().tree().insert(name_bytes("satz/b"), aligned.to_bytes()).ok());
    ASSERT_TRUE(insert_records(*txn, "satz/a", 100, 1).ok());
    ASSERT_TRUE(txn->commit().ok());
  }
  const std::string mismatch = "Current definition of u64 does not match stored definition (width=Some(8), alignment=2)";
  for (int reopened = 0; reopened < 2; ++reopened) {
    SCOPED_TRACE(reopened);
    EXPECT_EQ(seen(*db, "satz/a"), "21");
    EXPECT_EQ(seen(*db, "satz/b"), mismatch);
    db.reset();
    db = f.open_ok();
  }
}

// A name no table has is remembered as missing only while the table tree stays as it was
// looked at: the transaction that creates the table, and every later one, find it; one that
// deletes it finds it missing again. Each step runs in its own transaction, after commits
// that hand their definitions on.
TEST(Tables, AMissingTableIsFoundOnceCreated) {
  DbFile f;
  auto db = f.open_ok();
  ASSERT_TRUE(commit_records(*db, "satz/a", 0, 5).ok());
  auto missing = [](WriteTransaction& txn) { return !txn.user_table_tree().get_table("satz/n", TableKind::Normal).value(); };
  {
    auto txn = db->begin_write().value();
    EXPECT_TRUE(missing(*txn));
    ASSERT_TRUE(insert_records(*txn, "satz/a", 5, 1).ok());
    ASSERT_TRUE(txn->commit().ok());
  }
  {
    auto txn = db->begin_write().value();
    EXPECT_TRUE(missing(*txn));
    EXPECT_TRUE(missing(*txn));
    ASSERT_TRUE(insert_records(*txn, "satz/n", 0, 3).ok());
    EXPECT_FALSE(missing(*txn));
    EXPECT_EQ(txn->open_table_record("satz/n").value().len(), 3u);
    ASSERT_TRUE(txn->commit().ok());
  }
  {
    auto txn = db->begin_write().value();
    EXPECT_FALSE(missing(*txn));
    EXPECT_EQ(txn->open_table_record("satz/n").value().len(), 3u);
    ASSERT_TRUE(txn->delete_table("satz/n").value());
    EXPECT_TRUE(missing(*txn));
    ASSERT_TRUE(txn->commit().ok());
  }
  for (int reopened = 0; reopened < 2; ++reopened) {
    auto txn = db->begin_write().value();
    EXPECT_TRUE(missing(*txn));
    EXPECT_EQ(txn->open_table_record("satz/a").value().len(), 6u);
    ASSERT_TRUE(txn->abort().ok());
    txn.reset();
    db.reset();
    db = f.open_ok();
  }
}

TEST(Tables, UnchangedTableIsNotRewritten) {
  DbFile f;
  auto db = f.open_ok();
  ASSERT_TRUE(commit_records(*db, "satz/t", 0, 10).ok());
  auto txn = db->begin_write().value();
  const auto before = txn->user_table_tree().tree().root();
  { auto t = txn->open_table_record("satz/t").value(); }
  ASSERT_TRUE(txn->user_table_tree().flush_table_root_updates().ok());
  EXPECT_EQ(txn->user_table_tree().tree().root(), before);
}

TEST(Tables, DeletionFreesWrittenPagesAndQueuesCommittedOnes) {
  DbFile f;
  auto db = f.open_ok();
  const auto empty = testing::free_blocks(*db->page_manager());
  {
    // Created and deleted in one transaction: every page is free again at once.
    auto txn = db->begin_write().value();
    ASSERT_TRUE(insert_records(*txn, "satz/t", 0, 1000).ok());
    auto deleted = txn->delete_table("satz/t");
    ASSERT_TRUE(deleted.ok());
    EXPECT_TRUE(deleted.value());
    EXPECT_EQ(txn->page_allocator().allocated()->size(), 0u);
    EXPECT_FALSE(txn->delete_table("satz/t").value());
    ASSERT_TRUE(txn->abort().ok());
  }
  EXPECT_EQ(testing::free_blocks(*db->page_manager()), empty);
  ASSERT_TRUE(commit_records(*db, "satz/t", 0, 1000).ok());
  auto txn = db->begin_write().value();
  ASSERT_TRUE(txn->delete_table("satz/t").value());
  // The committed pages wait for the commit.
  EXPECT_GT(txn->user_table_tree().context().freed->size(), 10u);
  ASSERT_TRUE(txn->commit().ok());
  txn.reset();
  EXPECT_TRUE(testing::read_contents(*db).value().empty());
}

TEST(Tables, ClosingInAPoisonedTransactionRecordsNothing) {
  DbFile f;
  auto db = f.open_ok();
  auto txn = db->begin_write().value();
  {
    auto t = txn->open_table_record("satz/t").value();
    ASSERT_TRUE(t.insert(key64(1), Bytes(3, 1)).ok());
    t.tree().poison(StorageError::corrupted("x"));
  }
  EXPECT_EQ(txn->user_table_tree().pending_update("satz/t"), nullptr);
}

}  // namespace
}  // namespace vexd

// ---- read transactions ----

namespace vexd {
namespace {

// The records of a table as a read transaction sees them.
std::vector<uint64_t> read_ids(Database& db, std::string_view table) {
  std::vector<uint64_t> ids;
  auto read = db.begin_read();
  EXPECT_TRUE(read.ok());
  auto t = read.value().open_table_record(table);
  EXPECT_TRUE(t.ok());
  auto range = t.value().range(RangeBound::unbounded(), RangeBound::unbounded());
  EXPECT_TRUE(range.ok());
  for (;;) {
    auto e = range.value().next(CursorSide::Front);
    EXPECT_TRUE(e.ok());
    if (!e.ok() || !e.value()) break;
    ids.push_back(load_u64(e.value()->key().data()));
  }
  return ids;
}

TEST(ReadTransaction, SeesTheLatestCommitAndNothingUncommitted) {
  DbFile f;
  auto db = f.open_ok();
  EXPECT_TRUE(read_ids(*db, "satz/t").empty());  // a missing table reads as empty
  ASSERT_TRUE(commit_records(*db, "satz/t", 0, 3).ok());
  EXPECT_EQ(read_ids(*db, "satz/t"), (std::vector<uint64_t>{0, 1, 2}));
  {
    auto txn = db->begin_write().value();
    ASSERT_TRUE(insert_records(*txn, "satz/t", 3, 2).ok());
    ASSERT_TRUE(txn->abort().ok());
  }
  EXPECT_EQ(read_ids(*db, "satz/t"), (std::vector<uint64_t>{0, 1, 2}));
  ASSERT_TRUE(commit_records(*db, "satz/t", 3, 400).ok());
  EXPECT_EQ(read_ids(*db, "satz/t").size(), 403u);
  // A read creates nothing: the missing table is still missing for a writer.
  EXPECT_TRUE(read_ids(*db, "satz/u").empty());
  EXPECT_FALSE(testing::read_contents(*db).value().contains("satz/u"));
  // Another type than the stored one is refused, as a write transaction's open refuses it.
  auto read = db->begin_read();
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read.value().open_table_index("satz/t").ok());
}

// Reads in read transactions leave every byte of the file as reads in write transactions that
// abort do: the same transaction ids are used up, so the commits after them store the same ids.
TEST(ReadTransaction, LeavesTheFileAsAnAbortedWriteTransactionWould) {
  const auto run = [](bool read_transactions) {
    DbFile f;
    {
      auto db = f.open_ok();
      // A read that opens a table, and one that opens none.
      const auto read = [&](bool open) {
        if (read_transactions) {
          auto txn = db->begin_read();
          EXPECT_TRUE(txn.ok());
          if (open) {
            EXPECT_TRUE(txn.value().open_table_record("satz/t").ok());
          }
        } else {
          auto txn = db->begin_write().value();
          if (open) {
            EXPECT_TRUE(txn->open_table_record("satz/t").ok());
          }
          EXPECT_TRUE(txn->abort().ok());
        }
      };
      for (uint64_t round = 0; round < 4; ++round) {
        read(true);
        read(false);
        EXPECT_TRUE(commit_records(*db, "satz/t", round * 50, 50).ok());
        read(round % 2 == 0);
      }
    }
    return f.file->data;
  };
  const Bytes with_reads = run(true), with_aborts = run(false);
  EXPECT_EQ(with_reads.size(), with_aborts.size());
  EXPECT_TRUE(with_reads == with_aborts);
}

// A read holds the write place as a write transaction does: dropping the database waits for its
// end, which then closes the file cleanly, whether or not the read opened a table.
TEST(ReadTransaction, DroppingTheDatabaseClosesItWhenTheReadEnds) {
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "a table read" : "no table read");
    DbFile f;
    {
      auto db = f.open_ok();
      ASSERT_TRUE(commit_records(*db, "satz/t", 0, 10).ok());
    }
    auto db = f.open_ok();
    const uint64_t closes = f.file->count(Op::Close);
    auto read = db->begin_read();
    ASSERT_TRUE(read.ok());
    std::optional<ReadTable<U64Type, BytesType>> table;
    if (open) {
      auto t = read.value().open_table_record("satz/t");
      ASSERT_TRUE(t.ok());
      table.emplace(std::move(t).value());
    }
    db.reset();
    EXPECT_EQ(f.file->count(Op::Close), closes);
    if (table) {
      auto found = table->get(key64(3));
      ASSERT_TRUE(found.ok());
      EXPECT_TRUE(found.value().has_value());
      table.reset();
    }
    { auto ended = std::move(read); }
    EXPECT_EQ(f.file->count(Op::Close), closes + 1);
    EXPECT_FALSE(header_on_disk(f).recovery_required);
  }
}

}  // namespace
}  // namespace vexd
