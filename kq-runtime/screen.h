// The text screen: a grid of character cells with cursor, text window, colours and a changed flag.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kqruntime {

// One cell. A wide character of w cells is its character followed, on the same row, by w - 1
// continuation cells {32, 1, fg, bg}.
struct ScreenCell {
  std::uint32_t ch = 32;
  std::uint8_t continuation = 0;
  std::uint8_t fg = 7;  // 0..15
  std::uint8_t bg = 0;  // 0..7

  friend bool operator==(const ScreenCell&, const ScreenCell&) = default;
};
static_assert(sizeof(ScreenCell) == 8);

// The rightmost column written on a row since it was last cleared; last_col means nothing while
// !used.
struct RowExtent {
  bool used = false;
  std::uint64_t last_col = 0;

  friend bool operator==(const RowExtent&, const RowExtent&) = default;
};

inline constexpr std::uint64_t kMinScreenCols = 80;
inline constexpr std::uint64_t kMinScreenRows = 25;
// Upper bounds of a size request, so that no request (a WIDTH statement, a resize event) can ask
// for more memory than any terminal needs.
inline constexpr std::uint64_t kMaxScreenCols = 2048;
inline constexpr std::uint64_t kMaxScreenRows = 2048;
inline constexpr std::uint32_t kFullBlock = 0x2588;

// Cells a character takes: 1 below U+00A0; from there its display width (East Asian wide and
// fullwidth 2, U+17D8 3), a width of 0 counting as 1.
std::uint64_t char_cells(char32_t c);

// The character screen of one run. The grid (cells, extents, size) changes only through the
// operations below, which keep cells() at rows() x cols() and extents at rows(). The public fields
// are set directly by the screen statements and the forms layer; they must keep
// cursor_row < rows(), cursor_col <= cols(), view_top <= view_bottom < rows(), fg <= 15, bg <= 7.
// No operation fails or blocks; none allocates except resize, clone and render_text.
class TextScreen {
 public:
  // The start state of a run: 80 x 25 blanks in 7 on 0, cursor (0, 0), whole-screen window.
  TextScreen();
  TextScreen(TextScreen&&) noexcept = default;
  TextScreen& operator=(TextScreen&&) noexcept = default;
  // Copies only through clone(), so that no copy happens by accident.
  TextScreen(const TextScreen&) = delete;
  TextScreen& operator=(const TextScreen&) = delete;

  TextScreen clone() const;

  std::uint64_t cols() const { return cols_; }
  std::uint64_t rows() const { return rows_; }
  // row < rows(), col < cols().
  const ScreenCell& cell(std::uint64_t row, std::uint64_t col) const { return cells_[row * cols_ + col]; }
  std::span<const ScreenCell> cells() const { return cells_; }
  const RowExtent& extent(std::uint64_t row) const { return extents_[row]; }
  std::span<const RowExtent> row_extents() const { return extents_; }

  // UTF-8 text at the cursor: LF goes to column 0 of the next row, CR to column 0, everything
  // else through put_char with wrapping. Invalid UTF-8 shows as U+FFFD.
  void write_text(std::string_view text);
  // One character at the cursor in the current colours.
  void put_char(char32_t c, bool wrap);
  // n blanks at the cursor, as n calls of put_char(' ', true) leave the screen, in time bounded by
  // the screen's size rather than by n.
  void write_blanks(std::uint64_t n);
  void scroll_view_up();
  // Text on the cursor row without wrapping or scrolling; what does not fit is dropped.
  void write_clipped(std::string_view text);
  void backspace();
  // Pixels, 8 x 8 per cell. Mode 1 box outline, 2 filled box, any other a line. The end points may
  // lie beyond 32 bits (a relative LINE's sum; |x|, |y| < 2^62); the last point keeps them
  // saturated to 32 bits. Only points that can land on the screen are visited.
  void draw_line(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, std::int32_t colour,
                 std::uint8_t mode);
  void plot_block(std::int32_t x, std::int32_t y, std::int32_t colour);
  void clear_view();
  // Never below 80 x 25 nor above the maximum; keeps what overlaps.
  void resize(std::uint64_t cols, std::uint64_t rows);
  // 1-based; false (cursor unchanged) when outside the screen. Steps left off a continuation cell.
  bool locate(std::uint64_t row, std::uint64_t col);
  // Rows up to the last used one, each up to its extent, each followed by LF.
  std::string render_text() const;

  std::uint64_t cursor_row = 0;
  std::uint64_t cursor_col = 0;  // may equal cols() after a write that does not wrap
  std::uint64_t view_top = 0;
  std::uint64_t view_bottom = kMinScreenRows - 1;
  bool graphics_view_on = false;
  std::int32_t view_x1 = 0;
  std::int32_t view_y1 = 0;
  std::int32_t view_x2 = 0;
  std::int32_t view_y2 = 0;
  std::int32_t last_x = 0;
  std::int32_t last_y = 0;
  bool cursor_visible = true;
  bool view_is_full = true;
  bool dirty = true;
  std::uint8_t fg = 7;
  std::uint8_t bg = 0;

 private:
  struct CloneTag {};
  TextScreen(CloneTag, const TextScreen& other);

  ScreenCell blank() const { return {32, 0, fg, bg}; }
  void next_row();
  // A blank from column 0 to the row's end at the cursor row, then the wrap to the next row.
  void blank_whole_row();
  void mark_used(std::uint64_t row, std::uint64_t last_col);
  void blank_wide_left_of(std::uint64_t index, std::uint64_t row_start);
  void blank_continuations_from(std::uint64_t index, std::uint64_t row_end);
  void draw_span_h(std::int64_t x1, std::int64_t x2, std::int64_t y, std::int32_t colour);
  void draw_span_v(std::int64_t x, std::int64_t y1, std::int64_t y2, std::int32_t colour);
  void draw_segment(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, std::int32_t colour);
  void fill_box(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, std::int32_t colour);

  std::vector<ScreenCell> cells_;
  std::vector<RowExtent> extents_;
  std::uint64_t cols_ = kMinScreenCols;
  std::uint64_t rows_ = kMinScreenRows;
};

}  // namespace kqruntime
