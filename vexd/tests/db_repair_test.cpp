// Repair at open (verification, the slot fall-back, the marking of reachable and reserved
// pages, recounted roots) and the restore of persistent savepoint records.
#include <gtest/gtest.h>

#include "vexd/tests/db_harness.h"

namespace vexd {
namespace {

using testing::Bytes;
using testing::DbFile;
using testing::key64;

// Adds the records with keys `from` to `from + count - 1`, 50 bytes each, in one transaction, so
// (100, 5) writes keys 100 to 104. Any failure returns before the commit, and the dropped
// transaction then rolls back.
Status commit_records(Database& db, uint64_t from, uint64_t count) {
  KQ_TRY_ASSIGN(std::unique_ptr<WriteTransaction> txn, db.begin_write());
  {
    // The handle lives in its own block because closing it is what hands the table's new root to
    // the transaction; it has to be gone before the commit below.
    auto t = txn->open_table_record("satz/t");
    if (!t.ok()) return t.error().into_storage_error_unexpected();
    for (uint64_t i = from; i < from + count; ++i) KQ_TRY(t.value().insert(key64(i), Bytes(50, 1)));
  }
  return txn->commit();
}

// Parses the bytes the in-memory file holds now, so it also works while a database is open on that
// file. The result is a copy: edits to it reach the file through write_header.
DatabaseHeader header_of(const DbFile& f) {
  return DatabaseHeader::from_bytes(std::span(f.file->data).first(DB_HEADER_SIZE), 4096).value().header;
}

void write_header(DbFile& f, const DatabaseHeader& h) {
  const auto bytes = h.to_bytes(true);
  std::copy(bytes.begin(), bytes.end(), f.file->data.begin());
}

// Byte position of a page in the file. A full region spans its header pages plus the maximum of
// data pages, so both go into the region length, while the header length alone is passed
// separately.
uint64_t offset_of(const DatabaseHeader& h, PageNumber page) {
  const uint64_t ps = h.page_size;
  return page.address_range_start(ps, ps * (uint64_t{h.region_header_pages} + h.region_max_data_pages),
                                  ps * h.region_header_pages);
}

// Flips bits in the root page of the slot's table tree and leaves the header as it is, so the
// damage shows when the page is verified. The slot must have a user root. The change is an XOR: a
// second call on the same page would undo the first.
void damage_user_root(DbFile& f, const CommitSlot& slot) {
  const DatabaseHeader h = header_of(f);
  f.file->data[offset_of(h, slot.user_root->root) + 40] ^= 0x5A;
}

// Three one-phase commits of 10 records each, abandoned: the primary slot holds the third,
// the other slot the second.
DbFile abandoned_after_three_commits() {
  DbFile f;
  auto db = f.open_ok();
  // Keys 0-9, 10-19 and 20-29: the third commit's state has 30 records and the second's has 20,
  // which lets a test tell from the count which slot was used.
  for (uint64_t c = 0; c < 3; ++c) KQ_CHECK(commit_records(*db, 10 * c, 10).ok(), "commit");
  // Taken while the database is still open. Leaving the function closes `f` cleanly, but the copy
  // has its own file and keeps the unclosed state.
  DbFile abandoned = f.snapshot();
  return abandoned;
}

TEST(Repair, DamagedPrimaryFallsBackToTheOtherSlot) {
  DbFile f = abandoned_after_three_commits();
  const DatabaseHeader h = header_of(f);
  ASSERT_FALSE(h.two_phase_commit);
  damage_user_root(f, h.primary());
  auto db = f.open_ok();
  // 0.3 is the extra step of the fall-back; a repair whose primary verifies reports 0.0, 0.6 and
  // 0.9.
  EXPECT_EQ(f.progress, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  // The repair commit follows the other slot's commit.
  EXPECT_EQ(db->page_manager()->get_last_committed_transaction_id().value().value,
            h.secondary().transaction_id.value + 1);
  // The 20 records of the second commit; the ten of the third are lost with the primary.
  EXPECT_EQ(testing::read_contents(*db).value()["satz/t"].size(), 20u);
  // The repaired database works on.
  ASSERT_TRUE(commit_records(*db, 100, 5).ok());
  EXPECT_EQ(testing::read_contents(*db).value()["satz/t"].size(), 25u);
}

TEST(Repair, DamagedPrimaryAfterATwoPhaseCommitIsCorrupted) {
  DbFile f = abandoned_after_three_commits();
  DatabaseHeader h = header_of(f);
  // Setting the flag is the one difference from the fall-back case above: the other slot is still
  // intact, yet the open must refuse instead of silently going back one commit.
  h.two_phase_commit = true;
  write_header(f, h);
  damage_user_root(f, h.primary());
  auto db = f.open();
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().storage_error()->to_string(), "DB corrupted: Primary is corrupted despite 2-phase commit");
}

TEST(Repair, BothSlotsDamagedIsCorrupted) {
  DbFile f = abandoned_after_three_commits();
  const DatabaseHeader h = header_of(f);
  damage_user_root(f, h.primary());
  // The two slots name different root pages; with a shared one this second flip would restore it
  // and the open would succeed.
  damage_user_root(f, h.secondary());
  auto db = f.open();
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().storage_error()->to_string(), "DB corrupted: Failed to repair database. All roots are corrupted");
}

// The repair commit is two-phase: its pages are synced before the header names them, and
// the flag it leaves tells the next open that a damaged primary is not to be passed over.
TEST(Repair, RepairCommitIsTwoPhase) {
  // Runs the repair once with an intact primary and once through the fall-back, since both paths
  // must end in a two-phase commit.
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    DbFile f = abandoned_after_three_commits();
    ASSERT_FALSE(header_of(f).two_phase_commit);
    if (damaged) damage_user_root(f, header_of(f).primary());
    auto db = f.open_ok();
    EXPECT_TRUE(header_of(f).two_phase_commit);
    EXPECT_TRUE(db->page_manager()->used_two_phase_commit());
    // Abandoned again with its primary damaged: no fall-back to the slot before the repair.
    DbFile again = f.snapshot();
    db.reset();
    damage_user_root(again, header_of(again).primary());
    auto reopened = again.open();
    ASSERT_FALSE(reopened.ok());
    EXPECT_EQ(reopened.error().storage_error()->to_string(), "DB corrupted: Primary is corrupted despite 2-phase commit");
  }
}

TEST(Repair, RootEntryCountsAreRecounted) {
  DbFile f = abandoned_after_three_commits();
  DatabaseHeader h = header_of(f);
  // Wrong counts in otherwise intact roots: the open must succeed and replace them with what it
  // counts in the trees.
  h.primary().user_root->length = 999;
  h.primary().system_root->length = 999;
  write_header(f, h);
  auto db = f.open_ok();
  // The data root counts tables, not records, hence 1 and not 30.
  EXPECT_EQ(db->page_manager()->get_data_root()->length, 1u);  // "satz/t"
  auto txn = db->begin_write().value();
  auto system = list_tables(TableTreeView{db->page_manager()->get_system_root(), db->page_manager()}, TableKind::Normal);
  // Compared with a listing of the system tables, so the test does not depend on how many the
  // repair leaves there.
  EXPECT_EQ(db->page_manager()->get_system_root()->length, system.value().size());
}

TEST(Repair, UnreachableListNamingALivePageIsCorrupted) {
  DbFile f;
  DbFile abandoned;
  {
    auto db = f.open_ok();
    ASSERT_TRUE(commit_records(*db, 0, 10).ok());
    auto txn = db->begin_write().value();
    // The root page of "satz/t" itself, taken from the definition the previous commit stored.
    // Repair reaches this page through the table tree and meets it again in the list written
    // below, which is the overlap it must report.
    const PageNumber live = TableDefinition::from_bytes(txn->user_table_tree().get_stored_definition("satz/t").value().value())
                                .value()
                                .root->root;
    {
      // Under a transaction id no commit releases.
      auto table = FreedPageTable::open(txn->system_table_tree(), DATA_PAGES_UNREACHABLE).value();
      ASSERT_TRUE(table.store_page_list(TransactionId{uint64_t{1} << 40}, {live}).ok());
      table.close();
    }
    ASSERT_TRUE(txn->commit().ok());
    // Copied before the database closes, so that opening the copy goes through repair, where the
    // page lists are checked against the reachable pages.
    abandoned = f.snapshot();
  }
  auto db = abandoned.open();
  ASSERT_FALSE(db.ok());
  const std::string text = db.error().storage_error()->to_string();
  EXPECT_NE(text.find("overlaps a page that is already allocated"), std::string::npos) << text;
}

// ---- persistent savepoint records ----

template <class K, class V>
void write_system_table(Database& db, std::string_view name, const std::vector<std::pair<Bytes, Bytes>>& entries,
                        const TableDefinition& definition = TableDefinition::empty_of<K, V>()) {
  // Stores a system table directly, with no check that `definition` matches K and V, which lets a
  // test plant a table of the wrong types. A failed ASSERT leaves just this helper; the calling
  // test runs on.
  auto txn = db.begin_write().value();
  TableTree& system = txn->system_table_tree();
  ASSERT_TRUE(system.tree().insert(name_bytes(name), definition.to_bytes()).ok());
  if (!entries.empty()) {
    // Starts from no root, so the entries replace whatever the table held before. Without entries
    // this part is skipped and the table keeps the root and length given in `definition`.
    MutableBtree<K, V> tree = system.context().tree<K, V>(std::nullopt);
    for (const auto& [k, v] : entries) ASSERT_TRUE(tree.insert(k, v).ok());
    system.stage_update_table_root(name, tree.root(), tree.len(), true);
  }
  ASSERT_TRUE(txn->commit().ok());
}

// Builds a record: version at byte 0, savepoint id at 1 to 8, transaction id at 9 to 16, root flag
// at 17, then 0xAB filler. The size checks keep short records from being written past their end.
// With the defaults it is a record the restore accepts.
Bytes savepoint_record(uint64_t id, uint64_t txn, uint8_t version = 3, uint8_t root_flag = 0, size_t size = 50) {
  Bytes r(size, 0xAB);
  if (size > 0) r[0] = version;
  if (size >= 17) {
    store_u64(r.data() + 1, id);
    store_u64(r.data() + 9, txn);
  }
  if (size > 17) r[17] = root_flag;
  return r;
}

// Writes the savepoint tables in one session and closes it, so the restore happens in the second
// open, whose result is returned for the test to judge.
Result<std::unique_ptr<Database>, OpenError> reopen_with_savepoints(DbFile& f, std::vector<std::pair<Bytes, Bytes>> records) {
  {
    auto db = f.open_ok();
    write_system_table<SavepointIdType, SerializedSavepointType>(*db, PERSISTENT_SAVEPOINTS, records);
    // The unit key is empty, so the table has a single entry. The next id, 7, lies above the
    // savepoint ids the tests use.
    write_system_table<UnitType, SavepointIdType>(*db, NEXT_SAVEPOINT_ID, {{Bytes{}, key64(7)}});
  }
  return f.open();
}

TEST(Savepoints, RecordsAreRestoredIntoTheTracker) {
  DbFile f;
  // Two savepoints on the same transaction, one with each accepted root flag, and given out of id
  // order.
  auto db = reopen_with_savepoints(f, {{key64(5), savepoint_record(5, 8)}, {key64(2), savepoint_record(2, 8, 3, 1)}});
  ASSERT_TRUE(db.ok());
  const auto& tracker = db.value()->tracker();
  EXPECT_EQ(tracker->valid_savepoints(), (std::map<SavepointId, TransactionId>{{2, TransactionId{8}}, {5, TransactionId{8}}}));
  EXPECT_EQ(tracker->persistent_savepoints(), (std::set<SavepointId>{2, 5}));
  // Each savepoint counts as a reader of its transaction: two on transaction 8 give a count of 2,
  // so releasing one must not free the state the other needs.
  EXPECT_EQ(tracker->reader_counts(), (std::map<TransactionId, uint64_t>{{TransactionId{8}, 2}}));
  EXPECT_EQ(tracker->earliest_savepoint_transaction(), TransactionId{8});
  // With a savepoint the pages a transaction allocates are kept in "data_pages_allocated".
  ASSERT_TRUE(commit_records(*db.value(), 0, 10).ok());
  auto reader = TableTreeReader::make(db.value()->page_manager()->get_system_root(), TransactionGuard::untracked(),
                                      db.value()->page_manager())
                    .value();
  auto allocated = lookup_table(reader, DATA_PAGES_ALLOCATED, TableKind::Normal).value();
  ASSERT_TRUE(allocated.has_value());
  EXPECT_GT(allocated->length, 0u);
}

TEST(Savepoints, DatabasesWithoutThemRestoreNothing) {
  DbFile f;
  auto db = f.open_ok();
  EXPECT_TRUE(db->tracker()->valid_savepoints().empty());
  EXPECT_FALSE(db->tracker()->has_savepoints());
}

TEST(Savepoints, DamagedRecordsFailTheOpen) {
  // Each record departs from a valid one in a single respect: one byte too short or too long, an
  // unknown version, a root flag other than 0 or 1, or a transaction id out of range. The key
  // matches the id in the record, so it cannot be the cause of the refusal.
  const struct {
    Bytes record;
    const char* text;
  } cases[] = {
      {savepoint_record(1, 2, 3, 0, 49), "DB corrupted: Corrupted savepoint record"},
      {savepoint_record(1, 2, 3, 0, 51), "DB corrupted: Corrupted savepoint record"},
      {savepoint_record(1, 2, 4), "DB corrupted: Unsupported savepoint version: 4"},
      {savepoint_record(1, 2, 3, 2), "DB corrupted: Corrupted savepoint record"},
      // A pinned state at the top of the id range: the bounds computed from it would wrap.
      {savepoint_record(1, uint64_t{1} << 63), "DB corrupted: Corrupted savepoint record"},
      {savepoint_record(1, UINT64_MAX, 3, 1), "DB corrupted: Corrupted savepoint record"},
  };
  for (const auto& c : cases) {
    DbFile f;
    auto db = reopen_with_savepoints(f, {{key64(1), c.record}});
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().storage_error()->to_string(), c.text);
    // The failed open closed the file again.
    EXPECT_FALSE(header_of(f).recovery_required);
  }
}

TEST(Savepoints, TableOfOtherTypesFailsTheOpen) {
  DbFile f;
  {
    auto db = f.open_ok();
    // With no entries the template types go unused; what is stored is the definition with u64 keys
    // and byte values, under a name that the open expects to hold a savepoint id.
    write_system_table<UnitType, SavepointIdType>(*db, NEXT_SAVEPOINT_ID, {},
                                                  TableDefinition::empty_of<U64Type, BytesType>());
  }
  auto db = f.open();
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().storage_error()->to_string(),
            "DB corrupted: Internal error. System table is corrupted: next_savepoint_id is of type Table<u64, &[u8]>");
}

}  // namespace
}  // namespace vexd
