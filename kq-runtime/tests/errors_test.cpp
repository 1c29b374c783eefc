/*
 * Pins the text that error_message gives for a 16-bit code and how a RuntimeError prints. Sampled
 * codes check exact wording and the common fallback, while a count over the whole range notices a
 * text gained or lost elsewhere.
 */
#include "kq-runtime/errors.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kqruntime {
namespace {

TEST(ErrorMessage, KnownCodes) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {1, "NEXT without FOR"},
      {9, "Subscript out of range"},
      {53, "File not found"},
      {69, "Communication-buffer overflow"},
      {74, "Can't rename with different drive"},
      {76, "Path not found"},
      {88, "ISAM - Database inconsistent"},
      {345, "Reached limit: cannot create any more controls for this form"},
      {400, "Form already displayed; can't show form modally"},
      {423, "Property or control not found"},
      {480, "Can't create AutoRedraw image"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(error_message(code), text) << code;
}

TEST(ErrorMessage, CodesWithoutTextAreUnprintable) {
  // 0 and 65535 are the ends of the range, and 479 and 481 sit on both sides of 480, which has a
  // text.
  for (std::uint16_t code : {0, 15, 21, 60, 77, 90, 259, 261, 479, 481, 32767, 65535})
    EXPECT_EQ(error_message(code), "Unprintable error") << code;
}

TEST(ErrorMessage, ExactlyOneHundredAndOneTexts) {
  int with_text = 0;
  // The counter is wider than the code: a 16-bit one would wrap from 65535 to 0 and the loop would
  // not end.
  for (unsigned code = 0; code <= 0xFFFF; ++code)
    if (error_message(static_cast<std::uint16_t>(code)) != "Unprintable error") ++with_text;
  EXPECT_EQ(with_text, 101);
}

TEST(RuntimeErrorText, IsTheMessageAlone) {
  std::ostringstream out;
  out << RuntimeError{9};
  EXPECT_EQ(out.str(), "Subscript out of range");
  EXPECT_EQ(RuntimeError{9}.to_string(), "Subscript out of range");
}

}  // namespace
}  // namespace kqruntime
