// The text screen as a renderer frame.
#include <unicode/uchar.h>

#include <algorithm>

#include "kq-runner/terminal_host.h"

namespace kqrunner {

const std::array<std::uint32_t, 16> kCgaPalette = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

namespace {

using kqruntime::ScreenCell;
using kqruntime::TextScreen;

// The control characters shown as the PC's glyphs for them, so that no cell ever sends a control
// byte to the terminal.
constexpr std::array<char32_t, 32> kControlGlyphs = {
    U' ',      U'\u263A', U'\u263B', U'\u2665', U'\u2666', U'\u2663', U'\u2660', U'\u2022',
    U'\u25D8', U'\u25CB', U'\u25D9', U'\u2642', U'\u2640', U'\u266A', U'\u266B', U'\u263C',
    U'\u25BA', U'\u25C4', U'\u2195', U'\u203C', U'\u00B6', U'\u00A7', U'\u25AC', U'\u21A8',
    U'\u2191', U'\u2193', U'\u2192', U'\u2190', U'\u221F', U'\u2194', U'\u25B2', U'\u25BC',
};

// A narrow cell for character ch: its symbol, and a combining mark drawn on a blank.
void set_narrow(RenderCell& cell, char32_t ch, std::uint32_t fg, std::uint32_t bg) {
  cell = RenderCell{U' ', 0, fg, bg, false, false, false};
  if (ch < 0x20) {
    cell.symbol = kControlGlyphs[ch];
  } else if (ch == 0x7F) {
    cell.symbol = U'\u2302';
  } else if (ch < 0x7F) {
    cell.symbol = ch;
  } else if (ch >= 0xA0 && ch <= 0x10FFFF) {
    switch (u_charType(static_cast<UChar32>(ch))) {
      case U_NON_SPACING_MARK:
      case U_ENCLOSING_MARK: cell.mark = ch; break;
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
      case U_SURROGATE: break;
      default: cell.symbol = ch; break;
    }
  }
}

void draw_too_small(CellRenderer& r) {
  const std::uint64_t cols = r.cols(), rows = r.rows();
  if (cols == 0 || rows == 0) return;
  for (std::uint64_t c = 0; c < cols; ++c) {
    r.cell(0, c).symbol = U'─';
    r.cell(rows - 1, c).symbol = U'─';
  }
  for (std::uint64_t row = 0; row < rows; ++row) {
    r.cell(row, 0).symbol = U'│';
    r.cell(row, cols - 1).symbol = U'│';
  }
  r.cell(0, 0).symbol = U'┌';
  r.cell(0, cols - 1).symbol = U'┐';
  r.cell(rows - 1, 0).symbol = U'└';
  r.cell(rows - 1, cols - 1).symbol = U'┘';
  if (cols <= 2 || rows <= 2) return;
  const std::uint64_t inner = cols - 2;
  const std::uint64_t shown = std::min<std::uint64_t>(inner, kTerminalTooSmall.size());
  const std::uint64_t start = 1 + (inner - shown) / 2;
  for (std::uint64_t i = 0; i < shown; ++i)
    r.cell(rows / 2, start + i).symbol = static_cast<unsigned char>(kTerminalTooSmall[i]);
}

}  // namespace

void draw_screen_frame(const TextScreen& screen, CellRenderer& r) {
  if (r.cols() < kqruntime::kMinScreenCols || r.rows() < kqruntime::kMinScreenRows) {
    draw_too_small(r);
    return;
  }
  const std::uint64_t rows = std::min(r.rows(), screen.rows());
  const std::uint64_t cols = std::min(r.cols(), screen.cols());
  for (std::uint64_t row = 0; row < rows; ++row) {
    for (std::uint64_t col = 0; col < cols; ++col) {
      const ScreenCell& c = screen.cell(row, col);
      const std::uint32_t fg = kCgaPalette[c.fg & 15], bg = kCgaPalette[c.bg & 15];
      RenderCell& out = r.cell(row, col);
      if (c.continuation != 0) {
        // Covered by its wide character, or left over from one that was overwritten.
        if (!out.covered) out = RenderCell{U' ', 0, fg, bg, false, false, false};
        continue;
      }
      const std::uint64_t w = kqruntime::char_cells(c.ch);
      if (w == 2) {
        if (col + 1 < cols && screen.cell(row, col + 1).continuation != 0) r.put_wide(row, col, c.ch, fg, bg);
        else out = RenderCell{U' ', 0, fg, bg, false, false, false};
      } else {
        // A character of three cells shows in its first one: terminals give it one column.
        set_narrow(out, c.ch, fg, bg);
      }
    }
  }
  if (screen.cursor_visible && screen.cursor_row < rows && screen.cursor_col < cols) {
    std::uint64_t col = screen.cursor_col;
    while (col > 0 && r.cell(screen.cursor_row, col).covered) --col;
    r.cell(screen.cursor_row, col).reverse = true;
  }
}

}  // namespace kqrunner
