/*
 * Checks print_using, which fills the fields of a format string with values, and
 * parse_using_format, which splits such a string into literals and fields. Most tests are tables
 * of format, values and wanted text run through expect_all; errors have a table of their own,
 * since only their code is compared. The last test looks at the parsed items directly, where the
 * flags and widths behind the printed results can be seen.
 */
#include "kq-runtime/using.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kqruntime {
namespace {

struct UsingCase {
  const char* format;
  std::vector<Value> values;
  const char* want;
  const char* currency = "$";
};

Value n(double x) { return Value::r8(x); }
Value s(const char* t) { return Value::str(t); }

// A failed ASSERT leaves only this function, so the remaining rows of the table are skipped while
// the calling test runs on; a wrong text fails just its own row.
void expect_all(const std::vector<UsingCase>& cases) {
  for (const auto& c : cases) {
    auto r = print_using(c.format, c.values, c.currency);
    ASSERT_TRUE(r.ok()) << c.format << " -> error " << r.error().code;
    EXPECT_EQ(*r, c.want) << "format \"" << c.format << '"';
  }
}

// In **$## the ** and the $ count as places too: 1.5 rounds to 2 and fills five places as ***$2. A
// number that needs more places is printed whole behind a %, as -0.5 in #.## where the minus finds
// no room. Separators alone do not cause the %: the five digits of 12345 fit the five # of ##,###.
TEST(PrintUsing, NumericFields) {
  expect_all({
      {"###", {n(5)}, "  5"},
      {"###", {n(-5)}, " -5"},
      {"+###", {n(5)}, "+  5"},
      {"+###", {n(-5)}, "-  5"},
      {"##.##", {n(0.5)}, " 0.50"},
      {"#.##", {n(-0.5)}, "%-0.50"},
      {"###", {n(1234)}, "%1234"},
      {"**$##", {n(1.5)}, "***$2"},
      {"##,###", {n(12345)}, "12,345"},
      {"#,########", {n(1234567)}, "1,234,567"},
      {"###-", {n(-5)}, "  5-"},
      {"###-", {n(5)}, "  5 "},
      {"###+", {n(5)}, "  5+"},
      {"###+", {n(-5)}, "  5-"},
      {"+#.##", {n(-0.5)}, "-0.50"},
      {"##.##-", {n(-1.5)}, " 1.50-"},
      {"#.", {n(5)}, "5."},
      {"**##", {n(12)}, "**12"},
      {"**##", {n(-12)}, "*-12"},
      {"**", {n(5)}, "*5"},
      {"**$##.##", {n(12.5)}, "**$12.50"},
      {"$###", {n(5)}, "$  5"},
      {"$$###", {n(5)}, "   $5"},
      {"$$#,###.##", {n(1234.5)}, "$1,234.50"},
      {"#,.##", {n(1234.5)}, "%1,234.50"},
      {".##", {n(0.5)}, ". 0"},
      {"#.#", {n(1e20)}, "%100000000000000000000.0"},
      {"#####", {Value::i4(70000)}, "70000"},
      {"###", {Value::i2(-12)}, "-12"},
      {"##.##", {Value::cy(12345)}, " 1.23"},
      {"###", {Value::empty()}, "  0"},
      {"##", {n(-0.0)}, "-0"},
  });
}

TEST(PrintUsing, RoundingIsHalfToEvenWithinTheTolerance) {
  expect_all({
      {"#.##", {n(1.005)}, "1.00"},  // 100.49999999999999 lies within the tolerance of a tie
      {"#.##", {n(0.125)}, "0.12"},
      {"#.##", {n(0.135)}, "0.14"},
      {"#.##", {n(2.675)}, "2.68"},
      {"##.##", {Value::cy(12350)}, " 1.24"},
      {"#", {n(2.5)}, "2"},
      {"#", {n(3.5)}, "4"},
      {"#", {n(2.6)}, "3"},
      {"#", {n(2.4)}, "2"},
      {"##", {n(-2.5)}, "-2"},
      // Whole scaled values are never ties, also where the tolerance exceeds one half.
      {"################", {n(2251799813685249.0)}, "2251799813685249"},
      {"################", {n(4503599627370497.0)}, "4503599627370497"},
      {"################.#", {n(225179981368524.5)}, " 225179981368524.5"},
  });
}

// One digit stands before the point however many # the format has, and the flags for sign,
// currency and commas print nothing extra for 123.456. Three carets are too few for an exponent
// and stay literal text.
TEST(PrintUsing, ExponentFields) {
  expect_all({
      {"##.##^^^^", {n(123.456)}, "1.23E+02"},
      {"##.##^^^^", {n(-123.456)}, "-1.23E+02"},
      {"##^^^^", {n(123.456)}, "1E+02"},
      {"##.##^^^^^", {n(123.456)}, "1.23E+02"},
      {"+$$#,#.##^^^^-", {n(123.456)}, "1.23E+02"},
      {"#.##^^^^", {n(1e-5)}, "1.00E-05"},
      {"#.#^^^^", {n(1e300)}, "1.0E+300"},
      {"#.#^^^^", {n(2.25)}, "2.2E+00"},
      {"#.##^^^^", {n(-0.0)}, "-0.00E+00"},
      {"##^^^", {n(5)}, " 5^^^"},
  });
}

// The width of a backslash field is its spaces plus both backslashes, counted in characters and
// not bytes: a width of three takes three two-byte letters.
TEST(PrintUsing, TextFields) {
  expect_all({
      {"\\  \\", {s("ABCDEF")}, "ABCD"},
      {"\\  \\", {s("A")}, "A   "},
      {"\\\\", {s("ABC")}, "AB"},
      {"\\ \\", {s("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F")}, "\xC3\xA4\xC3\xB6\xC3\xBC"},
      {"!", {s("")}, ""},
      {"!", {s("xyz")}, "x"},
      {"!", {s("\xC3\xA9t\xC3\xA9")}, "\xC3\xA9"},
      {"&", {s("hello")}, "hello"},
      {"<&>", {s("")}, "<>"},
  });
}

// Output stops at the first field left without a value, and values left over start the format
// again: the third value in "# and #" prints as 3 and the literal up to the next field. An
// underscore before a field character or a multi-byte character makes that whole character
// literal.
TEST(PrintUsing, LiteralsAndFormatReuse) {
  expect_all({
      {"Total: ###", {}, "Total: "},
      {"a_b", {}, "a_b"},
      {"no fields", {}, "no fields"},
      {"[#]", {n(1), n(2)}, "[1][2]"},
      {"# and #", {n(1), n(2)}, "1 and 2"},
      {"# and #", {n(1), n(2), n(3)}, "1 and 23 and "},
      {"_#_##", {n(5)}, "##5"},
      {"#_", {n(5)}, "5_"},
      {"_\xC3\xA9#", {n(1)}, "\xC3\xA9" "1"},
      {"\\ x & y", {s("A")}, "\\ x A y"},
      {"+x #", {n(1)}, "+x 1"},
      {"*x$ #", {n(1)}, "*x$ 1"},
      {"#^^^", {n(1)}, "1^^^"},
      {"! & \\ \\", {s("abc"), s("de"), s("fghi")}, "a de fgh"},
  });
}

// The currency text takes its places by characters: DM5 is padded by two in the five places of
// $$###, and the two-byte pound sign counts as one.
TEST(PrintUsing, CurrencyText) {
  expect_all({
      {"$$###", {n(5)}, "  DM5", "DM"},
      {"**$###", {n(5)}, "***DM5", "DM"},
      {"$$##", {n(5)}, "  \xC2\xA3" "5", "\xC2\xA3"},
      {"$$#", {n(5)}, " \xC2\xA3" "5", "\xC2\xA3"},
      {"$$", {n(12)}, "%DM12", "DM"},
  });
}

// Values no field can show: the number digits are "inf" or "NaN", and a NaN is never negative.
TEST(PrintUsing, NonFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expect_all({
      {"###", {n(inf)}, "inf"},
      {"####", {n(-inf)}, "-inf"},
      {"##", {n(inf)}, "%inf"},
      {"###.#", {n(nan)}, "NaN."},
      {"###", {n(-nan)}, "NaN"},
      {"#.#^^^^", {n(-inf)}, "-inf"},
      {"#.#^^^^", {n(nan)}, "NaN"},
  });
}

TEST(PrintUsing, ManyPlacesAfterThePoint) {
  // 10^400 is beyond the double range: the value is written unrounded.
  const std::string format = "#." + std::string(400, '#');
  auto r = print_using(format, std::vector<Value>{n(0.5)}, "$");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "0.5" + std::string(399, '0'));

  // 1e300 scaled by 10^10 overflows; the field still shows the exact digits, never "inf".
  auto big = print_using("#.##########", std::vector<Value>{n(1e300)}, "$");
  ASSERT_TRUE(big.ok());
  // The parts are the %, the 301 digits of 1e300, the point and ten places.
  EXPECT_EQ(big->size(), 1u + 301u + 1u + 10u);
  EXPECT_EQ(big->substr(0, 2), "%1");
  EXPECT_EQ(big->substr(big->size() - 11), ".0000000000");

  // Beyond 65535 "#" the places stay at 65535.
  const auto items = parse_using_format("#." + std::string(70000, '#') + "x");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].digits_after, 65535u);
  EXPECT_EQ(items[1].literal, "x");
}

struct ErrorCase {
  const char* format;
  std::vector<Value> values;
  std::uint16_t code;
};

// Code 13 marks a value whose kind does not suit its field; code 5 marks values given to a format
// without a field, as when the # is escaped or the backslash is not closed.
TEST(PrintUsing, Errors) {
  const std::vector<ErrorCase> cases = {
      {"###", {s("x")}, 13},
      {"&", {n(5)}, 13},
      {"!", {Value::empty()}, 13},
      {"# &", {n(1), n(2)}, 13},  // nothing is returned, though the first field was formatted
      {"abc", {n(5)}, 5},
      {"a_#", {n(5)}, 5},
      {"\\ ", {n(5)}, 5},
      {"", {n(5)}, 5},
  };
  for (const auto& c : cases) {
    auto r = print_using(c.format, c.values, "$");
    ASSERT_FALSE(r.ok()) << c.format;
    EXPECT_EQ(r.error().code, c.code) << c.format;
  }
}

TEST(ParseUsingFormat, FieldFlags) {
  const auto items = parse_using_format("x+**$#,##.##^^^^-");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, UsingItem::Kind::Literal);
  EXPECT_EQ(items[0].literal, "x");
  const UsingItem& f = items[1];
  EXPECT_EQ(f.kind, UsingItem::Kind::Numeric);
  // Two places come from **, one from $ and three from the #; the comma sets its flag without
  // adding a place.
  EXPECT_EQ(f.digits_before, 6u);
  EXPECT_EQ(f.digits_after, 2u);
  EXPECT_TRUE(f.leading_plus && f.asterisk && f.dollar && f.comma && f.point && f.exponent && f.trailing_minus);
  EXPECT_FALSE(f.trailing_plus);

  const auto text = parse_using_format("\\   \\!&");
  ASSERT_EQ(text.size(), 3u);
  EXPECT_EQ(text[0].form, UsingItem::TextForm::FixedWidth);
  EXPECT_EQ(text[0].width, 5u);
  EXPECT_EQ(text[1].form, UsingItem::TextForm::FirstChar);
  EXPECT_EQ(text[2].form, UsingItem::TextForm::Whole);
}

}  // namespace
}  // namespace kqruntime
