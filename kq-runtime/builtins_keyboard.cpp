// The keyboard built-ins: INKEY$, INPUT$ with a file number, and SLEEP waiting inside the host.
#include <cmath>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/host.h"
#include "kq-runtime/input.h"

namespace kqruntime {
namespace {

bool is_number(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
    case Value::Kind::Lng:
    case Value::Kind::Sng:
    case Value::Kind::Dbl:
    case Value::Kind::Cur: return true;
    default: return false;
  }
}

bool wait_given_up(const RuntimeContext& ctx) { return ctx.input_closed || ctx.interrupt_requested; }

}  // namespace

void builtin_inkey(BuiltinResult& out, RuntimeContext& ctx, Host& host, std::span<const Value>) {
  std::optional<std::string> key = read_key_nowait(ctx, host);
  out.set_value(text_value_from_owned(key ? std::move(*key) : std::string()));
}

void builtin_input_chars(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty() || arg_as_int(args[0]) < 0) return out.set_error(err::IllegalFunctionCall);
  if (args.size() < 2) return out.set_error(err::IllegalFunctionCall);
  // No regular file can be open before the file table exists.
  out.set_error(err::BadFileNameOrNumber);
}

void builtin_sleep(BuiltinResult&, RuntimeContext& ctx, Host& host, std::span<const Value> args) {
  std::optional<std::uint64_t> deadline;
  if (!args.empty() && is_number(args[0])) {
    const double seconds = arg_as_number(args[0]);
    if (seconds > 0) {
      const double ms = seconds * 1000.0;
      const std::uint64_t span = ms >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(ms);
      deadline = saturating_deadline(host.elapsed_ms(), span);
    }
  }
  host.present(ctx.screen);
  while (auto event = host.poll_event(false)) deliver_input_event(ctx, std::move(*event));
  if (ctx.traps.any_handler) {
    // Handlers run at the next statement after SLEEP; here the traps only mark what they want.
    ctx.traps.apply_timer_due_rule(host);
    while (take_trapped_key(ctx, 0)) {
    }
  }
  if (wait_given_up(ctx)) return;
  if (deadline) {
    // Keys do not end a timed SLEEP: they stay queued.
    while (host.elapsed_ms() < *deadline) {
      if (auto event = host.wait_event(deadline)) {
        deliver_input_event(ctx, std::move(*event));
        if (wait_given_up(ctx)) return;
      }
    }
    return;
  }
  for (;;) {
    if (read_key_nowait(ctx, host)) return;
    if (auto event = host.wait_event(std::nullopt)) deliver_input_event(ctx, std::move(*event));
    if (wait_given_up(ctx)) return;
  }
}

}  // namespace kqruntime
