// The cell-grid renderer: a frame of styled cells drawn by difference against the frame before.
//
// Output, all of it escape sequences of the VT/xterm family: CSI row;col H to move, CSI ... m with
// 38;2;r;g;b and 48;2;r;g;b for the 24-bit colours and 7 / 27 for reverse video, then the cell's
// text in UTF-8. A frame of another size than the last (or the first frame) begins with CSI 0 m,
// CSI H, CSI 2 J and writes every cell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kqrunner {

struct RenderCell {
  char32_t symbol = U' ';
  char32_t mark = 0;            // a combining mark drawn on the symbol, or 0
  std::uint32_t fg = 0xAAAAAA;  // 0xRRGGBB
  std::uint32_t bg = 0x000000;
  bool reverse = false;
  bool wide = false;     // the symbol takes this cell and the next
  bool covered = false;  // the right half of the wide symbol to the left; never written itself

  friend bool operator==(const RenderCell&, const RenderCell&) = default;
};

class CellRenderer {
 public:
  // Starts a frame of cols x rows blank cells.
  void begin_frame(std::uint64_t cols, std::uint64_t rows);
  std::uint64_t cols() const { return cols_; }
  std::uint64_t rows() const { return rows_; }
  // row < rows(), col < cols().
  RenderCell& cell(std::uint64_t row, std::uint64_t col) { return next_[row * cols_ + col]; }
  // A symbol of two cells at (row, col); col + 1 < cols(). The cell to its right is covered.
  void put_wide(std::uint64_t row, std::uint64_t col, char32_t symbol, std::uint32_t fg, std::uint32_t bg);
  // The row is the last frame's row, unchanged: it is neither drawn nor compared. Only for a frame
  // of the last frame's size, while the last frame is valid (keeps_rows()).
  void keep_row(std::uint64_t row) { kept_[row] = true; }
  bool keeps_rows() const { return last_valid_ && cols_ == last_cols_ && rows_ == last_rows_; }
  // Appends the bytes that turn the last frame into this one to out; this frame becomes the last.
  void end_frame(std::string& out);
  // A cell of the last frame ended.
  const RenderCell& drawn(std::uint64_t row, std::uint64_t col) const { return last_[row * last_cols_ + col]; }
  // The terminal's contents and pen are unknown (someone else wrote to it): the next frame clears
  // the terminal and writes every cell.
  void invalidate() { last_valid_ = false; }
  // The terminal lost its contents: appends the bytes that clear it and draw the last frame again
  // whole.
  void redraw(std::string& out);

 private:
  void write_cell(std::uint64_t row, std::uint64_t col, const RenderCell& c, std::string& out);

  std::vector<RenderCell> next_, last_;
  std::vector<bool> kept_;
  std::uint64_t cols_ = 0, rows_ = 0;
  std::uint64_t last_cols_ = 0, last_rows_ = 0;
  bool last_valid_ = false;
  // The terminal's cursor and pen as the bytes sent so far leave them, while known.
  bool cursor_known_ = false;
  std::uint64_t cursor_row_ = 0, cursor_col_ = 0;
  bool pen_known_ = false;
  std::uint32_t pen_fg_ = 0, pen_bg_ = 0;
  bool pen_reverse_ = false;
};

}  // namespace kqrunner
