// Outside texts of the clock: TZ values and zone files, and the date and time texts of DATEVALUE,
// TIMEVALUE, DATE$= and TIME$=. Every input gives an answer, never a fault.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kq-runtime/calendar.h"
#include "kq-runtime/zone.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kqruntime::posix_zone_rule_valid(text);
  (void)kqruntime::zone_file_valid(std::span(data, size));
  if (const auto serial = kqruntime::parse_date_text(text)) (void)kqruntime::civil_from_serial_day(kqruntime::serial_day_of(*serial));
  (void)kqruntime::parse_time_text(text);
  return 0;
}
