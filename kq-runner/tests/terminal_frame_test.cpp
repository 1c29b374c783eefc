// The text screen as terminal output: frame contents and the renderer's difference bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kq-runner/cell_renderer.h"
#include "kq-runner/terminal_host.h"

namespace kqrunner {
namespace {

using kqruntime::TextScreen;

std::string frame_row(CellRenderer& r, std::uint64_t row) {
  std::u32string text;
  for (std::uint64_t c = 0; c < r.cols(); ++c)
    if (!r.drawn(row, c).covered) text += r.drawn(row, c).symbol;
  std::string out;
  for (char32_t ch : text) {
    if (ch < 0x80) out += static_cast<char>(ch);
    else out += "?";
  }
  return out;
}

std::string frame_of(const TextScreen& screen, std::uint64_t cols, std::uint64_t rows, CellRenderer& r) {
  r.begin_frame(cols, rows);
  draw_screen_frame(screen, r);
  std::string out;
  r.end_frame(out);
  return out;
}

TEST(TerminalFrame, BelowEightyByTwentyFiveOnlyTheBoxShows) {
  TextScreen screen;
  screen.write_text("program text");
  CellRenderer r;
  frame_of(screen, 79, 40, r);
  EXPECT_EQ(r.drawn(0, 0).symbol, U'┌');
  EXPECT_EQ(r.drawn(0, 78).symbol, U'┐');
  EXPECT_EQ(r.drawn(39, 0).symbol, U'└');
  EXPECT_EQ(r.drawn(39, 78).symbol, U'┘');
  EXPECT_EQ(r.drawn(5, 0).symbol, U'│');
  EXPECT_EQ(r.drawn(0, 40).symbol, U'─');
  EXPECT_NE(frame_row(r, 20).find(std::string(kTerminalTooSmall)), std::string::npos);
  for (std::uint64_t row = 1; row < 39; ++row)
    EXPECT_EQ(frame_row(r, row).find("program"), std::string::npos);
  // Narrower than the text: cut inside the border; tiny frames do not fail.
  frame_of(screen, 12, 3, r);
  EXPECT_EQ(frame_row(r, 1), "?Terminal z?");  // the border shows as ? here
  frame_of(screen, 1, 1, r);
  frame_of(screen, 0, 0, r);
}

TEST(TerminalFrame, ScreenInTheTopLeftCornerInCgaColoursWithTheCursorInverted) {
  TextScreen screen;
  screen.fg = 14;
  screen.bg = 1;
  screen.write_text("A");
  screen.cursor_row = 24;
  screen.cursor_col = 79;
  CellRenderer r;
  frame_of(screen, 120, 40, r);
  EXPECT_EQ(r.drawn(0, 0).symbol, U'A');
  EXPECT_EQ(r.drawn(0, 0).fg, 0xFFFF55u);
  EXPECT_EQ(r.drawn(0, 0).bg, 0x0000AAu);
  EXPECT_EQ(r.drawn(0, 1).fg, 0xAAAAAAu);  // a blank cell of the start colours, 7 on 0
  EXPECT_EQ(r.drawn(0, 1).bg, 0x000000u);
  EXPECT_TRUE(r.drawn(24, 79).reverse);
  EXPECT_FALSE(r.drawn(24, 78).reverse);
  // Beyond the screen the frame stays blank.
  EXPECT_EQ(frame_row(r, 30), std::string(120, ' '));
  screen.cursor_visible = false;
  frame_of(screen, 120, 40, r);
  EXPECT_FALSE(r.drawn(24, 79).reverse);
}

TEST(TerminalFrame, WideCharactersCoverTheirContinuationCells) {
  TextScreen screen;
  screen.cursor_col = 78;
  screen.write_text("\xe4\xb8\xad");  // U+4E2D, two cells
  CellRenderer r;
  frame_of(screen, 80, 25, r);
  EXPECT_EQ(r.drawn(0, 78).symbol, U'\u4E2D');
  EXPECT_TRUE(r.drawn(0, 78).wide);
  EXPECT_TRUE(r.drawn(0, 79).covered);
  // A frame that cuts the wide character shows a blank there.
  screen.resize(100, 25);
  screen.cursor_row = 1;
  screen.cursor_col = 79;
  screen.write_text("\xe4\xb8\xad");
  frame_of(screen, 80, 25, r);
  EXPECT_EQ(r.drawn(1, 79).symbol, U' ');
  EXPECT_FALSE(r.drawn(1, 79).wide);
  // Control characters never reach the terminal: they show as the PC's glyphs.
  screen.cursor_row = 2;
  screen.cursor_col = 0;
  screen.put_char(U'\x03', true);
  screen.put_char(U'\x7f', true);
  screen.put_char(U'\x00', true);
  frame_of(screen, 80, 25, r);
  EXPECT_EQ(r.drawn(2, 0).symbol, U'\u2665');
  EXPECT_EQ(r.drawn(2, 1).symbol, U'\u2302');
  EXPECT_EQ(r.drawn(2, 2).symbol, U' ');
}

TEST(CellRenderer, OnlyChangedCellsAreSent) {
  TextScreen screen;
  CellRenderer r;
  const std::string first = frame_of(screen, 80, 25, r);
  EXPECT_EQ(first.rfind("\x1b[0m\x1b[H\x1b[2J", 0), 0u);
  EXPECT_GT(first.size(), 80u * 25u);
  // Nothing changed: nothing is sent.
  EXPECT_EQ(frame_of(screen, 80, 25, r), "");
  // One cell in the current pen's colours: a move and the character.
  screen.cursor_visible = false;
  frame_of(screen, 80, 25, r);
  screen.cursor_row = 12;
  screen.cursor_col = 40;
  screen.write_text("x");
  EXPECT_EQ(frame_of(screen, 80, 25, r), "\x1b[13;41Hx");
  // One cell in other colours: the move, one SGR with both colours, the character.
  screen.fg = 15;
  screen.bg = 4;
  screen.cursor_col = 41;
  screen.write_text("y");
  const std::string one = frame_of(screen, 80, 25, r);
  EXPECT_EQ(one, "\x1b[13;42H\x1b[38;2;255;255;255;48;2;170;0;0my");
  EXPECT_LT(one.size(), 64u);
  // Neighbouring changed cells need no second move; unchanged colours no second SGR.
  screen.cursor_col = 42;
  screen.write_text("ab");
  EXPECT_EQ(frame_of(screen, 80, 25, r), "\x1b[13;43Hab");
  // After invalidate (a shell command wrote to the terminal) the whole frame is sent again.
  r.invalidate();
  EXPECT_EQ(frame_of(screen, 80, 25, r).rfind("\x1b[0m\x1b[H\x1b[2J", 0), 0u);
  // A new size is a full redraw too.
  EXPECT_GT(frame_of(screen, 100, 30, r).size(), 80u * 25u);
}

TEST(CellRenderer, CursorIsAddressedAfterEveryNonAsciiCell) {
  TextScreen screen;
  CellRenderer r;
  screen.cursor_visible = false;
  frame_of(screen, 80, 25, r);
  screen.write_text("\xc3\xa9z\xe4\xb8\xadq");  // é z 中 q
  EXPECT_EQ(frame_of(screen, 80, 25, r), "\x1b[1;1H\xc3\xa9\x1b[1;2Hz\xe4\xb8\xad\x1b[1;5Hq");
}

TEST(ScreenPresenter, ReusedRowsGiveTheFrameOfAFullDraw) {
  std::mt19937 rng(7);
  TextScreen screen;
  ScreenPresenter presenter;
  std::string out;
  const char* texts[] = {"a", "xyz", "\xe4\xb8\xad", "\xc3\xa9", "\x01"};
  for (int round = 0; round < 400; ++round) {
    switch (rng() % 4) {
      case 0:
        screen.cursor_visible = !screen.cursor_visible;
        screen.dirty = true;  // as every writer of the screen's fields does
        break;
      case 1: screen.locate(rng() % 25 + 1, rng() % 80 + 1); break;
      default:
        screen.fg = static_cast<std::uint8_t>(rng() % 16);
        screen.write_text(texts[rng() % std::size(texts)]);
        break;
    }
    out.clear();
    presenter.present(screen, 80, 25, out);
    // Presented as the interpreter does: the changed mark is cleared, and some presents find
    // nothing changed.
    screen.dirty = false;
    if (round % 3 == 0) presenter.present(screen, 80, 25, out);
    CellRenderer full;
    full.begin_frame(80, 25);
    draw_screen_frame(screen, full);
    std::string ignored;
    full.end_frame(ignored);
    for (std::uint64_t r = 0; r < 25; ++r)
      for (std::uint64_t c = 0; c < 80; ++c)
        ASSERT_EQ(presenter.renderer().drawn(r, c), full.drawn(r, c)) << "round " << round << " at " << r << "," << c;
  }
}

}  // namespace
}  // namespace kqrunner
