/*
 * Checks, inside the test process, how arguments become the program's command text and how the end
 * of a run becomes a message and an exit code. The fixture assembles source into its temporary
 * directory and runs it with a scripted host; the result holds the outcome and the machine in its
 * final state. closing_of takes these two and gives the message and code, while finish_run also
 * writes the screen to standard output, the message to standard error and printer text to LPT1.TXT
 * in the current directory. Two tests build a Vm by hand instead of using the runner.
 */
#include "kqrt/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/kqasm/assembler.h"
#include "tools/kqtest/scripted_host.h"
#include "tools/kqtest/temp_dir.h"

namespace kqrt {
namespace {

namespace fs = std::filesystem;
using kqvm::RunOutcome;
using K = RunOutcome::Kind;

// A file that is missing or empty gives an empty string, so a test that must tell the two apart
// has to check for existence itself.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CommandText, JoinsTheArgumentsAndReplacesInvalidBytes) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Arguments are joined with one blank, and an empty one keeps both of its separators: "a b", "",
  // "c" gives two blanks before c. Each invalid part becomes U+FFFD (EF BF BD). E2 82 is a valid
  // beginning and counts as one part, but A0 may not follow ED, so those three bytes are replaced
  // one by one.
  const Case cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a b", "", "c"}, "a b  c"},
      {{"gr\xC3\xBC\xC3\x9F"}, "gr\xC3\xBC\xC3\x9F"},
      {{"\xFF"}, "\xEF\xBF\xBD"},
      {{"a\xC3"}, "a\xEF\xBF\xBD"},
      {{"\xE2\x82x"}, "\xEF\xBF\xBDx"},              // one replacement for a cut-off sequence
      {{"\xED\xA0\x80"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    // The list holds just the arguments, with neither a program name nor a closing null pointer.
    // The pointers borrow from c.args, which outlives them.
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(command_text(argv), c.text);
  }
}

// A run of a program in a temporary directory, to look at its final state.
class Entry : public ::testing::Test {
 protected:
  kqrunner::RunResult run(std::string_view source) {
    auto bytes = kqasm::assemble(source);
    EXPECT_TRUE(bytes) << kqasm::format_error(bytes.error());
    const fs::path path = dir.path() / "prog.kqc";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.value().data()), static_cast<std::streamsize>(bytes.value().size()));
    kqrunner::OwnExecutable own;
    // The path lies in the temporary directory, but this helper creates no file there.
    own.path = (dir.path() / "kqrt").string();
    return kqrunner::run_program(path.string(), "", own, host, std::nullopt);
  }

  kqtest::TempDir dir;
  kqtest::ScriptedHost host;
};

TEST_F(Entry, ClosingMessagesAndExitCodes) {
  // 32767 + 1 does not fit the 16-bit integer of AddI2, so the run ends with error 6. Source and
  // Stmt carry different numbers, 5 and 20, to show which one lands where.
  kqrunner::RunResult r = run(R"(
.source "demo.bas"
.proc main
  Source "demo.bas" 5
  Stmt 20
  PushInt 32767
  PushInt 1
  AddI2
.end)");
  // The table below uses this outcome and its machine, so the test stops here if the run ended in
  // another way.
  ASSERT_EQ(r.outcome, RunOutcome::error(6, 20));
  struct Case {
    RunOutcome outcome;
    std::optional<std::string> message;
    int exit_code;
  };
  // One machine serves each row, so demo.bas comes from its state and the line from the outcome.
  // An error adds the Source number as a third part (20:5), STOP names file and line only, and an
  // interruption leaves the file out.
  const Case cases[] = {
      {RunOutcome::ended(), std::nullopt, 0},
      {RunOutcome::with_line(K::Stopped, 7), "demo.bas:7: STOP in line 7", 3},
      {RunOutcome::with_line(K::Breakpoint, 7), std::nullopt, 2},
      {RunOutcome::with_line(K::Stepped, 7), std::nullopt, 2},
      {RunOutcome::with_line(K::Interrupted, 7), "Abgebrochen in Zeile 7", 3},
      {r.outcome, "demo.bas:20:5: Runtime error 6: Overflow in line 20", 2},
  };
  for (const Case& c : cases) {
    const Closing closing = closing_of(c.outcome, *r.vm);
    EXPECT_EQ(closing.message, c.message) << c.outcome.to_string();
    EXPECT_EQ(closing.exit_code, c.exit_code) << c.outcome.to_string();
  }
}

TEST_F(Entry, ADebuggerStopClosesWithExitCodeTwoAndNoMessage) {
  // The runner never attaches a debugger; a host that does sees its stops close as exit code 2.
  auto program =
      kqvm::load_program(kqasm::assemble(".source \"demo.bas\"\n.proc main\n Stmt 1\n Stmt 2\n End\n.end").value());
  ASSERT_TRUE(program);
  kqvm::Vm vm(std::move(program).value(), kqruntime::RuntimeContext{}, kqui::FormsState({}, 80, 25));
  vm.debugger().active = true;
  // The last number matches Stmt 2: statement 1 runs and the slice ends on reaching 2, before End
  // could give a normal outcome.
  vm.debugger().breakpoints = {{0, 0, 2}};
  const kqvm::RunStatus status = vm.run_slice(host);
  // The outcome is read only once the slice is known to have ended with one.
  ASSERT_EQ(status.kind, kqvm::RunStatus::Kind::Outcome);
  EXPECT_EQ(status.outcome, RunOutcome::with_line(K::Breakpoint, 2));
  const Closing closing = closing_of(status.outcome, vm);
  EXPECT_EQ(closing.message, std::nullopt);
  EXPECT_EQ(closing.exit_code, 2);
}

TEST_F(Entry, FileNameFallsBackToTheMainName) {
  // This program has no source name and is never run. Both messages therefore fall back to
  // main_name, and the error shows 0 for the Source number.
  kqvm::Program program;
  program.procedures.resize(1);
  program.main_name = "MAINMOD";
  kqvm::Vm vm(std::move(program), kqruntime::RuntimeContext{}, kqui::FormsState({}, 80, 25));
  EXPECT_EQ(closing_of(RunOutcome::with_line(K::Stopped, 3), vm).message, "MAINMOD:3: STOP in line 3");
  EXPECT_EQ(closing_of(RunOutcome::error(5, 3), vm).message,
            "MAINMOD:3:0: Runtime error 5: Illegal function call in line 3");
}

TEST_F(Entry, FinishWritesTheScreenAndThePrinterFile) {
  // finish_run writes LPT1.TXT relative to the current directory. That directory belongs to the
  // whole process, so it is kept here and put back at the end for the tests that follow.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  kqrunner::RunResult r = run(".proc main\n Stmt 1\n StopInstr\n.end");
  // The text goes straight into the final screen state. It has no line end of its own, but the
  // output adds one after the last row.
  r.vm->context().screen.write_text("hello\n  world");

  // An empty printer buffer leaves an existing file alone.
  std::ofstream("LPT1.TXT") << "old";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // STOP gives 3, and the same finished run is closed three times below with a different printer
  // state each time.
  EXPECT_EQ(finish_run(r), 3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "hello\n  world\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "main.bas:1: STOP in line 1\n");
  EXPECT_EQ(file_text("LPT1.TXT"), "old");

  r.vm->context().print.printer_buffer = "paper\n";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(finish_run(r), 3);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  // The printer text replaces the old contents and is not appended to them.
  EXPECT_EQ(file_text("LPT1.TXT"), "paper\n");

  // A printer file that cannot be written is reported; the exit code stays.
  fs::remove("LPT1.TXT");
  // A directory under that name makes opening for writing fail even for root, which a read-only
  // file would not. The buffer is not filled again, so finish_run must have left it as it was.
  fs::create_directory("LPT1.TXT");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(finish_run(r), 3);
  ::testing::internal::GetCapturedStdout();
  // The printer's message comes before the closing message of the run.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Druckerausgabe nicht schreibbar: Is a directory\nmain.bas:1: STOP in line 1\n");
  fs::current_path(cwd);
}

}  // namespace
}  // namespace kqrt
