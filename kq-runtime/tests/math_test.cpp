/*
 * Runs the numeric builtins through HandlerCall and checks the kind, value or error code each
 * returns. A HandlerCall carries a context whose random state (seed and last value) lives on from
 * one call to the next, so the Rnd tests depend on the order of their calls. The other tests keep
 * one HandlerCall too, but their expectations do not depend on earlier calls. Cur arguments are
 * given as counts of ten-thousandths, so cy(15000) is 1.5.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kq-runtime/builtins.h"
#include "kq-runtime/format.h"
#include "kq-runtime/tests/handler_call.h"

namespace kqruntime {
namespace {

using testing::error_of;
using testing::HandlerCall;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each draw first moves the seed and then returns it divided by 2^24, so value and seed can be
// checked against each other. The division is exact in a float, because a 24-bit seed fits its
// mantissa; that is why the last check of the loop can use equality.
TEST(Rnd, TheSequenceOfARunAndItsSeeds) {
  HandlerCall call;
  const std::uint32_t seeds[] = {0xB49EC3, 0x888E7A, 0x945B55};
  const float values[] = {0.7055475f, 0.5334240f, 0.5795186f};
  EXPECT_EQ(call(builtin_rnd, {Value::i2(0)}).value().as_r4(), 0.0f);  // nothing drawn yet
  for (int i = 0; i < 3; ++i) {
    const float v = call(builtin_rnd).value().as_r4();
    EXPECT_EQ(call.ctx.rnd.seed, seeds[i]);
    EXPECT_NEAR(v, values[i], 5e-8);
    EXPECT_EQ(v, static_cast<float>(seeds[i]) / 16777216.0f);
  }
  const float last = call.ctx.rnd.last;
  // Zero, a text and an empty value all repeat the last value and leave the seed where the third
  // draw put it.
  EXPECT_EQ(call(builtin_rnd, {Value::r8(0)}).value().as_r4(), last);
  EXPECT_EQ(call(builtin_rnd, {Value::str("x")}).value().as_r4(), last);  // a text: the last value
  EXPECT_EQ(call(builtin_rnd, {Value()}).value().as_r4(), last);
  EXPECT_EQ(call.ctx.rnd.seed, seeds[2]);
  call(builtin_rnd, {Value::i2(1)});  // a positive value continues the sequence
  call(builtin_rnd, {Value::r8(kNaN)});
  EXPECT_NE(call.ctx.rnd.seed, seeds[2]);
}

// The seed left by a negative argument depends on that argument alone, not on its kind or on
// earlier draws: Int -1 and Dbl -1.0 give the same value even with a draw in between.
TEST(Rnd, NegativeValuesReseedAndRandomizeMatchesThem) {
  HandlerCall call;
  const float first = call(builtin_rnd, {Value::i2(-1)}).value().as_r4();
  EXPECT_NEAR(first, 0.7648737f, 5e-8);
  call(builtin_rnd);
  EXPECT_EQ(call(builtin_rnd, {Value::r8(-1.0)}).value().as_r4(), first);  // the same each time

  EXPECT_EQ(error_of(call(builtin_randomize, {Value::i2(1)})), 0);
  EXPECT_EQ(call.ctx.rnd.seed, 0x3FF000u);
  EXPECT_EQ(call.ctx.rnd.last, first);  // RANDOMIZE draws nothing
  EXPECT_EQ(call(builtin_rnd).value().as_r4(), first);

  // Randomize x followed by a plain draw equals Rnd(-x). Two fresh contexts are used, so neither
  // side can lean on state left by the other or by the calls above.
  for (const double x : {2.5, 12345.0, 1e-300, 7e22}) {
    HandlerCall a, b;
    a(builtin_randomize, {Value::r8(x)});
    EXPECT_EQ(a(builtin_rnd).value().as_r4(), b(builtin_rnd, {Value::r8(-x)}).value().as_r4()) << x;
  }

  // A seed of 0 is valid and the sequence still moves on from it, to 12820163 / 2^24, about 0.764.
  // That draw also leaves the seed nonzero, so the 0 found after the text argument below must come
  // from that call.
  call(builtin_randomize, {Value::i2(0)});
  EXPECT_EQ(call.ctx.rnd.seed, 0u);
  EXPECT_EQ(call(builtin_rnd).value().as_r4(), 12820163.0f / 16777216.0f);
  call(builtin_randomize, {Value::str("7")});  // a text counts as 0
  EXPECT_EQ(call.ctx.rnd.seed, 0u);
}

TEST(MathBuiltins, AbsKeepsTheKindAndFailsWithoutAPositiveCounterpart) {
  HandlerCall call;
  // The lowest value of a two's complement type has no positive partner: Int ends at 32767, so
  // 32768 cannot be returned as an Int. The same number given as a Lng fits, because the kind of
  // the argument decides the range.
  EXPECT_EQ(error_of(call(builtin_abs, {Value::i2(-32768)})), err::Overflow);
  EXPECT_EQ(error_of(call(builtin_abs, {Value::i4(INT32_MIN)})), err::Overflow);
  EXPECT_EQ(error_of(call(builtin_abs, {Value::cy(INT64_MIN)})), err::Overflow);
  EXPECT_EQ(call(builtin_abs, {Value::i4(-32768)}).value().as_i4(), 32768);
  EXPECT_EQ(call(builtin_abs, {Value::i2(-5)}).value().as_i2(), 5);
  EXPECT_EQ(call(builtin_abs, {Value::cy(-15000)}).value().as_cy(), 15000);
  const Value neg_zero = call(builtin_abs, {Value::r8(-0.0)}).value();
  EXPECT_TRUE(neg_zero.is(Value::Kind::Dbl));
  // The sign bit is tested because -0.0 == 0.0 holds, so a plain comparison would not notice a
  // zero that kept its sign.
  EXPECT_FALSE(std::signbit(neg_zero.as_r8()));
  EXPECT_TRUE(std::isnan(call(builtin_abs, {Value::r4(-std::nanf(""))}).value().as_r4()));
  EXPECT_EQ(call(builtin_abs, {Value::r4(-2.5f)}).value().as_r4(), 2.5f);
  EXPECT_EQ(error_of(call(builtin_abs, {Value::str("-1")})), err::TypeMismatch);
  EXPECT_EQ(error_of(call(builtin_abs)), err::IllegalFunctionCall);
}

// Int rounds down and Fix rounds toward zero, so they differ only for negative values with a
// fraction: -2.5 gives -3 and -2. The result stays in the kind of the argument.
TEST(MathBuiltins, IntAndFixRoundInTheArgumentsKind) {
  HandlerCall call;
  Value v = call(builtin_int, {Value::r8(-2.5)}).value();
  EXPECT_TRUE(v.is(Value::Kind::Dbl));
  EXPECT_EQ(v.as_r8(), -3.0);
  v = call(builtin_fix, {Value::r4(-2.5f)}).value();
  EXPECT_TRUE(v.is(Value::Kind::Sng));
  EXPECT_EQ(v.as_r4(), -2.0f);
  EXPECT_EQ(call(builtin_int, {Value::r4(2.75f)}).value().as_r4(), 2.0f);
  v = call(builtin_int, {Value::i2(-7)}).value();
  EXPECT_TRUE(v.is(Value::Kind::Int));
  EXPECT_EQ(v.as_i2(), -7);
  EXPECT_EQ(call(builtin_fix, {Value::i4(123456)}).value().as_i4(), 123456);

  // Cur is rounded on its exact count, never through a double.
  EXPECT_EQ(call(builtin_int, {Value::cy(9000000000000009999)}).value().as_cy(), 9000000000000000000);
  // This amount is -900000000000000.9999. As a double its count would become -9000000000000010240,
  // and Fix would then answer -900000000000001 instead of -900000000000000.
  EXPECT_EQ(call(builtin_fix, {Value::cy(-9000000000000009999)}).value().as_cy(), -9000000000000000000);
  EXPECT_EQ(call(builtin_int, {Value::cy(-25000)}).value().as_cy(), -30000);
  EXPECT_EQ(call(builtin_fix, {Value::cy(-25000)}).value().as_cy(), -20000);
  EXPECT_EQ(call(builtin_int, {Value::cy(-30000)}).value().as_cy(), -30000);
  // The lowest Cur is -922337203685477.5808. Rounding down needs -922337203685478, which is below
  // the range, while Fix moves toward zero and stays inside it. At the upper end Int moves inward
  // as well, so it cannot overflow there.
  EXPECT_EQ(error_of(call(builtin_int, {Value::cy(INT64_MIN)})), err::Overflow);
  EXPECT_EQ(call(builtin_fix, {Value::cy(INT64_MIN)}).value().as_cy(), -9223372036854770000);
  EXPECT_EQ(call(builtin_int, {Value::cy(INT64_MAX)}).value().as_cy(), 9223372036854770000);

  EXPECT_EQ(error_of(call(builtin_int, {Value::str("1")})), err::TypeMismatch);
  EXPECT_EQ(error_of(call(builtin_fix, {Value()})), err::TypeMismatch);
  EXPECT_EQ(error_of(call(builtin_fix)), err::IllegalFunctionCall);
}

TEST(MathBuiltins, DoubleFunctionsAndTheirErrors) {
  HandlerCall call;
  // An error of 0 means the call must succeed; want is compared only then.
  struct Case {
    BuiltinHandler f;
    Value x;
    std::uint16_t error;
    double want;
  };
  // The Exp rows sit on both sides of the Dbl limit: e^709 is about 8.2e307 and fits, e^710 is
  // about 2.2e308 and does not. Underflow is no error, so Exp(-1000) is 0.
  const Case cases[] = {
      {builtin_sqr, Value::i2(16), 0, 4.0},
      {builtin_sqr, Value::r8(-1), err::IllegalFunctionCall, 0},
      {builtin_sqr, Value::str("9"), 0, 0.0},  // a text reads as 0
      {builtin_sqr, Value::r8(-0.0), 0, -0.0},
      {builtin_exp, Value::i2(0), 0, 1.0},
      {builtin_exp, Value::i2(709), 0, std::exp(709.0)},
      {builtin_exp, Value::i2(710), err::Overflow, 0},
      {builtin_exp, Value::r8(kNaN), err::Overflow, 0},
      {builtin_exp, Value::r8(-1000), 0, 0.0},
      {builtin_log, Value::cy(10000), 0, 0.0},
      {builtin_log, Value::r8(std::exp(2.0)), 0, 2.0},
      {builtin_log, Value::i2(0), err::IllegalFunctionCall, 0},
      {builtin_log, Value::r8(-3), err::IllegalFunctionCall, 0},
      {builtin_log, Value::str("2"), err::IllegalFunctionCall, 0},  // not a number: 5, not 13
      {builtin_log, Value(), err::IllegalFunctionCall, 0},
      {builtin_cos, Value::str("x"), 0, 1.0},
      {builtin_sin, Value::r8(0.5), 0, std::sin(0.5)},
      {builtin_tan, Value::r8(M_PI / 2), 0, std::tan(M_PI / 2)},  // large, no division error
      {builtin_atn, Value::i2(1), 0, M_PI / 4},
  };
  for (const Case& c : cases) {
    BuiltinResult r = call(c.f, {c.x});
    ASSERT_EQ(error_of(r), c.error) << format_number(c.x);
    if (c.error) continue;
    // The result is a Dbl whatever the kind of the argument, including Int and Cur.
    ASSERT_TRUE(r.value().is(Value::Kind::Dbl));
    EXPECT_DOUBLE_EQ(r.value().as_r8(), c.want) << format_number(c.x);
  }
  // NaN is unequal to itself and so cannot be a wanted value in the table. Sqr and Log pass it
  // through, whereas Exp reports Overflow for it.
  EXPECT_TRUE(std::isnan(call(builtin_sqr, {Value::r8(kNaN)}).value().as_r8()));
  EXPECT_TRUE(std::isnan(call(builtin_log, {Value::r8(kNaN)}).value().as_r8()));
  for (BuiltinHandler f : {builtin_sqr, builtin_exp, builtin_log, builtin_sin, builtin_cos, builtin_tan, builtin_atn,
                           builtin_sgn})
    EXPECT_EQ(error_of(call(f)), err::IllegalFunctionCall);
}

// The result is an Int of -1, 0 or 1. The smallest Cur step, 0.0001, already counts as positive,
// NaN gives 0, and a text gives 0 even when it spells a number.
TEST(MathBuiltins, SgnReadsAnyKindAsDbl) {
  HandlerCall call;
  EXPECT_EQ(call(builtin_sgn, {Value::r8(-0.1)}).value().as_i2(), -1);
  EXPECT_EQ(call(builtin_sgn, {Value::cy(1)}).value().as_i2(), 1);
  EXPECT_EQ(call(builtin_sgn, {Value::r8(-0.0)}).value().as_i2(), 0);
  EXPECT_EQ(call(builtin_sgn, {Value::r8(kNaN)}).value().as_i2(), 0);
  EXPECT_EQ(call(builtin_sgn, {Value::str("5")}).value().as_i2(), 0);
}

}  // namespace
}  // namespace kqruntime
