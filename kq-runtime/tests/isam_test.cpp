// ISAM statements through the built-in table: databases and tables, records, the position of a
// file, indexes and the argument rules.
#include "kq-runtime/memory_limits.h"
#include "kq-runtime/tests/isam_fixture.h"
#include "vexd/endian.h"

namespace kqruntime::testing {
namespace {

// ---- databases and tables ----

TEST_F(IsamTest, OpenCreatesTheDatabaseAndTheTableOnce) {
  // The helper returns the statement's error number, 0 for success. ASSERT is used for the steps
  // the rest of the test stands on, EXPECT for the results under test.
  ASSERT_EQ(open_table(1), 0);
  EXPECT_EQ(lof(1), 0);
  // BOF is 0 here although the table is empty. Opening sets no flag; a MOVE over an empty table
  // does, as MoveFlagsAtBothEnds shows.
  EXPECT_EQ(number_of(B::IsamBof, {I(1)}), 0);
  EXPECT_EQ(error_of(B::IsamRetrieve, {I(1), row(0, "", 0)}), 85);  // OPEN does not position
  ASSERT_EQ(insert(1, 10), 0);
  // An insert makes the new record current, and record ids start at 1.
  EXPECT_EQ(ctx.isam.files.at(1).current_record, 1u);
  ASSERT_EQ(insert(1, 11), 0);
  EXPECT_EQ(ctx.isam.files.at(1).current_record, 2u);
  EXPECT_EQ(lof(1), 2);
  // The run has to let go of the database before its file is read directly. File number 1 is free
  // again afterwards.
  reset_run();
  auto meta = meta_of(db_path());
  EXPECT_EQ(meta["version"], (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(text_of_bytes(meta["tab:t"]), "Id:I4;Name:T4;Amount:R8");
  // The counter is eight bytes, low byte first, and holds the next record id to hand out: 3 after
  // records 1 and 2.
  EXPECT_EQ(meta["seq:t"], (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
  // A table without an index has no list entry, rather than an empty one.
  EXPECT_EQ(meta.count("idx:t"), 0u);
  // The same table again: nothing changes; another schema text is refused.
  ASSERT_EQ(open_table(1), 0);
  EXPECT_EQ(lof(1), 2);
  EXPECT_EQ(walk(1), (std::vector<std::int32_t>{10, 11}));
  // The field text is compared exactly, so a lower-case letter or a blank after a comma makes
  // another schema. Column names given to CREATEINDEX, by contrast, match without regard to case.
  for (const char* fields : {"Id,name,Amount", "Id, Name,Amount"}) EXPECT_EQ(open_table(2, "t", fields), 88) << fields;
  EXPECT_EQ(open_table(2, "t", "a,b,c", 2), 88);
  EXPECT_EQ(open_table(2, "t", ",Id,,Name,Amount,"), 0);  // empty pieces do not count
}

// The system would take a database name only up to a NUL: such a name is refused, and neither the
// file the text before it names nor a new one is opened.
TEST_F(IsamTest, ADatabaseNameWithANulIsAnInvalidName) {
  // The explicit length keeps the NUL and the two letters after it: 4 + 1 + 2 = 7 bytes. Without
  // it the string would end at "d.vx".
  const std::string name("d.vx\0zz", 7);
  // Tried first with no d.vx on disk, where a cut-off name would create it, and again below with
  // d.vx open, where it would join that database.
  EXPECT_EQ(open_table(1, "t", "Id,Name,Amount", 0, name), 81);
  EXPECT_FALSE(fs::exists("d.vx"));
  ASSERT_EQ(open_table(1), 0);
  EXPECT_EQ(open_table(2, "t", "Id,Name,Amount", 0, name), 81);
  EXPECT_FALSE(ctx.isam.holds(2));
}

TEST_F(IsamTest, OneDatabasePerCanonicalPath) {
  // The directory has to exist for "./sub/../d.vx" to resolve to the same file.
  fs::create_directory("sub");
  ASSERT_EQ(open_table(1, "t", "Id,Name,Amount", 0, "d.vx"), 0);
  ASSERT_EQ(open_table(2, "t", "Id,Name,Amount", 0, "./sub/../d.vx"), 0);
  fs::create_symlink("d.vx", "link.vx");
  ASSERT_EQ(open_table(3, "u", "Id,Name,Amount", 0, "link.vx"), 0);
  // The plain path, the detour and the symbolic link share one open database. A second entry would
  // mean opening a file this run has already locked.
  EXPECT_EQ(ctx.isam.databases.size(), 1u);
  ASSERT_EQ(insert(1, 5), 0);
  // File 2 sees the record inserted through file 1, because both stand on one table of one
  // database.
  EXPECT_EQ(lof(2), 1);
  // Each file has its own position.
  EXPECT_FALSE(ctx.isam.files.at(2).current_record);
  // A name with blanks around it is used as it is for the path.
  EXPECT_EQ(open_table(4, "t", "Id,Name,Amount", 0, " d.vx"), 0);
  EXPECT_EQ(ctx.isam.databases.size(), 2u);
  EXPECT_TRUE(fs::exists(" d.vx"));
  // OPEN creates the database file but not the directory above it.
  EXPECT_EQ(open_table(5, "t", "Id,Name,Amount", 0, "nodir/d.vx"), 88);
}

// A second runtime context in the same process plays another program that opens a database already
// in use. It must get an error instead of waiting.
TEST_F(IsamTest, ALockedDatabaseIsRefusedAtOnce) {
  ASSERT_EQ(open_table(1), 0);
  RuntimeContext other;
  // The record types are copied so that type 0 exists in the other context too. Otherwise the open
  // could fail on that argument before it reached the lock.
  other.isam.record_types = ctx.isam.record_types;
  BuiltinResult r;
  // The argument order is database, file number, table, field list, record type index.
  const std::vector<Value> args = {S("d.vx"), I(1), S("t"), S("Id,Name,Amount"), I(0)};
  // Called directly because the fixture's helpers run statements against ctx, while this one needs
  // the other context.
  builtin_isam_open(r, other, host, args);
  ASSERT_EQ(r.kind(), BuiltinResult::Kind::Error);
  EXPECT_EQ(r.code(), 88);
  // A refused open must not leave a half-made database entry behind, which a later open of the
  // same path could find.
  EXPECT_TRUE(other.isam.databases.empty());
}

// Damaged or foreign metadata is written straight into the database files, and the statements must
// answer with an error instead of working from it.
TEST_F(IsamTest, StoredVersionAndCounterForms) {
  write_file("text.vx", "not a database at all, just some text that is long enough to be read");
  EXPECT_EQ(open_table(1, "t", "Id,Name,Amount", 0, "text.vx"), 88);
  const struct {
    const char* name;
    std::vector<std::uint8_t> version;
    std::uint16_t code;
  } versions[] = {{"v0.vx", {0, 0, 0, 0}, 0}, {"v2.vx", {2, 0, 0, 0}, 88}, {"v8.vx", {1, 0, 0, 0, 0, 0, 0, 0}, 88}};
  // The version is a four-byte value. A stored 0 still opens, 2 is refused for its value, and the
  // eight-byte form is refused for its length although it also reads as 1.
  for (const auto& v : versions) {
    with_database(v.name, [&](vexd::WriteTransaction& txn) { return isam_meta_put(txn, "version", v.version).ok(); });
    EXPECT_EQ(open_table(2, "t", "Id,Name,Amount", 0, v.name), v.code) << v.name;
    // Closing frees file number 2 after the open that succeeds. Otherwise the next open would
    // report 55 for the number instead of testing the version.
    ctx.isam.close_all_files();
  }
  // A database holding another table but no metadata is not an ISAM database.
  with_database("foreign.vx", [](vexd::WriteTransaction& txn) { return txn.open_table_record("other").ok(); });
  // The same open is repeated to show that the first refusal wrote nothing: metadata added on the
  // way out would make the second one succeed.
  EXPECT_EQ(open_table(3, "t", "Id,Name,Amount", 0, "foreign.vx"), 88);
  EXPECT_EQ(open_table(3, "t", "Id,Name,Amount", 0, "foreign.vx"), 88);

  // A counter of the wrong length, and one at its end: 88 and nothing stored.
  ASSERT_EQ(open_table(4), 0);
  // The database is closed before it is edited from outside, then opened again so that the
  // statements meet the altered counter.
  reset_run();
  with_database(db_path(), [](vexd::WriteTransaction& txn) {
    // Four bytes where the counter takes eight. The open still succeeds; the insert, which needs
    // the counter, is what fails.
    const std::uint8_t four[4] = {1, 0, 0, 0};
    return isam_meta_put(txn, "seq:t", four).ok();
  });
  ASSERT_EQ(open_table(4), 0);
  EXPECT_EQ(insert(4, 1), 88);
  EXPECT_EQ(lof(4), 0);
  reset_run();
  with_database(db_path(), [](vexd::WriteTransaction& txn) {
    std::uint8_t last[8];
    // With the largest value there is no next id to store, and wrapping to 0 would hand out ids a
    // second time.
    vexd::store_u64(last, UINT64_MAX);
    return isam_meta_put(txn, "seq:t", last).ok();
  });
  ASSERT_EQ(open_table(4), 0);
  EXPECT_EQ(insert(4, 1), 88);
  EXPECT_EQ(lof(4), 0);

  // A unique index listed twice (only a damaged list is) still takes every change.
  ASSERT_EQ(open_table(5, "w"), 0);
  reset_run();
  with_database(db_path(), [](vexd::WriteTransaction& txn) {
    // A list line is name, unique flag and column numbers, parted by tabs. Here both lines name
    // index u, unique, over column 1, which is Name.
    const std::string twice = "u\t1\t1\nu\t1\t1";
    return isam_meta_put(txn, "idx:w", std::span(reinterpret_cast<const std::uint8_t*>(twice.data()), twice.size()))
        .ok();
  });
  ASSERT_EQ(open_table(5, "w"), 0);
  // The first insert must not meet its own entry when it comes to the second listing. The real
  // duplicate "a" still gives 86, and that refused insert does not stop "b".
  EXPECT_EQ(insert(5, 1, "a"), 0);
  EXPECT_EQ(insert(5, 2, "a"), 86);
  EXPECT_EQ(insert(5, 2, "b"), 0);
}

// A creation cut short after the file became a database but before its metadata was committed
// is set up on the next open.
TEST_F(IsamTest, AnInterruptedCreationIsSetUpOnTheNextOpen) {
  // The callback writes nothing, so the file is a valid database without tables. It differs from
  // foreign.vx above, whose other table marks it as someone else's.
  with_database("new.vx", [](vexd::WriteTransaction&) { return true; });
  EXPECT_EQ(open_table(1, "t", "Id,Name,Amount", 0, "new.vx"), 0);
  // A file of zero length is treated like one that does not exist yet.
  write_file("empty.vx", "");
  EXPECT_EQ(open_table(2, "t", "Id,Name,Amount", 0, "empty.vx"), 0);
  reset_run();
  EXPECT_EQ(meta_of((fs::current_path() / "new.vx").string())["version"], (Bytes{1, 0, 0, 0}));
}

// ---- records ----

TEST_F(IsamTest, RecordsRoundTripAndRetrieveFillsTheSharedBody) {
  ASSERT_EQ(open_table(1, "n", "a,b,c", 2), 0);
  ASSERT_EQ(error_of(B::IsamInsert, {I(1), record_of({Value::i2(-7), Value::r4(1.5f), Value::cy(123456)})}), 0);
  Value target = record_of({Value::i2(0), Value::r4(0), Value::cy(0)});
  // The copy refers to the same record body, so the values RETRIEVE puts into target must show
  // through alias as well.
  Value alias = target;
  ASSERT_EQ(error_of(B::IsamRetrieve, {I(1), target}), 0);
  {
    auto body = alias.as_record().read();
    EXPECT_EQ(body->fields[0].as_i2(), -7);
    EXPECT_EQ(body->fields[1].as_r4(), 1.5f);
    EXPECT_EQ(body->fields[2].as_cy(), 123456);
  }
  // Another number of fields: 13 and the target unchanged; other field types are put in as stored.
  Value two = record_of({Value::i2(1), Value::i2(2)});
  // The field count is compared before anything is copied, so the target cannot end up partly
  // filled.
  EXPECT_EQ(error_of(B::IsamRetrieve, {I(1), two}), 13);
  EXPECT_EQ(two.as_record().read()->fields[0].as_i2(), 1);
  Value strings = record_of({S(""), S(""), S("")});
  ASSERT_EQ(error_of(B::IsamRetrieve, {I(1), strings}), 0);
  EXPECT_TRUE(strings.as_record().read()->fields[0].is(Value::Kind::Int));
  // A number that does not fit its field.
  EXPECT_EQ(error_of(B::IsamInsert, {I(1), record_of({Value::i2(0), Value::r4(0), Value::r8(1e30)})}), 6);
  // The failed conversion comes before the write: the table still holds just the first record.
  EXPECT_EQ(lof(1), 1);
  // Nested records.
  ASSERT_EQ(open_table(2, "nest", "inner,k", 3), 0);
  ASSERT_EQ(error_of(B::IsamInsert, {I(2), record_of({record_of({Value::i2(1), Value::r4(2), Value::cy(3)}), Value::i2(4)})}), 0);
  Value nested = record_of({record_of({Value::i2(0), Value::r4(0), Value::cy(0)}), Value::i2(0)});
  // RETRIEVE goes down into the inner record, and its third field comes back as the 3 that was
  // stored.
  ASSERT_EQ(error_of(B::IsamRetrieve, {I(2), nested}), 0);
  EXPECT_EQ(nested.as_record().read()->fields[0].as_record().read()->fields[2].as_cy(), 3);
}

// The unique check runs over the indexes before the record or an index entry is written, so a
// refusal leaves the table, its indexes, the counter and the position as they were.
TEST_F(IsamTest, UniqueIndexesRefuseDuplicatesBeforeWriting) {
  ASSERT_EQ(open_table(1), 0);
  // A nonzero flag such as -1 asks for a unique index. The column is found without regard to case:
  // "id" names Id.
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("ById"), I(-1), S("id")}), 0);
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("ByName"), I(0), S("NAME")}), 0);
  ASSERT_EQ(insert(1, 1, "a"), 0);
  ASSERT_EQ(insert(1, 2, "a"), 0);
  // Id 1 is taken while the name "b" is new, so a write into ByName ahead of the check on ById
  // would leave an entry for "b" behind.
  EXPECT_EQ(insert(1, 1, "b"), 86);
  EXPECT_EQ(ctx.isam.files.at(1).current_record, 2u);  // position unchanged
  EXPECT_EQ(lof(1), 2);
  // The refused record wrote no index entry.
  ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("byname")}), 0);
  // Both names are "a", so the record id decides the order. A stray entry for "b" would appear
  // here as a third step.
  EXPECT_EQ(walk(1), (std::vector<std::int32_t>{1, 2}));
  // UPDATE keeping its unique value is allowed; taking another's is not.
  ASSERT_EQ(error_of(B::IsamMoveFirst, {I(1)}), 0);
  // The first record by name is record 1 with Id 1. The unique check has to pass over the record's
  // own entry, or no update could keep its value.
  EXPECT_EQ(error_of(B::IsamUpdate, {I(1), row(1, "z", 5)}), 0);
  EXPECT_EQ(error_of(B::IsamUpdate, {I(1), row(2, "z", 5)}), 86);
  // GETINDEX gives the name as it was spelled in CREATEINDEX, not as SETINDEX received it.
  EXPECT_EQ(text_of(B::IsamGetindex, {I(1)}), "ByName");
  EXPECT_EQ(walk(1), (std::vector<std::int32_t>{2, 1}));  // "a" before "z"
  // A refused insert outside a transaction is aborted with its counter.
  ASSERT_EQ(insert(1, 3), 0);
  // Ids run 1, 2, 3 without a gap: the refused insert took no number.
  EXPECT_EQ(ctx.isam.files.at(1).current_record, 3u);
}

// A change through one file takes part in the indexes as the table's index list stands: made or
// dropped through another file, or taken back by ROLLBACK ALL, since that file's last change.
TEST_F(IsamTest, EveryChangeSeesTheIndexListAsItStands) {
  // Both file numbers stand on the same table. File 1 makes the changes while file 2 makes and
  // drops the indexes, so an index list remembered per file would give wrong answers.
  ASSERT_EQ(open_table(1), 0);
  ASSERT_EQ(open_table(2), 0);
  const struct {
    const char* what;
    B id;
    std::vector<Value> args;
    std::uint16_t code;
  } steps[] = {
      {"insert without an index", B::IsamInsert, {I(1), row(1, "a", 0)}, 0},
      {"another file makes Name unique", B::IsamCreateindex, {I(2), S("u"), I(1), S("Name")}, 0},
      {"insert of a taken name", B::IsamInsert, {I(1), row(2, "a", 0)}, 86},
      {"insert of a new name", B::IsamInsert, {I(1), row(2, "b", 0)}, 0},
      {"update to a taken name", B::IsamUpdate, {I(1), row(2, "a", 0)}, 86},
      {"another file drops the index", B::IsamDeleteindex, {I(2), S("u")}, 0},
      {"update to a name no longer unique", B::IsamUpdate, {I(1), row(2, "a", 0)}, 0},
      {"begin", B::IsamBegintrans, {}, 0},
      {"another file makes Id unique", B::IsamCreateindex, {I(2), S("k"), I(1), S("Id")}, 0},
      {"insert of a taken id", B::IsamInsert, {I(1), row(1, "c", 0)}, 86},
      {"rollback all takes the index back", B::IsamRollback, {I(-1)}, 0},
      {"insert of an id no longer unique", B::IsamInsert, {I(1), row(1, "c", 0)}, 0},
  };
  // The steps build on one another and must run in this order: "insert of a new name", for one,
  // supplies the record that the two updates then change.
  for (const auto& s : steps) EXPECT_EQ(error_of(s.id, s.args), s.code) << s.what;
  // Three inserts were accepted: the first, the one with the new name, and the last one after the
  // rollback.
  EXPECT_EQ(lof(1), 3);
}

// After a delete the file stands on the following record in its own order, by index key or by
// record id. With none following, it has no position and EOF is set.
TEST_F(IsamTest, DeleteMovesToTheNextRecordInTheCurrentOrder) {
  ASSERT_EQ(open_table(1), 0);
  EXPECT_EQ(error_of(B::IsamDelete, {I(1)}), 85);
  // The ids are out of order on purpose. Record ids 1, 2, 3 hold 30, 10, 20, so key order and
  // record order give different next records.
  for (int id : {30, 10, 20}) ASSERT_EQ(insert(1, id), 0);
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("k"), I(1), S("Id")}), 0);
  ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("K")}), 0);
  // SETINDEX moves to the first record of the new order, here 10, which is record 2.
  EXPECT_EQ(current_id(1), 10);
  ASSERT_EQ(error_of(B::IsamDelete, {I(1)}), 0);
  EXPECT_EQ(current_id(1), 20);
  EXPECT_EQ(error_of(B::IsamMoveLast, {I(1)}), 0);
  ASSERT_EQ(error_of(B::IsamDelete, {I(1)}), 0);
  EXPECT_FALSE(ctx.isam.files.at(1).current_record);
  // The first digit is EOF, the second BOF.
  EXPECT_EQ(flags(1), "10");
  EXPECT_EQ(number_of(B::Eof, {I(1)}), -1);
  EXPECT_EQ(error_of(B::IsamMoveNext, {I(1)}), 0);  // acts as MOVEFIRST
  EXPECT_EQ(current_id(1), 20);
  // The null index: the next higher record id.
  ASSERT_EQ(error_of(B::IsamSetindex, {I(1)}), 0);
  // Record 3 with Id 20 is the one left from before, and the new record gets id 4. Deleting record
  // 3 therefore has to lead to record 4.
  ASSERT_EQ(insert(1, 40), 0);
  ASSERT_EQ(error_of(B::IsamMoveFirst, {I(1)}), 0);
  ASSERT_EQ(error_of(B::IsamDelete, {I(1)}), 0);
  EXPECT_EQ(current_id(1), 40);
}

// ---- position ----

TEST_F(IsamTest, ReadingStatementsLeaveNoTraceInTheFile) {
  ASSERT_EQ(open_table(1), 0);
  for (int id : {1, 2}) ASSERT_EQ(insert(1, id), 0);
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("k"), I(0), S("Id")}), 0);
  // The whole file is compared, so even a commit without a visible change to the records would be
  // noticed.
  const std::string before = file_text("d.vx");
  EXPECT_EQ(error_of(B::IsamSetindex, {I(1), S("k")}), 0);
  EXPECT_EQ(error_of(B::IsamSeekGe, {I(1), I(2)}), 0);
  EXPECT_EQ(current_id(1), 2);
  EXPECT_EQ(error_of(B::IsamMovePrevious, {I(1)}), 0);
  EXPECT_EQ(lof(1), 2);
  EXPECT_EQ(error_of(B::IsamSetindex, {I(1), S("missing")}), 83);  // fails halfway
  EXPECT_EQ(file_text("d.vx"), before);
  ASSERT_EQ(open_table(2, "never"), 0);  // the table check writes: a new table
  // Creating the table does change the file, which also proves that the comparison can see a
  // write. The reads after it are measured against this new state.
  const std::string with_table = file_text("d.vx");
  EXPECT_NE(with_table, before);
  EXPECT_EQ(error_of(B::IsamMoveFirst, {I(2)}), 0);
  EXPECT_EQ(lof(2), 0);
  EXPECT_EQ(file_text("d.vx"), with_table);
}

TEST_F(IsamTest, MoveFlagsAtBothEnds) {
  ASSERT_EQ(open_table(1), 0);
  EXPECT_EQ(error_of(B::IsamMoveFirst, {I(1)}), 0);
  // MOVEFIRST on an empty table sets both flags, as there is neither a first nor a last record.
  EXPECT_EQ(flags(1), "11");
  EXPECT_EQ(number_of(B::IsamBof, {I(1)}), -1);
  EXPECT_EQ(error_of(B::IsamMoveNext, {I(1)}), 0);
  // MOVENEXT on the empty table sets EOF alone and clears the BOF left by MOVEFIRST.
  EXPECT_EQ(flags(1), "10");
  for (int id : {1, 2, 3}) ASSERT_EQ(insert(1, id), 0);
  ASSERT_EQ(error_of(B::IsamMoveLast, {I(1)}), 0);
  EXPECT_EQ(current_id(1), 3);
  EXPECT_EQ(flags(1), "00");
  ASSERT_EQ(error_of(B::IsamMoveNext, {I(1)}), 0);
  EXPECT_EQ(flags(1), "10");
  ASSERT_EQ(error_of(B::IsamMoveNext, {I(1)}), 0);
  EXPECT_EQ(current_id(1), 1);  // again from the first
  ASSERT_EQ(error_of(B::IsamMovePrevious, {I(1)}), 0);
  EXPECT_EQ(flags(1), "01");
  ASSERT_EQ(error_of(B::IsamMovePrevious, {I(1)}), 0);
  EXPECT_EQ(current_id(1), 3);  // again from the last
  // Walking backwards gives the same records in reverse, so both directions agree on the order.
  EXPECT_EQ(walk(1, true), (std::vector<std::int32_t>{3, 2, 1}));
  // A record deleted through another file number: the null index goes on, an index reports 85.
  ASSERT_EQ(open_table(2), 0);
  ASSERT_EQ(error_of(B::IsamMoveFirst, {I(1)}), 0);
  ASSERT_EQ(error_of(B::IsamMoveFirst, {I(2)}), 0);
  // File 2 deletes record 1 while file 1 still stands on it. By record id, file 1 can still find
  // the next higher id, record 2.
  ASSERT_EQ(error_of(B::IsamDelete, {I(2)}), 0);
  ASSERT_EQ(error_of(B::IsamMoveNext, {I(1)}), 0);
  EXPECT_EQ(current_id(1), 2);
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("k"), I(0), S("Id")}), 0);
  ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("k")}), 0);
  ASSERT_EQ(error_of(B::IsamSetindex, {I(2), S("k")}), 0);
  ASSERT_EQ(error_of(B::IsamDelete, {I(2)}), 0);
  // With an index, the place of the current record comes from its key, which went with the record.
  // The walk therefore has no point to go on from.
  EXPECT_EQ(error_of(B::IsamMoveNext, {I(1)}), 85);
}

// A damaged index entry that does not lead strictly beyond the position (it names the current
// record again) is 88: `WHILE NOT EOF(1): MOVENEXT 1: WEND` ends.
TEST_F(IsamTest, AWalkOverADamagedIndexNeverStandsStill) {
  // The columns repeat the layout of table t, so that the forged keys are encoded just like those
  // the runtime stores.
  const std::vector<IsamColumn> columns = {
      {"Id", {ValueType::Lng, 0}}, {"Name", {ValueType::FixedStr, 4}}, {"Amount", {ValueType::Dbl, 0}}};
  const IndexColumn by_id[] = {{0, false}};
  // Only Id is in the index, so the name and amount here are fillers. The record number is part of
  // the key and orders equal ids: key(30, 2) sorts just before the true entry of record 3, and
  // key(10, 1) with a byte added sorts just after that of record 1.
  const auto key = [&](std::int32_t id, std::uint64_t record) {
    const Value values[] = {Value::i4(id), Value::str("x"), Value::r8(0)};
    return isam_build_index_key(by_id, values, columns, record);
  };
  const struct {
    const char* what;
    Bytes entry;  // added to the index, naming `record`
    std::uint64_t record;
    B start, step;
  } cases[] = {
      {"after the first entry, naming its record", [&] { Bytes k = key(10, 1); k.push_back(0); return k; }(), 1,
       B::IsamMoveFirst, B::IsamMoveNext},
      {"before the last entry, naming its record", key(30, 2), 3, B::IsamMoveLast, B::IsamMovePrevious},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an undamaged database to start from, so the one of the last case is removed.
    fs::remove("d.vx");
    reset_run();
    ASSERT_EQ(open_table(1), 0);
    for (int id : {10, 20, 30}) ASSERT_EQ(insert(1, id), 0);
    ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("k"), I(0), S("Id")}), 0);
    reset_run();
    with_database(db_path(), [&](vexd::WriteTransaction& txn) {
      // An index entry maps the key to the record id as eight bytes, written in the byte order the
      // runtime uses.
      Bytes id(8);
      vexd::store_u64(id.data(), c.record);
      EXPECT_TRUE(txn.open_table_index("idx/t/k")->insert(c.entry, id).ok());
      return true;
    });
    ASSERT_EQ(open_table(1), 0);
    ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("k")}), 0);
    ASSERT_EQ(error_of(c.start, {I(1)}), 0);
    // The start must land on the record that the forged entry names, or the next step would not
    // test the repeated record.
    ASSERT_EQ(ctx.isam.files.at(1).current_record, c.record);
    // Accepting the forged entry would leave the file on the same record after a successful MOVE,
    // and a loop until EOF would not end. The error keeps the position too.
    EXPECT_EQ(error_of(c.step, {I(1)}), 88);
    EXPECT_EQ(ctx.isam.files.at(1).current_record, c.record);
  }
}

// A MOVE starts from the entry the last one stood on only while no table changed: a change of
// the current record's key, through any file and in or outside a transaction, is seen by the
// next MOVE.
TEST_F(IsamTest, AMoveAfterAChangeStartsFromTheRecordAsItIsNow) {
  const struct {
    const char* what;
    bool in_transaction;
    std::int32_t changer;  // the file number that changes the record
  } cases[] = {
      {"through another file", false, 2},
      {"through the walking file", false, 1},
      {"through another file inside a transaction", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("d.vx");
    reset_run();
    ASSERT_EQ(open_table(1), 0);
    ASSERT_EQ(open_table(2), 0);
    for (int id : {10, 20, 30, 40}) ASSERT_EQ(insert(1, id), 0);
    ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("k"), I(0), S("Id")}), 0);
    // The transaction begins before the first move, so the walk and the change lie inside the same
    // one. A check that watches commits alone would miss this change.
    if (c.in_transaction) {
      ASSERT_EQ(error_of(B::IsamBegintrans), 0);
    }
    ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("k")}), 0);
    // This move leaves the file on the entry for 20. That is the remembered place which the update
    // below makes out of date.
    ASSERT_EQ(error_of(B::IsamMoveNext, {I(1)}), 0);
    ASSERT_EQ(current_id(1), 20);
    // Record 20 becomes 35: from it MOVENEXT reaches 40 and MOVEPREVIOUS 30.
    if (c.changer == 2) {
      // File 2 has its own index and position, so it has to find record 20 for itself. File 1 is
      // already on it when it makes the change.
      ASSERT_EQ(error_of(B::IsamSetindex, {I(2), S("k")}), 0);
      ASSERT_EQ(error_of(B::IsamSeekEq, {I(2), I(20)}), 0);
    }
    ASSERT_EQ(error_of(B::IsamUpdate, {I(c.changer), row(35, "x", 0)}), 0);
    // Going on from the old entry at 20 would reach 30. The key is now 35, so the next record is
    // 40.
    ASSERT_EQ(error_of(B::IsamMoveNext, {I(1)}), 0);
    EXPECT_EQ(current_id(1), 40);
    ASSERT_EQ(error_of(B::IsamMovePrevious, {I(1)}), 0);
    ASSERT_EQ(error_of(B::IsamMovePrevious, {I(1)}), 0);
    EXPECT_EQ(current_id(1), 30);
  }
}

// A walk outside a transaction goes on from the index cursor of its last MOVE only while nothing
// changed since: whatever happens between two MOVENEXTs, the rest of the walk is the index as it
// is now.
TEST_F(IsamTest, AWalkBetweenStatementsSeesEveryChangeMadeMeanwhile) {
  // The walk stops at row 300 of 600, with many entries on either side of it.
  constexpr int kRows = 600, kMiddle = 300;  // the index spans several leaves
  // Row i has Id i * 10, which leaves room for new keys in between: 3005 fits between rows 300 and
  // 301.
  const auto upto = [](int from, int to) {
    std::vector<std::int32_t> ids;
    for (int i = from; i <= to; ++i) ids.push_back(i * 10);
    return ids;
  };
  const struct {
    const char* what;
    // Run when the walk stands on row 300. An ASSERT failing inside leaves just this function, not
    // the test, so the comparison of the rest still runs.
    std::function<void()> between;
    // The ids still to come after row 300, as the index stands once the change is made.
    std::vector<std::int32_t> rest;
  } cases[] = {
      {"nothing", [] {}, upto(kMiddle + 1, kRows)},
      {"reads of the walking file and another", [&] {
         EXPECT_EQ(lof(1), kRows);
         EXPECT_EQ(current_id(1), kMiddle * 10);
         ASSERT_EQ(error_of(B::IsamSeekEq, {I(2), I(20)}), 0);
         EXPECT_EQ(current_id(2), 20);
       }, upto(kMiddle + 1, kRows)},
      {"another file inserts the next key", [&] { ASSERT_EQ(insert(2, kMiddle * 10 + 5), 0); },
       [&] {
         // The new key 3005 comes straight after the current 3000, so it has to be the next record
         // even if the cursor had already found 3010.
         auto ids = upto(kMiddle + 1, kRows);
         ids.insert(ids.begin(), kMiddle * 10 + 5);
         return ids;
       }()},
      {"another file deletes the next record", [&] {
         ASSERT_EQ(error_of(B::IsamSeekEq, {I(2), I((kMiddle + 1) * 10)}), 0);
         ASSERT_EQ(error_of(B::IsamDelete, {I(2)}), 0);
       }, upto(kMiddle + 2, kRows)},
      {"a table of its own in the database changes", [&] {
         // The change is in another table of the same database. It may cost the walk its cursor
         // but must not alter what it returns.
         ASSERT_EQ(open_table(3, "u"), 0);
         ASSERT_EQ(insert(3, 1), 0);
       }, upto(kMiddle + 1, kRows)},
      {"a committed transaction deletes the next record", [&] {
         ASSERT_EQ(error_of(B::IsamBegintrans), 0);
         ASSERT_EQ(error_of(B::IsamSeekEq, {I(2), I((kMiddle + 1) * 10)}), 0);
         ASSERT_EQ(error_of(B::IsamDelete, {I(2)}), 0);
         ASSERT_EQ(error_of(B::IsamCommittrans), 0);
       }, upto(kMiddle + 2, kRows)},
      // Each insert commits on its own: pages the walk's cursor held are freed and written again.
      {"another file inserts 200 records past the end one by one", [&] {
         // The new ids 6010 to 8000 lie beyond the old end, so the walk has to run on through them
         // instead of stopping at 6000.
         for (int i = 1; i <= 200; ++i) ASSERT_EQ(insert(2, (kRows + i) * 10), 0);
       }, upto(kMiddle + 1, kRows + 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("d.vx");
    reset_run();
    ASSERT_EQ(open_table(1), 0);
    ASSERT_EQ(open_table(2), 0);
    ASSERT_EQ(error_of(B::IsamBegintrans), 0);
    // Rows go in from the highest id down, so record ids run against the key order: Id 6000 is
    // record 1 and Id 10 is record 600. A walk by record id would be noticed. One transaction
    // spares 600 commits.
    for (int i = kRows; i >= 1; --i) ASSERT_EQ(insert(1, i * 10), 0);
    ASSERT_EQ(error_of(B::IsamCommittrans), 0);
    ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("k"), I(0), S("Id")}), 0);
    ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("k")}), 0);
    ASSERT_EQ(error_of(B::IsamSetindex, {I(2), S("k")}), 0);
    // SETINDEX already stands on row 1, so 299 moves reach row 300.
    for (int i = 1; i < kMiddle; ++i) ASSERT_EQ(error_of(B::IsamMoveNext, {I(1)}), 0);
    ASSERT_EQ(current_id(1), kMiddle * 10);
    c.between();
    std::vector<std::int32_t> rest;
    for (;;) {
      ASSERT_EQ(error_of(B::IsamMoveNext, {I(1)}), 0);
      // The end is a successful MOVENEXT that leaves no current record, not an error.
      if (!ctx.isam.files.at(1).current_record) break;
      rest.push_back(current_id(1));
    }
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(flags(1), "10");
  }
}

// Turning round, and walking on after SEEK moved the file, starts from where the file stands.
TEST_F(IsamTest, AWalkTurnsRoundAndFollowsSeek) {
  ASSERT_EQ(open_table(1), 0);
  for (int id = 1; id <= 500; ++id) ASSERT_EQ(insert(1, id), 0);
  // The minus sign makes the index descending: the first record is 500 and MOVENEXT counts down.
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("k"), I(0), S("-Id")}), 0);
  ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("k")}), 0);
  // Each step starts where the one before it ended, so the order of the table matters. It covers
  // turns in both directions and moves straight after SEEKEQ, MOVELAST and MOVEFIRST.
  const struct {
    B op;
    std::vector<Value> keys;
    std::int32_t id;
  } steps[] = {
      {B::IsamMoveNext, {}, 499},     {B::IsamMoveNext, {}, 498},  {B::IsamMovePrevious, {}, 499},
      {B::IsamMovePrevious, {}, 500}, {B::IsamMoveNext, {}, 499},  {B::IsamSeekEq, {I(200)}, 200},
      {B::IsamMoveNext, {}, 199},     {B::IsamMoveLast, {}, 1},    {B::IsamMovePrevious, {}, 2},
      {B::IsamMoveNext, {}, 1},       {B::IsamMoveFirst, {}, 500}, {B::IsamMoveNext, {}, 499},
  };
  for (const auto& s : steps) {
    std::vector<Value> args = {I(1)};
    args.insert(args.end(), s.keys.begin(), s.keys.end());
    ASSERT_EQ(error_of(s.op, args), 0);
    EXPECT_EQ(current_id(1), s.id);
  }
  // The last step ended on 499. One move back reaches 500, the first in this order, and the second
  // passes the beginning.
  ASSERT_EQ(error_of(B::IsamMovePrevious, {I(1)}), 0);
  ASSERT_EQ(error_of(B::IsamMovePrevious, {I(1)}), 0);
  EXPECT_EQ(flags(1), "01");
  ASSERT_EQ(error_of(B::IsamMoveNext, {I(1)}), 0);
  EXPECT_EQ(current_id(1), 500);
}

TEST_F(IsamTest, SeekOnMultiColumnAndDescendingIndexes) {
  ASSERT_EQ(open_table(1), 0);
  // Rows are inserted in this order, so record id and Id are the same number.
  const struct {
    int id;
    const char* name;
    double amount;
  } rows[] = {{1, "b", 2}, {2, "a", 5}, {3, "b", 1}, {4, "a", 5}, {5, "c", 0}};
  for (const auto& r : rows) ASSERT_EQ(insert(1, r.id, r.name, r.amount), 0);
  // SEEK needs an index to search; under the null index it is refused.
  EXPECT_EQ(error_of(B::IsamSeekEq, {I(1), S("a")}), 87);  // null index
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("nd"), I(0), S("Name"), S("-Amount")}), 0);
  ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("ND")}), 0);
  EXPECT_EQ(text_of(B::IsamGetindex, {I(1)}), "nd");
  // Names ascend and amounts descend within a name: a 5 (records 2 and 4), b 2, b 1, c 0. The
  // equal pair is ordered by record id.
  EXPECT_EQ(walk(1), (std::vector<std::int32_t>{2, 4, 1, 3, 5}));
  EXPECT_EQ(walk(1, true), (std::vector<std::int32_t>{5, 3, 1, 4, 2}));
  const struct {
    // SEEKEQ with too many values finds nothing, while SEEKGE and SEEKGT report 5. An Integer key
    // works on the Double column: "b" with 1 finds record 3.
    B op;
    std::vector<Value> keys;
    std::int32_t id;  // -1: nothing found
    std::uint16_t code;
  } cases[] = {
      {B::IsamSeekEq, {S("a"), Value::r8(5)}, 2, 0},  // the smallest record id among equals
      {B::IsamSeekEq, {S("b"), Value::i2(1)}, 3, 0},
      {B::IsamSeekEq, {S("b")}, -1, 0},              // fewer values than columns
      {B::IsamSeekEq, {S("b"), I(1), I(1)}, -1, 0},  // more
      {B::IsamSeekEq, {}, -1, 0},
      {B::IsamSeekGe, {}, 2, 0},
      {B::IsamSeekGt, {}, 2, 0},
      {B::IsamSeekGe, {S("b")}, 1, 0},
      {B::IsamSeekGt, {S("b")}, 1, 0},  // fewer values: like SEEKGE
      {B::IsamSeekGt, {S("b"), Value::r8(2)}, 3, 0},
      {B::IsamSeekGt, {S("c"), Value::r8(0)}, -1, 0},
      {B::IsamSeekGe, {S("bb")}, 5, 0},
      {B::IsamSeekGe, {S("a"), I(1), I(2)}, -1, 5},
      {B::IsamSeekGt, {S("a"), I(1), I(2)}, -1, 5},
  };
  for (const auto& c : cases) {
    // Starting from record 2 each time makes a refused SEEK recognizable: the file must still
    // stand there.
    ASSERT_EQ(error_of(B::IsamMoveFirst, {I(1)}), 0);
    std::vector<Value> args = {I(1)};
    args.insert(args.end(), c.keys.begin(), c.keys.end());
    EXPECT_EQ(error_of(c.op, args), c.code);
    if (c.code) {
      EXPECT_EQ(current_id(1), 2);  // unchanged
      continue;
    }
    EXPECT_EQ(current_id(1), c.id);
    // A SEEK that finds nothing loses the position and sets EOF; one that finds a record clears
    // both flags.
    EXPECT_EQ(flags(1), c.id < 0 ? "10" : "00");
  }
  EXPECT_EQ(error_of(B::IsamSetindex, {I(1), S("nope")}), 83);
  EXPECT_EQ(text_of(B::IsamGetindex, {I(1)}), "nd");
  // An empty name selects the null index, as leaving the argument out does, and moves to the
  // lowest record id.
  EXPECT_EQ(error_of(B::IsamSetindex, {I(1), S("")}), 0);
  EXPECT_EQ(text_of(B::IsamGetindex, {I(1)}), "");
  EXPECT_EQ(current_id(1), 1);
}

// Such a key is refused by its length instead of being built. The limit itself is tested with one
// byte more than the longest text.
TEST_F(IsamTest, SeekKeyOfAFixedTextColumnLongerThanTheLongestTextIsOutOfMemory) {
  // Column lengths come from the program image; the key is padded to them.
  const struct {
    std::uint32_t length;
    std::uint16_t code;
  } cases[] = {{1000000000, 7}, {kMaxTextBytes + 1, 7}, {100000, 0}};
  for (const auto& c : cases) {
    reset_run();
    // The type is added after the reset and opened as type 4, so each pass has its own column
    // length under the same number.
    ctx.isam.record_types.push_back({"Wide", {{ValueType::Lng, 0}, {ValueType::FixedStr, c.length}}});
    // The database stays on disk between the passes, so every length gets its own table; one name
    // would clash with the schema stored before.
    const std::string table = "w" + std::to_string(c.length);
    ASSERT_EQ(open_table(1, table, "Id,Name", 4), 0);
    ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("ByName"), I(0), S("Name")}), 0);
    ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("byname")}), 0);
    // The table is empty, so the allowed length simply finds nothing and returns 0. Creating and
    // selecting the index work for all three lengths, since no key is built until the SEEK.
    for (const B op : {B::IsamSeekGe, B::IsamSeekEq, B::IsamSeekGt})
      EXPECT_EQ(error_of(op, {I(1), S("c")}), c.code) << c.length;
  }
}

// ---- indexes and tables ----

TEST_F(IsamTest, CreateIndexOverStoredRecords) {
  ctx.isam.record_types.push_back({"Street", {{ValueType::FixedStr, 6}, {ValueType::Int, 0}}});
  // The literal is split so that the "e" is not read as another digit of the hex escape. The
  // column name holds a sharp s, which the index statements below find as STRASSE.
  ASSERT_EQ(open_table(1, "s", "stra\xC3\x9F" "e,n", 4), 0);
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("e"), I(1), S("n")}), 0);  // an empty table
  ASSERT_EQ(error_of(B::IsamDeleteindex, {I(1), S("e")}), 0);
  // This index exists before the records and is filled by the inserts. ByS is built later from
  // records already stored.
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("e"), I(0), S("n")}), 0);
  ASSERT_EQ(error_of(B::IsamInsert, {I(1), record_of({S("b"), Value::i2(1)})}), 0);
  ASSERT_EQ(error_of(B::IsamInsert, {I(1), record_of({S("b  "), Value::i2(2)})}), 0);
  ASSERT_EQ(error_of(B::IsamInsert, {I(1), record_of({S("a"), Value::i2(2)})}), 0);
  // "b" and "b  " encode alike in a fixed column: no unique index over it.
  EXPECT_EQ(error_of(B::IsamCreateindex, {I(1), S("u"), I(1), S("STRASSE")}), 86);
  // The flag 0.5 counts as 0, not as true: the stored list below shows ByS as not unique.
  EXPECT_EQ(error_of(B::IsamCreateindex, {I(1), S("ByS"), Value::r8(0.5), S("-STRASSE"), S("n")}), 0);
  // Index names are the same when they differ only in case, so BYS is already taken by ByS.
  EXPECT_EQ(error_of(B::IsamCreateindex, {I(1), S("BYS"), I(0), S("n")}), 10);
  ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("bys")}), 0);
  std::vector<std::int16_t> order;
  for (error_of(B::IsamMoveFirst, {I(1)}); ctx.isam.files.at(1).current_record; error_of(B::IsamMoveNext, {I(1)})) {
    Value t = record_of({S(""), Value::i2(0)});
    ASSERT_EQ(error_of(B::IsamRetrieve, {I(1), t}), 0);
    // Packs n and the record id into one number, n * 10 + id: 23 is the record with n = 2 and id
    // 3.
    order.push_back(static_cast<std::int16_t>(t.as_record().read()->fields[1].as_i2() * 10 +
                                              static_cast<std::int16_t>(*ctx.isam.files.at(1).current_record)));
  }
  EXPECT_EQ(order, (std::vector<std::int16_t>{11, 22, 23}));  // b (ids 1, 2) before a, then by n
  reset_run();
  // One line per index in the order of creation, giving name, unique flag and columns counted from
  // 0. A minus marks a descending column, so -0,1 is the street downwards, then n.
  EXPECT_EQ(text_of_bytes(meta_of(db_path())["idx:s"]), "e\t0\t1\nByS\t0\t-0,1");
}

// Dropping an index or a table reaches the other files open on it, not just the one named in the
// statement.
TEST_F(IsamTest, DeleteIndexAndDeleteTableAdjustOpenFiles) {
  for (int n : {1, 2, 3}) ASSERT_EQ(open_table(n), 0);
  ASSERT_EQ(insert(1, 1), 0);
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("a"), I(0), S("Id")}), 0);
  ASSERT_EQ(error_of(B::IsamCreateindex, {I(1), S("b"), I(0), S("Name")}), 0);
  ASSERT_EQ(error_of(B::IsamSetindex, {I(1), S("a")}), 0);
  ASSERT_EQ(error_of(B::IsamSetindex, {I(2), S("A")}), 0);
  ASSERT_EQ(error_of(B::IsamSetindex, {I(3), S("b")}), 0);
  EXPECT_EQ(error_of(B::IsamDeleteindex, {I(1), S("zz")}), 83);
  // File 3 drops the index while standing on another one. Index names match without regard to
  // case, so "A" drops "a".
  ASSERT_EQ(error_of(B::IsamDeleteindex, {I(3), S("A")}), 0);
  for (int n : {1, 2}) {
    // Files that used the dropped index fall back to the null index and lose their position, since
    // that position was a place in the index.
    EXPECT_EQ(ctx.isam.files.at(n).current_index, "");
    EXPECT_FALSE(ctx.isam.files.at(n).current_record);
  }
  EXPECT_EQ(ctx.isam.files.at(3).current_index, "b");
  // File 3 keeps both its index and its record, as "b" was not touched.
  EXPECT_TRUE(ctx.isam.files.at(3).current_record);
  ASSERT_EQ(error_of(B::IsamDeleteindex, {I(3), S("b")}), 0);
  EXPECT_EQ(error_of(B::IsamDeleteindex, {I(3), S("b")}), 83);
  ASSERT_EQ(open_table(4, "other"), 0);

  EXPECT_EQ(error_of(B::IsamDeletetable, {}), 13);
  EXPECT_EQ(error_of(B::IsamDeletetable, {S("  "), S("t")}), 81);
  EXPECT_EQ(error_of(B::IsamDeletetable, {S("d.vx"), S("1t")}), 81);
  // Unlike OPEN, DELETETABLE must not create the database it is given.
  EXPECT_EQ(error_of(B::IsamDeletetable, {S("missing.vx"), S("t")}), 82);
  EXPECT_FALSE(fs::exists("missing.vx"));
  EXPECT_EQ(error_of(B::IsamDeletetable, {S("d.vx"), S("nothere")}), 82);
  // Files 1, 2 and 3 are still open on the table. The delete succeeds and closes them instead of
  // being refused.
  ASSERT_EQ(error_of(B::IsamDeletetable, {S("d.vx"), S("t")}), 0);
  EXPECT_EQ(ctx.isam.files.size(), 1u);  // only "other" stays open
  EXPECT_EQ(open_table(1), 0);          // a new, empty table under a free number
  EXPECT_EQ(lof(1), 0);
  ASSERT_EQ(insert(1, 9), 0);
  // The table's counter went with it, so ids begin at 1 instead of going on from the old table.
  EXPECT_EQ(ctx.isam.files.at(1).current_record, 1u);  // its counter starts again
}

// The argument rules of every statement, in the order each tests them.
TEST_F(IsamTest, ArgumentRules) {
  ASSERT_EQ(open_table(1), 0);
  // Number 7 is a regular text file. It counts as taken for ISAM OPEN, but the record statements
  // treat it like a number that is not open.
  ASSERT_EQ(open("plain.txt", 7, "O"), 0);
  const Value r = row(1, "a", 1);
  const struct {
    // Where two arguments are wrong, the code tells which is tested first. INSERT with just the
    // unopened number 9 gives 13 for the absent record, not 52, and CREATEINDEX reports the bad
    // name "1i" before the unopened number.
    B op;
    std::vector<Value> args;
    std::uint16_t code;
  } cases[] = {
      {B::IsamOpen, {}, 13},
      {B::IsamOpen, {I(1)}, 13},
      {B::IsamOpen, {S("d.vx")}, 5},
      {B::IsamOpen, {S("d.vx"), I(2)}, 13},
      {B::IsamOpen, {S("d.vx"), I(2), S("t")}, 13},
      {B::IsamOpen, {S("d.vx"), I(2), S("t"), S("a,b,c")}, 5},
      {B::IsamOpen, {S("d.vx"), I(7), S("t"), S("a,b,c"), I(0)}, 55},
      {B::IsamOpen, {S("d.vx"), I(0), S("t"), S("a,b,c"), I(0)}, 52},
      {B::IsamOpen, {S("d.vx"), S("2"), S("t"), S("a,b,c"), I(0)}, 52},
      {B::IsamOpen, {S("d.vx"), I(1), S("t"), S("a,b,c"), I(0)}, 55},
      {B::IsamOpen, {S(" \t"), I(2), S("t"), S("a,b,c"), I(0)}, 81},
      {B::IsamOpen, {S("d.vx"), I(2), S("t-1"), S("a,b,c"), I(0)}, 81},
      {B::IsamOpen, {S("d.vx"), I(2), S("t"), S("a,b,c"), I(9)}, 13},
      {B::IsamOpen, {S("d.vx"), I(2), S("t"), S("a,b,c"), I(-1)}, 13},
      {B::IsamOpen, {S("d.vx"), I(2), S("t"), S("a,b"), I(0)}, 13},
      {B::IsamInsert, {}, 5},
      {B::IsamInsert, {I(9)}, 13},
      {B::IsamInsert, {I(9), r}, 52},
      {B::IsamInsert, {I(7), r}, 52},
      {B::IsamInsert, {I(1), I(3)}, 13},
      {B::IsamRetrieve, {}, 5},
      {B::IsamRetrieve, {I(1)}, 13},
      {B::IsamRetrieve, {I(1), I(3)}, 13},
      {B::IsamRetrieve, {I(9), r}, 52},
      {B::IsamRetrieve, {I(1), r}, 85},
      {B::IsamUpdate, {}, 5},
      {B::IsamUpdate, {I(1)}, 13},
      {B::IsamUpdate, {I(9), r}, 52},
      {B::IsamUpdate, {I(1), r}, 85},
      {B::IsamDelete, {}, 5},
      {B::IsamDelete, {I(9)}, 52},
      {B::IsamDelete, {I(1)}, 85},
      {B::IsamSetindex, {}, 5},
      {B::IsamSetindex, {I(9), I(1)}, 13},
      {B::IsamSetindex, {I(9)}, 52},
      {B::IsamSetindex, {I(1), S("none")}, 83},
      {B::IsamGetindex, {}, 5},
      {B::IsamGetindex, {I(7)}, 52},
      {B::IsamMoveFirst, {}, 5},
      {B::IsamMoveNext, {Value::r8(9.9)}, 52},
      {B::IsamSeekEq, {}, 5},
      {B::IsamSeekGe, {I(9)}, 52},
      {B::IsamSeekGt, {I(1), I(1)}, 87},
      {B::IsamCreateindex, {}, 5},
      {B::IsamCreateindex, {I(1)}, 13},
      {B::IsamCreateindex, {I(1), I(2)}, 13},
      {B::IsamCreateindex, {I(1), S("i")}, 5},
      {B::IsamCreateindex, {I(1), S("i"), I(0), I(4)}, 13},
      {B::IsamCreateindex, {I(9), S("1i"), I(0), S("Id")}, 81},
      {B::IsamCreateindex, {S("1"), S("i"), I(0), S("Id")}, 52},
      {B::IsamCreateindex, {I(1), S("i"), I(0)}, 84},
      {B::IsamCreateindex, {I(1), S("i"), I(0), S("nope")}, 84},
      {B::IsamCreateindex, {I(1), S("i"), I(0), S("--Id")}, 84},
      {B::IsamCreateindex, {I(1), S("i"), I(0), S(" Id")}, 84},
      {B::IsamDeleteindex, {}, 5},
      {B::IsamDeleteindex, {I(1)}, 13},
      {B::IsamDeleteindex, {I(9), S("i")}, 52},
      {B::IsamDeleteindex, {I(1), S("i")}, 83},
      {B::IsamDeletetable, {S("d.vx")}, 13},
      {B::IsamDeletetable, {S("d.vx"), I(1)}, 13},
      {B::IsamDeletetable, {I(1), S("t")}, 13},
      {B::IsamBof, {}, 5},
      {B::Lof, {}, 5},
      {B::Lof, {I(9)}, 52},
      {B::IsamSavepoint, {}, 5},
      {B::IsamRollback, {}, 5},
      {B::IsamRollback, {I(-1)}, 5},
      {B::IsamBufferBudget, {}, 5},
      {B::IsamCommittrans, {}, 0},
  };
  // The cases share one run, so a refused statement must leave files and position alone: the 85
  // results rely on file 1 having no current record.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.op, c.args), c.code) << builtin_entry(c.op).id << " with " << c.args.size() << " arguments";
  // BOF of a number without an ISAM file is 0, while LOF of an unopened number is error 52.
  EXPECT_EQ(number_of(B::IsamBof, {I(9)}), 0);
  EXPECT_EQ(number_of(B::IsamBof, {I(7)}), 0);
  EXPECT_EQ(number_of(B::Lof, {I(7)}), 0);  // the regular file's size
  // None of the refused opens left a file behind; file 1 is still the one ISAM file.
  EXPECT_EQ(ctx.isam.files.size(), 1u);
  // A column of a record type cannot be indexed.
  ASSERT_EQ(open_table(3, "nest", "inner,k", 3), 0);
  EXPECT_EQ(error_of(B::IsamCreateindex, {I(3), S("i"), I(0), S("inner")}), 84);
  // The file number is cut to a whole number: 3.9 means file 3, where rounding would give 4, which
  // is not open yet.
  EXPECT_EQ(error_of(B::IsamCreateindex, {Value::r8(3.9), S("i"), I(0), S("K")}), 0);
  // A record type with a field of no fixed size opens but stores nothing.
  ASSERT_EQ(open_table(4, "loose", "a,b", 1), 0);
  // The type is accepted at OPEN, and the text field without a length is refused when a record is
  // to be stored.
  EXPECT_EQ(error_of(B::IsamInsert, {I(4), record_of({Value::i2(1), S("x")})}), 13);
}

}  // namespace
}  // namespace kqruntime::testing
