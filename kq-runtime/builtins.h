// The built-in table: one handler signature, the result slot, the shared argument rules, ids 0 to 156.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kq-runtime/value.h"

namespace kqruntime {

struct RuntimeContext;
class Host;

// The result slot: nothing to push, a BASIC error to raise, or a value to push.
class BuiltinResult {
 public:
  enum class Kind : std::uint8_t { NoValue, Error, Value };

  void set_no_value() { kind_ = Kind::NoValue; }
  void set_error(std::uint16_t code) {
    kind_ = Kind::Error;
    code_ = code;
  }
  void set_value(kqruntime::Value v) {
    kind_ = Kind::Value;
    value_ = std::move(v);
  }

  Kind kind() const { return kind_; }
  std::uint16_t code() const { return code_; }
  kqruntime::Value& value() { return value_; }

 private:
  Kind kind_ = Kind::NoValue;
  std::uint16_t code_ = 0;
  kqruntime::Value value_;
};

// Every built-in: the result slot, the runtime context, the host and the arguments first to last.
using BuiltinHandler = void (*)(BuiltinResult& out, RuntimeContext& ctx, Host& host, std::span<const Value> args);

using BuiltinId = std::uint16_t;
inline constexpr std::size_t kBuiltinCount = 157;

struct BuiltinEntry {
  BuiltinHandler handler;
  std::string_view name;  // the handler's name, for diagnostics and tests
};

// Indexed by id; the order is the contract with the compiler.
extern const std::array<BuiltinEntry, kBuiltinCount> builtin_table;

// The slot of an id whose handler is not part of this runtime yet: it raises error 73.
void builtin_unavailable(BuiltinResult& out, RuntimeContext& ctx, Host& host, std::span<const Value> args);

// A number argument as a double: Int, Lng, Dbl exactly, Sng widened, Cur / 10000; other kinds 0.
double arg_as_number(const Value& v);
// A number argument as i32: integers as they are; Sng, Dbl and Cur truncated toward zero and
// saturated (NaN 0); other kinds 0.
std::int32_t arg_as_int(const Value& v);

// The one way to make a Str result from an owned text.
inline Value text_value_from_owned(std::string&& text) { return Value::str(SharedText::from_owned(std::move(text))); }

// Handlers of this module (the rest of the table names its handlers in builtins_table.cpp).
void builtin_print_item(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_print_comma(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_print_tab(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_print_spc(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_print_newline(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_print_using(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_number_to_text(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_set_currency(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_select_print_channel(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_write_items(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_signal_user_event(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_cursor_row(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_cursor_column(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_const_int_zero(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_const_long_65536(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_const_long_8192(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_no_op(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_empty_text(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_cls(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_cls_mode(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_color(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_locate(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_width(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_view_print(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_screen_char(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_key_define(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_key_list(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_key_line(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_line(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_paint(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_view_graphics(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_inkey(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_input_chars(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_sleep(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);

}  // namespace kqruntime
