// The pipe host (no terminal: standard input as lines of keystrokes).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq-runtime/alarm.h"
#include "kq-runtime/host.h"

namespace kqrunner {

using kqruntime::InputEvent;
using kqruntime::ShellResult;

// The events of standard input read whole: for every line (split at LF; a text after the last LF
// is a line too) its characters without the trailing CRs and LFs as Key events, then Key "\r";
// then one EndOfInput. Input that is not valid UTF-8 gives EndOfInput alone.
std::deque<InputEvent> events_from_input(std::string_view bytes);

class PipeHost final : public kqruntime::Host {
 public:
  // Standard input read whole now when it is not a terminal (isatty), else one line per blocking
  // poll.
  static PipeHost for_standard_input();
  // Input already read whole.
  static PipeHost with_input(std::string_view bytes);
  // One line of fd per blocking poll; fd stays open and owned by the caller.
  static PipeHost reading_lines(int fd);

  ShellResult run_shell(std::string_view command) override;
  void present(const kqruntime::TextScreen& screen) override;
  std::optional<InputEvent> poll_event(bool blocking) override;
  std::optional<InputEvent> wait_event(std::optional<std::uint64_t> deadline) override;
  std::uint64_t elapsed_ms() override;
  kqruntime::Alarm* alarm() override { return &alarm_; }

  bool input_consumed() const { return input_consumed_; }

 private:
  PipeHost(int fd, std::deque<InputEvent> queue, bool input_consumed);
  void read_line();

  std::deque<InputEvent> queue_;
  std::chrono::steady_clock::time_point start_;
  kqruntime::Alarm alarm_;  // on the scale of elapsed_ms
  int fd_;
  bool input_consumed_;
  bool end_seen_ = false;  // the fd reported its end after a last unterminated line
  std::string pending_;    // bytes read past the last line handed out
};

}  // namespace kqrunner
