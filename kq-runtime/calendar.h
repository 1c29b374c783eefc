// The serial-date scale and the proleptic Gregorian calendar, and the date and time text parsers.
//
// A serial date is a Dbl whose whole part counts days from 1899-12-30 (day 0) and whose fraction is
// the time of day; day 25569 is 1970-01-01. Every function here is pure and defined for every
// input: day numbers far outside any real calendar give some date, never a fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kqruntime {

inline constexpr std::int64_t kSerialOfUnixEpoch = 25569;
inline constexpr std::int64_t kSecondsPerDay = 86400;

struct CivilDate {
  std::int64_t year = 0;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

// 28..31; February has 29 days in years divisible by 4 and not by 100, or by 400.
unsigned month_length(std::int64_t year, unsigned month);

// The civil date of a serial day number (any 64-bit value).
CivilDate civil_from_serial_day(std::int64_t serial_day);

// The serial day number of a valid civil date, as a whole Dbl (years of any 64-bit size).
double serial_day_from_civil(std::int64_t year, unsigned month, unsigned day);

// floor(x) as a 64-bit day number, saturated at the 64-bit limits; NaN gives 0.
std::int64_t serial_day_of(double serial);

// round(x), half away from zero, as a 64-bit integer, saturated; NaN gives 0.
std::int64_t round_to_i64(double x);

// The seconds of the time part of a serial, rounded to whole seconds independently of the date
// part and taken into 0..86399 (a time that rounds up to midnight reads as 0).
std::int64_t seconds_of_day(double serial);

// Floor division and the matching remainder (0 <= remainder < divisor for divisor > 0).
std::int64_t floor_div(std::int64_t a, std::int64_t divisor);
std::int64_t floor_mod(std::int64_t a, std::int64_t divisor);

// Month, day and year separated by "-", "/" or "." (mixed as they come), each piece an optionally
// signed decimal integer with white space around it allowed; a year below 80 gets 2000 added, one
// from 80 to 99 1900. The serial day of that date, or nothing when the text is no valid date.
std::optional<double> parse_date_text(std::string_view text);

// Hour, minute and optional second separated by ":"; the fraction of a day, or nothing when the
// text is no valid time of day.
std::optional<double> parse_time_text(std::string_view text);

}  // namespace kqruntime
