// Test support: a host on the system's monotonic clock, as the pipe and terminal hosts keep it,
// with or without its alarm. No input, nothing shown, no commands; it counts its clock readings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

#include "kq-runtime/alarm.h"
#include "kq-runtime/host.h"

namespace kqtest {

class SystemClockHost final : public kqruntime::Host {
 public:
  explicit SystemClockHost(bool with_alarm = true) : with_alarm_(with_alarm) {}

  kqruntime::ShellResult run_shell(std::string_view) override { return kqbase::Err(kqruntime::RuntimeError{53}); }
  void present(const kqruntime::TextScreen&) override {}
  std::optional<kqruntime::InputEvent> poll_event(bool) override { return std::nullopt; }
  // Sleeps until the deadline; without one the input has ended.
  std::optional<kqruntime::InputEvent> wait_event(std::optional<std::uint64_t> deadline) override {
    if (!deadline) return kqruntime::InputEvent::end_of_input();
    while (now_ms() < *deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return std::nullopt;
  }
  std::uint64_t elapsed_ms() override {
    ++readings_;
    return now_ms();
  }
  kqruntime::Alarm* alarm() override { return with_alarm_ ? &alarm_ : nullptr; }

  // The clock as elapsed_ms reads it, not counted: a test's own reading.
  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }
  // How often elapsed_ms was called.
  std::uint64_t readings() const { return readings_; }

 private:
  bool with_alarm_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  kqruntime::Alarm alarm_{start_};
  std::uint64_t readings_ = 0;
};

}  // namespace kqtest
