// Dialogs and forms through the real executable: an input box answered from piped standard input,
// and in a real terminal (a tmux pane) a form read back with its colours and a message box
// answered by a key.
#include <atomic>

#include "kqrt/tests/executable_fixture.h"
#include "kqrt/tests/tmux.h"

namespace {

using kqrt_testing::Executable;
using kqrt_testing::Ran;
using kqrt_testing::Tmux;

// The lines of standard input are the keys: the name typed, then Enter presses OK. The screen is
// restored after the dialog, so only what the program printed is written out.
TEST_F(Executable, AnInputBoxTakesItsKeysFromPipedInput) {
  const std::string exe = bundle(R"(
.global name Str
.proc main
  Stmt 1
  PushStr "first"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 2
  PushStr "Name?"
  PushStr "Login"
  PushStr ""
  CallBuiltin InputBox 3
  StoreGlobal name
  Stmt 3
  PushStr "Hello "
  LoadGlobal name
  Concat
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  End
.end)");
  const Ran r = run(exe, {}, "Ann\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "first\nHello Ann\n");
  EXPECT_EQ(r.err, "");
}

// A form with a focused text box is shown modeless, then the main code asks with a dialog: the
// piped keys, all queued before the dialog opens, answer the dialog and never reach the text box.
// The main code then prints the answer and the text box's text and unloads the form.
TEST_F(Executable, ADialogAfterAShownFormTakesThePipedKeys) {
  struct Case {
    const char* name;
    const char* dialog;  // leaves the answer as a text on the operand stack
    const char* input;
    const char* printed;
  };
  const Case cases[] = {
      {"a message box whose focus starts on No", R"(
  PushStr "Continue?"
  PushInt 260
  PushStr "Ask"
  CallBuiltin MessageBox 3
  CallBuiltin StrStr 1)",
       "y\n", "answer  6 []\n"},
      {"an input box", R"(
  PushStr "Name?"
  PushStr "Login"
  PushStr ""
  CallBuiltin InputBox 3)",
       "Ann\n", "answer Ann []\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exe = bundle(std::string(R"(
.global answer Str
.object Form1 Form
.object Text1 TextField parent Form1
.props Form1
  2 Int 8
  9 Int 30
.end
.props Text1
  3 Int 2
  7 Int 2
  9 Int 10
.end
.proc main
  Stmt 1
  ObjectMethod Form1 8 0
  ObjectMethod Text1 3 0
  Stmt 2)") + c.dialog + R"(
  StoreGlobal answer
  Stmt 3
  ObjectLoad Form1 1 0
  CallBuiltin Cls 0
  PushStr "answer "
  LoadGlobal answer
  Concat
  PushStr " ["
  Concat
  LoadObjectProperty Text1 22 0
  Concat
  PushStr "]"
  Concat
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  End
.end)");
    const Ran r = run(exe, {}, c.input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.printed);
    EXPECT_EQ(r.err, "");
  }
}

// The start form holds a label, a button that its LOAD procedure focuses, and a timer. The first
// tick stops the timer and asks with a message box; the answer goes into the label and the timer
// runs again; the next tick unloads the form, which ends the run.
//   Properties: Form HEIGHT 2, LEFT 3, TOP 7, WIDTH 9, CAPTION 14; Label CAPTION 18; button
//   CAPTION 16; Timer ENABLED 1, INTERVAL 3. Method 3 of a button is SETFOCUS.
constexpr const char* kOrders = R"(.source "orders.bas"
.global stage Int
.global r Int
.object Form1 Form
.object Label1 Label parent Form1
.object Btn CommandButton parent Form1
.object Tick Timer parent Form1
.startform Form1
.event Form1 LOAD Form1_Load
.event Tick TIMER Tick_Timer
.props Form1
  2 Int 8
  3 Int 10
  7 Int 2
  9 Int 30
  14 Str "Orders"
.end
.props Label1
  3 Int 2
  7 Int 2
  9 Int 12
  18 Str "Name"
.end
.props Btn
  3 Int 2
  7 Int 4
  9 Int 8
  16 Str "&OK"
.end
.props Tick
  3 Int 1500
.end
.proc main
  Stmt 1
  End
.end
.proc Form1_Load
  Stmt 10
  ObjectMethod Btn 3 0
  RetProc
.end
.proc Tick_Timer
  Stmt 20
  LoadGlobal stage
  PushInt 1
  AddI2
  StoreGlobal stage
  LoadGlobal stage
  PushInt 1
  CmpI2 Gt
  JumpIfTrue finish
  PushInt 0
  StoreObjectProperty Tick 1 0
  Stmt 21
  PushStr "Save changes?"
  PushInt 4
  PushStr "Orders"
  CallBuiltin MessageBox 3
  StoreGlobal r
  Stmt 22
  PushStr "not saved"
  LoadGlobal r
  PushInt 6
  CmpI2 Eq
  JumpIfFalse show
  Pop
  PushStr "saved"
show:
  StoreObjectProperty Label1 18 0
  PushInt -1
  StoreObjectProperty Tick 1 0
  RetProc
finish:
  Stmt 23
  ObjectLoad Form1 1 0
  RetProc
.end)";

// Colours as the terminal host sends them (24-bit CGA colours), foreground then background.
const std::string kFrame = "\x1b[38;2;170;170;170m\x1b[48;2;0;0;0m";
const std::string kFocused = "\x1b[38;2;255;255;255m\x1b[48;2;0;0;170m";
const std::string kControl = "\x1b[38;2;0;0;0m\x1b[48;2;170;170;170m";

// One row of the plain screen (0-based).
std::string row_of(const std::string& screen, int row) {
  std::size_t at = 0;
  for (int i = 0; i < row && at != std::string::npos; ++i) {
    at = screen.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return {};
  return screen.substr(at, screen.find('\n', at) - at);
}

TEST_F(Executable, InATerminalAFormIsDrawnAndAMessageBoxAnsweredByAKey) {
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  static std::atomic<int> servers{0};
  Tmux tmux("kqrt-forms-draw-" + std::to_string(::getpid()) + "-" + std::to_string(servers++));
  const std::string exe = bundle(kOrders);
  ASSERT_TRUE(tmux.start(80, 25, "cd '" + dir.path().string() + "' && '" + exe + "'; echo \"EXIT=$?\"; exec sleep 600"));

  // The form at column 10, row 2 with its caption in the top border; the label at its interior
  // (2, 2) and the focused button at (2, 4).
  ASSERT_TRUE(tmux.wait_for("Orders")) << tmux.screen();
  const std::string coloured = tmux.screen(true);
  const std::string plain = tmux.screen();
  const auto lines = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "─";
    return out;
  };
  ASSERT_EQ(plain.find("Save changes?"), std::string::npos) << "the message box opened before the form was read";
  EXPECT_EQ(row_of(plain, 2), std::string(10, ' ') + "┌ Orders " + lines(20) + "┐");
  EXPECT_EQ(row_of(plain, 4), std::string(10, ' ') + "│ Name" + std::string(23, ' ') + "│");
  EXPECT_EQ(row_of(plain, 6), std::string(10, ' ') + "│ <OK>" + std::string(23, ' ') + "│");
  EXPECT_EQ(row_of(plain, 9), std::string(10, ' ') + "└" + lines(28) + "┘");
  // The label in a control's colours, the focused button 15 on 1, the form's interior 7 on 0.
  EXPECT_NE(coloured.find(kControl + "Name        " + kFrame), std::string::npos) << coloured;
  EXPECT_NE(coloured.find(kFocused + "<OK>    " + kFrame), std::string::npos) << coloured;

  // The first tick opens the message box, the only thing on the screen while it is open: 19 by 6
  // cells in the middle, its default button focused.
  ASSERT_TRUE(tmux.wait_for("Save changes?")) << tmux.screen();
  const std::string dialog = tmux.screen();
  EXPECT_EQ(dialog.find("Name"), std::string::npos) << dialog;
  EXPECT_EQ(row_of(dialog, 9), std::string(30, ' ') + "┌ Orders " + lines(9) + "┐");
  EXPECT_EQ(row_of(dialog, 10), std::string(30, ' ') + "│Save changes?    │");
  EXPECT_EQ(row_of(dialog, 12), std::string(30, ' ') + "│ <Yes>    <No>   │");
  EXPECT_NE(tmux.screen(true).find(kFocused + "<Yes>  "), std::string::npos);

  // y presses "&Yes": the form comes back with the answer; the next tick ends the run, whose last
  // screen is written out after the terminal is handed back.
  tmux.keys({"y"});
  ASSERT_TRUE(tmux.wait_for("EXIT=0", 20)) << tmux.screen();
  const std::string after = tmux.screen();
  EXPECT_NE(after.find("│ saved"), std::string::npos) << after;
  EXPECT_EQ(after.find("Save changes?"), std::string::npos) << after;
}

}  // namespace
