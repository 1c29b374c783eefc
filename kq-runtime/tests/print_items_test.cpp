/*
 * Checks the text and cursor moves behind printed output: the form of one item, the blanks for a
 * comma, TAB and SPC, a written line, and numbers or currency signs turned into text. The cursor
 * functions print nothing themselves; from a zero-based column they work out the blanks, and for
 * TAB also a line feed, that the caller has to write.
 */
#include "kq-runtime/print_items.h"

#include <gtest/gtest.h>

#include <vector>

namespace kqruntime {
namespace {

TEST(PrintItemText, TextsAsTheyAreNumbersInPrintForm) {
  EXPECT_EQ(print_item_text(Value::str("ab")), "ab");
  EXPECT_EQ(print_item_text(Value::i2(5)), " 5 ");
  EXPECT_EQ(print_item_text(Value::i2(-5)), "-5 ");
  EXPECT_EQ(print_item_text(Value::r4(0.5f)), " .5 ");
  EXPECT_EQ(print_item_text(Value::empty()), "  ");
}

// Zones are 14 columns wide and the move is 14 minus the column modulo 14. A column already at the
// start of a zone moves a whole zone on, so 14 gives 14 blanks and 27 gives 1.
TEST(PrintComma, MovesToTheNextZone) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 14}, {14, 14}, {3, 11}, {13, 1}, {27, 1}, {28, 14}};
  for (auto [column, blanks] : cases) EXPECT_EQ(print_comma_blanks(column), blanks) << column;
}

// column counts from 0 and n from 1, so TAB 5 aims at column 4. A width of 0 means there is no
// line width.
struct TabCase {
  std::uint64_t column;
  std::uint64_t width;
  std::int32_t n;
  TabMove want;
};

TEST(PrintTab, LineFeedWhenPastTheTargetThenBlanks) {
  // From column 10, TAB 5 needs a new line and then 4 blanks. Standing exactly on the target moves
  // nothing, and an n below 1 is taken as 1.
  const TabCase cases[] = {
      {0, 80, 1, {false, 0}},
      {10, 80, 5, {true, 4}},
      {3, 80, 10, {false, 6}},
      {4, 80, 5, {false, 0}},
      {0, 80, 0, {false, 0}},
      {5, 80, -3, {true, 0}},
      {0, 80, 80, {false, 79}},
      {79, 80, 80, {false, 0}},
      // Files and the printer have no line width.
      {10, 0, 100, {false, 89}},
      {200, 0, 100, {true, 99}},
  };
  for (const auto& c : cases) EXPECT_EQ(print_tab_move(c.column, c.width, c.n), c.want) << c.column << " " << c.n;
}

// A target at or beyond the screen width would never be reached by blanks that wrap: it is taken
// modulo the width, and the move always ends inside the row.
TEST(PrintTab, TargetBeyondTheWidthEnds) {
  // 100 modulo 80 is 20, which is column 19: 9 blanks from column 10, but a line feed and 19
  // blanks from column 50. INT32_MAX leaves 47, hence 36 blanks from column 10.
  const TabCase cases[] = {
      {10, 80, 81, {true, 0}},
      {0, 80, 81, {false, 0}},
      {10, 80, 100, {false, 9}},
      {50, 80, 100, {true, 19}},
      {10, 80, INT32_MAX, {false, 36}},
      {10, 132, 133, {true, 0}},
  };
  for (const auto& c : cases) {
    const TabMove m = print_tab_move(c.column, c.width, c.n);
    EXPECT_EQ(m, c.want) << c.column << " " << c.n;
    // After a line feed the blanks count from column 0, so the old column must not be added.
    EXPECT_LT((m.line_feed ? 0 : c.column) + m.blanks, c.width);
  }
}

TEST(PrintSpc, NonPositiveWritesNothing) {
  EXPECT_EQ(print_spc_blanks(-1), 0u);
  EXPECT_EQ(print_spc_blanks(0), 0u);
  EXPECT_EQ(print_spc_blanks(5), 5u);
}

TEST(WriteItems, QuotesTextsAndTrimsNumbers) {
  EXPECT_EQ(write_items_line({}), "\n");
  const std::vector<Value> quoted = {Value::str("a\"b")};
  EXPECT_EQ(write_items_line(quoted), "\"a\"\"b\"\n");
  // An empty value leaves nothing between its commas, and numbers lose the blanks that print form
  // puts around them. cy(500) is 0.05.
  const std::vector<Value> mixed = {Value::i2(5), Value::r8(-1.5), Value::str("x"), Value::empty(), Value::r4(0.5f),
                                    Value::cy(500)};
  EXPECT_EQ(write_items_line(mixed), "5,-1.5,\"x\",,.5,.05\n");
}

TEST(NumberToText, BareTextOrUsingFormat) {
  struct Case {
    std::vector<Value> args;
    bool ok;
    const char* want;
    std::uint16_t code;
  };
  // No argument at all gives "0", but a text as the only argument gives an empty text. With a
  // format, the $$ is replaced by the currency text passed in, and a third argument leaves that
  // unchanged. A second argument that is no text fails with 13, a text without a number field with
  // 5.
  const std::vector<Case> cases = {
      {{}, true, "0", 0},
      {{Value::i2(5)}, true, "5", 0},
      {{Value::i2(-5)}, true, "-5", 0},
      {{Value::str("x")}, true, "", 0},
      {{Value::r8(1.5), Value::str("##.##")}, true, " 1.50", 0},
      {{Value::r8(1.5), Value::str("$$#.#"), Value::i2(7)}, true, "DM1.5", 0},
      {{Value::i2(5), Value::i2(1)}, false, "", 13},
      {{Value::i2(5), Value::str("abc")}, false, "", 5},
      {{Value::str("x"), Value::str("#")}, false, "", 13},
  };
  for (const auto& c : cases) {
    auto r = number_to_text(c.args, "DM");
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) EXPECT_EQ(*r, c.want);
    else EXPECT_EQ(r.error().code, c.code);
  }
}

TEST(CurrencyText, ByCountryCode) {
  // A code that is not listed falls back to "$", and so does a negative one: the sign is not
  // dropped, so -49 is not 49. The pound and yen signs are given as UTF-8 bytes.
  const std::pair<std::int32_t, const char*> cases[] = {
      {33, "F"}, {39, "L"}, {44, "\xC2\xA3"}, {49, "DM"}, {81, "\xC2\xA5"}, {1, "$"}, {0, "$"}, {-49, "$"}};
  for (auto [code, text] : cases) EXPECT_EQ(currency_text_for_code(code), text) << code;
}

}  // namespace
}  // namespace kqruntime
