#include "kq-runtime/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kqruntime {
namespace {

// The count of 32 and 8 bytes a step against a plain per-character count, over every length and
// position across the steps, and over a long text.
TEST(Utf8, CountsScalarValuesAtEveryLengthAndPosition) {
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (int seed = 0; seed < 4; ++seed) {
    std::string text;
    std::size_t chars = 0;
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(count_chars(text), chars) << seed << " " << i;
      text += pieces[(i * 7 + seed) % 4];
      ++chars;
    }
  }
  EXPECT_EQ(count_chars(""), 0u);
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += pieces[i % 4];
  EXPECT_EQ(count_chars(long_text), 3000u);
  EXPECT_EQ(count_chars(std::string(70000, '\x80')), 0u);
}

TEST(Utf8, PrefixBytes) {
  const std::string t = "a\xC3\xA9" "b";
  EXPECT_EQ(char_prefix_bytes(t, 0), 0u);
  EXPECT_EQ(char_prefix_bytes(t, 2), 3u);
  EXPECT_EQ(char_prefix_bytes(t, 9), 4u);
}

}  // namespace
}  // namespace kqruntime
