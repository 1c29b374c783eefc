#include "kq-runtime/alarm.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

namespace kqruntime {

namespace {

// Tickets of all alarms of the process, so that no ticket of one alarm is ever quiet for another
// that takes its place in memory.
std::atomic<std::uint64_t> g_last_ticket{0};

// Past this the arming is a time that never comes (about 146 years of monotonic clock).
constexpr std::int64_t kFarNs = std::int64_t{1} << 62;

}  // namespace

// The alarm's thread: waits for the timer or the stop, raises the flag at each expiry.
void Alarm::ring(State* s) {
  pollfd fds[2] = {{s->timer_fd, POLLIN, 0}, {s->stop_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // No more rings: the flag stays up, and every later arming fails.
      s->broken.store(true);
      s->word.fetch_or(1);
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    std::uint64_t expiries = 0;
    // An arming made since the expiry resets the count: such a read finds none and rings nothing.
    if (::read(s->timer_fd, &expiries, sizeof expiries) == static_cast<ssize_t>(sizeof expiries))
      s->word.fetch_or(1, std::memory_order_relaxed);
  }
}

struct Alarm::State::Ringer {
  std::thread thread;
};

Alarm::State::~State() {
  if (ringer) {
    const std::uint64_t one = 1;
    while (::write(stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    ringer->thread.join();
  }
  if (timer_fd >= 0) ::close(timer_fd);
  if (stop_fd >= 0) ::close(stop_fd);
}

Alarm::Alarm(std::chrono::steady_clock::time_point origin) : state_(std::make_unique<State>()) {
  state_->origin = origin;
}

Alarm::~Alarm() = default;
Alarm::Alarm(Alarm&&) noexcept = default;
Alarm& Alarm::operator=(Alarm&&) noexcept = default;

bool Alarm::start(State& s) {
  s.timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  s.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.timer_fd < 0 || s.stop_fd < 0) return false;
  // The thread inherits a mask that blocks every signal; the program's thread keeps its own.
  sigset_t all, old;
  ::sigfillset(&all);
  if (::pthread_sigmask(SIG_SETMASK, &all, &old) != 0) return false;
  try {
    s.ringer = std::make_unique<State::Ringer>();
    s.ringer->thread = std::thread(ring, &s);
  } catch (const std::system_error&) {
    s.ringer.reset();
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return s.ringer != nullptr;
}

std::uint64_t Alarm::arm(std::uint64_t due_ms) {
  if (!state_ || state_->failed) return 0;
  State& s = *state_;
  if (!s.ringer && !start(s)) {
    s.failed = true;
    return 0;
  }
  const std::int64_t origin_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.origin.time_since_epoch()).count();
  const std::int64_t lead_ns = kLead.count();
  // origin + due - lead, kept within (0, kFarNs]: an it_value of 0 would disarm the timer.
  std::int64_t at = kFarNs;
  if (due_ms < static_cast<std::uint64_t>(kFarNs / 1'000'000)) {
    at = origin_ns + static_cast<std::int64_t>(due_ms) * 1'000'000 - lead_ns;
    if (at > kFarNs) at = kFarNs;
  }
  if (at < 1) at = 1;
  const std::uint64_t ticket = g_last_ticket.fetch_add(1, std::memory_order_relaxed) + 1;
  // The new ticket before the new setting: a ring of the old setting that lands in between raises
  // the new ticket's flag early, which only makes a check read the clock.
  s.word.store(ticket << 1, std::memory_order_relaxed);
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
  due.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
  // A thread that stopped ringing after the store above may have left the flag down.
  if (::timerfd_settime(s.timer_fd, TFD_TIMER_ABSTIME, &due, nullptr) != 0 || s.broken.load()) {
    s.word.fetch_or(1);
    s.failed = true;
    return 0;
  }
  return ticket;
}

}  // namespace kqruntime
