// The ICU calls of the runtime over scripts and edge characters. ICU is linked with an empty data
// package, so every answer here must come from the tables compiled into its common library; an
// answer that needed data would come back as a failure or as the root of an empty table.
#include <gtest/gtest.h>

#include <string>

#include "kq-runtime/icu_calls.h"
#include "kq-runtime/text_case.h"

namespace kqruntime {
namespace {

struct CaseRow {
  const char* text;
  const char* upper;
  const char* lower;
};

TEST(IcuCalls, CaseMappingOverScripts) {
  const CaseRow rows[] = {
      {"straße", "STRASSE", "straße"},
      {"İstanbul", "İSTANBUL", "i̇stanbul"},  // root locale: İ lowers to i and a combining dot
      {"ΣΙΣΥΦΟΣ", "ΣΙΣΥΦΟΣ", "σισυφος"},     // final sigma at the word's end
      {"ﬁle", "FILE", "ﬁle"},                 // a ligature expands
      {"Привет", "ПРИВЕТ", "привет"},
      {"日本", "日本", "日本"},
      {"ǅ", "Ǆ", "ǆ"},  // title-case digraph
      {"ẞ", "ẞ", "ß"},
      {"𐐀𐐨", "𐐀𐐀", "𐐨𐐨"},  // outside the basic plane
      {"եւ", "ԵՒ", "եւ"},
      {"a\xff" "b", "A\xff" "B", "a\xff" "b"},  // an ill-formed byte stays
  };
  for (const CaseRow& r : rows) {
    EXPECT_EQ(text_to_upper(r.text), r.upper) << r.text;
    EXPECT_EQ(text_to_lower(r.text), r.lower) << r.text;
  }
}

struct PropertyRow {
  UChar32 c;
  int east_asian_width;
  bool white_space;
  int char_type;
  bool alphabetic;
};

TEST(IcuCalls, CharacterPropertiesOverScripts) {
  const PropertyRow rows[] = {
      {0x41, U_EA_NARROW, false, U_UPPERCASE_LETTER, true},
      {0xE9, U_EA_AMBIGUOUS, false, U_LOWERCASE_LETTER, true},
      {0x300, U_EA_AMBIGUOUS, false, U_NON_SPACING_MARK, false},
      {0x3000, U_EA_FULLWIDTH, true, U_SPACE_SEPARATOR, false},
      {0x85, U_EA_NEUTRAL, true, U_CONTROL_CHAR, false},
      {0xA0, U_EA_NEUTRAL, true, U_SPACE_SEPARATOR, false},
      {0x200B, U_EA_NEUTRAL, false, U_FORMAT_CHAR, false},
      {0x2028, U_EA_NEUTRAL, true, U_LINE_SEPARATOR, false},
      {0x4E00, U_EA_WIDE, false, U_OTHER_LETTER, true},
      {0xAC00, U_EA_WIDE, false, U_OTHER_LETTER, true},
      {0x1100, U_EA_WIDE, false, U_OTHER_LETTER, true},
      {0xFF21, U_EA_FULLWIDTH, false, U_UPPERCASE_LETTER, true},
      {0xFF61, U_EA_HALFWIDTH, false, U_OTHER_PUNCTUATION, false},
      {0x20A9, U_EA_HALFWIDTH, false, U_CURRENCY_SYMBOL, false},
      {0x1F600, U_EA_WIDE, false, U_OTHER_SYMBOL, false},
      {0x0E01, U_EA_NEUTRAL, false, U_OTHER_LETTER, true},
      {0x05D0, U_EA_NEUTRAL, false, U_OTHER_LETTER, true},
      {0xE000, U_EA_AMBIGUOUS, false, U_PRIVATE_USE_CHAR, false},
      {0xD800, U_EA_NEUTRAL, false, U_SURROGATE, false},
      {0x10FFFF, U_EA_NEUTRAL, false, U_UNASSIGNED, false},
  };
  for (const PropertyRow& r : rows) {
    EXPECT_EQ(icu::int_property_value(r.c, UCHAR_EAST_ASIAN_WIDTH), r.east_asian_width) << std::hex << r.c;
    EXPECT_EQ(icu::is_white_space(r.c), r.white_space) << std::hex << r.c;
    EXPECT_EQ(icu::char_type(r.c), r.char_type) << std::hex << r.c;
    EXPECT_EQ(icu::has_binary_property(r.c, UCHAR_ALPHABETIC), r.alphabetic) << std::hex << r.c;
  }
}

// The UTF-16 path of the forms layer's name order: ill-formed bytes become U+FFFD, and the upper
// case takes a locale name, which must not need locale data.
TEST(IcuCalls, Utf16UpperCaseRoundTrip) {
  const std::string text = "ﬁßı\xc3";
  UChar wide[32];
  int32_t wide_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu::str_from_utf8(wide, 32, &wide_length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                     &status);
  ASSERT_TRUE(U_SUCCESS(status));
  UChar upper[32];
  for (const char* locale : {"", "tr", "de_DE"}) {
    status = U_ZERO_ERROR;
    const int32_t n = icu::str_to_upper(upper, 32, wide, wide_length, locale, &status);
    ASSERT_TRUE(U_SUCCESS(status)) << locale;
    char out[64];
    int32_t out_length = 0;
    icu::str_to_utf8(out, 64, &out_length, upper, n, 0xFFFD, nullptr, &status);
    ASSERT_TRUE(U_SUCCESS(status)) << locale;
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(out_length)), "FISSI\xef\xbf\xbd") << locale;
  }
}

}  // namespace
}  // namespace kqruntime
