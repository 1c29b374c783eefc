/*
 * Checks the conversions between Dbl, Sng, Cur counts and the integer kinds, and the two parsers
 * that turn text into numbers. Most tests walk a table whose rows sit on both sides of a limit or
 * a tie. A conversion returns a result that holds either the value or an error, so ok() is
 * asserted before the value or the code is read. parse_number_text has no error channel and
 * answers 0 when no number starts the text, while parse_integer_radix rejects whatever is not
 * wholly a number and says why.
 */
#include "kq-runtime/numconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kqruntime {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint16_t kOverflow = 6;

// want is compared only when ok is true; a refused row must report kOverflow instead.
struct ToIntCase {
  double x;
  bool ok;
  std::int32_t want;
};

TEST(DblToInt, RoundsHalfToEvenAndChecksTheRange) {
  // The range is checked after rounding, and ties go to the even neighbour. So 32767.5 becomes
  // 32768 and is refused, while -32768.5 becomes -32768 and is accepted. 0.49999999999999994
  // guards against rounding by adding 0.5, since that sum is 1.0 in double arithmetic.
  const ToIntCase cases[] = {
      {2.5, true, 2},          {3.5, true, 4},          {-2.5, true, -2},        {-0.5, true, 0},
      {0.5, true, 0},          {1.5, true, 2},          {-1.5, true, -2},        {-0.0, true, 0},
      {2.4999999999999996, true, 2},                    {0.49999999999999994, true, 0},
      {2.5000000000000004, true, 3},                    {32767.4, true, 32767},  {32766.5, true, 32766},
      {32767.5, false, 0},     {-32768.5, true, -32768}, {-32767.5, true, -32768},
      {-32768.6, false, 0},    {32768.0, false, 0},     {1e300, false, 0},       {-1e300, false, 0},
      {kNaN, false, 0},        {-kNaN, false, 0},       {kInf, false, 0},        {-kInf, false, 0},
  };
  for (const auto& c : cases) {
    auto r = dbl_to_int(c.x);
    ASSERT_EQ(r.ok(), c.ok) << c.x;
    if (c.ok) EXPECT_EQ(*r, c.want) << c.x;
    else EXPECT_EQ(r.error().code, kOverflow) << c.x;
  }
}

TEST(DblToLong, RoundsHalfToEvenAndChecksTheRange) {
  // The same asymmetry at 32 bits: 2147483647.5 ties up to the even 2147483648 and is refused,
  // -2147483648.5 ties to the even lower limit and is accepted.
  const ToIntCase cases[] = {
      {2147483646.5, true, 2147483646},  {2147483647.0, true, 2147483647}, {2147483647.4, true, 2147483647},
      {2147483647.5, false, 0},          {-2147483648.5, true, INT32_MIN},  {-2147483648.0, true, INT32_MIN},
      {-2147483649.0, false, 0},         {2147483648.0, false, 0},          {-7.5, true, -8},
      {kNaN, false, 0},                  {kInf, false, 0},                  {-kInf, false, 0},
  };
  for (const auto& c : cases) {
    auto r = dbl_to_long(c.x);
    ASSERT_EQ(r.ok(), c.ok) << c.x;
    if (c.ok) EXPECT_EQ(*r, c.want) << c.x;
    else EXPECT_EQ(r.error().code, kOverflow) << c.x;
  }
}

// count is an amount in ten-thousandths, so 25000 stands for 2.5.
struct CurCase {
  std::int64_t count;
  bool ok;
  std::int32_t want;
};

TEST(CurToInt, RoundsHalfToEvenAndChecksTheRange) {
  // Ties are counts whose last four digits are 5000, and one count decides the outcome: 327674999
  // is 32767.4999 and gives 32767, 327675000 is 32767.5 and rounds out of the range. On the other
  // side -327685000 still gives -32768, one count lower is refused.
  const CurCase cases[] = {
      {25000, true, 2},        {35000, true, 4},         {-25000, true, -2},      {-1, true, 0},
      {5000, true, 0},         {15000, true, 2},         {-5000, true, 0},        {-15000, true, -2},
      {5001, true, 1},         {-5001, true, -1},        {327674999, true, 32767}, {327675000, false, 0},
      {-327685000, true, -32768}, {-327685001, false, 0}, {INT64_MIN, false, 0},  {INT64_MAX, false, 0},
  };
  for (const auto& c : cases) {
    auto r = cur_to_int(c.count);
    ASSERT_EQ(r.ok(), c.ok) << c.count;
    if (c.ok) EXPECT_EQ(*r, c.want) << c.count;
    else EXPECT_EQ(r.error().code, kOverflow) << c.count;
  }
}

TEST(CurToLong, RoundsHalfToEvenAndChecksTheRange) {
  // 21474836475000 is 2147483647.5, which ties up to 2147483648 and is refused; one count less
  // rounds down to the largest Lng.
  const CurCase cases[] = {
      {21474836475000, false, 0},         {21474836465000, true, 2147483646},
      {21474836474999, true, INT32_MAX},  {-21474836485000, true, INT32_MIN},
      {-21474836485001, false, 0},        {INT64_MIN, false, 0},
      {INT64_MAX, false, 0},              {-1, true, 0},
  };
  for (const auto& c : cases) {
    auto r = cur_to_long(c.count);
    ASSERT_EQ(r.ok(), c.ok) << c.count;
    if (c.ok) EXPECT_EQ(*r, c.want) << c.count;
    else EXPECT_EQ(r.error().code, kOverflow) << c.count;
  }
}

struct ToCurCase {
  double x;
  bool ok;
  std::int64_t want;
};

// NaN, the infinities and 2^63 are refused before any conversion to an integer (checked under UBSan).
TEST(DblToCur, RoundsTheScaledValueHalfToEven) {
  // The double is multiplied by 10000 and the product is rounded: 0.00025 gives 2.5 and so 2.
  // 0.00015 gives 1 and not 2, because its scaled value lies just below 1.5. The limits are
  // symmetrical: a scaled -2^63 is refused like 2^63, although INT64_MIN is a count that Cur can
  // hold.
  const ToCurCase cases[] = {
      {0.00005, true, 0},   {0.00025, true, 2},    {0.00015, true, 1},       {-0.00005, true, 0},
      {-0.00015, true, -1}, {1.5, true, 15000},    {-2.5, true, -25000},     {0.0, true, 0},
      {9e14, true, 9000000000000000000},           {-9e14, true, -9000000000000000000},
      {1e15, false, 0},     {9.223372036854775808e14, false, 0},             {-9.223372036854775808e14, false, 0},
      {1e300, false, 0},    {kNaN, false, 0},      {kInf, false, 0},         {-kInf, false, 0},
  };
  for (const auto& c : cases) {
    auto r = dbl_to_cur(c.x);
    ASSERT_EQ(r.ok(), c.ok) << c.x;
    if (c.ok) EXPECT_EQ(*r, c.want) << c.x;
    else EXPECT_EQ(r.error().code, kOverflow) << c.x;
  }
}

// The limit is tested on the double itself, not on the rounded result: the next double above the
// largest single is refused although a cast would round it back down to that single. Infinities
// and NaN pass through, because a Sng can represent them.
TEST(DblToSng, RefusesOnlyFiniteValuesBeyondTheLargestSingle) {
  const double max_single = 3.4028234663852886e38;
  EXPECT_EQ(*dbl_to_sng(max_single), std::numeric_limits<float>::max());
  EXPECT_EQ(dbl_to_sng(std::nextafter(max_single, kInf)).error().code, kOverflow);
  EXPECT_EQ(dbl_to_sng(1e39).error().code, kOverflow);
  EXPECT_EQ(dbl_to_sng(-1e39).error().code, kOverflow);
  EXPECT_EQ(*dbl_to_sng(kInf), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*dbl_to_sng(-kInf), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(*dbl_to_sng(kNaN)));
  EXPECT_EQ(*dbl_to_sng(0.1), 0.1f);
}

TEST(CurToFloat, DividesTheCountInDoubleArithmetic) {
  EXPECT_EQ(cur_to_dbl(15000), 1.5);
  EXPECT_EQ(cur_to_dbl(-1), -0.0001);
  EXPECT_EQ(cur_to_dbl(INT64_MIN), -922337203685477.5808);
  EXPECT_EQ(cur_to_sng(1), 0.0001f);
}

struct ParseCase {
  const char* text;
  double want;
};

TEST(ParseNumberText, ValGrammar) {
  // Blanks between digits are skipped, but not inside an exponent: "1 2 3" is 123, "1E 3" is 1. An
  // exponent without digits is ignored, and parsing stops at the first character that does not
  // fit, such as a comma or a second point. 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, and goes to the even one.
  const ParseCase cases[] = {
      {"  12", 12},         {"1 2 3", 123},       {"- 5", -5},            {"1,000", 1},
      {"1.2.3", 1.2},       {"5.", 5},            {".5", 0.5},            {"  -.5", -0.5},
      {"+3", 3},            {"3 . 5", 3.5},       {"\t7\t", 7},           {"1E3", 1000},
      {"1d3", 1000},        {"1.5D2", 150},       {"1e+2", 100},          {"1E-2", 0.01},
      {"1E+", 1},           {"1E 3", 1},          {"1D", 1},              {"12abc", 12},
      {"abc", 0},           {"", 0},              {".", 0},               {"+", 0},
      {"-", 0},             {"E5", 0},            {"1E400", HUGE_VAL},    {"-1E400", -HUGE_VAL},
      {"1E-400", 0},        {"0E99999999999999999999", 0},                {"9007199254740993", 9007199254740992.0},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_number_text(c.text), c.want) << '"' << c.text << '"';
  // Underflow keeps the sign of the text. It needs its own check, because -0.0 compares equal to
  // 0.
  EXPECT_TRUE(std::signbit(parse_number_text("-1e-400")));
}

TEST(ParseNumberText, SkipsUnicodeWhiteSpaceOnlyAtTheStart) {
  const ParseCase cases[] = {
      {"\n\v\f\r 1", 1},   {"\u00851", 1},       {"\u00A02", 2},         {"\u16803", 3},
      {"\u20004", 4},      {"\u200A5", 5},       {"\u20286", 6},         {"\u20297", 7},
      {"\u202F8", 8},      {"\u205F9", 9},       {"\u300010", 10},       {"\x1c" "5", 0},
      {"\u200B5", 0},      {"1\u00A02", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_number_text(c.text), c.want) << '"' << c.text << '"';
}

TEST(ParseNumberText, HexAndOctalPrefixes) {
  // Prefixed numbers are not wrapped to a negative value: &H8000 is 32768, and sixteen F digits,
  // too large for a signed 64-bit integer, give 0. A sign before the prefix or a blank after it
  // also gives 0, while an invalid digit after a valid one just ends the number.
  const ParseCase cases[] = {
      {"&HFF", 255},   {"&hff", 255},          {"&H8000", 32768},       {"&H", 0},
      {"&HFFFFFFFFFFFFFFFF", 0},                {"&H7FFFFFFFFFFFFFFF", 9223372036854775807.0},
      {"&o17", 15},    {"&O17", 15},           {"&O8", 0},              {"&O", 0},
      {"&H1G", 1},     {"-&H10", 0},           {" &H10", 16},           {"&X10", 0},
      {"&", 0},        {"&H 1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_number_text(c.text), c.want) << '"' << c.text << '"';
}

// error is read only when ok is false, so the Empty in the successful rows is not compared.
struct RadixCase {
  const char* text;
  unsigned radix;
  bool ok;
  std::int64_t want;
  RadixError error;
};

TEST(ParseIntegerRadix, SignDigitsAndRange) {
  using E = RadixError;
  // Empty means no text at all; a lone sign is InvalidDigit. The magnitude 2^63 is accepted only
  // after a minus, since INT64_MIN has no positive partner. Unlike the parser above, this one
  // skips no blanks and does not stop early: "1a" in radix 10 is an error, not 1.
  const RadixCase cases[] = {
      {"", 10, false, 0, E::Empty},
      {"+", 10, false, 0, E::InvalidDigit},
      {"-", 16, false, 0, E::InvalidDigit},
      {"12", 10, true, 12, E::Empty},
      {"+5", 10, true, 5, E::Empty},
      {"-12", 10, true, -12, E::Empty},
      {"-9223372036854775808", 10, true, INT64_MIN, E::Empty},
      {"9223372036854775807", 10, true, INT64_MAX, E::Empty},
      {"9223372036854775808", 10, false, 0, E::TooLarge},
      {"-9223372036854775809", 10, false, 0, E::TooSmall},
      {"7fffffffffffffff", 16, true, INT64_MAX, E::Empty},
      {"8000000000000000", 16, false, 0, E::TooLarge},
      {"-8000000000000000", 16, true, INT64_MIN, E::Empty},
      {"fF", 16, true, 255, E::Empty},
      {"17", 8, true, 15, E::Empty},
      {"8", 8, false, 0, E::InvalidDigit},
      {"1a", 10, false, 0, E::InvalidDigit},
      {" 1", 10, false, 0, E::InvalidDigit},
      {"1g", 16, false, 0, E::InvalidDigit},
  };
  for (const auto& c : cases) {
    auto r = parse_integer_radix(c.text, c.radix);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(*r, c.want) << c.text;
    else EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kqruntime
