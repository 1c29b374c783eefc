// String built-ins (ids 0 to 17), the MID$ statement and the binary-text conversions (113, 114).
// Lengths, positions and counts are characters (Unicode scalar values), never bytes.
#include <bit>
#include <cmath>
#include <cstring>

#include "kq-runtime/builtins.h"
#include "kq-runtime/format.h"
#include "kq-runtime/memory_limits.h"
#include "kq-runtime/numconv.h"
#include "kq-runtime/text_case.h"
#include "kq-runtime/utf8.h"

namespace kqruntime {
namespace {

// The argument at i when it is a Str, else null (missing or another kind: error 13).
const SharedText* text_arg(std::span<const Value> args, std::size_t i) {
  // Implements the string functions on UTF-8 texts: positions given in characters are turned into
  // byte offsets with char_prefix_bytes, the bytes are cut or searched, and counts go back through
  // count_chars. Arguments that must be texts come through text_arg, whose null result the
  // handlers turn into a type error, and newly built texts leave through set_text. SPACE$ and
  // STRING$ share repeat, which bounds the size before allocating. builtin_number_to_bytes and
  // builtin_bytes_to_number are a pair that agree on kind codes, low byte first, and one character
  // per byte.
  return i < args.size() && args[i].is(Value::Kind::Str) ? &args[i].as_str() : nullptr;
}

// Takes a double so that a huge code can be judged before it is narrowed. A NaN fails the first
// comparison, and the surrogates D800 to DFFF are not characters.
bool is_scalar_value(double code) { return code >= 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF); }

void set_text(BuiltinResult& out, std::string text) { out.set_value(text_value_from_owned(std::move(text))); }

// Keeps the low 16 bits and reads them as signed: 40000 comes out as -25536.
std::int16_t low16(std::uint64_t n) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(n)); }

// A text of count copies of unit, or error 7 when it would pass the text bound.
void repeat(BuiltinResult& out, std::string_view unit, std::uint64_t count) {
  // Dividing the limit avoids a product that could wrap. The test for an empty unit comes first,
  // or the division would be by zero.
  if (!unit.empty() && count > kMaxTextBytes / unit.size()) return out.set_error(err::OutOfMemory);
  // Asked before anything is allocated, so a request that is too large ends as error 7 and not as
  // a failed allocation.
  if (!memory_fits(count * unit.size())) return out.set_error(err::OutOfMemory);
  std::string text;
  if (unit.size() == 1) {
    text.assign(count, unit[0]);
  } else {
    text.reserve(count * unit.size());
    for (std::uint64_t i = 0; i < count; ++i) text.append(unit);
  }
  set_text(out, std::move(text));
}

// Digits of the 32-bit pattern in radix 2^bits, no leading zeros.
std::string radix_digits(std::uint32_t v, unsigned bits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  // The loop body runs at least once, so 0 gives "0" and not an empty text.
  do {
    // The lowest digit comes out first, so each one goes in at the front. For 26 with 4 bits, A is
    // taken, then 1, giving "1A".
    s.insert(s.begin(), kDigits[v & ((1u << bits) - 1)]);
    v >>= bits;
  } while (v != 0);
  return s;
}

}  // namespace

void builtin_len(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* t = text_arg(args, 0);
  if (!t) return out.set_error(err::TypeMismatch);
  // Lengths above 32767 are reported as 32767, whereas INSTR positions wrap through low16.
  out.set_value(Value::i2(static_cast<std::int16_t>(std::min<std::size_t>(count_chars(t->view()), 32767))));
}

void builtin_left_str(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* t = text_arg(args, 0);
  if (!t) return out.set_error(err::TypeMismatch);
  if (args.size() < 2) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[1]);
  if (n < 0) return out.set_error(err::IllegalFunctionCall);
  const std::string_view s = t->view();
  // The count is in characters and the cut in bytes: the first 2 characters of "éab" take 3 bytes.
  set_text(out, std::string(s.substr(0, char_prefix_bytes(s, static_cast<std::size_t>(n)))));
}

void builtin_right_str(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* t = text_arg(args, 0);
  if (!t) return out.set_error(err::TypeMismatch);
  if (args.size() < 2) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[1]);
  if (n < 0) return out.set_error(err::IllegalFunctionCall);
  const std::string_view s = t->view();
  const std::size_t chars = count_chars(s);
  // Written as a comparison because the sizes are unsigned: asking for more characters than there
  // are must skip 0, not wrap. Five characters with n = 2 skip 3.
  const std::size_t skip = chars > static_cast<std::size_t>(n) ? chars - static_cast<std::size_t>(n) : 0;
  set_text(out, std::string(s.substr(char_prefix_bytes(s, skip))));
}

void builtin_mid_str(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* t = text_arg(args, 0);
  if (!t) return out.set_error(err::TypeMismatch);
  if (args.size() < 3) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t start = arg_as_int(args[1]), length = arg_as_int(args[2]);
  // A length of -1 is let through because it stands for the rest of the text; 0 is valid and gives
  // an empty text.
  if (start < 1 || length < -1) return out.set_error(err::IllegalFunctionCall);
  const std::string_view s = t->view();
  // std::string_view::substr throws when its position lies past the end, so a start beyond the
  // text relies on char_prefix_bytes stopping at the text's size.
  const std::string_view rest = s.substr(char_prefix_bytes(s, static_cast<std::size_t>(start) - 1));
  if (length == -1) return set_text(out, std::string(rest));
  set_text(out, std::string(rest.substr(0, char_prefix_bytes(rest, static_cast<std::size_t>(length)))));
}

void builtin_instr(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t start = arg_as_int(args[0]);
  const SharedText* t = text_arg(args, 1);
  const SharedText* pattern = text_arg(args, 2);
  if (!t || !pattern) return out.set_error(err::TypeMismatch);
  if (start < 1) return out.set_error(err::IllegalFunctionCall);
  const std::string_view s = t->view(), p = pattern->view();
  const auto from = static_cast<std::size_t>(start);
  // A start past the last character finds nothing, even for an empty pattern. This must come
  // before the next test, which would otherwise return such a start as a match.
  if (count_chars(s) < from) return out.set_value(Value::i2(0));
  if (p.empty()) return out.set_value(Value::i2(low16(from)));
  // A byte match of well-formed UTF-8 begins at a character start.
  const std::size_t at = s.find(p, char_prefix_bytes(s, from - 1));
  if (at == std::string_view::npos) return out.set_value(Value::i2(0));
  // The byte offset is turned back into a 1-based character position: "b" in "éab" is found at
  // byte 3, after 2 characters, so the result is 3.
  out.set_value(Value::i2(low16(count_chars(s.substr(0, at)) + 1)));
}

void builtin_ucase_str(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* t = text_arg(args, 0);
  if (!t) return out.set_error(err::TypeMismatch);
  set_text(out, text_to_upper(t->view()));
}

void builtin_lcase_str(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* t = text_arg(args, 0);
  if (!t) return out.set_error(err::TypeMismatch);
  set_text(out, text_to_lower(t->view()));
}

void builtin_ltrim_str(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* t = text_arg(args, 0);
  if (!t) return out.set_error(err::TypeMismatch);
  const std::string_view s = t->view();
  // Only the blank U+0020 is trimmed; tabs and other spaces stay. A text of blanks alone has no
  // first other character and becomes empty.
  const std::size_t first = s.find_first_not_of(' ');
  set_text(out, first == std::string_view::npos ? std::string() : std::string(s.substr(first)));
}

void builtin_rtrim_str(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* t = text_arg(args, 0);
  if (!t) return out.set_error(err::TypeMismatch);
  const std::string_view s = t->view();
  const std::size_t last = s.find_last_not_of(' ');
  set_text(out, last == std::string_view::npos ? std::string() : std::string(s.substr(0, last + 1)));
}

void builtin_space_str(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  if (n < 0) return out.set_error(err::IllegalFunctionCall);
  repeat(out, " ", static_cast<std::uint64_t>(n));
}

void builtin_string_str(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  if (n < 0 || args.size() < 2) return out.set_error(err::IllegalFunctionCall);
  std::string unit;
  if (args[1].is(Value::Kind::Str)) {
    const std::string_view s = args[1].as_str().view();
    if (s.empty()) return out.set_error(err::IllegalFunctionCall);
    // Only the first character is repeated, with all of its bytes, so the unit may be longer than
    // one byte.
    unit = s.substr(0, char_prefix_bytes(s, 1));
  } else {
    // The code stays a double and is not read with arg_as_int, so it is range-checked at its own
    // value. 65.9 is cut to 65.
    const double code = std::trunc(arg_as_number(args[1]));
    const double c = code != code ? 0.0 : code;  // NaN gives U+0000
    if (!is_scalar_value(c)) return out.set_error(err::IllegalFunctionCall);
    append_scalar(unit, static_cast<char32_t>(c));
  }
  repeat(out, unit, static_cast<std::uint64_t>(n));
}

void builtin_chr_str(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t code = arg_as_int(args[0]);
  // arg_as_int sticks at the 32-bit limits, and both lie outside the character range, so numbers
  // far out of range are refused here too.
  if (!is_scalar_value(code)) return out.set_error(err::IllegalFunctionCall);
  std::string text;
  append_scalar(text, static_cast<char32_t>(code));
  set_text(out, std::move(text));
}

void builtin_asc(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* t = text_arg(args, 0);
  if (!t) return out.set_error(err::TypeMismatch);
  if (t->empty()) return out.set_error(err::IllegalFunctionCall);
  std::size_t i = 0;
  const char32_t c = next_scalar(t->view(), i);
  // A character that does not fit an Int is an error and is not clamped as LEN's result is: U+20AC
  // gives 8364, while U+1F600 overflows.
  if (c > 32767) return out.set_error(err::Overflow);
  out.set_value(Value::i2(static_cast<std::int16_t>(c)));
}

void builtin_str_str(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  set_text(out, format_number_for_str(args[0]));
}

void builtin_val(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* t = text_arg(args, 0);
  if (!t) return out.set_error(err::TypeMismatch);
  out.set_value(Value::r8(parse_number_text(t->view())));
}

void builtin_hex_str(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  // Negative numbers show their 32-bit two's complement pattern, so -1 gives FFFFFFFF.
  set_text(out, radix_digits(static_cast<std::uint32_t>(arg_as_int(args[0])), 4));
}

void builtin_oct_str(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  // Three bits a digit do not divide 32 evenly, so the leading digit of a full pattern holds only
  // two bits: -1 gives 37777777777.
  set_text(out, radix_digits(static_cast<std::uint32_t>(arg_as_int(args[0])), 3));
}

void builtin_mid_statement(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* target = text_arg(args, 0);
  if (!target) return out.set_error(err::TypeMismatch);
  if (args.size() < 3) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t start = arg_as_int(args[1]), length = arg_as_int(args[2]);
  const SharedText* replacement = text_arg(args, 3);
  if (!replacement) return out.set_error(err::TypeMismatch);
  const std::string_view t = target->view(), r = replacement->view();
  const std::size_t t_chars = count_chars(t), r_chars = count_chars(r);
  // The start must name an existing character, so an empty target is refused for every start.
  if (start < 1 || static_cast<std::size_t>(start) > t_chars) return out.set_error(err::IllegalFunctionCall);
  const std::size_t from = static_cast<std::size_t>(start) - 1;
  // A negative length, or one beyond the replacement, means the whole replacement.
  std::size_t n = length >= 0 && static_cast<std::size_t>(length) <= r_chars ? static_cast<std::size_t>(length) : r_chars;
  // The target never grows in characters: "ABCDEF" with start 3, length 10 and "xyz" has n = 3 and
  // 4 characters of room, and becomes "ABxyzF".
  n = std::min(n, t_chars - from);
  const std::size_t head = char_prefix_bytes(t, from);
  // Measured on the target, apart from the replacement's own bytes: the same n characters can take
  // different numbers of bytes in the two texts.
  const std::size_t replaced = char_prefix_bytes(t.substr(head), n);
  std::string text(t.substr(0, head));
  text.append(r.substr(0, char_prefix_bytes(r, n)));
  text.append(t.substr(head + replaced));
  // The target argument is not changed; the finished text is handed back as the result.
  set_text(out, std::move(text));
}

void builtin_number_to_bytes(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.size() < 2) return out.set_error(err::IllegalFunctionCall);
  const Value& v = args[0];
  unsigned char bytes[8];
  std::size_t n;
  switch (arg_as_int(args[1])) {
    case 0: {
      // Only the low 16 bits are kept, with no range error: 70000 is written as 4464.
      const auto x = static_cast<std::uint16_t>(arg_as_int(v));
      // The low byte goes first: 258 becomes the bytes 2 and 1. The loop also leaves n at the
      // length used below.
      for (n = 0; n < 2; ++n) bytes[n] = static_cast<unsigned char>(x >> (8 * n));
      break;
    }
    case 1: {
      const auto x = static_cast<std::uint32_t>(arg_as_int(v));
      for (n = 0; n < 4; ++n) bytes[n] = static_cast<unsigned char>(x >> (8 * n));
      break;
    }
    case 2: {
      // The bits of the float are copied as they are, not its value converted to a whole number.
      const auto x = std::bit_cast<std::uint32_t>(static_cast<float>(arg_as_number(v)));
      for (n = 0; n < 4; ++n) bytes[n] = static_cast<unsigned char>(x >> (8 * n));
      break;
    }
    case 3: {
      const auto x = std::bit_cast<std::uint64_t>(arg_as_number(v));
      for (n = 0; n < 8; ++n) bytes[n] = static_cast<unsigned char>(x >> (8 * n));
      break;
    }
    // Kind codes other than 0 to 3 take the Cur form, and builtin_bytes_to_number does the same. A
    // Cur argument keeps its exact count, while others go through a double and may fail in
    // dbl_to_cur.
    default: {
      std::int64_t count;
      if (v.is(Value::Kind::Cur)) {
        count = v.as_cy();
      } else {
        auto c = dbl_to_cur(arg_as_number(v));
        if (!c) return out.set_error(c.error().code);
        count = *c;
      }
      const auto x = static_cast<std::uint64_t>(count);
      for (n = 0; n < 8; ++n) bytes[n] = static_cast<unsigned char>(x >> (8 * n));
      break;
    }
  }
  std::string text;
  // Each byte becomes one character from U+0000 to U+00FF. Bytes from 128 up take two bytes in
  // UTF-8, so the result has n characters but may be longer in storage.
  for (std::size_t i = 0; i < n; ++i) append_scalar(text, bytes[i]);
  set_text(out, std::move(text));
}

void builtin_bytes_to_number(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* t = text_arg(args, 0);
  if (!t) return out.set_error(err::TypeMismatch);
  if (args.size() < 2) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t kind = arg_as_int(args[1]);
  const std::size_t expected = kind == 0 ? 2 : kind == 1 || kind == 2 ? 4 : 8;
  const std::string_view s = t->view();
  unsigned char bytes[8];
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_scalar(s, i);
    // A character above U+00FF cannot stand for a byte.
    if (c > 0xFF) return out.set_error(err::IllegalFunctionCall);
    // Characters past the eighth are counted but not stored, so a long text fails the length test
    // below without writing past the array.
    if (n < 8) bytes[n] = static_cast<unsigned char>(c);
    ++n;
  }
  // The length must match the kind exactly. It also ensures that the loop below reads only bytes
  // that were set.
  if (n != expected) return out.set_error(err::IllegalFunctionCall);
  std::uint64_t x = 0;
  // Runs from the last byte to the first, undoing the low-byte-first order: 2 and 1 give (1 << 8)
  // | 2 = 258.
  for (std::size_t i = n; i-- > 0;) x = (x << 8) | bytes[i];
  switch (kind) {
    // Narrowing to 16 unsigned bits before the signed cast brings the sign back: FFFF gives -1.
    case 0: return out.set_value(Value::i2(static_cast<std::int16_t>(static_cast<std::uint16_t>(x))));
    case 1: return out.set_value(Value::i4(static_cast<std::int32_t>(static_cast<std::uint32_t>(x))));
    case 2: return out.set_value(Value::r4(std::bit_cast<float>(static_cast<std::uint32_t>(x))));
    case 3: return out.set_value(Value::r8(std::bit_cast<double>(x)));
    default: return out.set_value(Value::cy(static_cast<std::int64_t>(x)));
  }
}

}  // namespace kqruntime
