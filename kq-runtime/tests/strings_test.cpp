// The string built-ins, the MID$ statement and the binary-text conversions: one table of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/host.h"

namespace kqruntime {
namespace {

using B = BuiltinId;

// Fills the host parameter of the handlers for built-ins that need no outside world: there are no
// events, the clock stays at 0 and a shell command fails with code 53.
class NoHost final : public Host {
 public:
  ShellResult run_shell(std::string_view) override { return kqbase::Err(RuntimeError{53}); }
  void present(const TextScreen&) override {}
  std::optional<InputEvent> poll_event(bool) override { return std::nullopt; }
  std::optional<InputEvent> wait_event(std::optional<std::uint64_t>) override { return std::nullopt; }
  std::uint64_t elapsed_ms() override { return 0; }
};

// A result as text: "Int 3", "Str \"ab\"", "error 5".
std::string describe(BuiltinResult& r) {
  // The kind is checked first, so value() is read only from a result that holds one. Errors become
  // text as well, which lets one string column in the table cover both outcomes.
  switch (r.kind()) {
    case BuiltinResult::Kind::NoValue: return "no value";
    case BuiltinResult::Kind::Error: return "error " + std::to_string(r.code());
    case BuiltinResult::Kind::Value: break;
  }
  const Value& v = r.value();
  switch (v.kind()) {
    case Value::Kind::Int: return "Int " + std::to_string(v.as_i2());
    case Value::Kind::Lng: return "Lng " + std::to_string(v.as_i4());
    case Value::Kind::Sng: return "Sng " + std::to_string(v.as_r4());
    // std::to_string prints six decimals, hence expected texts such as "Dbl 12.000000".
    case Value::Kind::Dbl: return "Dbl " + std::to_string(v.as_r8());
    // Prints the stored integer, which counts ten-thousandths: the amount 1 appears as "Cur
    // 10000".
    case Value::Kind::Cur: return "Cur " + std::to_string(v.as_cy());
    case Value::Kind::Str: return "Str \"" + v.as_str().to_text() + "\"";
    // Matches no expected text in the table, so a result of an unforeseen kind fails its case.
    default: return "other";
  }
}

Value S(std::string_view t) { return Value::str(t); }
// The 16-bit and 32-bit helpers are separate so that a case chooses the kind of its argument;
// 40000 or 2147483647 would not fit here.
Value I(std::int16_t v) { return Value::i2(v); }
Value L(std::int32_t v) { return Value::i4(v); }
Value D(double v) { return Value::r8(v); }
// Builds an expected text in the same form as describe(), whereas S builds an argument.
std::string str(std::string_view t) { return "Str \"" + std::string(t) + "\""; }

struct Case {
  B id;
  // Passed to the handler as they stand, so a short list tests what happens when arguments are
  // missing.
  std::vector<Value> args;
  std::string expected;
};

TEST(StringBuiltins, EdgeCases) {
  // Longer than the largest 16-bit value: LEN stops at 32767, while INSTR finds the "b" behind it
  // at 40001 and returns 40001 - 65536 = -25535.
  const std::string long_text(40000, 'a');
  // The explicit length keeps the two NULs, which would otherwise end the literal. The
  // single-precision 1.0 has the bytes 00 00 80 3F; each becomes one character, and U+0080 takes
  // two bytes in UTF-8.
  const std::string bytes_of_one_sng = std::string("\0\0", 2) + "\xC2\x80?";  // U+0000 U+0000 U+0080 U+003F
  // Literals are split where a hex escape would swallow the next letter, as in "\x9F" "e". Some
  // numbers behind the rows: ASC of U+8000 is 32768, one more than an Int holds, so error 6. 40000
  // is hex 9C40, so its bytes are 40, the "@", and 9C. 55296 is the first surrogate and 1114111
  // the last code point. A Cur of 1 is 10000, hex 2710, so its bytes are 10 and 27, the
  // apostrophe, then six zeros. U+0100 does not fit in a byte, so it cannot be turned back into a
  // number.
  const std::vector<Case> cases = {
      // LEN counts characters and saturates; a missing or non-text argument is 13.
      {B::Len, {S(long_text)}, "Int 32767"},
      {B::Len, {S("\xE2\x82\xAC")}, "Int 1"},
      {B::Len, {}, "error 13"},
      {B::Len, {I(5)}, "error 13"},
      // LEFT$ and RIGHT$: counts cut toward zero; a text count reads as 0.
      {B::LeftStr, {S("abc"), Value::r4(2.9f)}, str("ab")},
      {B::LeftStr, {S("abc"), D(-0.5)}, str("")},
      {B::LeftStr, {S("abc"), I(-1)}, "error 5"},
      {B::LeftStr, {S("abc"), S("x")}, str("")},
      {B::LeftStr, {S("abc")}, "error 5"},
      {B::LeftStr, {S("h\xC3\xA9llo"), I(2)}, str("h\xC3\xA9")},
      {B::RightStr, {S("abc"), I(10)}, str("abc")},
      {B::RightStr, {S("h\xC3\xA9llo"), I(4)}, str("\xC3\xA9llo")},
      {B::RightStr, {S("abc"), L(2147483647)}, str("abc")},
      // MID$: length -1 is "to the end"; a start past the end gives the empty text.
      {B::MidStr, {S("abcdef"), I(3), I(-1)}, str("cdef")},
      {B::MidStr, {S("abcdef"), I(7), I(2)}, str("")},
      {B::MidStr, {S("abcdef"), I(0), I(1)}, "error 5"},
      {B::MidStr, {S("abcdef"), I(2), I(-2)}, "error 5"},
      {B::MidStr, {S("abcdef"), I(2)}, "error 5"},
      {B::MidStr, {I(1), I(2), I(3)}, "error 13"},
      {B::MidStr, {S("a\xC3\xA9" "b\xE2\x82\xAC" "c"), I(2), I(3)}, str("\xC3\xA9" "b\xE2\x82\xAC")},
      {B::MidStr, {S("abc"), L(2147483647), L(2147483647)}, str("")},
      // INSTR: positions in characters, an empty pattern gives the start, a start past the end 0.
      {B::Instr, {I(1), S("abcabc"), S("bc")}, "Int 2"},
      {B::Instr, {I(3), S("abcabc"), S("bc")}, "Int 5"},
      {B::Instr, {I(3), S("abc"), S("")}, "Int 3"},
      {B::Instr, {I(4), S("abc"), S("")}, "Int 0"},
      {B::Instr, {I(1), S(""), S("")}, "Int 0"},
      {B::Instr, {I(10), S("abc"), S("c")}, "Int 0"},
      {B::Instr, {I(1), S("abc"), S("x")}, "Int 0"},
      {B::Instr, {I(2), S("\xE2\x82\xAC" "a\xE2\x82\xAC" "a"), S("a")}, "Int 2"},
      {B::Instr, {I(3), S("\xE2\x82\xAC" "a\xE2\x82\xAC" "a"), S("a")}, "Int 4"},
      {B::Instr, {I(1), S(long_text + "b"), S("b")}, "Int -25535"},  // 40001 as its low 16 bits
      {B::Instr, {I(0), S("abc"), S("a")}, "error 5"},
      {B::Instr, {}, "error 5"},
      {B::Instr, {I(1), S("abc")}, "error 13"},
      // Full case mapping, final sigma.
      {B::UcaseStr, {S("stra\xC3\x9F" "e")}, str("STRASSE")},
      {B::LcaseStr, {S("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3")}, str("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82")},
      {B::LcaseStr, {S("\xCE\xA3\xCE\x91")}, str("\xCF\x83\xCE\xB1")},
      {B::LcaseStr, {S("\xCE\x91\xCE\xA3.")}, str("\xCE\xB1\xCF\x82.")},
      {B::UcaseStr, {S("")}, str("")},
      {B::UcaseStr, {I(1)}, "error 13"},
      // Only U+0020 is trimmed.
      {B::LtrimStr, {S("  \ta ")}, str("\ta ")},
      {B::RtrimStr, {S(" a\xC2\xA0  ")}, str(" a\xC2\xA0")},
      {B::RtrimStr, {S("   ")}, str("")},
      // SPACE$ and STRING$; a huge count is error 7, not a huge allocation.
      {B::SpaceStr, {I(3)}, str("   ")},
      {B::SpaceStr, {}, "error 5"},
      {B::SpaceStr, {I(-1)}, "error 5"},
      {B::SpaceStr, {L(2147483647)}, "error 7"},
      {B::StringStr, {I(3), D(65.9)}, str("AAA")},
      {B::StringStr, {I(3), I(-1)}, "error 5"},
      {B::StringStr, {I(3), S("")}, "error 5"},
      {B::StringStr, {I(2), S("\xE2\x82\xAC" "x")}, str("\xE2\x82\xAC\xE2\x82\xAC")},
      {B::StringStr, {I(2), L(55296)}, "error 5"},
      {B::StringStr, {I(2), Value()}, str(std::string("\0\0", 2))},
      {B::StringStr, {I(3)}, "error 5"},
      {B::StringStr, {I(-1), S("a")}, "error 5"},
      {B::StringStr, {L(2147483647), S("\xE2\x82\xAC")}, "error 7"},
      // CHR$ and ASC.
      {B::ChrStr, {L(55296)}, "error 5"},
      {B::ChrStr, {L(1114111)}, str("\xF4\x8F\xBF\xBF")},
      {B::ChrStr, {L(1114112)}, "error 5"},
      {B::ChrStr, {I(-1)}, "error 5"},
      {B::ChrStr, {I(233)}, str("\xC3\xA9")},
      {B::Asc, {S("\xC3\xA9" "a")}, "Int 233"},
      {B::Asc, {S("\xE8\x80\x80")}, "error 6"},
      {B::Asc, {S("")}, "error 5"},
      // STR$, VAL, HEX$, OCT$.
      {B::StrStr, {I(5)}, str(" 5")},
      {B::StrStr, {I(-5)}, str("-5")},
      {B::StrStr, {}, "error 5"},
      {B::Val, {S("  12abc")}, "Dbl 12.000000"},
      {B::HexStr, {D(3e9)}, str("7FFFFFFF")},
      {B::HexStr, {I(-1)}, str("FFFFFFFF")},
      {B::HexStr, {I(0)}, str("0")},
      {B::OctStr, {I(-1)}, str("37777777777")},
      {B::OctStr, {I(8)}, str("10")},
      {B::HexStr, {}, "error 5"},
      // The MID$ statement never changes the target's length.
      {B::MidStatement, {S("ABCDEF"), I(5), I(-1), S("xyz")}, str("ABCDxy")},
      {B::MidStatement, {S("ABCDEF"), I(2), I(1), S("xyz")}, str("AxCDEF")},
      {B::MidStatement, {S("ABCDEF"), I(1), I(10), S("xy")}, str("xyCDEF")},
      {B::MidStatement, {S("ABCDEF"), I(2), I(0), S("xy")}, str("ABCDEF")},
      {B::MidStatement, {S("ABCDEF"), I(7), I(-1), S("xyz")}, "error 5"},
      {B::MidStatement, {S("ABCDEF"), I(0), I(-1), S("xyz")}, "error 5"},
      {B::MidStatement, {S("ABCDEF"), I(2), I(1)}, "error 13"},
      {B::MidStatement, {S("ABCDEF"), I(2)}, "error 5"},
      {B::MidStatement, {S("a\xC3\xA9" "b"), I(2), I(-1), S("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC")},
       str("a\xE2\x82\xAC\xE2\x82\xAC")},
      // Binary text: one character per byte, little-endian.
      {B::NumberToBytes, {D(1), I(2)}, str(bytes_of_one_sng)},
      {B::NumberToBytes, {L(40000), I(0)}, str("@\xC2\x9C")},
      {B::NumberToBytes, {I(-1), I(0)}, str("\xC3\xBF\xC3\xBF")},
      {B::NumberToBytes, {D(1), I(-7)}, str(std::string("\x10'\0\0\0\0\0\0", 8))},  // Cur 10000
      {B::NumberToBytes, {D(1e300), I(4)}, "error 6"},
      {B::NumberToBytes, {D(1)}, "error 5"},
      {B::BytesToNumber, {S(bytes_of_one_sng), I(2)}, "Sng 1.000000"},
      {B::BytesToNumber, {S(bytes_of_one_sng), I(0)}, "error 5"},
      {B::BytesToNumber, {S("\xC3\xBF\xC3\xBF"), I(0)}, "Int -1"},
      {B::BytesToNumber, {S(std::string("\x10'\0\0\0\0\0\0", 8)), I(9)}, "Cur 10000"},
      {B::BytesToNumber, {S("\xC4\x80" "a"), I(0)}, "error 5"},
      {B::BytesToNumber, {S("ab")}, "error 5"},
      {B::BytesToNumber, {I(1), I(0)}, "error 13"},
  };
  // One context and one host serve the whole table, so a new row must not rely on state left by an
  // earlier one.
  RuntimeContext ctx;
  NoHost host;
  for (const Case& c : cases) {
    // A new result for each case, so an earlier value or error cannot be mistaken for this one.
    BuiltinResult r;
    builtin_entry(c.id).handler(r, ctx, host, c.args);
    // EXPECT lets the remaining rows run after a failure. The message gives the name and the
    // argument count, so rows of the same shape are told apart by their expected text.
    EXPECT_EQ(describe(r), c.expected) << builtin_entry(c.id).name << " with " << c.args.size() << " arguments";
  }
}

TEST(StringBuiltins, BinaryTextRoundTrip) {
  RuntimeContext ctx;
  NoHost host;
  // Here 0 is Int, 1 Lng, 2 Sng, 3 Dbl and 4 Cur; the same number goes to both conversions, since
  // the bytes do not say what they hold.
  for (int kind = 0; kind < 5; ++kind) {
    // The values cover zero, a sign, a fraction, both ends of the Int range and one number too
    // large for Int.
    for (double x : {0.0, -1.0, 1.5, 32767.0, -32768.0, 123456.789}) {
      BuiltinResult bytes;
      builtin_entry(B::NumberToBytes).handler(bytes, ctx, host, std::vector<Value>{D(x), I(kind)});
      // Must stop here on an error, because bytes.value() is read for the way back.
      ASSERT_EQ(bytes.kind(), BuiltinResult::Kind::Value);
      BuiltinResult back;
      builtin_entry(B::BytesToNumber).handler(back, ctx, host, std::vector<Value>{bytes.value(), I(kind)});
      ASSERT_EQ(back.kind(), BuiltinResult::Kind::Value) << kind << " " << x;
      const Value& v = back.value();
      // Reads by the kind that came back, so a wrong kind shows up as a wrong number where the
      // value would be changed by it.
      double got = v.is(Value::Kind::Int)   ? v.as_i2()
                   : v.is(Value::Kind::Lng) ? v.as_i4()
                   : v.is(Value::Kind::Sng) ? v.as_r4()
                   : v.is(Value::Kind::Dbl) ? v.as_r8()
                                            : static_cast<double>(v.as_cy()) / 10000.0;
      // The first cast drops the fraction and the second keeps the low 16 bits: 123456.789 becomes
      // 123456 and then -7616. Casting the double straight to 16 bits would be undefined for a
      // value out of range.
      double want = kind == 0 ? static_cast<std::int16_t>(static_cast<std::int32_t>(x))
                    : kind == 1 ? std::trunc(x)
                    : kind == 2 ? static_cast<float>(x)
                                : x;
      // Cur keeps four decimals. Dividing the same whole number by 10000.0 on both sides gives the
      // same double, so the exact comparison below holds.
      if (kind == 4) want = std::round(x * 10000.0) / 10000.0;
      EXPECT_EQ(got, want) << kind << " " << x;
    }
  }
}

}  // namespace
}  // namespace kqruntime
