// File built-ins by number: OPEN, CLOSE, EOF, LOF, LOC, SEEK, FREEFILE, FILEATTR, the open-file
// check, the printer column and the reset of files and print channel. File numbers are one space
// shared with the ISAM tables (IsamState::holds and its closing operations).
#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/input_items.h"
#include "kq-runtime/utf8.h"

namespace kqruntime {
namespace {

// Carries out BASIC's file statements and functions on numbered channels. A handler checks its
// arguments, looks the number up and reports through out; statements that succeed leave the slot
// empty. Where ISAM tables are supported, ctx.isam is asked before ctx.files, while the SEEK
// functions, the file attribute and the open check look in ctx.files alone. FileChannel::position
// counts from 1, in records for Random files and in bytes for Binary ones, and EOF, LOC and SEEK
// all derive their answers from it.
constexpr std::int32_t kHighestFileNumber = 32767;

// Keeps the low 32 bits, so counts above 2147483647 come out negative: 3000000000 becomes
// -1294967296.
Value low32(std::uint64_t n) { return Value::i4(static_cast<std::int32_t>(static_cast<std::uint32_t>(n))); }

// Success leaves out untouched, so a statement pushes nothing.
void report(BuiltinResult& out, const kqbase::Result<void, RuntimeError>& r) {
  if (!r) out.set_error(r.error().code);
}

}  // namespace

// Arguments are checked from left to right, and the first bad one decides the error. A missing
// number or length is an illegal call, but a missing mode is a type mismatch.
void builtin_open_file(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty() || !args[0].is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);
  if (args.size() == 1) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t number = arg_as_int(args[1]);
  if (args.size() < 3 || !args[2].is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);
  const std::string_view mode_text = trim_unicode_white_space(args[2].as_str().view());
  FileMode mode;
  // Only the first character after trimming counts, so "random" equals "R". An empty text is
  // mapped to a character no case matches, as it has no element 0 to read.
  switch (mode_text.empty() ? '\0' : mode_text[0]) {
    case 'I': case 'i': mode = FileMode::Input; break;
    case 'O': case 'o': mode = FileMode::Output; break;
    case 'A': case 'a': mode = FileMode::Append; break;
    case 'R': case 'r': mode = FileMode::Random; break;
    case 'B': case 'b': mode = FileMode::Binary; break;
    default: return out.set_error(err::IllegalFunctionCall);
  }
  if (args.size() == 3) return out.set_error(err::IllegalFunctionCall);
  // A length of 0 or less becomes 1, as does a non-number, which reads as 0.
  const std::int32_t length = std::max(arg_as_int(args[3]), 1);
  // Asked before files.open, so that one number cannot name a table and a file at once.
  if (ctx.isam.holds(number)) return out.set_error(err::FileAlreadyOpen);
  report(out, ctx.files.open(number, args[0].as_str().view(), mode, length));
}

// Closing a number that is not open sets no error here.
void builtin_close_file(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  if (ctx.isam.holds(n)) return ctx.isam.close_file(n);
  // The print channel keeps naming n; a later PRINT # then finds it closed.
  ctx.files.remove(n);
}

// Covers both kinds of number but leaves ctx.print as it is, unlike builtin_reset_files.
void builtin_close_all_files(BuiltinResult&, RuntimeContext& ctx, Host&, std::span<const Value>) {
  ctx.isam.close_all_files();
  ctx.files.clear();
}

void builtin_reset_files(BuiltinResult&, RuntimeContext& ctx, Host&, std::span<const Value>) {
  // Output returns to the screen, so the print channel does not go on naming a file that clear()
  // removes. ISAM tables are not closed here.
  ctx.print.channel = PrintChannel::Screen;
  ctx.print.column = 0;
  ctx.files.clear();
}

void builtin_eof(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  const auto answer = [&](bool at_end) { out.set_value(Value::i2(at_end ? -1 : 0)); };
  if (ctx.isam.holds(n)) return answer(ctx.isam.files.at(n).at_end != 0);
  FileChannel* f = ctx.files.find(n);
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  switch (f->mode()) {
    case FileMode::Input: {
      // While after_comma is set the answer is no without a look at the file, even when no bytes
      // are left.
      if (f->after_comma) return answer(false);
      auto end = f->input_at_end();
      if (!end) return out.set_error(end.error().code);
      return answer(*end);
    }
    case FileMode::Random: case FileMode::Binary: {
      auto size = f->file_size();
      if (!size) return out.set_error(size.error().code);
      // The start of the next record against the size: with length 128 and size 256, position 2
      // starts at 128 and is not at the end, position 3 starts at 256 and is.
      if (f->mode() == FileMode::Random) return answer(f->record_length() * (f->position - 1) >= *size);
      // Position is the next byte, counted from 1: in a file of 10 bytes, 10 still has a byte to
      // read and 11 is at the end.
      return answer(*size < f->position);
    }
    case FileMode::Output: case FileMode::Append: return answer(true);
  }
}

// For a file the result is its size in bytes; a failed size query passes its own error code on.
void builtin_lof(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  // An ISAM table counts its records, inside an open transaction as the transaction sees them.
  if (ctx.isam.holds(n)) {
    auto count = isam_record_count_of_file(ctx.isam, n);
    if (!count) return out.set_error(count.error().code);
    return out.set_value(low32(*count));
  }
  FileChannel* f = ctx.files.find(n);
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  auto size = f->file_size();
  if (!size) return out.set_error(size.error().code);
  out.set_value(low32(*size));
}

void builtin_loc(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  // A table without a current record reports 0.
  if (ctx.isam.holds(n)) return out.set_value(low32(ctx.isam.files.at(n).current_record.value_or(0)));
  FileChannel* f = ctx.files.find(n);
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  // LOC is the last position passed, one less than SEEK. Zero is kept apart because subtracting
  // from it would show as -1.
  out.set_value(low32(f->position == 0 ? 0 : f->position - 1));
}

void builtin_seek_position(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  FileChannel* f = ctx.files.find(arg_as_int(args[0]));
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  out.set_value(low32(f->position));
}

void builtin_seek(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.size() < 2) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t p = arg_as_int(args[1]);
  // Tested before the lookup, so a bad position is reported even when the file number is bad too.
  if (p < 1) return out.set_error(err::IllegalFunctionCall);
  FileChannel* f = ctx.files.find(arg_as_int(args[0]));
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  if (f->mode() == FileMode::Input) {
    // Input reads on from the handle, so it must move now; if that fails, position keeps its old
    // value. For Binary files builtin_input_chars seeks to position itself before reading.
    if (auto r = f->seek_handle(static_cast<std::uint64_t>(p)); !r) return out.set_error(r.error().code);
  }
  // Output and Append keep their handle: the next PRINT # writes where it would have written.
  f->position = static_cast<std::uint64_t>(p);
  // Otherwise a comma read before the jump would make EOF answer no at the new place.
  f->after_comma = false;
}

// Gives the lowest number free on both sides. Nothing is reserved: a second call before an OPEN
// returns the same number. The upper limit keeps the result within an Int.
void builtin_freefile(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  for (std::int32_t n = 1; n <= kHighestFileNumber; ++n) {
    if (!ctx.files.contains(n) && !ctx.isam.holds(n)) return out.set_value(Value::i2(static_cast<std::int16_t>(n)));
  }
  out.set_error(err::TooManyFiles);
}

void builtin_file_attr(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  FileChannel* f = ctx.files.find(arg_as_int(args[0]));
  if (!f) return out.set_error(err::BadFileNameOrNumber);
  if (args.size() < 2) return out.set_error(err::IllegalFunctionCall);
  // Attribute 1 is the mode code; other attributes give 0, once the number is known to be open.
  out.set_value(Value::i4(arg_as_int(args[1]) == 1 ? file_mode_code(f->mode()) : 0));
}

// Sets nothing when the file is open. A number held only by an ISAM table counts as not open here.
void builtin_check_file_open(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  if (!ctx.files.contains(arg_as_int(args[0]))) out.set_error(err::BadFileNameOrNumber);
}

void builtin_printer_column(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  const std::string_view buffer = ctx.print.printer_buffer;
  const std::size_t lf = buffer.rfind('\n');
  // Only text after the last line feed counts, in characters and not bytes: "ab", a line feed and
  // "cde" give 3, so column 4. An empty buffer gives column 1.
  const std::size_t chars = count_chars(lf == std::string_view::npos ? buffer : buffer.substr(lf + 1));
  out.set_value(Value::i2(static_cast<std::int16_t>(static_cast<std::uint16_t>(chars + 1))));
}

}  // namespace kqruntime
