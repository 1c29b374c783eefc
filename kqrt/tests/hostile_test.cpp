// Hostile images through the real executable: each must end with its BASIC error, a clean end or
// (for a state that cannot be built) the diagnostic of the fatal path, never a crash, a hang or
// gigabytes of memory.
#include "kqrt/tests/executable_fixture.h"

namespace {

using kqrt_testing::Executable;
using kqrt_testing::Ran;
namespace fs = std::filesystem;

constexpr int kAborted = 1000 + SIGABRT;

std::string error_line(int line, int code, const std::string& message) {
  return "main.bas:" + std::to_string(line) + ":0: Runtime error " + std::to_string(code) + ": " + message +
         " in line " + std::to_string(line) + "\n";
}

std::string padding(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "  PushInt 0\n  Pop\n";
  return s;
}

// Record types T0 (two Int fields) to T39, each with two fields of the type before it: 2^40 fields.
std::string nested_types() {
  std::string s = ".type T0\n a Int\n b Int\n.end\n";
  for (int k = 1; k < 40; ++k)
    s += ".type T" + std::to_string(k) + "\n a Udt(T" + std::to_string(k - 1) + ")\n b Udt(T" +
         std::to_string(k - 1) + ")\n.end\n";
  return s;
}

// Record types D1 (one Int field) to D64, each with a field of the type before it: a path of 64
// steps from a D64 names the Int.
std::string deep_types() {
  std::string s = ".type D1\n a Int\n.end\n";
  for (int k = 2; k <= 64; ++k) s += ".type D" + std::to_string(k) + "\n a Udt(D" + std::to_string(k - 1) + ")\n.end\n";
  return s;
}

std::string field_steps(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "  MakeRefField 0\n";
  return s;
}

struct Case {
  const char* name;
  std::string source;
  int exit_code;
  std::string err;
};

TEST_F(Executable, HostileImagesEndWithTheirErrors) {
  const std::string oom = "Out of memory";
  const Case cases[] = {
      // RESUME in a procedure that the handler called: the resume point lies beyond its code.
      {"resume in a called procedure",
       ".proc main\n  Stmt 1\n  OnErrorGoto handler\n" + padding(60) +
           "  Stmt 2\n  PushInt 5\n  RaiseError\n  End\nhandler:\n  Stmt 10\n  Call p 0\n  End\n.end\n"
           ".proc p\n  Stmt 20\n  Resume0\n  RetProc\n.end\n",
       2, error_line(20, 20, "RESUME without error")},
      {"10 GOSUB 10", ".proc main\nten:\n  Stmt 10\n  Gosub ten\n.end\n", 2, error_line(10, 7, oom)},
      {"endless recursion", ".proc main\n  Stmt 1\n  Call p 0\n  End\n.end\n.proc p\n  Stmt 20\n  Call p 0\n  RetProc\n.end\n", 2,
       error_line(20, 7, oom)},
      {"an operand stack without end", ".proc main\n  Stmt 1\nagain:\n  PushInt 1\n  Jump again\n.end\n", 2,
       error_line(1, 7, oom)},
      {"a local FixedStr of 4294967295 characters",
       ".proc main\n  Stmt 1\n  Call p 0\n  End\n.end\n.proc p\n  .local s FixedStr(4294967295)\n  RetProc\n.end\n", 2,
       error_line(1, 7, oom)},
      {"a local record of 2^40 fields",
       nested_types() + ".proc main\n  Stmt 1\n  Call p 0\n  End\n.end\n.proc p\n  .local r Udt(T39)\n  RetProc\n.end\n", 2,
       error_line(1, 7, oom)},
      {"2^26 records in an array",
       nested_types() + ".proc main\n  .local a Empty\n  Stmt 1\n  PushLng 0\n  PushLng 67108863\n  DimArr 0 a 1 Udt(T3)\n"
                        "  End\n.end\n",
       2, error_line(1, 7, oom)},
      {"an array of huge FixedStr elements",
       ".proc main\n  .local a Empty\n  Stmt 1\n  PushLng 0\n  PushLng 9\n  DimArr 0 a 1 FixedStr(4294967295)\n  End\n.end\n",
       2, error_line(1, 7, oom)},
      {"the FixStr instruction", ".proc main\n  Stmt 1\n  PushStr \"x\"\n  FixStr 4294967295\n  End\n.end\n", 2,
       error_line(1, 7, oom)},
      {"PRINT SPC(2147483647) to the printer",
       ".proc main\n  Stmt 1\n  PushInt -2\n  CallBuiltin SelectPrintChannel 1\n  PushLng 2147483647\n"
       "  CallBuiltin PrintSpc 1\n  End\n.end\n",
       2, error_line(1, 7, oom)},
      {"PRINT #1, SPC(2147483647)",
       ".proc main\n  Stmt 1\n  PushStr \"out.txt\"\n  PushInt 1\n  PushStr \"O\"\n  PushInt 0\n"
       "  CallBuiltin OpenFile 4\n  Stmt 2\n  PushInt 1\n  CallBuiltin SelectPrintChannel 1\n  PushLng 2147483647\n"
       "  CallBuiltin PrintSpc 1\n  End\n.end\n",
       2, error_line(2, 7, oom)},
      // Records nest 64 deep at most: a 64-step path is used, a 65th step names no field.
      {"a field path one step past the deepest record",
       deep_types() + ".global r Udt(D64)\n.proc main\n  .local v Empty\n  Stmt 1\n  LoadGlobal r\n" +
           field_steps(64) + "  StoreLocal v\n  PushInt 7\n  StoreRef v\n  LoadRef v\n  CallBuiltin PrintItem 1\n"
                             "  Stmt 2\n  LoadGlobal r\n" + field_steps(65) + "  End\n.end\n",
       2, error_line(2, 13, "Type mismatch")},
      {"a field path grown in a loop",
       ".type T\n  a Int\n.end\n.global r Udt(T)\n.proc main\n  Stmt 1\n  LoadGlobal r\n  MakeRefField 0\n"
       "again:\n  MakeRefField 0\n  Jump again\n.end\n",
       2, error_line(1, 13, "Type mismatch")},
      {"a text buffer grown in a loop",
       ".proc main\n  .local s Str\n  Stmt 1\n  PushLng 67108864\n  CallBuiltin SpaceStr 1\n  StoreLocal s\n"
       "again:\n  LoadLocal s\n  CallBuiltin TextBufferAppend 1\n  Jump again\n.end\n",
       2, error_line(1, 7, oom)},
      // A million records, each in a field of the next, copied and released without recursion.
      {"a chain of a million records",
       ".type T\n  next Empty\n.end\n.global head Empty\n.global copy Udt(T)\n.proc main\n  .local i Lng\n"
       "  .local v Empty\n  Stmt 1\nagain:\n  LoadLocal i\n  PushLng 1000000\n  CmpI4 Lt\n  JumpIfFalse done\n"
       "  Call mk 0\n  StoreLocal v\n  LoadLocal v\n  LoadGlobal head\n  StoreField 0\n  LoadLocal v\n"
       "  StoreGlobal head\n  LoadLocal i\n  PushLng 1\n  AddI4\n  StoreLocal i\n  Jump again\ndone:\n  Stmt 2\n"
       "  LoadGlobal head\n  LoadGlobal copy\n  CopyRec\n  End\n.end\n"
       ".proc mk kind 2\n  .result Udt(T)\n  .local r Udt(T)\n  LoadLocal r\n  RetFn\n.end\n",
       0, ""},
      // The state itself cannot be built: the fatal path's diagnostic, decided before allocating.
      {"a global FixedStr of 4294967295 characters", ".global s FixedStr(4294967295)\n.proc main\n  End\n.end\n",
       kAborted,
       "kqrt: interner Fehler: Interpreterzustand nicht aufbaubar: globale Variablen und Hauptprogramm über der "
       "Speichergrenze\n"},
      {"a global record of 2^40 fields", nested_types() + ".global r Udt(T39)\n.proc main\n  End\n.end\n", kAborted,
       "kqrt: interner Fehler: Interpreterzustand nicht aufbaubar: globale Variablen und Hauptprogramm über der "
       "Speichergrenze\n"},
  };
  for (const Case& c : cases) {
    const Ran r = run(bundle(c.source));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// A shown form whose PAINT procedure runs after the main program returned; ON TIMER(1) becomes
// due while the SHELL command of PAINT sleeps.
std::string after_main(const std::string& setup, const std::string& paint) {
  return ".object Form1 Form\n.event Form1 PAINT Paint\n.startform Form1\n"
         ".proc main\n  .local a Int\n  .local b Int\n  .local c Int\n" +
         setup + padding(40) +
         "  RetProc\nhandler:\n  Stmt 10\n  LoadLocal c\n  Pop\n  PushStr \"trap\"\n  CallBuiltin PrintItem 1\n"
         "  RetGosub\n.end\n"
         ".proc Paint\n  .local i Int\n" +
         paint + "  RetProc\n.end\n";
}

TEST_F(Executable, AfterTheMainProgramReturnedNoHandlerRunsOutsideItsFrame) {
  const std::string on_timer = "  PushInt 1\n  TrapDefine 1 handler\n  PushInt 0\n  TrapSet 1 0\n";
  const std::string sleep = "  PushStr \"sleep 1.2\"\n  CallBuiltin Shell 1\n";
  const std::string count = "  PushInt 0\n  StoreLocal i\nagain:\n  Stmt 31\n  LoadLocal i\n  PushInt 1\n  AddI2\n"
                            "  StoreLocal i\n  LoadLocal i\n  PushInt 200\n  CmpI2 Lt\n  JumpIfTrue again\n";
  // The trap is due when no frame is left at all, and while PAINT is the bottom frame: it stays due.
  for (const std::string& paint : {sleep, "  Stmt 30\n" + sleep + count}) {
    const Ran r = run(bundle(after_main(on_timer, paint)));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("trap"), std::string::npos) << r.out;
  }
  // The module-level handler is code of the main program: an error in PAINT is not trapped there.
  const Ran r = run(bundle(after_main("  OnErrorGoto handler\n", "  Stmt 30\n  PushInt 5\n  RaiseError\n")));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, error_line(30, 5, "Illegal function call"));
}

TEST_F(Executable, DeepRecursionAndHugeSpc) {
  // FUNCTION D& (N&): IF N& = 0 THEN D& = 0 ELSE D& = D&(N& - 1) + 1, from 200000 down; with a
  // form shown, so that every statement pumps events at every depth.
  const std::string recursion = R"(.proc main
  Stmt 1
  PushLng 200000
  Call D& 1
  CallBuiltin PrintItem 1
  End
.end
.proc D& kind 2
  .param N& Lng
  .result Lng
  .local D& Lng
  Stmt 11
  LoadRef N&
  PushLng 0
  CmpI4 Eq
  JumpIfFalse deeper
  PushLng 0
  RetFn
deeper:
  Stmt 13
  LoadRef N&
  PushLng 1
  SubI4
  Call D& 1
  PushLng 1
  AddI4
  RetFn
.end)";
  const Ran deep = run(bundle(recursion));
  EXPECT_EQ(deep.exit_code, 0) << deep.err;
  EXPECT_EQ(deep.out, " 200000 \n");
  const Ran shown = run(bundle(".object Form1 Form\n.startform Form1\n" + recursion));
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with(" 200000 ")) << shown.out;

  // PRINT "A"; SPC(2147483647); "B": computed at once, the screen as blanks written one by one
  // leave it (rows of 80 blanks, the last row's 48 blanks before B).
  const Ran spc = run(bundle(R"(.proc main
  Stmt 1
  PushStr "A"
  CallBuiltin PrintItem 1
  PushLng 2147483647
  CallBuiltin PrintSpc 1
  PushStr "B"
  CallBuiltin PrintItem 1
  End
.end)"));
  EXPECT_EQ(spc.exit_code, 0) << spc.err;
  std::string screen;
  for (int row = 0; row < 24; ++row) screen += std::string(80, ' ') + "\n";
  screen += std::string(48, ' ') + "B\n";
  EXPECT_EQ(spc.out, screen);

  // LPRINT "A"; SPC(100000): the blanks reach LPT1.TXT.
  const Ran lpt = run(bundle(R"(.proc main
  Stmt 1
  PushInt -2
  CallBuiltin SelectPrintChannel 1
  PushStr "A"
  CallBuiltin PrintItem 1
  PushLng 100000
  CallBuiltin PrintSpc 1
  End
.end)"));
  EXPECT_EQ(lpt.exit_code, 0) << lpt.err;
  EXPECT_EQ(kqrt_testing::file_text(dir.path() / "LPT1.TXT"), "A" + std::string(100000, ' '));

  // PRINT #1, "A"; SPC(100000): in pieces, all of it.
  const Ran file = run(bundle(R"(.proc main
  Stmt 1
  PushStr "out.txt"
  PushInt 1
  PushStr "O"
  PushInt 0
  CallBuiltin OpenFile 4
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "A"
  CallBuiltin PrintItem 1
  PushLng 100000
  CallBuiltin PrintSpc 1
  End
.end)"));
  EXPECT_EQ(file.exit_code, 0) << file.err;
  EXPECT_EQ(kqrt_testing::file_text(dir.path() / "out.txt"), "A" + std::string(100000, ' '));
}

TEST_F(Executable, MemoryPastTheMachinesBudgetIsError7) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
#endif
  // In 1 GiB of address space the budget of the program's values is 768 MiB.
  // Arrays of 2^24 Lng each (512 MiB of cells, within every bound of one array), one after the other:
  // the second is past the budget.
  std::string arrays = ".proc main\n";
  for (int i = 0; i < 4; ++i) arrays += "  .local a" + std::to_string(i) + " Empty\n";
  arrays += "  Stmt 1\n";
  for (int i = 0; i < 4; ++i) arrays += "  PushLng 1\n  PushLng 16777216\n  DimArr 0 a" + std::to_string(i) + " 1 Lng\n";
  arrays += "  End\n.end\n";
  const Ran untrapped = run(bundle(arrays), {}, {}, false, std::uint64_t{1} << 30);
  EXPECT_EQ(untrapped.exit_code, 2);
  EXPECT_EQ(untrapped.err, error_line(1, 7, "Out of memory"));

  // A backward jump that leaves a fixed-length text of 90 MB on the operand stack at every turn,
  // under a handler that prints ERR and ERL.
  const Ran trapped = run(bundle(R"(
.global turns Lng
.proc main
  OnErrorGoto handler
  SetErl 30
  Stmt 30
top:
  LoadGlobal turns
  PushLng 1
  AddI4
  StoreGlobal turns
  PushStr "x"
  FixStr 90000000
  Jump top
handler:
  Stmt 90
  LoadErr
  CallBuiltin PrintItem 1
  LoadErl
  CallBuiltin PrintItem 1
  LoadGlobal turns
  CallBuiltin PrintItem 1
  End
.end)"), {}, {}, false, std::uint64_t{1} << 30);
  EXPECT_EQ(trapped.exit_code, 0) << trapped.err;
  EXPECT_EQ(trapped.err, "");
  EXPECT_EQ(trapped.out, " 7  30  8 \n");  // the eighth turn asks for too much
}

}  // namespace
