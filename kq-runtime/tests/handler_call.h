// Calling one built-in handler directly, with a fresh context and a host that does nothing.
#pragma once

#include <vector>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/host.h"

namespace kqruntime::testing {

class NoHost final : public Host {
 public:
  ShellResult run_shell(std::string_view) override { return Err(RuntimeError{53}); }
  void present(const TextScreen&) override {}
  std::optional<InputEvent> poll_event(bool) override { return std::nullopt; }
  std::optional<InputEvent> wait_event(std::optional<std::uint64_t>) override { return std::nullopt; }
  std::uint64_t elapsed_ms() override { return 0; }
};

struct HandlerCall {
  RuntimeContext ctx;
  NoHost host;

  BuiltinResult operator()(BuiltinHandler handler, std::vector<Value> args = {}) {
    BuiltinResult r;
    handler(r, ctx, host, args);
    return r;
  }
};

// The error code of a result, 0 when it is no error.
inline std::uint16_t error_of(const BuiltinResult& r) {
  return r.kind() == BuiltinResult::Kind::Error ? r.code() : 0;
}

// A Dbl array body of the values, for the cash-flow functions.
inline Value dbl_array(const std::vector<double>& values) {
  ArrayBody body;
  if (!values.empty()) body.bounds = {{0, static_cast<std::int32_t>(values.size()) - 1}};
  body.element_type = TypeInit{ValueType::Dbl, 0};
  for (const double v : values) body.elements.push_back(Value::r8(v));
  return Value::array(ArrayHandle::make(std::move(body)));
}

}  // namespace kqruntime::testing
