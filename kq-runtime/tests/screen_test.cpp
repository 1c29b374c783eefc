/*
 * Drives a text screen through writes, cursor moves, window changes, resizes and pixel drawing,
 * then checks the cells, the row extents and the cursor. Writes start at a cursor and use the
 * current colours, so tests set those public fields directly before the call under test. A row
 * extent tells how much of a row counts as written, which is what the rendered text is built from;
 * cells beyond it may hold characters that are not rendered. Two faster paths, blanks in bulk and
 * lines with clipping, are compared with slow step-by-step versions.
 */
#include "kq-runtime/screen.h"

#include "kq-runtime/icu_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

namespace kqruntime {
namespace {

// The characters of a row from column 0 to `end` (exclusive), continuation cells skipped.
std::u32string row_chars(const TextScreen& s, std::uint64_t row, std::uint64_t end) {
  // A continuation cell holds a blank of its own, so without the skip a two-cell character would
  // be followed by a space that was never written. The result can therefore be shorter than the
  // number of columns read.
  std::u32string out;
  for (std::uint64_t c = 0; c < end; ++c)
    if (!s.cell(row, c).continuation) out.push_back(s.cell(row, c).ch);
  return out;
}

std::u32string trimmed_row(const TextScreen& s, std::uint64_t row) {
  // Blank cells look the same whether they were written or never touched, so trimming cannot tell
  // them apart. Tests about written trailing blanks use the rendering or the extent instead.
  std::u32string text = row_chars(s, row, s.cols());
  while (!text.empty() && text.back() == U' ') text.pop_back();
  return text;
}

void set_window(TextScreen& s, std::uint64_t top, std::uint64_t bottom) {
  // Both rows are zero-based and belong to the window, so 4 and 8 give five rows. The cursor stays
  // where it was, which lets tests start outside the window.
  s.view_top = top;
  s.view_bottom = bottom;
  // A full window grows with the screen on a resize, so the flag has to be cleared for the new
  // bounds to count as a partial window.
  s.view_is_full = false;
}

TEST(TextScreen, StartsAsBlank80x25) {
  TextScreen s;
  EXPECT_EQ(s.cols(), 80u);
  EXPECT_EQ(s.rows(), 25u);
  EXPECT_EQ(s.cells().size(), 2000u);
  // The fields are character, continuation flag, foreground and background; a fresh cell is a
  // space in colour 7 on 0.
  EXPECT_EQ(s.cell(24, 79), (ScreenCell{32, 0, 7, 0}));
  EXPECT_TRUE(s.dirty);
  EXPECT_TRUE(s.view_is_full);
  EXPECT_EQ(s.view_bottom, 24u);
  // No row has been written yet, so the rendering is empty rather than 25 line ends.
  EXPECT_EQ(s.render_text(), "");
}

TEST(TextScreen, CharCellsUseDisplayWidth) {
  // Control characters, the combining U+0301 and the zero-width U+200B take one cell each, because
  // each is stored in a cell of its own. U+17D8 is the one sample that needs three.
  const std::pair<char32_t, std::uint64_t> cases[] = {
      {U'A', 1},     {0x09, 1},      {0x9F, 1},     {0xE9, 1},      {0x0301, 1},  {0x200B, 1},
      {0x4E00, 2},   {0xFF21, 2},    {0xAC00, 2},   {0x1F600, 2},   {0x17D8, 3},  {0x3000, 2},
  };
  for (auto [c, w] : cases) EXPECT_EQ(char_cells(c), w) << std::hex << static_cast<std::uint32_t>(c);
  // The characters answered without ICU are those it gives one cell.
  for (char32_t c = 0xA0; c < 0x1100; ++c) {
    // The loop stops before U+1100, where the wide Hangul letters begin.
    const auto width = icu::int_property_value(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    EXPECT_TRUE(width != U_EA_WIDE && width != U_EA_FULLWIDTH) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(TextScreen, WritingExactlyOneRowWrapsBeforeTheLineFeed) {
  TextScreen s;
  s.write_text(std::string(80, 'x'));
  // The wrap happens as soon as column 79 is filled, not when the next character arrives. The line
  // feed that follows therefore leaves row 1 empty and "y" lands on row 2.
  EXPECT_EQ(s.cursor_row, 1u);
  EXPECT_EQ(s.cursor_col, 0u);
  s.write_text("\ny");
  EXPECT_EQ(s.cursor_row, 2u);
  EXPECT_EQ(s.render_text(), std::string(80, 'x') + "\n\ny\n");
}

TEST(TextScreen, SeventyNineCharactersDoNotWrap) {
  TextScreen s;
  s.write_text(std::string(79, 'x'));
  EXPECT_EQ(s.cursor_row, 0u);
  // Column 79 is the last cell and still free, so nothing wraps until one more character is
  // written.
  EXPECT_EQ(s.cursor_col, 79u);
}

TEST(TextScreen, FullRowOnTheLastRowScrolls) {
  TextScreen s;
  s.write_text("top\n");
  // The line feed has already put the column at 0, so 80 characters fill the last row exactly and
  // their wrap forces one scroll, moving them to row 23.
  s.cursor_row = 24;
  s.write_text(std::string(80, 'z'));
  EXPECT_EQ(s.cursor_row, 24u);
  EXPECT_EQ(s.cursor_col, 0u);
  EXPECT_EQ(trimmed_row(s, 23), std::u32string(80, U'z'));
  EXPECT_EQ(trimmed_row(s, 0), U"");  // "top" scrolled off
  // The row brought in by scrolling counts as unwritten even though the cursor stands on it.
  EXPECT_FALSE(s.extent(24).used);
}

TEST(TextScreen, ScrollingStaysInsideTheWindow) {
  TextScreen s;
  // Gives each row its own letter, A on row 0 to Y on row 24, so that a moved row can be
  // recognised.
  for (int r = 0; r < 25; ++r) {
    s.cursor_row = static_cast<std::uint64_t>(r);
    s.cursor_col = 0;
    s.write_text(std::string(1, static_cast<char>('A' + r)));
  }
  set_window(s, 4, 8);
  s.cursor_row = 8;
  s.cursor_col = 0;
  s.write_text("\n1\n2");
  EXPECT_EQ(s.cursor_row, 8u);
  EXPECT_EQ(trimmed_row(s, 3), U"D");  // above the window: untouched
  EXPECT_EQ(trimmed_row(s, 4), U"G");  // rows 4..8 moved up twice
  EXPECT_EQ(trimmed_row(s, 6), U"I");
  EXPECT_EQ(trimmed_row(s, 7), U"1");
  EXPECT_EQ(trimmed_row(s, 8), U"2");
  EXPECT_EQ(trimmed_row(s, 9), U"J");  // below the window: untouched
  EXPECT_EQ(trimmed_row(s, 24), U"Y");
}

// From below the window a line feed goes to the window's last row, here 10 to 5. From above it
// moves down one row at a time, 1 to 2 to 3, without jumping into the window.
TEST(TextScreen, CursorOutsideTheWindowMovesByTheNextRowRule) {
  TextScreen below;
  set_window(below, 2, 5);
  below.cursor_row = 10;
  below.write_text("\n");
  EXPECT_EQ(below.cursor_row, 5u);

  TextScreen above;
  set_window(above, 5, 8);
  above.cursor_row = 1;
  above.write_text("\n\n");
  EXPECT_EQ(above.cursor_row, 3u);
}

TEST(TextScreen, CarriageReturnKeepsRowAndExtent) {
  TextScreen s;
  // The return only sets the column to 0. The "J" replaces the "h", and the extent still reaches
  // column 4, so "ello" is rendered too.
  s.write_text("hello\rJ");
  EXPECT_EQ(s.cursor_row, 0u);
  EXPECT_EQ(s.cursor_col, 1u);
  EXPECT_EQ(s.render_text(), "Jello\n");
}

TEST(TextScreen, TabIsShownAsACharacter) {
  TextScreen s;
  // Tabs are not expanded: code 9 sits in column 1 and "b" in column 2, which leaves the cursor at
  // 3.
  s.write_text("a\tb");
  EXPECT_EQ(s.cell(0, 1).ch, 9u);
  EXPECT_EQ(s.cursor_col, 3u);
}

TEST(TextScreen, InvalidUtf8ShowsAsReplacementCharacter) {
  TextScreen s;
  // The literal is split because "b" is a hex digit and would otherwise become part of the escape.
  s.write_text("a\xFF" "b");
  EXPECT_EQ(row_chars(s, 0, 3), U"a\uFFFDb");
}

TEST(TextScreen, WideCharacterTakesTwoCells) {
  TextScreen s;
  s.write_text("a\u4E00b");
  // The first cell carries the character; the second holds a blank with the continuation flag set.
  EXPECT_EQ(s.cell(0, 1), (ScreenCell{0x4E00, 0, 7, 0}));
  EXPECT_EQ(s.cell(0, 2), (ScreenCell{32, 1, 7, 0}));
  EXPECT_EQ(s.cell(0, 3).ch, U'b');
  EXPECT_EQ(s.render_text(), "a\u4E00b\n");
}

TEST(TextScreen, WideCharacterAtTheLastColumnMovesToTheNextRow) {
  TextScreen s;
  s.write_text(std::string(79, '.'));
  // One cell is left and two are needed, so column 79 stays blank, outside the extent that ends at
  // 78, and the character goes to columns 0 and 1 of row 1.
  s.write_text("\u4E00");
  EXPECT_EQ(s.cell(0, 79), (ScreenCell{32, 0, 7, 0}));
  EXPECT_EQ(s.extent(0).last_col, 78u);
  EXPECT_EQ(s.cell(1, 0).ch, 0x4E00u);
  EXPECT_EQ(s.cursor_row, 1u);
  EXPECT_EQ(s.cursor_col, 2u);
}

TEST(TextScreen, OverwritingEitherHalfOfAWideCharacterBlanksTheOther) {
  TextScreen right;
  right.write_text("\u4E00");
  right.cursor_col = 1;
  // Changing the colour first shows that the orphaned half is blanked in the colour of the new
  // write, 4, and not in that of the old character.
  right.fg = 4;
  right.write_text("x");
  EXPECT_EQ(right.cell(0, 0), (ScreenCell{32, 0, 4, 0}));
  EXPECT_EQ(right.cell(0, 1), (ScreenCell{U'x', 0, 4, 0}));

  TextScreen left;
  left.write_text("\u4E00z");
  left.cursor_col = 0;
  left.write_text("x");
  EXPECT_EQ(left.cell(0, 0).ch, U'x');
  EXPECT_EQ(left.cell(0, 1), (ScreenCell{32, 0, 7, 0}));
  EXPECT_EQ(left.cell(0, 2).ch, U'z');
  EXPECT_EQ(left.render_text(), "x z\n");
}

TEST(TextScreen, WideOverWideAtAnOffsetLeavesNoOrphanHalf) {
  TextScreen s;
  s.write_text("\u4E00\u4E01");  // cells 0-1 and 2-3
  s.cursor_col = 1;
  s.write_text("\u4E02");  // covers 1-2: both old characters lose a half
  EXPECT_EQ(s.cell(0, 0), (ScreenCell{32, 0, 7, 0}));
  EXPECT_EQ(s.cell(0, 1).ch, 0x4E02u);
  // Cell 2 was the first half of U+4E01 and becomes the second half of U+4E02, so its flag must
  // change as well as its contents.
  EXPECT_EQ(s.cell(0, 2).continuation, 1);
  EXPECT_EQ(s.cell(0, 3), (ScreenCell{32, 0, 7, 0}));
}

TEST(TextScreen, ThreeCellCharacterIsBlankedWhole) {
  // Overwriting any one of its three cells leaves no part of the character.
  const char* const expected[] = {"x  !\n", " x !\n", "  x!\n"};
  for (std::uint64_t col = 0; col < 3; ++col) {
    TextScreen s;
    s.write_text("\u17D8!");
    EXPECT_EQ(s.cell(0, 2).continuation, 1);
    EXPECT_EQ(s.cell(0, 3).ch, U'!');
    // With column 1, "x" hits a middle cell: the character's first cell lies to the left and its
    // last to the right, and both must become plain blanks, giving " x !".
    s.cursor_col = col;
    s.write_text("x");
    EXPECT_EQ(s.render_text(), expected[col]) << col;
    for (std::uint64_t c = 0; c < 3; ++c) {
      if (c == col) continue;
      EXPECT_EQ(s.cell(0, c), (ScreenCell{32, 0, 7, 0})) << col << " " << c;
    }
  }
}

// The whole observable state of a screen, for comparisons.
void expect_same_screen(const TextScreen& a, const TextScreen& b, const std::string& what) {
  // The form with both end iterators also compares the lengths, so screens of different sizes fail
  // here instead of being read past the end.
  EXPECT_TRUE(std::equal(a.cells().begin(), a.cells().end(), b.cells().begin(), b.cells().end())) << what;
  EXPECT_TRUE(std::equal(a.row_extents().begin(), a.row_extents().end(), b.row_extents().begin(),
                         b.row_extents().end()))
      << what;
  EXPECT_EQ(a.cursor_row, b.cursor_row) << what;
  EXPECT_EQ(a.cursor_col, b.cursor_col) << what;
  EXPECT_EQ(a.dirty, b.dirty) << what;
}

TEST(TextScreen, WriteBlanksEqualsBlanksOneByOne) {
  struct Start {
    const char* name;
    // Rows and columns are zero-based and the window bounds are inclusive; 0 and 24 stand for the
    // untouched full window.
    std::uint64_t row, col, top, bottom;
  };
  const Start starts[] = {
      {"top left", 0, 0, 0, 24},      {"mid row", 3, 37, 0, 24},      {"bottom", 24, 10, 0, 24},
      {"past the edge", 5, 80, 0, 24}, {"window", 6, 5, 4, 9},         {"below the window", 15, 2, 4, 9},
      {"above the window", 1, 70, 4, 9}, {"one-row window", 12, 79, 12, 12},
  };
  // The counts sit around the borders where a bulk write could go wrong: 79 to 81 for one row,
  // 2000 and 2001 for a whole screen, and larger ones that scroll many times and end inside a row,
  // such as 100003, which is 1250 rows and 3 blanks.
  const std::uint64_t counts[] = {0, 1, 2, 42, 79, 80, 81, 160, 2000, 2001, 80 * 51 + 17, 80 * 60 + 79, 100003};
  for (const Start& st : starts) {
    for (std::uint64_t n : counts) {
      TextScreen a;
      a.write_text("\u4E00\u17D8 wide text and a tail\nsecond row\n\u17D8\u17D8\u17D8");
      // Thirty line feeds scroll the screen, and the text rows that remain end in a two-cell
      // character which the blanks may cut in half.
      for (int i = 0; i < 30; ++i) a.write_text("row " + std::to_string(i) + "\u4E01\n");
      // For the full bounds the helper is not called, since it would clear the flag that marks the
      // window as full.
      if (st.top != 0 || st.bottom != 24) set_window(a, st.top, st.bottom);
      a.cursor_row = st.row;
      a.cursor_col = st.col;
      a.fg = 3;
      a.bg = 1;
      // Reset before cloning, so the final comparison shows whether each way of writing sets the
      // flag itself.
      a.dirty = false;
      TextScreen b = a.clone();
      a.write_blanks(n);
      for (std::uint64_t i = 0; i < n; ++i) b.put_char(U' ', true);
      // With no blanks the loop on b never runs and leaves its flag false, so the flag is copied
      // over and not compared for this count.
      if (n == 0) b.dirty = a.dirty;
      expect_same_screen(a, b, std::string(st.name) + " n=" + std::to_string(n));
    }
  }
}

TEST(TextScreen, WriteBlanksOfTheLargestCountEndsAtOnce) {
  TextScreen s;
  s.write_text("A");
  // The count is the largest signed 32-bit value, so a loop over single blanks would run about two
  // thousand million times; whole rows have to be skipped by arithmetic.
  s.write_blanks(2147483647);
  s.write_text("B");
  // 79 blanks end row 0; then 26843544 whole rows and 48 blanks on the bottom row.
  std::string expected;
  // Written blanks count as used, so rows 0 to 23 render as 80 spaces each. The "A" has long
  // scrolled off.
  for (int r = 0; r < 24; ++r) expected += std::string(80, ' ') + "\n";
  expected += std::string(48, ' ') + "B\n";
  EXPECT_EQ(s.render_text(), expected);
  EXPECT_EQ(s.cursor_row, 24u);
  EXPECT_EQ(s.cursor_col, 49u);
}

TEST(TextScreen, WriteClippedNeverWrapsOrScrolls) {
  TextScreen s;
  s.cursor_row = 24;
  s.cursor_col = 76;
  // The letters take columns 76 and 77 and the control character 78. The wide character would need
  // 79 and 80, so writing stops there and "zzz" is not tried in its place.
  s.write_clipped("ab\x01\u4E00zzz");
  // Nothing in this row takes two cells, so index 76 of the string is also column 76.
  EXPECT_EQ(row_chars(s, 24, 80).substr(76), U"ab  ");
  EXPECT_EQ(s.cell(24, 78).ch, U' ');   // the control character became a blank
  EXPECT_EQ(s.cell(24, 79).ch, U' ');   // the wide character did not fit: the rest is dropped
  EXPECT_EQ(s.cursor_row, 24u);
  EXPECT_EQ(s.cursor_col, 79u);
  EXPECT_EQ(trimmed_row(s, 23), U"");
}

TEST(TextScreen, WriteClippedToTheEdgeClampsTheCursor) {
  TextScreen s;
  s.cursor_col = 78;
  s.write_clipped("xy");
  EXPECT_EQ(s.cell(0, 79).ch, U'y');
  // After column 79 the cursor would be at 80; it is held at the last column, where write_text
  // would have wrapped.
  EXPECT_EQ(s.cursor_col, 79u);
  EXPECT_EQ(s.cursor_row, 0u);
}

TEST(TextScreen, BackspaceErasesAndCutsTheExtent) {
  TextScreen s;
  s.backspace();
  EXPECT_EQ(s.cursor_col, 0u);
  s.write_text("ABC");
  s.backspace();
  EXPECT_EQ(s.cursor_col, 2u);
  EXPECT_EQ(s.render_text(), "AB\n");
  s.backspace();
  s.backspace();
  // Erasing the last remaining character returns the row to unused, so it would no longer be
  // rendered.
  EXPECT_FALSE(s.extent(0).used);
  s.backspace();  // column 0: never to the previous row
  EXPECT_EQ(s.cursor_col, 0u);
}

TEST(TextScreen, BackspaceKeepsTextRightOfTheCursorOutOfTheRendering) {
  TextScreen s;
  s.write_text("ABCDE");
  s.cursor_col = 3;
  // The extent is cut at the new cursor position, so it ends at column 1. "D" and "E" remain in
  // their cells but fall outside the rendering.
  s.backspace();  // erases C
  EXPECT_EQ(s.render_text(), "AB\n");
  EXPECT_EQ(s.cell(0, 3).ch, U'D');
}

TEST(TextScreen, BackspaceOverAWideCharacterErasesBothHalves) {
  TextScreen s;
  s.write_text("a\u4E00");
  // The cell left of the cursor is the second half, so the cursor must go back two columns, from 3
  // to 1, to reach the start of the character.
  s.backspace();
  EXPECT_EQ(s.cursor_col, 1u);
  EXPECT_EQ(s.cell(0, 1), (ScreenCell{32, 0, 7, 0}));
  EXPECT_EQ(s.cell(0, 2), (ScreenCell{32, 0, 7, 0}));
  EXPECT_EQ(s.render_text(), "a\n");
}

TEST(TextScreen, BackspaceOverAThreeCellCharacterErasesItWhole) {
  TextScreen s;
  s.write_text("\u17D8");
  s.backspace();
  EXPECT_EQ(s.cursor_col, 0u);
  for (std::uint64_t c = 0; c < 3; ++c) EXPECT_EQ(s.cell(0, c), (ScreenCell{32, 0, 7, 0}));
  EXPECT_EQ(s.render_text(), "");
}

TEST(TextScreen, ClearViewBlanksOnlyTheWindow) {
  TextScreen s;
  for (std::uint64_t r = 0; r < 25; ++r) {
    s.cursor_row = r;
    s.cursor_col = 0;
    s.write_text("x");
  }
  set_window(s, 3, 5);
  // Cleared cells take the current background, 2 here, so cell (4, 0) ends as a blank in 7 on 2.
  s.bg = 2;
  s.dirty = false;
  s.clear_view();
  EXPECT_TRUE(s.dirty);
  EXPECT_EQ(s.cursor_row, 3u);
  EXPECT_EQ(s.cursor_col, 0u);
  EXPECT_EQ(s.cell(4, 0), (ScreenCell{32, 0, 7, 2}));
  EXPECT_FALSE(s.extent(5).used);
  EXPECT_TRUE(s.extent(6).used);
  EXPECT_EQ(s.cell(2, 0).ch, U'x');
}

TEST(TextScreen, ResizeBelowTheMinimumOnlyMarksChanged) {
  TextScreen s;
  s.write_text("keep");
  s.dirty = false;
  // A request under the minimum leaves size and text alone, yet still asks for a redraw through
  // the dirty flag.
  s.resize(40, 10);
  EXPECT_TRUE(s.dirty);
  EXPECT_EQ(s.cols(), 80u);
  EXPECT_EQ(s.rows(), 25u);
  EXPECT_EQ(s.render_text(), "keep\n");
}

TEST(TextScreen, ResizeLargerKeepsContentAndWholeWindow) {
  TextScreen s;
  s.write_text("hello\nworld");
  s.resize(100, 30);
  EXPECT_EQ(s.cols(), 100u);
  EXPECT_EQ(s.rows(), 30u);
  EXPECT_EQ(s.cells().size(), 3000u);
  EXPECT_EQ(s.view_top, 0u);
  // The window was full before, so its last row follows the screen from 24 to 29.
  EXPECT_EQ(s.view_bottom, 29u);
  EXPECT_TRUE(s.view_is_full);
  EXPECT_EQ(s.render_text(), "hello\nworld\n");
  EXPECT_EQ(s.cell(29, 99), (ScreenCell{32, 0, 7, 0}));
}

TEST(TextScreen, ResizeSmallerCutsCellsExtentsCursorAndWindow) {
  TextScreen s;
  s.resize(120, 40);
  s.cursor_row = 35;
  s.cursor_col = 0;
  s.write_text(std::string(110, 'q'));
  set_window(s, 10, 38);
  // The far corner (39, 119) lies outside the next size in both directions and must end at (29,
  // 89). The window's bottom is cut the same way, 38 to 29, while its top stays at 10.
  s.cursor_row = 39;
  s.cursor_col = 119;
  s.resize(90, 30);
  EXPECT_EQ(s.cursor_row, 29u);
  EXPECT_EQ(s.cursor_col, 89u);
  EXPECT_EQ(s.view_top, 10u);
  EXPECT_EQ(s.view_bottom, 29u);
  EXPECT_FALSE(s.view_is_full);
  EXPECT_EQ(s.render_text(), "");  // rows 35 and 36 are gone

  TextScreen t;
  // The first 80 characters fill row 0 up to column 79, so widening to 100 and going back must
  // leave that extent unchanged.
  t.write_text(std::string(85, 'w'));
  t.resize(100, 25);
  t.resize(80, 25);
  EXPECT_EQ(t.extent(0).last_col, 79u);
  t.resize(100, 30);
  // Row 29 does not exist on a 25-row screen, so nothing of the window would remain; it falls back
  // to the full 0 to 24.
  set_window(t, 29, 29);  // beyond the last row of the next size
  t.resize(80, 25);
  EXPECT_TRUE(t.view_is_full);
  EXPECT_EQ(t.view_top, 0u);
  EXPECT_EQ(t.view_bottom, 24u);
}

TEST(TextScreen, ResizeIsBoundedAbove) {
  TextScreen s;
  // Each dimension is capped by itself; the product of the requested numbers would be about 10 to
  // the 18th cells.
  s.resize(std::uint64_t{1} << 40, 1000000);
  EXPECT_EQ(s.cols(), kMaxScreenCols);
  EXPECT_EQ(s.rows(), kMaxScreenRows);
}

TEST(TextScreen, RenderTextWritesEmptyRowsUpToTheLastUsedOne) {
  TextScreen s;
  s.cursor_row = 3;
  s.write_text("abc  ");
  // Unused rows above the last used one give bare line ends, and the two trailing spaces stay
  // because they were written.
  EXPECT_EQ(s.render_text(), "\n\n\nabc  \n");
}

TEST(TextScreen, LocateStepsOffAContinuationCell) {
  TextScreen s;
  s.write_text("\u4E00");
  // Positions here count from 1, so (1, 2) is cell (0, 1), the second half of the wide character,
  // and the cursor moves back to its first. Positions off the screen are refused and leave the
  // cursor alone.
  EXPECT_TRUE(s.locate(1, 2));
  EXPECT_EQ(s.cursor_col, 0u);
  EXPECT_TRUE(s.locate(25, 80));
  EXPECT_EQ(s.cursor_row, 24u);
  EXPECT_EQ(s.cursor_col, 79u);
  EXPECT_FALSE(s.locate(26, 1));
  EXPECT_FALSE(s.locate(1, 0));
  EXPECT_EQ(s.cursor_row, 24u);
}

TEST(TextScreen, CloneIsIndependent) {
  TextScreen s;
  s.write_text("one");
  TextScreen copy = s.clone();
  s.write_text("two");
  s.resize(100, 30);
  EXPECT_EQ(copy.render_text(), "one\n");
  EXPECT_EQ(copy.cols(), 80u);
  EXPECT_EQ(copy.cursor_col, 3u);
}

TEST(TextScreen, PlotBlockClampsColourAndClips) {
  TextScreen s;
  s.bg = 3;
  s.plot_block(0, 0, 0);
  EXPECT_EQ(s.cell(0, 0), (ScreenCell{32, 0, 0, 3}));
  // A cell covers 8 by 8 pixels, so pixel (15, 7) falls in column 1, row 0. Colour 20 is held at
  // 15, while colour 0 above gives a blank instead of a block.
  s.plot_block(15, 7, 20);
  EXPECT_EQ(s.cell(0, 1), (ScreenCell{kFullBlock, 0, 15, 3}));
  EXPECT_EQ(s.extent(0).last_col, 1u);
  // The pixel area is 640 by 200, so these three points are each just outside one edge and change
  // nothing.
  s.plot_block(-1, 0, 4);
  s.plot_block(640, 0, 4);
  s.plot_block(0, 200, 4);
  // The view bounds are inclusive pixels: 16 to 23 is exactly cell column 2, so x = 24 is clipped
  // and x = 16 is drawn.
  s.graphics_view_on = true;
  s.view_x1 = 16;
  s.view_y1 = 0;
  s.view_x2 = 23;
  s.view_y2 = 7;
  s.plot_block(24, 0, 4);
  s.plot_block(16, 0, 4);
  EXPECT_EQ(s.cell(0, 2).ch, kFullBlock);
  EXPECT_EQ(s.cell(0, 3).ch, 32u);
  EXPECT_EQ(s.render_text(), " \u2588\u2588\n");
}

std::uint64_t count_blocks(const TextScreen& s) {
  std::uint64_t n = 0;
  // The comparison adds 0 or 1. Points drawn in colour 0 are blanks and do not count.
  for (const ScreenCell& c : s.cells()) n += c.ch == kFullBlock;
  return n;
}

TEST(TextScreen, FilledBoxFillsTheSampledCells) {
  TextScreen s;
  // Samples 8 pixels apart from 5 are 5 and 13, in cells 0 and 1. Pixel 17 lies in cell 2, which
  // stays empty because the next sample, 21, is past the corner.
  s.draw_line(5, 5, 17, 17, 4, 2);
  EXPECT_EQ(count_blocks(s), 4u);
  for (std::uint64_t r = 0; r < 2; ++r)
    for (std::uint64_t c = 0; c < 2; ++c) EXPECT_EQ(s.cell(r, c), (ScreenCell{kFullBlock, 0, 4, 0}));
  EXPECT_EQ(s.last_x, 17);
  EXPECT_EQ(s.last_y, 17);
}

TEST(TextScreen, BoxOutlineTouchesItsEdgeCells) {
  TextScreen s;
  // Unlike the filled box, the outline reaches the cells of both corners, 5 / 8 = 0 and 17 / 8 =
  // 2, leaving a ring of eight around the empty cell (1, 1).
  s.draw_line(5, 5, 17, 17, 4, 1);
  for (std::uint64_t r = 0; r < 3; ++r)
    for (std::uint64_t c = 0; c < 3; ++c) EXPECT_EQ(s.cell(r, c).ch == kFullBlock, r != 1 || c != 1) << r << c;
  EXPECT_EQ(count_blocks(s), 8u);
}

// The line algorithm exactly as stated: every point, clipping left to plot_block.
void reference_line(TextScreen& s, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, int colour) {
  std::int64_t x = x1, y = y1;
  // dy is kept negative so that one error term serves both axes. The 64-bit type matters because
  // the difference of two 32-bit coordinates may not fit in 32 bits.
  const std::int64_t dx = std::abs(std::int64_t{x2} - x1), dy = -std::abs(std::int64_t{y2} - y1);
  const std::int64_t sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
  std::int64_t error = dx + dy;
  for (;;) {
    s.plot_block(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), colour);
    // Checked after plotting, so a line whose ends coincide still draws its one point.
    if (x == x2 && y == y2) break;
    // Both tests use this saved value, so one round may step on both axes. From (0, 0) to (2, 1)
    // the error starts at 1: e2 = 2 passes both tests and gives (1, 1), then e2 = 4 moves x alone
    // to (2, 1).
    const std::int64_t e2 = 2 * error;
    if (e2 >= dy) {
      error += dy;
      x += sx;
    }
    if (e2 <= dx) {
      error += dx;
      y += sy;
    }
  }
}

TEST(TextScreen, LinesMatchThePlainLineAlgorithm) {
  // The fixed seed repeats the same rounds on each run, so a reported line can be examined again.
  std::mt19937 rng(12345);
  // The range reaches beyond the 640 by 200 area on each side, so many lines need clipping or miss
  // the screen.
  std::uniform_int_distribution<std::int32_t> coord(-300, 900);
  std::uniform_int_distribution<int> small(0, 40);
  for (int round = 0; round < 3000; ++round) {
    TextScreen fast, slow;
    if (round % 3 == 0) {
      for (TextScreen* s : {&fast, &slow}) {
        s->graphics_view_on = true;
        s->view_x1 = 37;
        s->view_y1 = 21;
        s->view_x2 = 333;
        s->view_y2 = 150;
      }
    }
    std::int32_t x1 = coord(rng), y1 = coord(rng), x2 = coord(rng), y2 = coord(rng);
    if (round % 2 == 0) {  // short lines hit the pixel-level details
      // The offsets run from -20 to 20, so these lines span a few cells at most.
      x2 = x1 + small(rng) - 20;
      y2 = y1 + small(rng) - 20;
    }
    fast.draw_line(x1, y1, x2, y2, 9, 0);
    reference_line(slow, x1, y1, x2, y2, 9);
    ASSERT_EQ(fast.render_text(), slow.render_text()) << x1 << "," << y1 << " " << x2 << "," << y2;
    // The rendering carries no colours, so the cells are compared as well.
    for (std::uint64_t i = 0; i < fast.cells().size(); ++i) ASSERT_EQ(fast.cells()[i], slow.cells()[i]);
  }
}

TEST(TextScreen, DrawingWithExtremeCoordinatesEndsAtOnce) {
  // 2147483648 does not fit in a 32-bit int, so the minimum is built by a subtraction.
  constexpr std::int32_t lo = -2147483647 - 1, hi = 2147483647;
  TextScreen line;
  line.draw_line(lo, 0, hi, 0, 1, 0);
  EXPECT_EQ(count_blocks(line), 80u);
  line.draw_line(hi, hi, lo, lo, 1, 0);  // the diagonal through the origin
  EXPECT_EQ(line.cell(3, 3).ch, kFullBlock);

  TextScreen box;
  box.draw_line(lo, lo, hi, hi, 2, 2);
  EXPECT_EQ(count_blocks(box), 2000u);

  TextScreen outline;
  outline.draw_line(lo, lo, hi, hi, 2, 1);
  // The four edges lie far off the screen, so nothing is drawn although the box surrounds it; the
  // end point is recorded all the same.
  EXPECT_EQ(count_blocks(outline), 0u);
  EXPECT_EQ(outline.last_x, hi);
}

}  // namespace
}  // namespace kqruntime
