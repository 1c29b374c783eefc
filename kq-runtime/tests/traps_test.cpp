/*
 * Checks how event traps are defined, switched, marked pending, taken for handling and released
 * again. Each entry carries a state, a pending mark and an active mark, and two table-wide
 * switches, for trapping and for an open menu, can hold back the whole table. An event first marks
 * its entry, take_next_pending then hands out one handler and makes the entry active, and
 * handler_returned ends that phase. Times are plain numbers passed in by the tests, so no test has
 * to wait.
 */
#include "kq-runtime/traps.h"

#include <gtest/gtest.h>

#include <limits>

#include "kq-runtime/host.h"

namespace kqruntime {
namespace {

struct TrapTableTest : ::testing::Test {
  void on(TrapKind kind, std::uint8_t number, std::uint64_t now = 0) {
    // Handler numbers encode their trap, so a wrong one is easy to place: Break is kind 3, so
    // Break 2 gets 1302. The definition comes first because set_state does not create an entry.
    t.define(kind, number, 1000u + static_cast<std::uint32_t>(kind) * 100 + number);
    t.set_state(kind, number, TrapState::On, now);
  }
  void arm_timer(std::uint64_t seconds, std::uint64_t now) {
    // The interval must be set before the trap is switched on, since switching on computes the
    // deadline again from it.
    t.timer_interval_ms = seconds * 1000;
    t.timer_deadline_ms = now + t.timer_interval_ms;
    on(TrapKind::Timer, 0, now);
  }
  // The result of find is used unchecked, so the trap must have been defined before.
  TrapEntry& entry(TrapKind kind, std::uint8_t number) { return *t.find(kind, number); }
  TrapTable t;
};

TEST_F(TrapTableTest, StartsEnabledAndEmpty) {
  EXPECT_TRUE(t.entries.empty());
  EXPECT_TRUE(t.trapping_enabled);
  EXPECT_FALSE(t.menu_open);
  EXPECT_FALSE(t.any_handler);
  EXPECT_EQ(t.user_keys.size(), 11u);
}

TEST_F(TrapTableTest, DefineAppendsOffAndReusesTheEntry) {
  t.define(TrapKind::Timer, 0, 5);
  EXPECT_TRUE(t.any_handler);
  EXPECT_EQ(entry(TrapKind::Timer, 0).state, TrapState::Off);
  t.set_state(TrapKind::Timer, 0, TrapState::Stop, 0);
  // A new handler for a known trap replaces only the handler number; the state stays Stop instead
  // of going back to Off.
  t.define(TrapKind::Timer, 0, 9);  // ON TIMER again with another handler
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0].handler, 9u);
  EXPECT_EQ(t.entries[0].state, TrapState::Stop);
}

TEST_F(TrapTableTest, RemovingTheHandlerClearsPendingAndAnyHandler) {
  on(TrapKind::Key, 3);
  entry(TrapKind::Key, 3).pending = true;
  // An empty handler keeps the entry and its On state but drops the waiting event, which would
  // have nothing to run.
  t.define(TrapKind::Key, 3, std::nullopt);
  EXPECT_FALSE(entry(TrapKind::Key, 3).pending);
  EXPECT_FALSE(t.any_handler);
  EXPECT_EQ(entry(TrapKind::Key, 3).state, TrapState::On);
  t.define(TrapKind::Key, 4, std::nullopt);  // a new entry without handler
  EXPECT_FALSE(t.any_handler);
  EXPECT_EQ(t.entries.size(), 2u);
}

TEST_F(TrapTableTest, KeyTrapNumberNeedsTheTrapSwitchedOn) {
  t.define(TrapKind::Key, 1, 10);
  EXPECT_EQ(t.key_trap_number(59, 0), std::nullopt);
  t.set_state(TrapKind::Key, 1, TrapState::Stop, 0);
  EXPECT_EQ(t.key_trap_number(59, 0), 1);  // Stop still matches (and remembers)
}

TEST_F(TrapTableTest, KeyTrapNumberPrefersTheSmallestNumber) {
  on(TrapKind::Key, 1);
  on(TrapKind::Key, 15);
  // Slot 0 of the user keys belongs to trap 15, so Shift with scan code 59 now matches both trap 1
  // and trap 15.
  t.user_keys[0] = UserKeyDef{true, kModShift, 59};
  EXPECT_EQ(t.key_trap_number(59, kModShift), 1);
  // Trap 1 ignores the modifiers, whereas the user key needs exactly the ones it was defined with.
  EXPECT_EQ(t.key_trap_number(59, 0), 1);
  t.set_state(TrapKind::Key, 1, TrapState::Off, 0);
  EXPECT_EQ(t.key_trap_number(59, kModShift), 15);
  EXPECT_EQ(t.key_trap_number(59, kModShift | kModCtrl), std::nullopt);  // exact modifiers
}

TEST_F(TrapTableTest, KeyZeroMatchesThePredefinedKeysLast) {
  on(TrapKind::Key, 0);
  EXPECT_EQ(t.key_trap_number(63, 0), 0);
  EXPECT_EQ(t.key_trap_number(30, 0), std::nullopt);
  for (std::uint8_t s : {59, 68, 72, 75, 77, 80, 133, 134}) EXPECT_EQ(t.key_trap_number(s, 7), 0) << int(s);
  // These codes lie directly beside the accepted ones, so an off-by-one in a range would show
  // here.
  for (std::uint8_t s : {58, 69, 73, 135}) EXPECT_EQ(t.key_trap_number(s, 0), std::nullopt) << int(s);
  // Trap 0 is the smallest number but acts as a fallback: as soon as the trap for the key itself
  // is on, that one wins.
  on(TrapKind::Key, 13);
  EXPECT_EQ(t.key_trap_number(77, 0), 13);
  on(TrapKind::Key, 31);
  EXPECT_EQ(t.key_trap_number(134, 0), 31);
  on(TrapKind::Key, 11);
  EXPECT_EQ(t.key_trap_number(72, 0), 11);
}

TEST_F(TrapTableTest, KeyTrapNumberSkipsActiveTrapsMenusAndEventOff) {
  on(TrapKind::Key, 2);
  entry(TrapKind::Key, 2).active = true;
  EXPECT_EQ(t.key_trap_number(60, 0), std::nullopt);
  entry(TrapKind::Key, 2).active = false;
  t.menu_open = true;
  EXPECT_EQ(t.key_trap_number(60, 0), std::nullopt);
  t.menu_open = false;
  t.set_trapping(false);
  EXPECT_EQ(t.key_trap_number(60, 0), std::nullopt);
}

TEST_F(TrapTableTest, PendingTrapsRunByKindThenNumber) {
  // Defined out of order on purpose, so the expected sequence cannot come from the order of
  // insertion.
  on(TrapKind::Break, 2);
  on(TrapKind::Break, 1);
  on(TrapKind::Timer, 0);
  on(TrapKind::UserEvent, 0);
  on(TrapKind::Key, 20);
  on(TrapKind::Key, 4);
  for (TrapEntry& e : t.entries) e.pending = true;
  const TakenTrap expected[] = {
      {TrapKind::Key, 4, 1004},       {TrapKind::Key, 20, 1020},   {TrapKind::Timer, 0, 1100},
      {TrapKind::UserEvent, 0, 1200}, {TrapKind::Break, 1, 1301}, {TrapKind::Break, 2, 1302},
  };
  for (const TakenTrap& want : expected) {
    auto got = t.take_next_pending();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
    // Taking a trap moves it from pending to active, so it is not handed out twice for one event.
    EXPECT_TRUE(entry(got->kind, got->number).active);
    EXPECT_FALSE(entry(got->kind, got->number).pending);
  }
  EXPECT_EQ(t.take_next_pending(), std::nullopt);
}

TEST_F(TrapTableTest, StopRemembersUntilOn) {
  t.define(TrapKind::Key, 1, 10);
  t.set_state(TrapKind::Key, 1, TrapState::Stop, 0);
  // Under Stop the mark is kept but not handed out; switching to On releases it without a new
  // event.
  t.mark_key_pending(1);
  EXPECT_EQ(t.take_next_pending(), std::nullopt);
  t.set_state(TrapKind::Key, 1, TrapState::On, 0);
  EXPECT_EQ(t.take_next_pending(), (TakenTrap{TrapKind::Key, 1, 10}));
}

TEST_F(TrapTableTest, UnknownStateValuesBehaveAsStop) {
  t.define(TrapKind::Key, 1, 10);
  // Such a value is neither Off nor On: the event is remembered, as the pending mark shows, but
  // not delivered.
  t.set_state(TrapKind::Key, 1, static_cast<TrapState>(7), 0);
  t.mark_key_pending(1);
  EXPECT_TRUE(entry(TrapKind::Key, 1).pending);
  EXPECT_EQ(t.take_next_pending(), std::nullopt);
}

TEST_F(TrapTableTest, MarkingNeedsAHandlerAStateOtherThanOffAndTrapping) {
  t.define(TrapKind::Key, 1, 10);  // Off
  t.mark_key_pending(1);
  EXPECT_FALSE(entry(TrapKind::Key, 1).pending);
  t.define(TrapKind::UserEvent, 0, std::nullopt);
  // The state is On here, so the missing handler alone is what blocks the mark.
  t.set_state(TrapKind::UserEvent, 0, TrapState::On, 0);
  t.signal_user_event();
  EXPECT_FALSE(entry(TrapKind::UserEvent, 0).pending);
  // The entry is still On from before, so trapping is now the one condition left to fail.
  t.define(TrapKind::UserEvent, 0, 20);
  t.set_trapping(false);
  t.signal_user_event();
  EXPECT_FALSE(entry(TrapKind::UserEvent, 0).pending);
  t.set_trapping(true);
  t.signal_user_event();
  EXPECT_TRUE(entry(TrapKind::UserEvent, 0).pending);
}

TEST_F(TrapTableTest, AnotherTrapCanBeTakenWhileAHandlerRuns) {
  on(TrapKind::Key, 1);
  on(TrapKind::Timer, 0);
  t.mark_key_pending(1);
  ASSERT_EQ(t.take_next_pending()->kind, TrapKind::Key);
  // The mark is accepted while the trap is active, but it is not handed out until
  // handler_returned, so a handler is not entered again while it runs.
  t.mark_key_pending(1);  // the same key again while its handler runs
  entry(TrapKind::Timer, 0).pending = true;
  EXPECT_EQ(t.take_next_pending()->kind, TrapKind::Timer);
  EXPECT_EQ(t.take_next_pending(), std::nullopt);
  t.handler_returned(TrapKind::Key, 1);
  EXPECT_EQ(t.take_next_pending()->kind, TrapKind::Key);
}

TEST_F(TrapTableTest, OffInsideTheHandlerSticksAndForgets) {
  on(TrapKind::Timer, 0);
  entry(TrapKind::Timer, 0).pending = true;
  ASSERT_TRUE(t.take_next_pending());
  t.set_state(TrapKind::Timer, 0, TrapState::Off, 0);
  // Switching back On does not cancel the earlier Off: on return the trap is Off and the event
  // that arrived meanwhile is lost.
  t.set_state(TrapKind::Timer, 0, TrapState::On, 0);
  entry(TrapKind::Timer, 0).pending = true;  // an event meanwhile
  t.handler_returned(TrapKind::Timer, 0);
  EXPECT_EQ(entry(TrapKind::Timer, 0).state, TrapState::Off);
  EXPECT_FALSE(entry(TrapKind::Timer, 0).pending);
  EXPECT_FALSE(entry(TrapKind::Timer, 0).active);
}

TEST_F(TrapTableTest, StopInsideTheHandlerIsOverriddenOnReturn) {
  on(TrapKind::Timer, 0);
  entry(TrapKind::Timer, 0).pending = true;
  ASSERT_TRUE(t.take_next_pending());
  t.set_state(TrapKind::Timer, 0, TrapState::Stop, 0);
  // The return sets the state to On unless Off was used inside the handler, so a Stop given there
  // does not last.
  t.handler_returned(TrapKind::Timer, 0);
  EXPECT_EQ(entry(TrapKind::Timer, 0).state, TrapState::On);
  t.handler_returned(TrapKind::Break, 2);  // unknown: nothing happens
  EXPECT_EQ(t.entries.size(), 1u);
}

TEST_F(TrapTableTest, EventOffLosesPendingEvents) {
  on(TrapKind::Key, 1);
  t.mark_key_pending(1);
  // Switching trapping off discards the waiting mark, so switching it on again finds nothing. An
  // open menu only delays the trap.
  t.set_trapping(false);
  EXPECT_EQ(t.take_next_pending(), std::nullopt);
  t.set_trapping(true);
  EXPECT_EQ(t.take_next_pending(), std::nullopt);
}

TEST_F(TrapTableTest, MenuOpenHoldsPendingTraps) {
  on(TrapKind::Key, 1);
  t.mark_key_pending(1);
  t.menu_open = true;
  EXPECT_EQ(t.take_next_pending(), std::nullopt);
  t.menu_open = false;
  EXPECT_TRUE(t.take_next_pending());
}

TEST_F(TrapTableTest, TimerDueRuleMarksOnceAndRestartsFromNow) {
  arm_timer(2, 0);
  t.apply_timer_due_rule(1999);
  EXPECT_FALSE(entry(TrapKind::Timer, 0).pending);
  // The deadline was 2000, so several periods have passed, yet one mark is set. The next deadline
  // counts from now, 7000 + 2000 = 9000, and missed periods are not made up.
  t.apply_timer_due_rule(7000);  // more than two periods late
  EXPECT_TRUE(entry(TrapKind::Timer, 0).pending);
  EXPECT_EQ(t.timer_deadline_ms, 9000u);
  EXPECT_EQ(t.take_next_pending()->kind, TrapKind::Timer);
  EXPECT_EQ(t.take_next_pending(), std::nullopt);
}

TEST_F(TrapTableTest, TimerIsArmedOnlyWithAListeningEntry) {
  EXPECT_FALSE(t.timer_armed());
  // An interval alone does not arm the timer; it also takes an entry that is not Off, a closed
  // menu and trapping switched on. Each of these is taken away in turn below.
  t.timer_interval_ms = 1000;
  t.define(TrapKind::Timer, 0, 5);
  EXPECT_FALSE(t.timer_armed());  // Off
  t.set_state(TrapKind::Timer, 0, TrapState::Stop, 0);
  EXPECT_TRUE(t.timer_armed());
  t.apply_timer_due_rule(5000);
  EXPECT_TRUE(entry(TrapKind::Timer, 0).pending);  // Stop remembers the period
  t.menu_open = true;
  EXPECT_FALSE(t.timer_armed());
  t.menu_open = false;
  t.set_trapping(false);
  EXPECT_FALSE(t.timer_armed());
  t.set_trapping(true);
  t.timer_interval_ms = 0;
  EXPECT_FALSE(t.timer_armed());
}

TEST_F(TrapTableTest, TimerOnRestartsThePeriodSaturating) {
  t.set_state(TrapKind::Timer, 0, TrapState::On, 50);  // no entry, no interval: nothing
  EXPECT_EQ(t.timer_deadline_ms, 0u);
  t.timer_interval_ms = 3000;
  t.set_state(TrapKind::Timer, 0, TrapState::On, 50);  // no entry yet: the deadline still restarts
  EXPECT_EQ(t.timer_deadline_ms, 3050u);
  // Stop leaves the deadline running; only On starts a new period.
  t.set_state(TrapKind::Timer, 0, TrapState::Stop, 90);
  EXPECT_EQ(t.timer_deadline_ms, 3050u);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Adding 3000 would pass the largest 64-bit value and wrap to a small number that is due at
  // once, so the sum is held at the maximum.
  t.set_state(TrapKind::Timer, 0, TrapState::On, max - 10);
  EXPECT_EQ(t.timer_deadline_ms, max);
  EXPECT_EQ(saturating_deadline(max, 1), max);
  EXPECT_EQ(saturating_deadline(1, 2), 3u);
}

// A clock that counts its readings.
class CountingClock final : public Host {
 public:
  ShellResult run_shell(std::string_view) override { return 0; }
  void present(const TextScreen&) override {}
  std::optional<InputEvent> poll_event(bool) override { return std::nullopt; }
  std::optional<InputEvent> wait_event(std::optional<std::uint64_t>) override { return std::nullopt; }
  std::uint64_t elapsed_ms() override {
    // Counting the calls lets the test prove that the clock was not read, which the returned time
    // could not show.
    ++reads;
    return now;
  }
  std::uint64_t now = 0;
  int reads = 0;
};

TEST_F(TrapTableTest, DueRuleReadsTheClockOnlyWhenArmed) {
  CountingClock clock;
  t.apply_timer_due_rule(clock);
  EXPECT_EQ(clock.reads, 0);
  arm_timer(1, 0);
  // Exactly on the deadline already counts as due, and the next one is 1000 + 1000 = 2000.
  clock.now = 1000;
  t.apply_timer_due_rule(clock);
  EXPECT_EQ(clock.reads, 1);
  EXPECT_TRUE(entry(TrapKind::Timer, 0).pending);
  EXPECT_EQ(t.timer_deadline_ms, 2000u);
}

}  // namespace
}  // namespace kqruntime
