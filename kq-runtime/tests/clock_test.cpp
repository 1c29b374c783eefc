// The system zone through TZ, checked against zdump on both sides of changes of offset.
#include "kq-runtime/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "kq-runtime/builtins.h"
#include "kq-runtime/tests/handler_call.h"
#include "kq-runtime/zone.h"

namespace kqruntime {
namespace {

using testing::HandlerCall;
namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  // Copies the old value, since the pointer from getenv may not survive a later setenv. The name
  // is kept only as a pointer and has to outlive the object, as a string literal does.
  explicit EnvVar(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // Runs also when an ASSERT leaves the test early, so the next test sees the environment as it
  // was. A variable that was not set is removed again, not set to an empty text, because an empty
  // TZ has a meaning of its own.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An instant in UTC seconds since 1970 and the offset in force there, in seconds east of UTC.
struct Change {
  std::int64_t instant;
  std::int32_t offset;
};

// zdump's verbose lines for a zone in the years: each change of offset as the last second before
// it and the first second after it, with the offset there.
std::vector<Change> zdump_changes(const std::string& zone, int from, int to) {
  // The quotes keep the shell from reading the "<" and ">" of a POSIX rule such as <-03>3<-02> as
  // redirections.
  const std::string command = "zdump -v -c " + std::to_string(from) + "," + std::to_string(to) + " '" + zone + "'";
  FILE* p = ::popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::vector<Change> changes;
  char line[512];
  while (p && std::fgets(line, sizeof line, p)) {
    const std::string s(line);
    const auto ut = s.find(" UT = ");
    const auto off = s.find("gmtoff=");
    if (ut == std::string::npos || off == std::string::npos) continue;
    std::size_t start = s.rfind("  ", ut);
    start = s.find_first_not_of(' ', start);
    // Zeroed first, because strptime sets only the fields its format names.
    struct tm tm {};
    if (!::strptime(s.substr(start, ut - start).c_str(), "%a %b %d %H:%M:%S %Y", &tm)) continue;
    // timegm takes the fields as UTC; mktime would apply the very TZ under test. The offset starts
    // 7 characters on, after "gmtoff=".
    changes.push_back({static_cast<std::int64_t>(::timegm(&tm)), std::stoi(s.substr(off + 7))});
  }
  if (p) ::pclose(p);
  return changes;
}

// For each zone, asks the runtime for the offset at the instants zdump reports. In Berlin, for
// example, 1679792399 still has 3600 and 1679792400 already 7200, so a change placed one second
// off is noticed.
TEST(SystemZone, OffsetsOnBothSidesOfChangesAgreeWithZdump) {
  EnvVar tz("TZ");
  const struct {
    const char* zone;
    int from, to;
  } zones[] = {
      {"Europe/Berlin", 2023, 2025},
      {"America/New_York", 2006, 2008},  // the 2007 change of the US rules
      {"Australia/Lord_Howe", 2023, 2024},  // half-hour daylight saving
      {"America/Sao_Paulo", 2017, 2020},   // daylight saving ended in 2019
      {"Pacific/Chatham", 2023, 2024},
      {":Europe/Lisbon", 1991, 1993},
      {"/usr/share/zoneinfo/Asia/Tehran", 2021, 2023},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2023, 2024},  // a POSIX rule
      {"<-03>3<-02>,M3.2.0/-2,M11.1.0/-1", 2023, 2024},
  };
  for (const auto& z : zones) {
    tz.set(z.zone);
    const auto changes = zdump_changes(z.zone, z.from, z.to);
    // Guards against passing on nothing, as when zdump is not installed or its output can't be
    // read.
    ASSERT_GE(changes.size(), 2u) << z.zone;
    ClockSettings clock;
    for (const Change& c : changes) {
      EXPECT_EQ(system_zone_offset(c.instant), c.offset) << z.zone << " at " << c.instant;
      // The default ClockSettings follow the system zone, so local time must differ from the
      // instant by exactly that offset.
      EXPECT_EQ(local_seconds_at(clock, c.instant), c.instant + c.offset) << z.zone;
    }
  }
}

TEST(SystemZone, FixedZonesAndTheRangeOfInstants) {
  EnvVar tz("TZ");
  tz.set("Asia/Kolkata");
  EXPECT_EQ(system_zone_offset(1700000000), 19800);
  // POSIX rules count the offset westward: "-3:30" lies ahead of UTC, giving 3 * 3600 + 1800 =
  // 12600.
  tz.set("<+0330>-3:30");
  EXPECT_EQ(system_zone_offset(1700000000), 12600);
  tz.set("");
  EXPECT_EQ(system_zone_offset(1700000000), 0);  // the C library's UTC
  tz.set("UTC0");
  // Both ends of the accepted range, and below them one second beyond each. With UTC0 the offset
  // would be 0 everywhere, so the missing answer is due to the instant alone.
  EXPECT_EQ(system_zone_offset(253402207200), 0);
  EXPECT_EQ(system_zone_offset(-377705023201), 0);
  EXPECT_EQ(system_zone_offset(253402207201), std::nullopt);
  EXPECT_EQ(system_zone_offset(-377705023202), std::nullopt);
}

TEST(SystemZone, AChangedTzCountsFromTheNextReading) {
  EnvVar tz("TZ");
  tz.set("Europe/Berlin");
  HandlerCall call;
  // The instant stays fixed, so each difference below comes from TZ: one hour ahead gives
  // 23:13:20, five and a half hours give 03:43:20 on the next day.
  call.ctx.clock.system_time = [] { return SystemTime{1700000000, 0}; };  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(call(builtin_time_str).value().as_str().view(), "23:13:20");
  tz.set("Asia/Kolkata");
  EXPECT_EQ(call(builtin_time_str).value().as_str().view(), "03:43:20");
  EXPECT_EQ(call(builtin_date_str).value().as_str().view(), "11-15-2023");
  tz.set("Nowhere/Land");
  // A zone that can't be found leaves the clock on UTC, and only LocalTimeKnown tells the program
  // so: 0 here, -1 once a known zone is set again.
  EXPECT_EQ(call(builtin_time_str).value().as_str().view(), "22:13:20");
  EXPECT_EQ(call(builtin_local_time_known).value().as_i2(), 0);
  tz.set("America/New_York");
  EXPECT_EQ(call(builtin_local_time_known).value().as_i2(), -1);
  EXPECT_EQ(call(builtin_time_str).value().as_str().view(), "17:13:20");
}

TEST(SystemZone, UnknownZonesGiveNoAnswerAndTheProbeWarns) {
  EnvVar tz("TZ");
  HandlerCall call;
  // The C library takes many unusable settings quietly as UTC, so the missing answer has to come
  // from a check of the setting itself. The list has unknown names, broken rules, a file that is
  // no zone file, a directory and an offset above 24 hours.
  for (const char* zone : {"Nowhere/Land", "Foo", "EST5EDT,garbage", "CET-1CEST,M3.5.0", "/nonexistent/zone",
                           "/etc/passwd", "Europe", ":Nowhere", "UTC+", "ABC25"}) {
    tz.set(zone);
    EXPECT_EQ(system_zone_offset(1700000000), std::nullopt) << zone;
    EXPECT_TRUE(clock_probe(call.ctx)) << zone;
    EXPECT_EQ(call(builtin_local_time_known).value().as_i2(), 0) << zone;
  }
  tz.set("Europe/Berlin");
  EXPECT_FALSE(clock_probe(call.ctx));
  EXPECT_EQ(call(builtin_local_time_known).value().as_i2(), -1);
}

TEST(SystemZone, TheSystemSettingAndZoneDirectories) {
  EnvVar tz("TZ"), tzdir("TZDIR");
  // Without TZ the result depends on the machine, so the test asks only that both functions agree
  // on whether a zone is known.
  tz.unset();
  EXPECT_EQ(system_zone_offset(1700000000).has_value(), zone_setting_known(std::nullopt));

  // A zone directory of our own: a real zone file, and a damaged copy of it.
  const fs::path dir = fs::temp_directory_path() / ("kq-zones-" + std::to_string(::getpid()));
  fs::create_directories(dir / "Test");
  fs::copy_file("/usr/share/zoneinfo/Asia/Kolkata", dir / "Test" / "Good", fs::copy_options::overwrite_existing);
  std::ifstream in("/usr/share/zoneinfo/Asia/Kolkata", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The temporary stream closes at the end of the statement, so the half file is on disk before
  // the zone is looked up.
  std::ofstream(dir / "Test" / "Cut", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  tzdir.set(dir.string());
  tz.set("Test/Good");
  EXPECT_EQ(system_zone_offset(1700000000), 19800);
  tz.set("Test/Cut");
  EXPECT_EQ(system_zone_offset(1700000000), std::nullopt);
  fs::remove_all(dir);
}

TEST(ZoneRules, PosixSyntax) {
  // Includes the outer limits that are still valid: an offset of 24 hours, a change at hour 167,
  // day 365 in the form that counts from 0, and week 5 for the last one of a month.
  for (const char* good : {"UTC0", "EST5", "EST5EDT", "EST+5EDT,M3.2.0/2,M11.1.0/2", "CET-1CEST,M3.5.0,M10.5.0/3",
                           "<+0330>-3:30", "<-03>3<-02>,M3.2.0/-2,M11.1.0/-1", "AAA-24", "NZST-12NZDT,J60,J300",
                           "XXX3YYY,0,365/167", "IST-5:30", "ABC1:02:03DEF2:00:00,M1.1.0/1:2:3,M12.5.6"})
    EXPECT_TRUE(posix_zone_rule_valid(good)) << good;
  // Most of these are one step outside the syntax: hour 25, minute 60, a two-letter name, month
  // 13, week 6, weekday 7, J0, J366, or a start of daylight saving without its end.
  for (const char* bad : {"", "UTC", "AB0", "<AB>0", "<+03", "EST25", "EST5:60", "EST5:00:60", "EST-", "EST5EDT,",
                          "EST5EDT,M3.2.0", "EST5EDT,M13.1.0,M1.1.0", "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.1.7,M11.1.0",
                          "EST5EDT,J0,J10", "EST5EDT,J366,J1", "EST5EDT,366,1", "EST5EDT,M3.2.0/168,M11.1.0",
                          "EST5EDT,M3.2.0,M11.1.0x", "EST5 EDT", "E5T5", "EST0005", "EST5EDT4,M3.2.0,M11.1.0,"})
    EXPECT_FALSE(posix_zone_rule_valid(bad)) << bad;
}

TEST(ZoneRules, ZoneFileLayout) {
  std::ifstream in("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(file.size(), 44u);
  EXPECT_TRUE(zone_file_valid(file));
  // Cuts before the signature, after it, one byte short of the 44-byte header, right after the
  // header, and inside the data.
  for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{43}, std::size_t{44}, file.size() / 3})
    EXPECT_FALSE(zone_file_valid(std::span(file).first(cut))) << cut;

  // A version 1 file: one type, no transitions.
  std::vector<std::uint8_t> v1 = {'T', 'Z', 'i', 'f', 0};
  v1.resize(44, 0);
  // The counts are four-byte big-endian numbers, so a small count goes into the last of its bytes.
  v1[39] = 1;  // typecnt
  v1[43] = 4;  // charcnt
  // One type record, then the names: the offset 0x4E20, or 20000 seconds, a zero daylight flag,
  // name index 0, and the four bytes "XYZ" with its end, which charcnt counts.
  v1.insert(v1.end(), {0, 0, 0x4E, 0x20, 0, 0, 'X', 'Y', 'Z', 0});
  EXPECT_TRUE(zone_file_valid(v1));
  std::vector<std::uint8_t> bad = v1;
  bad[39] = 0;  // no type
  EXPECT_FALSE(zone_file_valid(bad));
  bad = v1;
  bad[4] = '9';
  EXPECT_FALSE(zone_file_valid(bad));
  bad = v1;
  // Byte 35 is the low byte of the transition count: 255 transitions would need far more than the
  // ten bytes after the header, so the counts have to be checked against the size before they are
  // used.
  bad[35] = 0xFF;  // more transitions than bytes
  EXPECT_FALSE(zone_file_valid(bad));
  bad = v1;
  bad[4] = '2';  // a version 2 file needs its second block
  EXPECT_FALSE(zone_file_valid(bad));
}

}  // namespace
}  // namespace kqruntime
