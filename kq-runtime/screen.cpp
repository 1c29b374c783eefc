#include "kq-runtime/screen.h"

#include "kq-runtime/icu_calls.h"
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kq-base/fatal.h"

namespace kqruntime {
namespace {

constexpr std::int64_t kCellPixels = 8;

// The next scalar value of UTF-8 text at i, advancing i; ill-formed bytes read as U+FFFD.
char32_t next_char(const std::uint8_t* s, std::size_t& i, std::size_t length) {
  UChar32 c;
  U8_NEXT(s, i, length, c);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  char buf[U8_MAX_LENGTH];
  std::size_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, n);
}

// floor(num / den) for den > 0.
std::int64_t floor_div(__int128 num, __int128 den) {
  __int128 q = num / den;
  if ((num % den != 0) && (num < 0)) --q;
  return static_cast<std::int64_t>(q);
}

std::int64_t ceil_div(__int128 num, __int128 den) { return -floor_div(-num, den); }

}  // namespace

std::uint64_t char_cells(char32_t c) {
  // No character before U+1100 is wide or fullwidth, so Latin, Greek or Cyrillic text never
  // loads ICU.
  if (c < 0x1100) return 1;
  if (c == 0x17D8) return 3;
  const auto width = icu::int_property_value(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  return (width == U_EA_WIDE || width == U_EA_FULLWIDTH) ? 2 : 1;
}

TextScreen::TextScreen()
    : cells_(kMinScreenCols * kMinScreenRows, ScreenCell{32, 0, 7, 0}), extents_(kMinScreenRows) {}

TextScreen::TextScreen(CloneTag, const TextScreen& other)
    : cursor_row(other.cursor_row),
      cursor_col(other.cursor_col),
      view_top(other.view_top),
      view_bottom(other.view_bottom),
      graphics_view_on(other.graphics_view_on),
      view_x1(other.view_x1),
      view_y1(other.view_y1),
      view_x2(other.view_x2),
      view_y2(other.view_y2),
      last_x(other.last_x),
      last_y(other.last_y),
      cursor_visible(other.cursor_visible),
      view_is_full(other.view_is_full),
      dirty(other.dirty),
      fg(other.fg),
      bg(other.bg),
      cells_(other.cells_),
      extents_(other.extents_),
      cols_(other.cols_),
      rows_(other.rows_) {}

TextScreen TextScreen::clone() const { return TextScreen(CloneTag{}, *this); }

void TextScreen::next_row() {
  if (cursor_row < view_bottom) {
    ++cursor_row;
  } else {
    scroll_view_up();
    cursor_row = view_bottom;
  }
}

void TextScreen::mark_used(std::uint64_t row, std::uint64_t last_col) {
  RowExtent& e = extents_[row];
  e.last_col = e.used ? std::max(e.last_col, last_col) : last_col;
  e.used = true;
}

// Blanks the wide character whose continuation cell is at index, back to its first cell.
void TextScreen::blank_wide_left_of(std::uint64_t index, std::uint64_t row_start) {
  std::uint64_t j = index;
  while (j > row_start) {
    --j;
    const bool was_continuation = cells_[j].continuation != 0;
    cells_[j] = blank();
    if (!was_continuation) break;
  }
}

// Blanks the run of continuation cells that starts at index.
void TextScreen::blank_continuations_from(std::uint64_t index, std::uint64_t row_end) {
  for (std::uint64_t j = index; j < row_end && cells_[j].continuation != 0; ++j) cells_[j] = blank();
}

void TextScreen::put_char(char32_t c, bool wrap) {
  const std::uint64_t w = char_cells(c);
  if (cursor_col + w > cols_) {
    cursor_col = 0;
    next_row();
  }
  KQ_CHECK(cursor_row < rows_, "TextScreen: Cursorzeile außerhalb des Bildschirms");
  const std::uint64_t row_start = cursor_row * cols_;
  const std::uint64_t row_end = row_start + cols_;
  const std::uint64_t i = row_start + cursor_col;
  if (cursor_col > 0 && cells_[i].continuation != 0) blank_wide_left_of(i, row_start);
  if (cursor_col + w < cols_) blank_continuations_from(i + w, row_end);
  cells_[i] = ScreenCell{static_cast<std::uint32_t>(c), 0, fg, bg};
  for (std::uint64_t k = 1; k < w; ++k) cells_[i + k] = ScreenCell{32, 1, fg, bg};
  mark_used(cursor_row, cursor_col + w - 1);
  cursor_col += w;
  dirty = true;
  if (wrap && cursor_col >= cols_) {
    cursor_col = 0;
    next_row();
  }
}

void TextScreen::blank_whole_row() {
  // Every cell of the row is written, so no part of a wide character is left to blank.
  std::fill_n(cells_.data() + cursor_row * cols_, cols_, blank());
  mark_used(cursor_row, cols_ - 1);
  cursor_col = 0;
  next_row();
}

void TextScreen::write_blanks(std::uint64_t n) {
  if (n == 0) return;
  dirty = true;
  // The rest of the cursor row, one by one (a wide character may need blanking at its start).
  if (cursor_col >= cols_) {
    cursor_col = 0;
    next_row();
  }
  const std::uint64_t first = std::min(n, cols_ - cursor_col);
  for (std::uint64_t i = 0; i < first; ++i) put_char(U' ', true);
  n -= first;
  // Whole rows. Once the cursor has reached the window's bottom row and every row of the window
  // has been rewritten by a scroll, one more whole row (written, wrapped, scrolled up) leaves
  // cells, extents and cursor as they were: the rows beyond that make no difference.
  std::uint64_t rows = n / cols_;
  n %= cols_;
  const std::uint64_t settled = rows_ + (view_bottom - view_top + 1) + 1;
  if (rows > settled) rows = settled;
  for (std::uint64_t r = 0; r < rows; ++r) blank_whole_row();
  for (std::uint64_t i = 0; i < n; ++i) put_char(U' ', true);
}

void TextScreen::write_text(std::string_view text) {
  dirty = true;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_char(s, i, text.size());
    if (c == U'\n') {
      cursor_col = 0;
      next_row();
    } else if (c == U'\r') {
      cursor_col = 0;
    } else {
      put_char(c, true);
    }
  }
}

void TextScreen::scroll_view_up() {
  KQ_CHECK(view_top <= view_bottom && view_bottom < rows_, "TextScreen: Textfenster außerhalb des Bildschirms");
  dirty = true;
  ScreenCell* base = cells_.data();
  std::memmove(base + view_top * cols_, base + (view_top + 1) * cols_,
               (view_bottom - view_top) * cols_ * sizeof(ScreenCell));
  std::fill_n(base + view_bottom * cols_, cols_, blank());
  std::move(extents_.begin() + static_cast<std::ptrdiff_t>(view_top + 1),
            extents_.begin() + static_cast<std::ptrdiff_t>(view_bottom + 1),
            extents_.begin() + static_cast<std::ptrdiff_t>(view_top));
  extents_[view_bottom] = RowExtent{};
}

void TextScreen::clear_view() {
  KQ_CHECK(view_top <= view_bottom && view_bottom < rows_, "TextScreen: Textfenster außerhalb des Bildschirms");
  dirty = true;
  std::fill_n(cells_.data() + view_top * cols_, (view_bottom - view_top + 1) * cols_, blank());
  for (std::uint64_t r = view_top; r <= view_bottom; ++r) extents_[r] = RowExtent{};
  cursor_row = view_top;
  cursor_col = 0;
}

void TextScreen::write_clipped(std::string_view text) {
  dirty = true;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_char(s, i, text.size());
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
    if (cursor_col + char_cells(c) > cols_) break;
    put_char(c, false);
  }
  cursor_col = std::min(cursor_col, cols_ - 1);
}

void TextScreen::backspace() {
  if (cursor_col == 0) return;
  KQ_CHECK(cursor_row < rows_ && cursor_col <= cols_, "TextScreen: Cursor außerhalb des Bildschirms");
  const std::uint64_t row_start = cursor_row * cols_;
  --cursor_col;
  // Onto the first cell of a wide character, blanking its continuation cells on the way.
  while (cursor_col > 0 && cells_[row_start + cursor_col].continuation != 0) {
    cells_[row_start + cursor_col] = blank();
    --cursor_col;
  }
  cells_[row_start + cursor_col] = blank();
  RowExtent& e = extents_[cursor_row];
  if (cursor_col == 0) {
    e.used = false;
  } else {
    e.last_col = (e.used && e.last_col < cursor_col - 1) ? e.last_col : cursor_col - 1;
    e.used = true;
  }
  dirty = true;
}

void TextScreen::plot_block(std::int32_t x, std::int32_t y, std::int32_t colour) {
  if (x < 0 || y < 0) return;
  if (graphics_view_on && (x < view_x1 || x > view_x2 || y < view_y1 || y > view_y2)) return;
  const auto col = static_cast<std::uint64_t>(x) / kCellPixels;
  const auto row = static_cast<std::uint64_t>(y) / kCellPixels;
  if (col >= cols_ || row >= rows_) return;
  cells_[row * cols_ + col] = ScreenCell{colour != 0 ? kFullBlock : 32u, 0,
                                         static_cast<std::uint8_t>(std::clamp(colour, 0, 15)), bg};
  mark_used(row, col);
  dirty = true;
}

// The drawing routines below visit only the points that can land on the screen and inside the
// graphics view; the points they skip are the ones plot_block would ignore, so the cells set are
// those of the plain loops over every point.

void TextScreen::draw_segment(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2,
                              std::int32_t colour) {
  std::int64_t lo_x = 0, hi_x = static_cast<std::int64_t>(cols_) * kCellPixels - 1;
  std::int64_t lo_y = 0, hi_y = static_cast<std::int64_t>(rows_) * kCellPixels - 1;
  if (graphics_view_on) {
    lo_x = std::max<std::int64_t>(lo_x, view_x1);
    hi_x = std::min<std::int64_t>(hi_x, view_x2);
    lo_y = std::max<std::int64_t>(lo_y, view_y1);
    hi_y = std::min<std::int64_t>(hi_y, view_y2);
  }
  if (lo_x > hi_x || lo_y > hi_y) return;

  // The integer line from (x1, y1) to (x2, y2) with dx = |x2 - x1|, dy = -|y2 - y1| and
  // error = dx + dy visits, along its major axis of length L (minor length S), the point
  // n = 0..L with minor offset floor((2Sn + L) / 2L). Ties (dx = |dy|) step both axes.
  const std::int64_t a = std::abs(x2 - x1);
  const std::int64_t b = std::abs(y2 - y1);
  const std::int64_t sx = x1 <= x2 ? 1 : -1;
  const std::int64_t sy = y1 <= y2 ? 1 : -1;
  const bool x_major = a >= b;
  const std::int64_t major_len = x_major ? a : b;
  const std::int64_t minor_len = x_major ? b : a;
  const std::int64_t major0 = x_major ? x1 : y1;
  const std::int64_t minor0 = x_major ? y1 : x1;
  const std::int64_t major_step = x_major ? sx : sy;
  const std::int64_t minor_step = x_major ? sy : sx;
  const std::int64_t major_lo = x_major ? lo_x : lo_y, major_hi = x_major ? hi_x : hi_y;
  const std::int64_t minor_lo = x_major ? lo_y : lo_x, minor_hi = x_major ? hi_y : hi_x;

  // Steps n whose major coordinate major0 + major_step * n lies in [major_lo, major_hi].
  std::int64_t n_from, n_to;
  if (major_step > 0) {
    n_from = major_lo - major0;
    n_to = major_hi - major0;
  } else {
    n_from = major0 - major_hi;
    n_to = major0 - major_lo;
  }
  n_from = std::max<std::int64_t>(n_from, 0);
  n_to = std::min(n_to, major_len);
  for (std::int64_t n = n_from; n <= n_to; ++n) {
    const std::int64_t offset =
        major_len == 0 ? 0 : floor_div(static_cast<__int128>(2) * minor_len * n + major_len,
                                       static_cast<__int128>(2) * major_len);
    const std::int64_t minor = minor0 + minor_step * offset;
    if (minor < minor_lo || minor > minor_hi) continue;
    const std::int64_t major = major0 + major_step * n;
    const std::int64_t x = x_major ? major : minor;
    const std::int64_t y = x_major ? minor : major;
    plot_block(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), colour);
  }
}

void TextScreen::fill_box(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, std::int32_t colour) {
  const std::int64_t min_x = std::min(x1, x2), max_x = std::max(x1, x2);
  const std::int64_t min_y = std::min(y1, y2), max_y = std::max(y1, y2);
  std::int64_t lo_x = 0, hi_x = static_cast<std::int64_t>(cols_) * kCellPixels - 1;
  std::int64_t lo_y = 0, hi_y = static_cast<std::int64_t>(rows_) * kCellPixels - 1;
  if (graphics_view_on) {
    lo_x = std::max<std::int64_t>(lo_x, view_x1);
    hi_x = std::min<std::int64_t>(hi_x, view_x2);
    lo_y = std::max<std::int64_t>(lo_y, view_y1);
    hi_y = std::min<std::int64_t>(hi_y, view_y2);
  }
  // Samples min + 8k up to max; only those inside [lo, hi] can be plotted.
  const std::int64_t ky_from = std::max<std::int64_t>(0, ceil_div(lo_y - min_y, kCellPixels));
  const std::int64_t kx_from = std::max<std::int64_t>(0, ceil_div(lo_x - min_x, kCellPixels));
  const std::int64_t y_to = std::min(max_y, hi_y), x_to = std::min(max_x, hi_x);
  for (std::int64_t y = min_y + kCellPixels * ky_from; y <= y_to; y += kCellPixels)
    for (std::int64_t x = min_x + kCellPixels * kx_from; x <= x_to; x += kCellPixels)
      plot_block(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), colour);
}

void TextScreen::draw_line(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, std::int32_t colour,
                           std::uint8_t mode) {
  if (mode == 1) {
    draw_segment(x1, y1, x2, y1, colour);
    draw_segment(x2, y1, x2, y2, colour);
    draw_segment(x2, y2, x1, y2, colour);
    draw_segment(x1, y2, x1, y1, colour);
  } else if (mode == 2) {
    fill_box(x1, y1, x2, y2, colour);
  } else {
    draw_segment(x1, y1, x2, y2, colour);
  }
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  last_x = static_cast<std::int32_t>(std::clamp(x2, lo, hi));
  last_y = static_cast<std::int32_t>(std::clamp(y2, lo, hi));
}

void TextScreen::resize(std::uint64_t cols, std::uint64_t rows) {
  dirty = true;
  cols = std::clamp(cols, kMinScreenCols, kMaxScreenCols);
  rows = std::clamp(rows, kMinScreenRows, kMaxScreenRows);
  if (cols == cols_ && rows == rows_) return;
  std::vector<ScreenCell> cells(cols * rows, blank());
  std::vector<RowExtent> extents(rows);
  const std::uint64_t keep_rows = std::min(rows, rows_);
  const std::uint64_t keep_cols = std::min(cols, cols_);
  for (std::uint64_t r = 0; r < keep_rows; ++r) {
    std::copy_n(cells_.data() + r * cols_, keep_cols, cells.data() + r * cols);
    extents[r] = extents_[r];
    extents[r].last_col = std::min(extents[r].last_col, cols - 1);
  }
  cells_ = std::move(cells);
  extents_ = std::move(extents);
  cols_ = cols;
  rows_ = rows;
  cursor_row = std::min(cursor_row, rows_ - 1);
  cursor_col = std::min(cursor_col, cols_ - 1);
  if (view_is_full || view_top >= rows_) {
    view_top = 0;
    view_bottom = rows_ - 1;
    view_is_full = true;
  } else {
    view_bottom = std::min(view_bottom, rows_ - 1);
  }
}

bool TextScreen::locate(std::uint64_t row, std::uint64_t col) {
  if (row < 1 || row > rows_ || col < 1 || col > cols_) return false;
  cursor_row = row - 1;
  cursor_col = col - 1;
  if (col > 1 && cells_[cursor_row * cols_ + cursor_col].continuation != 0) --cursor_col;
  dirty = true;
  return true;
}

std::string TextScreen::render_text() const {
  std::uint64_t count = 0;
  for (std::uint64_t r = rows_; r > 0; --r) {
    if (extents_[r - 1].used) {
      count = r;
      break;
    }
  }
  std::string out;
  for (std::uint64_t r = 0; r < count; ++r) {
    const RowExtent& e = extents_[r];
    if (e.used) {
      const ScreenCell* row = cells_.data() + r * cols_;
      const std::uint64_t end = std::min(e.last_col + 1, cols_);
      for (std::uint64_t c = 0; c < end; ++c)
        if (row[c].continuation == 0) append_utf8(out, row[c].ch);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace kqruntime
