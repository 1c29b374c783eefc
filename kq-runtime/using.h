// The PRINT USING engine: a format text and a list of values to the output text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kq-base/result.h"
#include "kq-runtime/errors.h"
#include "kq-runtime/value.h"

namespace kqruntime {

using kqbase::Err;
using kqbase::Result;

// One element of a parsed format.
struct UsingItem {
  enum class Kind : std::uint8_t { Literal, Numeric, Text };
  enum class TextForm : std::uint8_t { FirstChar = 0, FixedWidth = 1, Whole = 2 };

  Kind kind = Kind::Literal;
  std::string literal;  // Literal: the text copied to the output

  // Numeric: positions before the point (a $$, ** or **$ prefix included), "#" after it.
  std::uint32_t digits_before = 0;
  std::uint32_t digits_after = 0;  // at most 65535; further "#" are consumed and ignored
  bool point = false;
  bool comma = false;
  bool leading_plus = false;
  bool trailing_plus = false;
  bool trailing_minus = false;
  bool dollar = false;
  bool asterisk = false;
  bool exponent = false;

  // Text: "!" first character, "\ \" fixed width (both backslashes counted), "&" whole text.
  TextForm form = TextForm::FirstChar;
  std::uint32_t width = 0;
};

// The items of a format text, in order; every text parses.
std::vector<UsingItem> parse_using_format(std::string_view format);

// The whole output of one PRINT USING: fields take the values in turn, the item list starting over
// while values remain. Error 5 for values with a format without fields, 13 for a value of the wrong
// kind for its field; nothing is returned then.
Result<std::string, RuntimeError> print_using(std::string_view format, std::span<const Value> args,
                                              std::string_view currency);

}  // namespace kqruntime
