// MSGBOX and INPUTBOX$ through the interpreter, answered by scripted keys, and the common-dialog
// toolkit procedures reached by CALL with their write-back into by-reference arguments.
#include <gtest/gtest.h>

#include "kq-vm/tests/vm_harness.h"
#include "tools/kqtest/temp_dir.h"

namespace kqvm {
namespace {

using kqruntime::InputEvent;
using testing::Harness;

// Globals: r the result, e an Empty, s a text, before the screen's first line.
std::string dialog_program(const std::string& args, int argc, const char* builtin) {
  return ".global r Empty\n.global e Empty\n.global s Str\n.proc main\n Stmt 1\n PushStr \"before\"\n"
         " CallBuiltin PrintItem 1\n PushStr \"title\"\n StoreGlobal s\n Stmt 2\n" +
         args + "\n CallBuiltin " + builtin + " " + std::to_string(argc) + "\n StoreGlobal r\n Stmt 3\n End\n.end\n";
}

struct BoxCase {
  std::string args;
  int argc;
  std::vector<std::string> keys;
  std::int16_t expected;
};

TEST(Dialogs, MessageBoxReturnsTheCodeOfTheButtonPressed) {
  const std::vector<BoxCase> cases{
      {"PushStr \"Hello\"", 1, {"\r"}, 1},
      {"PushStr \"Save?\"\n PushInt 259\n PushStr \"T\"", 3, {"y"}, 6},
      {"PushStr \"Save?\"\n PushInt 259\n PushStr \"T\"", 3, {"\r"}, 7},
      {"PushStr \"Save?\"\n PushInt 259\n PushStr \"T\"", 3, {"\x1b"}, 2},
      // A Lng type; Esc in a set without Cancel does nothing.
      {"PushStr \"Sure?\"\n PushLng 4", 2, {"\x1b", "n"}, 7},
      {"PushStr \"a\\nbb\"\n PushInt 2", 2, {"\t", "\t", "\r"}, 5},
      // Left-out arguments are Empty; references are followed.
      {"MakeRefGlobal s\n LoadGlobal e\n MakeRefGlobal s", 3, {"o"}, 1},
  };
  for (const BoxCase& c : cases) {
    Harness h(dialog_program(c.args, c.argc, "MessageBox"));
    for (const std::string& k : c.keys) h.host().push(InputEvent::key(k));
    EXPECT_EQ(h.run(), RunOutcome::ended()) << c.args;
    ASSERT_TRUE(h.global(0).is(Value::Kind::Int)) << c.args;
    EXPECT_EQ(h.global(0).as_i2(), c.expected) << c.args;
    EXPECT_TRUE(h.vm().stack().empty());
    EXPECT_FALSE(h.vm().dialog_open());
    // The screen shows again what it showed before the dialog.
    EXPECT_EQ(h.vm().context().screen.render_text(), "before\n") << c.args;
  }
}

TEST(Dialogs, InputBoxReturnsTheTextTypedTheDefaultOrNothing) {
  struct Case {
    std::string args;
    int argc;
    std::string keys;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"PushStr \"Name?\"", 1, "Al\r", "Al"},
      {"PushStr \"Name?\"", 1, "Al\x1b", ""},
      {"PushStr \"Name?\"\n PushStr \"T\"\n PushStr \"Bob\"", 3, "\r", "Bob"},
      {"PushStr \"Name?\"\n LoadGlobal e\n PushStr \"b\"", 3, "a\r", "ab"},
      {"PushStr \"Name?\"\n PushStr \"T\"\n PushStr \"\"\n PushInt 1\n PushLng 2", 5, "x\r", "x"},
  };
  for (const Case& c : cases) {
    Harness h(dialog_program(c.args, c.argc, "InputBox"));
    h.host().push_keys(c.keys);
    EXPECT_EQ(h.run(), RunOutcome::ended()) << c.args;
    ASSERT_TRUE(h.global(0).is(Value::Kind::Str)) << c.args;
    EXPECT_EQ(h.global(0).as_str().view(), c.expected) << c.args;
    EXPECT_EQ(h.vm().context().screen.render_text(), "before\n");
  }
}

TEST(Dialogs, BadArgumentsRaiseTheirErrors) {
  struct Case {
    std::string args;
    int argc;
    const char* builtin;
    std::uint16_t code;
  };
  const std::vector<Case> cases{
      {"", 0, "MessageBox", 13},
      {"PushInt 1", 1, "MessageBox", 13},
      {"PushStr \"x\"\n PushStr \"1\"", 2, "MessageBox", 13},
      {"PushStr \"x\"\n PushDbl 1", 2, "MessageBox", 13},
      {"PushStr \"x\"\n PushInt 6", 2, "MessageBox", 5},
      {"PushStr \"x\"\n PushInt 512", 2, "MessageBox", 5},
      {"PushStr \"x\"\n PushInt 0\n PushInt 1", 3, "MessageBox", 13},
      {"", 0, "InputBox", 13},
      {"PushStr \"x\"\n PushInt 1", 2, "InputBox", 13},
      {"PushStr \"x\"\n PushStr \"t\"\n PushInt 1", 3, "InputBox", 13},
      {"PushStr \"x\"\n PushStr \"t\"\n PushStr \"d\"\n PushInt 1", 4, "InputBox", 13},
      {"PushStr \"x\"\n PushStr \"t\"\n PushStr \"d\"\n PushStr \"1\"\n PushInt 1", 5, "InputBox", 13},
      {"PushStr \"x\"\n PushStr \"t\"\n PushStr \"d\"\n PushInt 40\n PushInt 20", 5, "InputBox", 5},
  };
  for (const Case& c : cases) {
    Harness h(dialog_program(c.args, c.argc, c.builtin));
    EXPECT_EQ(h.run(), RunOutcome::error(c.code, 2)) << c.builtin << " " << c.args;
    EXPECT_FALSE(h.vm().dialog_open());
  }
}

TEST(Dialogs, ADialogWaitsForInputAndBreaksReachTheRuntime) {
  // Keys typed before the dialog opened are its first inputs, also when the input ended after them.
  Harness typed(".global r Empty\n.proc main\n Stmt 1\n PushStr \"q\"\n CallBuiltin MessageBox 1\n StoreGlobal r\n"
                " Stmt 2\n End\n.end\n");
  typed.host().push_keys("x\r");
  typed.host().push(InputEvent::end_of_input());
  EXPECT_EQ(typed.run(), RunOutcome::ended());
  EXPECT_EQ(typed.global(0).as_i2(), 1);

  // The end of input ends the run while the dialog is open; an interrupt ends it as a break.
  Harness open(dialog_program("PushStr \"q\"", 1, "MessageBox"));
  EXPECT_EQ(open.run(), RunOutcome::ended());
  EXPECT_TRUE(open.global(0).is(Value::Kind::Empty));
  Harness broken(dialog_program("PushStr \"q\"", 1, "MessageBox"));
  // Presents: statements 1 and 2, then the dialog's first pass, which takes the key.
  broken.host().push(InputEvent::key("x"));
  broken.host().schedule_at_frame(3, InputEvent::interrupt());
  EXPECT_EQ(broken.run(), RunOutcome::with_line(RunOutcome::Kind::Interrupted, 2));
}

TEST(Dialogs, ADialogWaitsForInputWhileTheProgramsTimersAreDue) {
  // Nothing pumps while the box is open: a running Timer control or ON TIMER trap must not keep the
  // wait from reaching the key that comes later; the TIMER events catch up after the box closed.
  struct Case {
    const char* name;
    const char* setup;
    std::int16_t ticks;
  };
  const Case cases[] = {
      {"timer control", " PushInt 100\n StoreObjectProperty Tick 3 0", 25},
      {"ON TIMER", " PushInt 1\n TrapDefine 1 trapped\n PushInt 0\n TrapSet 1 0", 0},
  };
  for (const Case& c : cases) {
    Harness h(std::string(R"(
.global r Empty
.global ticks Int
.object Form1 Form
.object Tick Timer parent Form1
.event Tick TIMER Ticked
.proc main
  Stmt 1
)") + c.setup + R"(
  PushInt 0
  ObjectMethod Form1 8 1
  Stmt 2
  PushStr "Go?"
  CallBuiltin MessageBox 1
  StoreGlobal r
  Stmt 3
  SystemInstr
trapped:
  Stmt 10
  RetGosub
.end
.proc Ticked
  Stmt 20
  LoadGlobal ticks
  PushInt 1
  AddI2
  StoreGlobal ticks
  RetProc
.end
)");
    h.host().schedule_at_time(2500, InputEvent::key("\r"));
    EXPECT_EQ(h.run(), RunOutcome::ended()) << c.name;
    EXPECT_EQ(h.global(0).is(Value::Kind::Int) ? h.global(0).as_i2() : -1, 1) << c.name;
    EXPECT_EQ(h.host().clock_ms(), 2500u) << c.name;
    EXPECT_EQ(h.global(1).as_i2(), c.ticks) << c.name;
  }
}

TEST(Dialogs, ATrappedDialogErrorContinues) {
  Harness h(R"(.global r Int
.proc main
  OnErrorGoto failed
  Stmt 1
  PushStr "x"
  PushInt 7
  CallBuiltin MessageBox 2
  Pop
  Stmt 2
  End
failed:
  LoadErr
  StoreGlobal r
  ResumeNext
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i2(), 5);
}

// ---- toolkit procedures ----

// Globals f, d, flag, v; main sets f and d, calls `call`, ends. Each toolkit procedure has an
// empty body and `params` parameters.
std::string toolkit_program(const std::string& name, int params, const std::string& f, const std::string& d,
                            const std::string& call) {
  std::string s = ".global f Str\n.global d Str\n.global flag Int\n.global v Int\n.proc main\n Stmt 1\n PushStr \"" +
                  f + "\"\n StoreGlobal f\n PushStr \"" + d + "\"\n StoreGlobal d\n PushInt 99\n StoreGlobal flag\n" +
                  " PushInt 5\n StoreGlobal v\n Stmt 2\n" + call + "\n Stmt 3\n End\n.end\n.proc " + name + "\n";
  for (int i = 0; i < params; ++i) s += " .param p" + std::to_string(i) + " Untyped8\n";
  return s + " RetProc\n.end\n";
}

// f, d, five texts by value, flag.
std::string file_call(const std::string& name) {
  return " MakeRefGlobal f\n MakeRefGlobal d\n PushStr \"\"\n PushStr \"\"\n PushStr \"\"\n PushStr \"\"\n"
         " PushStr \"\"\n MakeRefGlobal flag\n Call " + name + " 8";
}

struct Globals {
  std::string f, d;
  std::int16_t flag;
};

Globals globals_after(Harness& h) {
  return {std::string(h.global(0).as_str().view()), std::string(h.global(1).as_str().view()), h.global(2).as_i2()};
}

TEST(Toolkit, FileOpenAndFileSaveOfferAPathAndSplitTheAnswer) {
  struct Case {
    const char* name;
    std::string f, d, typed;
    std::string f_after, d_after;
    std::int16_t flag;
  };
  const std::vector<Case> cases{
      {"FILEOPEN", "a.txt", "C:\\\\data", "\r", "a.txt", "C:\\data", 0},
      {"FILEOPEN", "", "", "C:\\x\\y.bas\r", "y.bas", "C:\\x", 0},
      {"FILESAVE", "", "", "y.bas\r", "y.bas", "", 0},
      // Without a directory the file name alone is offered; the typed b goes in before it.
      {"FILESAVE", "a.txt", "", "b\r", "ba.txt", "", 0},
      {"fileSave", "", "", "/tmp/z.txt\r", "z.txt", "/tmp", 0},
      {"FILEOPEN", "a.txt", "C:\\\\data", "\x1b", "a.txt", "C:\\data", -1},
  };
  for (const Case& c : cases) {
    Harness h(toolkit_program(c.name, 8, c.f, c.d, file_call(c.name)));
    h.host().record_frames(true);
    h.host().push_keys(c.typed);
    EXPECT_EQ(h.run(), RunOutcome::ended()) << c.name << " " << c.typed;
    const Globals g = globals_after(h);
    EXPECT_EQ(g.f, c.f_after) << c.typed;
    EXPECT_EQ(g.d, c.d_after) << c.typed;
    EXPECT_EQ(g.flag, c.flag) << c.typed;
    EXPECT_TRUE(h.vm().stack().empty());
    EXPECT_EQ(h.vm().frames().size(), 1u);
  }
}

TEST(Toolkit, FileOpenOverATemporaryDirectoryWritesTheChosenNameBack) {
  kqtest::TempDir dir;
  std::string path = dir.path().string();
  Harness h(toolkit_program("FILEOPEN", 8, "a.txt", path, file_call("FILEOPEN")));
  h.host().record_frames(true);
  h.host().push_keys("\r");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  // The input box showed the offered path: the directory, a backslash and the file name.
  bool shown = false;
  for (const std::string& frame : h.host().frames())
    shown = shown || frame.find((path + "\\a.txt").substr(0, 38)) != std::string::npos;
  EXPECT_TRUE(shown);
  const Globals g = globals_after(h);
  EXPECT_EQ(g.f, "a.txt");
  EXPECT_EQ(g.d, path);
  EXPECT_EQ(g.flag, 0);
}

TEST(Toolkit, FindAndChangeTextWriteTheAnswerAndAFlag) {
  // FINDTEXT (text, flag); CHANGETEXT (find text, replacement, flag).
  Harness find(toolkit_program("FINDTEXT", 2, "old", "", " MakeRefGlobal f\n MakeRefGlobal flag\n Call FINDTEXT 2"));
  find.host().push_keys("\x1b");
  EXPECT_EQ(find.run(), RunOutcome::ended());
  EXPECT_EQ(globals_after(find).f, "");
  EXPECT_EQ(globals_after(find).flag, -1);
  Harness change(toolkit_program("lib!ChangeText", 3, "old", "new",
                                 " MakeRefGlobal f\n MakeRefGlobal d\n MakeRefGlobal flag\n Call lib!ChangeText 3"));
  change.host().push_keys("x\r");
  EXPECT_EQ(change.run(), RunOutcome::ended());
  EXPECT_EQ(globals_after(change).f, "old");
  EXPECT_EQ(globals_after(change).d, "xnew");
  EXPECT_EQ(globals_after(change).flag, 0);
}

TEST(Toolkit, ProceduresWithoutDialogsWriteTheirValues) {
  // FILEPRINT (copies, ..., ..., flag); COLORPALETTE (colour, ..., ..., flag); CMNDLGREGISTER (id).
  const std::string four = " MakeRefGlobal v\n PushInt 0\n PushInt 0\n MakeRefGlobal flag\n Call ";
  Harness print(toolkit_program("LIB!FILEPRINT", 4, "", "", four + "LIB!FILEPRINT 4"));
  EXPECT_EQ(print.run(), RunOutcome::ended());
  EXPECT_EQ(print.global(3).as_i2(), 1);
  EXPECT_EQ(print.global(2).as_i2(), 0);
  Harness palette(toolkit_program("COLORPALETTE", 4, "", "", four + "COLORPALETTE 4"));
  EXPECT_EQ(palette.run(), RunOutcome::ended());
  EXPECT_EQ(palette.global(3).as_i2(), 5);
  EXPECT_EQ(palette.global(2).as_i2(), 0);
  Harness reg(toolkit_program("CmndlgRegister", 1, "", "", " MakeRefGlobal v\n Call CmndlgRegister 1"));
  EXPECT_EQ(reg.run(), RunOutcome::ended());
  EXPECT_EQ(reg.global(3).as_i2(), -1);
  // By value: nothing is written and nothing fails.
  Harness by_value(toolkit_program("CMNDLGREGISTER", 1, "", "", " LoadGlobal v\n Call CMNDLGREGISTER 1"));
  EXPECT_EQ(by_value.run(), RunOutcome::ended());
  EXPECT_EQ(by_value.global(3).as_i2(), 5);
  EXPECT_TRUE(by_value.vm().stack().empty());
}

TEST(Toolkit, AboutShowsItsMessageInAMessageBox) {
  Harness h(toolkit_program("ABOUT", 1, "Version 1", "", " MakeRefGlobal f\n Call ABOUT 1"));
  h.host().record_frames(true);
  h.host().push_keys("\r");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  bool shown = false;
  for (const std::string& frame : h.host().frames())
    shown = shown || (frame.find("About") != std::string::npos && frame.find("Version 1") != std::string::npos);
  EXPECT_TRUE(shown);
}

TEST(Toolkit, ProceduresWithStatementsOrOtherNamesAreCalledNormally) {
  Harness h(R"(.global v Int
.proc main
  Stmt 1
  MakeRefGlobal v
  Call FILEPRINT 1
  Stmt 2
  End
.end
.proc FILEPRINT
  .param n Untyped8
  Stmt 10
  PushInt 42
  StoreRef n
  RetProc
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i2(), 42);
}

TEST(Toolkit, FewerArgumentsThanAProcedureReadsAreMissingNotACrash) {
  // FILEOPEN declared with one parameter: the directory is missing (Empty), not a text.
  Harness open(toolkit_program("FILEOPEN", 1, "a", "", " MakeRefGlobal f\n Call FILEOPEN 1"));
  EXPECT_EQ(open.run(), RunOutcome::error(13, 2));
  Harness about(toolkit_program("ABOUT", 0, "", "", " Call ABOUT 0"));
  EXPECT_EQ(about.run(), RunOutcome::error(13, 2));
  // FINDTEXT without arguments offers an empty text and writes nothing back.
  Harness find(toolkit_program("FINDTEXT", 0, "", "", " Call FINDTEXT 0"));
  find.host().push_keys("\r");
  EXPECT_EQ(find.run(), RunOutcome::ended());
  EXPECT_TRUE(find.vm().stack().empty());
  // A count beyond what the operand stack holds: the first arguments are missing.
  Harness deep(toolkit_program("FINDTEXT", 2, "", "", " MakeRefGlobal flag\n Call FINDTEXT 2"));
  deep.host().push_keys("abc\r");
  EXPECT_EQ(deep.run(), RunOutcome::ended());
  EXPECT_EQ(deep.global(2).as_i2(), 0);
  EXPECT_TRUE(deep.vm().stack().empty());
}

}  // namespace
}  // namespace kqvm
