/*
 * Checks date and time arithmetic on two levels: the plain calendar functions, and the built-in
 * handlers called through HandlerCall. The first tests take their expected values from dates.csv,
 * where the first field of a row tells which test it belongs to; the later ones spell out their
 * values, including rejected input and serials far outside any calendar. A date is a serial number
 * of days, with 0 for 30 December 1899, and its fraction is the time of day, so 0.25 is six in the
 * morning.
 */
#include "kq-runtime/calendar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "kq-runtime/builtins.h"
#include "kq-runtime/tests/handler_call.h"

namespace kqruntime {
namespace {

using testing::error_of;
using testing::HandlerCall;

// Returns the rows of dates.csv whose first field is the given kind. That field stays in the row,
// so the data start at row[1].
std::vector<std::vector<std::string>> oracle_lines(const std::string& kind) {
  std::ifstream in(std::string(KQ_RUNTIME_TEST_DATA) + "/dates.csv");
  EXPECT_TRUE(in) << "dates.csv";
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Plain splitting at commas without quoting: empty fields are kept, but a field can't contain
    // a comma itself. The text after the last comma is added below the loop.
    for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
      fields.push_back(line.substr(start, comma - start));
    fields.push_back(line.substr(start));
    if (fields[0] == kind) rows.push_back(fields);
  }
  // Without this check a misspelled kind would give an empty loop and a test that passes without
  // comparing anything.
  EXPECT_FALSE(rows.empty()) << kind;
  return rows;
}

// std::stoll throws on a text that does not start with a number, so the tests below look for
// "reject" before they convert a result field.
std::int64_t num(const std::string& s) { return std::stoll(s); }

// The table of Python's datetime: the civil date and weekday of serial days 1 to 9999 AD.
TEST(Calendar, SerialDaysAgainstTheOracle) {
  HandlerCall call;
  for (const auto& row : oracle_lines("serial")) {
    const std::int64_t day = num(row[1]);
    const CivilDate date = civil_from_serial_day(day);
    ASSERT_EQ(date.year, num(row[2])) << day;
    ASSERT_EQ(date.month, num(row[3])) << day;
    ASSERT_EQ(date.day, num(row[4])) << day;
    // The way back must give the same serial, which makes the two conversions inverses of each
    // other over the whole table.
    ASSERT_EQ(serial_day_from_civil(date.year, date.month, date.day), static_cast<double>(day));
    // The built-ins, with the serial given as a Dbl with some time of day.
    const Value x = Value::r8(static_cast<double>(day) + 0.75);
    EXPECT_EQ(call(builtin_year, {x}).value().as_i2(), num(row[2])) << day;
    EXPECT_EQ(call(builtin_month, {x}).value().as_i2(), num(row[3])) << day;
    EXPECT_EQ(call(builtin_day, {x}).value().as_i2(), num(row[4])) << day;
    EXPECT_EQ(call(builtin_weekday, {x}).value().as_i2(), num(row[5])) << day;
  }
}

TEST(Calendar, TimeOfDayAgainstTheOracle) {
  HandlerCall call;
  for (const auto& row : oracle_lines("clock")) {
    // The row holds a serial day and a second of that day. Most such fractions have no exact
    // double, so the handlers have to find the right second from a value that is slightly off.
    const Value x = Value::r8(static_cast<double>(num(row[1])) + static_cast<double>(num(row[2])) / 86400.0);
    EXPECT_EQ(call(builtin_hour, {x}).value().as_i2(), num(row[3])) << row[1] << " " << row[2];
    EXPECT_EQ(call(builtin_minute, {x}).value().as_i2(), num(row[4])) << row[1] << " " << row[2];
    EXPECT_EQ(call(builtin_second, {x}).value().as_i2(), num(row[5])) << row[1] << " " << row[2];
  }
}

TEST(Calendar, DatevalueTextsAndTheYearCompletion) {
  HandlerCall call;
  for (const auto& row : oracle_lines("datevalue")) {
    // The same text goes through the parser and the handler, which must agree: no value from the
    // one means an illegal function call from the other.
    const auto parsed = parse_date_text(row[1]);
    BuiltinResult r = call(builtin_datevalue, {Value::str(row[1])});
    if (row[2] == "reject") {
      EXPECT_FALSE(parsed) << "[" << row[1] << "]";
      EXPECT_EQ(error_of(r), err::IllegalFunctionCall) << "[" << row[1] << "]";
    } else {
      ASSERT_TRUE(parsed) << "[" << row[1] << "]";
      EXPECT_EQ(*parsed, static_cast<double>(num(row[2]))) << "[" << row[1] << "]";
      EXPECT_EQ(r.value().as_r8(), static_cast<double>(num(row[2]))) << "[" << row[1] << "]";
    }
  }
}

TEST(Calendar, DateserialAgainstTheOracle) {
  HandlerCall call;
  for (const auto& row : oracle_lines("dateserial")) {
    // Year, month and day go in as 16-bit Ints, so the rows must stay within that range. Larger
    // values are tried as Lng in the next test.
    BuiltinResult r = call(builtin_dateserial, {Value::i2(static_cast<std::int16_t>(num(row[1]))),
                                                      Value::i2(static_cast<std::int16_t>(num(row[2]))),
                                                      Value::i2(static_cast<std::int16_t>(num(row[3])))});
    const std::string what = row[1] + "-" + row[2] + "-" + row[3];
    if (row[4] == "reject") EXPECT_EQ(error_of(r), err::IllegalFunctionCall) << what;
    else EXPECT_EQ(r.value().as_r8(), static_cast<double>(num(row[4]))) << what;
  }
}

TEST(Calendar, WorkedValuesAndFarDays) {
  HandlerCall call;
  const auto ds = [&](std::int32_t y, std::int32_t m, std::int32_t d) {
    return call(builtin_dateserial, {Value::i4(y), Value::i4(m), Value::i4(d)});
  };
  EXPECT_EQ(ds(99, 12, 31).value().as_r8(), 36525);
  EXPECT_EQ(ds(2024, 2, 29).value().as_r8(), 45351);
  // Completion by 1900 ends at 99: the year 100 is taken as it stands, and so is the negative year
  // below.
  EXPECT_EQ(ds(100, 1, 1).value().as_r8(), serial_day_from_civil(100, 1, 1));
  EXPECT_EQ(ds(5, 1, 1).value().as_r8(), serial_day_from_civil(1905, 1, 1));  // DATESERIAL completes 0..99 with 1900
  EXPECT_EQ(*parse_date_text("1-1-05"), serial_day_from_civil(2005, 1, 1));   // DATEVALUE below 80 with 2000
  EXPECT_EQ(ds(-5, 3, 1).value().as_r8(), serial_day_from_civil(-5, 3, 1));
  // Days and months out of range are refused rather than carried over: 29 February 2023 does not
  // become 1 March.
  EXPECT_EQ(error_of(ds(2023, 2, 29)), err::IllegalFunctionCall);
  EXPECT_EQ(error_of(ds(2023, 13, 1)), err::IllegalFunctionCall);
  EXPECT_EQ(error_of(ds(2023, 1, 0)), err::IllegalFunctionCall);
  EXPECT_EQ(error_of(call(builtin_dateserial, {Value::i2(2000), Value::i2(1)})), err::IllegalFunctionCall);
  // Whole-number arguments are truncated; a text counts as 0 (year 1900).
  EXPECT_EQ(call(builtin_dateserial, {Value::str("x"), Value::r8(1.9), Value::r8(1.9)}).value().as_r8(), 2);

  // Blanks around the parts are allowed, and "-", "/" and "." all serve as separators.
  EXPECT_EQ(*parse_date_text(" 7 - 4 - 1976 "), 27945);
  EXPECT_EQ(*parse_date_text("\u00a012/31/99\u3000"), 36525);  // Unicode white space trimmed
  EXPECT_EQ(*parse_date_text("2.29.2000"), 36585);

  const Value zero = Value::i2(0);
  EXPECT_EQ(call(builtin_day, {zero}).value().as_i2(), 30);
  EXPECT_EQ(call(builtin_month, {zero}).value().as_i2(), 12);
  EXPECT_EQ(call(builtin_year, {zero}).value().as_i2(), 1899);
  // 1 January 1900 is serial 2 and 31 January is 32, so 60 is 28 February 1900.
  EXPECT_EQ(call(builtin_day, {Value::i2(60)}).value().as_i2(), 28);
  EXPECT_EQ(call(builtin_month, {Value::i2(60)}).value().as_i2(), 2);
  // Weekdays count from Sunday as 1: serial 45000 is 15 March 2023, a Wednesday, hence 4.
  EXPECT_EQ(call(builtin_weekday, {Value::r8(45000)}).value().as_i2(), 4);
  EXPECT_EQ(call(builtin_day, {Value::str("2024-01-01")}).value().as_i2(), 30);  // a text is serial 0
  EXPECT_EQ(call(builtin_day, {Value::cy(600000)}).value().as_i2(), 28);         // Cur 60
  // 0.9999999 of a day is 86399.99 seconds, which rounds to 86400 and reads as hour 0. The date
  // comes from the whole part of the serial and does not move along with the rounding.
  EXPECT_EQ(call(builtin_hour, {Value::r8(0.9999999)}).value().as_i2(), 0);      // rounds to midnight
  EXPECT_EQ(call(builtin_day, {Value::r8(0.9999999)}).value().as_i2(), 30);      // of the same date
  // A negative serial is split downward: -0.25 is day -1 plus 0.75, so 18 hours on 29 December.
  EXPECT_EQ(call(builtin_hour, {Value::r8(-0.25)}).value().as_i2(), 18);
  EXPECT_EQ(call(builtin_day, {Value::r8(-0.25)}).value().as_i2(), 29);
  for (BuiltinHandler f : {builtin_day, builtin_month, builtin_year, builtin_weekday, builtin_hour, builtin_minute,
                           builtin_second})
    EXPECT_EQ(error_of(call(f)), err::IllegalFunctionCall);

  // Days beyond any calendar give some date without failing; years saturate in the Int result.
  for (const double x : {1e300, -1e300, std::numeric_limits<double>::infinity(), std::nan(""), 9.2e18, -9.3e18}) {
    // In C++ converting a double beyond the integer range is undefined, so the handlers have to
    // bound such serials first. 9.2e18 still fits 64 bits, -9.3e18 does not.
    for (BuiltinHandler f : {builtin_day, builtin_month, builtin_year, builtin_weekday, builtin_hour})
      EXPECT_EQ(error_of(call(f, {Value::r8(x)})), 0) << x;
  }
  EXPECT_EQ(call(builtin_year, {Value::r8(1e300)}).value().as_i2(), 32767);
  EXPECT_EQ(call(builtin_year, {Value::r8(-1e300)}).value().as_i2(), -32768);
  // NaN counts as serial 0, hence the year 1899.
  EXPECT_EQ(call(builtin_year, {Value::r8(std::nan(""))}).value().as_i2(), 1899);
  EXPECT_TRUE(parse_date_text("12-31-9223372036854775807"));
  EXPECT_TRUE(parse_date_text("1-1--9223372036854775808") == std::nullopt);  // "-" always splits
}

TEST(Calendar, TimeTexts) {
  HandlerCall call;
  EXPECT_DOUBLE_EQ(*parse_time_text("12:30"), 0.5208333333333334);
  EXPECT_DOUBLE_EQ(*parse_time_text(" 23 : 59 : 59 "), 86399.0 / 86400.0);
  // Each part may carry a sign as long as its value is in range: -0 hours and +5 minutes are 300
  // seconds.
  EXPECT_EQ(*parse_time_text("-0:+5"), 300.0 / 86400.0);
  // Covers values just past each range, too few and too many parts, empty parts, a fraction, and
  // an hour too large for 64 bits.
  for (const char* bad : {"24:00", "12:60", "1:2:60", "-1:00", "12", "1:2:3:4", "a:b", "12:", "", "1.5:00",
                          "99999999999999999999:0"})
    EXPECT_FALSE(parse_time_text(bad)) << bad;
  EXPECT_EQ(call(builtin_timevalue, {Value::str("06:00:00")}).value().as_r8(), 0.25);
  EXPECT_EQ(error_of(call(builtin_timevalue, {Value::str("25:00")})), err::IllegalFunctionCall);
  // The text handlers do not convert: a number is a type mismatch, and so is a missing argument.
  // Timeserial, like Dateserial, reports a missing argument as an illegal function call instead.
  EXPECT_EQ(error_of(call(builtin_timevalue, {Value::i2(1)})), err::TypeMismatch);
  EXPECT_EQ(error_of(call(builtin_timevalue)), err::TypeMismatch);
  EXPECT_EQ(error_of(call(builtin_datevalue, {Value::r8(36525)})), err::TypeMismatch);

  EXPECT_DOUBLE_EQ(call(builtin_timeserial, {Value::i2(12), Value::i2(30), Value::i2(0)}).value().as_r8(),
                   0.5208333333333334);
  // No carrying here either: hour 24 and minute -1 are errors, not the next day or the hour
  // before.
  EXPECT_EQ(error_of(call(builtin_timeserial, {Value::i2(24), Value::i2(0), Value::i2(0)})), err::IllegalFunctionCall);
  EXPECT_EQ(error_of(call(builtin_timeserial, {Value::i2(0), Value::i2(-1), Value::i2(0)})), err::IllegalFunctionCall);
  EXPECT_EQ(error_of(call(builtin_timeserial, {Value::i2(0), Value::i2(0)})), err::IllegalFunctionCall);
}

}  // namespace
}  // namespace kqruntime
