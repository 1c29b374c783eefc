/*
 * Turns a byte stream into key events, line by line, for a host that draws nothing. Either the
 * whole input is converted before construction and the queue already ends in EndOfInput, or a
 * blocking poll that finds the queue empty reads one more line from the descriptor. Both ways
 * share the UTF-8 check and the key splitting and deliver through the same queue. Once
 * input_consumed_ is set, the descriptor is not read again.
 */
#include "kq-runner/pipe_host.h"

#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "kq-runtime/shell.h"

namespace kqrunner {
namespace {

bool valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    UChar32 c;
    U8_NEXT(s, i, bytes.size(), c);
    // U8_NEXT reports an ill-formed or cut-off sequence as a negative code point.
    if (c < 0) return false;
  }
  return true;
}

// Appends the keys of one valid UTF-8 line: its characters without trailing CRs and LFs, then CR.
void append_line_keys(std::deque<InputEvent>& out, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t start = i;
    // Moves i over one whole character, so "aé" gives the pieces 0 to 1 and 1 to 3.
    U8_FWD_1(s, i, line.size());
    out.push_back(InputEvent::key(std::string(line.substr(start, i - start))));
  }
  out.push_back(InputEvent::key("\r"));
}

// Reads up to n bytes, retrying an interrupted read: the count, 0 at the end, -1 on an error.
ssize_t read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

std::deque<InputEvent> events_from_input(std::string_view bytes) {
  std::deque<InputEvent> out;
  if (valid_utf8(bytes)) {
    while (!bytes.empty()) {
      const std::size_t lf = bytes.find('\n');
      // The LF stays with its line: "a\n\nb" splits into "a\n", "\n" and "b", and the empty line
      // still yields its CR key.
      const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
      append_line_keys(out, bytes.substr(0, end));
      bytes.remove_prefix(end);
    }
  }
  out.push_back(InputEvent::end_of_input());
  return out;
}

// alarm_ is built from start_, so start_ must stay declared before it in the class.
PipeHost::PipeHost(int fd, std::deque<InputEvent> queue, bool input_consumed)
    : queue_(std::move(queue)), start_(std::chrono::steady_clock::now()), alarm_(start_), fd_(fd), input_consumed_(input_consumed) {}

PipeHost PipeHost::for_standard_input() {
  if (::isatty(STDIN_FILENO)) return reading_lines(STDIN_FILENO);
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t got = read_some(STDIN_FILENO, buf, sizeof buf);
    // A read error ends the loop like the end of input; the bytes read before it are still
    // converted.
    if (got <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(got));
  }
  return with_input(bytes);
}

PipeHost PipeHost::with_input(std::string_view bytes) { return PipeHost(-1, events_from_input(bytes), true); }

PipeHost PipeHost::reading_lines(int fd) { return PipeHost(fd, {}, false); }

ShellResult PipeHost::run_shell(std::string_view command) {
  return kqruntime::start_and_wait(kqruntime::shell_command(command));
}

void PipeHost::present(const kqruntime::TextScreen&) {}

// Reads one line (through its LF, or to the end of input) and queues its keys, or ends the input.
void PipeHost::read_line() {
  std::size_t lf = pending_.find('\n');
  // An unterminated last line goes out first; the next call then finds pending_ empty, skips
  // reading and queues EndOfInput.
  while (lf == std::string::npos && !end_seen_) {
    char buf[4096];
    const ssize_t got = read_some(fd_, buf, sizeof buf);
    if (got <= 0) {
      end_seen_ = true;
      // Drops the partial line, so that the check below sees an empty line and ends the input.
      if (got < 0) pending_.clear();
      break;
    }
    const std::size_t old = pending_.size();
    pending_.append(buf, static_cast<std::size_t>(got));
    // Only the new bytes can hold an LF: with "ab" pending and "c\n" read, the search starts at 2
    // and finds 3.
    lf = pending_.find('\n', old);
  }
  const std::size_t end = lf == std::string::npos ? pending_.size() : lf + 1;
  const std::string_view line(pending_.data(), end);
  if (line.empty() || !valid_utf8(line)) {
    input_consumed_ = true;
    pending_.clear();
    queue_.push_back(InputEvent::end_of_input());
    return;
  }
  append_line_keys(queue_, line);
  // line points into pending_, so its keys must be queued before this erase.
  pending_.erase(0, end);
}

std::optional<InputEvent> PipeHost::poll_event(bool blocking) {
  if (blocking && queue_.empty() && !input_consumed_) read_line();
  if (queue_.empty()) return std::nullopt;
  InputEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::optional<InputEvent> PipeHost::wait_event(std::optional<std::uint64_t> deadline) {
  if (!queue_.empty()) return poll_event(false);
  // With a deadline and an empty queue the descriptor is not read; the call just sleeps until the
  // deadline.
  if (deadline) {
    // In slices, so that a far (saturated) deadline cannot overflow the sleep's duration.
    constexpr std::uint64_t kSliceMs = 3'600'000;
    for (std::uint64_t now = elapsed_ms(); now < *deadline; now = elapsed_ms())
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(*deadline - now, kSliceMs)));
    return std::nullopt;
  }
  if (auto event = poll_event(true)) return event;
  // Reached once the input is used up, so each further wait reports the end again instead of
  // blocking.
  return InputEvent::end_of_input();
}

std::uint64_t PipeHost::elapsed_ms() {
  const auto since = std::chrono::steady_clock::now() - start_;
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace kqrunner
