/*
 * Plays a script of input events to a program and records what it shows and runs. Events reach the
 * program only through queue_: pushed ones enter at once, those tied to a frame enter in
 * present(), and those tied to a time enter when pop() finds that the clock has reached them. The
 * clock moves only through advance_clock() and wait_event(), never by itself.
 */
#include "tools/kqtest/scripted_host.h"

#include <unicode/utf8.h>

#include <algorithm>

#include "kq-runtime/shell.h"

namespace kqtest {

// Members are listed by hand because the screen is duplicated through clone(); a new member must
// be added here or the copy loses it.
ScriptedHost::ScriptedHost(const ScriptedHost& other)
    : queue_(other.queue_),
      scheduled_(other.scheduled_),
      timed_(other.timed_),
      frame_count_(other.frame_count_),
      clock_ms_(other.clock_ms_),
      shell_result_(other.shell_result_),
      shell_commands_(other.shell_commands_),
      frames_(other.frames_),
      record_frames_(other.record_frames_) {
  if (other.last_screen_) last_screen_.emplace(other.last_screen_->clone());
}

void ScriptedHost::push(InputEvent event) { queue_.push_back(std::move(event)); }

void ScriptedHost::push_keys(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // Moves i past one whole code point, so "é!" gives two events, of two bytes and one.
    U8_FWD_1(s, i, text.size());
    queue_.push_back(InputEvent::key(std::string(text.substr(start, i - start))));
  }
}

void ScriptedHost::push_line(std::string_view text) {
  push_keys(text);
  queue_.push_back(InputEvent::key("\r"));
}

void ScriptedHost::schedule_at_frame(std::uint64_t frame, InputEvent event) {
  scheduled_.emplace_back(frame, std::move(event));
}

void ScriptedHost::schedule_at_time(std::uint64_t ms, InputEvent event) {
  // upper_bound places the event behind those with the same time, which keeps the order added.
  // Readers look only at the front, so timed_ must stay sorted.
  const auto after = std::upper_bound(timed_.begin(), timed_.end(), ms,
                                      [](std::uint64_t t, const auto& entry) { return t < entry.first; });
  timed_.emplace(after, ms, std::move(event));
}

void ScriptedHost::clear_script() {
  queue_.clear();
  scheduled_.clear();
  timed_.clear();
}

// Events that become due stay in timed_ until the next pop(), so queued() does not count them yet.
void ScriptedHost::advance_clock(std::uint64_t ms) { clock_ms_ = std::max(clock_ms_, ms); }

// Timed events that the clock has reached join the queue, oldest time first.
void ScriptedHost::release_timed() {
  while (!timed_.empty() && timed_.front().first <= clock_ms_) {
    queue_.push_back(std::move(timed_.front().second));
    timed_.pop_front();
  }
}

std::optional<InputEvent> ScriptedHost::pop() {
  release_timed();
  if (queue_.empty()) return std::nullopt;
  InputEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

ShellResult ScriptedHost::run_shell(std::string_view command) {
  // Recorded even when a prepared result answers. That result is kept and serves later calls too.
  shell_commands_.emplace_back(command);
  if (shell_result_) return *shell_result_;
  return kqruntime::start_and_wait(kqruntime::shell_command(command));
}

void ScriptedHost::present(const kqruntime::TextScreen& screen) {
  last_screen_.emplace(screen.clone());
  if (record_frames_) frames_.push_back(screen.render_text());
  // Counting first lets an event for frame 1 enter during the first present. A frame already past
  // is served by the next one.
  ++frame_count_;
  auto due = [this](const auto& entry) { return entry.first <= frame_count_; };
  for (auto& entry : scheduled_)
    if (due(entry)) queue_.push_back(std::move(entry.second));
  // Moving the events out left the frame numbers intact, so the same test finds the entries to
  // erase.
  scheduled_.erase(std::remove_if(scheduled_.begin(), scheduled_.end(), due), scheduled_.end());
}

// The argument is ignored: an empty queue gives no event at once, even for a blocking call.
std::optional<InputEvent> ScriptedHost::poll_event(bool) { return pop(); }

std::optional<InputEvent> ScriptedHost::wait_event(std::optional<std::uint64_t> deadline) {
  if (auto event = pop()) return event;
  // With the clock at 0 and a deadline of 100, an event at 40 is returned with the clock at 40;
  // one at 150 stays, and the clock goes to 100.
  if (!timed_.empty() && (!deadline || timed_.front().first <= *deadline)) {
    clock_ms_ = std::max(clock_ms_, timed_.front().first);
    return pop();
  }
  if (deadline) {
    clock_ms_ = std::max(clock_ms_, *deadline);
    return std::nullopt;
  }
  // Frame events may still be pending, but only present() can release them, so waiting longer
  // would bring nothing.
  return InputEvent::end_of_input();
}

}  // namespace kqtest
