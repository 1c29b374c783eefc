// The real executable in a real terminal (a tmux pane): full-screen drawing in colour, keys and
// function keys, the too-small box, breaks, SHELL, and the terminal handed back intact.
#include <signal.h>

#include <atomic>

#include "kqrt/tests/executable_fixture.h"
#include "kqrt/tests/tmux.h"

namespace {

using kqrt_testing::Executable;
using kqrt_testing::Tmux;

// Prints "ready", reads three keys with INPUT$, then echoes every key as "[key]" until q clears
// the screen and ends it with "bye". An extended key prints its NUL as a blank: Up shows as "[ H]".
constexpr const char* kEchoKeys = R"(.source "keys.bas"
.proc main
  .local k$ Str
  Stmt 1
  PushInt 14
  PushInt 1
  CallBuiltin Color 2
  PushInt 2
  PushInt 3
  CallBuiltin Locate 2
  PushStr "ready"
  CallBuiltin PrintItem 1
  PushInt 7
  PushInt 0
  CallBuiltin Color 2
  CallBuiltin PrintNewline 0
  Stmt 2
  PushInt 3
  CallBuiltin InputChars 1
  StoreLocal k$
  Stmt 3
  PushStr "typed "
  CallBuiltin PrintItem 1
  LoadLocal k$
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
again:
  Stmt 4
  CallBuiltin Inkey 0
  StoreLocal k$
  LoadLocal k$
  PushStr ""
  CmpStr Eq
  JumpIfTrue again
  Stmt 5
  LoadLocal k$
  PushStr "q"
  CmpStr Eq
  JumpIfTrue done
  PushStr "["
  CallBuiltin PrintItem 1
  LoadLocal k$
  CallBuiltin PrintItem 1
  PushStr "]"
  CallBuiltin PrintItem 1
  Jump again
done:
  CallBuiltin Cls 0
  PushStr "bye"
  CallBuiltin PrintItem 1
  End
.end)";

class Terminal : public Executable {
 protected:
  void SetUp() override {
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    new_server();
  }

  // A tmux server of its own, the one before (if any) ended.
  void new_server() {
    static std::atomic<int> servers{0};
    tmux.reset();
    tmux = std::make_unique<Tmux>("kqrt-test-" + std::to_string(::getpid()) + "-" + std::to_string(servers++));
  }

  // Runs exe in a cols x rows pane through a shell that afterwards shows the exit code and the
  // terminal's modes.
  void start(const std::string& exe, int cols = 80, int rows = 25, const std::string& env = "") {
    const std::string command = "cd '" + dir.path().string() + "' && " + env + " '" + exe +
                                "'; echo \"EXIT=$?\"; stty -a | tr -s ' ;\\n' '\\n\\n\\n' | grep -x -e echo -e -echo "
                                "-e icanon -e -icanon | tr '\\n' ' '; echo; exec sleep 600";
    ASSERT_TRUE(tmux->start(cols, rows, command));
  }

  // The program ended with this exit code and the pane is back on the primary screen with the
  // cursor shown, echo and line editing on.
  void expect_handed_back(int exit_code) {
    ASSERT_TRUE(tmux->wait_for("EXIT=" + std::to_string(exit_code))) << tmux->screen();
    ASSERT_TRUE(tmux->wait_for("icanon echo\n")) << tmux->screen();
    EXPECT_EQ(tmux->format("#{alternate_on} #{cursor_flag} #{mouse_any_flag} #{mouse_sgr_flag}"), "0 1 0 0\n");
  }

  std::unique_ptr<Tmux> tmux;
};

TEST_F(Terminal, DrawsInColourAndDeliversKeysWithTheirScanCodes) {
  start(bundle(kEchoKeys));
  ASSERT_TRUE(tmux->wait_for("ready")) << tmux->screen();
  EXPECT_EQ(tmux->format("#{alternate_on} #{cursor_flag} #{mouse_sgr_flag}"), "1 0 1\n");
  // The colours of COLOR 14, 1 as 24-bit colour, at row 2, column 3.
  const std::string coloured = tmux->screen(true);
  EXPECT_NE(coloured.find("\x1b[38;2;255;255;85m\x1b[48;2;0;0;170mready"), std::string::npos) << coloured;
  EXPECT_EQ(tmux->screen().rfind("\n  ready", 0), 0u);

  // Pasted text is skipped; typed keys reach INPUT$.
  tmux->tmux({"set-buffer", "pasted"});
  tmux->tmux({"paste-buffer", "-p", "-t", "t"});
  tmux->keys({"a", "b"});
  tmux->keys({"-l", "\xc3\xa9"});
  ASSERT_TRUE(tmux->wait_for("typed ab\xc3\xa9")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("pasted"), std::string::npos);

  tmux->keys({"Up", "Down", "Left", "Right", "Home", "End", "PPage", "NPage", "IC", "DC", "F1", "F10", "BTab",
              "Tab", "x", "Escape"});
  ASSERT_TRUE(tmux->wait_for("[ H][ P][ K][ M][ G][ O][ I][ Q][ R][ S][ ;][ D][\xe2\x97\x8b][\xe2\x97\x8b][x][\xe2\x86\x90]"))
      << tmux->screen();
  tmux->keys({"q"});
  expect_handed_back(0);
  // The final screen is written to standard output after the terminal was handed back.
  EXPECT_NE(tmux->screen().find("bye\nEXIT=0"), std::string::npos) << tmux->screen();
}

TEST_F(Terminal, InputStatementEchoesAndEditsTheLine) {
  start(bundle(R"(.global name Str
.global age Int
.proc main
  Stmt 1
  MakeRefGlobal name
  MakeRefGlobal age
  Input 2 false "Name, age" true
  Stmt 2
  PushStr "hello "
  CallBuiltin PrintItem 1
  LoadGlobal name
  CallBuiltin PrintItem 1
  LoadGlobal age
  CallBuiltin PrintItem 1
  End
.end)"));
  ASSERT_TRUE(tmux->wait_for("Name, age?")) << tmux->screen();
  tmux->keys({"-l", "Bx"});
  tmux->keys({"BSpace"});
  tmux->keys({"-l", "ob, 4"});
  ASSERT_TRUE(tmux->wait_for("Name, age? Bob, 4")) << tmux->screen();
  tmux->keys({"-l", "2"});
  tmux->keys({"Enter"});
  expect_handed_back(0);
  EXPECT_NE(tmux->screen().find("Name, age? Bob, 42\nhello Bob 42\nEXIT=0"), std::string::npos) << tmux->screen();
}

TEST_F(Terminal, CtrlCEndsTheRunAsABreak) {
  start(bundle(kEchoKeys));
  ASSERT_TRUE(tmux->wait_for("ready")) << tmux->screen();
  tmux->keys({"a", "b", "c"});
  ASSERT_TRUE(tmux->wait_for("typed abc")) << tmux->screen();
  tmux->keys({"C-c"});
  expect_handed_back(3);
  EXPECT_NE(tmux->screen().find("\n  ready\ntyped abc\nAbgebrochen in Zeile 4\nEXIT=3"), std::string::npos)
      << tmux->screen();
}

// The first process found whose parent is `parent`, or 0.
pid_t child_of(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: the command may hold blanks and parentheses, the last ")" ends it.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// A process's state letter (T: stopped), its process group and its terminal's foreground group.
struct JobState {
  char state = '?';
  long group = 0, foreground = -1;
};
JobState job_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  JobState j;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return j;
  std::istringstream rest(text.substr(close + 1));
  long parent = 0, session = 0, tty = 0;
  rest >> j.state >> parent >> j.group >> session >> tty >> j.foreground;
  return j;
}

TEST_F(Terminal, InterruptSignalIsABreakAndTerminateSignalIsIgnoredWithoutATrap) {
  start(bundle(kEchoKeys));
  ASSERT_TRUE(tmux->wait_for("ready")) << tmux->screen();
  const pid_t pid = child_of(static_cast<pid_t>(std::stol(tmux->format("#{pane_pid}"))));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  tmux->keys({"a", "b", "c"});
  ASSERT_TRUE(tmux->wait_for("typed abc")) << tmux->screen();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  expect_handed_back(3);
  EXPECT_NE(tmux->screen().find("Abgebrochen in Zeile 4\nEXIT=3"), std::string::npos) << tmux->screen();
}

// A stop hands the terminal to the job-control shell as it was (primary screen, cursor shown, no
// mouse reports); fg takes it over again and repaints the whole screen. Ctrl+Z is the terminal's
// suspend key; SIGTSTP can also come from elsewhere; SIGSTOP cannot be caught, but SIGCONT repaints.
TEST_F(Terminal, SuspendHandsTheTerminalBackAndFgRepaints) {
  const std::string exe = bundle(kEchoKeys);
  const struct {
    const char* how;
    int signal;  // 0: the suspend key
  } cases[] = {{"Ctrl+Z", 0}, {"SIGTSTP", SIGTSTP}, {"SIGSTOP", SIGSTOP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    new_server();
    ASSERT_TRUE(tmux->start(80, 25, "cd '" + dir.path().string() + "' && PS1='sh$ ' exec bash --norc --noprofile -i"));
    ASSERT_TRUE(tmux->wait_for("sh$")) << tmux->screen();
    tmux->keys({"-l", "'" + exe + "'"});
    tmux->keys({"Enter"});
    ASSERT_TRUE(tmux->wait_for("ready")) << tmux->screen();
    tmux->keys({"a", "b", "c"});
    ASSERT_TRUE(tmux->wait_for("typed abc")) << tmux->screen();
    if (c.signal == 0) {
      tmux->keys({"C-z"});
    } else {
      const pid_t pid = child_of(static_cast<pid_t>(std::stol(tmux->format("#{pane_pid}"))));
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, c.signal), 0);
    }
    ASSERT_TRUE(tmux->wait_for("Stopped")) << tmux->screen();
    if (c.signal != SIGSTOP) {
      EXPECT_EQ(tmux->format("#{alternate_on} #{cursor_flag} #{mouse_any_flag} #{mouse_sgr_flag}"), "0 1 0 0\n");
      EXPECT_EQ(tmux->screen().find("typed abc"), std::string::npos) << tmux->screen();
    }
    tmux->keys({"-l", "fg"});
    tmux->keys({"Enter"});
    // After SIGSTOP the alternate screen never went away: the repaint is what clears bash's lines.
    std::string repainted;
    ASSERT_TRUE(tmux->wait_until([&] {
      repainted = tmux->screen();
      return tmux->format("#{alternate_on}") == "1\n" && repainted.find("Stopped") == std::string::npos &&
             repainted.find("typed abc") != std::string::npos;
    })) << repainted;
    EXPECT_EQ(repainted.rfind("\n  ready\ntyped abc", 0), 0u) << repainted;
    EXPECT_EQ(tmux->format("#{cursor_flag} #{mouse_sgr_flag}"), "0 1\n");
    // Raw again: single keys arrive at once and unechoed.
    tmux->keys({"x"});
    ASSERT_TRUE(tmux->wait_for("typed abc\n[x]")) << tmux->screen();
    tmux->keys({"q"});
    ASSERT_TRUE(tmux->wait_for("bye\nsh$")) << tmux->screen();
    tmux->keys({"-l", "echo \"EXIT=$?\""});
    tmux->keys({"Enter"});
    ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
    EXPECT_EQ(tmux->format("#{alternate_on} #{cursor_flag} #{mouse_any_flag}"), "0 1 0\n");
  }
}

// The suspend key while a SHELL command runs stops the command and the runtime together; after fg
// the command goes on, and the runtime after it.
TEST_F(Terminal, SuspendDuringShellStopsTheWholeJob) {
  const std::string exe = bundle(R"(.proc main
  Stmt 1
  PushStr "echo second; sleep 60"
  CallBuiltin Shell 1
  PushStr "after"
  CallBuiltin PrintItem 1
  PushInt 1
  CallBuiltin InputChars 1
  Pop
  End
.end)");
  ASSERT_TRUE(tmux->start(80, 25, "cd '" + dir.path().string() + "' && PS1='sh$ ' exec bash --norc --noprofile -i"));
  ASSERT_TRUE(tmux->wait_for("sh$")) << tmux->screen();
  tmux->keys({"-l", "'" + exe + "'"});
  tmux->keys({"Enter"});
  ASSERT_TRUE(tmux->wait_for("second")) << tmux->screen();
  tmux->keys({"C-z"});
  ASSERT_TRUE(tmux->wait_for("Stopped")) << tmux->screen();
  const pid_t pid = child_of(static_cast<pid_t>(std::stol(tmux->format("#{pane_pid}"))));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(job_state(pid).state, 'T');
  tmux->keys({"-l", "fg"});
  tmux->keys({"Enter"});
  // Ctrl+C only reaches the command once the job has the terminal again and runs.
  ASSERT_TRUE(tmux->wait_until([&] {
    const JobState j = job_state(pid);
    return j.state != 'T' && j.group == j.foreground;
  }));
  tmux->keys({"C-c"});
  ASSERT_TRUE(tmux->wait_for("after")) << tmux->screen();
  EXPECT_EQ(tmux->format("#{alternate_on} #{cursor_flag}"), "1 0\n");
  tmux->keys({"k"});
  ASSERT_TRUE(tmux->wait_for("after\nsh$")) << tmux->screen();
}

TEST_F(Terminal, StopAndErrorsHandTheTerminalBack) {
  const struct {
    const char* statement;
    const char* message;
    int exit_code;
  } cases[] = {
      {"StopInstr", "main.bas:2: STOP in line 2", 3},
      {"PushInt 99\n  PushInt 1\n  CallBuiltin Locate 2", "main.bas:2:0: Runtime error 5: Illegal function call in line 2",
       2},
  };
  for (const auto& c : cases) {
    new_server();
    start(bundle(std::string(".proc main\n  Stmt 1\n  PushStr \"ready\"\n  CallBuiltin PrintItem 1\n  Stmt 2\n  ") +
                 c.statement + "\n  End\n.end"));
    expect_handed_back(c.exit_code);
    EXPECT_NE(tmux->screen().find(std::string("ready\n") + c.message + "\nEXIT="), std::string::npos) << tmux->screen();
  }
}

// What the runner writes to standard error while the alternate screen is up (the time-zone warning
// of every program of a chain, a RUN target that is not found) is seen after the hand-back.
TEST_F(Terminal, StandardErrorLinesOfTheRunShowOnThePrimaryScreen) {
  const auto chained = [](const char* shown, const char* target) {
    return std::string(".proc main\n  Stmt 1\n  PushStr \"") + shown +
           "\"\n  CallBuiltin PrintItem 1\n  PushInt 1\n  CallBuiltin InputChars 1\n  Pop\n  PushStr \"" + target +
           "\"\n  Run 2\n.end";
  };
  auto next = kqasm::assemble(chained("second", "nothere"));
  ASSERT_TRUE(next);
  std::ofstream(dir.path() / "next.kqc", std::ios::binary)
      .write(reinterpret_cast<const char*>(next.value().data()), static_cast<std::streamsize>(next.value().size()));
  start(bundle(chained("first", "next")), 80, 25, "TZ=Nowhere/Land");
  ASSERT_TRUE(tmux->wait_for("first")) << tmux->screen();
  tmux->keys({"x"});
  ASSERT_TRUE(tmux->wait_for("second")) << tmux->screen();
  tmux->keys({"y"});
  expect_handed_back(1);
  const std::string warning = "Zeitzone nicht ermittelbar \xe2\x80\x94 Zeitfunktionen rechnen in UTC.\n";
  EXPECT_NE(tmux->screen().find(warning + warning + "nothere: Programm nicht gefunden\nEXIT=1"), std::string::npos)
      << tmux->screen();
}

TEST_F(Terminal, BelowEightyByTwentyFiveOnlyTheBoxShowsAndInputStillArrives) {
  start(bundle(kEchoKeys), 79, 40);
  ASSERT_TRUE(tmux->wait_for("Terminal zu klein: Minimum 80x25")) << tmux->screen();
  const std::string box = tmux->screen();
  EXPECT_EQ(box.find("ready"), std::string::npos);
  EXPECT_EQ(box.rfind("\xe2\x94\x8c", 0), 0u) << box;  // the top-left corner
  tmux->keys({"x", "y", "z", "Up"});
  // A resize to 80 x 25 shows the program, which has read the keys meanwhile.
  tmux->tmux({"resize-window", "-t", "t", "-x", "80", "-y", "25"});
  ASSERT_TRUE(tmux->wait_for("typed xyz")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("[ H]")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("Terminal zu klein"), std::string::npos);
  tmux->keys({"q"});
  expect_handed_back(0);
}

TEST_F(Terminal, ShellRunsOnThePrimaryScreenAndABreakEndsOnlyTheCommand) {
  const std::string exe = bundle(R"(.proc main
  .local k$ Str
  Stmt 1
  PushStr "before"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 2
  PushStr "echo hi from the shell"
  CallBuiltin Shell 1
  Stmt 3
  PushStr "echo second; sleep 60"
  CallBuiltin Shell 1
  Stmt 4
  PushStr "after"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 5
  PushInt 1
  CallBuiltin InputChars 1
  StoreLocal k$
  End
.end)");
  start(exe);
  // While sleep runs the terminal is the shell's: primary screen, cursor shown, no mouse reports.
  ASSERT_TRUE(tmux->wait_for("second")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("hi from the shell\nsecond"), std::string::npos) << tmux->screen();
  EXPECT_EQ(tmux->format("#{alternate_on} #{cursor_flag} #{mouse_any_flag}"), "0 1 0\n");
  tmux->keys({"C-c"});
  ASSERT_TRUE(tmux->wait_for("after")) << tmux->screen();
  EXPECT_EQ(tmux->format("#{alternate_on} #{cursor_flag}"), "1 0\n");
  const std::string full = tmux->screen();
  EXPECT_NE(full.find("before"), std::string::npos) << full;  // redrawn whole after the command
  EXPECT_EQ(full.find("hi from the shell"), std::string::npos) << full;
  tmux->keys({"k"});
  expect_handed_back(0);
  const std::string after = tmux->screen();
  EXPECT_NE(after.find("hi from the shell"), std::string::npos) << after;
  EXPECT_EQ(after.find("Abgebrochen"), std::string::npos) << after;
}

TEST_F(Terminal, FunctionKeysAndCtrlKeysReachTheirTraps) {
  const std::string exe = bundle(R"(.proc main
  .local k$ Str
  Stmt 1
  PushInt 1
  TrapDefine 0 f1
  PushInt 1
  TrapSet 0 0
  PushInt 15
  PushStr "\x04\x1e"
  CallBuiltin KeyDefine 2
  PushInt 15
  TrapDefine 0 ctrl_a
  PushInt 15
  TrapSet 0 0
  PushStr "ready"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
loop:
  Stmt 2
  CallBuiltin Inkey 0
  StoreLocal k$
  LoadLocal k$
  PushStr "q"
  CmpStr Eq
  JumpIfFalse loop
  End
f1:
  Stmt 10
  PushStr "F1 trapped"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  RetGosub
ctrl_a:
  Stmt 11
  PushStr "Ctrl+A trapped"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  RetGosub
.end)");
  start(exe);
  ASSERT_TRUE(tmux->wait_for("ready")) << tmux->screen();
  tmux->keys({"F1"});
  ASSERT_TRUE(tmux->wait_for("F1 trapped")) << tmux->screen();
  tmux->keys({"C-a"});
  ASSERT_TRUE(tmux->wait_for("Ctrl+A trapped")) << tmux->screen();
  tmux->keys({"q"});
  expect_handed_back(0);
}

TEST_F(Terminal, WithoutEscapeSequencesThePipeHostReadsTheConsoleLineByLine) {
  const std::string exe = bundle(R"(.proc main
  .local k$ Str
  Stmt 1
  PushStr "ready"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  PushInt 3
  CallBuiltin InputChars 1
  StoreLocal k$
  PushStr "typed "
  CallBuiltin PrintItem 1
  LoadLocal k$
  CallBuiltin PrintItem 1
  End
.end)");
  start(exe, 80, 25, "TERM=dumb");
  tmux->keys({"a", "b", "c", "Enter"});
  expect_handed_back(0);
  // The terminal echoed the line itself; the final screen follows.
  EXPECT_NE(tmux->screen().find("abc\nready\ntyped abc\nEXIT=0"), std::string::npos) << tmux->screen();
}

}  // namespace
