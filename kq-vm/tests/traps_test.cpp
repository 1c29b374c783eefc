/*
 * Runs small assembled programs against scripted keys and a scripted clock to check when traps
 * fire, when they hold an event back and what ends a SLEEP. Input is queued before run(), and
 * results are read from globals by index, in the order the program declares them.
 */
#include <gtest/gtest.h>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;
using testing::run_program;
using kqruntime::InputEvent;

const char* kKeyTrap = R"(
.global hits Int
.global after Int
.proc main
  Stmt 1
  PushInt 1
  TrapDefine 0 handler
  PushInt 1
  TrapSet 0 STATE
loop:
  Stmt 2
  Sleep 0
  Stmt 3
  LoadGlobal after
  PushInt 1
  AddI2
  StoreGlobal after
  LoadGlobal after
  PushInt 2
  CmpI2 Lt
  JumpIfTrue loop
  End
handler:
  Stmt 10
  LoadGlobal hits
  PushInt 1
  AddI2
  StoreGlobal hits
  RetGosub
.end
)";

// State 0 turns the trap on and 2 stops it. The 5 is the length of the placeholder STATE, so both
// change together.
std::string with_state(int state) {
  std::string s = kKeyTrap;
  s.replace(s.find("STATE"), 5, std::to_string(state));
  return s;
}

TEST(EventTraps, OnKeyTakesItsKeyBeforeSleepSeesIt) {
  Harness h(with_state(0));
  // The length 2 is needed because the key text begins with a zero byte.
  h.host().push(InputEvent::key(std::string("\0;", 2)));  // F1
  h.host().push(InputEvent::key("a"));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i2(), 1);  // the handler ran once
  EXPECT_EQ(h.global(1).as_i2(), 2);  // the two SLEEPs ended by the trap and by the key a
}

// F1 ends the first SLEEP as an ordinary key and a ends the second, so the loop finishes with hits
// still 0.
TEST(EventTraps, StoppedTrapLeavesTheKeyAndStaysPending) {
  Harness h(with_state(2));
  h.host().push(InputEvent::key(std::string("\0;", 2)));
  h.host().push(InputEvent::key("a"));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i2(), 0);
  ASSERT_FALSE(h.vm().context().traps.entries.empty());
  EXPECT_TRUE(h.vm().context().traps.entries[0].pending);
}

// The timer is due after 2 seconds, within a SLEEP of 5. The handler returns past the SLEEP, so
// the clock stops at 2000 ms, not 5000.
TEST(EventTraps, OnTimerWakesASleepAtItsDeadline) {
  Harness h(R"(
.global hits Int
.proc main
  Stmt 1
  PushInt 2
  TrapDefine 1 handler
  PushInt 0
  TrapSet 1 0
  Stmt 2
  PushDbl 5
  Sleep 1
  Stmt 3
  End
handler:
  Stmt 10
  LoadGlobal hits
  PushInt 1
  AddI2
  StoreGlobal hits
  RetGosub
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i2(), 1);
  EXPECT_EQ(h.host().clock_ms(), 2000u);
}

// The operands sit at the edges of the ranges: an interval of 86400 passes, 0 and 86401 give error
// 5. Text in place of a number gives error 13.
TEST(EventTraps, TrapStatementErrors) {
  const std::pair<const char*, RunOutcome> cases[] = {
      {"PushInt 0\n TrapDefine 1 0", RunOutcome::error(5, 1)},
      {"PushLng 86401\n TrapDefine 1 0", RunOutcome::error(5, 1)},
      {"PushLng 86400\n TrapDefine 1 0", RunOutcome::ended()},
      {"PushInt 26\n TrapDefine 0 0", RunOutcome::error(5, 1)},
      {"PushInt 29\n TrapSet 0 0", RunOutcome::error(5, 1)},
      {"PushInt 31\n TrapDisable 0", RunOutcome::ended()},
      {"PushInt 0\n TrapSet 3 0", RunOutcome::error(5, 1)},
      {"PushInt 3\n TrapDefine 3 0", RunOutcome::error(5, 1)},
      {"PushInt 2\n TrapDefine 3 0", RunOutcome::ended()},
      {"PushStr \"x\"\n TrapDefine 2 0", RunOutcome::error(13, 1)},
  };
  for (const auto& [code, expected] : cases)
    EXPECT_EQ(run_program(std::string(".proc main\n Stmt 1\n ") + code + "\n End\n.end"), expected) << code;
}

// The key arrives while p sleeps, so the handler runs above the frame of p. RetGosubTo goes to
// landing instead of back into p, so where is 20 and never 31.
TEST(EventTraps, ReturnToALineFromAHandlerDropsEveryProcedureFrame) {
  Harness h(R"(
.global where Int
.proc main
  Stmt 1
  PushInt 1
  TrapDefine 0 handler
  PushInt 1
  TrapSet 0 0
  Call p 0
  Stmt 2
  End
handler:
  Stmt 10
  RetGosubTo landing
landing:
  Stmt 20
  PushInt 20
  StoreGlobal where
  End
.end
.proc p
  Stmt 30
  Sleep 0
  Stmt 31
  PushInt 31
  StoreGlobal where
  RetProc
.end
)");
  h.host().push(InputEvent::key(std::string("\0;", 2)));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i2(), 20);
  EXPECT_EQ(h.vm().frames().size(), 1u);
  EXPECT_EQ(h.vm().context().traps.entries[0].state, kqruntime::TrapState::On);  // re-armed
}

// The stopped trap notes F1 during the SLEEP. Once it is turned on, Stmt 4 and Stmt 5 would let a
// kept event run the handler.
TEST(EventTraps, EventOffDropsPendingEvents) {
  Harness h(R"(
.global hits Int
.proc main
  Stmt 1
  PushInt 1
  TrapDefine 0 handler
  PushInt 1
  TrapSet 0 2
  Stmt 2
  Sleep 0
  Stmt 3
  EventSwitch 0
  EventSwitch 1
  PushInt 1
  TrapSet 0 0
  Stmt 4
  Stmt 5
  End
handler:
  LoadGlobal hits
  PushInt 1
  AddI2
  StoreGlobal hits
  RetGosub
.end
)");
  h.host().push(InputEvent::key(std::string("\0;", 2)));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i2(), 0);
}

TEST(Waits, SleepUntilAKeyAndUntilADeadline) {
  Harness key(".proc main\n Stmt 1\n Sleep 0\n Stmt 2\n End\n.end");
  key.host().push(InputEvent::key("x"));
  EXPECT_EQ(key.run(), RunOutcome::ended());
  EXPECT_EQ(key.host().clock_ms(), 0u);
  EXPECT_EQ(key.host().queued(), 0u);

  Harness half(".proc main\n Stmt 1\n PushDbl 0.5\n Sleep 1\n Stmt 2\n End\n.end");
  half.host().push(InputEvent::key("x"));  // a key does not end a SLEEP with a deadline
  EXPECT_EQ(half.run(), RunOutcome::ended());
  EXPECT_EQ(half.host().clock_ms(), 500u);

  // The input ends: a SLEEP for a key gives up.
  Harness closed(".proc main\n Stmt 1\n Sleep 0\n Stmt 2\n End\n.end");
  EXPECT_EQ(closed.run(), RunOutcome::ended());

  // A single slice is run by hand because run() would handle the Idle status itself. Only a key
  // can end this SLEEP, hence no deadline.
  Harness idle(".proc main\n Stmt 1\n Sleep 0\n End\n.end");
  const RunStatus s = idle.vm().run_slice(idle.host());
  EXPECT_EQ(s.kind, RunStatus::Kind::Idle);
  EXPECT_FALSE(s.deadline.has_value());
}

}  // namespace
}  // namespace kqvm
