// The alarm on the monotonic clock: when its flag goes up, what replaces an arming, and what it
// leaves to the rest of the process (descriptors, signals, its thread).
#include "kq-runtime/alarm.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace kqruntime {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds of the alarm's scale at the time point.
std::int64_t ms_since(Clock::time_point origin, Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - origin).count();
}

// Waits for the ticket's flag, up to 10 s; the time it was seen up, or none.
std::optional<Clock::time_point> wait_for_ring(const Alarm& alarm, std::uint64_t ticket) {
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (alarm.quiet(ticket)) {
    if (Clock::now() > give_up) return std::nullopt;
    std::this_thread::yield();
  }
  return Clock::now();
}

std::set<std::string> task_ids() {
  std::set<std::string> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    ::closedir(d);
  }
  return ids;
}

TEST(Alarm, TheFlagGoesUpTheLeadBeforeTheArmedTimeAndNotEarlier) {
  struct Case {
    const char* name;
    std::int64_t due_from_now_ms;  // negative: a time that has passed
  };
  const Case cases[] = {{"40 ms ahead", 40}, {"5 ms ahead, inside the lead from 3 ms on", 5},
                        {"passed", -20}, {"at the origin", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto origin = Clock::now() - std::chrono::milliseconds(100);
    Alarm alarm(origin);
    const std::int64_t due = ms_since(origin, Clock::now()) + c.due_from_now_ms;
    const auto armed_at = Clock::now();
    const std::uint64_t ticket = alarm.arm(static_cast<std::uint64_t>(c.due_from_now_ms == 0 ? 0 : due));
    ASSERT_NE(ticket, 0u);
    const auto rang = wait_for_ring(alarm, ticket);
    ASSERT_TRUE(rang) << "no ring within 10 s";
    const auto earliest = c.due_from_now_ms == 0 ? origin : origin + std::chrono::milliseconds(due) - Alarm::kLead;
    EXPECT_GE(*rang, earliest);
    EXPECT_GE(*rang, armed_at);
  }
}

TEST(Alarm, AnArmingReplacesTheLast) {
  const auto origin = Clock::now();
  Alarm alarm(origin);
  const auto now_ms = [&] { return static_cast<std::uint64_t>(ms_since(origin, Clock::now())); };
  // Far, then near: the near time rings; the far arming's ticket is never quiet again.
  const std::uint64_t far = alarm.arm(now_ms() + 3'600'000);
  const std::uint64_t near = alarm.arm(now_ms() + 10);
  EXPECT_NE(far, near);
  EXPECT_FALSE(alarm.quiet(far));
  ASSERT_TRUE(wait_for_ring(alarm, near));
  // Near, then far: nothing rings when the near time passes.
  const std::uint64_t dropped = alarm.arm(now_ms() + 10);
  const std::uint64_t later = alarm.arm(now_ms() + 3'600'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(alarm.quiet(dropped));
  EXPECT_TRUE(alarm.quiet(later));
  // A time too far for the clock is one that never comes.
  const std::uint64_t never = alarm.arm(UINT64_MAX);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(alarm.quiet(never));
}

TEST(Alarm, TicketsBelongToOneArmingOfOneAlarm) {
  const auto origin = Clock::now();
  Alarm a(origin), b(origin);
  const std::uint64_t ta = a.arm(3'600'000);
  const std::uint64_t tb = b.arm(3'600'000);
  EXPECT_TRUE(a.quiet(ta));
  EXPECT_FALSE(a.quiet(tb));
  EXPECT_FALSE(b.quiet(ta));
  EXPECT_FALSE(a.quiet(0));
  EXPECT_FALSE(Alarm(origin).quiet(0));  // never armed
  // A moved alarm keeps its arming and thread; the one moved from is never quiet.
  Alarm moved(std::move(a));
  EXPECT_TRUE(moved.quiet(ta));
  EXPECT_FALSE(a.quiet(ta));  // NOLINT(bugprone-use-after-move): what a moved-from alarm answers
  EXPECT_EQ(a.arm(10), 0u);
  const std::uint64_t soon = moved.arm(static_cast<std::uint64_t>(ms_since(origin, Clock::now())) + 5);
  EXPECT_TRUE(wait_for_ring(moved, soon));
}

TEST(Alarm, ItsThreadTakesNoSignalAndItsDescriptorsCloseAtExec) {
  const std::set<std::string> before = task_ids();
  {
    const auto origin = Clock::now();
    Alarm alarm(origin);
    EXPECT_EQ(task_ids(), before);  // no thread before the first arming
    ASSERT_NE(alarm.arm(3'600'000), 0u);
    std::set<std::string> added;
    for (const std::string& id : task_ids())
      if (!before.count(id)) added.insert(id);
    ASSERT_EQ(added.size(), 1u);
    // The thread blocks the signals the program handles, so they interrupt the program's thread.
    std::ifstream status("/proc/self/task/" + *added.begin() + "/status");
    std::string line, blocked;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
    const unsigned long long mask = std::strtoull(blocked.c_str(), nullptr, 16);
    for (int sig : {SIGINT, SIGTERM, SIGWINCH, SIGTSTP, SIGCONT, SIGCHLD, SIGPIPE, SIGALRM})
      EXPECT_NE(mask & (1ull << (sig - 1)), 0u) << "signal " << sig;

    int descriptors = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (const dirent* e = ::readdir(d)) {
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
        const std::string what = target;
        if (what != "anon_inode:[timerfd]" && what != "anon_inode:[eventfd]") continue;
        ++descriptors;
        EXPECT_NE(::fcntl(std::atoi(e->d_name), F_GETFD) & FD_CLOEXEC, 0) << what;
      }
      ::closedir(d);
    }
    EXPECT_EQ(descriptors, 2);
  }
  EXPECT_EQ(task_ids(), before);  // joined with the alarm
}

}  // namespace
}  // namespace kqruntime
