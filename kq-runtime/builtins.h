// The built-in table: one handler signature, the result slot, the shared argument rules, ids 0 to 156
// (listed in builtin_ids.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kq-runtime/builtin_ids.h"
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

struct BuiltinEntry {
  BuiltinHandler handler;
  std::string_view name;  // the handler's name, for diagnostics and tests
  std::string_view id;    // the id's name in BuiltinId
};

// Indexed by id, made from KQ_BUILTINS.
extern const std::array<BuiltinEntry, kBuiltinCount> builtin_table;

inline const BuiltinEntry& builtin_entry(BuiltinId id) { return builtin_table[builtin_number(id)]; }

// The slot of an id whose handler this runtime does not hold: it raises error 73.
void builtin_unavailable(BuiltinResult& out, RuntimeContext& ctx, Host& host, std::span<const Value> args);

// The handlers of this runtime.
#define KQ_BUILTIN_DECLARE(id, name, handler) \
  void handler(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
#define KQ_BUILTIN_SKIP(id, name, handler)
KQ_BUILTINS(KQ_BUILTIN_DECLARE, KQ_BUILTIN_SKIP)
#undef KQ_BUILTIN_DECLARE
#undef KQ_BUILTIN_SKIP

// A number argument as a double: Int, Lng, Dbl exactly, Sng widened, Cur / 10000; other kinds 0.
double arg_as_number(const Value& v);
// A number argument as i32: integers as they are; Sng, Dbl and Cur truncated toward zero and
// saturated (NaN 0); other kinds 0.
std::int32_t arg_as_int(const Value& v);

// The one way to make a Str result from an owned text.
inline Value text_value_from_owned(std::string&& text) { return Value::str(SharedText::from_owned(std::move(text))); }

}  // namespace kqruntime
