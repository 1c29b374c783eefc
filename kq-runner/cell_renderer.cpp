/*
 * Collects a frame in next_ and, when it ends, sends only the cells that differ from last_, the
 * frame on the terminal. A frame runs from begin_frame through cell, put_wide and keep_row to
 * end_frame, which swaps the two buffers. write_cell tracks the terminal's cursor and pen, so
 * moves and colours are sent only when they change.
 */
#include "kq-runner/cell_renderer.h"

#include <algorithm>
#include <charconv>

namespace kqrunner {
namespace {

void append_number(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_rgb(std::string& out, std::uint32_t rgb) {
  append_number(out, (rgb >> 16) & 0xFF);
  out += ';';
  append_number(out, (rgb >> 8) & 0xFF);
  out += ';';
  append_number(out, rgb & 0xFF);
}

// For example U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

void CellRenderer::begin_frame(std::uint64_t cols, std::uint64_t rows) {
  cols_ = cols;
  rows_ = rows;
  // This also resets the flags of each cell, such as covered. last_ stays as it is, since
  // end_frame compares against it.
  next_.assign(cols * rows, RenderCell{});
  kept_.assign(rows, false);
}

void CellRenderer::put_wide(std::uint64_t row, std::uint64_t col, char32_t symbol, std::uint32_t fg,
                            std::uint32_t bg) {
  RenderCell& lead = cell(row, col);
  lead = RenderCell{symbol, 0, fg, bg, false, true, false};
  cell(row, col + 1) = RenderCell{U' ', 0, fg, bg, false, false, true};
}

void CellRenderer::write_cell(std::uint64_t row, std::uint64_t col, const RenderCell& c, std::string& out) {
  // A run of neighbouring ASCII cells needs a move only before its first cell. Positions are
  // 0-based here and 1-based on the wire.
  if (!cursor_known_ || cursor_row_ != row || cursor_col_ != col) {
    out += "\x1b[";
    append_number(out, row + 1);
    out += ';';
    append_number(out, col + 1);
    out += 'H';
  }
  if (!pen_known_ || pen_fg_ != c.fg || pen_bg_ != c.bg || pen_reverse_ != c.reverse) {
    out += "\x1b[";
    // At least one attribute differs here, so the list is never empty; an empty one would reset
    // the pen. A change of foreground alone to 0xFF0000 sends 38;2;255;0;0.
    bool first = true;
    const auto sep = [&]() {
      if (!first) out += ';';
      first = false;
    };
    if (!pen_known_ || pen_reverse_ != c.reverse) {
      sep();
      out += c.reverse ? "7" : "27";
    }
    if (!pen_known_ || pen_fg_ != c.fg) {
      sep();
      out += "38;2;";
      append_rgb(out, c.fg);
    }
    if (!pen_known_ || pen_bg_ != c.bg) {
      sep();
      out += "48;2;";
      append_rgb(out, c.bg);
    }
    out += 'm';
    pen_known_ = true;
    pen_fg_ = c.fg;
    pen_bg_ = c.bg;
    pen_reverse_ = c.reverse;
  }
  append_utf8(out, c.symbol);
  if (c.mark != 0) append_utf8(out, c.mark);
  // Where the terminal puts its cursor after anything but ASCII depends on its own width tables:
  // the next cell is then addressed explicitly.
  cursor_known_ = c.symbol < 0x80 && c.mark == 0 && col + 1 < cols_;
  cursor_row_ = row;
  cursor_col_ = col + 1;
}

void CellRenderer::end_frame(std::string& out) {
  const bool full = !last_valid_ || last_cols_ != cols_ || last_rows_ != rows_;
  // The cursor is addressed anew in every frame: whatever else reached the terminal between two
  // frames (a bell, a diagnostic) may have moved it.
  cursor_known_ = false;
  if (full) {
    // The pen is reset before the clear, since many terminals erase with the current background
    // colour. The terminal's default colours match no known RGB value, so the pen counts as
    // unknown afterwards.
    out += "\x1b[0m\x1b[H\x1b[2J";
    pen_known_ = false;
    cursor_known_ = true;
    cursor_row_ = 0;
    cursor_col_ = 0;
  }
  for (std::uint64_t r = 0; r < rows_; ++r) {
    // begin_frame left this row blank, so the old cells are copied in; otherwise the swap below
    // would record blanks for a row still on screen.
    if (kept_[r] && !full) {
      std::copy_n(last_.begin() + static_cast<std::ptrdiff_t>(r * cols_), cols_,
                  next_.begin() + static_cast<std::ptrdiff_t>(r * cols_));
      continue;
    }
    for (std::uint64_t c = 0; c < cols_; ++c) {
      const std::size_t i = r * cols_ + c;
      const RenderCell& cell = next_[i];
      if (cell.covered) continue;
      // The flags take part in the comparison: a blank that replaces the right half of a wide
      // symbol differs in covered and is written.
      if (!full && cell == last_[i]) continue;
      write_cell(r, c, cell, out);
    }
  }
  last_.swap(next_);
  last_cols_ = cols_;
  last_rows_ = rows_;
  last_valid_ = true;
}

void CellRenderer::redraw(std::string& out) {
  // Replaces any frame begun but not ended. Marking the last frame invalid forces end_frame down
  // its full path, which makes it valid again.
  cols_ = last_cols_;
  rows_ = last_rows_;
  next_ = last_;
  kept_.assign(rows_, false);
  last_valid_ = false;
  end_frame(out);
}

}  // namespace kqrunner
