/*
 * Builds the soft-key line and paints it by borrowing the screen's own cursor, which is saved,
 * moved to the bottom row and put back after the write. Lengths are counted in characters, not
 * bytes.
 */
#include "kq-runtime/softkeys.h"

#include <algorithm>

#include "kq-runtime/screen.h"
#include "kq-runtime/utf8.h"

namespace kqruntime {

std::string softkey_line_text(const SoftKeys& keys, std::uint64_t cols) {
  std::string line;
  for (std::size_t k = 0; k < 10; ++k) {
    const std::string& text = keys.texts[k];
    line += std::to_string(k + 1);
    line.append(text, 0, char_prefix_bytes(text, kSoftKeyShown));
    line += ' ';
  }
  const std::size_t chars = count_chars(line);
  // Ten texts of six or more characters make 9 * 8 + 9 = 81 characters, so 80 columns lose the
  // last blank.
  if (chars > cols) line.resize(char_prefix_bytes(line, cols));
  else line.append(cols - chars, ' ');
  return line;
}

void draw_softkey_line(TextScreen& screen, const SoftKeys& keys, bool blank, bool keep_above) {
  const std::uint64_t row = screen.cursor_row, col = screen.cursor_col;
  screen.cursor_row = screen.rows() - 1;
  screen.cursor_col = 0;
  screen.write_clipped(blank ? std::string(screen.cols(), ' ') : softkey_line_text(keys, screen.cols()));
  screen.cursor_row = keep_above ? std::min(row, screen.rows() - 2) : row;
  screen.cursor_col = col;
  // The cursor may stand at cols(), where there is no cell to read.
  if (col > 0 && col < screen.cols() && screen.cell(screen.cursor_row, col).continuation != 0) --screen.cursor_col;
  screen.dirty = true;
}

}  // namespace kqruntime
