// Forms programs through the real executable: with piped standard input, and in a terminal (a
// tmux pane), where the input does not end.
#include <atomic>

#include "kqrt/tests/executable_fixture.h"
#include "kqrt/tests/tmux.h"

namespace {

using kqrt_testing::Executable;
using kqrt_testing::Ran;
using kqrt_testing::Tmux;

// A tmux session name of its own for each forms program run in a terminal.
std::string session_name(const std::string& what) {
  static std::atomic<int> servers{0};
  return "kqrt-forms-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(servers++);
}

// Runs exe in dir on an 80 x 25 terminal, the exit code printed after it; true once the program
// holds the terminal raw (it reports SGR mouse mode).
bool start_forms_program(Tmux& tmux, const std::filesystem::path& dir, const std::string& exe) {
  return tmux.start(80, 25, "cd '" + dir.string() + "' && '" + exe + "'; echo \"EXIT=$?\"; exec sleep 600") &&
         tmux.wait_until([&] { return tmux.format("#{mouse_sgr_flag}") == "1\n"; });
}

// The start form's LOAD sets its CAPTION and the timer's INTERVAL; the main code shows a dialog
// form modally; the third TIMER unloads both forms, which ends the wait and, after the main code,
// the run. The input has ended from the start: the modal wait sleeps until each tick.
TEST_F(Executable, StartFormWithLoadAndTimerEndsByUnloadingItsLastForm) {
  time_limit_s = 30;
  const std::string exe = bundle(R"(
.global ticks Lng
.object Form1 Form
.object Tick Timer parent Form1
.object Dialog Form
.startform Form1
.event Form1 LOAD Form1_Load
.event Dialog LOAD Dialog_Load
.event Tick TIMER Tick_Timer
.proc main
  Stmt 1
  PushStr "main"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 2
  PushInt 1
  ObjectMethod Dialog 8 1
  Stmt 3
  PushStr "after the dialog"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  End
.end
.proc Form1_Load
  Stmt 10
  PushStr "Clock"
  StoreObjectProperty Form1 14 0
  PushInt 20
  StoreObjectProperty Tick 3 0
  PushStr "load "
  LoadObjectProperty Form1 14 0
  Concat
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  RetProc
.end
.proc Dialog_Load
  Stmt 15
  PushStr "dialog"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  RetProc
.end
.proc Tick_Timer
  Stmt 20
  LoadGlobal ticks
  PushLng 1
  AddI4
  StoreGlobal ticks
  PushStr "tick"
  CallBuiltin PrintItem 1
  LoadGlobal ticks
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  LoadGlobal ticks
  PushLng 3
  CmpI4 Lt
  JumpIfTrue out
  ObjectLoad Dialog 1 0
  ObjectLoad Form1 1 0
out:
  RetProc
.end)");
  const Ran r = run(exe, {}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "load Clock\nmain\ndialog\ntick 1 \ntick 2 \ntick 3 \nafter the dialog\n");
  EXPECT_EQ(r.err, "");
}

// A modal form that nothing will hide, and main code after END that enters its own error handler
// again and again: once the input has ended the run ends as at the end of input.
TEST_F(Executable, AStalledFormsProgramEndsWithItsInput) {
  time_limit_s = 30;
  const std::string modal = bundle(R"(
.object Form1 Form
.proc main
  Stmt 1
  PushStr "waiting"
  CallBuiltin PrintItem 1
  PushInt 1
  ObjectMethod Form1 8 1
  Stmt 2
  PushStr " never"
  CallBuiltin PrintItem 1
  End
.end)",
                                   "modal");
  Ran r = run(modal, {}, "some keys\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "waiting\n");

  const std::string handler = bundle(R"(
.object Form1 Form
.startform Form1
.proc main
  Stmt 1
  OnErrorGoto h
  PushStr "shown"
  CallBuiltin PrintItem 1
  Stmt 2
  End
h:
  Stmt 3
  Resume0
.end)",
                                     "handler");
  r = run(handler, {}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "shown\n");
  EXPECT_EQ(r.err, "");
}

// After the main code's END the forms loop runs the start form's TIMER procedure until it unloads
// the last form; the loop then ends the run with exit code 0.
TEST_F(Executable, InATerminalTheFormsLoopRunsUntilTheLastFormIsUnloaded) {
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  static std::atomic<int> servers{0};
  Tmux tmux("kqrt-forms-" + std::to_string(::getpid()) + "-" + std::to_string(servers++));
  const std::string exe = bundle(R"(
.global ticks Lng
.object Form1 Form
.object Tick Timer parent Form1
.startform Form1
.event Form1 LOAD Form1_Load
.event Tick TIMER Tick_Timer
.proc main
  Stmt 1
  PushStr "main"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  End
.end
.proc Form1_Load
  Stmt 10
  PushStr "Clock"
  StoreObjectProperty Form1 14 0
  PushInt 50
  StoreObjectProperty Tick 3 0
  PushStr "load "
  LoadObjectProperty Form1 14 0
  Concat
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  RetProc
.end
.proc Tick_Timer
  Stmt 20
  LoadGlobal ticks
  PushLng 1
  AddI4
  StoreGlobal ticks
  PushStr "tick"
  CallBuiltin PrintItem 1
  LoadGlobal ticks
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  LoadGlobal ticks
  PushLng 3
  CmpI4 Lt
  JumpIfTrue out
  ObjectLoad Form1 1 0
out:
  RetProc
.end)");
  ASSERT_TRUE(tmux.start(80, 25, "cd '" + dir.path().string() + "' && '" + exe + "'; echo \"EXIT=$?\"; exec sleep 600"));
  ASSERT_TRUE(tmux.wait_for("EXIT=")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("load Clock\nmain\ntick 1\ntick 2\ntick 3\nEXIT=0"), std::string::npos)
      << tmux.screen();
}

// The start form holds a text box of three rows at column 2, row 2 of the form, a button "&OK" at column 2, row 5 and a menu
// "&File" with the item "&Save". The button's and the item's CLICK read the text box, unload the
// form and print what they read, which is left on the screen after the forms end.
constexpr const char* kDriven = R"(
.global typed Str
.object Form1 Form
.object Text1 TextField parent Form1
.object Ok CommandButton parent Form1
.object FileMenu Menu parent Form1
.object SaveItem Menu parent FileMenu
.startform Form1
.props Form1
  2 Int 12
  9 Int 40
.end
.props Text1
  2 Int 3
  3 Int 2
  7 Int 2
  9 Int 20
.end
.props Ok
  3 Int 2
  7 Int 5
  9 Int 6
  16 Str "&OK"
.end
.props FileMenu
  0 Str "&File"
.end
.props SaveItem
  0 Str "&Save"
.end
.event Ok CLICK OkClick
.event SaveItem CLICK SaveClick
.proc main
  Stmt 1
  End
.end
.proc OkClick
  Stmt 10
  PushStr "clicked"
  Call finish 1
  RetProc
.end
.proc SaveClick
  Stmt 20
  PushStr "saved"
  Call finish 1
  RetProc
.end
.proc finish
  .param what Str
  Stmt 30
  LoadObjectProperty Text1 22 0
  StoreGlobal typed
  ObjectLoad Form1 1 0
  LoadLocal what
  PushStr " ["
  Concat
  LoadGlobal typed
  Concat
  PushStr "]"
  Concat
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  RetProc
.end)";

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The form as drawn with the typed text in its text box, the first row overwritten by what the
// CLICK procedure printed after it unloaded the form.
std::string driven_screen(const std::string& printed, const std::string& typed) {
  const std::string blank_row = "│" + std::string(38, ' ') + "│\n";
  return printed + repeat("─", 38 - printed.size() + 1) + "┐\n" +  //
         "│ File" + std::string(33, ' ') + "│\n" +                   //
         "│ ┌" + repeat("─", 18) + "┐" + std::string(17, ' ') + "│\n" +
         "│ │" + typed + std::string(18 - typed.size(), ' ') + "│" + std::string(17, ' ') + "│\n" +
         "│ └" + repeat("─", 18) + "┘" + std::string(17, ' ') + "│\n" +  //
         "│ <OK>" + std::string(33, ' ') + "│\n" + repeat(blank_row, 5) + "└" + repeat("─", 38) + "┘\n";
}

// Typing into the text box, Tab to the button and Enter; a mouse click on the button (SGR mouse
// reports, as the terminal sends them); and the menu item chosen with Alt+F and S. Each step waits
// until the screen shows its effect: the typed text in the text box, the focused button in its
// colours, the open drop-down.
TEST_F(Executable, InATerminalKeysMouseAndMenusDriveTheForm) {
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  const std::string exe = bundle(kDriven);
  const std::string focused_ok = "\x1b[38;2;255;255;255m\x1b[48;2;0;0;170m<OK>";
  struct Step {
    std::vector<std::string> keys;  // a send-keys argument list
    std::string shown;              // what the screen shows afterwards (with colours when escaped)
    bool escaped = false;
  };
  struct Drive {
    const char* name;
    std::vector<Step> steps;
    std::string printed, typed;
  };
  const Drive drives[] = {
      {"keys",
       {{{"Tab"}, ""}, {{"-l", "hello"}, "│hello "}, {{"Tab"}, focused_ok, true}, {{"Enter"}, "EXIT="}},
       "clicked [hello]",
       "hello"},
      {"mouse", {{{"Tab"}, ""}, {{"-l", "hi"}, "│hi "}, {{"-l", "\x1b[<0;3;6M\x1b[<0;3;6m"}, "EXIT="}}, "clicked [hi]", "hi"},
      {"menu",
       {{{"Tab"}, ""}, {{"-l", "abc"}, "│abc "}, {{"M-f"}, "Save"}, {{"s"}, "EXIT="}},
       "saved [abc]",
       "abc"},
  };
  for (const Drive& d : drives) {
    SCOPED_TRACE(d.name);
    Tmux tmux(session_name("input"));
    ASSERT_TRUE(start_forms_program(tmux, dir.path(), exe)) << tmux.screen();
    for (const Step& step : d.steps) {
      tmux.keys(step.keys);
      if (step.shown.empty()) continue;
      ASSERT_TRUE(tmux.wait_until([&] { return tmux.screen(step.escaped).find(step.shown) != std::string::npos; }))
          << step.shown << "\n"
          << tmux.screen(step.escaped);
    }
    EXPECT_NE(tmux.screen().find(driven_screen(d.printed, d.typed) + "EXIT=0"), std::string::npos) << tmux.screen();
  }
}

// A combo box of five rows (its line, then the dropped-down list with the items alpha and beta)
// over a button defined after it, which lies on beta's row. Each CLICK prints what was clicked and
// unloads the form.
constexpr const char* kDropDown = R"(
.object Form1 Form
.object Combo1 ComboBox parent Form1
.object Ok CommandButton parent Form1
.startform Form1
.props Form1
  2 Int 12
  9 Int 40
.end
.props Combo1
  2 Int 5
  3 Int 2
  7 Int 2
  9 Int 12
  11 Int 0
.end
.props Ok
  3 Int 2
  7 Int 5
  9 Int 6
  11 Int 1
  16 Str "&OK"
.end
.event Combo1 CLICK ComboClick
.event Ok CLICK OkClick
.proc main
  Stmt 1
  PushStr "alpha"
  ObjectMethod Combo1 0 1
  PushStr "beta"
  ObjectMethod Combo1 0 1
  End
.end
.proc ComboClick
  Stmt 10
  PushStr "combo "
  LoadObjectProperty Combo1 24 0
  Concat
  Call finish 1
  RetProc
.end
.proc OkClick
  Stmt 20
  PushStr "button"
  Call finish 1
  RetProc
.end
.proc finish
  .param what Str
  Stmt 30
  ObjectLoad Form1 1 0
  LoadLocal what
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  RetProc
.end)";

// Alt+Down drops the list down over the button; a click on beta's row picks beta.
TEST_F(Executable, InATerminalAClickOnAnOpenDropDownListPicksTheItem) {
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  const std::string exe = bundle(kDropDown);
  Tmux tmux(session_name("drop-down"));
  ASSERT_TRUE(start_forms_program(tmux, dir.path(), exe)) << tmux.screen();
  tmux.keys({"Tab"});
  tmux.keys({"M-Down"});
  ASSERT_TRUE(tmux.wait_for("│ beta")) << tmux.screen();
  tmux.keys({"-l", "\x1b[<0;5;6M\x1b[<0;5;6m"});
  ASSERT_TRUE(tmux.wait_for("EXIT=")) << tmux.screen();
  EXPECT_EQ(tmux.screen().rfind("combo beta", 0), 0u) << tmux.screen();
  EXPECT_NE(tmux.screen().find("EXIT=0"), std::string::npos) << tmux.screen();
}

// A list box of five rows (the border, the items alpha, beta and gamma, the border) whose CLICK
// prints the selected item and unloads the form.
constexpr const char* kListBox = R"(
.object Form1 Form
.object List1 ItemList parent Form1
.startform Form1
.props Form1
  2 Int 12
  9 Int 40
.end
.props List1
  2 Int 5
  3 Int 2
  7 Int 2
  9 Int 12
.end
.event List1 CLICK ListClick
.proc main
  Stmt 1
  PushStr "alpha"
  ObjectMethod List1 0 1
  PushStr "beta"
  ObjectMethod List1 0 1
  PushStr "gamma"
  ObjectMethod List1 0 1
  End
.end
.proc ListClick
  Stmt 10
  PushStr "list "
  LoadObjectProperty List1 20 0
  Concat
  Call finish 1
  RetProc
.end
.proc finish
  .param what Str
  Stmt 20
  ObjectLoad Form1 1 0
  LoadLocal what
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  RetProc
.end)";

// A click on gamma's row selects gamma before the CLICK procedure reads the selection.
TEST_F(Executable, InATerminalAClickOnAListBoxItemSelectsIt) {
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  const std::string exe = bundle(kListBox);
  Tmux tmux(session_name("list-box"));
  ASSERT_TRUE(start_forms_program(tmux, dir.path(), exe)) << tmux.screen();
  ASSERT_TRUE(tmux.wait_for("│ gamma")) << tmux.screen();
  tmux.keys({"-l", "\x1b[<0;5;6M\x1b[<0;5;6m"});
  ASSERT_TRUE(tmux.wait_for("EXIT=")) << tmux.screen();
  EXPECT_EQ(tmux.screen().rfind("list gamma", 0), 0u) << tmux.screen();
  EXPECT_NE(tmux.screen().find("EXIT=0"), std::string::npos) << tmux.screen();
}

// A directory list of the program's directory (the directories alpha and beta) whose CLICK, once
// the second item is selected, prints the selection and unloads the form.
constexpr const char* kDirectoryList = R"(
.object Form1 Form
.object Dirs DirectoryList parent Form1
.startform Form1
.props Form1
  2 Int 12
  9 Int 40
.end
.props Dirs
  2 Int 5
  3 Int 2
  7 Int 2
  9 Int 12
.end
.event Dirs CLICK DirsClick
.proc main
  Stmt 1
  PushStr "."
  StoreObjectProperty Dirs 17 0
  End
.end
.proc DirsClick
  Stmt 10
  LoadObjectProperty Dirs 16 0
  PushInt 1
  CmpI2 Eq
  JumpIfFalse done
  ObjectLoad Form1 1 0
  PushStr "dir "
  LoadObjectProperty Dirs 18 0
  Concat
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
done:
  RetProc
.end)";

// Tab focuses the list; Down selects alpha (the marker moves there), a second Down beta.
TEST_F(Executable, InATerminalArrowKeysMoveADirectoryListsSelection) {
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  for (const char* name : {"beta", "alpha"}) std::filesystem::create_directory(dir.path() / name);
  const std::string exe = bundle(kDirectoryList);
  Tmux tmux(session_name("directory-list"));
  ASSERT_TRUE(start_forms_program(tmux, dir.path(), exe)) << tmux.screen();
  ASSERT_TRUE(tmux.wait_for("│ beta")) << tmux.screen();
  tmux.keys({"Tab"});
  tmux.keys({"Down"});
  ASSERT_TRUE(tmux.wait_for("│>alpha")) << tmux.screen();
  tmux.keys({"Down"});
  ASSERT_TRUE(tmux.wait_for("EXIT=")) << tmux.screen();
  EXPECT_EQ(tmux.screen().rfind("dir beta", 0), 0u) << tmux.screen();
  EXPECT_NE(tmux.screen().find("EXIT=0"), std::string::npos) << tmux.screen();
}

// Piped standard input drives the same form: its line's keys, then Enter from the line's end. The
// last screen is written out at the end.
TEST_F(Executable, PipedKeysTypeTabAndPressTheButton) {
  time_limit_s = 30;
  const Ran r = run(bundle(kDriven), {}, "\thello\t\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, driven_screen("clicked [hello]", "hello"));
  EXPECT_EQ(r.err, "");
}

// Keys typed ahead of the end of input reach the focused text box after END, one CHANGE each, also
// when the main code goes on after END into its error handler, which nothing but itself leaves.
TEST_F(Executable, KeysTypedAheadReachTheFormsAfterEndAndTheLastChangeIsDrawn) {
  time_limit_s = 30;
  const std::string objects = R"(
.object Form1 Form
.object Text1 TextField parent Form1
.object Label1 Label parent Form1
.props Form1
  2 Int 8
  9 Int 40
.end
.props Text1
  2 Int 3
  3 Int 2
  7 Int 1
  9 Int 20
.end
.props Label1
  3 Int 2
  7 Int 5
  9 Int 30
.end
.event Text1 CHANGE TextChange
.proc TextChange
  Stmt 10
  LoadObjectProperty Label1 18 0
  PushStr "["
  Concat
  LoadObjectProperty Text1 22 0
  Concat
  PushStr "]"
  Concat
  StoreObjectProperty Label1 18 0
  RetProc
.end
)";
  struct Case {
    const char* what;
    const char* main;
  };
  const Case cases[] = {
      {"nothing after END", R"(
.proc main
  Stmt 1
  ObjectMethod Form1 8 0
  ObjectMethod Text1 3 0
  Stmt 2
  End
.end)"},
      {"an error handler after END", R"(
.proc main
  Stmt 1
  OnErrorGoto h
  ObjectMethod Form1 8 0
  ObjectMethod Text1 3 0
  Stmt 2
  End
h:
  Stmt 3
  Resume0
.end)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran r = run(bundle(std::string(c.main) + objects, "typed" + std::to_string(n++)), {}, "abc");
    EXPECT_EQ(r.exit_code, 0);
    const std::string blank_row = "│" + std::string(38, ' ') + "│\n";
    EXPECT_EQ(r.out, "┌" + repeat("─", 38) + "┐\n" +                                       //
                         "│ ┌" + repeat("─", 18) + "┐" + std::string(17, ' ') + "│\n" +   //
                         "│ │abc" + std::string(15, ' ') + "│" + std::string(17, ' ') + "│\n" +
                         "│ └" + repeat("─", 18) + "┘" + std::string(17, ' ') + "│\n" + blank_row +
                         "│ [a][ab][abc]" + std::string(25, ' ') + "│\n" + blank_row + "└" + repeat("─", 38) + "┘\n");
    EXPECT_EQ(r.err, "");
  }
}

// Enter presses the focused button, whose CLICK changes a label's CAPTION; the input then ends and
// with it the run: the screen left behind shows the new caption.
TEST_F(Executable, TheLastEventProceduresChangeIsOnTheFinalScreen) {
  time_limit_s = 30;
  const Ran r = run(bundle(R"(
.object Form1 Form
.object Ok CommandButton parent Form1
.object Label1 Label parent Form1
.props Form1
  2 Int 5
  9 Int 30
.end
.props Ok
  3 Int 2
  7 Int 1
  9 Int 6
  16 Str "&OK"
.end
.props Label1
  3 Int 2
  7 Int 2
  9 Int 20
.end
.event Ok CLICK OkClick
.proc main
  Stmt 1
  ObjectMethod Form1 8 0
  ObjectMethod Ok 3 0
  Stmt 2
  End
.end
.proc OkClick
  Stmt 10
  PushStr "clicked"
  StoreObjectProperty Label1 18 0
  RetProc
.end)"),
                    {}, "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("│ clicked" + std::string(20, ' ') + "│\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// The main code waits for the button's CLICK in a loop of its own, without DOEVENTS: piped keys,
// held back for a while for what might ask for them, still reach the form from its statements.
TEST_F(Executable, PipedKeysReachAFormWhoseMainCodeLoopsWithoutWaiting) {
  time_limit_s = 30;
  const Ran r = run(bundle(R"(
.global done Int
.object Form1 Form
.object Ok CommandButton parent Form1
.props Form1
  2 Int 8
  9 Int 30
.end
.props Ok
  3 Int 2
  7 Int 2
  9 Int 6
  16 Str "&OK"
.end
.event Ok CLICK OkClick
.proc main
  Stmt 1
  ObjectMethod Form1 8 0
  ObjectMethod Ok 3 0
loop:
  Stmt 2
  LoadGlobal done
  JumpIfFalse loop
  Stmt 3
  ObjectLoad Form1 1 0
  CallBuiltin Cls 0
  PushStr "clicked"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  End
.end
.proc OkClick
  Stmt 10
  PushInt -1
  StoreGlobal done
  RetProc
.end)"),
                    {}, "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "clicked\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
