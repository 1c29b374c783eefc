#include "kq-runtime/shell.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "kq-runtime/errors.h"

namespace kqruntime {
namespace {

// Reads up to n bytes, retrying an interrupted read: the count, 0 at the end, -1 on an error.
ssize_t read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

std::vector<std::string> shell_command(std::string_view text) {
  if (text.empty()) return {"/bin/sh"};
  return {"/bin/sh", "-c", std::string(text)};
}

std::optional<pid_t> start_child(const std::vector<std::string>& command) {
  if (command.empty()) return std::nullopt;
  // An argument with a NUL would reach the program cut short: such a command cannot be started.
  for (const std::string& arg : command)
    if (arg.find('\0') != std::string::npos) return std::nullopt;
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec closes it empty.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(report[0]);
    // The runtime ignores SIGPIPE for itself; the command gets the default back. Caught signals
    // return to their defaults with the exec.
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int exec_error = 0;
  const ssize_t reported = read_some(report[0], reinterpret_cast<char*>(&exec_error), sizeof exec_error);
  ::close(report[0]);
  if (reported > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  return pid;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

ShellResult start_and_wait(const std::vector<std::string>& command) {
  const RuntimeError cannot_start{err::FileNotFound};
  const auto pid = start_child(command);
  if (!pid) return Err(cannot_start);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(cannot_start);
  }
  return exit_code_of(status);
}

}  // namespace kqruntime
