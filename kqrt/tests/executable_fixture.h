// A bundled copy of kqrt run as a child process, in a temporary directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "kq-export/payload.h"
#include "tools/kqasm/assembler.h"
#include "tools/kqbundle/container.h"
#include "tools/kqtest/temp_dir.h"

namespace kqrt_testing {

namespace fs = std::filesystem;

inline std::string file_text(const fs::path& path) {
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
    bundled.insert(path);
    return path;
  }

  // Runs exe with the arguments and standard input in the test's directory. With close_stdout the
  // child's standard output is a pipe whose reading end is already closed; a non-zero
  // address_space limits the child's virtual memory to that many bytes.
  //
  // Cross-check mode (KQ_VM_PLAIN=1 in the test's environment, the ctest entry kqrt_tests_plain):
  // the child runs without the decoded fast form, and then once more with it from the same files,
  // and both runs must give the same exit code, output and files. Before that both forms run from
  // the same files with the other kind of standard input (empty for a non-empty input, else a line
  // of text) and must agree too; the test sees the files and results of its own input's fast run.
  // A test whose output depends on the clock sets compare_plain_and_fast to false.
  Ran run(const std::string& exe, std::vector<std::string> args = {}, std::string_view input = {},
          bool close_stdout = false, std::uint64_t address_space = 0) {
    const char* mode = std::getenv("KQ_VM_PLAIN");
    if (!mode || std::string_view(mode) != "1" || !compare_plain_and_fast)
      return run_once(exe, args, input, close_stdout, address_space);
    // The bundled executables stay where they are: they are large (a sanitizer build's runtime
    // is over 100 MB) and no program writes them.
    const kqtest::TempDir before;
    copy_entries(dir.path(), before.path());
    const std::string other_input = input.empty() ? "1\n" : "";
    {
      // Without its own input a program may run on for ever (a loop that only a key ends): the
      // runs get a time limit of their own, and a run the limit ends is compared with nothing.
      const unsigned limit = time_limit_s;
      time_limit_s = kOtherInputLimitS;
      compare_plain_and_fast_runs(before.path(), exe, args, other_input, close_stdout, address_space,
                                  "plain run against fast run with the other input", true);
      time_limit_s = limit;
      restore_entries(before.path());
    }
    return compare_plain_and_fast_runs(before.path(), exe, args, input, close_stdout, address_space,
                                       "plain run against fast run", false);
  }

  // The plain run and then the fast run from the files in before (the directory holds them when
  // called); the fast run's result and files stay. With unless_timed_out, runs that the time
  // limit ended are not compared (nor is the fast one made after such a plain one).
  Ran compare_plain_and_fast_runs(const fs::path& before, const std::string& exe, const std::vector<std::string>& args,
                                  std::string_view input, bool close_stdout, std::uint64_t address_space,
                                  const char* what, bool unless_timed_out) {
    constexpr int kTimedOut = 1000 + SIGALRM;
    child_env.emplace_back("KQ_VM_PLAIN", "1");
    const Ran plain = run_once(exe, args, input, close_stdout, address_space);
    if (unless_timed_out && plain.exit_code == kTimedOut) {
      child_env.pop_back();
      return plain;
    }
    const auto plain_files = files_of(dir.path());
    child_env.back().second.reset();  // the fast form
    restore_entries(before);
    const Ran fast = run_once(exe, args, input, close_stdout, address_space);
    child_env.pop_back();
    if (unless_timed_out && fast.exit_code == kTimedOut) return fast;
    EXPECT_EQ(plain.exit_code, fast.exit_code) << what;
    EXPECT_EQ(plain.out, fast.out) << what;
    EXPECT_EQ(plain.err, fast.err) << what;
    EXPECT_EQ(plain_files, files_of(dir.path())) << what;
    return fast;
  }

  // The test's directory as before holds it, but the bundled executables (left in place).
  void restore_entries(const fs::path& before) {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (!bundled.contains(e.path())) fs::remove_all(e.path());
    copy_entries(before, dir.path());
  }

  // Every regular file under root (path relative to it) with its contents, but the bundled
  // executables.
  std::map<std::string, std::string> files_of(const fs::path& root) const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && !bundled.contains(e.path()))
        files[fs::relative(e.path(), root).string()] = file_text(e.path());
    return files;
  }

  // Copies each entry of from (recursively) into to, but the bundled executables.
  void copy_entries(const fs::path& from, const fs::path& to) const {
    for (const auto& e : fs::directory_iterator(from))
      if (!bundled.contains(e.path()))
        fs::copy(e.path(), to / e.path().filename(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
  }

  Ran run_once(const std::string& exe, std::vector<std::string> args, std::string_view input, bool close_stdout,
               std::uint64_t address_space) {
    const fs::path in = dir.path() / "stdin.txt", out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
    std::ofstream(in, std::ios::binary) << input;
    int broken[2] = {-1, -1};
    if (close_stdout) {
      EXPECT_EQ(::pipe(broken), 0);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (time_limit_s != 0) ::alarm(time_limit_s);
      if (address_space != 0) {
        const rlimit limit{address_space, address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(122);
      }
      if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
      const int i = ::open(in.c_str(), O_RDONLY);
      const int o = close_stdout ? broken[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (close_stdout) ::close(broken[0]);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      for (const auto& [name, value] : child_env) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
      }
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

  kqtest::TempDir dir;
  std::set<fs::path> bundled;  // executables written by bundle()
  // Environment variables set (or, without a value, removed) in the child only. A fixed zone by
  // default, so that no test depends on the machine's zone setting (an unknown one is a warning).
  std::vector<std::pair<std::string, std::optional<std::string>>> child_env = {{"TZ", "UTC"}};
  // When not 0, a child still running after this many seconds is ended by SIGALRM.
  unsigned time_limit_s = 0;
  // The time limit of each run with the other kind of input.
  static constexpr unsigned kOtherInputLimitS = 5;
  // Off: no second run in the cross-check mode (output that depends on the clock).
  bool compare_plain_and_fast = true;
};

}  // namespace kqrt_testing
