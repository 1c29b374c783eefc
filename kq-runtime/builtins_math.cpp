// ABS, SGN, INT, FIX, SQR, EXP, LOG, SIN, COS, TAN, ATN, RND and RANDOMIZE with a value.
#include <cmath>
#include <limits>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"

namespace kqruntime {
namespace {

// Implements the number functions as handlers that read args and leave either a value or an error
// code in out. INT and FIX share round_number, which passes Cur counts on to round_cur, and SIN,
// COS, TAN and ATN share dbl_function. ABS, INT and FIX keep the argument's kind and refuse a
// text, while SQR, EXP, LOG and the trigonometric handlers go through arg_as_number and give a
// Dbl. RND and RANDOMIZE work on shared state, ctx.rnd, so a RANDOMIZE changes what later RND
// calls draw.
enum class Rounding : std::uint8_t { Down, TowardZero };

// A Cur count rounded to a whole number of units, exactly: error 6 when it leaves the Cur range
// (only INT of counts near the most negative one can).
void round_cur(BuiltinResult& out, std::int64_t count, Rounding rounding) {
  // Division truncates toward zero, which is already the FIX result. A Cur counts ten-thousandths,
  // so -1.5 is -15000 and gives -1 here.
  std::int64_t units = count / 10000;
  // A negative remainder means truncation moved the value up, so INT steps one unit down: -15000
  // leaves -5000 and ends at -2, while -20000 leaves 0 and stays.
  if (rounding == Rounding::Down && count % 10000 < 0) --units;
  std::int64_t whole;
  // The lowest count rounds down to -922337203685478 units, and ten thousand times that no longer
  // fits 64 bits.
  if (__builtin_mul_overflow(units, std::int64_t{10000}, &whole)) return out.set_error(err::Overflow);
  out.set_value(Value::cy(whole));
}

// INT and FIX: the argument's own kind, rounded down or toward zero.
void round_number(BuiltinResult& out, std::span<const Value> args, Rounding rounding) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const Value& x = args[0];
  switch (x.kind()) {
    case Value::Kind::Int:
    case Value::Kind::Lng: return out.set_value(x);
    case Value::Kind::Sng:
      // The float overloads keep a Sng a Sng. NaN and infinities come through as they are.
      return out.set_value(Value::r4(rounding == Rounding::Down ? std::floor(x.as_r4()) : std::trunc(x.as_r4())));
    case Value::Kind::Dbl:
      return out.set_value(Value::r8(rounding == Rounding::Down ? std::floor(x.as_r8()) : std::trunc(x.as_r8())));
    case Value::Kind::Cur: return round_cur(out, x.as_cy(), rounding);
    default: return out.set_error(err::TypeMismatch);
  }
}

// The functions that read their argument as a Dbl, any kind allowed.
template <class F>
void dbl_function(BuiltinResult& out, std::span<const Value> args, F f) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  // A text reads as 0 in arg_as_number, so COS of a text gives 1 and no error.
  out.set_value(Value::r8(f(arg_as_number(args[0]))));
}

}  // namespace

void builtin_abs(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const Value& x = args[0];
  switch (x.kind()) {
    case Value::Kind::Int:
      // Int holds -32768 but not 32768, so this value has no absolute value in its own kind. Lng
      // and Cur have the same edge.
      if (x.as_i2() == std::numeric_limits<std::int16_t>::min()) return out.set_error(err::Overflow);
      return out.set_value(Value::i2(static_cast<std::int16_t>(x.as_i2() < 0 ? -x.as_i2() : x.as_i2())));
    case Value::Kind::Lng:
      // Must precede the negation: negating the lowest 32-bit value overflows, which is undefined
      // behaviour.
      if (x.as_i4() == std::numeric_limits<std::int32_t>::min()) return out.set_error(err::Overflow);
      return out.set_value(Value::i4(x.as_i4() < 0 ? -x.as_i4() : x.as_i4()));
    case Value::Kind::Cur:
      if (x.as_cy() == std::numeric_limits<std::int64_t>::min()) return out.set_error(err::Overflow);
      return out.set_value(Value::cy(x.as_cy() < 0 ? -x.as_cy() : x.as_cy()));
    // The sign bit cleared: -0 becomes 0, a NaN stays a NaN.
    case Value::Kind::Sng: return out.set_value(Value::r4(std::fabs(x.as_r4())));
    case Value::Kind::Dbl: return out.set_value(Value::r8(std::fabs(x.as_r8())));
    default: return out.set_error(err::TypeMismatch);
  }
}

void builtin_sgn(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const double x = arg_as_number(args[0]);
  // A NaN fails both comparisons and gives 0.
  out.set_value(Value::i2(x > 0 ? 1 : x < 0 ? -1 : 0));
}

void builtin_int(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  round_number(out, args, Rounding::Down);
}

void builtin_fix(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  round_number(out, args, Rounding::TowardZero);
}

void builtin_sqr(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const double x = arg_as_number(args[0]);
  // -0 and NaN are not below 0, so they go on to std::sqrt, which returns them as they are.
  if (x < 0) return out.set_error(err::IllegalFunctionCall);
  out.set_value(Value::r8(std::sqrt(x)));
}

void builtin_exp(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const double r = std::exp(arg_as_number(args[0]));
  // Too large a result arrives as infinity, as for EXP(710); a NaN argument ends in the same
  // error. EXP(-800) gives 0 and passes.
  if (!std::isfinite(r)) return out.set_error(err::Overflow);
  out.set_value(Value::r8(r));
}

void builtin_log(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty() || !args[0].is_number()) return out.set_error(err::IllegalFunctionCall);
  const double x = arg_as_number(args[0]);
  if (x <= 0) return out.set_error(err::IllegalFunctionCall);
  out.set_value(Value::r8(std::log(x)));
}

void builtin_sin(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  // The angle is in radians. The lambda is needed because std::sin is overloaded, so F could not
  // be deduced from its bare name.
  dbl_function(out, args, [](double x) { return std::sin(x); });
}

void builtin_cos(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  dbl_function(out, args, [](double x) { return std::cos(x); });
}

void builtin_tan(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  dbl_function(out, args, [](double x) { return std::tan(x); });
}

void builtin_atn(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  dbl_function(out, args, [](double x) { return std::atan(x); });
}

void builtin_rnd(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (!args.empty()) {
    if (!args[0].is_number()) return out.set_value(Value::r4(ctx.rnd.last));
    const double x = arg_as_number(args[0]);
    // Zero repeats the last number without a draw, as a non-number does above, and leaves the seed
    // alone.
    if (x == 0) return out.set_value(Value::r4(ctx.rnd.last));
    // A negative argument sets the seed first, so the draw below starts from a state the argument
    // chose. Positive arguments just draw.
    if (x < 0) ctx.rnd.seed = negative_rnd_seed(x);
  }
  out.set_value(Value::r4(rnd_draw(ctx.rnd)));
}

// The interpreter serves RANDOMIZE without a value (the seed prompt) itself; here a missing value
// reads as 0 like any other non-number.
void builtin_randomize(BuiltinResult&, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  // Only the seed changes, so RND(0) straight afterwards still returns the number kept in
  // ctx.rnd.last.
  ctx.rnd.seed = randomize_seed(args.empty() ? 0.0 : arg_as_number(args[0]));
}

}  // namespace kqruntime
