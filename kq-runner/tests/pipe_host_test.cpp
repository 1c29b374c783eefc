/*
 * Checks how a pipe host turns input bytes into key events and which of its polls and waits may
 * block. Expected lists come from keys, actual ones from drain or one_line, and the two are
 * compared as whole vectors, so a missing or extra end event fails too. The LinePipe tests depend
 * on the order of writes and polls: a blocking poll with nothing written and the write end still
 * open would hang.
 */
#include "kq-runner/pipe_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kqrunner {
namespace {

// The end event is part of the list unless end is false, which fits a line with more input to
// come. So keys({}) is a list of one event, the end, and not an empty list.
std::vector<InputEvent> keys(std::initializer_list<const char*> texts, bool end = true) {
  std::vector<InputEvent> out;
  for (const char* t : texts) out.push_back(InputEvent::key(t));
  if (end) out.push_back(InputEvent::end_of_input());
  return out;
}

// Polls with blocking on until the host has nothing more to give, which comes only after the end
// event; the input must therefore be finite.
std::vector<InputEvent> drain(PipeHost& host) {
  std::vector<InputEvent> out;
  while (auto e = host.poll_event(true)) out.push_back(std::move(*e));
  return out;
}

TEST(EventsFromInput, SplitsLinesIntoKeysAndCarriageReturns) {
  struct Case {
    std::string input;
    std::vector<InputEvent> events;
  };
  // Every line gives its characters and one "\r", even a last line without LF: "AB\nC" becomes A,
  // B, CR, C, CR. Empty input has no line, so it gives the end alone. Both CRs of "\r\r\n" are
  // stripped, which leaves one empty line.
  const Case cases[] = {
      {"AB\nC", keys({"A", "B", "\r", "C", "\r"})},
      {"1\n2\n", keys({"1", "\r", "2", "\r"})},
      {"x\r\n", keys({"x", "\r"})},
      {"\r\r\n", keys({"\r"})},
      {"\n\n", keys({"\r", "\r"})},
      {"", keys({})},
      {"a\rb\n", keys({"a", "\r", "b", "\r"})},  // only trailing CRs go
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n", keys({"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\r"})},
      {"ok\n\xFF\n", keys({})},  // not valid UTF-8: the text counts as empty
      {"\xED\xA0\x80", keys({})},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    const std::deque<InputEvent> got = events_from_input(c.input);
    EXPECT_EQ(std::vector<InputEvent>(got.begin(), got.end()), c.events) << c.input;
  }
}

TEST(PipeHost, InputReadWholeIsConsumedFromTheStart) {
  PipeHost host = PipeHost::with_input("hi\n");
  // Consumed refers to reading, not delivery: it is true here while all the events are still
  // queued.
  EXPECT_TRUE(host.input_consumed());
  EXPECT_EQ(drain(host), keys({"h", "i", "\r"}));
  EXPECT_EQ(host.poll_event(true), std::nullopt);
  // A poll has nothing after the end, but a wait without a deadline repeats the end event, so a
  // caller that waits again cannot hang.
  EXPECT_EQ(host.wait_event(std::nullopt), InputEvent::end_of_input());
  EXPECT_EQ(host.wait_event(std::nullopt), InputEvent::end_of_input());
}

// A pipe whose write end the test holds.
struct LinePipe : ::testing::Test {
  void SetUp() override { ASSERT_EQ(::pipe(fds), 0); }
  void TearDown() override {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void write_text(std::string_view text) {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_writer() {
    ::close(fds[1]);
    // Marks the end as closed, so that TearDown does not close the same descriptor number twice.
    fds[1] = -1;
  }
  // Only the first poll may read; the others take what that read queued. The result is thus
  // exactly what one blocking poll brought in.
  std::vector<InputEvent> one_line(PipeHost& host) {
    std::vector<InputEvent> out;
    auto first = host.poll_event(true);
    if (!first) return out;
    out.push_back(*first);
    while (auto e = host.poll_event(false)) out.push_back(std::move(*e));
    return out;
  }
  int fds[2] = {-1, -1};
};

TEST_F(LinePipe, OneLinePerBlockingPoll) {
  PipeHost host = PipeHost::reading_lines(fds[0]);
  // All four lines are in the pipe before the first read, so a host that queued more than one per
  // poll would show it in the first result.
  write_text("x\r\ny\n\r\r\nz");
  EXPECT_EQ(host.poll_event(false), std::nullopt);  // a non-blocking poll never reads
  EXPECT_EQ(one_line(host), keys({"x", "\r"}, false));
  EXPECT_EQ(one_line(host), keys({"y", "\r"}, false));
  EXPECT_EQ(one_line(host), keys({"\r"}, false));
  // With the writer open, the poll for "z" would go on waiting for an LF.
  close_writer();
  EXPECT_EQ(one_line(host), keys({"z", "\r"}, false));  // the last line needs no LF
  EXPECT_FALSE(host.input_consumed());
  EXPECT_EQ(one_line(host), keys({}));
  EXPECT_TRUE(host.input_consumed());
  EXPECT_EQ(host.poll_event(true), std::nullopt);
  EXPECT_EQ(host.wait_event(std::nullopt), InputEvent::end_of_input());
}

TEST_F(LinePipe, InvalidUtf8EndsTheInput) {
  PipeHost host = PipeHost::reading_lines(fds[0]);
  // 0xC3 opens a two-byte character and "(" cannot continue it, so the first line is invalid and
  // the valid second one is never delivered.
  write_text("\xC3(\nnext\n");
  EXPECT_EQ(one_line(host), keys({}));
  EXPECT_TRUE(host.input_consumed());
  EXPECT_EQ(host.poll_event(true), std::nullopt);
}

TEST_F(LinePipe, WaitWithoutDeadlineReadsALine) {
  PipeHost host = PipeHost::reading_lines(fds[0]);
  write_text("k\n");
  EXPECT_EQ(host.wait_event(std::nullopt), InputEvent::key("k"));
  EXPECT_EQ(host.wait_event(std::nullopt), InputEvent::key("\r"));
  write_text("later\n");
  EXPECT_EQ(host.wait_event(host.elapsed_ms()), std::nullopt);  // a wait with a deadline never reads
}

TEST(PipeHost, WaitWithADeadlineSleepsUntilIt) {
  PipeHost host = PipeHost::with_input("");
  // The end event is queued from the start and has to be taken first, or the waits below would
  // return it instead of sleeping.
  ASSERT_EQ(host.poll_event(false), InputEvent::end_of_input());
  EXPECT_EQ(host.wait_event(0), std::nullopt);  // already past: at once
  const std::uint64_t deadline = host.elapsed_ms() + 20;
  EXPECT_EQ(host.wait_event(deadline), std::nullopt);
  EXPECT_GE(host.elapsed_ms(), deadline);
}

TEST(PipeHost, QueuedEventsComeBeforeAnyWait) {
  PipeHost host = PipeHost::with_input("q");
  // The deadline is more than eleven days off, so the test finishes only if the queue is looked at
  // first.
  EXPECT_EQ(host.wait_event(1'000'000'000), InputEvent::key("q"));
}

TEST(PipeHost, ShellReturnsTheExitCode) {
  PipeHost host = PipeHost::with_input("");
  // A shell killed by a signal has no exit status of its own and counts as 128 plus the signal
  // number, here 137; 127 is the shell's code for a command it cannot find.
  const std::pair<const char*, int> cases[] = {
      {"true", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 128 + 9}, {"no-such-command-kq 2>/dev/null", 127},
  };
  for (const auto& [command, code] : cases) {
    const ShellResult r = host.run_shell(command);
    // A nonzero exit code is still a successful call; the result's error side is separate from the
    // command's code.
    ASSERT_TRUE(r.ok()) << command;
    EXPECT_EQ(*r, code) << command;
  }
}

}  // namespace
}  // namespace kqrunner
