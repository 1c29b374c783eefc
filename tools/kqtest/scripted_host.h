// Test support: a host that touches neither the console nor the real clock: input from a script,
// presents kept as copies, a virtual clock that moves only when someone waits for a deadline.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kq-runtime/host.h"
#include "kq-runtime/screen.h"

namespace kqtest {

using kqruntime::InputEvent;
using kqruntime::ShellResult;

// Built empty (no events, no screen copy, frame 0, clock 0) it delivers nothing and answers every
// wait without a deadline with EndOfInput. Events added at a clock time are an addition for
// tests; without them the host behaves exactly as described above.
class ScriptedHost final : public kqruntime::Host {
 public:
  ScriptedHost() = default;
  // The same script, clock and record, for running one script a second time.
  ScriptedHost(const ScriptedHost& other);
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  // Script.
  void push(InputEvent event);
  // One Key event per character of UTF-8 text.
  void push_keys(std::string_view text);
  // The keys of one line as the pipe host makes them: the characters, then Key "\r".
  void push_line(std::string_view text);
  // Queued by the present that makes frame_count reach frame.
  void schedule_at_frame(std::uint64_t frame, InputEvent event);
  // Queued once the clock reaches ms: a wait whose deadline is later, or that has none, moves the
  // clock to ms and returns it.
  void schedule_at_time(std::uint64_t ms, InputEvent event);
  // Answers run_shell with this result instead of running the command.
  void set_shell_result(ShellResult result) { shell_result_.emplace(std::move(result)); }
  // Drops every event not yet delivered (queued, scheduled and timed): the host as built empty,
  // with its clock, shell answer and record kept.
  void clear_script();
  // Moves the clock forward (never back).
  void advance_clock(std::uint64_t ms);
  // Keeps the plain text of every presented screen in frames().
  void record_frames(bool on) { record_frames_ = on; }

  // What happened.
  const std::optional<kqruntime::TextScreen>& last_screen() const { return last_screen_; }
  std::uint64_t frame_count() const { return frame_count_; }
  std::uint64_t clock_ms() const { return clock_ms_; }
  const std::vector<std::string>& frames() const { return frames_; }
  const std::vector<std::string>& shell_commands() const { return shell_commands_; }
  std::size_t queued() const { return queue_.size(); }
  bool script_done() const { return queue_.empty() && scheduled_.empty() && timed_.empty(); }

  ShellResult run_shell(std::string_view command) override;
  void present(const kqruntime::TextScreen& screen) override;
  std::optional<InputEvent> poll_event(bool blocking) override;
  std::optional<InputEvent> wait_event(std::optional<std::uint64_t> deadline) override;
  std::uint64_t elapsed_ms() override { return clock_ms_; }

 private:
  std::optional<InputEvent> pop();
  void release_timed();

  std::deque<InputEvent> queue_;
  std::vector<std::pair<std::uint64_t, InputEvent>> scheduled_;  // by frame, in the order added
  std::deque<std::pair<std::uint64_t, InputEvent>> timed_;        // by clock time, ascending
  std::optional<kqruntime::TextScreen> last_screen_;
  std::uint64_t frame_count_ = 0;
  std::uint64_t clock_ms_ = 0;
  std::optional<ShellResult> shell_result_;
  std::vector<std::string> shell_commands_;
  std::vector<std::string> frames_;
  bool record_frames_ = false;
};

}  // namespace kqtest
