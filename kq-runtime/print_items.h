// The texts of PRINT items, the comma, TAB and SPC moves, WRITE lines, the number-to-text built-in and
// the currency texts. Pure: the PRINT built-ins write what these return to the print channel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kq-base/result.h"
#include "kq-runtime/errors.h"
#include "kq-runtime/value.h"

namespace kqruntime {

using kqbase::Err;
using kqbase::Result;

// A Str as it is; any other value in the PRINT form (two blanks for a non-numeric value).
std::string print_item_text(const Value& value);

// Blanks that take the column to the start of the next 14-column zone (a whole zone at a zone start).
std::uint64_t print_comma_blanks(std::uint64_t column);

// What TAB(n) writes: an optional line feed first, then blanks. `width` is the channel's line width,
// 0 for a channel without one (file, printer). On a channel with a width a target at or beyond it
// is taken modulo the width, so the move always ends at the target column.
struct TabMove {
  bool line_feed = false;
  std::uint64_t blanks = 0;
  friend bool operator==(const TabMove&, const TabMove&) = default;
};
TabMove print_tab_move(std::uint64_t column, std::uint64_t width, std::int32_t n);

// Blanks written by SPC(n): none for n <= 0.
std::uint64_t print_spc_blanks(std::int32_t n);

// One WRITE line: the items joined by ",", texts in double quotes with inner quotes doubled, numbers
// without blanks, an empty item for any other value; then one line feed.
std::string write_items_line(std::span<const Value> items);

// The number-to-text built-in: no argument "0"; one the bare number text (empty for a non-number);
// two or more the PRINT USING of the second (a Str, else error 13) over the first alone.
Result<std::string, RuntimeError> number_to_text(std::span<const Value> args, std::string_view currency);

// The currency text selected by a country code: 33 "F", 39 "L", 44 "£", 49 "DM", 81 "¥", else "$".
std::string_view currency_text_for_code(std::int32_t code);

}  // namespace kqruntime
