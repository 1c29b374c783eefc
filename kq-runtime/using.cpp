/*
 * Turns a format text and a list of values into the output of PRINT USING. FormatParser first cuts
 * the format into literals, numeric fields and text fields; print_using then walks that list with
 * one index, copying literals and giving each value to the next field. Numbers go through
 * rounding, grouping, sign choice and padding in that order, while fields with an exponent take a
 * path of their own. Widths are counted in UTF-8 characters, not bytes.
 */
#include "kq-runtime/using.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kq-base/fatal.h"

namespace kqruntime {
namespace {

using Kind = UsingItem::Kind;
using TextForm = UsingItem::TextForm;

// Bounds the digit buffers below, which grow with the number of decimals, and keeps the cast to
// int in range.
constexpr std::uint32_t kMaxDigitsAfter = 65535;

// Bytes of the UTF-8 sequence starting at text[pos], never past the end; a stray byte counts as one.
std::size_t char_length(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  n = std::min(n, text.size() - pos);
  for (std::size_t i = 1; i < n; ++i) {
    // Stops before a byte that is no continuation, so a truncated sequence does not swallow the
    // next character: E2 82 41 gives 2. The result is at least 1, which keeps the loops over it
    // moving.
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return i;
  }
  return n;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += char_length(text, pos)) ++n;
  return n;
}

// The byte length of the first `chars` characters (all of them when the text is shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t chars, std::size_t& taken) {
  std::size_t pos = 0;
  taken = 0;
  while (pos < text.size() && taken < chars) {
    pos += char_length(text, pos);
    ++taken;
  }
  return pos;
}

// A number argument as a double: non-numeric kinds read as 0.
double number_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.as_i2();
    case Value::Kind::Lng: return v.as_i4();
    case Value::Kind::Sng: return static_cast<double>(v.as_r4());
    case Value::Kind::Dbl: return v.as_r8();
    // Currency is held as a whole number of ten-thousandths: 12345 becomes 1.2345.
    case Value::Kind::Cur: return static_cast<double>(v.as_cy()) / 10000.0;
    default: return 0.0;
  }
}

class FormatParser {
 public:
  explicit FormatParser(std::string_view s) : s_(s) {}

  // The two field methods move p_ themselves when they succeed, hence the empty branches. When
  // they fail, p_ is unchanged and the character ends up as literal text.
  std::vector<UsingItem> run() {
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c == '!') {
        add_text(TextForm::FirstChar, 0);
        ++p_;
      } else if (c == '&') {
        add_text(TextForm::Whole, 0);
        ++p_;
      } else if (c == '\\' && fixed_width_field()) {
      } else if (c == '_' && p_ + 1 < s_.size()) {
        // The character after an underscore is taken as text, so _# adds a literal # instead of
        // opening a field. An underscore at the very end is itself literal.
        const std::size_t n = char_length(s_, p_ + 1);
        acc_.append(s_.substr(p_ + 1, n));
        p_ += 1 + n;
      } else if ((c == '#' || c == '$' || c == '*' || c == '+' || c == '.') && numeric_field()) {
      } else {
        const std::size_t n = char_length(s_, p_);
        acc_.append(s_.substr(p_, n));
        p_ += n;
      }
    }
    flush();
    return std::move(items_);
  }

 private:
  bool at(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }

  void flush() {
    if (acc_.empty()) return;
    UsingItem item;
    item.literal = std::move(acc_);
    items_.push_back(std::move(item));
    acc_.clear();
  }

  void add_field(UsingItem item) {
    flush();
    items_.push_back(std::move(item));
  }

  void add_text(TextForm form, std::uint32_t width) {
    UsingItem item;
    item.kind = Kind::Text;
    item.form = form;
    item.width = width;
    add_field(std::move(item));
  }

  // A backslash, blanks and a backslash; false (nothing consumed) when no closing backslash follows.
  bool fixed_width_field() {
    // Two backslashes with three blanks between them give width 5; with none, 2.
    std::size_t q = p_ + 1;
    while (at(q, ' ')) ++q;
    if (!at(q, '\\')) return false;
    // The field is ASCII, so bytes are characters here.
    const auto width = static_cast<std::uint32_t>(std::min<std::size_t>(q - p_ + 1, UINT32_MAX));
    add_text(TextForm::FixedWidth, width);
    p_ = q + 1;
    return true;
  }

  // A numeric field starting at p_; false (nothing consumed) when the characters form none.
  bool numeric_field() {
    UsingItem f;
    f.kind = Kind::Numeric;
    // Works on a trial position; p_ follows only at the end, so a return of false leaves the
    // parser where it was.
    std::size_t q = p_;
    if (at(q, '+')) {
      f.leading_plus = true;
      ++q;
    }
    std::uint64_t before = 0;
    if (q + 2 <= s_.size()) {
      if (at(q, '$') && at(q + 1, '$')) {
        f.dollar = true;
        before = 2;
        q += 2;
      } else if (at(q, '*') && at(q + 1, '*')) {
        f.asterisk = true;
        before = 2;
        q += 2;
        if (at(q, '$')) {
          f.dollar = true;
          before = 3;
          ++q;
        }
      }
    }
    bool consumed = false;
    for (;;) {
      if (at(q, '#')) {
        ++before;
        ++q;
      } else if (at(q, ',') && (at(q + 1, '#') || at(q + 1, '.'))) {
        // A comma counts only directly before # or a point and adds no position: #,### has 4
        // positions. Elsewhere it ends the run of digits.
        f.comma = true;
        ++q;
      } else {
        break;
      }
      consumed = true;
    }
    // A lone +, $ or * gets here without a # and is left to the literal branch of run.
    if (!f.dollar && !f.asterisk && !consumed) return false;
    f.digits_before = static_cast<std::uint32_t>(std::min<std::uint64_t>(before, UINT32_MAX));
    if (at(q, '.')) {
      f.point = true;
      ++q;
      std::uint64_t after = 0;
      while (at(q, '#')) {
        ++after;
        ++q;
      }
      f.digits_after = static_cast<std::uint32_t>(std::min<std::uint64_t>(after, kMaxDigitsAfter));
    }
    std::size_t carets = 0;
    while (at(q + carets, '^')) ++carets;
    // Fewer than four carets stay in the format as literal text; a longer run is taken whole.
    if (carets >= 4) {
      f.exponent = true;
      q += carets;
    }
    if (at(q, '+')) {
      f.trailing_plus = true;
      ++q;
    } else if (at(q, '-')) {
      f.trailing_minus = true;
      ++q;
    }
    add_field(std::move(f));
    p_ = q;
    return true;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::string acc_;
  std::vector<UsingItem> items_;
};

double power_of_ten(std::uint32_t n) {
  static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // Up to 10^22 a double holds the power exactly. Beyond that pow can round, and past 10^308 it
  // gives infinity, which format_numeric_field catches by testing v.
  if (n < std::size(kExact)) return kExact[n];
  return std::pow(10.0, static_cast<double>(n));
}

// Digits of a whole, finite, non-negative double, exactly.
std::string whole_digits(double i) {
  // The largest finite double has 309 digits before the point, so every such value fits.
  char buf[320];
  const auto r = std::to_chars(buf, buf + sizeof buf, i, std::chars_format::fixed, 0);
  KQ_CHECK(r.ec == std::errc(), "PRINT USING: Ganzzahlpuffer zu klein");
  return std::string(buf, r.ptr);
}

// The digits after the point of x written with `places` decimals (x finite, 0 <= x < 1).
std::string fraction_digits(double x, std::uint32_t places) {
  std::string buf(static_cast<std::size_t>(places) + 16, '\0');
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed,
                               static_cast<int>(places));
  KQ_CHECK(r.ec == std::errc(), "PRINT USING: Bruchpuffer zu klein");
  buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
  const auto point = buf.find('.');
  return point == std::string::npos ? std::string() : buf.substr(point + 1);
}

// Mantissa, "E", sign and at least two exponent digits; `places` digits after the point, ties to even.
void format_exponent_field(const UsingItem& f, double x, std::string& out) {
  // NaN and the infinities are handled first because their text has no exponent part to split at.
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  std::string buf(static_cast<std::size_t>(f.digits_after) + 32, '\0');
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific,
                               static_cast<int>(f.digits_after));
  KQ_CHECK(r.ec == std::errc(), "PRINT USING: Exponentenpuffer zu klein");
  const std::string_view text(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  // 1234.5 with 2 decimals arrives as 1.23e+03 and leaves as 1.23E+03.
  const auto e = text.find('e');
  out.append(text.substr(0, e));
  out += 'E';
  out += text[e + 1];
  const std::string_view digits = text.substr(e + 2);
  if (digits.size() < 2) out.append(2 - digits.size(), '0');
  out.append(digits);
}

void format_numeric_field(const UsingItem& f, double x, std::string_view currency, std::string& out) {
  if (f.exponent) {
    format_exponent_field(f, x, out);
    return;
  }
  // signbit also sees a negative zero; NaN is excluded so that its sign bit does not print.
  const bool negative = std::signbit(x) && !std::isnan(x);
  const double ax = std::fabs(x);

  std::string digits;
  std::string fraction;
  if (std::isnan(ax)) {
    digits = "NaN";
  } else if (std::isinf(ax)) {
    digits = "inf";
  } else {
    const double s = power_of_ten(f.digits_after);
    const double v = ax * s;
    double q = ax;  // the rounded value r / s
    // When v leaves the double range (10^places beyond it, or |x| too large to have a fraction at
    // these places) |x| is written unrounded; the fraction text then rounds it exactly.
    if (std::isfinite(v)) {
      const double fl = std::floor(v);
      double r;
      // From 2^51 on the tolerance exceeds one half; a whole v stays whole there instead of
      // counting as a tie.
      if (fl == v) r = v;
      else if (0x1p-52 * std::max(v, 1.0) > std::fabs((v - fl) - 0.5)) r = std::fmod(fl, 2.0) != 0.0 ? fl + 1.0 : fl;
      else r = std::round(v);
      q = r / s;
    }
    const double i = std::trunc(q);
    digits = whole_digits(i);
    if (f.point) fraction = fraction_digits(q - i, f.digits_after);
  }

  std::string grouped;
  if (f.comma) {
    const std::size_t n = digits.size();
    for (std::size_t k = 0; k < n; ++k) {
      // In 1234567 the commas fall before the second and the fifth digit, where a multiple of
      // three digits remains.
      if (k > 0 && (n - k) % 3 == 0) grouped += ',';
      grouped += digits[k];
    }
  } else {
    grouped = digits;
  }

  std::string_view lead;
  std::string_view trail;
  bool body_minus = false;
  // At most one place shows the sign. After a leading plus a trailing sign is still consumed by
  // the parser but prints nothing; without sign marks the minus goes into the body.
  if (f.leading_plus) lead = negative ? "-" : "+";
  else if (f.trailing_plus) trail = negative ? "-" : "+";
  else if (f.trailing_minus) trail = negative ? "-" : " ";
  else body_minus = negative;

  std::string body = body_minus ? "-" : "";
  if (f.dollar) body.append(currency);
  body += grouped;

  // Grouping commas and signs outside the body do not count, so #,### holds 1,234 although that is
  // five characters. ## with 123 lacks a position and gives %123.
  const std::uint64_t needed = (body_minus ? 1u : 0u) + digits.size() + (f.dollar ? 1u : 0u);
  if (f.digits_before < needed) {
    out += '%';
    out.append(lead);
  } else {
    out.append(lead);
    // Padding goes between the leading sign and the body: +#### with 42 gives a plus, two blanks
    // and 42. Characters are counted because the currency text may hold multi-byte ones.
    const std::size_t body_chars = char_count(body);
    if (f.digits_before > body_chars) out.append(f.digits_before - body_chars, f.asterisk ? '*' : ' ');
  }
  out += body;
  if (f.point) {
    out += '.';
    out += fraction;
  }
  out.append(trail);
}

void format_text_field(const UsingItem& f, std::string_view text, std::string& out) {
  std::size_t taken = 0;
  switch (f.form) {
    case TextForm::FirstChar:
      out.append(text.substr(0, prefix_bytes(text, 1, taken)));
      break;
    case TextForm::FixedWidth:
      out.append(text.substr(0, prefix_bytes(text, f.width, taken)));
      // prefix_bytes takes at most width characters, so the difference cannot wrap; abc in width 5
      // gets two blanks.
      out.append(f.width - taken, ' ');
      break;
    case TextForm::Whole:
      out.append(text);
      break;
  }
}

}  // namespace

std::vector<UsingItem> parse_using_format(std::string_view format) { return FormatParser(format).run(); }

Result<std::string, RuntimeError> print_using(std::string_view format, std::span<const Value> args,
                                              std::string_view currency) {
  const std::vector<UsingItem> items = parse_using_format(format);
  const bool has_field =
      std::any_of(items.begin(), items.end(), [](const UsingItem& i) { return i.kind != Kind::Literal; });
  if (!has_field) {
    if (!args.empty()) return Err(RuntimeError{err::IllegalFunctionCall});
    return std::string(format);
  }

  std::string out;
  // Runs on from value to value, so the literals after a field are written before the next value's
  // field, or after the last value.
  std::size_t idx = 0;
  for (const Value& arg : args) {
    // Literals up to the next field, starting over at the first item; a field exists, so this ends.
    for (;;) {
      if (idx == items.size()) idx = 0;
      if (items[idx].kind != Kind::Literal) break;
      out += items[idx++].literal;
    }
    const UsingItem& field = items[idx++];
    if (field.kind == Kind::Text) {
      if (!arg.is(Value::Kind::Str)) return Err(RuntimeError{err::TypeMismatch});
      format_text_field(field, arg.as_str().view(), out);
    } else {
      // Only text is refused here; other non-numeric kinds pass and print as 0 through number_of.
      if (arg.is(Value::Kind::Str)) return Err(RuntimeError{err::TypeMismatch});
      format_numeric_field(field, number_of(arg), currency, out);
    }
  }
  while (idx < items.size() && items[idx].kind == Kind::Literal) out += items[idx++].literal;
  return out;
}

}  // namespace kqruntime
