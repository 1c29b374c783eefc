// The keyboard built-ins: INKEY$, INPUT$ with a file number, and SLEEP waiting inside the host.
#include <unicode/utf8.h>

#include <cmath>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/fileio.h"
#include "kq-runtime/host.h"
#include "kq-runtime/input.h"
#include "kq-runtime/memory_limits.h"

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

// n characters of UTF-8 from file f; bytes taken before an error stay taken. The text is bounded like
// every text read from a file: a count that cannot fit is refused before anything is read.
void builtin_input_chars(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  if (n < 0 || args.size() < 2) return out.set_error(err::IllegalFunctionCall);
  FileChannel* file = ctx.files.find(arg_as_int(args[1]));
  if (!file) return out.set_error(err::BadFileNameOrNumber);
  if (file->mode() == FileMode::Output || file->mode() == FileMode::Append || file->mode() == FileMode::Random)
    return out.set_error(err::BadFileMode);
  if (static_cast<std::uint64_t>(n) > kMaxTextBytes) return out.set_error(err::OutOfMemory);
  if (file->mode() == FileMode::Binary) {
    if (auto r = file->seek_handle(file->position); !r) return out.set_error(r.error().code);
  }
  std::string text;
  for (std::int32_t i = 0; i < n; ++i) {
    auto first = file->fill_buf();
    if (!first) return out.set_error(first.error().code);
    if (*first == FileChannel::kEndOfFile) return out.set_error(err::InputPastEnd);
    const auto lead = static_cast<unsigned char>(*first);
    // The first byte gives the length; every other lead byte cannot begin a character.
    const std::size_t length = lead < 0x80                   ? 1
                               : lead >= 0xC2 && lead <= 0xDF ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0) return out.set_error(err::DeviceIoError);
    if (text.size() + length > kMaxTextBytes) return out.set_error(err::OutOfMemory);
    char bytes[4] = {static_cast<char>(lead)};
    for (std::size_t k = 1; k < length; ++k) {
      auto next = file->fill_buf();
      if (!next) return out.set_error(next.error().code);
      if (*next == FileChannel::kEndOfFile) return out.set_error(err::DeviceIoError);
      bytes[k] = static_cast<char>(*next);
    }
    std::size_t at = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(bytes), at, length, c);
    if (c < 0 || at != length) return out.set_error(err::DeviceIoError);
    text.append(bytes, length);
  }
  out.set_value(text_value_from_owned(std::move(text)));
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
