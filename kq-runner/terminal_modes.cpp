/*
 * Switches the terminal between its saved modes and raw full-screen mode, and turns signals into
 * flags that ordinary code collects later. save_modes has to succeed first, because set_raw, and
 * with it enter_full_screen, returns false until it has; after that, entering and leaving can
 * alternate as often as needed. The state is process-wide, so the signal handler and
 * restore_for_exit reach it without an object. Error lines that arrive while full-screen mode is
 * up wait in a buffer, which leave_full_screen and restore_for_exit write out.
 */
#include "kq-runner/terminal_modes.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kqrunner::terminal {
namespace {

struct SavedModes {
  bool saved = false;
  termios input{};
  bool has_output = false;  // standard output's own attributes (it may be another device)
  termios output{};
};
SavedModes g_saved;
bool g_cursor_hidden = false;
bool g_full_screen = false;
std::string g_held_errors;  // lines for standard error held while full-screen mode is up

static_assert(std::atomic<bool>::is_always_lock_free, "signal handlers need lock-free flags");
// Each flag holds at most one pending event: three SIGINTs before the next take_flag count as one.
std::atomic<bool> g_interrupt{false};
std::atomic<bool> g_terminate{false};
std::atomic<bool> g_resize{false};
std::atomic<bool> g_size_changed{false};
std::atomic<bool> g_suspend{false};
std::atomic<bool> g_continued{false};

// The dispositions found at registration, kept so that unregister_signal_handlers can put them
// back.
struct SavedHandlers {
  bool registered = false;
  struct sigaction interrupt{}, terminate{}, resize{}, suspend{}, cont{};
};
SavedHandlers g_handlers;

// Only stores into lock-free atomics: async-signal-safe.
extern "C" void on_signal(int signal) {
  switch (signal) {
    case SIGINT: g_interrupt.store(true); break;
    case SIGTERM: g_terminate.store(true); break;
    case SIGWINCH:
      // One SIGWINCH sets two flags because two readers consume them separately: polling takes
      // Resize to report an event, drawing takes SizeChanged to ask for the size again. With a
      // single flag, the first reader would hide the resize from the other.
      g_resize.store(true);
      g_size_changed.store(true);
      break;
    case SIGTSTP: g_suspend.store(true); break;
    case SIGCONT: g_continued.store(true); break;
    default: break;
  }
}

std::atomic<bool>& flag_of(Flag flag) {
  switch (flag) {
    case Flag::Interrupt: return g_interrupt;
    case Flag::Terminate: return g_terminate;
    case Flag::Resize: return g_resize;
    case Flag::Suspend: return g_suspend;
    case Flag::Continued: return g_continued;
    case Flag::SizeChanged: break;
  }
  return g_size_changed;
}

// TCSADRAIN lets output already written drain before the change, so it is still processed under
// the old attributes.
bool set_attributes(int fd, const termios& t) {
  while (::tcsetattr(fd, TCSADRAIN, &t) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A terminal that takes the escape sequences above: TERM set and not "dumb".
bool escape_sequences_supported() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

// Standard error once the terminal shows the primary screen again.
void write_held_errors() {
  // Cleared first, so that hold_error_line refuses further lines from here on.
  g_full_screen = false;
  std::string_view rest = g_held_errors;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write gives up, and the unwritten rest is dropped by the clear below.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  g_held_errors.clear();
}

// The first failure skips the remaining steps. g_cursor_hidden goes false only after the show
// sequence was written, so a caller can tell from cursor_hidden that the cursor still needs
// showing.
bool leave_full_screen_steps() {
  if (!write_out("\x1b[0m")) return false;
  if (!write_out("\x1b[?25h")) return false;
  g_cursor_hidden = false;
  if (!write_out("\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l")) return false;
  if (!write_out("\x1b[?2004l")) return false;
  return write_out("\x1b[?1049l");
}

}  // namespace

bool save_modes() {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO) || !escape_sequences_supported()) return false;
  // A process in the background would be stopped by its first change of the attributes.
  if (::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return false;
  // Filled locally, so that a failed tcgetattr leaves g_saved as it was.
  SavedModes s;
  if (::tcgetattr(STDIN_FILENO, &s.input) != 0) return false;
  s.has_output = ::tcgetattr(STDOUT_FILENO, &s.output) == 0;
  s.saved = true;
  g_saved = s;
  return true;
}

bool has_saved_modes() { return g_saved.saved; }

bool set_raw(bool on) {
  if (!g_saved.saved) return false;
  if (!on) return set_attributes(STDIN_FILENO, g_saved.input);
  // Built from the saved attributes, not the current ones, so repeated calls give the same raw
  // mode.
  termios t = g_saved.input;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  // The terminal's suspend key still stops the job (SIGTSTP, which the host handles); the
  // interrupt and quit keys are bytes like any other.
  t.c_lflag |= ISIG;
  t.c_cc[VINTR] = _POSIX_VDISABLE;
  t.c_cc[VQUIT] = _POSIX_VDISABLE;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  // A read blocks until at least one byte is there, with no timer; hence callers ask wait_readable
  // first.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return set_attributes(STDIN_FILENO, t);
}

bool restore_saved_modes() {
  if (!g_saved.saved) return false;
  bool ok = set_attributes(STDIN_FILENO, g_saved.input);
  // The call stands left of "&& ok" so that standard output is restored even when standard input
  // failed.
  if (g_saved.has_output) ok = set_attributes(STDOUT_FILENO, g_saved.output) && ok;
  return ok;
}

// Loops over partial writes: if 4 of 10 bytes are accepted, the next write sends the remaining 6.
// On false, part of the bytes may already be out.
bool write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      // A full non-blocking output is retried after at most 100 ms, also when the poll times out.
      if (::poll(&p, 1, 100) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

// A failing step returns at once with the earlier ones still in effect; undoing them is the
// caller's job.
bool enter_full_screen() {
  if (!set_raw(true)) return false;
  if (!write_out("\x1b[?1049h")) return false;
  if (!write_out("\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h")) return false;
  if (!write_out("\x1b[?2004h")) return false;
  if (!write_out("\x1b[?25l")) return false;
  g_cursor_hidden = true;
  g_full_screen = true;
  return true;
}

bool leave_full_screen() {
  const bool left = leave_full_screen_steps();
  write_held_errors();
  return left;
}

// False means the line was not kept and is still the caller's to write. A redirected standard
// error cannot disturb the screen, so nothing is held for it.
bool hold_error_line(std::string_view line) {
  if (!g_full_screen || !::isatty(STDERR_FILENO)) return false;
  g_held_errors.append(line);
  g_held_errors += '\n';
  return true;
}

bool cursor_hidden() { return g_cursor_hidden; }

std::optional<CellSize> query_size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 && ::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  // A zero dimension counts as an unknown size, so callers never get an empty one.
  if (ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return CellSize{ws.ws_col, ws.ws_row};
}

void register_signal_handlers() {
  // Registering twice would save on_signal itself as the earlier handler and lose the real one.
  if (g_handlers.registered) return;
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Calls other than the host's own waits go on after a signal; poll is never restarted.
  action.sa_flags = SA_RESTART;
  // A registration error leaves that signal as it was.
  (void)::sigaction(SIGINT, &action, &g_handlers.interrupt);
  (void)::sigaction(SIGTERM, &action, &g_handlers.terminate);
  (void)::sigaction(SIGWINCH, &action, &g_handlers.resize);
  (void)::sigaction(SIGTSTP, &action, &g_handlers.suspend);
  (void)::sigaction(SIGCONT, &action, &g_handlers.cont);
  g_handlers.registered = true;
}

void unregister_signal_handlers() {
  if (!g_handlers.registered) return;
  (void)::sigaction(SIGINT, &g_handlers.interrupt, nullptr);
  (void)::sigaction(SIGTERM, &g_handlers.terminate, nullptr);
  (void)::sigaction(SIGWINCH, &g_handlers.resize, nullptr);
  (void)::sigaction(SIGTSTP, &g_handlers.suspend, nullptr);
  (void)::sigaction(SIGCONT, &g_handlers.cont, nullptr);
  g_handlers.registered = false;
  // Cleared after the old handlers are back, since until then a signal could set a flag again.
  clear_break_flags();
  g_resize.store(false);
  g_continued.store(false);
}

// Reading and clearing are one atomic step, so a signal arriving between them is not lost.
bool take_flag(Flag flag) { return flag_of(flag).exchange(false); }

void clear_break_flags() {
  g_interrupt.store(false);
  g_terminate.store(false);
}

// With on_signal installed, SIGTSTP would merely set a flag, so the default action is put in place
// for the stop and on_signal returns after SIGCONT.
void stop_process() {
  struct sigaction stop{}, ours{};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  if (::sigaction(SIGTSTP, &stop, &ours) != 0) return;
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  (void)::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  // Delivered before raise returns: the process stops here until SIGCONT.
  (void)::raise(SIGTSTP);
  (void)::sigaction(SIGTSTP, &ours, nullptr);
}

int wait_readable(int timeout_ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  // An interrupted wait counts as no input, which lets the caller's loop look at the signal flags
  // straight away.
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  // A hang-up or error shows as readable: the read then reports it.
  return 1;
}

// Returns the byte count, 0 at end of input, -2 when nothing is available now and -1 on any other
// error.
long read_input(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return -2;
    return -1;
  }
}

void restore_for_exit() {
  if (!g_saved.saved) return;
  (void)set_raw(false);
  (void)write_out("\x1b[0m\x1b[?25h\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?2004l\x1b[?1049l");
  g_cursor_hidden = false;
  (void)restore_saved_modes();
  // Last, so that the held lines land on the primary screen and not on the alternate one being
  // left.
  write_held_errors();
}

}  // namespace kqrunner::terminal
