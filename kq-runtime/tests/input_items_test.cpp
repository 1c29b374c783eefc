// INPUT items: number parsing, conversion by target kind, line splitting, and INPUT # items and
// LINE INPUT # lines read from files.
#include "kq-runtime/input_items.h"

#include <cmath>

#include "kq-runtime/tests/file_fixture.h"

namespace kqruntime {
namespace {

using testing::InScratchDirectory;
using testing::file_text;
using testing::write_file;
namespace fs = std::filesystem;

// The whole text must be a number for the parse to succeed, apart from the empty text, which
// counts as 0. D and E both introduce an exponent, in either case, and digits may be missing on
// one side of the point.
TEST(InputItems, NumbersAndConversions) {
  EXPECT_EQ(parse_input_number(""), 0.0);
  EXPECT_EQ(parse_input_number("1.5D2"), 150.0);
  EXPECT_EQ(parse_input_number("-2e-1"), -0.2);
  EXPECT_EQ(parse_input_number(".5"), 0.5);
  EXPECT_EQ(parse_input_number("5."), 5.0);
  EXPECT_TRUE(std::isinf(*parse_input_number("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_input_number("NaN")));
  // A digit is needed somewhere in the mantissa and again after an exponent letter, which rules
  // out the last four. Inner blanks, grouping commas and the &H prefix are refused as well.
  for (const char* bad : {"1 2", "1.2.3", "1,000", "&H10", "12abc", ".", "-", "1e", "e5"})
    EXPECT_FALSE(parse_input_number(bad)) << bad;

  // Puts the kind and the value into one text, so a right number of the wrong kind fails too.
  // Currency appears as its raw count of ten-thousandths.
  const auto as = [](Value::Kind k, std::string_view item) -> std::string {
    auto v = convert_input_item(k, item);
    if (!v) return "fail";
    switch (v->kind()) {
      case Value::Kind::Int: return "Int " + std::to_string(v->as_i2());
      case Value::Kind::Lng: return "Lng " + std::to_string(v->as_i4());
      case Value::Kind::Sng: return "Sng " + std::to_string(v->as_r4());
      case Value::Kind::Dbl: return "Dbl " + std::to_string(v->as_r8());
      case Value::Kind::Cur: return "Cur " + std::to_string(v->as_cy());
      case Value::Kind::Str: return "Str [" + v->as_str().to_text() + "]";
      default: return "other";
    }
  };
  // Outer blanks are dropped, and halves round to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  EXPECT_EQ(as(Value::Kind::Int, " 2.5 "), "Int 2");
  EXPECT_EQ(as(Value::Kind::Int, "3.5"), "Int 4");
  // The range is checked after rounding: 32767.5 goes to the even 32768, one more than an Int can
  // hold.
  EXPECT_EQ(as(Value::Kind::Int, "32767.5"), "fail");
  EXPECT_EQ(as(Value::Kind::Int, ""), "Int 0");
  EXPECT_EQ(as(Value::Kind::Lng, "-2147483648"), "Lng -2147483648");
  EXPECT_EQ(as(Value::Kind::Lng, "2147483648"), "fail");
  // 1.23456 times 10000 is 12345.6, which rounds to 12346.
  EXPECT_EQ(as(Value::Kind::Cur, "1.23456"), "Cur 12346");
  EXPECT_EQ(as(Value::Kind::Cur, "1e300"), "fail");
  EXPECT_EQ(as(Value::Kind::Sng, "0.1"), "Sng 0.100000");
  EXPECT_EQ(as(Value::Kind::Dbl, "abc"), "fail");
  // Blanks outside the quotes go first, then the pair of quotes; the comma between them is plain
  // text. A single quote mark has no partner and stays, as the next check shows.
  EXPECT_EQ(as(Value::Kind::Str, "  \"a,b\"  "), "Str [a,b]");
  EXPECT_EQ(as(Value::Kind::Str, "\""), "Str [\"]");
  EXPECT_EQ(as(Value::Kind::Str, "\xE3\x80\x80x\xC2\xA0"), "Str [x]");  // Unicode white space
  EXPECT_EQ(as(Value::Kind::Record, "1"), "fail");

  using V = std::vector<std::string_view>;
  // Splitting leaves the quotes on the items, because convert_input_item removes them later. A
  // line always yields at least one item, and a trailing comma adds an empty one.
  EXPECT_EQ(split_input_line("1,2"), (V{"1", "2"}));
  EXPECT_EQ(split_input_line(""), (V{""}));
  EXPECT_EQ(split_input_line("\"a,b\""), (V{"\"a,b\""}));
  EXPECT_EQ(split_input_line("a,\"b,c\",d,"), (V{"a", "\"b,c\"", "d", ""}));
}

using FileItems = InScratchDirectory;

// The items INPUT # reads from the contents until the first error, shown as [text] or "error n".
std::vector<std::string> items_of(RuntimeContext& ctx, std::string_view contents, int max = 10) {
  write_file("items.txt", contents);
  (void)ctx.files.remove(1);
  // An earlier call in the same test may have left number 1 open, so it is removed before this
  // open. On the first call there is nothing to remove, hence the ignored result.
  EXPECT_TRUE(ctx.files.open(1, "items.txt", FileMode::Input, 1));
  std::vector<std::string> out;
  // The limit ends the loop even if the reader never reports an error.
  for (int i = 0; i < max; ++i) {
    auto item = read_file_item(*ctx.files.find(1));
    if (!item) {
      out.push_back("error " + std::to_string(item.error().code));
      break;
    }
    out.push_back("[" + std::string(item->text) + "]");
  }
  return out;
}

// Error 62 marks the end of the file and error 57 bytes that are not valid UTF-8. A line end
// closes an item just as a comma does, and the one after the last item does not start another.
TEST_F(FileItems, ItemsSplitAtCommasAndLineEnds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(items_of(ctx, "1, 2\n"), (V{"[1]", "[2]", "error 62"}));
  EXPECT_EQ(items_of(ctx, "a,,b"), (V{"[a]", "[]", "[b]", "error 62"}));
  // After a trailing comma at the very end one empty item remains.
  EXPECT_EQ(items_of(ctx, "a,"), (V{"[a]", "[]", "error 62"}));
  EXPECT_EQ(items_of(ctx, "\"say \"\"hi\"\"\", x"), (V{"[say \"hi\"]", "[x]", "error 62"}));
  // Text after the closing quote joins the item, without the blanks around it.
  EXPECT_EQ(items_of(ctx, "  \"quoted\"  xyz ,2"), (V{"[quotedxyz]", "[2]", "error 62"}));
  // Inside quotes a comma or a line end is part of the item.
  EXPECT_EQ(items_of(ctx, "\"a,b\r\nc\"\r\nd"), (V{"[a,b\r\nc]", "[d]", "error 62"}));
  // A quote that is never closed gives the error and no item, even though some text was read.
  EXPECT_EQ(items_of(ctx, "\"open"), (V{"error 62"}));
  EXPECT_EQ(items_of(ctx, "  x  \r\n"), (V{"[x]", "error 62"}));
  EXPECT_EQ(items_of(ctx, "\xFF\xFE,"), (V{"error 57"}));
  EXPECT_EQ(items_of(ctx, ""), (V{"error 62"}));

  // EOF reports "not at end" while an empty item after a trailing comma waits.
  write_file("c.txt", "a,");
  ASSERT_TRUE(ctx.files.open(2, "c.txt", FileMode::Input, 1));
  FileChannel& c = *ctx.files.find(2);
  ASSERT_TRUE(read_file_item(c));
  // Reading the first item also took the comma, so no bytes are left and this flag alone tells
  // that an item is still due.
  EXPECT_TRUE(c.after_comma);
}

// Items and quotes that cross the 8192-byte read-ahead boundary; LOC counts every byte taken.
TEST_F(FileItems, ItemsAcrossReadAheadRefills) {
  // 8190 letters and a comma put the opening quote on byte 8192, the last before the boundary, so
  // the quoted text starts just behind it and runs on past 16384.
  const std::string a(8190, 'a');
  const std::string contents = a + ",\"q " + std::string(9000, 'q') + ",\r\nq\"  tail ,  " + std::string(20000, 'c') +
                               "  \r\n" + "x\"y";
  write_file("long.txt", contents);
  ASSERT_TRUE(ctx.files.open(1, "long.txt", FileMode::Input, 1));
  FileChannel& f = *ctx.files.find(1);
  std::vector<std::string> items;
  std::vector<std::uint64_t> positions;
  for (;;) {
    auto item = read_file_item(f);
    if (!item) {
      EXPECT_EQ(item.error().code, 62);
      break;
    }
    items.emplace_back(item->text);
    positions.push_back(f.position);
  }
  const std::string quoted = "q " + std::string(9000, 'q') + ",\r\nq";
  EXPECT_EQ(items, (std::vector<std::string>{a, quoted + "tail", std::string(20000, 'c'), "x\"y"}));
  // Positions are one-based and name the next byte: 8190 letters and the comma take 8191 bytes, so
  // the first is 8192. The 8 in the second covers the blanks, the word tail and its comma; the 4
  // in the third is two blanks and CR LF.
  const std::uint64_t first = a.size() + 2, second = first + quoted.size() + 2 + 8,
                      third = second + 2 + 20000 + 4;
  EXPECT_EQ(positions, (std::vector<std::uint64_t>{first, second, third, contents.size() + 1}));
}

// CR LF, LF and CR each end one line, so two LF in a row give an empty line, while the CR at the
// very end adds none.
TEST_F(FileItems, LinesAcceptEveryLineEnd) {
  write_file("l.txt", "x\r\ny\n\nz\r");
  ASSERT_TRUE(ctx.files.open(1, "l.txt", FileMode::Input, 1));
  FileChannel& f = *ctx.files.find(1);
  std::vector<std::string> lines;
  for (;;) {
    auto line = read_file_line(f);
    if (!line) {
      EXPECT_EQ(line.error().code, 62);
      break;
    }
    lines.emplace_back(*line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"x", "y", "", "z"}));
  write_file("bad.txt", "ok\n\xC3(\n");
  ASSERT_TRUE(ctx.files.open(2, "bad.txt", FileMode::Input, 1));
  // Text is checked line by line: the good first line is returned before the bad second one fails.
  EXPECT_EQ(*read_file_line(*ctx.files.find(2)), "ok");
  EXPECT_EQ(read_file_line(*ctx.files.find(2)).error().code, 57);
}

}  // namespace
}  // namespace kqruntime
