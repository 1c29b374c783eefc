// The scratch directory a fuzz input runs in: the confined calls and the input's run through the
// interpreter (files, directories, ISAM and events), and what is left after it.
#include "scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "run_input.h"
#include "tools/kqasm/assembler.h"

namespace kqvm_fuzz {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using kqvm::RunOutcome;

std::string cwd() { return fs::current_path().string(); }

TEST(ScratchDir, PathsThatStayInside) {
  const std::string dir = "/s/run";
  struct Case {
    const char* path;
    bool inside;
  } cases[] = {
      {"a", true},         {"sub/b.txt", true},  {".", true},          {"", true},
      {"..a", true},       {"a..", true},        {"/s/run", true},     {"/s/run/x/y", true},
      {"/s/run/", true},   {"..", false},        {"../x", false},      {"a/../b", false},
      {"sub/..", false},   {"/s/run/../x", false}, {"/s/runx", false}, {"/s", false},
      {"/", false},        {"/etc/passwd", false}, {"//s/run", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_stays_inside(c.path, dir), c.inside) << c.path;
}

// Each call that leaves the directory is refused with EACCES and does nothing; the same calls
// inside it work. After leaving, the process is where it was, and nothing of the input is left.
TEST(ScratchDir, ConfinesTheCallsOfAnInput) {
  const std::string home = cwd();
  const std::string outside = (fs::temp_directory_path() / ("kq-scratch-test-" + std::to_string(::getpid()))).string();
  ScratchDir scratch;
  scratch.enter();
  EXPECT_EQ(cwd(), scratch.path());
  EXPECT_EQ(::mkdir("sub", 0700), 0);
  const int made = ::open((scratch.path() + "/sub/f").c_str(), O_CREAT | O_WRONLY, 0600);
  EXPECT_GE(made, 0);
  ::close(made);
  struct stat st;
  struct Refusal {
    const char* what;
    int result;
  } refusals[] = {
      {"chdir ..", ::chdir("..")},
      {"chdir /", ::chdir("/")},
      {"chdir sub/../..", ::chdir("sub/../..")},
      {"open outside", ::open(outside.c_str(), O_CREAT | O_WRONLY, 0600)},
      {"open /etc/passwd", ::open("/etc/passwd", O_RDONLY)},
      {"stat /", ::stat("/", &st)},
      {"lstat ..", ::lstat("..", &st)},
      {"mkdir outside", ::mkdir(outside.c_str(), 0700)},
      {"rmdir ..", ::rmdir("..")},
      {"unlink outside", ::unlink(outside.c_str())},
      {"rename out", ::rename("sub/f", outside.c_str())},
      {"rename in", ::rename(outside.c_str(), "g")},
      {"renameat2 out", ::renameat2(AT_FDCWD, "sub/f", AT_FDCWD, "../g", 0)},
      {"link out", ::link("sub/f", outside.c_str())},
      {"opendir /", ::opendir("/") == nullptr ? -1 : 0},
      {"realpath ..", ::realpath("..", nullptr) == nullptr ? -1 : 0},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(r.result, -1) << r.what;
  }
  EXPECT_EQ(::chdir("/"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(fs::exists(outside));
  // Inside: relative and absolute.
  EXPECT_EQ(::chdir("sub"), 0);
  EXPECT_EQ(::rename("f", (scratch.path() + "/g").c_str()), 0);
  EXPECT_EQ(::stat("../g", &st), -1);
  EXPECT_EQ(::stat((scratch.path() + "/g").c_str(), &st), 0);
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  EXPECT_EQ(::execv("/bin/true", argv), -1);
  // The bytes written are bounded.
  const int fd = ::open("big", O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kWriteBound) + 1), -1);
  EXPECT_EQ(errno, EFBIG);
  const std::string chunk(1 << 20, 'x');
  std::uint64_t total = 0;
  while (::write(fd, chunk.data(), chunk.size()) > 0) total += chunk.size();
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(total, kWriteBound);
  ::close(fd);
  ::setenv("KQ_SCRATCH_TEST", "1", 1);
  const std::string run = scratch.path();
  scratch.leave();
  EXPECT_EQ(cwd(), home);
  EXPECT_FALSE(fs::exists(run));
  EXPECT_EQ(std::getenv("KQ_SCRATCH_TEST"), nullptr);
  // Nothing is confined any more.
  EXPECT_EQ(::stat("/", &st), 0);
}

// An input that makes directories and changes into them in a loop leaves a tree deeper than the
// descriptor limit and longer than PATH_MAX by its full names: leaving removes it all the same,
// and the next input starts in an empty directory. The directories one input makes are bounded.
TEST(ScratchDir, ATreeDeeperThanTheDescriptorLimitIsRemoved) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 128);
  ScratchDir scratch;
  scratch.enter();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::string name = "a-directory-of-the-input";
  // As deep as the bound on directories allows: 1,023 levels of 25 bytes, 25,575 bytes of path.
  for (std::uint64_t level = 0; level + 1 < kDirectoryBound; ++level) {
    ASSERT_EQ(::mkdir(name.c_str(), 0700), 0) << level;
    if (level % 50 == 0) ::close(::open("file", O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(::chdir(name.c_str()), 0) << level;
  }
  ASSERT_EQ(::mkdir("empty", 0700), 0);
  EXPECT_EQ(::mkdir("one-too-many", 0700), -1);
  EXPECT_EQ(errno, ENOSPC);
  const std::string run = scratch.path();
  scratch.leave();
  EXPECT_FALSE(fs::exists(run));
  scratch.enter();
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  scratch.leave();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// A process that ended without its destructors leaves its directory: the next one removes it,
// and never that of a process still running.
TEST(ScratchDir, DirectoriesOfEndedProcessesAreRemoved) {
  fs::path base;
  {
    ScratchDir probe;
    base = fs::path(probe.path()).parent_path().parent_path();
  }
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const fs::path ended = base / ("kq-run-fuzz-" + std::to_string(child) + "-test");
  const fs::path running = base / ("kq-run-fuzz-" + std::to_string(::getpid()) + "-test");
  fs::create_directories(ended / "run" / "sub");
  fs::create_directories(running);
  { ScratchDir next; }
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(running));
  fs::remove_all(running);
}

Bytes image(const std::string& source) {
  auto bytes = kqasm::assemble(source);
  EXPECT_TRUE(bytes) << kqasm::format_error(bytes.error());
  return bytes ? bytes.value() : Bytes{};
}

std::string one_call(const std::string& setup, const std::string& call) {
  return ".proc main\n  Stmt 1\n" + setup + "  Stmt 2\n" + call + "  End\n.end\n";
}

// Through the interpreter: the built-ins that would leave the directory fail with a BASIC error
// (the run ends in their statement), those that stay inside work.
TEST(ScratchDir, BuiltinsOfAnInputStayInside) {
  const std::string outside = (fs::temp_directory_path() / ("kq-scratch-run-" + std::to_string(::getpid()))).string();
  const std::string mk = "  PushStr \"sub\"\n  CallBuiltin Mkdir 1\n";
  struct Case {
    const char* what;
    std::string setup, call;
    bool fails;
  } cases[] = {
      {"CHDIR ..", "", "  PushStr \"..\"\n  CallBuiltin Chdir 1\n", true},
      {"CHDIR sub\\..\\..", mk, "  PushStr \"sub\\\\..\\\\..\"\n  CallBuiltin Chdir 1\n", true},
      {"CHDIR /", "", "  PushStr \"/\"\n  CallBuiltin Chdir 1\n", true},
      {"CHDIR sub", mk, "  PushStr \"sub\"\n  CallBuiltin Chdir 1\n", false},
      {"MKDIR outside", "", "  PushStr \"" + outside + "\"\n  CallBuiltin Mkdir 1\n", true},
      {"OPEN outside FOR OUTPUT", "",
       "  PushStr \"" + outside + "\"\n  PushInt 1\n  PushStr \"O\"\n  PushInt 0\n  CallBuiltin OpenFile 4\n", true},
      {"OPEN ../x FOR APPEND", "",
       "  PushStr \"../x\"\n  PushInt 1\n  PushStr \"A\"\n  PushInt 0\n  CallBuiltin OpenFile 4\n", true},
      {"OPEN sub/x FOR OUTPUT", mk,
       "  PushStr \"sub/x\"\n  PushInt 1\n  PushStr \"O\"\n  PushInt 0\n  CallBuiltin OpenFile 4\n", false},
      {"KILL /etc/passwd", "", "  PushStr \"/etc/passwd\"\n  CallBuiltin Kill 1\n", true},
      {"NAME sub AS outside", mk, "  PushStr \"sub\"\n  PushStr \"" + outside + "\"\n  CallBuiltin Name 2\n", true},
      {"RMDIR sub", mk, "  PushStr \"sub\"\n  CallBuiltin Rmdir 1\n", false},
      {"ISAM OPEN outside", "",
       "  PushStr \"" + outside + "\"\n  PushInt 1\n  PushStr \"t\"\n  PushStr \"\"\n  PushInt 0\n  CallBuiltin IsamOpen 5\n",
       true},
  };
  ScratchDir scratch;
  for (const Case& c : cases) {
    const RunReport r = run_input(image(one_call(c.setup, c.call)), scratch);
    ASSERT_TRUE(r.ran) << c.what;
    if (c.fails) {
      EXPECT_EQ(r.outcome.kind, RunOutcome::Kind::Error) << c.what;
      EXPECT_EQ(r.outcome.line, 2u) << c.what;
    } else {
      EXPECT_EQ(r.outcome, RunOutcome::ended()) << c.what << ": " << r.outcome.code;
    }
    EXPECT_FALSE(fs::exists(outside)) << c.what;
    EXPECT_FALSE(fs::exists(scratch.path())) << c.what;
  }
}

// The runner's set-up: the record types reach ISAM, so a table is created, written and counted.
TEST(ScratchDir, IsamRunsInTheScratchDirectory) {
  const std::string source = R"(.type Item
  Id Lng
.end
.global r Udt(Item)
.proc main
  Stmt 1
  PushStr "shop.vx"
  PushInt 1
  PushStr "items"
  PushStr "Id"
  PushInt 0
  CallBuiltin IsamOpen 5
  LoadGlobal r
  PushLng 7
  StoreField 0
  PushInt 1
  LoadGlobal r
  CallBuiltin IsamInsert 2
  PushInt 1
  LoadGlobal r
  CallBuiltin IsamInsert 2
  PushInt 1
  CallBuiltin Lof 1
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  End
.end
)";
  ScratchDir scratch;
  const RunReport first = run_input(image(source), scratch);
  EXPECT_EQ(first.outcome, RunOutcome::ended()) << first.outcome.code;
  EXPECT_EQ(first.screen.substr(0, 4), " 2 \n");
  // A fresh directory for each input: the table is new again.
  const RunReport second = run_input(image(source), scratch);
  EXPECT_EQ(second.screen.substr(0, 4), " 2 \n");
}

// The events after the image are the run's input; without them the fixed script types "12".
TEST(ScratchDir, EventsAfterTheImageAreTheInput) {
  const Bytes read_a_line = image(R"(.global s Str
.proc main
  Stmt 1
  MakeRefGlobal s
  Input 1 true none false
  LoadGlobal s
  CallBuiltin PrintItem 1
  End
.end
)");
  struct Case {
    const char* what;
    Bytes events;
    std::string line;
  } cases[] = {
      {"none: the fixed script", {}, "12"},
      {"a line", {6, 3, 'a', 'b', 'c'}, "abc"},
      {"keys at a later time, then Enter", {3, 9, 0, 'z', 0, 'y', 0, '\r'}, "zy"},
  };
  ScratchDir scratch;
  for (const Case& c : cases) {
    Bytes input = read_a_line;
    input.insert(input.end(), c.events.begin(), c.events.end());
    const RunReport r = run_input(input, scratch);
    EXPECT_EQ(r.outcome, RunOutcome::ended()) << c.what;
    EXPECT_NE(r.screen.find(c.line), std::string::npos) << c.what << ":\n" << r.screen;
  }
}

// A loop of instructions that each build a large value charges their work past the slices'
// budgets: the run ends after the slices that work fills, not after the bound's count of them.
TEST(ScratchDir, WorkPastTheSliceBudgetsCountsAgainstTheRun) {
  const Bytes loop = image(R"(.proc main
again:
  Stmt 1
  PushStr ""
  FixStr 10000000
  Pop
  Jump again
.end
)");
  ScratchDir scratch;
  const RunReport r = run_input(loop, scratch);
  EXPECT_TRUE(r.ran);
  EXPECT_GE(r.slices, 1u);
  EXPECT_LE(r.slices, 12u) << r.slices;  // 64 slices of 20,000 units: eight texts of 10 MB fill them
  // A text past the run's memory budget is error 7 before anything is filled.
  const std::string big = ".proc main\n  Stmt 1\n  PushStr \"\"\n  FixStr " + std::to_string(kMemoryBudget / 2 + 1) +
                          "\n  Pop\n  End\n.end\n";
  EXPECT_EQ(run_input(image(big), scratch).outcome.code, 7);
}

}  // namespace
}  // namespace kqvm_fuzz
