/*
 * Sends printed text to the screen, a file or the printer buffer according to the current channel,
 * and keeps the column for the latter two. File text may wait in file_held, so that several items
 * go out in one write. The column already counts held text, and falls back to its value from
 * before the hold if writing the held bytes fails.
 */
#include "kq-runtime/console.h"

#include <string.h>

#include <algorithm>

#include "kq-runtime/context.h"
#include "kq-runtime/utf8.h"
#include "kq-runtime/value.h"

namespace kqruntime {
void PrintState::track_column(std::string_view text) {
  // Only text after the last LF counts toward the column: "ab\ncde" leaves 3 whatever it was
  // before. Empty text skips the search, as its data pointer may be null.
  const void* lf = text.empty() ? nullptr : ::memrchr(text.data(), '\n', text.size());
  if (!lf) column += count_chars(text);
  else column = count_chars(text.substr(static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1));
}

namespace {

// The held bytes and then the text, with one write while they fit the hold bound together.
Result<void, RuntimeError> write_file_text(PrintState& p, FileChannel& file, std::string_view text) {
  if (p.hold_file_output && p.file_held.size() + text.size() <= kHeldFileBytes) {
    // Saved only when a hold begins, so a later failure undoes the column of every held item.
    if (p.file_held.empty()) p.column_before_held = p.column;
    p.file_held.append(text);
    p.track_column(text);
    return {};
  }
  if (!p.file_held.empty()) {
    // Text that would pass the bound goes out separately: 65000 held bytes and 1000 new ones make
    // two writes, the held ones first to keep the order.
    const bool together = p.file_held.size() + text.size() <= kHeldFileBytes;
    if (together) p.file_held.append(text);
    auto r = file.write_text(p.file_held);
    // Cleared whether or not the write succeeded, so the same bytes are never sent twice.
    p.file_held.clear();
    if (!r) {
      p.column = p.column_before_held;
      return Err(r.error());
    }
    if (together) {
      p.track_column(text);
      return {};
    }
  }
  if (auto r = file.write_text(text); !r) return Err(r.error());
  p.track_column(text);
  return {};
}

}  // namespace

Result<void, RuntimeError> write_held_file_output(RuntimeContext& ctx) {
  PrintState& p = ctx.print;
  if (p.file_held.empty()) return {};
  FileChannel* file = p.channel == PrintChannel::File ? ctx.files.find(p.file_number) : nullptr;
  if (!file) {
    // The channel cannot change between two items of one statement.
    p.file_held.clear();
    return {};
  }
  const bool hold = p.hold_file_output;
  // With the hold still on, write_file_text would append the empty text and return without writing
  // anything.
  p.hold_file_output = false;
  auto r = write_file_text(p, *file, {});
  p.hold_file_output = hold;
  return r;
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
      // Comes after the channel checks, so an empty text still reports a file that is not open or
      // not open for output; write_console_blanks relies on this.
      if (text.empty()) return {};
      return write_file_text(p, *file, text);
    }
    default:
      p.printer_buffer.append(text);
      p.track_column(text);
      return {};
  }
}

Result<void, RuntimeError> write_console_blanks(RuntimeContext& ctx, std::uint64_t n) {
  PrintState& p = ctx.print;
  switch (p.channel) {
    case PrintChannel::Screen:
      ctx.screen.write_blanks(n);
      return {};
    case PrintChannel::File: {
      // The file's own errors (not open, not for output) first, then the bound.
      if (auto r = write_console(ctx, {}); !r) return r;
      if (n > kMemoryBound) return Err(RuntimeError{err::OutOfMemory});
      static const std::string kBlanks(4096, ' ');
      while (n > 0) {
        // For 10000 blanks the pieces are 4096, 4096 and 1808. Each passes through write_console,
        // so holding and column tracking apply as for other text.
        const std::uint64_t piece = std::min<std::uint64_t>(n, kBlanks.size());
        if (auto r = write_console(ctx, std::string_view(kBlanks).substr(0, piece)); !r) return r;
        n -= piece;
      }
      return {};
    }
    default:
      // Subtracting n from the bound, once n is known to be within it, avoids the wrap-around that
      // adding n to the size could cause.
      if (n > kMemoryBound || p.printer_buffer.size() > kMemoryBound - n) return Err(RuntimeError{err::OutOfMemory});
      p.printer_buffer.append(n, ' ');
      // Blanks hold no LF and are one character each, so the column simply grows by n.
      p.column += n;
      return {};
  }
}

std::uint64_t channel_column(const RuntimeContext& ctx) {
  // The screen keeps its own cursor, and writes to it leave the print state's column untouched.
  return ctx.print.channel == PrintChannel::Screen ? ctx.screen.cursor_col : ctx.print.column;
}

}  // namespace kqruntime
