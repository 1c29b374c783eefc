// The function-key texts of KEY n and the soft-key line on the bottom row of the screen.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kqruntime {

class TextScreen;

inline constexpr std::size_t kSoftKeyCount = 12;   // KEY 1 to 10, KEY 30 (F11), KEY 31 (F12)
inline constexpr std::size_t kSoftKeyLength = 15;  // characters kept of a KEY n text
inline constexpr std::size_t kSoftKeyShown = 6;    // characters of each text on the line

struct SoftKeys {
  std::array<std::string, kSoftKeyCount> texts;
  // The soft-key line shows on the bottom row; the text window ends above it.
  bool line_on = false;
};

// For KEY 1 to 10: the number, the first six characters of its text and a blank; the whole cut or
// padded with blanks to cols characters.
std::string softkey_line_text(const SoftKeys& keys, std::uint64_t cols);

// Writes the soft-key line (or, with blank, cols blanks) on the bottom row in the current colours
// without wrapping or scrolling, then puts the cursor back where it was: above the bottom row when
// keep_above, and never on the continuation cell of a wide character.
void draw_softkey_line(TextScreen& screen, const SoftKeys& keys, bool blank, bool keep_above);

}  // namespace kqruntime
