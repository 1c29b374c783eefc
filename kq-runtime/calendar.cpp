/*
 * Converts between serial day numbers, civil dates and seconds of the day, and reads date and time
 * texts into serials. The two calendar conversions invert each other by counting in 400-year eras
 * that begin on 1 March, which puts the leap day last in its year. The parsers trim and split the
 * text, turn each piece into an integer, check the ranges and only then compute. Nothing here
 * keeps state between calls.
 */
#include "kq-runtime/calendar.h"

#include "kq-runtime/icu_calls.h"
#include <unicode/utf8.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kq-runtime/numconv.h"

namespace kqruntime {
namespace {

using i128 = __int128;

// Days from 0000-03-01 to 1970-01-01 in the era arithmetic below.
constexpr i128 kCivilEpochShift = 719468;

// The text without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text) {
  // U8_NEXT moves i past one whole character, so start and i bracket it and the cuts never fall
  // inside a sequence. Ill-formed bytes give a negative c, which counts as text and is kept. For "
  // 5 " first is 1 and end is 2.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t first = -1, end = 0;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // ASCII's White_Space characters without asking ICU.
    const bool white = c >= 0 && (c < 0x80 ? c == 0x20 || (c >= 0x09 && c <= 0x0D) : icu::is_white_space(c));
    if (white) continue;
    if (first < 0) first = start;
    end = i;
  }
  if (first < 0) return {};
  return text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
}

// The pieces between separators; an empty text is one empty piece.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separators) {
  // The pieces are views into text, so its storage must outlive them. Adjacent separators give an
  // empty piece between them, and a trailing one gives an empty last piece.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (separators.find(text[i]) == std::string_view::npos) continue;
    pieces.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::optional<std::int64_t> piece_integer(std::string_view piece) {
  auto r = parse_integer_radix(trim_white_space(piece), 10);
  if (!r) return std::nullopt;
  return *r;
}

std::int64_t clamp_i128(i128 v) {
  // The comparisons run in 128 bits, before the narrowing could lose anything.
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

// The month must be 1 to 12, since it indexes the table. Testing remainders only against zero
// makes the leap rule hold for negative years and year 0 too.
unsigned month_length(std::int64_t year, unsigned month) {
  static constexpr unsigned kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kLengths[month - 1];
}

// Whole 400-year eras of 146097 days, the year taken to begin on 1 March. 128-bit arithmetic keeps
// every 64-bit day number and year free of overflow.
CivilDate civil_from_serial_day(std::int64_t serial_day) {
  const i128 z = i128(serial_day) - kSerialOfUnixEpoch + kCivilEpochShift;
  // Division truncates toward zero, so negative values are shifted first to get the floor: z = -1
  // gives era -1 and doe 146096.
  const i128 era = (z >= 0 ? z : z - 146096) / 146097;
  const i128 doe = z - era * 146097;                                           // [0, 146096]
  // Takes out the leap days before dividing by 365. Day 25569 has z 719468, era 4 and doe 135080,
  // so yoe is 369, doy 306 and mp 10, which is 1 January 1970.
  const i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;      // [0, 399]
  const i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                    // [0, 365]
  const i128 mp = (5 * doy + 2) / 153;                                         // [0, 11], March first
  CivilDate date;
  date.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next civil year.
  date.year = clamp_i128(yoe + era * 400 + (date.month <= 2 ? 1 : 0));
  return date;
}

double serial_day_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const i128 y = i128(year) - (month <= 2 ? 1 : 0);
  const i128 era = (y >= 0 ? y : y - 399) / 400;
  const i128 yoe = y - era * 400;                                               // [0, 399]
  // From March on, (153 * m + 2) / 5 gives the days before month m: 0, 31, 61, 92 and so on. For
  // 2000-03-01 doy and doe are 0 and era is 5, so the serial is 730485 - 719468 + 25569 = 36586.
  const i128 doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                       // [0, 146096]
  return static_cast<double>(era * 146097 + doe - kCivilEpochShift + kSerialOfUnixEpoch);
}

std::int64_t serial_day_of(double serial) {
  const double f = std::floor(serial);
  // NaN fails every ordered comparison, so it must be caught before the cast, which is undefined
  // for it.
  if (f != f) return 0;
  // As a double this literal is 2 to the 63rd, one past the largest 64-bit integer, so >= is
  // needed to keep that value from the cast.
  if (f >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

std::int64_t round_to_i64(double x) {
  const double r = std::round(x);
  if (r != r) return 0;
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t seconds_of_day(double serial) {
  // The fraction counts up from the floor even for negative serials: -0.25 gives 0.75 of a day,
  // 64800 seconds. The modulus turns a rounded-up 86400 into 0 without carrying into the date.
  return floor_mod(round_to_i64((serial - std::floor(serial)) * 86400.0), kSecondsPerDay);
}

std::int64_t floor_div(std::int64_t a, std::int64_t divisor) {
  const std::int64_t q = a / divisor;
  // C++ division truncates, so an inexact quotient of operands with unlike signs is one too high:
  // -1 by 86400 gives 0, corrected to -1. The divisor must not be zero.
  return (a % divisor != 0 && ((a < 0) != (divisor < 0))) ? q - 1 : q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t divisor) {
  const std::int64_t r = a % divisor;
  return (r != 0 && ((r < 0) != (divisor < 0))) ? r + divisor : r;
}

std::optional<double> parse_date_text(std::string_view text) {
  // A "-" always separates, so no piece can carry a minus sign.
  const auto pieces = split_at(trim_white_space(text), "-/.");
  if (pieces.size() != 3) return std::nullopt;
  const auto month = piece_integer(pieces[0]);
  const auto day = piece_integer(pieces[1]);
  auto year = piece_integer(pieces[2]);
  if (!month || !day || !year) return std::nullopt;
  // The century is settled before the day check because February's length depends on it: 2/29/00
  // means 2000 and passes. Year 79 becomes 2079, 80 becomes 1980, and 100 stays as it is.
  if (*year < 80) *year += 2000;
  else if (*year < 100) *year += 1900;
  // This check must precede month_length, which indexes its table by month.
  if (*month < 1 || *month > 12) return std::nullopt;
  const auto m = static_cast<unsigned>(*month);
  if (*day < 1 || *day > static_cast<std::int64_t>(month_length(*year, m))) return std::nullopt;
  return serial_day_from_civil(*year, m, static_cast<unsigned>(*day));
}

std::optional<double> parse_time_text(std::string_view text) {
  const auto pieces = split_at(trim_white_space(text), ":");
  if (pieces.size() != 2 && pieces.size() != 3) return std::nullopt;
  const auto hour = piece_integer(pieces[0]);
  const auto minute = piece_integer(pieces[1]);
  // A missing second counts as 0, while one that is present but unreadable fails the whole text.
  const auto second = pieces.size() == 3 ? piece_integer(pieces[2]) : std::optional<std::int64_t>(0);
  if (!hour || !minute || !second) return std::nullopt;
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 || *second > 59) return std::nullopt;
  // The range checks keep the result below 1: 6:30 gives 23400 / 86400, and 24:00 is refused.
  return static_cast<double>(*hour * 3600 + *minute * 60 + *second) / 86400.0;
}

}  // namespace kqruntime
