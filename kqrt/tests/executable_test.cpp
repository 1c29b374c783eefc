// Smoke tests through the real executable: a bundled copy of kqrt run as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kq-export/payload.h"
#include "kq-runner/tests/temp_dir.h"
#include "tools/kqasm/assembler.h"
#include "tools/kqbundle/container.h"

namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Ran {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class Executable : public ::testing::Test {
 protected:
  // kqrt with the assembled program as its payload, in the test's directory.
  std::string bundle(std::string_view source, const std::string& name = "prog") {
    auto image = kqasm::assemble(source);
    EXPECT_TRUE(image) << kqasm::format_error(image.error());
    auto runtime = kqbundle::read_file(KQRT_EXE);
    EXPECT_TRUE(runtime);
    const std::string path = (dir.path() / name).string();
    std::string error;
    EXPECT_TRUE(kqbundle::write_executable(
        path, kqbundle::make_container(*runtime, image.value(), kqexport::native_target()), &error))
        << error;
    return path;
  }

  // Runs exe with the arguments and standard input in the test's directory. With close_stdout the
  // child's standard output is a pipe whose reading end is already closed.
  Ran run(const std::string& exe, std::vector<std::string> args = {}, std::string_view input = {},
          bool close_stdout = false) {
    const fs::path in = dir.path() / "stdin.txt", out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
    std::ofstream(in, std::ios::binary) << input;
    int broken[2] = {-1, -1};
    if (close_stdout) {
      EXPECT_EQ(::pipe(broken), 0);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
      const int i = ::open(in.c_str(), O_RDONLY);
      const int o = close_stdout ? broken[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (close_stdout) ::close(broken[0]);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(121);
    }
    if (close_stdout) {
      ::close(broken[0]);
      ::close(broken[1]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Ran r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    r.out = file_text(out);
    r.err = file_text(err);
    return r;
  }

  kqrunner::testing::TempDir dir;
};

TEST_F(Executable, TheTemplateHasNoPayload) {
  const Ran r = run(KQRT_EXE);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Ladefehler: Fehlende oder beschädigte eingebettete Nutzlast (leere kqrt-Vorlage)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Executable, ScreenCommandLineAndPrinter) {
  const std::string exe = bundle(R"(.proc main
  Stmt 1
  PushStr "hi"
  CallBuiltin 31 1
  CallBuiltin 36 0
  CallBuiltin 71 0
  CallBuiltin 31 1
  CallBuiltin 36 0
  PushInt -2
  CallBuiltin 91 1
  PushStr "paper"
  CallBuiltin 31 1
  CallBuiltin 36 0
  End
.end)");
  const Ran r = run(exe, {"a", "\xFF", "b"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "hi\na \xEF\xBF\xBD b\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(file_text(dir.path() / "LPT1.TXT"), "paper\n");
  // A closed standard output changes nothing else.
  EXPECT_EQ(run(exe, {}, "", true).exit_code, 0);
}

TEST_F(Executable, StopErrorAndRunChaining) {
  const std::string stop = bundle(".source \"demo.bas\"\n.proc main\n Source \"demo.bas\" 1\n Stmt 7\n StopInstr\n.end");
  Ran r = run(stop);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "demo.bas:7: STOP in line 7\n");

  const std::string error =
      bundle(".source \"demo.bas\"\n.proc main\n Source \"demo.bas\" 5\n Stmt 20\n PushInt 32767\n PushInt 1\n AddI2\n.end");
  r = run(error);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "demo.bas:20:5: Runtime error 6: Overflow in line 20\n");

  // RUN resolves a name against the executable's directory.
  const std::string chain = bundle(".proc main\n PushStr \"Next\"\n Run 2\n.end");
  r = run(chain);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Next: Programm nicht gefunden\n");
  auto next = kqasm::assemble(".source \"next.bas\"\n.proc main\n Source \"next.bas\" 1\n Stmt 9\n StopInstr\n.end");
  std::ofstream(dir.path() / "NEXT.kqc", std::ios::binary)
      .write(reinterpret_cast<const char*>(next.value().data()), static_cast<std::streamsize>(next.value().size()));
  r = run(chain);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "next.bas:9: STOP in line 9\n");
}

}  // namespace
