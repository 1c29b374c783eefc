// system_zone_offset through the C library's zone functions, with the checks of zone.h in front.
#include "kq-runtime/zone.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kq-runtime/clock.h"

namespace kqruntime {
namespace {

static_assert(sizeof(time_t) == 8, "instants beyond 2038 need a 64-bit time_t");

// Zone files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxZoneFileBytes = 1 << 20;

// The instants the zone functions answer for: about the years -9999 to 9999.
constexpr std::int64_t kEarliestInstant = -377705023201;
constexpr std::int64_t kLatestInstant = 253402207200;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

class RuleReader {
 public:
  explicit RuleReader(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }

  // Three or more letters, or <...> of three or more letters, digits, "+" and "-".
  bool name() {
    if (take('<')) {
      const std::size_t start = i_;
      while (i_ < s_.size() && (is_letter(s_[i_]) || is_digit(s_[i_]) || s_[i_] == '+' || s_[i_] == '-')) ++i_;
      return i_ - start >= 3 && take('>');
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && is_letter(s_[i_])) ++i_;
    return i_ - start >= 3;
  }

  // A decimal number of 1 to max_digits digits, at most max_value.
  bool number(std::size_t max_digits, unsigned max_value, unsigned* out = nullptr) {
    const std::size_t start = i_;
    unsigned v = 0;
    while (i_ < s_.size() && is_digit(s_[i_]) && i_ - start < max_digits) v = v * 10 + unsigned(s_[i_++] - '0');
    if (i_ == start || (i_ < s_.size() && is_digit(s_[i_])) || v > max_value) return false;
    if (out) *out = v;
    return true;
  }

  // [+-]hh[:mm[:ss]] with hours up to max_hours.
  bool offset(unsigned max_hours) {
    if (!take('+')) take('-');
    if (!number(3, max_hours)) return false;
    if (take(':')) {
      if (!number(2, 59)) return false;
      if (take(':') && !number(2, 59)) return false;
    }
    return true;
  }

  // Jn (1..365), n (0..365) or Mm.w.d, then an optional /time.
  bool transition() {
    if (take('J')) {
      unsigned day = 0;
      if (!number(3, 365, &day) || day == 0) return false;
    } else if (take('M')) {
      unsigned month = 0, week = 0;
      if (!number(2, 12, &month) || month == 0 || !take('.')) return false;
      if (!number(1, 5, &week) || week == 0 || !take('.')) return false;
      if (!number(1, 6)) return false;
    } else if (!number(3, 365)) {
      return false;
    }
    return !take('/') || offset(167);
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The size of the header and data block at `at` with times of `time_bytes`, or 0 when it does not
// fit or is inconsistent.
std::uint64_t block_size(std::span<const std::uint8_t> b, std::size_t at, std::uint64_t time_bytes) {
  constexpr std::size_t kHeader = 44;
  if (b.size() < at || b.size() - at < kHeader) return 0;
  if (b[at] != 'T' || b[at + 1] != 'Z' || b[at + 2] != 'i' || b[at + 3] != 'f') return 0;
  const std::uint8_t version = b[at + 4];
  if (version != 0 && version != '2' && version != '3' && version != '4') return 0;
  const std::uint64_t isutcnt = be32(b, at + 20), isstdcnt = be32(b, at + 24), leapcnt = be32(b, at + 28),
                      timecnt = be32(b, at + 32), typecnt = be32(b, at + 36), charcnt = be32(b, at + 40);
  if (typecnt == 0 || (isutcnt != 0 && isutcnt != typecnt) || (isstdcnt != 0 && isstdcnt != typecnt)) return 0;
  // Every count is below 2^32, so the sum cannot overflow 64 bits.
  const std::uint64_t size = kHeader + timecnt * (time_bytes + 1) + typecnt * 6 + charcnt +
                             leapcnt * (time_bytes + 4) + isstdcnt + isutcnt;
  if (size > b.size() - at) return 0;
  return size;
}

std::optional<std::vector<std::uint8_t>> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Grown as the file comes (zone files are a few KiB), at most to one byte past the bound.
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(8192, kMaxZoneFileBytes + 1));
  std::size_t used = 0;
  bool failed = false;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() > kMaxZoneFileBytes) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxZoneFileBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || used > kMaxZoneFileBytes) return std::nullopt;
  bytes.resize(used);
  return bytes;
}

bool zone_file_at(const std::string& path) {
  const auto bytes = read_small_file(path);
  return bytes && zone_file_valid(*bytes);
}

}  // namespace

bool posix_zone_rule_valid(std::string_view rule) {
  RuleReader r(rule);
  if (!r.name() || !r.offset(24)) return false;
  if (r.at_end()) return true;
  if (!r.name()) return false;
  if (r.at_end()) return true;
  if (!r.peek(',') && !r.offset(24)) return false;
  if (r.at_end()) return true;
  return r.take(',') && r.transition() && r.take(',') && r.transition() && r.at_end();
}

bool zone_file_valid(std::span<const std::uint8_t> bytes) {
  const std::uint64_t first = block_size(bytes, 0, 4);
  if (first == 0) return false;
  if (bytes[4] == 0) return true;
  return block_size(bytes, static_cast<std::size_t>(first), 8) != 0;
}

bool zone_setting_known(std::optional<std::string_view> tz) {
  if (!tz) return zone_file_at("/etc/localtime");
  std::string_view name = *tz;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty()) return true;  // the C library's UTC by definition, not a fallback
  if (name.front() == '/') return zone_file_at(std::string(name));
  const char* dir = std::getenv("TZDIR");
  const std::string base = dir && *dir ? dir : "/usr/share/zoneinfo";
  return zone_file_at(base + "/" + std::string(name)) || posix_zone_rule_valid(name);
}

std::optional<std::int32_t> system_zone_offset(std::int64_t unix_seconds) {
  if (unix_seconds < kEarliestInstant || unix_seconds > kLatestInstant) return std::nullopt;

  // Whether the setting is known is kept per (TZ, TZDIR) text; the zone functions keep the zone.
  struct Checked {
    bool valid = false;
    std::optional<std::string> tz, dir;
    bool known = false;
  };
  static Checked checked;
  const char* tz = std::getenv("TZ");
  const char* dir = std::getenv("TZDIR");
  const auto same = [](const std::optional<std::string>& kept, const char* now) {
    return kept ? now && *kept == now : now == nullptr;
  };
  if (!checked.valid || !same(checked.tz, tz) || !same(checked.dir, dir)) {
    checked.tz = tz ? std::optional<std::string>(tz) : std::nullopt;
    checked.dir = dir ? std::optional<std::string>(dir) : std::nullopt;
    checked.known = zone_setting_known(checked.tz);
    checked.valid = true;
  }
  if (!checked.known) return std::nullopt;

  ::tzset();  // takes up a changed TZ
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  const long offset = local.tm_gmtoff;
  if (offset < INT32_MIN || offset > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(offset);
}

}  // namespace kqruntime
