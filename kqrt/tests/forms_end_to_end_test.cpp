// Forms programs through the real executable: with piped standard input, and in a terminal (a
// tmux pane), where the input does not end.
#include <atomic>

#include "kqrt/tests/executable_fixture.h"
#include "kqrt/tests/tmux.h"

namespace {

using kqrt_testing::Executable;
using kqrt_testing::Ran;
using kqrt_testing::Tmux;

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

}  // namespace
