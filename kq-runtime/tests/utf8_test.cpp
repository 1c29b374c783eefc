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

// The well-formedness check with its ASCII steps against decoding every sequence, on ASCII runs
// of every length with valid and ill-formed sequences (stray, truncated, overlong, surrogate,
// above U+10FFFF) at every place across the steps.
TEST(Utf8, WellFormedAgreesWithDecodingEverySequence) {
  const auto decodes = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
      if (next_scalar_or_error(s, i) < 0) return false;
    return true;
  };
  const std::string pieces[] = {"\xC3\xA9", "\xF0\x9F\x98\x80", "\x80", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80",
                                "\xF4\x90\x80\x80", "\xFF"};
  int ill_formed = 0;
  for (std::size_t before = 0; before < 70; ++before) {
    for (const std::string& piece : pieces) {
      for (std::size_t after : {0, 1, 7, 8, 31, 40}) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, 'b');
        ASSERT_EQ(is_well_formed_utf8(text), decodes(text)) << before << " " << after;
        ill_formed += !decodes(text);
      }
    }
    ASSERT_TRUE(is_well_formed_utf8(std::string(before, 'x')));
  }
  EXPECT_GT(ill_formed, 0);
  EXPECT_FALSE(is_well_formed_utf8(std::string(100, 'a') + "\xE2\x82"));  // truncated at the very end
}

TEST(Utf8, PrefixBytes) {
  const std::string t = "a\xC3\xA9" "b";
  EXPECT_EQ(char_prefix_bytes(t, 0), 0u);
  EXPECT_EQ(char_prefix_bytes(t, 2), 3u);
  EXPECT_EQ(char_prefix_bytes(t, 9), 4u);
}

}  // namespace
}  // namespace kqruntime
