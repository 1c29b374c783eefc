// Telling whether a time-zone setting names a zone the C library can compute, before asking it.
//
// The C library's zone functions fall back to UTC silently for a TZ they cannot use. These checks
// decide it ahead, in the library's own order: a zone file first (a TZ that starts with "/" is its
// path, any other name is taken below TZDIR or /usr/share/zoneinfo), then a POSIX zone rule.
//
// Zone file layout checked (big-endian, all counts u32):
//   0  "TZif"   4  version: 0, '2', '3' or '4'   5  15 reserved bytes
//   20 isutcnt  24 isstdcnt  28 leapcnt  32 timecnt  36 typecnt  40 charcnt
//   44 data: timecnt × (time, 4 bytes; 8 from version 2) + timecnt × 1 + typecnt × 6 + charcnt
//            + leapcnt × (time + 4) + isstdcnt + isutcnt
// A version 2+ file repeats the header and its data with 8-byte times after the first data block;
// the second block is the one checked. typecnt must not be 0; isstdcnt and isutcnt are 0 or typecnt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kqruntime {

// A zone rule of the POSIX TZ syntax: std offset [dst [offset] [,start[/time],end[/time]]], names
// of three or more letters or <...>, dates Jn, n or Mm.w.d, transition hours up to 167.
bool posix_zone_rule_valid(std::string_view rule);

// Whether the bytes are a complete zone file by the layout above.
bool zone_file_valid(std::span<const std::uint8_t> bytes);

// What the zone setting (the TZ value, absent when TZ is unset) names: whether it can be computed.
// Reads files but changes nothing.
bool zone_setting_known(std::optional<std::string_view> tz);

}  // namespace kqruntime
