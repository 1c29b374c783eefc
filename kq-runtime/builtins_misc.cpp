// Small built-ins: constants, cursor position, COMMAND$, BEEP, the text buffer, SHELL's table entries,
// the user event, and the argument rules shared by all handlers.
#include <unistd.h>

#include <cerrno>

#include <cmath>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/host.h"
#include "kq-runtime/memory_limits.h"

namespace kqruntime {

// Reads argument values as plain numbers for the handlers and serves a group of small built-ins.
// arg_as_int takes Int and Lng directly and sends the other kinds through arg_as_number, so both
// treat a text as 0 and neither can fail. Handlers that must have a text therefore test the kind
// themselves before reading it. The rest return constants or work on ctx (cursor, command line,
// event traps, text buffer), while the two shell handlers pass their command to the host and copy
// its error code into out.
double arg_as_number(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.as_i2();
    case Value::Kind::Lng: return v.as_i4();
    case Value::Kind::Sng: return v.as_r4();
    case Value::Kind::Dbl: return v.as_r8();
    // A Cur counts ten-thousandths: 25000 reads as 2.5. Counts beyond 53 bits can lose their last
    // digits in a double.
    case Value::Kind::Cur: return static_cast<double>(v.as_cy()) / 10000.0;
    default: return 0.0;
  }
}

std::int32_t arg_as_int(const Value& v) {
  if (v.is(Value::Kind::Int)) return v.as_i2();
  if (v.is(Value::Kind::Lng)) return v.as_i4();
  // Fractions are cut toward zero, not rounded: 2.7 gives 2 and -2.7 gives -2.
  const double d = std::trunc(arg_as_number(v));
  // Only a NaN differs from itself. It must leave here, since it would fail both range tests below
  // and reach a cast that is undefined for it.
  if (d != d) return 0;
  // Out-of-range numbers stick at the nearest limit, so 1e10 reads as 2147483647 and handlers see
  // a large count, not a wrapped one.
  if (d <= -2147483648.0) return INT32_MIN;
  if (d >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(d);
}

void builtin_unavailable(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value>) {
  out.set_error(err::FeatureUnavailable);
}

void builtin_cursor_row(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  // The screen counts rows from 0 and the program from 1, so the top row reports 1.
  out.set_value(Value::i2(static_cast<std::int16_t>(ctx.screen.cursor_row + 1)));
}

void builtin_cursor_column(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  out.set_value(Value::i2(static_cast<std::int16_t>(ctx.screen.cursor_col + 1)));
}

void builtin_const_int_zero(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value>) {
  out.set_value(Value::i2(0));
}

void builtin_const_long_65536(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value>) {
  out.set_value(Value::i4(65536));
}

void builtin_const_long_8192(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value>) {
  out.set_value(Value::i4(8192));
}

void builtin_no_op(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value>) { out.set_no_value(); }

void builtin_empty_text(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value>) {
  out.set_value(Value::str(SharedText()));
}

void builtin_command_line(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  out.set_value(Value::str(ctx.command_line));
}

void builtin_signal_user_event(BuiltinResult&, RuntimeContext& ctx, Host&, std::span<const Value>) {
  ctx.traps.signal_user_event();
}

void builtin_beep(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>) {
  const char bel = '\a';
  // Unbuffered, one byte; a closed standard error is not the program's concern.
  while (::write(STDERR_FILENO, &bel, 1) < 0 && errno == EINTR) {
  }
}

void builtin_check_text_argument(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  // On a text, out stays untouched; this handler only ever adds an error.
  if (args.empty() || !args[0].is(Value::Kind::Str)) out.set_error(err::TypeMismatch);
}

void builtin_shell(BuiltinResult& out, RuntimeContext&, Host& host, std::span<const Value> args) {
  // A missing or non-text argument becomes an empty command here, while builtin_shell_function
  // refuses it with a type error.
  const std::string_view command = !args.empty() && args[0].is(Value::Kind::Str) ? args[0].as_str().view() : "";
  if (auto r = host.run_shell(command); !r) out.set_error(r.error().code);
}

void builtin_shell_function(BuiltinResult& out, RuntimeContext&, Host& host, std::span<const Value> args) {
  if (args.empty() || !args[0].is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);
  auto r = host.run_shell(args[0].as_str().view());
  if (!r) return out.set_error(r.error().code);
  out.set_value(Value::i4(*r));
}

void builtin_text_buffer_append(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty() || !args[0].is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);
  const std::string_view text = args[0].as_str().view();
  // Id 152 makes one text of the whole buffer, so the buffer is bounded like every text.
  if (text.size() > kMaxTextBytes - ctx.text_buffer.size()) return out.set_error(err::OutOfMemory);
  ctx.text_buffer.append(text);
}

void builtin_text_buffer_get(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  out.set_value(Value::str(ctx.text_buffer));
}

}  // namespace kqruntime
