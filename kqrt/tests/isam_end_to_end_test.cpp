// ISAM tables through the real executable: a table created, indexed and searched, found again by
// the next run; RUN with a transaction open; a writer killed again and again, whose acknowledged
// rows must all be there.
#include <signal.h>

#include <random>
#include <thread>

#include "kqrt/tests/executable_fixture.h"
#include "vexd/db.h"
#include "vexd/endian.h"
#include "vexd/tree_store/page_store/cached_file.h"

namespace {

using kqrt_testing::Executable;
using kqrt_testing::file_text;
using kqrt_testing::Ran;
namespace fs = std::filesystem;

// The record type and the OPEN of table "items" as file #1.
const std::string kHead = R"(.type Item
  Id Lng
  Name FixedStr(6)
.end
.global r Udt(Item)
.global n Lng
)";
// Leaves table "items" open as file number 1, which insert, kPrintCurrent and kPrintCount rely on.
// The file name is relative, so programs started in the same folder share one database.
const std::string kOpen = R"(  PushStr "shop.vx"
  PushInt 1
  PushStr "items"
  PushStr "Id,Name"
  PushInt 0
  CallBuiltin IsamOpen 5
)";

// Fills the global r from kHead and inserts it; the next call overwrites r, so one variable serves
// for many rows. The name goes unescaped into a quoted literal and must hold no quote or
// backslash.
std::string insert(int id, const std::string& name) {
  return "  LoadGlobal r\n  PushLng " + std::to_string(id) + "\n  StoreField 0\n  LoadGlobal r\n  PushStr \"" + name +
         "\"\n  StoreField 1\n  PushInt 1\n  LoadGlobal r\n  CallBuiltin IsamInsert 2\n";
}

// PRINT r.Id; r.Name of the current record.
const std::string kPrintCurrent = R"(  PushInt 1
  LoadGlobal r
  CallBuiltin IsamRetrieve 2
  LoadGlobal r
  LoadField 0
  CallBuiltin PrintItem 1
  LoadGlobal r
  LoadField 1
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
)";
const std::string kPrintCount = "  PushInt 1\n  CallBuiltin Lof 1\n  CallBuiltin PrintItem 1\n  CallBuiltin PrintNewline 0\n";

// A failed ASSERT leaves this function, not the calling test. The temporary stream closes at the
// end of its statement, so the image is on disk before a program starts.
void write_image(const fs::path& path, const std::string& source) {
  auto image = kqasm::assemble(source);
  ASSERT_TRUE(image) << kqasm::format_error(image.error());
  const auto& bytes = image.value();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

TEST_F(Executable, IsamTableCreatedIndexedAndFoundAgain) {
  // The rows go in as 3, 1, 2, so insertion order differs from name order. The index is created as
  // ByName on "name" and selected as "byname", so index and column names must match regardless of
  // case.
  const std::string create = bundle(kHead + ".proc main\n  Stmt 1\n" + kOpen + insert(3, "c") + insert(1, "a") +
                                        insert(2, "b") + R"(  Stmt 2
  PushInt 1
  PushStr "ByName"
  PushInt 0
  PushStr "name"
  CallBuiltin IsamCreateindex 4
  PushInt 1
  PushStr "byname"
  CallBuiltin IsamSetindex 2
  PushInt 1
  PushStr "b"
  CallBuiltin IsamSeekEq 2
)" + kPrintCurrent + "  End\n.end\n",
                                    "create");
  Ran r = run(create);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, " 2 b     \n");
  EXPECT_EQ(r.err, "");

  // By name the last row is 3, "c", while the last one inserted was 2, so the move has to follow
  // the index. IsamGetindex gives the spelling used at creation. IsamSetindex with the file number
  // alone selects the NULL index, on which the seek fails with error 87.
  const std::string read = bundle(kHead + ".proc main\n  Stmt 1\n" + kOpen + kPrintCount + R"(  PushInt 1
  PushStr "BYNAME"
  CallBuiltin IsamSetindex 2
  PushInt 1
  CallBuiltin IsamMoveLast 1
)" + kPrintCurrent + R"(  PushInt 1
  CallBuiltin IsamGetindex 1
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 7
  PushInt 1
  CallBuiltin IsamSetindex 1
  PushInt 1
  PushStr "a"
  CallBuiltin IsamSeekEq 2
  End
.end
)",
                                  "read");
  r = run(read);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, " 3 \n 3 c     \nByName\n");
  EXPECT_EQ(r.err, "main.bas:7:0: Runtime error 87: ISAM - Invalid operation on NULL index in line 7\n");
}

TEST_F(Executable, IsamRunDropsAnOpenTransaction) {
  write_image(dir.path() / "next.kqc", kHead + ".proc main\n  Stmt 1\n" + kOpen + kPrintCount + "  End\n.end\n");
  // Row 1 is inserted before the transaction and stays; row 2 is inside it and must go. The count
  // printed here before RUN is absent from the expected output, which holds the next program's
  // screen.
  const std::string first = bundle(kHead + ".proc main\n  Stmt 1\n" + kOpen + insert(1, "a") +
                                       "  CallBuiltin IsamBegintrans 0\n" + insert(2, "b") + kPrintCount +
                                       "  PushStr \"next\"\n  Run 2\n.end\n",
                                   "first");
  const Ran r = run(first);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The next program opens the file again (it was closed and unlocked) and sees one record.
  EXPECT_EQ(r.out, " 1 \n");
  // The same with the end of the run instead of RUN.
  const std::string ends = bundle(kHead + ".proc main\n  Stmt 1\n" + kOpen + "  CallBuiltin IsamBegintrans 0\n" +
                                      insert(5, "e") + "  End\n.end\n",
                                  "ends");
  EXPECT_EQ(run(ends).exit_code, 0);
  EXPECT_EQ(run(bundle(kHead + ".proc main\n  Stmt 1\n" + kOpen + kPrintCount + "  End\n.end\n", "count")).out,
            " 1 \n");
}

// The rows of "items" by record id, read through the engine (the file's owner is dead).
std::map<std::uint64_t, std::int32_t> stored_ids(const std::string& path) {
  std::map<std::uint64_t, std::int32_t> out;
  auto backend = vexd::FileBackend::open(path);
  EXPECT_TRUE(backend.ok());
  if (!backend.ok()) return out;
  auto db = vexd::Database::open(std::move(*backend));
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return out;
  auto txn = (*db)->begin_write();
  EXPECT_TRUE(txn.ok());
  {
    auto records = (*txn)->open_table_record("satz/items");
    EXPECT_TRUE(records.ok());
    auto range = records->range(vexd::RangeBound::unbounded(), vexd::RangeBound::unbounded());
    EXPECT_TRUE(range.ok());
    for (;;) {
      auto e = range->next(vexd::CursorSide::Front);
      EXPECT_TRUE(e.ok());
      if (!e.ok() || !*e) break;
      // The key is the 8-byte record id. The value starts with Id, the first field of Item, as
      // four bytes; the cast restores its sign.
      out[vexd::load_u64((*e)->key().data())] = static_cast<std::int32_t>(vexd::load_u32((*e)->value().data()));
    }
  }
  EXPECT_TRUE((*txn)->abort().ok());
  return out;
}

TEST_F(Executable, IsamAcknowledgedRowsSurviveSigkill) {
  // Forever: n = LOF + 1; BEGINTRANS; INSERT; COMMITTRANS; then the acknowledgement, appended
  // to a sequential file that is closed again at once.
  const std::string writer = bundle(kHead + ".proc main\n  Stmt 1\n" + kOpen + R"(again:
  Stmt 2
  PushInt 1
  CallBuiltin Lof 1
  PushLng 1
  AddI4
  StoreGlobal n
  LoadGlobal r
  LoadGlobal n
  StoreField 0
  CallBuiltin IsamBegintrans 0
  PushInt 1
  LoadGlobal r
  CallBuiltin IsamInsert 2
  CallBuiltin IsamCommittrans 0
  PushStr "ack.txt"
  PushInt 2
  PushStr "A"
  PushInt 0
  CallBuiltin OpenFile 4
  PushInt 2
  CallBuiltin SelectPrintChannel 1
  LoadGlobal n
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  PushInt 2
  CallBuiltin CloseFile 1
  Jump again
.end
)",
                                    "writer");
  std::mt19937 rng(1717);
  const std::string db = (dir.path() / "shop.vx").string();
  std::size_t acknowledged = 0;
  // The rounds share one database and one ack.txt: each new writer takes LOF + 1 and so goes on
  // after the last committed row.
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
      const int null = ::open("/dev/null", O_RDWR);
      const int err = ::open("writer.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err < 0 ? null : err, 2);
      ::execl(writer.c_str(), writer.c_str(), static_cast<char*>(nullptr));
      ::_exit(121);
    }
    // The kill comes 150 to 399 ms after the fork. The fixed seed repeats these delays, but not
    // the exact instruction that the kill hits.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 250));
    // kill also succeeds on a child that has ended but has not been waited for, so a writer that
    // failed early is noticed by WIFSIGNALED below, not here.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own in round " << round << ": " << status << ", "
                                     << file_text(dir.path() / "writer.err");
    const auto rows = stored_ids(db);
    std::istringstream acks(file_text(dir.path() / "ack.txt"));
    std::int64_t id = 0;
    // ack.txt is read from its start in every round, so the count must start again too.
    acknowledged = 0;
    while (acks >> id) {
      ++acknowledged;
      const auto it = rows.find(static_cast<std::uint64_t>(id));
      ASSERT_NE(it, rows.end()) << "acknowledged row " << id << " lost in round " << round;
      EXPECT_EQ(it->second, id);
    }
    // No gaps: every committed row was written by one whole transaction.
    if (!rows.empty()) {
      // Record ids count from 1: rows 1 to 5 give 5 and 5, but with row 3 lost the greatest id is
      // 5 and the size 4.
      EXPECT_EQ(rows.rbegin()->first, rows.size());
    }
    // There may be more rows than acknowledgements, as the kill can fall between the commit and
    // the line in ack.txt.
    EXPECT_GE(rows.size(), acknowledged);
  }
  // Without one acknowledged row the loop above would have compared nothing and the test would
  // pass emptily.
  EXPECT_GT(acknowledged, 0u);
}

}  // namespace
