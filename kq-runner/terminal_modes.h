// The terminal control layer on POSIX: the saved termios of standard input and output, raw mode,
// the full-screen sequences, the size query and the signal flags. The process has one terminal, so
// this state is process-wide; the terminal host is its only user.
//
// Full-screen mode, entered in this order and left in the reverse one:
//   raw mode      termios without ICANON, ECHO, IEXTEN, IXON, ICRNL, OPOST; 8-bit; VMIN 1; ISIG
//                 kept for the suspend key alone (the interrupt and quit keys are disabled, so
//                 Ctrl+C arrives as a byte)
//   alternate     ESC [?1049h                       / ESC [?1049l
//   mouse         ESC [?1000h [?1002h [?1003h [?1006h (SGR reports of presses, releases, drags and
//                 moves)                            / the same with l
//   paste         ESC [?2004h (bracketed paste)     / ESC [?2004l
//   cursor        ESC [?25l                         / ESC [0m, ESC [?25h
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kqrunner::terminal {

// Standard input and output are terminals, this process is in their foreground, TERM names a
// terminal that takes escape sequences, and the attributes of both were read and saved.
bool save_modes();
bool has_saved_modes();
// Raw input on (from the saved attributes) or off (the saved attributes again).
bool set_raw(bool on);
// The saved attributes of both streams again.
bool restore_saved_modes();

// All bytes to standard output; false on a write error.
bool write_out(std::string_view bytes);
// Raw mode, alternate screen, mouse reporting, bracketed paste, hidden cursor; false at the first
// failing step.
bool enter_full_screen();
// Colours reset, cursor shown, mouse reporting off, bracketed paste off, alternate screen left;
// the first failing step ends it (false). Raw mode is left apart.
bool leave_full_screen();
// The cursor was hidden and has not been shown since.
bool cursor_hidden();

struct CellSize {
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
};
std::optional<CellSize> query_size();

// SIGINT, SIGTERM, SIGWINCH, SIGTSTP and SIGCONT handlers that only set flags. Unregistering puts
// the dispositions found at registration back.
void register_signal_handlers();
void unregister_signal_handlers();
// Resize is taken by the input side, SizeChanged by the drawing side; SIGWINCH sets both. Suspend:
// SIGTSTP came (the suspend key or a sender); Continued: SIGCONT came.
enum class Flag : std::uint8_t { Interrupt, Terminate, Resize, SizeChanged, Suspend, Continued };
// Reads and clears the flag in one atomic exchange.
bool take_flag(Flag flag);
void clear_break_flags();
// Stops the process as SIGTSTP's default action does and returns once it is continued (at once
// where the system does not stop it, as in an orphaned process group). The terminal is the
// caller's business.
void stop_process();

// Waits until standard input is readable or timeout_ms passed: 1 readable, 0 not (also when a
// signal ended the wait), -1 an error.
int wait_readable(int timeout_ms);
// Reads what standard input has: the byte count, 0 at its end, -1 an error, -2 nothing there now.
long read_input(char* buf, std::size_t n);

// The restore of a fatal end: best effort, every step tried.
void restore_for_exit();

// A line for standard error while full-screen mode is up and standard error is a terminal would
// land on the alternate screen and vanish with it: such a line is held (true) and written when
// full-screen mode is left, in the order held. False: not held, write it now.
bool hold_error_line(std::string_view line);

}  // namespace kqrunner::terminal
