// Keyboard INPUT from piped standard input, and sequential, random and binary files, directory
// listings and the environment, through the real executable.
#include <chrono>
#include <thread>

#include "kqrt/tests/executable_fixture.h"

namespace {

using kqrt_testing::Executable;
using kqrt_testing::file_text;
using kqrt_testing::Ran;
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so a child started afterwards sees the
// whole file.
void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Little-endian UTF-32 of a text of code points.
std::string utf32(std::u32string_view text) {
  // Each code point becomes four bytes, lowest first: U+20AC gives AC 20 00 00.
  std::string out;
  for (char32_t c : text)
    for (int k = 0; k < 4; ++k) out += static_cast<char>((c >> (8 * k)) & 0xFF);
  return out;
}

TEST_F(Executable, InputFromPipedStandardInput) {
  // The first Input wants a string and an integer after its own prompt. The second has no prompt
  // text and shows just the question mark.
  const std::string exe = bundle(R"(.global name Str
.global age Int
.proc main
  Stmt 1
  MakeRefGlobal name
  MakeRefGlobal age
  Input 2 false "Name, age" true
  Stmt 2
  LoadGlobal name
  CallBuiltin PrintItem 1
  LoadGlobal age
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 3
  MakeRefGlobal age
  Input 1 false none true
  End
.end)");
  // The first line has one value for two variables, and the second has x where a number is needed.
  // Both are refused as a whole and asked for again. In the third, the quotes keep the comma
  // inside the name.
  const Ran r = run(exe, {}, "Ann\nAnn, x\n\"Ann, B.\", 41\n");
  EXPECT_EQ(r.exit_code, 2);
  // Each piped line is echoed behind its prompt. The last prompt stays unanswered because no input
  // is left for statement 3, which then fails with error 62.
  EXPECT_EQ(r.out,
            "Name, age? Ann\nRedo from start\nName, age? Ann, x\nRedo from start\n"
            "Name, age? \"Ann, B.\", 41\nAnn, B. 41 \n? \n");
  EXPECT_EQ(r.err, "main.bas:3:0: Runtime error 62: Input past end of file in line 3\n");
}

TEST_F(Executable, SequentialFilesWrittenAndReadBack) {
  // The text holds three kinds of line end, CR LF, CR alone and LF alone, and a last line with
  // none.
  write_file(dir.path() / "mixed.txt", "one\r\ntwo\rthree\nfour");
  // Statement 1 writes three lines in different ways, statement 2 reads them back, and the loop
  // reads the mixed file until Eof. The channel is selected again before each output statement,
  // and -1 returns to the screen before anything is shown.
  const std::string exe = bundle(R"(.global l Str
.global s Str
.global d Dbl
.global n Int
.global u Str
.proc main
  Stmt 1
  PushStr "seq.txt"
  PushInt 1
  PushStr "O"
  PushInt 0
  CallBuiltin OpenFile 4
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "alpha"
  CallBuiltin PrintItem 1
  PushInt 42
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "x,y"
  PushDbl 1.5
  PushInt -2
  CallBuiltin WriteItems 3
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "##.##"
  PushDbl 3.14159
  CallBuiltin PrintUsing 2
  CallBuiltin PrintNewline 0
  PushInt 1
  CallBuiltin CloseFile 1
  PushInt -1
  CallBuiltin SelectPrintChannel 1
  Stmt 2
  PushStr "seq.txt"
  PushInt 2
  PushStr "I"
  PushInt 0
  CallBuiltin OpenFile 4
  PushInt 2
  MakeRefGlobal l
  InputFile 1 true
  PushInt 2
  MakeRefGlobal s
  MakeRefGlobal d
  MakeRefGlobal n
  InputFile 3 false
  PushInt 2
  MakeRefGlobal u
  InputFile 1 true
  LoadGlobal l
  CallBuiltin PrintItem 1
  PushStr "|"
  CallBuiltin PrintItem 1
  LoadGlobal s
  CallBuiltin PrintItem 1
  PushStr "|"
  CallBuiltin PrintItem 1
  LoadGlobal d
  CallBuiltin PrintItem 1
  LoadGlobal n
  CallBuiltin PrintItem 1
  LoadGlobal u
  CallBuiltin PrintItem 1
  PushInt 2
  CallBuiltin Eof 1
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 3
  PushStr "mixed.txt"
  PushInt 3
  PushStr "I"
  PushInt 0
  CallBuiltin OpenFile 4
loop:
  Stmt 4
  PushInt 3
  CallBuiltin Eof 1
  JumpIfTrue done
  PushInt 3
  MakeRefGlobal l
  InputFile 1 true
  LoadGlobal l
  CallBuiltin PrintItem 1
  PushStr "|"
  CallBuiltin PrintItem 1
  Jump loop
done:
  Stmt 5
  End
.end)");
  const Ran r = run(exe);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // PrintItem puts blanks around 42, while WriteItems quotes the string and separates by commas
  // without blanks. "##.##" gives five columns, so 3.14159 is rounded to 3.14 with a blank in
  // front.
  EXPECT_EQ(file_text(dir.path() / "seq.txt"), "alpha 42 \n\"x,y\",1.5,-2\n 3.14\n");
  // The quoted comma stays within one value on reading. After the third line Eof is -1, which
  // prints right behind 3.14 as it has no sign blank. CR LF counts as one line end, and "four" is
  // read although nothing ends it.
  EXPECT_EQ(r.out, "alpha 42 |x,y| 1.5 -2  3.14-1 \none|two|three|four|\n");
}

TEST_F(Executable, RandomRecordsWithFieldLsetRsetPutAndGet) {
  // A character takes four bytes in the file, so the fields of 4 and 2 characters fill the record
  // length of 24 exactly. LsetRset aligns left with false and right with true; GetPut writes with
  // true and reads with false. Record 2 is written before record 1.
  const std::string exe = bundle(R"(.global a Str
.global b Str
.proc main
  Stmt 1
  PushStr "rec.dat"
  PushInt 1
  PushStr "random"
  PushInt 24
  CallBuiltin OpenFile 4
  PushInt 1
  PushInt 4
  MakeRefGlobal a
  PushInt 2
  MakeRefGlobal b
  Field 2
  Stmt 2
  MakeRefGlobal a
  PushStr "H\u{E9}"
  LsetRset false
  MakeRefGlobal b
  PushStr "z"
  LsetRset true
  PushInt 1
  PushInt 2
  GetPut true true 0 0
  Stmt 3
  MakeRefGlobal a
  PushStr "ABCDEFG"
  LsetRset false
  MakeRefGlobal b
  PushStr "\u{20AC}"
  LsetRset true
  PushInt 1
  PushInt 1
  GetPut true true 0 0
  Stmt 4
  PushInt 1
  PushInt 2
  GetPut false true 0 0
  LoadGlobal a
  CallBuiltin PrintItem 1
  PushStr "|"
  CallBuiltin PrintItem 1
  LoadGlobal b
  CallBuiltin PrintItem 1
  PushStr "|"
  CallBuiltin PrintItem 1
  PushInt 1
  CallBuiltin Loc 1
  CallBuiltin PrintItem 1
  PushInt 1
  CallBuiltin Lof 1
  CallBuiltin PrintItem 1
  End
.end)");
  const Ran r = run(exe);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Reading record 2 refills both field variables, which held record 1's text until then. Loc
  // gives the record last used, 2, and Lof counts bytes: 2 * 24 = 48.
  EXPECT_EQ(r.out, "H\xC3\xA9  | z| 2  48 \n");
  // "ABCDEFG" is cut to the field's 4 characters, and the euro sign is padded on the left to 2.
  // Record 1 comes first in the file although it was written second.
  EXPECT_EQ(file_text(dir.path() / "rec.dat"), utf32(U"ABCD \u20AC") + utf32(U"H\u00E9   z"));
}

TEST_F(Executable, BinaryGetPastTheEndAndFilesClosedAfterAnError) {
  write_file(dir.path() / "bin.dat", "abc");
  // 16961 is 0x4241, stored low byte first as 41 42, so it overwrites the first two bytes with
  // "AB". The long read at position 2 needs four bytes, but only "Bc" remains.
  const std::string exe = bundle(R"(.global i Int
.global l Lng
.proc main
  Stmt 1
  PushStr "bin.dat"
  PushInt 1
  PushStr "B"
  PushInt 0
  CallBuiltin OpenFile 4
  PushStr "log.txt"
  PushInt 2
  PushStr "O"
  PushInt 0
  CallBuiltin OpenFile 4
  PushInt 2
  CallBuiltin SelectPrintChannel 1
  PushStr "written before the error"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  PushInt 16961
  StoreGlobal i
  PushInt 1
  PushInt 1
  MakeRefGlobal i
  GetPut true true 1 0
  Stmt 2
  PushInt 1
  PushInt 2
  MakeRefGlobal l
  GetPut false true 2 0
  End
.end)");
  const Ran r = run(exe);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "main.bas:2:0: Runtime error 62: Input past end of file in line 2\n");
  // The put before the error is kept, and the byte behind it is unchanged.
  EXPECT_EQ(file_text(dir.path() / "bin.dat"), "ABc");
  // Neither CloseFile nor End was reached, yet the line is in the file.
  EXPECT_EQ(file_text(dir.path() / "log.txt"), "written before the error\n");
}

TEST_F(Executable, RunClosesEveryFileWithWhatWasWritten) {
  // The program leaves number 1 open on purpose when it hands over with Run. Only the chaining
  // itself can close the file.
  const std::string exe = bundle(R"(.proc main
  Stmt 1
  PushStr "chain.txt"
  PushInt 1
  PushStr "O"
  PushInt 0
  CallBuiltin OpenFile 4
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "left open by the first program"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 2
  PushStr "next"
  Run 2
.end)");
  // CheckFileOpen raises an error for a number that is not open, so error 52 is the wanted result
  // here.
  auto next = kqasm::assemble(R"(.proc main
  Stmt 1
  PushInt 1
  CallBuiltin CheckFileOpen 1
.end)");
  ASSERT_TRUE(next);
  // This program opens the same file under the same number 1, which needs the first program's file
  // to be closed and its line to be written.
  auto reader = kqasm::assemble(R"(.global l Str
.proc main
  Stmt 1
  PushStr "chain.txt"
  PushInt 1
  PushStr "I"
  PushInt 0
  CallBuiltin OpenFile 4
  PushInt 1
  MakeRefGlobal l
  InputFile 1 true
  LoadGlobal l
  CallBuiltin PrintItem 1
  End
.end)");
  ASSERT_TRUE(reader);
  // The next program finds number 1 closed, and the file holds the line.
  const auto write_image = [&](const std::vector<std::uint8_t>& image) {
    // The name stays the same and the contents are replaced, so one bundled executable chains to
    // two different programs in turn.
    std::ofstream(dir.path() / "next.kqc", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  };
  write_image(next.value());
  Ran r = run(exe);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "main.bas:1:0: Runtime error 52: Bad file name or number in line 1\n");
  write_image(reader.value());
  // The first program runs again and opens chain.txt for output, so the file is written anew.
  r = run(exe);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "left open by the first program\n");
}

TEST_F(Executable, OpenOfAMissingFileAndInAMissingDirectory) {
  // The path is pasted into an assembler string as it is, so a backslash in it must already be
  // escaped for the assembler.
  const auto program = [](const char* path) {
    return std::string(".proc main\n  Stmt 1\n  PushStr \"") + path +
           "\"\n  PushInt 1\n  PushStr \"I\"\n  PushInt 0\n  CallBuiltin OpenFile 4\n  End\n.end";
  };
  Ran r = run(bundle(program("missing.txt"), "missing"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "main.bas:1:0: Runtime error 53: File not found in line 1\n");
  // Four backslashes here are two in the assembler text and one in the program's path. It
  // separates directories even on this platform: the missing directory gives error 76, not the 53
  // of a missing file.
  r = run(bundle(program("nodir\\\\missing.txt"), "nodir"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "main.bas:1:0: Runtime error 76: Path not found in line 1\n");
}

TEST_F(Executable, DirOverMixedCaseNames) {
  // The names mix upper and lower case. gamma.txt and epsilon.basx must not match, the second
  // because the pattern has to cover the whole extension.
  for (const char* name : {"Beta.BAS", "alpha.bas", "gamma.txt", "Delta.Bas", "epsilon.basx"})
    write_file(dir.path() / name, "");
  // Dir with a pattern starts a listing, and with an empty string it gives the next name. An empty
  // result ends the loop and is tested before printing, so a listing without matches would print
  // nothing.
  const std::string exe = bundle(R"(.global name Str
.proc main
  Stmt 1
  PushStr "*.bas"
  CallBuiltin Dir 1
  StoreGlobal name
loop:
  Stmt 2
  LoadGlobal name
  PushStr ""
  CmpStr Eq
  JumpIfTrue done
  LoadGlobal name
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  PushStr ""
  CallBuiltin Dir 1
  StoreGlobal name
  Jump loop
done:
  End
.end)");
  const Ran r = run(exe);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Matching ignores case, but the order is by character code, which puts the capitals B and D
  // before a.
  EXPECT_EQ(r.out, "Beta.BAS\nDelta.Bas\nalpha.bas\n");
}

TEST_F(Executable, EnvironReachesEnvironAndShell) {
  // The entry is split at its first equals sign, so the value is "B=C". The file is still open
  // when the shell command reads it.
  const std::string exe = bundle(R"(.proc main
  Stmt 1
  PushStr "KQ_E2E_A=B=C"
  CallBuiltin EnvironSet 1
  PushStr "KQ_E2E_A"
  CallBuiltin EnvironGet 1
  CallBuiltin PrintItem 1
  Stmt 2
  PushStr "note.txt"
  PushInt 1
  PushStr "O"
  PushInt 0
  CallBuiltin OpenFile 4
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "from the program"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  PushStr "cat note.txt > copy.txt; echo \"$KQ_E2E_A\" >> copy.txt"
  CallBuiltin Shell 1
  End
.end)");
  const Ran r = run(exe);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "B=C\n");
  // The command saw what the program had written so far, and the changed environment.
  EXPECT_EQ(file_text(dir.path() / "copy.txt"), "from the program\nB=C\n");
}

// Every PRINT # reaches the file at once: a failed write is the error of that statement, whatever
// comes after it, and what was written to the other files is there.
TEST_F(Executable, AFailedWriteIsTheErrorOfItsStatement) {
  // Opening this device succeeds and each write to it fails for lack of space, which puts the
  // failure at the PRINT # and not at the open.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const auto program = [](std::string_view ending) {
    std::string s = ".proc main\n  Stmt 1\n";
    for (const char* path : {"kept.txt", "/dev/full"}) {
      // The leading slash picks the number: the device gets 1 and the ordinary file gets 2.
      s += std::string("  PushStr \"") + path + "\"\n  PushInt " + (path[0] == '/' ? "1" : "2") +
           "\n  PushStr \"O\"\n  PushInt 0\n  CallBuiltin OpenFile 4\n";
    }
    for (int line = 2; line <= 3; ++line)
      s += "  Stmt " + std::to_string(line) + "\n  SetErl " + std::to_string(line) + "\n  PushInt " + (line == 2 ? "2" : "1") +
           "\n  CallBuiltin SelectPrintChannel 1\n  PushStr \"a line\"\n  CallBuiltin PrintItem 1\n"
           "  CallBuiltin PrintNewline 0\n";
    s += "  PushInt -1\n  CallBuiltin SelectPrintChannel 1\n  Stmt 4\n";
    s += ending;
    return s + "\n.end";
  };
  struct Case {
    const char* name;
    const char* ending;
  };
  const Case cases[] = {
      {"end", "  End"},
      {"stop", "  StopInstr"},
      {"close", "  PushInt 1\n  CallBuiltin CloseFile 1\n  End"},
      {"system", "  SystemInstr"},
      {"return of the main code", "  RetProc"},
      {"end of the main code", ""},
      {"run", "  PushStr \"next\"\n  Run 2"},
  };
  for (const Case& c : cases) {
    const Ran r = run(bundle(program(c.ending), "full"));
    EXPECT_EQ(r.exit_code, 2) << c.name;
    EXPECT_EQ(r.err, "main.bas:3:0: Runtime error 57: Device I/O error in line 3\n") << c.name;
    EXPECT_EQ(file_text(dir.path() / "kept.txt"), "a line\n") << c.name;
    // The file is removed so that the next case has to create and fill it itself.
    fs::remove(dir.path() / "kept.txt");
  }

  // ON ERROR traps it with ERL the PRINT #'s line; RESUME NEXT goes on after it.
  const std::string trapped = program(R"(  PushStr "after"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  End
failed:
  Stmt 5
  PushInt -1
  CallBuiltin SelectPrintChannel 1
  LoadErr
  CallBuiltin PrintItem 1
  LoadErl
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  ResumeNext)");
  // The 9 is the length of the replaced text, two blanks, "Stmt 1" and the line end. The handler
  // must be set in statement 1, before the write that fails. A copy is changed because trapped is
  // const.
  const std::string with_handler =
      std::string(trapped).replace(trapped.find("  Stmt 1\n"), 9, "  Stmt 1\n  OnErrorGoto failed\n");
  const Ran r = run(bundle(with_handler, "trapped"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // ERR is 57 and ERL is 3, each with its sign blank and trailing blank. Then the program goes on
  // at statement 4.
  EXPECT_EQ(r.out, " 57  3 \nafter\n");
  EXPECT_EQ(file_text(dir.path() / "kept.txt"), "a line\n");
}

// PRINT #1, "a"; STR$(i%); i% * 2 in line 3, with i% = 5: the statement's items computed between
// them. Channel 1 is opened on `path`.
std::string computed_items_program(std::string_view path, std::string_view after) {
  return std::string(".global i Int\n.proc main\n  Stmt 1\n  PushStr \"") + std::string(path) + R"("
  PushInt 1
  PushStr "O"
  PushInt 0
  CallBuiltin OpenFile 4
  Stmt 2
  SetErl 2
  PushInt 5
  StoreGlobal i
  Stmt 3
  SetErl 3
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "a"
  CallBuiltin PrintItem 1
  LoadGlobal i
  CallBuiltin StrStr 1
  CallBuiltin PrintItem 1
  LoadGlobal i
  PushInt 2
  MulI2
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  PushInt -1
  CallBuiltin SelectPrintChannel 1
  Stmt 4
  SetErl 4
)" + std::string(after) + "\n.end";
}

// A statement whose items are computed between them fails as a whole in its own line when its
// write fails; trapped, RESUME NEXT goes on after it.
TEST_F(Executable, AFailedWriteOfComputedItemsIsTheErrorOfTheirStatement) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const Ran untrapped = run(bundle(computed_items_program("/dev/full", "  End"), "full"));
  EXPECT_EQ(untrapped.exit_code, 2);
  EXPECT_EQ(untrapped.err, "main.bas:3:0: Runtime error 57: Device I/O error in line 3\n");

  std::string trapped = computed_items_program("/dev/full", R"(  PushStr "after"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  End
failed:
  Stmt 5
  SetErl 5
  PushInt -1
  CallBuiltin SelectPrintChannel 1
  LoadErr
  CallBuiltin PrintItem 1
  LoadErl
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  ResumeNext)");
  // The handler is put in right after the first Stmt 1, whose text with its line end is 9
  // characters long.
  trapped.replace(trapped.find("  Stmt 1\n"), 9, "  Stmt 1\n  OnErrorGoto failed\n");
  const Ran r = run(bundle(trapped, "trapped"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The handler leaves the screen selected. If it resumed inside statement 3, the items still to
  // come would show up here, so "after" alone proves that the rest was skipped.
  EXPECT_EQ(r.out, " 57  3 \nafter\n");
}

// Two Append channels on one file, written statement by statement with computed items, hold the
// statements in the order they ran.
TEST_F(Executable, AppendChannelsKeepTheOrderOfTheirStatements) {
  std::string source = ".global i Int\n.proc main\n  Stmt 1\n";
  // Both numbers are opened in Append mode on the same file and stay open together.
  for (const char* n : {"1", "2"})
    source += std::string("  PushStr \"log.txt\"\n  PushInt ") + n + "\n  PushStr \"A\"\n  PushInt 0\n  CallBuiltin OpenFile 4\n";
  // The loop raises i to 1, 2 and 3 and writes one line per channel each time. The comparison
  // comes after the writing, so it ends once i is no longer below 3.
  source += R"(next:
  Stmt 2
  LoadGlobal i
  PushInt 1
  AddI2
  StoreGlobal i
  Stmt 3
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "a"
  CallBuiltin PrintItem 1
  LoadGlobal i
  CallBuiltin StrStr 1
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 4
  PushInt 2
  CallBuiltin SelectPrintChannel 1
  PushStr "b"
  CallBuiltin PrintItem 1
  LoadGlobal i
  PushInt 10
  MulI2
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 5
  LoadGlobal i
  PushInt 3
  CmpI2 Lt
  JumpIfTrue next
  End
.end)";
  const Ran r = run(bundle(source, "append"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Lines of the two channels alternate. If a channel held its text back until closing, the a
  // lines and b lines would stand in blocks. Only the b lines end in a blank, as StrStr adds none.
  EXPECT_EQ(file_text(dir.path() / "log.txt"), "a 1\nb 10 \na 2\nb 20 \na 3\nb 30 \n");
}

// A program killed right after a PRINT # statement, while it runs on in a loop, leaves that
// statement's bytes in the file, in either form of the interpreter.
TEST_F(Executable, AStatementsBytesSurviveAKillRightAfterIt) {
  // The jump to itself keeps the program from ending, so no closing at the end of a run can put
  // the bytes into the file.
  const std::string exe = bundle(computed_items_program("log.txt", "forever:\n  Stmt 5\n  Jump forever"), "spin");
  // 1 selects the plain form of the interpreter. The child is forked here because run() waits for
  // its program to end, which this one does not.
  for (const char* plain : {"0", "1"}) {
    // Without this the second round would find the first round's line and stop waiting at once.
    fs::remove(dir.path() / "log.txt");
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
      // Standard input is at its end from the start, and the output of the child is dropped.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("KQ_VM_PLAIN", plain, 1);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(121);
    }
    // The statement runs once, right after the start; the loop after it never ends.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A missing file reads as empty, so the wait covers the time before the file is opened too. It
    // ends at the first bytes seen or after 20 seconds; in the latter case the comparison below
    // fails instead of the test hanging.
    while (file_text(dir.path() / "log.txt").empty() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // SIGKILL cannot be caught, so the child gets no chance to write anything more. The call also
    // succeeds for a child that has exited but was not waited for, which is why the status is
    // checked as well.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the program ended on its own: " << status;
    // The wait ended at the first bytes, but the whole line is expected: the items of one
    // statement have to arrive together.
    EXPECT_EQ(file_text(dir.path() / "log.txt"), "a 5 10 \n") << "KQ_VM_PLAIN=" << plain;
  }
}

}  // namespace
