#include "kq-runtime/numconv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "kq-base/fatal.h"

namespace kqruntime {
namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// Floor division of a count by 10000, then half to even on the remainder; never overflows.
std::int64_t round_cur_to_whole(std::int64_t count) {
  std::int64_t q = count / 10000;
  std::int64_t m = count % 10000;
  if (m < 0) {
    m += 10000;
    q -= 1;
  }
  if (m > 5000 || (m == 5000 && (q & 1) != 0)) q += 1;
  return q;
}

// floor(x) plus one when the fraction is above one half, or exactly one half with an odd floor.
// x must be finite; the result is then a finite whole double.
double round_half_even(double x) {
  double f = std::floor(x);
  const double d = x - f;  // exact for every finite x
  if (d > 0.5 || (d == 0.5 && std::fmod(f, 2.0) != 0.0)) f += 1.0;
  return f;
}

template <class T>
Result<T, RuntimeError> dbl_to_integer(double x) {
  if (!std::isfinite(x)) return Err(RuntimeError{err::Overflow});
  const double f = round_half_even(x);
  if (f < static_cast<double>(std::numeric_limits<T>::min()) ||
      f > static_cast<double>(std::numeric_limits<T>::max()))
    return Err(RuntimeError{err::Overflow});
  return static_cast<T>(f);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The Unicode white space characters that VAL skips, by their UTF-8 byte length at text[pos]; 0 when
// the character there is none of them.
std::size_t white_space_length(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) -> unsigned char {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0;
  };
  const unsigned char b0 = at(0);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && at(1) == 0x80) {
    const unsigned char b2 = at(2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

double parse_radix_prefixed(std::string_view text, std::size_t pos, unsigned radix) {
  std::size_t end = pos;
  while (end < text.size()) {
    const char c = text[end];
    const bool ok = radix == 16 ? (is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
                                : (c >= '0' && c <= '7');
    if (!ok) break;
    ++end;
  }
  auto r = parse_integer_radix(text.substr(pos, end - pos), radix);
  return r ? static_cast<double>(*r) : 0.0;
}

}  // namespace

Result<std::int16_t, RuntimeError> cur_to_int(std::int64_t count) {
  const std::int64_t q = round_cur_to_whole(count);
  if (q < INT16_MIN || q > INT16_MAX) return Err(RuntimeError{err::Overflow});
  return static_cast<std::int16_t>(q);
}

Result<std::int32_t, RuntimeError> cur_to_long(std::int64_t count) {
  const std::int64_t q = round_cur_to_whole(count);
  if (q < INT32_MIN || q > INT32_MAX) return Err(RuntimeError{err::Overflow});
  return static_cast<std::int32_t>(q);
}

Result<std::int16_t, RuntimeError> dbl_to_int(double x) { return dbl_to_integer<std::int16_t>(x); }

Result<std::int32_t, RuntimeError> dbl_to_long(double x) { return dbl_to_integer<std::int32_t>(x); }

Result<std::int64_t, RuntimeError> dbl_to_cur(double x) {
  const double y = x * 10000.0;
  // NaN, the infinities and every |y| >= 2^63 fail before any conversion to an integer; a double
  // of that size is whole, so rounding cannot bring it back into range.
  if (!(std::fabs(y) < kTwo63)) return Err(RuntimeError{err::Overflow});
  const double f = round_half_even(y);
  if (!(std::fabs(f) < kTwo63)) return Err(RuntimeError{err::Overflow});
  return static_cast<std::int64_t>(f);
}

Result<float, RuntimeError> dbl_to_sng(double x) {
  if (std::isfinite(x) && std::fabs(x) > static_cast<double>(std::numeric_limits<float>::max()))
    return Err(RuntimeError{err::Overflow});
  return static_cast<float>(x);
}

double cur_to_dbl(std::int64_t count) { return static_cast<double>(count) / 10000.0; }

float cur_to_sng(std::int64_t count) { return static_cast<float>(cur_to_dbl(count)); }

double parse_number_text(std::string_view text) {
  std::size_t pos = 0;
  while (std::size_t w = white_space_length(text, pos)) pos += w;

  if (pos + 1 < text.size() && text[pos] == '&') {
    const char k = text[pos + 1];
    if (k == 'H' || k == 'h') return parse_radix_prefixed(text, pos + 2, 16);
    if (k == 'O' || k == 'o') return parse_radix_prefixed(text, pos + 2, 8);
  }

  // The normalized text: sign, digits with at most one point, and an optional exponent.
  std::string norm;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    if (negative) norm += '-';
    ++pos;
  }
  bool point = false;
  bool any_digit = false;
  std::int64_t int_digits = 0;     // digits before the point
  std::int64_t first_nonzero = -1; // index of the first non-zero digit among all digits
  std::int64_t digit_count = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (is_digit(c)) {
      norm += c;
      any_digit = true;
      if (first_nonzero < 0 && c != '0') first_nonzero = digit_count;
      ++digit_count;
      if (!point) ++int_digits;
    } else if (c == '.' && !point) {
      norm += c;
      point = true;
    } else if (c != ' ' && c != '\t') {
      break;
    }
  }
  if (!any_digit) return 0.0;

  std::int64_t exponent = 0;  // saturated; only its sign and rough size matter below
  if (pos < text.size() && (text[pos] == 'D' || text[pos] == 'E' || text[pos] == 'd' || text[pos] == 'e')) {
    std::size_t q = pos + 1;
    bool exp_negative = false;
    if (q < text.size() && (text[q] == '+' || text[q] == '-')) {
      exp_negative = text[q] == '-';
      ++q;
    }
    const std::size_t start = q;
    while (q < text.size() && is_digit(text[q])) {
      exponent = std::min<std::int64_t>(exponent * 10 + (text[q] - '0'), 1'000'000'000);
      ++q;
    }
    if (q > start) {
      norm += 'e';
      if (exp_negative) norm += '-';
      norm.append(text.substr(start, q - start));
      if (exp_negative) exponent = -exponent;
    } else {
      exponent = 0;
    }
  }

  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(norm.data(), norm.data() + norm.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range in one direction or the other: the power of ten of the first
    // non-zero digit tells which (all-zero digits never get here).
    const std::int64_t magnitude = int_digits - first_nonzero - 1 + exponent;
    const double big = magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -big : big;
  }
  if (ec != std::errc() || ptr != norm.data() + norm.size()) return 0.0;
  return value;
}

Result<std::int64_t, RadixError> parse_integer_radix(std::string_view text, unsigned radix) {
  KQ_CHECK(radix == 8 || radix == 10 || radix == 16, "parse_integer_radix: Basis nicht 8, 10 oder 16");
  if (text.empty()) return Err(RadixError::Empty);
  std::size_t i = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') i = 1;
  if (i == text.size()) return Err(RadixError::InvalidDigit);
  std::int64_t acc = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= static_cast<int>(radix)) return Err(RadixError::InvalidDigit);
    const auto r = static_cast<std::int64_t>(radix);
    if (negative) {
      if (__builtin_mul_overflow(acc, r, &acc) || __builtin_sub_overflow(acc, d, &acc))
        return Err(RadixError::TooSmall);
    } else {
      if (__builtin_mul_overflow(acc, r, &acc) || __builtin_add_overflow(acc, d, &acc))
        return Err(RadixError::TooLarge);
    }
  }
  return acc;
}

}  // namespace kqruntime
