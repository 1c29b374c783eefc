// File built-ins by number, PRINT # through the print channel, and the file-system and
// environment built-ins.
#include <stdlib.h>

#include "kq-runtime/tests/file_fixture.h"

namespace kqruntime {
namespace {

using B = BuiltinId;
using testing::InScratchDirectory;
using testing::file_text;
using testing::write_file;
namespace fs = std::filesystem;
using FileBuiltins = InScratchDirectory;

Value S(std::string_view t) { return Value::str(t); }
Value I(std::int32_t v) { return Value::i4(v); }

// Each call is wrong in one more place than the last one passed, so the error shows which argument
// was looked at. A missing name or mode gives 13, a missing number or record length gives 5.
TEST_F(FileBuiltins, OpenChecksItsArgumentsInOrder) {
  write_file("d.txt", "data");
  EXPECT_EQ(error_of(B::OpenFile, {}), 13);
  EXPECT_EQ(error_of(B::OpenFile, {I(1), I(1), S("I"), I(0)}), 13);
  EXPECT_EQ(error_of(B::OpenFile, {S("d.txt")}), 5);
  EXPECT_EQ(error_of(B::OpenFile, {S("d.txt"), I(1)}), 13);
  EXPECT_EQ(error_of(B::OpenFile, {S("d.txt"), I(1), I(0)}), 13);
  EXPECT_EQ(error_of(B::OpenFile, {S("d.txt"), I(1), S("X"), I(0)}), 5);
  EXPECT_EQ(error_of(B::OpenFile, {S("d.txt"), I(1), S("  "), I(0)}), 5);
  EXPECT_EQ(error_of(B::OpenFile, {S("d.txt"), I(1), S("I")}), 5);
  // The mode word is matched without regard to case or to the blank and tab around it.
  EXPECT_EQ(open("d.txt", 1, " random\t", 0), 0);
  EXPECT_EQ(ctx.files.find(1)->mode(), FileMode::Random);
  EXPECT_EQ(ctx.files.find(1)->record_length(), 1u);  // 0 and negative lengths mean 1
  EXPECT_EQ(open("d.txt", 2, "Random", -5), 0);
  EXPECT_EQ(ctx.files.find(2)->record_length(), 1u);
  EXPECT_EQ(open("d.txt", 3, "input"), 0);
  EXPECT_EQ(ctx.files.find(3)->mode(), FileMode::Input);
  EXPECT_EQ(open("d.txt", 3, "input"), 55);
  // A number held by an ISAM table is as taken as one held by a regular file, and the refused open
  // must leave no channel behind.
  ctx.isam.files[9] = IsamFile{};
  EXPECT_EQ(open("d.txt", 9, "I"), 55);
  EXPECT_FALSE(ctx.files.contains(9));
}

// Regular files live in ctx.files and tables in ctx.isam.files, but a program sees one range of
// numbers. A change to one container's lookup must keep FREEFILE, CLOSE and OPEN looking at both.
TEST_F(FileBuiltins, NumbersAreOneSpaceWithTheIsamTables) {
  for (int n : {1, 2, 4}) ASSERT_EQ(open("f" + std::to_string(n), n, "O"), 0);
  // The lowest free number is the answer: 1, 2 and 4 are open, so 3; once the table holds 3, the
  // next gap is 5.
  EXPECT_EQ(number_of(B::Freefile), 3);
  IsamFile table;
  table.current_record = 42;
  table.at_end = 1;
  ctx.isam.files[3] = table;
  EXPECT_EQ(number_of(B::Freefile), 5);
  // For a table, EOF and LOC come from at_end and current_record, with no channel involved.
  EXPECT_EQ(number_of(B::Eof, {I(3)}), -1);
  EXPECT_EQ(number_of(B::Loc, {I(3)}), 42);
  EXPECT_EQ(error_of(B::SeekPosition, {I(3)}), 52);  // not a regular file
  EXPECT_EQ(error_of(B::CheckFileOpen, {I(3)}), 52);
  EXPECT_EQ(error_of(B::CloseFile, {I(3)}), 0);
  EXPECT_FALSE(ctx.isam.holds(3));
  EXPECT_EQ(error_of(B::CloseFile, {I(7)}), 0);  // open nowhere: no error
  EXPECT_EQ(error_of(B::CloseFile, {}), 5);
  ctx.isam.files[8] = IsamFile{};
  EXPECT_EQ(error_of(B::CloseAllFiles), 0);
  EXPECT_TRUE(ctx.files.empty());
  EXPECT_TRUE(ctx.isam.files.empty());
  // Both containers are empty at this point, so the loop alone fills every number from 1 to 32767
  // and leaves FREEFILE nothing to give.
  for (int n = 1; n <= 32767; ++n) ctx.isam.files[n] = IsamFile{};
  EXPECT_EQ(error_of(B::Freefile), 67);
}

TEST_F(FileBuiltins, EofLocSeekAndAttributes) {
  write_file("empty.txt", "");
  write_file("three.txt", "abc");
  write_file("hundred.dat", std::string(100, 'r'));
  ASSERT_EQ(open("empty.txt", 1, "I"), 0);
  EXPECT_EQ(number_of(B::Eof, {I(1)}), -1);
  EXPECT_EQ(number_of(B::Loc, {I(1)}), 0);
  ASSERT_EQ(open("three.txt", 2, "I"), 0);
  EXPECT_EQ(number_of(B::Eof, {I(2)}), 0);
  // Each fill_buf takes one byte, so three calls use up "abc": LOC is then 3 and EOF is true.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ctx.files.find(2)->fill_buf());
  EXPECT_EQ(number_of(B::Eof, {I(2)}), -1);
  EXPECT_EQ(number_of(B::Loc, {I(2)}), 3);
  EXPECT_EQ(error_of(B::Seek, {I(2), I(2)}), 0);  // the next byte read is byte 2
  EXPECT_EQ(*ctx.files.find(2)->fill_buf(), 'b');
  ctx.files.find(2)->after_comma = true;
  EXPECT_EQ(number_of(B::Eof, {I(2)}), 0);

  // 100 bytes in records of 10 make ten records. EOF stays 0 after record 9 and turns to -1 with
  // record 10; LOC then counts records while LOF still counts bytes.
  ASSERT_EQ(open("hundred.dat", 3, "R", 10), 0);
  FileChannel& r = *ctx.files.find(3);
  ASSERT_TRUE(r.get_record(9));
  EXPECT_EQ(number_of(B::Eof, {I(3)}), 0);
  ASSERT_TRUE(r.get_record(10));
  EXPECT_EQ(number_of(B::Eof, {I(3)}), -1);
  EXPECT_EQ(number_of(B::Loc, {I(3)}), 10);
  EXPECT_EQ(number_of(B::Lof, {I(3)}), 100);
  EXPECT_EQ(error_of(B::Seek, {I(3), I(0)}), 5);
  EXPECT_EQ(error_of(B::Seek, {I(99), I(0)}), 5);  // the position is checked first
  EXPECT_EQ(error_of(B::Seek, {I(99), I(1)}), 52);
  EXPECT_EQ(error_of(B::Seek, {I(3), I(5)}), 0);
  EXPECT_EQ(number_of(B::SeekPosition, {I(3)}), 5);

  ASSERT_EQ(open("hundred.dat", 4, "B"), 0);
  // Positions start at 1, so 100 is the last byte of the file and still readable, and 101 is the
  // first position past it.
  ctx.files.find(4)->position = 100;
  EXPECT_EQ(number_of(B::Eof, {I(4)}), 0);
  ctx.files.find(4)->position = 101;
  EXPECT_EQ(number_of(B::Eof, {I(4)}), -1);

  ASSERT_EQ(open("out.txt", 5, "A"), 0);
  EXPECT_EQ(number_of(B::Eof, {I(5)}), -1);
  EXPECT_EQ(number_of(B::FileAttr, {I(5), I(1)}), 8);
  EXPECT_EQ(number_of(B::FileAttr, {I(5), I(2)}), 0);
  // With the second argument missing, an open number gives 5 but an unopened one gives 52, so the
  // file number is looked up first.
  EXPECT_EQ(error_of(B::FileAttr, {I(5)}), 5);
  EXPECT_EQ(error_of(B::FileAttr, {I(6)}), 52);
  EXPECT_EQ(number_of(B::FileAttr, {I(4), I(1)}), 32);
  EXPECT_EQ(error_of(B::Eof, {I(6)}), 52);
  EXPECT_EQ(error_of(B::Lof, {I(6)}), 52);
  EXPECT_EQ(error_of(B::Loc, {}), 5);
  EXPECT_EQ(error_of(B::CheckFileOpen, {I(5)}), 0);
  EXPECT_EQ(error_of(B::CheckFileOpen, {}), 5);
}

TEST_F(FileBuiltins, PrintToFilesAndThePrinterColumn) {
  // The same file is open twice, for output as 3 and for input as 4, so that one name serves both
  // the refused and the accepted print.
  ASSERT_EQ(open("p.txt", 3, "O"), 0);
  ASSERT_EQ(open("p.txt", 4, "I"), 0);
  EXPECT_EQ(error_of(B::SelectPrintChannel, {I(5)}), 52);
  // Selecting a channel only asks that the number is open. Whether it can be written is found out
  // by the first PRINT, which answers 54.
  EXPECT_EQ(error_of(B::SelectPrintChannel, {I(4)}), 0);
  EXPECT_EQ(error_of(B::PrintItem, {S("x")}), 54);  // opened for input
  ASSERT_EQ(error_of(B::SelectPrintChannel, {I(3)}), 0);
  EXPECT_EQ(error_of(B::PrintItem, {S("")}), 0);
  // Two bytes but one character: the column advances by 1. The comma then adds 13 blanks to reach
  // column 14, which is what the file text below shows.
  EXPECT_EQ(error_of(B::PrintItem, {S("\xC3\xA9")}), 0);
  EXPECT_EQ(ctx.print.column, 1u);
  EXPECT_EQ(error_of(B::PrintComma), 0);
  EXPECT_EQ(error_of(B::PrintItem, {Value::i2(7)}), 0);
  EXPECT_EQ(error_of(B::PrintNewline), 0);
  // WRITE # puts text in quotes with an inner quote doubled, separates items with commas and ends
  // the line itself, so the column is 0 again.
  EXPECT_EQ(error_of(B::WriteItems, {S("a\"b"), Value::r8(1.5)}), 0);
  EXPECT_EQ(ctx.print.column, 0u);
  EXPECT_EQ(error_of(B::CloseFile, {I(3)}), 0);
  EXPECT_EQ(ctx.print.channel, PrintChannel::File);  // CLOSE does not touch the channel
  EXPECT_EQ(error_of(B::PrintItem, {S("x")}), 52);
  // The comma goes to column 14; LF ends every line.
  EXPECT_EQ(file_text("p.txt"), "\xC3\xA9" + std::string(13, ' ') + " 7 \n\"a\"\"b\",1.5\n");

  // PrinterColumn counts from 1 where ctx.print.column counts from 0: after "AB" it is 3. The
  // two-byte character again moves it by one only.
  ASSERT_EQ(error_of(B::SelectPrintChannel, {I(-2)}), 0);
  EXPECT_EQ(number_of(B::PrinterColumn), 1);
  ASSERT_EQ(error_of(B::PrintItem, {S("AB")}), 0);
  EXPECT_EQ(number_of(B::PrinterColumn), 3);
  ASSERT_EQ(error_of(B::PrintNewline), 0);
  EXPECT_EQ(number_of(B::PrinterColumn), 1);
  ASSERT_EQ(error_of(B::PrintItem, {S("\xC3\xA9")}), 0);
  EXPECT_EQ(number_of(B::PrinterColumn), 2);

  ASSERT_EQ(open("q.txt", 1, "O"), 0);
  ASSERT_EQ(error_of(B::SelectPrintChannel, {I(1)}), 0);
  ctx.isam.files[2] = IsamFile{};
  // Unlike CLOSE of a single number, the reset also sends printing back to the screen; unlike
  // CloseAllFiles, it passes over the tables.
  EXPECT_EQ(error_of(B::ResetFiles), 0);
  EXPECT_TRUE(ctx.files.empty());
  EXPECT_TRUE(ctx.isam.holds(2));  // the reset leaves ISAM tables open
  EXPECT_EQ(ctx.print.channel, PrintChannel::Screen);
}

using FileSystemBuiltins = InScratchDirectory;

TEST_F(FileSystemBuiltins, DirWalksASnapshotOfTheListing) {
  for (const char* f : {"a.bas", "B.Bas", "c.txt"}) write_file(f, "");
  EXPECT_EQ(text_of(B::Dir, {S("")}), "");  // before any pattern
  // Matching ignores case but the order goes by bytes: "B" (0x42) comes before "a" (0x61), so
  // B.Bas is first and a.bas second.
  EXPECT_EQ(text_of(B::Dir, {S("*.BAS")}), "B.Bas");
  write_file("d.bas", "");  // not in the snapshot
  // A backslash separates directories as a slash does. The failed call must not replace the
  // running listing, which the next line continues.
  EXPECT_EQ(error_of(B::Dir, {S("missing\\*")}), 76);
  EXPECT_EQ(text_of(B::Dir, {S("")}), "a.bas");  // the listing from before goes on
  EXPECT_EQ(text_of(B::Dir, {S("")}), "");
  // Asking again after the end keeps answering with the empty text rather than an error.
  EXPECT_EQ(text_of(B::Dir, {S("")}), "");
  EXPECT_EQ(text_of(B::Dir, {S("*.none")}), "");
  EXPECT_EQ(error_of(B::Dir, {}), 13);
  EXPECT_EQ(error_of(B::Dir, {I(1)}), 13);
}

TEST_F(FileSystemBuiltins, FilesWritesNamesToTheScreen) {
  write_file("one", "");
  fs::create_directory("two");
  ASSERT_EQ(open("p.txt", 1, "O"), 0);
  ASSERT_EQ(error_of(B::SelectPrintChannel, {I(1)}), 0);  // FILES ignores the print channel
  EXPECT_EQ(error_of(B::Files), 0);
  EXPECT_EQ(error_of(B::Files, {S("*.none")}), 0);
  EXPECT_EQ(error_of(B::Files, {S("nodir/*")}), 76);
  EXPECT_EQ(error_of(B::Files, {I(3)}), 0);  // any non-text argument means "*"
  // Two listings, from the first and last calls: a pattern without matches adds nothing and is no
  // error, and the missing directory prints nothing before it fails. Directories appear among the
  // files, in name order.
  EXPECT_EQ(ctx.screen.render_text(), "one\np.txt\ntwo\none\np.txt\ntwo\n");
}

TEST_F(FileSystemBuiltins, KillNameAndDirectories) {
  // A file whose real name is "*.tmp" tells a literal KILL apart from one that expands patterns,
  // which would take a.tmp as well.
  write_file("*.tmp", "star");
  write_file("a.tmp", "a");
  EXPECT_EQ(error_of(B::Kill, {S("*.tmp")}), 0);  // exactly that name, no wildcard
  EXPECT_FALSE(fs::exists("*.tmp"));
  EXPECT_TRUE(fs::exists("a.tmp"));
  EXPECT_EQ(error_of(B::Kill, {S("*.tmp")}), 53);
  EXPECT_EQ(error_of(B::Kill, {S("nodir\\x")}), 76);
  EXPECT_EQ(error_of(B::Kill, {}), 13);
  // On POSIX, removing a file needs write permission on its directory, not on the file.
  fs::permissions("a.tmp", fs::perms::owner_read);
  EXPECT_EQ(error_of(B::Kill, {S("a.tmp")}), 0);  // read-only files go too

  write_file("old", "old");
  write_file("taken", "taken");
  // NAME never writes over an existing target. Both contents are read back to show that neither
  // file was touched.
  EXPECT_EQ(error_of(B::Name, {S("old"), S("taken")}), 58);
  EXPECT_EQ(file_text("old") + file_text("taken"), "oldtaken");
  EXPECT_EQ(error_of(B::Name, {S("missing"), S("x")}), 53);
  // A missing file in an existing directory gives 53; a missing directory on the way to it gives
  // 76. The target's directory is held to the same rule further down.
  EXPECT_EQ(error_of(B::Name, {S("nodir/missing"), S("x")}), 76);
  EXPECT_EQ(error_of(B::Name, {S("old"), I(1)}), 13);
  EXPECT_EQ(error_of(B::Name, {S("old"), S("new")}), 0);
  EXPECT_EQ(file_text("new"), "old");
  EXPECT_EQ(error_of(B::Name, {S("new"), S("nodir/x")}), 76);

  EXPECT_EQ(error_of(B::Mkdir, {S("d")}), 0);
  EXPECT_EQ(error_of(B::Mkdir, {S("d")}), 58);
  EXPECT_EQ(error_of(B::Mkdir, {S("new")}), 58);
  EXPECT_EQ(error_of(B::Mkdir, {S("nodir\\d")}), 76);
  EXPECT_EQ(error_of(B::Name, {S("d"), S("e")}), 0);  // directories rename too
  write_file("e/inside", "");
  // RMDIR takes empty directories only, so e must lose its file before the last call can succeed.
  EXPECT_EQ(error_of(B::Rmdir, {S("e")}), 57);
  EXPECT_EQ(error_of(B::Rmdir, {S("missing")}), 76);
  EXPECT_EQ(error_of(B::Rmdir, {S("new")}), 76);  // a file
  EXPECT_EQ(error_of(B::Chdir, {S("missing")}), 76);
  const std::string before = text_of(B::Curdir);
  EXPECT_EQ(error_of(B::Chdir, {S("e")}), 0);
  EXPECT_EQ(text_of(B::Curdir), before + "/e");
  // The names that follow are relative to the scratch directory, so the test has to step back out
  // of e first.
  EXPECT_EQ(error_of(B::Chdir, {S("..")}), 0);
  EXPECT_EQ(error_of(B::Kill, {S("e\\inside")}), 0);
  EXPECT_EQ(error_of(B::Rmdir, {S("e")}), 0);
}

// A name with a NUL names nothing: each built-in answers it as a missing name, and nothing happens
// to what the text before the NUL names.
TEST_F(FileSystemBuiltins, NamesWithANulNameNothing) {
  // fl and dd exist under the text before the NUL. A built-in that handed its name on as a C
  // string would reach them, and the checks in the loop would see the damage.
  write_file("fl", "keep");
  fs::create_directory("dd");
  // The NUL is added as a single character because a C string literal converted to a view would
  // end at it.
  const auto nul = [](std::string_view before, std::string_view after = "") {
    return S(std::string(before) + '\0' + std::string(after));
  };
  const std::string before = text_of(B::Curdir);
  struct Case {
    const char* what;
    B id;
    std::vector<Value> args;
    std::uint16_t error;
  };
  const Case cases[] = {
      {"OPEN for input", B::OpenFile, {nul("fl", "zz"), I(1), S("I"), I(0)}, 53},
      {"OPEN for output", B::OpenFile, {nul("fl", "zz"), I(1), S("O"), I(0)}, 53},
      {"OPEN for append", B::OpenFile, {nul("fl"), I(1), S("A"), I(0)}, 53},
      {"OPEN in a directory", B::OpenFile, {nul("dd", "x/new"), I(1), S("B"), I(0)}, 76},
      {"KILL", B::Kill, {nul("fl", "zz")}, 53},
      {"NAME from", B::Name, {nul("fl", "zz"), S("g")}, 53},
      {"NAME to", B::Name, {S("fl"), nul("g", "zz")}, 53},
      {"MKDIR", B::Mkdir, {nul("nd", "zz")}, 53},
      {"RMDIR", B::Rmdir, {nul("dd", "zz")}, 76},
      {"CHDIR", B::Chdir, {nul("dd", "zz")}, 76},
      {"FILES", B::Files, {nul("dd", "zz/*")}, 76},
      {"DIR$", B::Dir, {nul("dd", "zz/*")}, 76},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.id, c.args), c.error) << c.what;
    // Unchanged contents rule out an OPEN for output that emptied fl, as well as a KILL or NAME
    // that reached it.
    EXPECT_EQ(file_text("fl"), "keep") << c.what;
    EXPECT_TRUE(fs::is_directory("dd")) << c.what;
    // g would be left by a NAME that cut its target short, nd by such a MKDIR.
    EXPECT_FALSE(fs::exists("g") || fs::exists("nd")) << c.what;
    EXPECT_EQ(text_of(B::Curdir), before) << c.what;
    EXPECT_FALSE(ctx.files.contains(1)) << c.what;
  }
  EXPECT_EQ(text_of(B::Dir, {S("")}), "");  // no listing was made
}

TEST_F(FileSystemBuiltins, EnvironmentReadAndWritten) {
  // The first equals sign ends the name, and later ones belong to the value.
  EXPECT_EQ(error_of(B::EnvironSet, {S("KQ_TEST_A=B=C")}), 0);
  EXPECT_EQ(text_of(B::EnvironGet, {S("KQ_TEST_A")}), "B=C");
  EXPECT_EQ(error_of(B::EnvironSet, {S("KQ_TEST_A=")}), 0);  // an empty value removes it
  EXPECT_EQ(::getenv("KQ_TEST_A"), nullptr);
  EXPECT_EQ(text_of(B::EnvironGet, {S("KQ_TEST_A")}), "");
  EXPECT_EQ(error_of(B::EnvironSet, {S("=x")}), 5);
  EXPECT_EQ(error_of(B::EnvironSet, {S("noequals")}), 5);
  // The length 6 keeps the whole text, NUL included. Without it the text would end at "KQ" and
  // fail merely for having no equals sign.
  EXPECT_EQ(error_of(B::EnvironSet, {S(std::string("KQ\0X=1", 6))}), 5);
  EXPECT_EQ(error_of(B::EnvironSet, {I(1)}), 13);
  EXPECT_EQ(error_of(B::EnvironSet, {S(" KQ_TEST_B = x ")}), 0);  // nothing trimmed
  EXPECT_EQ(text_of(B::EnvironGet, {S(" KQ_TEST_B ")}), " x ");
  ::setenv("KQ_TEST_BAD", "\xFF", 1);
  // The byte 0xFF never occurs in UTF-8. The variable is set, yet it reads as empty text and not
  // as an error.
  EXPECT_EQ(text_of(B::EnvironGet, {S("KQ_TEST_BAD")}), "");
  EXPECT_EQ(text_of(B::EnvironGet, {S("")}), "");

  // By number: the entries sorted by name bytes, from 1.
  ::setenv("\x01KQ_FIRST", "1", 1);
  // Byte 0x01 sorts ahead of letters and other printable characters, which makes this entry number
  // 1 whatever else the environment holds. By number the answer is the whole "name=value" entry,
  // by name only the value.
  EXPECT_EQ(text_of(B::EnvironGet, {I(1)}), "\x01KQ_FIRST=1");
  // The fraction is dropped, not rounded: 1.9 still means entry 1.
  EXPECT_EQ(text_of(B::EnvironGet, {Value::r8(1.9)}), "\x01KQ_FIRST=1");
  EXPECT_EQ(error_of(B::EnvironGet, {I(0)}), 5);
  EXPECT_EQ(error_of(B::EnvironGet, {}), 5);
  // A number past the last entry gives empty text, whereas 0 is an error, so a program can count
  // up until it gets nothing.
  EXPECT_EQ(text_of(B::EnvironGet, {I(1000000)}), "");
  ::unsetenv("\x01KQ_FIRST");
  ::unsetenv("KQ_TEST_BAD");
  ::unsetenv(" KQ_TEST_B ");
}

}  // namespace
}  // namespace kqruntime
