// The text screen as a renderer frame.
#include "kq-runtime/icu_calls.h"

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
    switch (kqruntime::icu::char_type(static_cast<UChar32>(ch))) {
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

namespace {

// Row `row` of the screen into the frame, as much of it as fits in `cols`.
void draw_row(const TextScreen& screen, CellRenderer& r, std::uint64_t row, std::uint64_t cols) {
  for (std::uint64_t col = 0; col < cols; ++col) {
    const ScreenCell& c = screen.cell(row, col);
    const std::uint32_t fg = kCgaPalette[c.fg & 15], bg = kCgaPalette[c.bg & 15];
    RenderCell& out = r.cell(row, col);
    if (c.continuation != 0) {
      // Covered by its wide character, or left over from one that was overwritten.
      if (!out.covered) out = RenderCell{U' ', 0, fg, bg, false, false, false};
      continue;
    }
    if (c.ch >= 0xA0 && kqruntime::char_cells(c.ch) == 2) {
      if (col + 1 < cols && screen.cell(row, col + 1).continuation != 0) r.put_wide(row, col, c.ch, fg, bg);
      else out = RenderCell{U' ', 0, fg, bg, false, false, false};
    } else {
      // A character of three cells shows in its first one: terminals give it one column.
      set_narrow(out, c.ch, fg, bg);
    }
  }
}

bool too_small(const CellRenderer& r) {
  return r.cols() < kqruntime::kMinScreenCols || r.rows() < kqruntime::kMinScreenRows;
}

// The cursor's cell inverted, when the cursor is visible and inside the drawn part.
void draw_cursor(const TextScreen& screen, CellRenderer& r, std::uint64_t rows, std::uint64_t cols) {
  if (!screen.cursor_visible || screen.cursor_row >= rows || screen.cursor_col >= cols) return;
  std::uint64_t col = screen.cursor_col;
  while (col > 0 && r.cell(screen.cursor_row, col).covered) --col;
  r.cell(screen.cursor_row, col).reverse = true;
}

}  // namespace

void draw_screen_frame(const TextScreen& screen, CellRenderer& r) {
  if (too_small(r)) {
    draw_too_small(r);
    return;
  }
  const std::uint64_t rows = std::min(r.rows(), screen.rows());
  const std::uint64_t cols = std::min(r.cols(), screen.cols());
  for (std::uint64_t row = 0; row < rows; ++row) draw_row(screen, r, row, cols);
  draw_cursor(screen, r, rows, cols);
}

void ScreenPresenter::present(const TextScreen& screen, std::uint64_t cols, std::uint64_t rows, std::string& out) {
  // The same screen on the same terminal: nothing to send. The interpreter presents at least every
  // 1024th statement, changed or not; a screen that is not marked changed since this presenter
  // drew it is as it was then (every change of a TextScreen marks it).
  const bool same_terminal = remembered_ && cols == renderer_.cols() && rows == renderer_.rows() && renderer_.keeps_rows();
  if (same_terminal && &screen == last_.screen && !screen.dirty) return;
  if (same_terminal && screen.cols() == last_.cols && screen.rows() == last_.rows &&
      screen.cursor_visible == last_.cursor_visible && screen.cursor_row == last_.cursor_row &&
      screen.cursor_col == last_.cursor_col &&
      std::equal(screen.cells().begin(), screen.cells().end(), last_.cells.begin())) {
    last_.screen = &screen;
    return;
  }
  renderer_.begin_frame(cols, rows);
  const bool same_layout = remembered_ && renderer_.keeps_rows() && !too_small(renderer_) &&
                           screen.cols() == last_.cols && screen.rows() == last_.rows;
  if (!same_layout) {
    draw_screen_frame(screen, renderer_);
  } else {
    // Rows whose cells are as last time and that hold neither the old nor the new cursor are the
    // last frame's rows.
    const std::uint64_t shown_rows = std::min(rows, screen.rows());
    const std::uint64_t shown_cols = std::min(cols, screen.cols());
    const bool cursor_same = screen.cursor_visible == last_.cursor_visible && screen.cursor_row == last_.cursor_row &&
                             screen.cursor_col == last_.cursor_col;
    const std::size_t width = static_cast<std::size_t>(screen.cols());
    for (std::uint64_t row = 0; row < shown_rows; ++row) {
      const bool cursor_row = !cursor_same && (row == screen.cursor_row || row == last_.cursor_row);
      const ScreenCell* now = screen.cells().data() + row * width;
      if (!cursor_row && std::equal(now, now + width, last_.cells.data() + row * width)) renderer_.keep_row(row);
      else draw_row(screen, renderer_, row, shown_cols);
    }
    for (std::uint64_t row = shown_rows; row < rows; ++row) renderer_.keep_row(row);
    draw_cursor(screen, renderer_, shown_rows, shown_cols);
  }
  renderer_.end_frame(out);
  last_.screen = &screen;
  last_.cells.assign(screen.cells().begin(), screen.cells().end());
  last_.cols = screen.cols();
  last_.rows = screen.rows();
  last_.cursor_row = screen.cursor_row;
  last_.cursor_col = screen.cursor_col;
  last_.cursor_visible = screen.cursor_visible;
  remembered_ = true;
}

}  // namespace kqrunner
