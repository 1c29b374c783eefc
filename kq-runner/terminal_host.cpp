#include "kq-runner/terminal_host.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "kq-base/fatal.h"
#include "kq-runner/runner.h"
#include "kq-runner/terminal_modes.h"
#include "kq-runtime/shell.h"

namespace kqrunner {
namespace {

using kqruntime::InputEvent;
using kqruntime::RuntimeError;
using kqruntime::ShellResult;
namespace term = kqrunner::terminal;

// Every wait of the host is cut into slices of this length, so that a break signal is noticed
// within it.
constexpr std::uint64_t kPollSliceMs = 10;

void restore_on_fatal() { term::restore_for_exit(); }

// The release sequence, also the undo of a failed set-up: raw mode off, then the full-screen
// steps in reverse (the first failure ends them), then the saved attributes in any case.
void release_terminal() {
  (void)term::set_raw(false);
  (void)term::leave_full_screen();
  (void)term::restore_saved_modes();
  if (term::cursor_hidden()) {
    if (!term::write_out("\x1b[?25h")) {
      const std::string message = std::string("Failed to show the cursor: ") + std::strerror(errno);
      write_error_line(message);
    }
  }
}

}  // namespace

TerminalHost::TerminalHost() : start_(std::chrono::steady_clock::now()), alarm_(start_) {}

std::optional<TerminalSize> TerminalHost::query_size() {
  const auto size = term::query_size();
  if (!size) return std::nullopt;
  return TerminalSize{size->columns, size->rows};
}

std::unique_ptr<TerminalHost> TerminalHost::set_up() {
  if (!term::save_modes()) return nullptr;
  // The handlers come first, so that no break can end the process while the terminal is raw.
  term::register_signal_handlers();
  kqbase::set_fatal_hook(restore_on_fatal);
  if (!term::enter_full_screen()) {
    release_terminal();
    kqbase::set_fatal_hook(nullptr);
    // A break that came meanwhile gets the disposition it would have had without the host.
    const bool interrupted = term::take_flag(term::Flag::Interrupt);
    const bool terminated = term::take_flag(term::Flag::Terminate);
    const bool suspended = term::take_flag(term::Flag::Suspend);
    term::unregister_signal_handlers();
    if (interrupted) ::raise(SIGINT);
    if (terminated) ::raise(SIGTERM);
    if (suspended) ::raise(SIGTSTP);
    return nullptr;
  }
  std::unique_ptr<TerminalHost> host(new TerminalHost());
  if (const auto size = term::query_size()) {
    host->columns_ = size->columns;
    host->rows_ = size->rows;
  }
  // A break or a stop during the set-up stays for the first poll.
  (void)term::take_flag(term::Flag::Resize);
  (void)term::take_flag(term::Flag::SizeChanged);
  return host;
}

TerminalHost::~TerminalHost() {
  release_terminal();
  kqbase::set_fatal_hook(nullptr);
  // The handlers stay: a late signal only sets a flag that no one reads.
  term::clear_break_flags();
}

std::uint64_t TerminalHost::elapsed_ms() {
  const auto since = std::chrono::steady_clock::now() - start_;
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void TerminalHost::present(const kqruntime::TextScreen& screen) {
  // The frame has the terminal's size, asked again only after a SIGWINCH.
  if (term::take_flag(term::Flag::SizeChanged) || !frame_size_) {
    const auto size = term::query_size();
    frame_size_ = size ? TerminalSize{size->columns, size->rows} : TerminalSize{columns_, rows_};
  }
  out_.clear();
  presenter_.present(screen, frame_size_->columns, frame_size_->rows, out_);
  // Drawing errors are not the program's concern.
  if (!out_.empty()) (void)term::write_out(out_);
}

std::optional<InputEvent> TerminalHost::poll_now() {
  for (;;) {
    // The signal handlers only set flags; stopping and repainting happen here.
    if (term::take_flag(term::Flag::Suspend)) suspend();
    if (term::take_flag(term::Flag::Continued)) take_over_again();
    if (term::take_flag(term::Flag::Interrupt)) return InputEvent::break_from(1);
    if (term::take_flag(term::Flag::Terminate)) return InputEvent::break_from(2);
    if (term::take_flag(term::Flag::Resize)) {
      const auto size = term::query_size();
      if (size && (size->columns != columns_ || size->rows != rows_)) {
        columns_ = size->columns;
        rows_ = size->rows;
        return InputEvent::resize(columns_, rows_);
      }
    }
    if (auto event = decoder_.next(elapsed_ms())) {
      if (const auto* m = event->get_if<InputEvent::Mouse>(); m && (m->column > columns_ || m->row > rows_)) continue;
      return event;
    }
    if (term::wait_readable(0) != 1) return std::nullopt;
    char buf[4096];
    const long got = term::read_input(buf, sizeof buf);
    if (got == -2) return std::nullopt;
    if (got <= 0) return InputEvent::end_of_input();
    decoder_.feed(std::string_view(buf, static_cast<std::size_t>(got)), elapsed_ms());
  }
}

void TerminalHost::suspend() {
  (void)term::set_raw(false);
  (void)term::leave_full_screen();
  (void)term::restore_saved_modes();
  term::stop_process();
  take_over_again();
}

void TerminalHost::take_over_again() {
  (void)term::take_flag(term::Flag::Continued);
  // In the background this waits (SIGTTOU stops the process) until the job is in the foreground.
  (void)term::enter_full_screen();
  frame_size_.reset();
  out_.clear();
  presenter_.repaint(out_);
  (void)term::write_out(out_);
}

bool TerminalHost::wait_input(std::uint64_t ms) {
  if (const auto hold = decoder_.hold_deadline()) {
    const std::uint64_t now = elapsed_ms();
    ms = std::min(ms, *hold > now ? *hold - now : 0);
  }
  return term::wait_readable(static_cast<int>(ms)) >= 0;
}

std::optional<InputEvent> TerminalHost::poll_event(bool blocking) {
  for (;;) {
    if (auto event = poll_now()) return event;
    if (!blocking) return std::nullopt;
    if (!wait_input(kPollSliceMs)) return InputEvent::end_of_input();
  }
}

std::optional<InputEvent> TerminalHost::wait_event(std::optional<std::uint64_t> deadline) {
  if (!deadline) return poll_event(true);
  for (;;) {
    if (auto event = poll_now()) return event;
    const std::uint64_t now = elapsed_ms();
    if (now >= *deadline) return std::nullopt;
    if (!wait_input(std::min(kPollSliceMs, *deadline - now))) return InputEvent::end_of_input();
  }
}

// Checks the child every 10 ms until it ends; a break ends it first. failed: checking it failed
// (it was then ended too).
std::int32_t TerminalHost::wait_child(int pid, bool& failed) {
  failed = false;
  int status = 0;
  const auto reap = [&]() {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return kqruntime::exit_code_of(status);
    if (r < 0 && errno != EINTR) {
      ::kill(pid, SIGKILL);
      reap();
      failed = true;
      return 0;
    }
    // The suspend key stopped the command; the job stops as a whole, and both go on with fg.
    if (term::take_flag(term::Flag::Suspend)) term::stop_process();
    const bool interrupted = term::take_flag(term::Flag::Interrupt);
    const bool terminated = term::take_flag(term::Flag::Terminate);
    if (interrupted || terminated) {
      ::kill(pid, SIGKILL);
      reap();
      return kqruntime::exit_code_of(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
  }
}

ShellResult TerminalHost::run_shell(std::string_view command) {
  const RuntimeError cannot_start{kqruntime::err::FileNotFound};
  bool handed_back = term::set_raw(false);
  handed_back = term::leave_full_screen() && handed_back;
  handed_back = term::restore_saved_modes() && handed_back;
  ShellResult result = kqruntime::Err(cannot_start);
  if (handed_back) {
    if (const auto pid = kqruntime::start_child(kqruntime::shell_command(command))) {
      bool failed = false;
      const std::int32_t code = wait_child(*pid, failed);
      if (!failed) result = code;
    }
  }
  if (!term::enter_full_screen()) result = kqruntime::Err(cannot_start);
  // The break that ended the command is not the program's. The terminal may have been resized
  // meanwhile.
  term::clear_break_flags();
  (void)term::take_flag(term::Flag::Continued);
  frame_size_.reset();
  presenter_.invalidate();
  return result;
}

}  // namespace kqrunner
