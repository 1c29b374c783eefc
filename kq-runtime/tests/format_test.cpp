/*
 * Pins the exact text that number formatting gives for each numeric kind, with limits, signed
 * zeros, NaN and infinities among the values. Tables of value and wanted text run through one
 * helper, while the rounding rules are tested on format_float directly, with its digit count and
 * exponent letter passed in. The last test covers the two variants that add spaces around the
 * plain text. Texts are compared character for character, so a changed digit, a leading zero or an
 * extra space fails.
 */
#include "kq-runtime/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kqruntime {
namespace {

struct NumberCase {
  Value value;
  const char* want;
};

// EXPECT_EQ records a mismatch and goes on, so one wrong row does not hide the rows after it.
void expect_all(std::initializer_list<NumberCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.want);
}

TEST(FormatNumber, IntAndLng) {
  expect_all({
      {Value::i2(0), "0"},
      {Value::i2(5), "5"},
      {Value::i2(-32768), "-32768"},
      {Value::i2(32767), "32767"},
      {Value::i4(-2147483648), "-2147483648"},
      {Value::i4(2147483647), "2147483647"},
  });
}

// Plain form lasts while the digits before the point fit in seven: 1234567 stays plain, 12345678
// needs eight and becomes 1.234568E+07. On the small side 1e-7 is still plain and 1e-8 takes an
// exponent.
TEST(FormatNumber, SingleHasSevenDigits) {
  expect_all({
      {Value::r4(1.0f / 3.0f), ".3333333"},
      {Value::r4(2.0f / 3.0f), ".6666667"},
      {Value::r4(1234567.0f), "1234567"},
      {Value::r4(12345678.0f), "1.234568E+07"},
      {Value::r4(1e7f), "1E+07"},
      {Value::r4(0.1f), ".1"},
      {Value::r4(-2.5f), "-2.5"},
      {Value::r4(100.0f), "100"},
      {Value::r4(0.000123f), ".000123"},
      {Value::r4(1e-7f), ".0000001"},
      {Value::r4(1e-8f), "1E-08"},
      {Value::r4(0x1.fffffep-1f), ".9999999"},
      {Value::r4(4194304.5f), "4194304"},  // a tie: the kept digit 4 is even
      {Value::r4(4194305.5f), "4194306"},  // a tie: 5 is odd
      {Value::r4(std::numeric_limits<float>::max()), "3.402823E+38"},
      {Value::r4(-0.0f), "0"},
      {Value::r4(std::numeric_limits<float>::quiet_NaN()), "NaN"},
      {Value::r4(std::numeric_limits<float>::infinity()), "1E+38"},
      {Value::r4(-std::numeric_limits<float>::infinity()), "-1E+38"},
  });
}

// Rounding works on the exact binary value. The double nearest 2/3 lies just below it, so the
// sixteenth digit stays 6, and 2^-23 is 1.1920928955078125E-07, a tie at the seventeenth digit
// that goes to the even 2. Infinities keep the letter E although finite doubles use D.
TEST(FormatNumber, DoubleHasSixteenDigits) {
  expect_all({
      {Value::r8(1e15), "1000000000000000"},
      {Value::r8(1e16), "1D+16"},
      {Value::r8(0.1 + 0.2), ".3"},
      {Value::r8(1e-7), ".0000001"},
      {Value::r8(1e-8), "1D-08"},
      {Value::r8(123.456), "123.456"},
      {Value::r8(0x1p-24), "5.960464477539062D-08"},
      {Value::r8(0x1p-23), ".0000001192092895507812"},
      {Value::r8(1.0 / 3.0), ".3333333333333333"},
      {Value::r8(2.0 / 3.0), ".6666666666666666"},
      {Value::r8(1.0 - 0x1p-53), ".9999999999999999"},
      {Value::r8(1234567890123456.0), "1234567890123456"},
      {Value::r8(12345678901234567.0), "1.234567890123457D+16"},
      {Value::r8(12000.0), "12000"},
      {Value::r8(0.5), ".5"},
      {Value::r8(0.001), ".001"},
      {Value::r8(-1.5), "-1.5"},
      {Value::r8(2.5e300), "2.5D+300"},
      {Value::r8(std::numeric_limits<double>::max()), "1.797693134862316D+308"},
      {Value::r8(std::numeric_limits<double>::denorm_min()), "4.940656458412465D-324"},
      {Value::r8(-0.0), "0"},
      {Value::r8(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value::r8(-std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value::r8(std::numeric_limits<double>::infinity()), "1E+38"},
      {Value::r8(-std::numeric_limits<double>::infinity()), "-1E+38"},
  });
}

// The stored integer counts ten-thousandths: 15000 is 1.5 and 1 is .0001. INT64_MIN has no
// positive counterpart in 64 bits, so a formatter that simply negates the value would fail on that
// row.
TEST(FormatNumber, Currency) {
  expect_all({
      {Value::cy(15000), "1.5"},
      {Value::cy(500), ".05"},
      {Value::cy(-500), "-.05"},
      {Value::cy(123450000), "12345"},
      {Value::cy(21000), "2.1"},
      {Value::cy(0), "0"},
      {Value::cy(1), ".0001"},
      {Value::cy(9999), ".9999"},
      {Value::cy(10000), "1"},
      {Value::cy(-10000), "-1"},
      {Value::cy(10001), "1.0001"},
      {Value::cy(INT64_MIN), "-922337203685477.5808"},
      {Value::cy(INT64_MAX), "922337203685477.5807"},
  });
}

// A string is not parsed here, even when it holds digits.
TEST(FormatNumber, NonNumbersGiveTheEmptyText) {
  expect_all({{Value::str("12"), ""}, {Value::empty(), ""}});
}

// The inputs of the first five checks are exact in binary, so they are true ties. With one digit
// 2.5 keeps the even 2, 3.5 goes up to 4, and 9.5 becomes 10, which has two digits before the
// point and so needs an exponent.
TEST(FormatFloat, TiesGoToTheEvenDigit) {
  EXPECT_EQ(format_float(2.5, 1, 'E'), "2");
  EXPECT_EQ(format_float(3.5, 1, 'E'), "4");
  EXPECT_EQ(format_float(0.25, 1, 'E'), ".2");
  EXPECT_EQ(format_float(9.5, 1, 'E'), "1E+01");
  EXPECT_EQ(format_float(-25.0, 1, 'D'), "-2D+01");
  // The third argument is the exponent letter; it shows up only in exponent form, so the x is
  // absent here.
  EXPECT_EQ(format_float(1e-5, 3, 'x'), ".00001");
  // Rounding up to a new leading digit raises the exponent.
  EXPECT_EQ(format_float(9.9999999, 7, 'E'), "10");
  EXPECT_EQ(format_float(0.99999999, 7, 'E'), "1");
  // The form is chosen after rounding: 9999999.9 has seven digits before the point, but rounds to
  // 10000000, which has eight.
  EXPECT_EQ(format_float(9999999.9, 7, 'E'), "1E+07");
  EXPECT_EQ(format_float(1e-8, 3, 'x'), "1x-08");
}

// The print form puts a space in the sign's place for zero and positive numbers and adds one
// behind; the str form has only the leading one. A value that is not a number still gets these
// spaces.
TEST(FormatNumber, PrintAndStrForms) {
  EXPECT_EQ(format_number_for_print(Value::i2(0)), " 0 ");
  EXPECT_EQ(format_number_for_print(Value::i2(5)), " 5 ");
  EXPECT_EQ(format_number_for_print(Value::i2(-5)), "-5 ");
  EXPECT_EQ(format_number_for_print(Value::str("x")), "  ");
  EXPECT_EQ(format_number_for_str(Value::r8(-1.5)), "-1.5");
  EXPECT_EQ(format_number_for_str(Value::r8(1.5)), " 1.5");
  EXPECT_EQ(format_number_for_str(Value::cy(-500)), "-.05");
  EXPECT_EQ(format_number_for_str(Value::str("x")), " ");
}

}  // namespace
}  // namespace kqruntime
