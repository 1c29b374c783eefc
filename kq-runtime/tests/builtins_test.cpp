#include "kq-runtime/builtins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "kq-runtime/context.h"
#include "kq-runtime/host.h"

namespace kqruntime {
namespace {

// Ids whose handlers are not part of the runtime yet. Each later stage shrinks this list.
const std::set<int> kOpenIds = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,
    20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  40,  41,  42,  43,  44,  45,  46,  47,  48,
    51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  69,  70,
    73,  75,  76,  77,  78,  79,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 106, 107, 108, 109, 110, 113, 114, 115, 116, 118, 125,
    126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 145,
    146, 147, 149, 150, 153, 154, 155, 156,
};

class NoHost final : public Host {
 public:
  ShellResult run_shell(std::string_view) override { return Err(RuntimeError{53}); }
  void present(const TextScreen&) override {}
  std::optional<InputEvent> poll_event(bool) override { return std::nullopt; }
  std::optional<InputEvent> wait_event(std::optional<std::uint64_t>) override { return std::nullopt; }
  std::uint64_t elapsed_ms() override { return 0; }
};

TEST(BuiltinTable, OpenIdsRaiseFeatureUnavailable) {
  RuntimeContext ctx;
  NoHost host;
  for (std::size_t id = 0; id < kBuiltinCount; ++id) {
    const bool open = kOpenIds.count(static_cast<int>(id)) != 0;
    EXPECT_EQ(builtin_table[id].handler == builtin_unavailable, open) << id << " " << builtin_table[id].name;
    if (!open) continue;
    BuiltinResult r;
    builtin_table[id].handler(r, ctx, host, {});
    EXPECT_EQ(r.kind(), BuiltinResult::Kind::Error);
    EXPECT_EQ(r.code(), 73);
  }
}

TEST(BuiltinTable, NamesFollowTheIdOrder) {
  EXPECT_EQ(builtin_table[0].name, "builtin_len");
  EXPECT_EQ(builtin_table[31].name, builtin_table[32].name);
  EXPECT_EQ(builtin_table[94].name, "builtin_lof");
  EXPECT_EQ(builtin_table[148].name, "builtin_signal_user_event");
  EXPECT_EQ(builtin_table[156].name, "builtin_local_time_known");
}

TEST(ArgumentRules, NumberAndIntegerReadings) {
  EXPECT_EQ(arg_as_int(Value::r4(2.9f)), 2);
  EXPECT_EQ(arg_as_int(Value::r8(-2.9)), -2);
  EXPECT_EQ(arg_as_int(Value::r8(3e9)), 2147483647);
  EXPECT_EQ(arg_as_int(Value::r8(-3e9)), -2147483647 - 1);
  EXPECT_EQ(arg_as_int(Value::r8(std::nan(""))), 0);
  EXPECT_EQ(arg_as_int(Value::cy(-25000)), -2);
  EXPECT_EQ(arg_as_int(Value::str("7")), 0);
  EXPECT_EQ(arg_as_number(Value::cy(15000)), 1.5);
  EXPECT_EQ(arg_as_number(Value()), 0.0);
}

TEST(OtherBuiltins, TextBufferAndArgumentCheck) {
  RuntimeContext ctx;
  NoHost host;
  const auto call = [&](int id, std::vector<Value> args) {
    BuiltinResult r;
    builtin_table[static_cast<std::size_t>(id)].handler(r, ctx, host, args);
    return r;
  };
  EXPECT_EQ(call(152, {}).value().as_str().view(), "");
  call(151, {Value::str("AB")});
  call(151, {Value::str("C")});
  EXPECT_EQ(call(152, {}).value().as_str().view(), "ABC");
  EXPECT_EQ(call(152, {}).value().as_str().view(), "ABC");
  EXPECT_EQ(call(151, {Value::i2(1)}).code(), 13);
  EXPECT_EQ(call(105, {Value::i2(1)}).code(), 13);
  EXPECT_EQ(call(105, {Value::str("")}).kind(), BuiltinResult::Kind::NoValue);
  EXPECT_EQ(call(112, {}).code(), 13);
  EXPECT_EQ(call(111, {}).code(), 53);
  EXPECT_EQ(call(124, {Value::i2(5)}).value().as_str().view(), "");
  EXPECT_EQ(call(121, {}).value().as_i4(), 8192);
}

TEST(PrintBuiltins, TabSpcCommaAndCurrency) {
  RuntimeContext ctx;
  NoHost host;
  const auto call = [&](int id, std::vector<Value> args) {
    BuiltinResult r;
    builtin_table[static_cast<std::size_t>(id)].handler(r, ctx, host, args);
    return r;
  };
  call(34, {Value::i2(1)});
  EXPECT_EQ(ctx.screen.cursor_col, 0u);
  ctx.screen.cursor_col = 10;
  call(34, {Value::i2(5)});
  EXPECT_EQ(ctx.screen.cursor_row, 1u);
  EXPECT_EQ(ctx.screen.cursor_col, 4u);
  call(34, {Value::i4(200)});  // beyond the screen width: it ends
  EXPECT_LT(ctx.screen.cursor_col, 80u);
  call(91, {Value::i2(-2)});
  call(35, {Value::i2(3)});
  call(33, {});
  EXPECT_EQ(ctx.print.printer_buffer, std::string(14, ' '));
  call(39, {Value::i2(49)});
  call(37, {Value::str("$$###"), Value::i2(5)});
  EXPECT_EQ(ctx.print.printer_buffer.substr(14), "  DM5");
  EXPECT_EQ(call(37, {Value::i2(1)}).code(), 13);
  EXPECT_EQ(call(37, {Value::str("x"), Value::i2(1)}).code(), 5);
}

}  // namespace
}  // namespace kqruntime
