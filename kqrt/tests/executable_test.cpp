// Smoke tests through the real executable: a bundled copy of kqrt run as a child process.
#include "kqrt/tests/executable_fixture.h"

namespace {

using kqrt_testing::Executable;
using kqrt_testing::Ran;
using kqrt_testing::file_text;

TEST_F(Executable, TheTemplateHasNoPayload) {
  // KQRT_EXE is the bare runtime with nothing appended. It is started from where it was built, as
  // run() takes any path.
  const Ran r = run(KQRT_EXE);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Ladefehler: Fehlende oder beschädigte eingebettete Nutzlast (leere kqrt-Vorlage)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Executable, ScreenCommandLineAndPrinter) {
  const std::string exe = bundle(R"(.proc main
  Stmt 1
  PushStr "hi"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  CallBuiltin CommandLine 0
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  PushInt -2
  CallBuiltin SelectPrintChannel 1
  PushStr "paper"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  End
.end)");
  const Ran r = run(exe, {"a", "\xFF", "b"});
  EXPECT_EQ(r.exit_code, 0);
  // The invalid argument byte arrives as U+FFFD between single blanks. "paper" is missing here
  // because channel -2 sends it to the printer file.
  EXPECT_EQ(r.out, "hi\na \xEF\xBF\xBD b\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(file_text(dir.path() / "LPT1.TXT"), "paper\n");
  // A closed standard output changes nothing else.
  EXPECT_EQ(run(exe, {}, "", true).exit_code, 0);
}

TEST_F(Executable, StopErrorAndRunChaining) {
  // Source gives 1 and Stmt gives 7, and the STOP message shows the 7.
  const std::string stop = bundle(".source \"demo.bas\"\n.proc main\n Source \"demo.bas\" 1\n Stmt 7\n StopInstr\n.end");
  Ran r = run(stop);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "demo.bas:7: STOP in line 7\n");

  // bundle() writes to the name prog each time unless told otherwise, so this replaces the
  // previous executable, which must have finished its run by now.
  const std::string error =
      bundle(".source \"demo.bas\"\n.proc main\n Source \"demo.bas\" 5\n Stmt 20\n PushInt 32767\n PushInt 1\n AddI2\n.end");
  r = run(error);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "demo.bas:20:5: Runtime error 6: Overflow in line 20\n");

  // RUN resolves a name against the executable's directory.
  const std::string chain = bundle(".proc main\n PushStr \"Next\"\n Run 2\n.end");
  r = run(chain);
  EXPECT_EQ(r.exit_code, 1);
  // With no matching file the name is reported as the program spelled it, and the exit code is 1,
  // that of a load failure.
  EXPECT_EQ(r.err, "Next: Programm nicht gefunden\n");
  auto next = kqasm::assemble(".source \"next.bas\"\n.proc main\n Source \"next.bas\" 1\n Stmt 9\n StopInstr\n.end");
  std::ofstream(dir.path() / "NEXT.kqc", std::ios::binary)
      .write(reinterpret_cast<const char*>(next.value().data()), static_cast<std::streamsize>(next.value().size()));
  r = run(chain);
  // Code and message now come from the second program: the first has no STOP, and the position
  // names next.bas. The file NEXT.kqc is found for "Next".
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "next.bas:9: STOP in line 9\n");
}

}  // namespace
