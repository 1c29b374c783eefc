// Crash safety end to end: a child process runs the scripted workload against a real file with
// durable commits and writes each committed step's number to a pipe; the parent kills it with
// SIGKILL at a random moment, reopens the file (which repairs it) and checks that it holds the
// model of the last acknowledged step or of the one after it, never an older state and never
// a mix. Some rounds leave the killed file to the next child, so that kills also land in a
// repair at open; some start from a fresh file, so that kills land in its creation.
//
// A hundred kills by default; KQ_LONG=1 in the environment runs a thousand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "vexd/tests/db_harness.h"

namespace vexd {
namespace {

using testing::Contents;

bool long_mode() {
  const char* v = std::getenv("KQ_LONG");
  return v && *v && std::string_view(v) != "0";
}

Result<std::unique_ptr<Database>, OpenError> open_file(const std::string& path) {
  auto backend = FileBackend::open(path);
  if (!backend.ok()) return std::move(backend).error();
  DatabaseOptions options;
  options.cache_size = 16 << 20;
  return Database::open(std::move(backend).value(), options);
}

void write_word(int fd, uint64_t v) {
  // A pipe write of 8 bytes is atomic; the parent sees whole words only.
  if (::write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) ::_exit(4);
}

// The child: opens the file, reports the step it holds (start marker, then the number), then
// runs and acknowledges steps until it is killed.
[[noreturn]] void child(const std::string& path, int fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto db = open_file(path);
  if (!db.ok()) ::_exit(2);
  auto contents = testing::read_contents(*db.value());
  if (!contents.ok()) ::_exit(3);
  Contents model = std::move(contents).value();
  uint64_t n = testing::committed_step(model);
  write_word(fd, ~uint64_t{0});
  write_word(fd, n);
  for (;;) {
    ++n;
    if (!testing::run_workload_step(*db.value(), n, model).ok()) ::_exit(5);
    write_word(fd, n);
    testing::apply_to_model(n, model);
  }
}

// The model of one step, moved forward on demand (the steps checked never go back, save for
// a fresh file, which starts over).
struct Model {
  uint64_t n = 0;
  Contents contents;
  const Contents& at(uint64_t step) {
    KQ_CHECK(step >= n, "the model goes forward only");
    for (; n < step;) testing::apply_to_model(++n, contents);
    return contents;
  }
  void reset() { *this = Model{}; }
};

TEST(CrashSafety, KilledWriterLosesNoAcknowledgedCommit) {
  const int kills = long_mode() ? 1000 : 100;
  char tmpl[] = "/tmp/vexd_crash_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/db.vexd";
  Model model;
  std::mt19937_64 rng(::getpid());
  uint64_t acknowledged = 0;  // the file holds this step or the one after it
  int fresh_files = 0, repairs_in_child = 0, verified = 0;
  uint64_t commits_seen = 0;  // acknowledged by a writer before its kill

  for (int kill = 0; kill < kills; ++kill) {
    const bool fresh = kill % 15 == 0;  // always a round that kills early
    if (fresh) {
      std::filesystem::remove(path);
      acknowledged = 0;
      model.reset();
      ++fresh_files;
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      child(path, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // One round in three kills at a moment counted from the start, which catches the creation
    // and the repair at open; the others wait until the writer has opened the file, so that
    // the kills land in its commits however slow the build.
    std::vector<uint64_t> words;
    if (kill % 3 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (fresh ? 3000 : 20000)));
    } else {
      uint64_t marker[2];
      size_t got = 0;
      pollfd p{pipe_fds[0], POLLIN, 0};
      while (got < sizeof marker && ::poll(&p, 1, 20000) == 1) {
        const ssize_t r = ::read(pipe_fds[0], reinterpret_cast<char*>(marker) + got, sizeof marker - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      if (got == sizeof marker) words.assign(marker, marker + 2);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50000));
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    for (uint64_t w; ::read(pipe_fds[0], &w, sizeof w) == static_cast<ssize_t>(sizeof w);) words.push_back(w);
    ::close(pipe_fds[0]);
    size_t i = 0;
    if (words.size() >= 2 && words[0] == ~uint64_t{0}) {
      const uint64_t start = words[1];
      ASSERT_TRUE(start == acknowledged || start == acknowledged + 1)
          << "kill " << kill << ": the writer found step " << start << ", acknowledged " << acknowledged;
      acknowledged = start;
      i = 2;
    }
    for (; i < words.size(); ++i) {
      ASSERT_EQ(words[i], acknowledged + 1) << "kill " << kill;
      acknowledged = words[i];
      ++commits_seen;
    }

    // Every fourth round the next writer opens (and repairs) the killed file itself.
    if (kill % 4 == 3 && kill + 1 < kills) {
      ++repairs_in_child;
      continue;
    }
    auto db = open_file(path);
    ASSERT_TRUE(db.ok()) << "kill " << kill << ": "
                         << (db.error().storage_error() ? db.error().storage_error()->to_string() : "open failed");
    auto contents = testing::read_contents(*db.value());
    ASSERT_TRUE(contents.ok()) << "kill " << kill << ": " << contents.error().to_string();
    const uint64_t n = testing::committed_step(contents.value());
    ASSERT_TRUE(n == acknowledged || n == acknowledged + 1)
        << "kill " << kill << ": the file holds step " << n << ", acknowledged " << acknowledged;
    ASSERT_EQ(testing::without_empty_tables(contents.value()), testing::without_empty_tables(model.at(n)))
        << "kill " << kill << ": step " << n;
    acknowledged = n;
    ++verified;
  }
  std::filesystem::remove_all(dir);
  std::printf("%d kills (%d fresh files, %d repaired by the next writer, %d verified) after %llu commits\n", kills,
              fresh_files, repairs_in_child, verified, static_cast<unsigned long long>(commits_seen));
}

}  // namespace
}  // namespace vexd
