// Print channels: every printed text goes through write_console to the screen, a file or the printer.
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

  // After a write: the characters after the last LF, or the column plus the text's characters.
  void track_column(std::string_view text);
};

// Writes the text to the current channel. Only the File channel can fail.
Result<void, RuntimeError> write_console(RuntimeContext& ctx, std::string_view text);

// n blanks to the current channel, as write_console of n blanks would write them: on the screen
// computed at once, to a file in bounded pieces, to the printer at once. Error 7 when n is past the
// memory bound on a file, or when the printer text would grow past it; nothing is written then.
Result<void, RuntimeError> write_console_blanks(RuntimeContext& ctx, std::uint64_t n);

// The column that PRINT's comma, TAB and SPC count from: the cursor column on the screen, else
// the print state's column.
std::uint64_t channel_column(const RuntimeContext& ctx);

}  // namespace kqruntime
