// Programs through the real executable: output, closing messages, exit codes, payload checks, RUN.
#include "kqrt/tests/executable_fixture.h"

namespace {

using kqrt_testing::Executable;
using kqrt_testing::Ran;
namespace fs = std::filesystem;

// Binary mode writes the bytes as they are. The temporary stream closes at the end of the
// statement, so the file is complete before a child is started.
void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(Executable, HelloWorldAndTheFinalScreen) {
  // PrintComma moves to the next print zone instead of writing a separator, so the number of
  // blanks in the expected text depends on the column reached before it.
  const std::string exe = bundle(R"(.proc main
  Stmt 1
  PushStr "Hello, world"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  PushInt 7
  CallBuiltin PrintItem 1
  PushStr "|"
  CallBuiltin PrintItem 1
  CallBuiltin PrintComma 0
  PushStr "zone"
  CallBuiltin PrintItem 1
  End
.end)");
  const Ran r = run(exe);
  EXPECT_EQ(r.exit_code, 0);
  // A non-negative number prints with a blank for its sign and one after it, so " 7 |" fills four
  // columns. Zones are 14 wide: the comma adds 10 blanks and "zone" starts in column 15.
  EXPECT_EQ(r.out, "Hello, world\n 7 |          zone\n");  // rows up to the last one written
  EXPECT_EQ(r.err, "");
  // The printer file appears only when something was printed to it, and this program writes to the
  // screen alone.
  EXPECT_FALSE(fs::exists(dir.path() / "LPT1.TXT"));
}

TEST_F(Executable, UnicodeCaseAndWidths) {
  // UCASE$ and LCASE$ with full mappings, and a wide character taking two cells of the screen.
  const std::string exe = bundle(R"(.proc main
  Stmt 1
  PushStr "stra\u{DF}e"
  CallBuiltin UcaseStr 1
  CallBuiltin PrintItem 1
  PushStr "|\u{6F22}|"
  CallBuiltin PrintItem 1
  PushStr "\u{130}X"
  CallBuiltin LcaseStr 1
  CallBuiltin PrintItem 1
  End
.end)");
  const Ran r = run(exe);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Both mappings can lengthen the text: U+00DF becomes SS, and U+0130 becomes i followed by the
  // combining dot U+0307. The wide character fills two cells but comes out once, with no blank
  // before the second bar.
  EXPECT_EQ(r.out, "STRASSE|\u6F22|i\u0307x\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Executable, PipedInputBecomesKeysAndItsEndIsAnError) {
  const char* source = R"(.proc main
  Stmt 1
  CallBuiltin Randomize 0
  Stmt 2
  PushStr "seeded"
  CallBuiltin PrintItem 1
  End
.end)";
  const std::string exe = bundle(source);
  // Randomize without an argument asks for a seed. The piped line answers it and is echoed after
  // the prompt as if typed.
  Ran r = run(exe, {}, "1\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Random Number Seed (-32768 to 32767)? 1\nseeded\n");
  r = run(exe, {}, "");
  EXPECT_EQ(r.exit_code, 2);
  // No Source instruction ran, so the last number of the position is 0. The file name is main.bas
  // because the program has no .source directive.
  EXPECT_EQ(r.err, "main.bas:1:0: Runtime error 62: Input past end of file in line 1\n");
  // The screen is still written after the error: the prompt stands there without an answer, and
  // "seeded" is missing because statement 2 was not reached.
  EXPECT_EQ(r.out, "Random Number Seed (-32768 to 32767)? \n");
}

// ERL is the line of the statement an error belongs to, also in a later statement of a line
// (after a SUB's line, and reached by a jump), with and without input waiting.
TEST_F(Executable, ErlOfALaterStatementOfALine) {
  // SetErl stands only before the first statement of a BASIC line. The second statements of 30 and
  // 100 have none, so the value set earlier must still hold for them, even though Sub1 set 500 and
  // the jump went through 600 in between.
  const std::string exe = bundle(R"(.proc main
  .local t Int
  .local x Int
  .local m Int
  SetErl 10
  Source "main.bas" 1
  Stmt 10
  OnErrorGoto handler
  SetErl 20
  Source "main.bas" 2
  Stmt 20
  Call Sub1 0
  SetErl 30
  Source "main.bas" 3
  Stmt 30
  PushInt 30
  StoreLocal t
  Source "main.bas" 3
  Stmt 30
  PushInt 1
  PushInt 0
  IDivI2
  StoreLocal x
  SetErl 40
  Source "main.bas" 4
  Stmt 40
  Jump l600
l100:
  SetErl 100
  Source "main.bas" 5
  Stmt 100
  PushInt 2
  StoreLocal m
  Source "main.bas" 5
  Stmt 100
  Resume0
  SetErl 110
  Source "main.bas" 6
  Stmt 110
  End
l600:
  SetErl 600
  Source "main.bas" 7
  Stmt 600
  Jump l100
handler:
  SetErl 900
  Source "main.bas" 8
  Stmt 900
  LoadErl
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Source "main.bas" 8
  Stmt 900
  ResumeNext
.end
.proc Sub1 kind 1
  SetErl 500
  Source "main.bas" 9
  Stmt 500
  RetProc
.end)");
  // The program reads no input, so neither an empty standard input nor an unread line may change
  // the result.
  for (const char* input : {"", "typed ahead\n"}) {
    const Ran r = run(exe, {}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, " 30 \n 100 \n") << "input: " << input;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Executable, DamagedPayloadsAreRefusedBeforeAnythingRuns) {
  auto image = kqasm::assemble(".proc main\n Stmt 1\n End\n.end");
  ASSERT_TRUE(image);
  auto runtime = kqbundle::read_file(KQRT_EXE);
  ASSERT_TRUE(runtime);
  const auto target = kqexport::native_target();

  std::vector<std::uint8_t> flipped = kqbundle::make_container(*runtime, image.value(), target);
  // The runtime's bytes come first in the container, so this index lies in the part added behind
  // them. Flipping one bit always changes the byte, and the checksum no longer matches.
  flipped[runtime->size() + 20] ^= 0x01;
  std::string error;
  const std::string flipped_exe = (dir.path() / "flipped").string();
  ASSERT_TRUE(kqbundle::write_executable(flipped_exe, flipped, &error)) << error;
  Ran r = run(flipped_exe);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Ladefehler: Nutzlast-Prüfsumme stimmt nicht\n");

  std::vector<std::uint8_t> v5 = image.value();
  // The byte at offset 4 of an image carries the format version. It is changed before the
  // container is made, so the checksum fits the altered image and the loader gets as far as the
  // version check.
  v5[4] = 5;
  const std::string v5_exe = (dir.path() / "v5").string();
  ASSERT_TRUE(kqbundle::write_executable(v5_exe, kqbundle::make_container(*runtime, v5, target), &error));
  r = run(v5_exe);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Ladefehler: Eingebettetes Programm nicht ladbar: Unbekannte .kqc-Formatversion 5 (unterstützt: 4)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Executable, RunChainingTargets) {
  // Run 2 takes a program name from the stack, while the last part of this test uses Run 1 with a
  // line number.
  const std::string exe = bundle(".proc main\n PushStr \"prog\"\n Run 2\n.end");
  // Only PROG.kqc: it runs. Found case-insensitively, in the executable's directory.
  auto next = kqasm::assemble(R"(.proc main
  Stmt 1
  PushStr "second"
  CallBuiltin PrintItem 1
  End
.end)");
  ASSERT_TRUE(next);
  write_file(dir.path() / "PROG.kqc", next.value());
  // The running executable is called prog too, yet the search picks the .kqc file.
  Ran r = run(exe);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "second\n");

  // PROG.bas comes first in the extension order and is refused: there is no compiler.
  write_file(dir.path() / "prog.bas", std::vector<std::uint8_t>{'1', '0'});
  r = run(exe);
  EXPECT_EQ(r.exit_code, 1);
  // The message shows the resolved path, so links in the temporary directory's path must be
  // resolved here as well. canonical needs an existing file and therefore comes after the write.
  const std::string bas = fs::canonical(dir.path() / "prog.bas").string();
  EXPECT_EQ(r.err, bas + ": Ladefehler: kqrt benötigt ein vorkompiliertes externes RUN-Ziel (.kqc); kein "
                         "BASIC-Quellcompiler enthalten\n");

  // RUN of a missing line of the current program.
  const std::string line = bundle(".proc main\n Stmt 1\n PushLng 100\n Run 1\n.end", "line");
  r = run(line);
  // A missing line is a runtime error and gives 2, unlike the refused source file above, which is
  // a load failure and gives 1. The message carries no file or line.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Runtime error 8: Label not defined\n");
}

}  // namespace
