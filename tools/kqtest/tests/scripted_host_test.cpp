/*
 * These tests pin down how a scripted host feeds input to a program without real time passing.
 * Events come from a plain queue, from a given count of presented frames, or from a given time on
 * a simulated clock, and the tests collect them through polls and waits. They also check what the
 * host keeps of presented screens and shell commands. Each test builds its own host, so none
 * depends on another having run.
 */
#include "tools/kqtest/scripted_host.h"

#include <gtest/gtest.h>

#include "kq-runtime/context.h"
#include "kq-runtime/input.h"

namespace kqtest {
namespace {

using kqruntime::TextScreen;

TEST(ScriptedHost, EmptyHostAnswersWaitsWithoutDelivering) {
  ScriptedHost host;
  EXPECT_EQ(host.poll_event(true), std::nullopt);
  EXPECT_EQ(host.wait_event(500), std::nullopt);
  EXPECT_EQ(host.elapsed_ms(), 500u);
  EXPECT_EQ(host.wait_event(200), std::nullopt);  // an earlier deadline never moves the clock back
  EXPECT_EQ(host.elapsed_ms(), 500u);
  // Without a deadline there is no time to move the clock to, so an empty script answers with end
  // of input, and does so again when asked twice.
  EXPECT_EQ(host.wait_event(std::nullopt), InputEvent::end_of_input());
  EXPECT_EQ(host.wait_event(std::nullopt), InputEvent::end_of_input());
  EXPECT_EQ(host.frame_count(), 0u);
  EXPECT_FALSE(host.last_screen().has_value());
}

TEST(ScriptedHost, QueuedEventsComeFirstInOrder) {
  ScriptedHost host;
  host.push(InputEvent::resize(100, 30));
  host.push_line("h\xC3\xA9");
  // One resize plus three keys from push_line: "h", the two-byte UTF-8 character as a single key,
  // and the closing "\r".
  EXPECT_EQ(host.queued(), 4u);
  EXPECT_EQ(host.wait_event(1000), InputEvent::resize(100, 30));
  EXPECT_EQ(host.elapsed_ms(), 0u);  // a wait that finds an event does not move the clock
  EXPECT_EQ(host.poll_event(false), InputEvent::key("h"));
  EXPECT_EQ(host.poll_event(false), InputEvent::key("\xC3\xA9"));
  EXPECT_EQ(host.wait_event(std::nullopt), InputEvent::key("\r"));
  EXPECT_TRUE(host.script_done());
}

TEST(ScriptedHost, AClearedScriptDeliversNothingAndKeepsTheClock) {
  ScriptedHost host;
  host.advance_clock(300);
  host.push_line("a");
  host.schedule_at_frame(1, InputEvent::interrupt());
  host.schedule_at_time(900, InputEvent::key("b"));
  ScriptedHost copy(host);
  copy.clear_script();
  EXPECT_TRUE(copy.script_done());
  EXPECT_EQ(copy.elapsed_ms(), 300u);
  // An event left over at 900 would be delivered by this open-ended wait.
  EXPECT_EQ(copy.wait_event(std::nullopt), InputEvent::end_of_input());
  // The two are "a" and "\r"; events scheduled by frame or time are not counted here.
  EXPECT_EQ(host.queued(), 2u);  // the original keeps its script
}

TEST(ScriptedHost, FrameScheduledEventsArriveWithTheirPresent) {
  ScriptedHost host;
  host.schedule_at_frame(2, InputEvent::key("b"));
  // Scheduled out of order on purpose: the frame number decides first, then the order of
  // scheduling, giving a, b, c.
  host.schedule_at_frame(1, InputEvent::key("a"));
  host.schedule_at_frame(2, InputEvent::key("c"));
  TextScreen screen;
  screen.write_text("frame one");
  host.present(screen);
  EXPECT_EQ(host.poll_event(false), InputEvent::key("a"));
  EXPECT_EQ(host.poll_event(false), std::nullopt);
  screen.write_text("!");
  host.present(screen);
  EXPECT_EQ(host.frame_count(), 2u);
  EXPECT_EQ(host.poll_event(false), InputEvent::key("b"));
  EXPECT_EQ(host.poll_event(false), InputEvent::key("c"));
  ASSERT_TRUE(host.last_screen());
  EXPECT_EQ(host.last_screen()->render_text(), "frame one!\n");
}

TEST(ScriptedHost, PresentKeepsAnIndependentCopy) {
  ScriptedHost host;
  host.record_frames(true);
  TextScreen screen;
  screen.write_text("x");
  screen.fg = 12;
  host.present(screen);
  screen.write_text("y");
  screen.resize(90, 30);
  EXPECT_EQ(host.last_screen()->render_text(), "x\n");
  EXPECT_EQ(host.last_screen()->fg, 12);
  EXPECT_EQ(host.last_screen()->cols(), 80u);
  host.present(screen);
  EXPECT_EQ(host.frames(), (std::vector<std::string>{"x\n", "xy\n"}));
}

TEST(ScriptedHost, TimedEventsMoveTheClockToTheirTime) {
  ScriptedHost host;
  host.schedule_at_time(1500, InputEvent::key("late"));
  host.schedule_at_time(700, InputEvent::key("early"));
  EXPECT_EQ(host.poll_event(false), std::nullopt);  // not yet due
  EXPECT_EQ(host.wait_event(500), std::nullopt);
  EXPECT_EQ(host.elapsed_ms(), 500u);
  // The wait stops at the first event due, 700, not at its deadline of 5000.
  EXPECT_EQ(host.wait_event(5000), InputEvent::key("early"));
  EXPECT_EQ(host.elapsed_ms(), 700u);
  EXPECT_EQ(host.wait_event(std::nullopt), InputEvent::key("late"));
  EXPECT_EQ(host.elapsed_ms(), 1500u);
  host.schedule_at_time(100, InputEvent::key("past"));
  EXPECT_EQ(host.poll_event(false), InputEvent::key("past"));
  // The argument is a point in time, not an increment: from 1500 the clock goes to 3000, not 4500.
  host.advance_clock(3000);
  EXPECT_EQ(host.elapsed_ms(), 3000u);
  host.advance_clock(10);
  EXPECT_EQ(host.elapsed_ms(), 3000u);
}

TEST(ScriptedHost, ShellResultCanBeScripted) {
  ScriptedHost host;
  host.set_shell_result(kqbase::Err(kqruntime::RuntimeError{53}));
  const ShellResult failed = host.run_shell("dir");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, 53);
  host.set_shell_result(7);
  EXPECT_EQ(*host.run_shell("ls"), 7);
  EXPECT_EQ(host.shell_commands(), (std::vector<std::string>{"dir", "ls"}));
}

TEST(ScriptedHost, UnscriptedShellRunsTheCommand) {
  ScriptedHost host;
  EXPECT_EQ(*host.run_shell("exit 4"), 4);
}

TEST(ScriptedHost, DrivesTheInputQueue) {
  ScriptedHost host;
  kqruntime::RuntimeContext ctx;
  host.push_keys("ab");
  host.push(InputEvent::break_from(1));
  // This one read takes in all that is queued: it returns "a", keeps "b" in the context and raises
  // the interrupt flag, though the break was queued last.
  EXPECT_EQ(kqruntime::read_key_nowait(ctx, host), "a");
  EXPECT_TRUE(ctx.interrupt_requested);
  EXPECT_EQ(kqruntime::pop_key_event(ctx), "b");
}

}  // namespace
}  // namespace kqtest
