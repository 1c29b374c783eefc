// The clock built-ins on a fixed system clock.
#include <gtest/gtest.h>

#include <cmath>

#include "kq-runtime/builtins.h"
#include "kq-runtime/calendar.h"
#include "kq-runtime/clock.h"
#include "kq-runtime/tests/handler_call.h"

namespace kqruntime {
namespace {

using testing::error_of;
using testing::HandlerCall;

// 2023-03-15 13:45:30.25 UTC (serial 45000).
constexpr std::int64_t kInstant = 1678887930;

// The time fake_time hands out, in seconds and nanoseconds. Tests change it to move the clock.
SystemTime g_now{kInstant, 250'000'000};
// Counts the readings of the clock, so a test can tell one reading from two.
int g_readings = 0;
SystemTime fake_time() {
  ++g_readings;
  return g_now;
}

// Counts how often a zone function was asked, whichever of the two below is installed.
int g_zone_questions = 0;
std::optional<std::int32_t> zone_plus_two_hours(std::int64_t) {
  ++g_zone_questions;
  return 7200;
}
std::optional<std::int32_t> no_zone(std::int64_t) {
  ++g_zone_questions;
  return std::nullopt;
}

// The globals outlive a test, so SetUp puts them back before each one; otherwise a clock moved by
// one test would show in the next. Tests start in UTC and switch the zone mode themselves.
class Clock : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = {kInstant, 250'000'000};
    g_readings = 0;
    g_zone_questions = 0;
    call.ctx.clock.system_time = fake_time;
    call.ctx.clock.zone_mode = ClockZoneMode::Utc;
  }
  std::string text(BuiltinHandler f) { return call(f).value().as_str().to_text(); }

  HandlerCall call;
};

TEST_F(Clock, ReadingsInUtc) {
  EXPECT_EQ(text(builtin_date_str), "03-15-2023");
  EXPECT_EQ(text(builtin_time_str), "13:45:30");
  EXPECT_EQ(call(builtin_now).value().as_r8(), 45000.0 + 49530.0 / 86400.0);  // whole seconds only
  // Timer keeps the quarter second that Now drops: 13:45:30 is 49530 seconds, and the .25 fits a
  // Sng exactly.
  const Value timer = call(builtin_timer).value();
  ASSERT_TRUE(timer.is(Value::Kind::Sng));
  EXPECT_EQ(timer.as_r4(), 49530.25f);
  EXPECT_EQ(call(builtin_local_time_known).value().as_i2(), 0);
  EXPECT_TRUE(clock_probe(call.ctx));
  // UTC mode gives its answers, including the warning of the probe, without asking for a zone.
  EXPECT_EQ(g_zone_questions, 0);
}

TEST_F(Clock, ZoneModesAndTheProbe) {
  call.ctx.clock.zone_mode = ClockZoneMode::FixedOffset;
  call.ctx.clock.fixed_offset = 3600;
  // Installed already in fixed-offset mode, to show below that it is not asked there.
  call.ctx.clock.zone_offset = zone_plus_two_hours;
  EXPECT_EQ(text(builtin_time_str), "14:45:30");
  EXPECT_EQ(call(builtin_local_time_known).value().as_i2(), -1);
  EXPECT_FALSE(clock_probe(call.ctx));
  EXPECT_EQ(g_zone_questions, 0);

  call.ctx.clock.zone_mode = ClockZoneMode::SystemZone;
  EXPECT_EQ(text(builtin_time_str), "15:45:30");
  EXPECT_EQ(call(builtin_local_time_known).value().as_i2(), -1);
  EXPECT_FALSE(clock_probe(call.ctx));
  // One question each from the time text, LocalTimeKnown and the probe. An answer kept from an
  // earlier call would make this number smaller and miss a changed zone.
  EXPECT_EQ(g_zone_questions, 3);  // asked anew at every reading

  call.ctx.clock.zone_offset = no_zone;
  EXPECT_TRUE(clock_probe(call.ctx));
  EXPECT_EQ(text(builtin_time_str), "13:45:30");  // UTC while no zone answers
  EXPECT_EQ(call(builtin_local_time_known).value().as_i2(), 0);
}

TEST_F(Clock, BeforeNineteenSeventyTheClockReadsSecondZero) {
  // The whole reading is raised to second zero, its 0.7 seconds included, as Timer shows with
  // exactly 0.
  g_now = {-5000, 700'000'000};
  EXPECT_EQ(text(builtin_date_str), "01-01-1970");
  EXPECT_EQ(text(builtin_time_str), "00:00:00");
  EXPECT_EQ(call(builtin_timer).value().as_r4(), 0.0f);
  // A local time before 1970 is a date before 1970.
  g_now = {0, 0};
  call.ctx.clock.zone_mode = ClockZoneMode::FixedOffset;
  // The bound applies to the system time before the offset is added, so one hour west of instant 0
  // is 23:00 of the day before, or 82800 seconds.
  call.ctx.clock.fixed_offset = -3600;
  EXPECT_EQ(text(builtin_date_str), "12-31-1969");
  EXPECT_EQ(text(builtin_time_str), "23:00:00");
  EXPECT_EQ(call(builtin_timer).value().as_r4(), 82800.0f);
}

TEST_F(Clock, TimerTakesOneReading) {
  // kInstant is 49530 seconds into its day, so taking them off gives midnight.
  g_now = {kInstant - 49530 + 86399, 999'999'999};  // the last instant of a day
  const float late = call(builtin_timer).value().as_r4();
  // Two readings could fall on either side of midnight and join the seconds of one day to the
  // fraction of the next.
  EXPECT_EQ(g_readings, 1);
  EXPECT_GE(late, 86399.0f);
  EXPECT_LE(late, 86400.0f);  // in single precision the day's end rounds up, never jumps back
  g_now = {kInstant - 49530, 4'000'000};  // just after local midnight
  EXPECT_LT(call(builtin_timer).value().as_r4(), 1.0f);
}

TEST_F(Clock, SettingTheTimeKeepsTheDate) {
  EXPECT_EQ(error_of(call(builtin_set_time, {Value::str("08:00:00")})), 0);
  EXPECT_EQ(text(builtin_time_str), "08:00:00");
  EXPECT_EQ(text(builtin_date_str), "03-15-2023");
  // The setter stores a distance from the system clock, not a fixed time, so five seconds there
  // are five seconds here.
  g_now.seconds += 5;  // the clock runs on from the value set
  EXPECT_EQ(text(builtin_time_str), "08:00:05");
  // From 13:45:30 back to 08:00:00 is 49530 - 28800, so the offset is -20730.
  EXPECT_EQ(call.ctx.clock.user_clock_offset, -(13 * 3600 + 45 * 60 + 30 - 8 * 3600));
  // Seconds left out count as 0. The new time lies later in the same day, and the date must hold
  // in this direction too.
  EXPECT_EQ(error_of(call(builtin_set_time, {Value::str("23:59")})), 0);
  EXPECT_EQ(text(builtin_time_str), "23:59:00");
  EXPECT_EQ(text(builtin_date_str), "03-15-2023");
}

TEST_F(Clock, SettingTheDateKeepsTheTime) {
  EXPECT_EQ(error_of(call(builtin_set_date, {Value::str("01-02-2003")})), 0);
  EXPECT_EQ(text(builtin_date_str), "01-02-2003");
  EXPECT_EQ(text(builtin_time_str), "13:45:30");
  EXPECT_EQ(error_of(call(builtin_set_date, {Value::str("2/29/24")})), 0);
  EXPECT_EQ(text(builtin_date_str), "02-29-2024");
  EXPECT_EQ(call(builtin_year, {call(builtin_now).value()}).value().as_i2(), 2024);

  // Each call below fails on a bad value, a wrong type or a missing argument, and has to do so
  // before it touches the offset.
  const std::int64_t kept = call.ctx.clock.user_clock_offset;
  EXPECT_EQ(error_of(call(builtin_set_date, {Value::str("02-30-2024")})), err::IllegalFunctionCall);
  EXPECT_EQ(error_of(call(builtin_set_date, {Value::i4(1)})), err::TypeMismatch);
  EXPECT_EQ(error_of(call(builtin_set_date)), err::TypeMismatch);
  EXPECT_EQ(error_of(call(builtin_set_time, {Value::str("24:00")})), err::IllegalFunctionCall);
  EXPECT_EQ(error_of(call(builtin_set_time, {Value::r8(0.5)})), err::TypeMismatch);
  EXPECT_EQ(call.ctx.clock.user_clock_offset, kept);  // a failing setter moves nothing
}

TEST_F(Clock, ARemoteDateNeverFails) {
  EXPECT_EQ(error_of(call(builtin_set_date, {Value::str("12-31-9223372036854775807")})), 0);
  // The distance to that year does not fit 64 bits and stops at the largest value. The readings
  // below add it to the system time, a sum that has to be bounded as well.
  EXPECT_EQ(call.ctx.clock.user_clock_offset, INT64_MAX);
  for (BuiltinHandler f : {builtin_date_str, builtin_time_str, builtin_now, builtin_timer})
    EXPECT_EQ(error_of(call(f)), 0);
  // Setting a date again starts from the saturated offset, so the way back must cope with it too.
  EXPECT_EQ(error_of(call(builtin_set_date, {Value::str("1-1-1")})), 0);
  EXPECT_EQ(error_of(call(builtin_set_time, {Value::str("0:0")})), 0);
  EXPECT_EQ(error_of(call(builtin_date_str)), 0);
}

}  // namespace
}  // namespace kqruntime
