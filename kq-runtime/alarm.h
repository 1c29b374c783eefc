// An alarm on a host's elapsed_ms scale: a flag that the system raises when the monotonic clock
// reaches an armed time, for checks that run too often to read the clock each time (the forms'
// timer pass at every statement).
//
// A timerfd on CLOCK_MONOTONIC, waited on by one thread that does nothing but raise the flag. The
// thread starts with the first arming and is joined when the alarm goes. Both descriptors are
// close-on-exec and the thread blocks every signal, so signals keep reaching (and interrupting) the
// program's own thread, and a command started by SHELL inherits nothing of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kqruntime {

class Alarm {
 public:
  // How long before an armed time the flag goes up: more than the wake-up of the alarm's thread
  // takes on a loaded machine, so that a check which reads the clock from the flag on sees the
  // armed time come as if it had read the clock all along.
  static constexpr std::chrono::nanoseconds kLead = std::chrono::milliseconds(2);

  // Times are milliseconds past the origin, truncated, as a host's elapsed_ms counts them.
  explicit Alarm(std::chrono::steady_clock::time_point origin);
  ~Alarm();
  Alarm(Alarm&&) noexcept;
  Alarm& operator=(Alarm&&) noexcept;
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Arms the alarm for the time: the flag goes up kLead before it, at once when that has passed.
  // Replaces the last arming. Returns the arming's ticket, unlike any other arming's of any alarm;
  // 0 when the system gives no timer or thread (and from then on), a ticket that is never quiet.
  std::uint64_t arm(std::uint64_t due_ms);
  // While the ticket's arming is the last one and its flag is not up. A flag may go up early (when
  // the last arming replaced one that was ringing just then), never late beyond the thread's
  // wake-up.
  bool quiet(std::uint64_t ticket) const {
    return state_ && state_->word.load(std::memory_order_relaxed) == ticket << 1;
  }

 private:
  struct State {
    // The last arming's ticket shifted left by one, the low bit the flag; 1 before any arming.
    std::atomic<std::uint64_t> word{1};
    std::chrono::steady_clock::time_point origin;
    int timer_fd = -1;
    int stop_fd = -1;
    bool failed = false;  // the system refused a descriptor, the thread or a setting
    std::atomic<bool> broken{false};  // the thread stopped on an error
    struct Ringer;
    std::unique_ptr<Ringer> ringer;  // the thread, once started
    ~State();
  };
  static bool start(State& s);
  static void ring(State* s);

  std::unique_ptr<State> state_;
};

}  // namespace kqruntime
