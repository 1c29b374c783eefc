// Typed arithmetic, conversions, logic, comparisons and the text operators.
#include <cmath>
#include <cstring>

#include "kq-runtime/numconv.h"
#include "kq-vm/interp.h"
#include "kq-runtime/utf8.h"

namespace kqvm {

using kqruntime::char_prefix_bytes;
using kqruntime::count_chars;
namespace {

using Kind = Value::Kind;
using kqruntime::err::DivisionByZero;
using kqruntime::err::IllegalFunctionCall;
using kqruntime::err::InternalError;
using kqruntime::err::OutOfStringSpace;
using kqruntime::err::Overflow;
using kqruntime::err::TypeMismatch;

// Turns a three-way result into the truth of one relation. Only the sign of c counts, so CmpStr
// can hand over whatever magnitude the text comparison gives.
bool compare(CmpOp op, int c) {  // c: <0, 0, >0
  switch (op) {
    case CmpOp::Eq: return c == 0;
    case CmpOp::Ne: return c != 0;
    case CmpOp::Lt: return c < 0;
    case CmpOp::Le: return c <= 0;
    case CmpOp::Gt: return c > 0;
    case CmpOp::Ge: return c >= 0;
  }
  // Reached only if op holds none of the six relations; the comparison then counts as false.
  return false;
}

// Uses nothing but <, because subtracting could overflow for wide integers such as INT64_MIN and
// 1. A NaN would come out as 0, meaning equal, so floating callers go through compare_float.
template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// IEEE comparison: every comparison with a NaN is false except Ne.
template <class F>
bool compare_float(CmpOp op, F a, F b) {
  // A value differs from itself only when it is a NaN. This has to be settled before three_way
  // sees the operands.
  if (a != a || b != b) return op == CmpOp::Ne;
  return compare(op, three_way(a, b));
}

// Exact product of two Cur counts, rounded half to even to ten-thousandths.
bool mul_cur(std::int64_t a, std::int64_t b, std::int64_t& out) {
  // Both counts are scaled by 10000, so the product is scaled by 10000 twice and one division
  // restores the scale: 1.5 * 2.5 is 15000 * 25000 = 375000000, which gives 37500, or 3.75. The
  // 128-bit type holds any product of two 64-bit counts.
  const __int128 p = static_cast<__int128>(a) * b;
  __int128 q = p / 10000;
  __int128 r = p % 10000;
  // Division truncates toward zero and leaves a negative remainder for negative products. Moving r
  // into 0..9999 lets one rounding test serve both signs: p = -25000 gives q = -2, r = -5000,
  // which becomes q = -3, r = 5000.
  if (r < 0) {  // floor division
    r += 10000;
    q -= 1;
  }
  // A tie goes up only from an odd q, so p = 15000 rounds from 1 to 2, p = 5000 stays 0, and the
  // -3 from p = -25000 becomes -2.
  if (r > 5000 || (r == 5000 && (q & 1) != 0)) q += 1;
  // The range is tested after rounding, since rounding can push q past the limit. On failure out
  // is left unwritten.
  if (q > INT64_MAX || q < INT64_MIN) return false;
  out = static_cast<std::int64_t>(q);
  return true;
}

}  // namespace

// Binary operators work in place: the right operand is popped, the result replaces the left.
Vm::Step Vm::exec_arith(const Instr& in) {
  const Op op = in.op;
  const auto need = [&](std::size_t n) { return stack_.size() >= n; };

  // Pops for the two-operand forms, in the checking order: right kind, left present, left kind.
  const auto binary = [&](auto accept) -> bool {
    // raise is called for its effect; the comma discards its result, and the caller returns
    // Step::Error on false.
    if (!need(1)) return raise(InternalError), false;
    if (!accept(stack_.back())) {
      // Only the rejected right operand is removed here; the value below it has not been looked at
      // and stays. A wrong left operand, found further down, takes both with it.
      stack_.pop_back();
      return raise(TypeMismatch), false;
    }
    if (!need(2)) {
      stack_.pop_back();
      return raise(InternalError), false;
    }
    if (!accept(stack_[stack_.size() - 2])) {
      stack_.pop_back();
      stack_.pop_back();
      return raise(TypeMismatch), false;
    }
    // On success both operands are still on the stack. The case reads them through operands(), and
    // put2 or fail2 removes them.
    return true;
  };
  const auto unary = [&](auto accept) -> bool {
    if (!need(1)) return raise(InternalError), false;
    if (!accept(stack_.back())) {
      stack_.pop_back();
      return raise(TypeMismatch), false;
    }
    return true;
  };
  const auto is_int = [](const Value& v) { return v.is(Kind::Int); };
  // Accepts Int as well as Lng, so the I4 instructions take mixed operands; as_long widens the Int
  // ones.
  const auto is_long = [](const Value& v) { return v.is(Kind::Int) || v.is(Kind::Lng); };
  const auto is_sng = [](const Value& v) { return v.is(Kind::Sng); };
  const auto is_dbl = [](const Value& v) { return v.is(Kind::Dbl); };
  const auto is_cur = [](const Value& v) { return v.is(Kind::Cur); };
  const auto is_str = [](const Value& v) { return v.is(Kind::Str); };
  const auto as_long = [](const Value& v) -> std::int32_t { return v.is(Kind::Int) ? v.as_i2() : v.as_i4(); };

  // Replace the two operands by the result.
  const auto put2 = [&](Value result) {
    // The result arrives as a finished value, so it may have been computed from the operands
    // themselves. After the pop, back() is the left operand's slot, and l and r must not be used
    // any more.
    stack_.pop_back();
    stack_.back() = std::move(result);
    return Step::Continue;
  };
  // A failing operation consumes both operands before the error is raised, so no half-used pair
  // remains.
  const auto fail2 = [&](std::uint16_t code) {
    stack_.pop_back();
    stack_.pop_back();
    return raise(code);
  };
  const auto put1 = [&](Value result) {
    stack_.back() = std::move(result);
    return Step::Continue;
  };
  const auto fail1 = [&](std::uint16_t code) {
    stack_.pop_back();
    return raise(code);
  };
  // Set by operands(), which needs two values present and so runs only after binary has succeeded.
  // The pointers hold only until the stack changes.
  Value* l = nullptr;
  Value* r = nullptr;
  const auto operands = [&] {
    r = &stack_.back();
    l = &stack_[stack_.size() - 2];
  };

  switch (op) {
    // ---- Int ----
    case Op::AddI2: case Op::SubI2: case Op::MulI2: case Op::IDivI2: case Op::ModI2:
    case Op::AndI2: case Op::OrI2: case Op::XorI2: case Op::EqvI2: case Op::ImpI2: {
      if (!binary(is_int)) return Step::Error;
      operands();
      // Widening to 32 bits keeps every intermediate exact: the largest product, -32768 * -32768,
      // is 1073741824. The range test after the switch then catches cases such as 300 * 200 =
      // 60000.
      const std::int32_t a = l->as_i2(), b = r->as_i2();
      std::int32_t v = 0;
      switch (op) {
        case Op::AddI2: v = a + b; break;
        case Op::SubI2: v = a - b; break;
        case Op::MulI2: v = a * b; break;
        case Op::IDivI2:
          if (b == 0) return fail2(DivisionByZero);
          // Truncates toward zero, so -7 by 2 gives -3. -32768 by -1 gives 32768, which the range
          // test turns into Overflow.
          v = a / b;
          break;
        case Op::ModI2:
          if (b == 0) return fail2(DivisionByZero);
          // The remainder takes the sign of the left operand: -7 by 2 leaves -1. Division by -1
          // never leaves a remainder.
          v = b == -1 ? 0 : a % b;
          break;
        case Op::AndI2: v = a & b; break;
        case Op::OrI2: v = a | b; break;
        case Op::XorI2: v = a ^ b; break;
        case Op::EqvI2: v = ~(a ^ b); break;
        // ImpI2: with -1 as true and 0 as false, the result is 0 only for a = -1, b = 0.
        default: v = ~a | b; break;
      }
      // Only the arithmetic forms can leave the range; the bitwise ones never do.
      if (v < -32768 || v > 32767) return fail2(Overflow);
      return put2(Value::i2(static_cast<std::int16_t>(v)));
    }
    // ---- Lng ----
    case Op::AddI4: case Op::SubI4: case Op::MulI4: case Op::IDivI4: case Op::ModI4:
    case Op::AndI4: case Op::OrI4: case Op::XorI4: case Op::EqvI4: case Op::ImpI4: {
      if (!binary(is_long)) return Step::Error;
      operands();
      // 64 bits hold every sum, difference and product of two 32-bit values, and also make
      // INT32_MIN divided by -1 well defined: 2147483648, reported as Overflow below.
      const std::int64_t a = as_long(*l), b = as_long(*r);
      std::int64_t v = 0;
      bool logic = false;
      switch (op) {
        case Op::AddI4: v = a + b; break;
        case Op::SubI4: v = a - b; break;
        case Op::MulI4: v = a * b; break;
        case Op::IDivI4:
          if (b == 0) return fail2(DivisionByZero);
          v = a / b;
          break;
        case Op::ModI4:
          if (b == 0) return fail2(DivisionByZero);
          v = a % b;
          break;
        case Op::AndI4: v = a & b; logic = true; break;
        case Op::OrI4: v = a | b; logic = true; break;
        case Op::XorI4: v = a ^ b; logic = true; break;
        case Op::EqvI4: v = ~(a ^ b); logic = true; break;
        default: v = ~a | b; logic = true; break;
      }
      // Bitwise operations on sign-extended 32-bit values stay within 32 bits, so only the
      // arithmetic forms need the test.
      if (!logic && (v < INT32_MIN || v > INT32_MAX)) return fail2(Overflow);
      return put2(Value::i4(static_cast<std::int32_t>(v)));
    }
    // ---- Sng and Dbl ----
    case Op::AddR4: case Op::SubR4: case Op::MulR4: case Op::DivR4: {
      if (!binary(is_sng)) return Step::Error;
      operands();
      const float a = l->as_r4(), b = r->as_r4();
      float v;
      switch (op) {
        case Op::AddR4: v = a + b; break;
        case Op::SubR4: v = a - b; break;
        case Op::MulR4: v = a * b; break;
        default:
          // Negative zero compares equal too, and 0 / 0 also ends here rather than producing a
          // NaN.
          if (b == 0.0f) return fail2(DivisionByZero);
          v = a / b;
          break;
      }
      // Infinity is how a too large result shows up. A NaN operand is not caught by this test and
      // yields a NaN result.
      if (std::isinf(v)) return fail2(Overflow);
      return put2(Value::r4(v));
    }
    case Op::AddR8: case Op::SubR8: case Op::MulR8: case Op::DivR8: {
      if (!binary(is_dbl)) return Step::Error;
      operands();
      const double a = l->as_r8(), b = r->as_r8();
      double v;
      switch (op) {
        case Op::AddR8: v = add_r8(a, b); break;
        case Op::SubR8: v = a - b; break;
        case Op::MulR8: v = mul_r8(a, b); break;
        default:
          if (b == 0.0) return fail2(DivisionByZero);
          v = a / b;
          break;
      }
      if (std::isinf(v)) return fail2(Overflow);
      return put2(Value::r8(v));
    }
    case Op::PowR8: {
      if (!binary(is_dbl)) return Step::Error;
      operands();
      const double base = l->as_r8(), exponent = r->as_r8();
      // Zero to a negative power would be a division by zero, so it gets that error instead of
      // pow's infinity.
      if (exponent < 0 && base == 0.0) return fail2(DivisionByZero);
      // A negative base needs a whole exponent. Writing the test as a negated equality also
      // rejects an infinite or NaN exponent, whose difference is NaN and equals nothing.
      if (base < 0 && !(exponent - std::trunc(exponent) == 0.0)) return fail2(IllegalFunctionCall);
      const double v = std::pow(base, exponent);
      if (std::isinf(v) || std::isnan(v)) return fail2(Overflow);
      return put2(Value::r8(v));
    }
    // ---- Cur ----
    case Op::AddCy: case Op::SubCy: case Op::MulCy: {
      if (!binary(is_cur)) return Step::Error;
      operands();
      const std::int64_t a = l->as_cy(), b = r->as_cy();
      std::int64_t v;
      bool ok;
      // Sums and differences keep the scale of 10000, so the raw counts are combined directly. The
      // builtins return true on overflow, hence the negation; v is used only when ok holds.
      if (op == Op::AddCy) ok = !__builtin_add_overflow(a, b, &v);
      else if (op == Op::SubCy) ok = !__builtin_sub_overflow(a, b, &v);
      else ok = mul_cur(a, b, v);
      if (!ok) return fail2(Overflow);
      return put2(Value::cy(v));
    }
    // ---- unary ----
    case Op::NegI2: {
      if (!unary(is_int)) return Step::Error;
      const std::int16_t x = stack_.back().as_i2();
      // -32768 has no positive counterpart in 16 bits; it is the one value that cannot be negated.
      if (x == INT16_MIN) return fail1(Overflow);
      return put1(Value::i2(static_cast<std::int16_t>(-x)));
    }
    case Op::NegI4: {
      if (!unary(is_long)) return Step::Error;
      const std::int32_t x = as_long(stack_.back());
      // Must come before the negation, which would be undefined for this value.
      if (x == INT32_MIN) return fail1(Overflow);
      return put1(Value::i4(-x));
    }
    case Op::NegR4: {
      if (!unary(is_sng)) return Step::Error;
      return put1(Value::r4(-stack_.back().as_r4()));
    }
    case Op::NegR8: {
      if (!unary(is_dbl)) return Step::Error;
      return put1(Value::r8(-stack_.back().as_r8()));
    }
    case Op::NegCy: {
      if (!unary(is_cur)) return Step::Error;
      const std::int64_t x = stack_.back().as_cy();
      if (x == INT64_MIN) return fail1(Overflow);
      return put1(Value::cy(-x));
    }
    case Op::NotI2: {
      if (!unary(is_int)) return Step::Error;
      // Flips every bit, so -1 and 0 swap as truth values, while 5 becomes -6.
      return put1(Value::i2(static_cast<std::int16_t>(~stack_.back().as_i2())));
    }
    case Op::NotI4: {
      if (!unary(is_long)) return Step::Error;
      return put1(Value::i4(~as_long(stack_.back())));
    }
    // ---- conversions ----
    case Op::ConvI2I4: case Op::ConvI2R4: case Op::ConvI2R8: case Op::ConvI2Cy: {
      if (!unary(is_int)) return Step::Error;
      const std::int16_t x = stack_.back().as_i2();
      switch (op) {
        case Op::ConvI2I4: return put1(Value::i4(x));
        case Op::ConvI2R4: return put1(Value::r4(static_cast<float>(x)));
        case Op::ConvI2R8: return put1(Value::r8(x));
        // A whole number becomes a count of ten-thousandths: 3 is stored as 30000. The factor is
        // applied in 64 bits, which ConvI4Cy needs as well, since 2147483647 * 10000 is far beyond
        // 32 bits.
        default: return put1(Value::cy(std::int64_t{x} * 10000));
      }
    }
    case Op::ConvI4I2: case Op::ConvI4R4: case Op::ConvI4R8: case Op::ConvI4Cy: {
      if (!unary(is_long)) return Step::Error;
      const std::int32_t x = as_long(stack_.back());
      switch (op) {
        case Op::ConvI4I2:
          if (x < INT16_MIN || x > INT16_MAX) return fail1(Overflow);
          return put1(Value::i2(static_cast<std::int16_t>(x)));
        // A float has 24 significant bits, so larger values may be rounded: 16777217 becomes
        // 16777216. That is not treated as an error.
        case Op::ConvI4R4: return put1(Value::r4(static_cast<float>(x)));
        case Op::ConvI4R8: return put1(Value::r8(x));
        default: return put1(Value::cy(std::int64_t{x} * 10000));
      }
    }
    case Op::ConvR4I2: case Op::ConvR4I4: case Op::ConvR4R8: case Op::ConvR4Cy:
    case Op::ConvR8I2: case Op::ConvR8I4: case Op::ConvR8R4: case Op::ConvR8Cy: {
      // Relies on the order of the Op enumeration: the ConvR4 instructions must stand at or before
      // ConvR4Cy, and the ConvR8 ones after it.
      const bool single = op <= Op::ConvR4Cy;
      // Neither lambda captures anything, so both convert to the same function pointer type and
      // can share one conditional.
      if (!unary(single ? is_sng : is_dbl)) return Step::Error;
      // Float to double is exact, so one set of conversions serves both sources.
      const double x = single ? static_cast<double>(stack_.back().as_r4()) : stack_.back().as_r8();
      switch (op) {
        case Op::ConvR4I2: case Op::ConvR8I2: {
          // The helper reports failure as an error value; its code is raised unchanged once the
          // operand is popped.
          auto v = kqruntime::dbl_to_int(x);
          if (!v) return fail1(v.error().code);
          return put1(Value::i2(*v));
        }
        case Op::ConvR4I4: case Op::ConvR8I4: {
          auto v = kqruntime::dbl_to_long(x);
          if (!v) return fail1(v.error().code);
          return put1(Value::i4(*v));
        }
        case Op::ConvR4R8: return put1(Value::r8(x));
        case Op::ConvR8R4: {
          auto v = kqruntime::dbl_to_sng(x);
          if (!v) return fail1(v.error().code);
          return put1(Value::r4(*v));
        }
        default: {
          auto v = kqruntime::dbl_to_cur(x);
          if (!v) return fail1(v.error().code);
          return put1(Value::cy(*v));
        }
      }
    }
    case Op::ConvCyI2: case Op::ConvCyI4: case Op::ConvCyR4: case Op::ConvCyR8: {
      if (!unary(is_cur)) return Step::Error;
      const std::int64_t x = stack_.back().as_cy();
      switch (op) {
        case Op::ConvCyI2: {
          auto v = kqruntime::cur_to_int(x);
          if (!v) return fail1(v.error().code);
          return put1(Value::i2(*v));
        }
        case Op::ConvCyI4: {
          auto v = kqruntime::cur_to_long(x);
          if (!v) return fail1(v.error().code);
          return put1(Value::i4(*v));
        }
        // The two floating targets have no failure path, unlike the integer ones above.
        case Op::ConvCyR4: return put1(Value::r4(kqruntime::cur_to_sng(x)));
        default: return put1(Value::r8(kqruntime::cur_to_dbl(x)));
      }
    }
    // ---- comparisons ----
    case Op::CmpI2: {
      if (!binary(is_int)) return Step::Error;
      operands();
      // Truth is the Int -1, with all bits set, so the bitwise instructions double as logical ones
      // on comparison results. All the other Cmp cases push the same Int, whatever their operand
      // kind.
      return put2(Value::i2(compare(in.cmp(0), three_way(l->as_i2(), r->as_i2())) ? -1 : 0));
    }
    case Op::CmpI4: {
      if (!binary(is_long)) return Step::Error;
      operands();
      return put2(Value::i2(compare(in.cmp(0), three_way(as_long(*l), as_long(*r))) ? -1 : 0));
    }
    case Op::CmpR4: {
      if (!binary(is_sng)) return Step::Error;
      operands();
      return put2(Value::i2(compare_float(in.cmp(0), l->as_r4(), r->as_r4()) ? -1 : 0));
    }
    case Op::CmpR8: {
      if (!binary(is_dbl)) return Step::Error;
      operands();
      return put2(Value::i2(compare_float(in.cmp(0), l->as_r8(), r->as_r8()) ? -1 : 0));
    }
    case Op::CmpCy: {
      if (!binary(is_cur)) return Step::Error;
      operands();
      return put2(Value::i2(compare(in.cmp(0), three_way(l->as_cy(), r->as_cy())) ? -1 : 0));
    }
    case Op::CmpStr: {
      if (!binary(is_str)) return Step::Error;
      operands();
      // Compares bytes as unsigned values, and a text that is a prefix of the other sorts first:
      // "ab" is less than "abc".
      const int c = l->as_str().view().compare(r->as_str().view());
      return put2(Value::i2(compare(in.cmp(0), c) ? -1 : 0));
    }
    // ---- texts ----
    case Op::Concat: {
      if (!binary(is_str)) return Step::Error;
      operands();
      // These views point into the two operands, so both must stay on the stack until the joined
      // text has been built.
      const std::string_view a = l->as_str().view(), b = r->as_str().view();
      // Each character takes at least one byte, so short texts need no count.
      if (a.size() + b.size() > 32767 && count_chars(a) + count_chars(b) > 32767) return fail2(OutOfStringSpace);
      // Checked in bytes, and after the limit of 32767 characters, so a text breaking both limits
      // reports OutOfStringSpace.
      if (!kqruntime::memory_fits(a.size() + b.size())) return fail2(kqruntime::err::OutOfMemory);
      return put2(Value::str(kqruntime::SharedText::concat(a, b)));
    }
    case Op::FixStr: {
      if (!unary(is_str)) return Step::Error;
      const std::uint32_t n = in.u32(0);
      // Bounds the requested width before any work is charged or any text is built for it.
      if (n > kqruntime::kMemoryBound) return fail1(kqruntime::err::OutOfMemory);
      // The blank tail is written once and the whole result copied once more: a unit per cache line.
      charge_work(n / 64);
      const std::string_view t = stack_.back().as_str().view();
      // n counts characters while cut counts bytes, so the text is cut between characters, not
      // inside one.
      const std::size_t cut = char_prefix_bytes(t, n);
      // At most n characters remain, so n - have cannot wrap. For "é1" and n = 5, cut is 3 bytes
      // and have is 2; three blanks follow, the result takes 6 bytes, and the memory test asks for
      // 12.
      const std::size_t have = count_chars(t.substr(0, cut));
      // Twice the result must fit (the bound of building it in a string first): error 7 stays where
      // it always was.
      if (!kqruntime::memory_fits(2 * (std::uint64_t{cut} + (n - have)))) return fail1(kqruntime::err::OutOfMemory);
      // t still refers to the value on top of the stack; put1 replaces it only after the padded
      // copy exists.
      return put1(Value::str(kqruntime::SharedText::padded(t.substr(0, cut), n - have)));
    }
    default: break;
  }
  // Each handled case returns, so only an instruction that does not belong here gets this far.
  kqbase::fatal("exec_arith: keine Rechenanweisung");
}

}  // namespace kqvm
