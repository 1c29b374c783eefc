#include "kq-runner/runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

#include "kq-export/payload.h"
#include "kq-runner/pipe_host.h"
#include "tools/kqasm/assembler.h"
#include "tools/kqbundle/container.h"
#include "tools/kqtest/scripted_host.h"
#include "tools/kqtest/temp_dir.h"

namespace kqrunner {
namespace {

using kqruntime::InputEvent;
using kqtest::ScriptedHost;
using kqvm::RunOutcome;
using K = RunOutcome::Kind;
namespace fs = std::filesystem;

std::vector<std::uint8_t> assemble(std::string_view source) {
  auto bytes = kqasm::assemble(source);
  if (!bytes) ADD_FAILURE() << kqasm::format_error(bytes.error()) << "\n" << source;
  return bytes ? bytes.value() : std::vector<std::uint8_t>{};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Programs in a directory of their own, run with the scripted host; the runtime executable is a
// path in that directory that holds no file.
class Runner : public ::testing::Test {
 protected:
  Runner() { own.path = (dir.path() / "kqrt").string(); }

  std::string program(const std::string& name, std::string_view source) {
    const fs::path path = dir.path() / name;
    fs::create_directories(path.parent_path());
    write_bytes(path, assemble(source));
    return path.string();
  }

  // Runs the path, keeping what went to standard error in `errors`.
  RunResult run(const std::string& path, std::string command = {}, std::optional<TerminalSize> size = {}) {
    ::testing::internal::CaptureStderr();
    RunResult r = run_program(path, std::move(command), own, *host_in_use, size);
    errors = ::testing::internal::GetCapturedStderr();
    return r;
  }

  std::string abs(const std::string& name) { return (fs::canonical(dir.path()) / name).string(); }

  kqtest::TempDir dir;
  OwnExecutable own;
  ScriptedHost host;
  kqruntime::Host* host_in_use = &host;
  std::string errors;
};

TEST_F(Runner, OutcomesComeBackWithTheInterpreterState) {
  RunResult ended = run(program("end.kqc", ".global g Lng\n.proc main\n Stmt 1\n PushLng 7\n StoreGlobal g\n End\n"
                                           " PushLng 8\n StoreGlobal g\n.end"));
  ASSERT_FALSE(ended.failed());
  EXPECT_EQ(ended.outcome, RunOutcome::ended());
  ASSERT_NE(ended.vm, nullptr);
  EXPECT_EQ(ended.vm->globals()[0].as_i4(), 7);

  RunResult stopped = run(program("stop.kqc", ".proc main\n Stmt 7\n StopInstr\n.end"));
  EXPECT_EQ(stopped.outcome, RunOutcome::with_line(K::Stopped, 7));
  RunResult failed = run(program("err.kqc", ".proc main\n Stmt 3\n PushInt 32767\n PushInt 1\n AddI2\n.end"));
  EXPECT_EQ(failed.outcome, RunOutcome::error(6, 3));
  EXPECT_NE(failed.vm, nullptr);
  EXPECT_EQ(errors, "");
}

TEST_F(Runner, SetUpOfTheInterpreterState) {
  RunResult r = run(program("p.kqc", ".proc main\n Stmt 1\n.end"), "a  b", TerminalSize{100, 40});
  ASSERT_NE(r.vm, nullptr);
  EXPECT_EQ(r.vm->context().command_line, "a  b");
  EXPECT_EQ(r.vm->run_control(), 4u);
  EXPECT_EQ(r.vm->context().screen.cols(), 100u);
  EXPECT_EQ(r.vm->context().screen.rows(), 40u);
  EXPECT_EQ(r.vm->forms().columns, 100u);

  // A small terminal keeps the screen at 80 x 25; the forms layer records the terminal's size until
  // the first statement's pump brings it in line with the screen.
  r = run(program("p.kqc", ".proc main\n StopInstr\n.end"), "", TerminalSize{70, 20});
  EXPECT_EQ(r.vm->context().screen.cols(), 80u);
  EXPECT_EQ(r.vm->context().screen.rows(), 25u);
  EXPECT_EQ(r.vm->forms().columns, 70u);
  EXPECT_EQ(r.vm->forms().rows, 20u);
}

TEST_F(Runner, InitialFormValuesAndStartForm) {
  const std::string src = R"(
.object Form1 Form
.object Form2 Form
.object Cmd CommandButton array parent Form1
.startform Form1
.props Cmd element 2
  16 Str "Two"
.end
.props Cmd
  16 Str "Zero"
.end
.proc main
  Stmt 1
  SystemInstr
.end)";
  RunResult r = run(program("forms.kqc", src));
  ASSERT_NE(r.vm, nullptr);
  ASSERT_EQ(kqui::find_property(kqui::ControlKind::CommandButton, "CAPTION")->index, 16);
  const kqui::FormsState& forms = r.vm->forms();
  EXPECT_EQ(forms.z_order, (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(forms.active_form, 0);
  EXPECT_FALSE(forms.objects[1].loaded);
  const kqui::FormObject& element = forms.elements.at({2, 2});
  EXPECT_TRUE(element.shown);
  EXPECT_TRUE(element.design_time);
  EXPECT_EQ(element.values[16], kqui::PropertyValue(std::string("Two")));
  const auto visible = kqui::find_property(kqui::ControlKind::CommandButton, "VISIBLE");
  ASSERT_TRUE(visible);
  EXPECT_EQ(element.values[visible->index], kqui::PropertyValue(true));
  EXPECT_EQ(forms.objects[2].values[16], kqui::PropertyValue(std::string("Zero")));
}

// The start form with its controls: LOAD, GOTFOCUS and PAINT run at the first statement; the
// main code moves the focus, hides, shows and unloads the form, each with its events in order.
TEST_F(Runner, StartFormEventsInOrder) {
  std::string src = R"(
.global log Str
.object Form1 Form
.object Text1 TextField parent Form1
.object Cmd CommandButton parent Form1
.startform Form1
.props Text1
  22 Str "initial"
.end
.event Form1 LOAD Log_L
.event Form1 GOTFOCUS Log_G
.event Form1 LOSTFOCUS Log_X
.event Form1 PAINT Log_P
.event Form1 UNLOAD Log_U
.event Text1 GOTFOCUS Log_g
.event Text1 LOSTFOCUS Log_x
.event Cmd GOTFOCUS Log_c
.proc main
  Stmt 1
  ObjectMethod Text1 3 0
  Stmt 2
  ObjectMethod Cmd 3 0
  Stmt 3
  ObjectMethod Form1 2 0
  Stmt 4
  ObjectMethod Form1 8 0
  Stmt 5
  ObjectMethod Form1 11 0
  Stmt 6
  End
.end
)";
  for (const char* tag : {"L", "G", "X", "P", "U", "g", "x", "c"}) {
    src += ".proc Log_" + std::string(tag) + "\n";
    if (std::string(tag) == "U") src += "  .param Cancel Int\n";
    src += "  Stmt 100\n  LoadGlobal log\n  PushStr \"" + std::string(tag) +
           "\"\n  Concat\n  StoreGlobal log\n  RetProc\n.end\n";
  }
  RunResult r = run(program("start.kqc", src));
  EXPECT_EQ(r.outcome, RunOutcome::ended());
  // HIDE takes the control's focus silently and leaves no active form; UNLOAD's end deactivates.
  EXPECT_EQ(r.vm->globals()[0].as_str().view(), "LGPgxcXGPUX");
  const kqui::FormsState& forms = r.vm->forms();
  EXPECT_FALSE(forms.objects[0].loaded);
  EXPECT_TRUE(forms.z_order.empty());
  EXPECT_EQ(forms.objects[1].values[22], kqui::PropertyValue(std::string("initial")));
}

TEST_F(Runner, ProgramChoiceAndLoadFailures) {
  const std::string bas = program("prog.bas", ".proc main\n.end");
  EXPECT_EQ(run(bas).failure_exit_code, 1);
  EXPECT_EQ(errors, bas + ": Ladefehler: " + std::string(kSourceRefused) + "\n");
  EXPECT_EQ(kSourceRefused.size(), 95u);

  const std::string missing = (dir.path() / "missing.kqc").string();
  EXPECT_EQ(run(missing).failure_exit_code, 1);
  EXPECT_EQ(errors, missing + ": Ladefehler: No such file or directory\n");

  const std::string bad = (dir.path() / "bad.KQC").string();
  write_bytes(bad, {'K', 'Q', 'X', 0});
  EXPECT_EQ(run(bad).failure_exit_code, 1);
  EXPECT_EQ(errors, bad + ": Ladefehler: " + kqvm::load_program(std::vector<std::uint8_t>{'K', 'Q', 'X', 0})
                                                  .error()
                                                  .to_string() +
                        "\n");

  // The runtime executable itself, under any spelling of its path, is the payload; this one has
  // none.
  own.bytes = std::vector<std::uint8_t>{0x7F, 'E', 'L', 'F'};
  RunResult r = run(dir.path().string() + "//./kqrt");
  EXPECT_EQ(r.failure_exit_code, 1);
  EXPECT_EQ(errors, dir.path().string() + "//./kqrt: Ladefehler: Abgeschnittenes natives Format/Nutzlast\n");
}

TEST_F(Runner, ThePayloadOfTheOwnExecutable) {
  auto exe = read_whole_file("/proc/self/exe");
  ASSERT_TRUE(exe);
  own.bytes = kqbundle::make_container(*exe, assemble(".proc main\n Stmt 12\n StopInstr\n.end"),
                                       kqexport::native_target());
  own.target = kqexport::native_target();
  EXPECT_EQ(run(own.path).outcome, RunOutcome::with_line(K::Stopped, 12));
  // RUN with a line builds the payload's program again.
  own.bytes = kqbundle::make_container(
      *exe, assemble(".proc main\n Stmt 1\n PushLng 20\n Run 1\n SetErl 20\n Stmt 20\n StopInstr\n.end"),
      kqexport::native_target());
  EXPECT_EQ(run(own.path).outcome, RunOutcome::with_line(K::Stopped, 20));
  EXPECT_EQ(errors, "");
}

TEST_F(Runner, RunChainsToASiblingMatchedWithoutCase) {
  program("Next.KQC", ".proc main\n Stmt 42\n StopInstr\n.end");
  RunResult r = run(program("main.kqc", ".proc main\n Stmt 1\n PushStr \"next\"\n Run 2\n.end"));
  EXPECT_EQ(r.outcome, RunOutcome::with_line(K::Stopped, 42));
  EXPECT_EQ(errors, "");

  // Every component of a name with directories is matched without case.
  program("sub/Prog.kqc", ".proc main\n Stmt 43\n StopInstr\n.end");
  r = run(program("main2.kqc", ".proc main\n PushStr \"SUB/prog.kqc\"\n Run 2\n.end"));
  EXPECT_EQ(r.outcome, RunOutcome::with_line(K::Stopped, 43));
}

TEST_F(Runner, RunTriesTheExtensionsInOrder) {
  program("PROG.kqc", ".proc main\n Stmt 5\n StopInstr\n.end");
  const std::string main = program("main.kqc", ".proc main\n PushStr \"prog\"\n Run 2\n.end");
  EXPECT_EQ(run(main).outcome, RunOutcome::with_line(K::Stopped, 5));

  // A source file is found first and then refused.
  program("prog.Bas", ".proc main\n.end");
  EXPECT_EQ(run(main).failure_exit_code, 1);
  EXPECT_EQ(errors, abs("prog.Bas") + ": Ladefehler: " + std::string(kSourceRefused) + "\n");
}

TEST_F(Runner, RunTargetNotFound) {
  EXPECT_EQ(run(program("a.kqc", ".proc main\n PushStr \"Nothing\"\n Run 2\n.end")).failure_exit_code, 1);
  EXPECT_EQ(errors, "Nothing: Programm nicht gefunden\n");
  EXPECT_EQ(run(program("b.kqc", ".proc main\n PushStr \"sub/x.kqc\"\n Run 2\n.end")).failure_exit_code, 1);
  EXPECT_EQ(errors, abs("sub") + " nicht gefunden\n");

  // The text before a NUL names an existing program, but the whole name names nothing.
  program("there.kqc", ".proc main\n Stmt 7\n StopInstr\n.end");
  for (const char* name : {"there.kqc\\0x", "there\\0.kqc"}) {
    const std::string main = program("c.kqc", std::string(".proc main\n PushStr \"") + name + "\"\n Run 2\n.end");
    EXPECT_EQ(run(main).failure_exit_code, 1) << name;
  }
}

TEST_F(Runner, RunWithALine) {
  // The SetErl of the line wins over an earlier Stmt of it.
  const std::string both = R"(.proc main
  Stmt 10
  PushLng 20
  Run 1
  Stmt 20
  Stmt 21
  StopInstr
  SetErl 20
  Stmt 22
  StopInstr
.end)";
  EXPECT_EQ(run(program("both.kqc", both)).outcome, RunOutcome::with_line(K::Stopped, 22));
  const std::string stmt_only = ".proc main\n Stmt 10\n PushLng 20\n Run 1\n Stmt 20\n Stmt 21\n StopInstr\n.end";
  EXPECT_EQ(run(program("stmt.kqc", stmt_only)).outcome, RunOutcome::with_line(K::Stopped, 21));

  const std::string missing = ".proc main\n Stmt 10\n PushLng 99\n Run 1\n.end";
  RunResult r = run(program("missing.kqc", missing));
  EXPECT_EQ(r.failure_exit_code, 2);
  EXPECT_EQ(r.vm, nullptr);
  EXPECT_EQ(errors, "Runtime error 8: Label not defined\n");
}

TEST_F(Runner, RunWithALineRunsTheInitialisationPrologueFirst) {
  // g counts the passes through the code before the line-0 marker.
  const std::string body = R"(
  LoadGlobal g
  PushLng 1
  AddI4
  StoreGlobal g
  %MARKER%
  Stmt 10
  LoadGlobal g
  PushLng 1
  CmpI4 Gt
  JumpIfTrue again
  PushLng 30
  Run 1
again:
  SetErl 30
  Stmt 30
  StopInstr
.end)";
  const auto with = [&](std::string marker) {
    std::string s = ".global g Lng\n.proc main\n" + body;
    s.replace(s.find("%MARKER%"), 8, marker);
    return s;
  };
  RunResult r = run(program("prologue.kqc", with("Stmt 0")));
  EXPECT_EQ(r.outcome, RunOutcome::with_line(K::Stopped, 30));
  EXPECT_EQ(r.vm->globals()[0].as_i4(), 1);  // a fresh state whose prologue ran once
  r = run(program("plain.kqc", with("Stmt 1")));
  EXPECT_EQ(r.outcome, RunOutcome::with_line(K::Stopped, 30));
  EXPECT_EQ(r.vm->globals()[0].as_i4(), 0);  // started at line 30 at once
}

// A host that runs a hook before it answers a wait.
class HookedHost final : public kqruntime::Host {
 public:
  explicit HookedHost(std::function<void()> hook) : hook_(std::move(hook)) {}
  kqruntime::ShellResult run_shell(std::string_view c) override { return inner.run_shell(c); }
  void present(const kqruntime::TextScreen& s) override { inner.present(s); }
  std::optional<InputEvent> poll_event(bool b) override { return inner.poll_event(b); }
  std::optional<InputEvent> wait_event(std::optional<std::uint64_t> d) override {
    hook_();
    return inner.wait_event(d);
  }
  std::uint64_t elapsed_ms() override { return inner.elapsed_ms(); }
  ScriptedHost inner;

 private:
  std::function<void()> hook_;
};

TEST_F(Runner, RunWithoutANameReadsTheFileAgain) {
  // The program waits for a key, then restarts itself; meanwhile its file has been replaced.
  const std::string path = program("self.kqc", ".proc main\n Stmt 1\n Sleep false\n Run 0\n.end");
  HookedHost* hooked_ptr = nullptr;
  HookedHost hooked([&] {
    program("self.kqc", ".proc main\n Stmt 99\n StopInstr\n.end");
    hooked_ptr->inner.push_keys("x");
  });
  hooked_ptr = &hooked;
  host_in_use = &hooked;
  EXPECT_EQ(run(path).outcome, RunOutcome::with_line(K::Stopped, 99));
}

const char* const kTimerForm = R"(
.global ticks Lng
.global after Lng
.object Form1 Form
.object Tick Timer parent Form1
.startform Form1
.event Tick TIMER Tick_Timer
.props Tick
  3 Int 100
.end
.proc main
  Stmt 1
  End
.end
.proc Tick_Timer
  Stmt 10
  LoadGlobal ticks
  PushLng 1
  AddI4
  StoreGlobal ticks
  %BODY%
  RetProc
.end)";

std::string timer_form(std::string body) {
  std::string s = kTimerForm;
  s.replace(s.find("%BODY%"), 6, body);
  return s;
}

TEST_F(Runner, AShownFormKeepsTheRunAliveUntilTheInputEnds) {
  // END in the event procedure only hands back to the forms loop, which runs what follows it.
  host.schedule_at_time(350, InputEvent::end_of_input());
  RunResult r = run(program("timer.kqc", timer_form("End\n PushLng 5\n StoreGlobal after")));
  EXPECT_EQ(r.outcome, RunOutcome::ended());
  EXPECT_EQ(r.vm->globals()[0].as_i4(), 3);
  EXPECT_EQ(r.vm->globals()[1].as_i4(), 5);
  EXPECT_FALSE(r.vm->exit_to_system());
}

// Whenever the run waits for input, the screen it presented last shows what the inputs before did:
// typing into a start form after the main code, into a form shown modally, and into an input box.
TEST_F(Runner, TheScreenShowsEachInputBeforeTheRunWaits) {
  const std::string form = R"(
.object Form1 Form
.object Text1 TextField parent Form1
.props Form1
  2 Int 8
  9 Int 30
.end
.props Text1
  2 Int 3
  3 Int 2
  7 Int 2
  9 Int 20
.end
.proc main
  Stmt 1
  %SHOW%
  Stmt 2
  End
.end)";
  const auto with = [&](std::string show) {
    std::string s = form;
    s.replace(s.find("%SHOW%"), 6, show);
    return s;
  };
  const std::string input_box = R"(
.proc main
  Stmt 1
  PushStr "Name?"
  PushStr "Login"
  PushStr ""
  CallBuiltin InputBox 3
  Pop
  End
.end)";
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> keys;  // one per wait; the input ends after them
    std::string before;             // what stands before the typed text on its row
  };
  const Case cases[] = {
      {"start form", with("PushInt 0\n  ObjectMethod Form1 8 1"), {"\t", "a", "b"}, "│"},
      {"modal form", with("PushInt 1\n  ObjectMethod Form1 8 1"), {"\t", "a", "b"}, "│"},
      {"input box", input_box, {"A", "l"}, "│ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> screens;
    std::size_t next = 0;
    HookedHost* hooked_ptr = nullptr;
    HookedHost hooked([&] {
      const auto& screen = hooked_ptr->inner.last_screen();
      screens.push_back(screen ? screen->render_text() : "");
      if (next < c.keys.size()) hooked_ptr->inner.push_keys(c.keys[next++]);
      else hooked_ptr->inner.push(InputEvent::end_of_input());
    });
    hooked_ptr = &hooked;
    host_in_use = &hooked;
    run(program("typed.kqc", c.source));
    ASSERT_EQ(screens.size(), c.keys.size() + 1);
    std::string typed;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      if (c.keys[i] != "\t") typed += c.keys[i];
      EXPECT_NE(screens[i + 1].find(c.before + typed + " "), std::string::npos) << i << "\n" << screens[i + 1];
    }
  }
  host_in_use = &host;
}

TEST_F(Runner, SystemOrABreakEndsTheFormsLoop) {
  const std::string system = timer_form("LoadGlobal ticks\n PushLng 2\n CmpI4 Lt\n JumpIfTrue more\n SystemInstr\nmore:");
  RunResult r = run(program("system.kqc", system));
  EXPECT_EQ(r.outcome, RunOutcome::ended());
  EXPECT_TRUE(r.vm->exit_to_system());
  EXPECT_EQ(r.vm->globals()[0].as_i4(), 2);

  host.schedule_at_time(host.clock_ms() + 250, InputEvent::interrupt());
  r = run(program("break.kqc", timer_form("")));
  EXPECT_EQ(r.outcome, RunOutcome::with_line(K::Interrupted, 1));
  EXPECT_EQ(r.vm->globals()[0].as_i4(), 2);
}

TEST_F(Runner, WithoutAShownFormEndIsTheEnd) {
  std::string src = timer_form("");
  src.replace(src.find(".startform Form1"), 16, "");
  RunResult r = run(program("noform.kqc", src));
  EXPECT_EQ(r.outcome, RunOutcome::ended());
  EXPECT_EQ(r.vm->globals()[0].as_i4(), 0);
}

// After the end of input the forms loop never spins: a modal form that nothing will hide ends the
// run, and so does the main code after END that keeps entering its own error handler.
TEST_F(Runner, AStalledFormsLoopEndsWithTheInput) {
  const std::string modal = R"(
.global after Lng
.object Form1 Form
.proc main
  Stmt 1
  PushInt 1
  ObjectMethod Form1 8 1
  Stmt 2
  PushLng 1
  StoreGlobal after
  End
.end)";
  RunResult r = run(program("modal.kqc", modal));
  EXPECT_EQ(r.outcome, RunOutcome::ended());
  EXPECT_EQ(r.vm->globals()[0].as_i4(), 0);  // the wait never ended
  EXPECT_EQ(r.vm->forms().modal_stack, (std::vector<std::uint16_t>{0}));

  const std::string handler = R"(
.global entered Lng
.object Form1 Form
.startform Form1
.proc main
  Stmt 1
  OnErrorGoto h
  Stmt 2
  End
h:
  Stmt 3
  LoadGlobal entered
  PushLng 1
  AddI4
  StoreGlobal entered
  Resume0
.end)";
  host.push(InputEvent::end_of_input());
  r = run(program("handler.kqc", handler));
  EXPECT_EQ(r.outcome, RunOutcome::ended());
  EXPECT_FALSE(r.vm->exit_to_system());
}

// While a timer can still hide a modal form, the run goes on after the end of input, sleeping
// until each tick instead of spinning.
TEST_F(Runner, AModalWaitAfterTheInputSleepsUntilTheTimer) {
  std::string src = timer_form(R"(LoadGlobal ticks
 PushLng 3
 CmpI4 Lt
 JumpIfTrue more
 ObjectMethod Form1 2 0
more:)");
  src.replace(src.find(".startform Form1"), 16, "");
  src.replace(src.find(".proc main\n  Stmt 1\n  End"), 25,
              ".proc main\n  Stmt 1\n  PushInt 1\n  ObjectMethod Form1 8 1\n  Stmt 2\n  PushLng 9\n  StoreGlobal after\n  End");
  host.push(InputEvent::end_of_input());
  RunResult r = run(program("modal_timer.kqc", src));
  EXPECT_EQ(r.outcome, RunOutcome::ended());
  EXPECT_EQ(r.vm->globals()[0].as_i4(), 3);
  EXPECT_EQ(r.vm->globals()[1].as_i4(), 9);  // the code after the modal SHOW ran
  EXPECT_EQ(host.clock_ms(), 300u);
}

// Standard input read a line at a time (a console behind the pipe host): a message box over a form
// whose timer runs waits for its line instead of spinning on the timer's due time, which passes
// while the box is open.
TEST_F(Runner, AMessageBoxOverARunningTimerReadsItsLine) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "y\n", 2), 2);
  ::close(fds[1]);
  PipeHost lines = PipeHost::reading_lines(fds[0]);
  host_in_use = &lines;
  RunResult r = run(program("box.kqc", R"(
.global r Empty
.object Form1 Form
.object Tick Timer parent Form1
.props Tick
  3 Int 50
.end
.startform Form1
.proc main
  Stmt 1
  PushStr "Go?"
  PushInt 4
  CallBuiltin MessageBox 2
  StoreGlobal r
  Stmt 2
  SystemInstr
.end)"));
  host_in_use = &host;
  ::close(fds[0]);
  EXPECT_EQ(r.outcome, RunOutcome::ended());
  ASSERT_TRUE(r.vm->globals()[0].is(kqruntime::Value::Kind::Int));
  EXPECT_EQ(r.vm->globals()[0].as_i2(), 6);
}

}  // namespace
}  // namespace kqrunner
