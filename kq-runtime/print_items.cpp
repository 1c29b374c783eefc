/*
 * Works out the texts and column moves of printed output from values and column numbers alone.
 * Number layout is left to the format and USING code, while strings are taken as they are or
 * quoted here. Nothing is remembered between calls, so the caller passes the current zero-based
 * column each time.
 */
#include "kq-runtime/print_items.h"

#include "kq-runtime/format.h"
#include "kq-runtime/using.h"

namespace kqruntime {

std::string print_item_text(const Value& value) {
  if (value.is(Value::Kind::Str)) return value.as_str().to_text();
  return format_number_for_print(value);
}

// Never 0: column 13 gives 1, column 14 gives 14.
std::uint64_t print_comma_blanks(std::uint64_t column) { return 14 - column % 14; }

TabMove print_tab_move(std::uint64_t column, std::uint64_t width, std::int32_t n) {
  // TAB counts columns from 1. Testing n before the cast keeps zero and negative values from
  // becoming huge targets.
  std::uint64_t target = n > 1 ? static_cast<std::uint64_t>(n) - 1 : 0;
  // Blanks wrap at the width, so a target there or beyond could never be reached.
  if (width > 0 && target >= width) target %= width;
  TabMove move;
  // A target already passed is reached on the next line: column 20 with n = 11 gives a line feed
  // and 10 blanks. Resetting column also keeps the unsigned subtraction below from wrapping.
  if (column > target) {
    move.line_feed = true;
    column = 0;
  }
  move.blanks = target - column;
  return move;
}

std::uint64_t print_spc_blanks(std::int32_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

std::string write_items_line(std::span<const Value> items) {
  std::string line;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) line += ',';
    const Value& v = items[k];
    if (v.is(Value::Kind::Str)) {
      line += '"';
      for (char c : v.as_str().view()) {
        if (c == '"') line += '"';
        line += c;
      }
      line += '"';
    } else {
      line += format_number(v);  // the PRINT form without its blanks
    }
  }
  line += '\n';
  return line;
}

Result<std::string, RuntimeError> number_to_text(std::span<const Value> args, std::string_view currency) {
  if (args.empty()) return format_number(Value::i2(0));
  if (args.size() == 1) return format_number(args[0]);  // the PRINT form without its blanks
  if (!args[1].is(Value::Kind::Str)) return Err(RuntimeError{err::TypeMismatch});
  return print_using(args[1].as_str().view(), args.first(1), currency);
}

std::string_view currency_text_for_code(std::int32_t code) {
  switch (code) {
    case 33: return "F";
    case 39: return "L";
    case 44: return "£";
    case 49: return "DM";
    case 81: return "¥";
    default: return "$";
  }
}

}  // namespace kqruntime
