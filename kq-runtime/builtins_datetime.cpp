// TIMER, DATE$, TIME$, NOW, the clock setters, DATESERIAL, TIMESERIAL, DATEVALUE, TIMEVALUE, the
// parts of a serial date, and whether a local zone offset is available. Every clock function takes
// exactly one reading of the clock.
#include <cmath>
#include <cstdio>
#include <limits>

#include "kq-runtime/builtins.h"
#include "kq-runtime/calendar.h"
#include "kq-runtime/clock.h"
#include "kq-runtime/context.h"

namespace kqruntime {
namespace {

// Turns the runtime's clock into BASIC dates and times, and texts or numbers into serial dates. A
// serial counts days in its whole part and holds the time of day in its fraction. Clock readers
// take local seconds from ctx.clock, the only state shared here, and split them with floor_div or
// floor_mod or pass them through serial_of_local. The setters compare a wanted serial with the
// current one and hand the difference in seconds to move_user_clock. The field functions share two
// templates that check the argument and pick one field.
double serial_of_local(std::int64_t local_seconds) {
  return static_cast<double>(local_seconds) / 86400.0 + static_cast<double>(kSerialOfUnixEpoch);
}

// Null means the error is already set in out, so callers just return. The pointer refers into args
// and is valid only as long as they are.
const SharedText* text_argument(BuiltinResult& out, std::span<const Value> args) {
  if (args.empty() || !args[0].is(Value::Kind::Str)) {
    out.set_error(err::TypeMismatch);
    return nullptr;
  }
  return &args[0].as_str();
}

// A plain cast would wrap: 40000 would become -25536, where this gives 32767.
std::int16_t saturate_i16(std::int64_t v) {
  if (v > std::numeric_limits<std::int16_t>::max()) return std::numeric_limits<std::int16_t>::max();
  if (v < std::numeric_limits<std::int16_t>::min()) return std::numeric_limits<std::int16_t>::min();
  return static_cast<std::int16_t>(v);
}

// DAY, MONTH, YEAR: one field of the civil date of the serial's day.
template <class F>
void date_part(BuiltinResult& out, std::span<const Value> args, F field) {
  // A missing argument is the one error raised here; a text or other non-number is read as 0 by
  // arg_as_number.
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const CivilDate date = civil_from_serial_day(serial_day_of(arg_as_number(args[0])));
  out.set_value(Value::i2(saturate_i16(field(date))));
}

// HOUR, MINUTE, SECOND: one field of the time part rounded to whole seconds.
template <class F>
void time_part(BuiltinResult& out, std::span<const Value> args, F field) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  // No saturation is needed for seconds within one day: the largest fields are 23, 59 and 59.
  out.set_value(Value::i2(static_cast<std::int16_t>(field(seconds_of_day(arg_as_number(args[0]))))));
}

}  // namespace

void builtin_timer(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  // Fraction and whole seconds both come from this one reading, so they cannot fall on different
  // sides of a tick.
  const SystemTime now = clock_system_time(ctx.clock);
  const double precise = static_cast<double>(now.seconds) + static_cast<double>(now.nanoseconds) / 1e9;
  // The fraction is separated while still a double; a float holding the full count of seconds
  // since 1970 would have no room left for it.
  const auto fraction = static_cast<float>(precise - std::floor(precise));
  // The floored remainder stays in 0 to 86399 even before 1970: -1 gives 86399, not -1.
  const std::int64_t since_midnight = floor_mod(local_seconds_at(ctx.clock, now.seconds), kSecondsPerDay);
  // The sum is a Sng, so its resolution drops as the day goes on, to 1/128 second from 65536
  // seconds upward.
  out.set_value(Value::r4(static_cast<float>(since_midnight) + fraction));
}

void builtin_date_str(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  // Days since 1970-01-01 in local time; adding kSerialOfUnixEpoch below makes them a serial day.
  const std::int64_t day = floor_div(local_clock_seconds(ctx.clock), kSecondsPerDay);
  const CivilDate date = civil_from_serial_day(day + kSerialOfUnixEpoch);
  // Room for the widest output: two 10-digit fields, a 20-character year, two dashes and the
  // terminator make 43.
  char text[48];
  // Month comes first: 9 March 2024 gives 03-09-2024.
  std::snprintf(text, sizeof text, "%02u-%02u-%04lld", date.month, date.day, static_cast<long long>(date.year));
  out.set_value(Value::str(std::string_view(text)));
}

void builtin_time_str(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  const std::int64_t s = floor_mod(local_clock_seconds(ctx.clock), kSecondsPerDay);
  char text[16];
  // For s = 45296 the hours are 12, the minutes 754 % 60 = 34 and the seconds 56.
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                static_cast<int>(s % 60));
  out.set_value(Value::str(std::string_view(text)));
}

// Only whole days move; the time of day is kept.
void builtin_set_date(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  const SharedText* text = text_argument(out, args);
  if (!text) return;
  const auto wanted = parse_date_text(text->view());
  if (!wanted) return out.set_error(err::IllegalFunctionCall);
  const double current = serial_of_local(local_clock_seconds(ctx.clock));
  // Both serials are floored, so the shift is a whole number of days: from 45002.75 to 45000 it is
  // -2 days, or -172800 seconds.
  move_user_clock(ctx.clock, round_to_i64((std::floor(*wanted) - std::floor(current)) * 86400.0));
}

// The date is kept: an earlier time moves the clock back within the same day.
void builtin_set_time(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  const SharedText* text = text_argument(out, args);
  if (!text) return;
  const auto wanted = parse_time_text(text->view());
  if (!wanted) return out.set_error(err::IllegalFunctionCall);
  const double current = serial_of_local(local_clock_seconds(ctx.clock));
  // With 0.25 wanted and a current fraction of 0.75 the shift is -43200 seconds. Day fractions are
  // rarely exact in binary, so the product may miss a whole second slightly; rounding absorbs that
  // where truncation could lose a second.
  move_user_clock(ctx.clock, round_to_i64((*wanted - (current - std::floor(current))) * 86400.0));
}

// NOW advances in whole seconds, because serial_of_local takes an integer count; noon on
// 1970-01-01 gives 25569.5.
void builtin_now(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  out.set_value(Value::r8(serial_of_local(local_clock_seconds(ctx.clock))));
}

// Nothing is normalised: month 13 or day 0 is an error, not a roll-over.
void builtin_dateserial(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.size() < 3) return out.set_error(err::IllegalFunctionCall);
  std::int64_t year = arg_as_int(args[0]);
  const std::int32_t month = arg_as_int(args[1]);
  const std::int32_t day = arg_as_int(args[2]);
  // Years 0 to 99 mean 1900 to 1999, so 24 is 1924; negative years are left as they are.
  if (year >= 0 && year <= 99) year += 1900;
  // Must come before the cast to unsigned, which would turn a negative month into a huge one for
  // month_length.
  if (month < 1 || month > 12) return out.set_error(err::IllegalFunctionCall);
  const auto m = static_cast<unsigned>(month);
  // The year is already completed here, so February of year 99 is measured as February 1999.
  if (day < 1 || day > static_cast<std::int32_t>(month_length(year, m))) return out.set_error(err::IllegalFunctionCall);
  out.set_value(Value::r8(serial_day_from_civil(year, m, static_cast<unsigned>(day))));
}

void builtin_timeserial(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.size() < 3) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t hour = arg_as_int(args[0]);
  const std::int32_t minute = arg_as_int(args[1]);
  const std::int32_t second = arg_as_int(args[2]);
  // 24:00:00 and second 60 are refused, which keeps the result below 1.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return out.set_error(err::IllegalFunctionCall);
  // 18:00:00 is 64800 / 86400 = 0.75.
  out.set_value(Value::r8(static_cast<double>(hour * 3600 + minute * 60 + second) / 86400.0));
}

void builtin_datevalue(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* text = text_argument(out, args);
  if (!text) return;
  const auto serial = parse_date_text(text->view());
  // Text that is no date is an illegal call; an argument that is no text was already a type
  // mismatch.
  if (!serial) return out.set_error(err::IllegalFunctionCall);
  out.set_value(Value::r8(*serial));
}

// Works like builtin_datevalue, but with the time parser, and returns its day fraction unchanged.
void builtin_timevalue(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* text = text_argument(out, args);
  if (!text) return;
  const auto fraction = parse_time_text(text->view());
  if (!fraction) return out.set_error(err::IllegalFunctionCall);
  out.set_value(Value::r8(*fraction));
}

void builtin_day(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  date_part(out, args, [](const CivilDate& d) { return std::int64_t{d.day}; });
}

void builtin_month(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  date_part(out, args, [](const CivilDate& d) { return std::int64_t{d.month}; });
}

// A year beyond the Int range saturates at its limits.
void builtin_year(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  date_part(out, args, [](const CivilDate& d) { return d.year; });
}

// 1 Sunday .. 7 Saturday; serial day 25569 (1970-01-01) was a Thursday.
void builtin_weekday(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int64_t day = serial_day_of(arg_as_number(args[0]));
  // Days after Thursday, 0 to 6. Reducing both terms first keeps their difference within -6 to 6,
  // so no large serial can overflow the subtraction.
  const std::int64_t r = floor_mod(floor_mod(day, 7) - floor_mod(kSerialOfUnixEpoch, 7), 7);
  // Thursday has r = 0 and gives 5, Saturday r = 2 gives 7, and Sunday r = 3 wraps round to 1.
  out.set_value(Value::i2(static_cast<std::int16_t>(r <= 2 ? r + 5 : r - 2)));
}

// Serial 0.75 is 64800 seconds, hence hour 18. Rounding comes before the split, so HOUR, MINUTE
// and SECOND of one serial agree with each other.
void builtin_hour(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  time_part(out, args, [](std::int64_t s) { return s / 3600; });
}

void builtin_minute(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  time_part(out, args, [](std::int64_t s) { return s / 60 % 60; });
}

void builtin_second(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  time_part(out, args, [](std::int64_t s) { return s % 60; });
}

void builtin_local_time_known(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  // BASIC truth values: -1 has all bits set, so NOT turns it into 0.
  out.set_value(Value::i2(local_time_known(ctx.clock) ? -1 : 0));
}

}  // namespace kqruntime
