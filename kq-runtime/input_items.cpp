/*
 * Splits input into items and converts their text to values. A keyboard line is cut by
 * split_input_line into views of the line, while read_file_item builds one item at a time in the
 * channel's own buffer, with after_comma carrying state from one call to the next. Either kind of
 * text can then go to convert_input_item, which trims it and, for numeric targets, parses it with
 * parse_input_number before the range conversion.
 */
#include "kq-runtime/input_items.h"

#include <cmath>
#include <cstdlib>

#include "kq-runtime/memory_limits.h"
#include "kq-runtime/numconv.h"
#include "kq-runtime/utf8.h"

namespace kqruntime {
namespace {

// The largest item buffer, 65536 bytes, that is kept for reuse between items.
constexpr std::size_t kKeptItemBytes = 64 * 1024;

bool is_white_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is folded, so the second argument must already be in lower case.
bool equal_ascii_lower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_white_space(next_scalar(text, next))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Steps back over UTF-8 continuation bytes to the start of the last character. The decode
    // below must end exactly at end, or the bytes are left alone. For "x" and U+00A0 (3 bytes)
    // back goes from 2 to 1, and end becomes 1.
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    std::size_t probe = back;
    if (!is_white_space(next_scalar(text, probe)) || probe != end) break;
    end = back;
  }
  return text.substr(start, end - start);
}

std::string replace_d_exponent(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == 'D' || c == 'd') c = 'E';
  return out;
}

std::optional<double> parse_input_number(std::string_view text) {
  if (text.empty()) return 0.0;
  std::string s = replace_d_exponent(text);
  for (char& c : s)
    if (c == 'e') c = 'E';
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  // These words contain neither D nor E, so the replacements above cannot have altered them.
  if (equal_ascii_lower(body, "inf") || equal_ascii_lower(body, "infinity") || equal_ascii_lower(body, "nan")) {
    const bool negative = s[0] == '-';
    if (equal_ascii_lower(body, "nan")) return negative ? -std::nan("") : std::nan("");
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  std::size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together: "5." and ".5" pass, while "." and a lone
  // sign are refused.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && body[i] == 'E') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  // strtod would stop quietly at the first character it cannot use and would also accept
  // hexadecimal, so the whole text must have matched the decimal form first.
  if (i != body.size()) return std::nullopt;
  // strtod rounds correctly, gives an infinity beyond the range and 0 below it.
  return std::strtod(s.c_str(), nullptr);
}

std::optional<Value> convert_input_item(Value::Kind kind, std::string_view item) {
  const std::string_view t = trim_unicode_white_space(item);
  if (kind == Value::Kind::Str) {
    // The length check keeps a lone quote from serving as both the opening and the closing one.
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return Value::str(t.substr(1, t.size() - 2));
    return Value::str(t);
  }
  // The default case below converts with dbl_to_cur, so kinds after Cur must be turned away here.
  // This depends on the order of the Kind enumerators.
  if (kind > Value::Kind::Cur) return std::nullopt;
  const std::optional<double> x = parse_input_number(t);
  if (!x) return std::nullopt;
  switch (kind) {
    case Value::Kind::Int: {
      auto r = dbl_to_int(*x);
      return r ? std::optional<Value>(Value::i2(*r)) : std::nullopt;
    }
    case Value::Kind::Lng: {
      auto r = dbl_to_long(*x);
      return r ? std::optional<Value>(Value::i4(*r)) : std::nullopt;
    }
    case Value::Kind::Sng: return Value::r4(static_cast<float>(*x));
    case Value::Kind::Dbl: return Value::r8(*x);
    default: {
      auto r = dbl_to_cur(*x);
      return r ? std::optional<Value>(Value::cy(*r)) : std::nullopt;
    }
  }
}

// Gives one item more than there are commas outside quotes, so an empty line yields one empty item
// and a trailing comma adds one. After an unclosed quote the rest of the line stays in one item.
std::vector<std::string_view> split_input_line(std::string_view line) {
  std::vector<std::string_view> items;
  bool inside = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') inside = !inside;
    else if (line[i] == ',' && !inside) {
      items.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  items.push_back(line.substr(start));
  return items;
}

kqbase::Result<FileItem, RuntimeError> read_file_item(FileChannel& channel) {
  // After a comma an item is already due, so the end of the file then gives an empty item instead
  // of an error. For a file holding "a," the calls give "a", then an empty item, then error 62.
  bool fresh = !channel.after_comma;
  channel.after_comma = false;
  bool inside = false;
  FileItem item;
  std::string& bytes = channel.item_text;
  // A huge item's room is not kept for the items after it.
  if (bytes.capacity() > kKeptItemBytes) std::string().swap(bytes);
  bytes.clear();
  for (;;) {
    // Runs of bytes that only join the item come from the buffer at once; inside quotes only a
    // quote is special; after a closing quote blanks are skipped byte by byte.
    if (!item.quoted || inside) {
      // The last argument is the room left. The size check before the single-byte appends keeps
      // the subtraction from wrapping.
      if (channel.take_plain(bytes, !inside, kMaxTextBytes - bytes.size()) > 0) fresh = false;
    }
    KQ_TRY_ASSIGN(const int b, channel.fill_buf());
    if (b == FileChannel::kEndOfFile) {
      if (inside || fresh) return RuntimeError{err::InputPastEnd};
      break;
    }
    fresh = false;
    if (bytes.size() >= kMaxTextBytes) return RuntimeError{err::OutOfMemory};
    const char c = static_cast<char>(b);
    if (c == '\r' || c == '\n') {
      if (inside) {
        bytes += c;
        continue;
      }
      // A CR LF pair must end one item; an LF left behind would read as an empty item of its own.
      KQ_TRY(channel.skip_lf_after_cr(b));
      break;
    }
    if (c == '"') {
      // A quote opens a quoted item only when nothing but blanks came before it, and those are
      // dropped. In ab"c the quote is ordinary text.
      if (!item.quoted && bytes.find_first_not_of("\t\n\f\r ") == std::string::npos) {
        bytes.clear();
        inside = item.quoted = true;
      } else if (inside) {
        // Looks ahead without consuming, because a byte other than a quote still has to go through
        // the loop. Thus "x""y" gives x"y.
        KQ_TRY_ASSIGN(const int next, channel.peek_byte());
        if (next == '"') {
          KQ_TRY(channel.fill_buf());
          bytes += '"';  // a doubled quote inside quotes stands for one
        } else {
          inside = false;  // the closing quote is dropped
        }
      } else {
        bytes += c;
      }
      continue;
    }
    if (c == ',') {
      if (inside) {
        bytes += c;
        continue;
      }
      channel.after_comma = true;
      break;
    }
    // Other characters after the closing quote still join the item: "a" b gives ab.
    if (item.quoted && !inside && (c == '\t' || c == '\f' || c == ' ')) continue;
    bytes += c;
  }
  // Checked on the complete item, since it is gathered in pieces, and before trimming, which
  // decodes characters.
  if (!is_well_formed_utf8(bytes)) return RuntimeError{err::DeviceIoError};
  item.text = item.quoted ? std::string_view(bytes) : trim_unicode_white_space(bytes);
  return item;
}

kqbase::Result<std::string_view, RuntimeError> read_file_line(FileChannel& channel) {
  // A comma that ended an earlier item no longer counts once a whole line is read, so the next
  // item starts fresh.
  channel.after_comma = false;
  KQ_TRY_ASSIGN(const std::optional<std::string_view> line, channel.read_line(kMaxTextBytes));
  if (!line) return RuntimeError{err::InputPastEnd};
  if (!is_well_formed_utf8(*line)) return RuntimeError{err::DeviceIoError};
  return *line;
}

}  // namespace kqruntime
