// Print channels: every printed text goes through write_console to the screen, a file or the printer.
//
// A file's text is handed to the system when it is printed, except that the interpreter may hold a
// PRINT # statement's items back for the next item of the same statement (hold_file_output), so
// that a statement reaches the file with one write. It does so only when nothing but computations
// of values lies between the two items: nothing can run, observe the file or end the statement in
// between, except an error, whose dispatch writes the held bytes first (write_held_file_output).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kq-base/result.h"
#include "kq-runtime/errors.h"

namespace kqruntime {

using kqbase::Err;
using kqbase::Result;

struct RuntimeContext;

enum class PrintChannel : std::uint32_t { Screen = 0, File = 1, Printer = 2 };

struct PrintState {
  std::string printer_buffer;  // everything sent to the printer in this run; never shortened
  PrintChannel channel = PrintChannel::Screen;
  std::int32_t file_number = 0;  // meaningful while the channel is File
  std::uint64_t column = 0;      // characters since the last LF on the File and Printer channels

  // Set by the interpreter for the one PRINT built-in it calls when the next print item of the same
  // statement follows it: the built-in's File bytes then wait in file_held (up to kHeldFileBytes).
  bool hold_file_output = false;
  std::string file_held;
  std::uint64_t column_before_held = 0;  // the column when file_held began; kept by a failed write

  // After a write: the characters after the last LF, or the column plus the text's characters.
  void track_column(std::string_view text);
};

inline constexpr std::size_t kHeldFileBytes = 65536;

// Writes the text to the current channel. Only the File channel can fail.
Result<void, RuntimeError> write_console(RuntimeContext& ctx, std::string_view text);

// Writes the bytes held for the File channel, if any, with one write. A failure is the error of the
// statement that printed them; it leaves the column where the held bytes began.
Result<void, RuntimeError> write_held_file_output(RuntimeContext& ctx);

// n blanks to the current channel, as write_console of n blanks would write them: on the screen
// computed at once, to a file in bounded pieces, to the printer at once. Error 7 when n is past the
// memory bound on a file, or when the printer text would grow past it; nothing is written then.
Result<void, RuntimeError> write_console_blanks(RuntimeContext& ctx, std::uint64_t n);

// The column that PRINT's comma, TAB and SPC count from: the cursor column on the screen, else
// the print state's column.
std::uint64_t channel_column(const RuntimeContext& ctx);

}  // namespace kqruntime
