#include "kq-runtime/console.h"

#include <string.h>

#include "kq-runtime/context.h"
#include "kq-runtime/utf8.h"

namespace kqruntime {
void PrintState::track_column(std::string_view text) {
  const void* lf = text.empty() ? nullptr : ::memrchr(text.data(), '\n', text.size());
  if (!lf) column += count_chars(text);
  else column = count_chars(text.substr(static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1));
}

Result<void, RuntimeError> write_console(RuntimeContext& ctx, std::string_view text) {
  PrintState& p = ctx.print;
  switch (p.channel) {
    case PrintChannel::Screen:
      ctx.screen.write_text(text);
      return {};
    case PrintChannel::File: {
      FileChannel* file = ctx.files.find(p.file_number);
      if (!file) return Err(RuntimeError{err::BadFileNameOrNumber});
      if (file->mode() != FileMode::Output && file->mode() != FileMode::Append)
        return Err(RuntimeError{err::BadFileMode});
      if (text.empty()) return {};
      if (auto r = file->write_text(text); !r) return Err(r.error());
      p.track_column(text);
      return {};
    }
    default:
      p.printer_buffer.append(text);
      p.track_column(text);
      return {};
  }
}

std::uint64_t channel_column(const RuntimeContext& ctx) {
  return ctx.print.channel == PrintChannel::Screen ? ctx.screen.cursor_col : ctx.print.column;
}

}  // namespace kqruntime
