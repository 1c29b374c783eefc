// A private tmux server for driving the real executable in a terminal: keys by send-keys, the
// screen by capture-pane, waits by polling the screen against a deadline.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kqrt_testing {

struct Command {
  int exit_code = -1;
  std::string out;
};

// Runs argv (found on PATH) to its end with standard output captured. The output goes through an
// anonymous file, not a pipe: a tmux server started by the command keeps its standard output open.
inline Command run_command(std::vector<std::string> argv) {
  Command result;
  const int out = ::memfd_create("tmux-output", MFD_CLOEXEC);
  if (out < 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    char buf[4096];
    for (ssize_t n; (n = ::pread(out, buf, sizeof buf, static_cast<off_t>(result.out.size()))) > 0;)
      result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out);
  return result;
}

class Tmux {
 public:
  static bool available() { return run_command({"tmux", "-V"}).exit_code == 0; }

  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  // The server ends; its socket file goes with it.
  ~Tmux() {
    tmux({"kill-server"});
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // A detached session of cols x rows running command through /bin/sh; the pane stays when the
  // command ends.
  bool start(int cols, int rows, const std::string& command) {
    if (tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", std::to_string(cols), "-y",
              std::to_string(rows), command})
            .exit_code != 0)
      return false;
    socket_path_ = format("#{socket_path}");
    if (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
    return tmux({"set-option", "-t", "t", "remain-on-exit", "on"}).exit_code == 0;
  }
  Command tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_});
    return run_command(std::move(args));
  }
  // send-keys with tmux's key names ("Up", "F1", "C-c", "Enter") or plain text.
  void keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"send-keys", "-t", "t"});
    tmux(std::move(keys));
  }
  // The visible screen, with -e the colours as escape sequences.
  std::string screen(bool escapes = false) {
    std::vector<std::string> args{"capture-pane", "-p", "-t", "t"};
    if (escapes) args.push_back("-e");
    return tmux(std::move(args)).out;
  }
  std::string format(const std::string& f) { return tmux({"display-message", "-p", "-t", "t", f}).out; }

  // Polls the screen until it holds `text`, for at most `seconds`.
  bool wait_for(const std::string& text, double seconds = 15) {
    return wait_until([&] { return screen().find(text) != std::string::npos; }, seconds);
  }
  bool wait_until(const std::function<bool()>& done, double seconds = 15) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string socket_;
  std::string socket_path_;
};

}  // namespace kqrt_testing
