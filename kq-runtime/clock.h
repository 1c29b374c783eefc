// The local clock of a running program: system time + zone offset + the user's clock offset.
//
// The runtime never sets the system clock and keeps no other time source. Every reading asks the
// zone anew (no cache of offsets here), so a TZ changed by the program counts from the next reading.
#pragma once

#include <cstdint>
#include <optional>

namespace kqruntime {

struct RuntimeContext;

// How the zone offset of a reading is found.
enum class ClockZoneMode : std::uint32_t {
  SystemZone = 0,   // the zone-offset function; offset 0 while it gives no answer
  FixedOffset = 1,  // ClockSettings::fixed_offset
  Utc = 2,          // offset 0
};

// The UTC offset in seconds east of Greenwich at an instant in Unix seconds, or no answer.
using ZoneOffsetFn = std::optional<std::int32_t> (*)(std::int64_t unix_seconds);

// The precise system time: whole Unix seconds (may be negative) and the nanoseconds past them.
struct SystemTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};
using SystemTimeFn = SystemTime (*)();

// The real-time clock of the operating system.
SystemTime read_system_time();

// The zone of the system: TZ when it is set (an IANA zone name, a POSIX zone rule, or a zone file
// path; read again at every call), else the system's own setting. No answer when that zone cannot
// be determined, and for instants outside about the years -9999 to 9999; never a stand-in UTC.
std::optional<std::int32_t> system_zone_offset(std::int64_t unix_seconds);

struct ClockSettings {
  ClockZoneMode zone_mode = ClockZoneMode::SystemZone;
  std::int32_t fixed_offset = 0;  // seconds east of UTC, for FixedOffset
  ZoneOffsetFn zone_offset = system_zone_offset;
  std::int64_t user_clock_offset = 0;  // seconds, moved only by DATE$= and TIME$=
  SystemTimeFn system_time = read_system_time;  // the time source; tests put a fixed clock here
};

// The system time as Unix seconds and nanoseconds; a time before 1970 reads as second 0, fraction 0.
SystemTime clock_system_time(const ClockSettings& clock);

// The zone offset of one reading, by the zone mode.
std::int64_t zone_offset_at(const ClockSettings& clock, std::int64_t unix_seconds);

// Unix seconds + zone offset + user offset: seconds since 1970-01-01 00:00:00 local time.
std::int64_t local_seconds_at(const ClockSettings& clock, std::int64_t unix_seconds);

// One reading of the local clock.
std::int64_t local_clock_seconds(const ClockSettings& clock);

// Moves the local clock by a number of seconds (DATE$= and TIME$=), saturating at the 64-bit limits.
void move_user_clock(ClockSettings& clock, std::int64_t seconds);

// The runner's probe at the set-up of a program run: true when the clock has to run in UTC because
// no local zone offset is available (the runner then warns). It changes no setting.
bool clock_probe(const RuntimeContext& ctx);

// Whether a local zone offset is available now (built-in 156).
bool local_time_known(const ClockSettings& clock);

}  // namespace kqruntime
