/*
 * Runs short assembler programs on the virtual machine and compares how they end, and what they
 * leave in global 0, with fixed expectations. Numeric instructions are listed as table rows that
 * run_cases wraps into a complete program, while the text test builds its own programs because it
 * needs long constants and compares strings. A new Harness is made for each program, so no row
 * depends on an earlier one. The rows pin down the edges: overflow, rounding of halves, NaN,
 * signed zero and operand kinds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;
using Kind = Value::Kind;

// One instruction on pushed operands: the result (kind and payload) or the error code.
struct Case {
  // Line breaks inside the text separate the instructions, and the last one must leave its result
  // on the stack for StoreGlobal.
  const char* code;  // pushes then the instruction, one per line
  Kind kind;         // Kind::Empty: an error is expected
  double value;      // numeric result (Cur as its raw count), or the error code
};

// Stmt 1 in the wrapper sets the statement number that an expected error must carry. In a row that
// expects an error, value is the code and global r is not looked at.
void run_cases(const char* family, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    Harness h(std::string(".global r Empty\n.proc main\n Stmt 1\n ") + c.code + "\n StoreGlobal r\n End\n.end");
    const RunOutcome o = h.run();
    if (c.kind == Kind::Empty) {
      EXPECT_EQ(o, RunOutcome::error(static_cast<std::uint16_t>(c.value), 1)) << family << ": " << c.code;
      continue;
    }
    // ASSERT leaves run_cases at once, so the remaining rows of the family are skipped; reading a
    // result makes sense only after a normal end.
    ASSERT_EQ(o, RunOutcome::ended()) << family << ": " << c.code;
    const Value& r = h.global(0);
    // The kind has to be right before the switch picks the accessor, and it also tells an Int 5
    // from a Lng 5, which are equal as doubles.
    ASSERT_EQ(r.kind(), c.kind) << family << ": " << c.code;
    double got = 0;
    switch (r.kind()) {
      case Kind::Int: got = r.as_i2(); break;
      case Kind::Lng: got = r.as_i4(); break;
      case Kind::Sng: got = r.as_r4(); break;
      case Kind::Dbl: got = r.as_r8(); break;
      // Very large counts are rounded to the nearest double here just as the literal in the row
      // is, so the two still compare equal.
      case Kind::Cur: got = static_cast<double>(r.as_cy()); break;
      default: break;
    }
    // NaN is unequal even to itself, so it needs a test of its own.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(got)) << family << ": " << c.code;
    } else {
      EXPECT_EQ(got, c.value) << family << ": " << c.code;
      // 0.0 == -0.0 holds, so the sign is compared separately; without this, negating zero could
      // lose its sign unnoticed.
      if (c.value == 0) {
        EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << family << " sign: " << c.code;
      }
    }
  }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Short for a row that expects an error. In the tables 6 stands for a result out of range, 11 for
// a zero divisor, 13 for a wrong operand kind, 51 for a missing operand and 5 for a power without
// a real result.
constexpr Kind E = Kind::Empty;

// Division cuts toward zero and the remainder follows the dividend: -7 by 2 gives -3 and leaves
// -1. -32768 by -1 overflows as a quotient, yet its remainder is 0. The I4 forms also take Int
// operands and widen them, while the I2 forms refuse a Lng. Imp is (Not a) Or b: for 12 and 10,
// -13 Or 10 is -5.
TEST(Arithmetic, IntegerFamilies) {
  run_cases("integer", {
      {"PushInt 32767\n PushInt 1\n AddI2", E, 6},
      {"PushInt -32768\n PushInt 1\n SubI2", E, 6},
      {"PushInt 32767\n PushInt -32768\n AddI2", Kind::Int, -1},
      {"PushInt 200\n PushInt 200\n MulI2", E, 6},
      {"PushInt 181\n PushInt 181\n MulI2", Kind::Int, 32761},
      {"PushInt 32767\n PushInt 1\n AddI4", Kind::Lng, 32768},
      {"PushInt 1\n PushLng 1\n AddI2", E, 13},
      {"PushLng 2147483647\n PushLng 1\n AddI4", E, 6},
      {"PushLng -2147483648\n PushLng 1\n SubI4", E, 6},
      {"PushLng 65536\n PushLng 32768\n MulI4", E, 6},
      {"PushInt -32768\n PushInt -1\n IDivI2", E, 6},
      {"PushInt -32768\n PushInt -1\n ModI2", Kind::Int, 0},
      {"PushLng -2147483648\n PushLng -1\n IDivI4", E, 6},
      {"PushLng -2147483648\n PushLng -1\n ModI4", Kind::Lng, 0},
      {"PushLng -7\n PushLng 2\n ModI4", Kind::Lng, -1},
      {"PushLng -7\n PushLng 2\n IDivI4", Kind::Lng, -3},
      {"PushInt 7\n PushInt -2\n ModI2", Kind::Int, 1},
      {"PushInt -32768\n PushInt 0\n IDivI2", E, 11},
      {"PushInt 5\n PushInt 0\n ModI2", E, 11},
      {"PushInt -32768\n NegI2", E, 6},
      {"PushLng -2147483648\n NegI4", E, 6},
      {"PushInt 5\n NegI4", Kind::Lng, -5},
      {"PushInt 0\n NotI2", Kind::Int, -1},
      {"PushLng 5\n NotI4", Kind::Lng, -6},
      {"PushInt 12\n PushInt 10\n AndI2", Kind::Int, 8},
      {"PushInt 12\n PushInt 10\n OrI2", Kind::Int, 14},
      {"PushInt 12\n PushInt 10\n XorI2", Kind::Int, 6},
      {"PushInt 12\n PushInt 10\n EqvI2", Kind::Int, -7},
      {"PushInt 12\n PushInt 10\n ImpI2", Kind::Int, -5},
      {"PushInt -32768\n PushInt 32767\n EqvI2", Kind::Int, 0},
      {"PushLng 12\n PushInt 10\n ImpI4", Kind::Lng, -5},
      {"PushInt 1\n AddI2", E, 51},
      {"PushStr \"a\"\n PushInt 1\n AddI2", E, 13},
  });
}

// Finite operands whose result becomes infinite give an error, but infinities and NaN that come in
// as operands may yield NaN. A divisor of -0.0 counts as zero. A negative base needs a whole
// exponent: -2 to the 3 is -8, while -8 to a third fails.
TEST(Arithmetic, FloatingFamilies) {
  run_cases("float", {
      {"PushDbl 1\n PushDbl -0.0\n DivR8", E, 11},
      {"PushDbl 1e308\n PushDbl 1e-308\n DivR8", E, 6},
      {"PushDbl 0\n PushDbl nan\n DivR8", Kind::Dbl, kNaN},
      {"PushDbl 1e308\n PushDbl 1e308\n AddR8", E, 6},
      {"PushDbl inf\n PushDbl inf\n SubR8", Kind::Dbl, kNaN},
      {"PushSng 3e38\n PushSng 3e38\n AddR4", E, 6},
      {"PushSng 1\n PushSng 0\n DivR4", E, 11},
      {"PushSng 0.5\n PushSng 0.25\n MulR4", Kind::Sng, 0.125},
      {"PushDbl 0\n NegR8", Kind::Dbl, -0.0},
      {"PushSng 0\n NegR4", Kind::Sng, -0.0},
      {"PushDbl 0\n PushDbl -1\n PowR8", E, 11},
      {"PushDbl -0.0\n PushDbl -2\n PowR8", E, 11},
      {"PushDbl -8\n PushDbl 0.3333333333333333\n PowR8", E, 5},
      {"PushDbl -8\n PushDbl inf\n PowR8", E, 5},
      {"PushDbl -2\n PushDbl 3\n PowR8", Kind::Dbl, -8},
      {"PushDbl 10\n PushDbl 400\n PowR8", E, 6},
      {"PushDbl 0\n PushDbl 0\n PowR8", Kind::Dbl, 1},
      {"PushDbl 2\n PushDbl 0.5\n PowR8", Kind::Dbl, 1.4142135623730951},
      {"PushDbl 1\n PushSng 1\n AddR8", E, 13},
  });
}

// Operands are raw counts of ten-thousandths, so a product is divided by 10000 and halves go to
// the even neighbour: 1 * 5000 is 0.5 and gives 0, 3 * 5000 is 1.5 and gives 2. The largest count
// times 10000 must succeed although the product before the division exceeds 64 bits. The last row
// reaches the smallest count, which has no positive counterpart.
TEST(Arithmetic, CurrencyFamily) {
  run_cases("currency", {
      {"PushCur 1\n PushCur 5000\n MulCy", Kind::Cur, 0},
      {"PushCur 3\n PushCur 5000\n MulCy", Kind::Cur, 2},
      {"PushCur -3\n PushCur 5000\n MulCy", Kind::Cur, -2},
      {"PushCur 15000\n PushCur 15000\n MulCy", Kind::Cur, 22500},
      {"PushCur 9223372036854775807\n PushCur 20000\n MulCy", E, 6},
      {"PushCur 9223372036854775807\n PushCur 10000\n MulCy", Kind::Cur, 9223372036854775807.0},
      {"PushCur 9223372036854775807\n PushCur 1\n AddCy", E, 6},
      {"PushCur -9223372036854775807\n PushCur 2\n SubCy", E, 6},
      {"PushCur -9223372036854775807\n PushCur 1\n SubCy\n NegCy", E, 6},
  });
}

// Rounding to even comes before the range check: -32768.5 becomes -32768 and fits, 32767.5 becomes
// 32768 and does not. 0.00015 gives 1, not 2, because the nearest double lies just below it. A Sng
// holds 24 significant bits, so 16777217 turns into 16777216. Infinity passes to Sng unchanged,
// while the finite 1e39 is too large.
TEST(Arithmetic, Conversions) {
  run_cases("conversion", {
      {"PushDbl 2.5\n ConvR8I2", Kind::Int, 2},
      {"PushDbl 3.5\n ConvR8I2", Kind::Int, 4},
      {"PushDbl -2.5\n ConvR8I2", Kind::Int, -2},
      {"PushDbl -0.5\n ConvR8I2", Kind::Int, 0},
      {"PushDbl 32767.5\n ConvR8I2", E, 6},
      {"PushDbl -32768.5\n ConvR8I2", Kind::Int, -32768},
      {"PushDbl nan\n ConvR8I4", E, 6},
      {"PushDbl -inf\n ConvR8I4", E, 6},
      {"PushDbl 2147483647.4\n ConvR8I4", Kind::Lng, 2147483647},
      {"PushSng 2.5\n ConvR4I4", Kind::Lng, 2},
      {"PushDbl 0.00005\n ConvR8Cy", Kind::Cur, 0},
      {"PushDbl 0.00025\n ConvR8Cy", Kind::Cur, 2},
      {"PushDbl 0.00015\n ConvR8Cy", Kind::Cur, 1},
      {"PushDbl 1e15\n ConvR8Cy", E, 6},
      {"PushDbl nan\n ConvR8Cy", E, 6},
      {"PushDbl -922337203685477.5808\n ConvR8Cy", E, 6},
      {"PushDbl 1e39\n ConvR8R4", E, 6},
      {"PushDbl inf\n ConvR8R4", Kind::Sng, std::numeric_limits<double>::infinity()},
      {"PushCur 25000\n ConvCyI2", Kind::Int, 2},
      {"PushCur 35000\n ConvCyI2", Kind::Int, 4},
      {"PushCur -1\n ConvCyI2", Kind::Int, 0},
      {"PushCur 21474836475000\n ConvCyI4", E, 6},
      {"PushCur 21474836465000\n ConvCyI4", Kind::Lng, 2147483646},
      {"PushCur 12345\n ConvCyR8", Kind::Dbl, 1.2345},
      {"PushLng 40000\n ConvI4I2", E, 6},
      {"PushLng -32768\n ConvI4I2", Kind::Int, -32768},
      {"PushInt -3\n ConvI2Cy", Kind::Cur, -30000},
      {"PushLng 16777217\n ConvI4R4", Kind::Sng, 16777216},
      {"PushInt 1\n ConvI2I4", Kind::Lng, 1},
      {"PushLng 1\n ConvI2I4", E, 13},
      {"PushInt 1\n ConvI4I2", Kind::Int, 1},
  });
}

// A comparison yields an Int, -1 for true and 0 for false. With a NaN operand Ne is true, and Eq
// and Ge are false. Texts compare by character code, not by dictionary order: "B" comes before
// "a", and the accented letter after "z".
TEST(Arithmetic, Comparisons) {
  run_cases("compare", {
      {"PushDbl nan\n PushDbl 1\n CmpR8 Ne", Kind::Int, -1},
      {"PushDbl nan\n PushDbl nan\n CmpR8 Eq", Kind::Int, 0},
      {"PushDbl -0.0\n PushDbl 0\n CmpR8 Eq", Kind::Int, -1},
      {"PushSng 1\n PushSng nan\n CmpR4 Ge", Kind::Int, 0},
      {"PushStr \"a\"\n PushStr \"b\"\n CmpStr Lt", Kind::Int, -1},
      {"PushStr \"B\"\n PushStr \"a\"\n CmpStr Lt", Kind::Int, -1},
      {"PushStr \"ab\"\n PushStr \"a\"\n CmpStr Gt", Kind::Int, -1},
      {"PushStr \"\"\n PushStr \"\"\n CmpStr Eq", Kind::Int, -1},
      {"PushStr \"\\u{e9}\"\n PushStr \"z\"\n CmpStr Gt", Kind::Int, -1},
      {"PushInt -1\n PushLng 0\n CmpI4 Lt", Kind::Int, -1},
      {"PushCur -1\n PushCur 1\n CmpCy Le", Kind::Int, -1},
      {"PushInt 3\n PushInt 3\n CmpI2 Ne", Kind::Int, 0},
  });
}

// 20000 and 12767 characters make exactly 32767, the longest text allowed; the extra x in the
// second program exceeds it and gives error 14.
TEST(Text, ConcatLimitAndFixedLength) {
  const std::string a(20000, 'a'), b(12767, 'b');
  // PushStr with a number pushes the constant at that position, counted from 0 in the order of the
  // .const lines.
  Harness ok(".const \"" + a + "\"\n.const \"" + b +
             "\"\n.global r Empty\n.proc main\n PushStr 0\n PushStr 1\n Concat\n StoreGlobal r\n End\n.end");
  EXPECT_EQ(ok.run(), RunOutcome::ended());
  EXPECT_EQ(ok.global(0).as_str().size(), 32767u);
  Harness over(".const \"" + a + "\"\n.const \"" + b +
               "x\"\n.proc main\n Stmt 1\n PushStr 0\n PushStr 1\n Concat\n End\n.end");
  EXPECT_EQ(over.run(), RunOutcome::error(14, 1));
  // Characters, not bytes, count: 16384 two-byte characters join with 16383 more.
  std::string e1, e2;
  for (int i = 0; i < 16384; ++i) e1 += "\xC3\xA9";
  for (int i = 0; i < 16383; ++i) e2 += "\xC3\xA9";
  Harness wide(".const \"" + e1 + "\"\n.const \"" + e2 +
               "\"\n.global r Empty\n.proc main\n PushStr 0\n PushStr 1\n Concat\n StoreGlobal r\n End\n.end");
  EXPECT_EQ(wide.run(), RunOutcome::ended());

  // FixStr cuts or pads with blanks to a number of characters, so two accented letters keep all
  // four of their bytes.
  const std::pair<const char*, const char*> fixed[] = {
      {"PushStr \"abcdef\"\n FixStr 3", "abc"},
      {"PushStr \"ab\"\n FixStr 3", "ab "},
      {"PushStr \"\\u{e9}\\u{e9}x\"\n FixStr 2", "\xC3\xA9\xC3\xA9"},
      {"PushStr \"\"\n FixStr 0", ""},
  };
  for (const auto& [code, expected] : fixed) {
    Harness h(std::string(".global r Empty\n.proc main\n ") + code + "\n StoreGlobal r\n End\n.end");
    EXPECT_EQ(h.run(), RunOutcome::ended());
    EXPECT_EQ(h.global(0).as_str().view(), expected) << code;
  }
}

}  // namespace
}  // namespace kqvm
