/*
 * Turns a numeric value into its BASIC text in layers. The value's kind selects plain integer
 * digits, a scaled decimal built with integer arithmetic, or floating-point text laid out from a
 * single scientific conversion. The PRINT and STR$ forms then only add blanks to that bare text,
 * so all three agree on the digits. Nothing is shared between calls.
 */
#include "kq-runtime/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kq-base/fatal.h"

namespace kqruntime {
namespace {

template <class T>
std::string integer_text(T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// count is in units of 1/10000: -12050 splits into whole 1 and frac 2050, which strips to 205 at
// width 3 and gives "-1.205".
std::string cur_text(std::int64_t count) {
  // Negating after the cast to unsigned keeps the lowest 64-bit value defined, since its magnitude
  // does not fit the signed type.
  const std::uint64_t m = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  const std::uint64_t whole = m / 10000;
  std::uint64_t frac = m % 10000;
  std::string out = count < 0 ? "-" : "";
  if (frac == 0) return out + integer_text(whole);
  int width = 4;
  while (frac % 10 == 0) {
    frac /= 10;
    --width;
  }
  if (m > 9999) out += integer_text(whole);
  out += '.';
  const std::string f = integer_text(frac);
  // Restores the zeros frac lost as an integer: 500 becomes 5 at width 2, hence ".05".
  out.append(static_cast<std::size_t>(width) - f.size(), '0');
  out += f;
  return out;
}

std::string with_lead_blank(std::string text) {
  if (text.empty() || text[0] != '-') text.insert(text.begin(), ' ');
  return text;
}

}  // namespace

std::string format_float(double x, int digits, char exponent_letter) {
  KQ_CHECK(digits >= 1 && digits <= 64, "format_float: Stellenzahl außerhalb 1..64");
  // Also catches -0.0, which therefore gets no sign.
  if (x == 0.0) return "0";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "1E+38" : "-1E+38";

  // One conversion: d1.d2...dn e±x of the exact binary value, ties to even.
  char buf[96];
  // The precision counts digits after the point, hence digits - 1.
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific, digits - 1);
  KQ_CHECK(r.ec == std::errc(), "format_float: Puffer zu klein");
  const char* p = buf;
  std::string ds(1, *p++);
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) ds += *p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p++ == '-';
  int e = 0;
  for (; p != r.ptr; ++p) e = e * 10 + (*p - '0');
  if (exp_negative) e = -e;

  while (ds.size() > 1 && ds.back() == '0') ds.pop_back();

  std::string out = x < 0 ? "-" : "";
  // e is the exponent after rounding: with 7 digits, 9999999.6 has become 1.000000e+07, so it
  // prints as "1E+07".
  if (e >= digits || e < -7) {
    out += ds[0];
    if (ds.size() > 1) {
      out += '.';
      out.append(ds, 1);
    }
    out += exponent_letter;
    out += e < 0 ? '-' : '+';
    const int ae = std::abs(e);
    if (ae < 10) out += '0';
    out += integer_text(ae);
  } else if (e < 0) {
    out += '.';
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += ds;
  } else {
    const auto int_len = static_cast<std::size_t>(e) + 1;
    if (ds.size() > int_len) {
      out.append(ds, 0, int_len);
      out += '.';
      out.append(ds, int_len);
    } else {
      // Zeros dropped earlier return here: 1200 has ds "12" and int_len 4.
      out += ds;
      out.append(int_len - ds.size(), '0');
    }
  }
  return out;
}

std::string format_number(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Int: return integer_text(value.as_i2());
    case Value::Kind::Lng: return integer_text(value.as_i4());
    case Value::Kind::Sng: return format_float(static_cast<double>(value.as_r4()), 7, 'E');
    case Value::Kind::Dbl: return format_float(value.as_r8(), 16, 'D');
    case Value::Kind::Cur: return cur_text(value.as_cy());
    default: return {};
  }
}

std::string format_number_for_print(const Value& value) {
  std::string text = with_lead_blank(format_number(value));
  text += ' ';
  return text;
}

std::string format_number_for_str(const Value& value) { return with_lead_blank(format_number(value)); }

}  // namespace kqruntime
