/*
 * Computes local time as system seconds plus a zone offset plus the user's offset, with sums that
 * stop at the 64-bit limits. All settings come from the caller's ClockSettings, and both the time
 * source and the zone lookup are called through its function pointers.
 */
#include "kq-runtime/clock.h"

#include <time.h>

#include "kq-runtime/context.h"

namespace kqruntime {
namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which limit
  // was passed.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

SystemTime read_system_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

SystemTime clock_system_time(const ClockSettings& clock) {
  const SystemTime t = clock.system_time();
  // Drops the nanoseconds along with the negative seconds, so the result is exactly the epoch.
  if (t.seconds < 0) return {};
  return {t.seconds, t.nanoseconds < 1'000'000'000 ? t.nanoseconds : 999'999'999};
}

std::int64_t zone_offset_at(const ClockSettings& clock, std::int64_t unix_seconds) {
  switch (clock.zone_mode) {
    // A zone without an answer reads as offset 0 here; local_time_known is what tells that apart
    // from a real offset of 0.
    case ClockZoneMode::SystemZone: return clock.zone_offset(unix_seconds).value_or(0);
    case ClockZoneMode::FixedOffset: return clock.fixed_offset;
    case ClockZoneMode::Utc: return 0;
  }
  return 0;
}

std::int64_t local_seconds_at(const ClockSettings& clock, std::int64_t unix_seconds) {
  return saturating_add(saturating_add(unix_seconds, zone_offset_at(clock, unix_seconds)), clock.user_clock_offset);
}

std::int64_t local_clock_seconds(const ClockSettings& clock) {
  return local_seconds_at(clock, clock_system_time(clock).seconds);
}

void move_user_clock(ClockSettings& clock, std::int64_t seconds) {
  // Moves add up: 3600 and then -600 leave 3000.
  clock.user_clock_offset = saturating_add(clock.user_clock_offset, seconds);
}

bool clock_probe(const RuntimeContext& ctx) {
  const ClockSettings& clock = ctx.clock;
  switch (clock.zone_mode) {
    case ClockZoneMode::Utc: return true;
    case ClockZoneMode::FixedOffset: return false;
    // Asks for the current instant, since the zone function may answer for some instants and not
    // others.
    case ClockZoneMode::SystemZone: return !clock.zone_offset(clock_system_time(clock).seconds).has_value();
  }
  return false;
}

bool local_time_known(const ClockSettings& clock) {
  switch (clock.zone_mode) {
    case ClockZoneMode::FixedOffset: return true;
    case ClockZoneMode::Utc: return false;
    case ClockZoneMode::SystemZone: return clock.zone_offset(clock_system_time(clock).seconds).has_value();
  }
  return false;
}

}  // namespace kqruntime
