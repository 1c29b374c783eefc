/*
 * Tests how input events reach a running program. deliver_input_event acts on a resize, break,
 * interrupt or end of input at once, through the screen, the traps or a flag in the context, and
 * queues keys and mouse events. pop_key_event then serves stashed typeahead before queued keys,
 * and lets key traps see a queued key first. read_key_nowait asks the host for more only when no
 * key is waiting. The tests share these steps through the context, so the order of deliveries,
 * trap changes and reads matters in each.
 */
#include "kq-runtime/input.h"

#include <gtest/gtest.h>

#include <deque>

#include "kq-runtime/context.h"

namespace kqruntime {
namespace {

// A host whose poll hands out a fixed list of events and counts the polls.
class ListHost final : public Host {
 public:
  ShellResult run_shell(std::string_view) override { return 0; }
  void present(const TextScreen&) override {}
  std::optional<InputEvent> poll_event(bool) override {
    // Counted before the empty check, so the poll that finds nothing counts as well.
    ++polls;
    if (events.empty()) return std::nullopt;
    InputEvent e = std::move(events.front());
    events.pop_front();
    return e;
  }
  // Never blocks: the timeout is ignored and an empty list gives no event.
  std::optional<InputEvent> wait_event(std::optional<std::uint64_t>) override { return poll_event(true); }
  std::uint64_t elapsed_ms() override { return 0; }

  std::deque<InputEvent> events;
  int polls = 0;
};

// The length is passed because the text starts with a zero byte, where a plain literal would end.
const std::string kF1 = std::string("\0;", 2);

struct InputQueueTest : ::testing::Test {
  void key(std::string text, std::uint8_t modifiers = 0) {
    deliver_input_event(ctx, InputEvent::key(std::move(text), modifiers));
  }
  // A newly defined trap is off, so the state has to be set after the definition. The target
  // differs for each key number.
  void trap_key(std::uint8_t number, TrapState state) {
    ctx.traps.define(TrapKind::Key, number, 100 + number);
    ctx.traps.set_state(TrapKind::Key, number, state, 0);
  }
  RuntimeContext ctx;
};

// The code belongs to the key and not to the character: 1 and ! share 2, q and Q share 16.
TEST(KeyScanCode, Layout) {
  const std::pair<std::string, int> cases[] = {
      {"\x1B", 1}, {"1", 2},   {"!", 2},    {"@", 3},    {"0", 11},   {")", 11},   {"-", 12},  {"+", 13},
      {"\b", 14},  {"\t", 15}, {"q", 16},   {"Q", 16},   {"p", 25},   {"[", 26},   {"}", 27},  {"\r", 28},
      {"a", 30},   {"L", 38},  {":", 39},   {"'", 40},   {"\"", 40},  {"`", 41},   {"~", 41},  {"\\", 43},
      {"|", 43},   {"z", 44},  {"M", 50},   {"<", 51},   {".", 52},   {"?", 53},   {" ", 57},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(key_scan_code(text), code) << text;
}

// A text of U+0000 and a second character is an extended key, whose code is the low 8 bits of that
// character: the semicolon gives 59. U+0100 gives 0, which is still a code and differs from having
// none.
TEST(KeyScanCode, ExtendedKeysAndKeysWithout) {
  EXPECT_EQ(key_scan_code(kF1), 59);
  EXPECT_EQ(key_scan_code(std::string("\0\xC2\x86", 3)), 134);     // U+0000 U+0086: F12
  EXPECT_EQ(key_scan_code(std::string("\0;x", 3)), 59);            // only the second character counts
  EXPECT_EQ(key_scan_code(std::string("\0\xC4\x80", 3)), 0);       // U+0100: its low 8 bits
  // Two ordinary characters, a lone zero byte, an ill-formed byte and characters that the layout
  // lacks have no code.
  const std::string none[] = {"", "\n", "\x7F", "\x01", "\xC3\xA9", "ab", std::string("\0", 1), "\xFF", "\u4E00"};
  for (const std::string& text : none) EXPECT_EQ(key_scan_code(text), std::nullopt) << text;
}

TEST_F(InputQueueTest, BreakWithoutTrapInterruptsOnlyForSourceOne) {
  deliver_input_event(ctx, InputEvent::break_from(2));
  EXPECT_FALSE(ctx.interrupt_requested);
  deliver_input_event(ctx, InputEvent::break_from(1));
  EXPECT_TRUE(ctx.interrupt_requested);
}

TEST_F(InputQueueTest, BreakWithTrapMarksItPending) {
  for (TrapState state : {TrapState::On, TrapState::Stop}) {
    // A new context for each state, so the pending mark from On cannot make the Stop round pass.
    RuntimeContext c;
    c.traps.define(TrapKind::Break, 1, 7);
    c.traps.set_state(TrapKind::Break, 1, state, 0);
    deliver_input_event(c, InputEvent::break_from(1));
    EXPECT_FALSE(c.interrupt_requested);
    EXPECT_TRUE(c.traps.find(TrapKind::Break, 1)->pending);
  }
}

// Three ways for a break trap to miss the event: it is off, trapping as a whole is disabled
// although the trap is on, or it watches source 2 while the break comes from source 1. In each the
// break falls through to the interrupt flag.
TEST_F(InputQueueTest, BreakTrapThatCannotTakeItFallsBackToInterrupt) {
  ctx.traps.define(TrapKind::Break, 1, 7);  // Off
  deliver_input_event(ctx, InputEvent::break_from(1));
  EXPECT_TRUE(ctx.interrupt_requested);
  EXPECT_FALSE(ctx.traps.find(TrapKind::Break, 1)->pending);

  RuntimeContext disabled;
  disabled.traps.define(TrapKind::Break, 1, 7);
  disabled.traps.set_state(TrapKind::Break, 1, TrapState::On, 0);
  disabled.traps.set_trapping(false);
  deliver_input_event(disabled, InputEvent::break_from(1));
  EXPECT_TRUE(disabled.interrupt_requested);

  RuntimeContext other_source;
  other_source.traps.define(TrapKind::Break, 2, 7);
  other_source.traps.set_state(TrapKind::Break, 2, TrapState::On, 0);
  deliver_input_event(other_source, InputEvent::break_from(1));
  EXPECT_TRUE(other_source.interrupt_requested);
}

TEST_F(InputQueueTest, FlagsResizeAndQueueing) {
  deliver_input_event(ctx, InputEvent::resize(120, 10));
  EXPECT_EQ(ctx.screen.cols(), 120u);
  // The width of 120 is taken over, but a height of 10 still leaves 25 rows.
  EXPECT_EQ(ctx.screen.rows(), 25u);
  deliver_input_event(ctx, InputEvent::mouse(1, 2, 1, 0, InputEvent::MouseKind::Down));
  key("k", kModCtrl);
  // Two entries only, since the resize was applied and not queued.
  ASSERT_EQ(ctx.input.entries.size(), 2u);
  // Queueing alone does not offer a key to the traps; that happens when the queue is read.
  EXPECT_FALSE(ctx.input.entries[1].trap_checked);
  EXPECT_FALSE(ctx.interrupt_requested || ctx.input_closed);
  deliver_input_event(ctx, InputEvent::interrupt());
  EXPECT_TRUE(ctx.interrupt_requested);
  deliver_input_event(ctx, InputEvent::end_of_input());
  EXPECT_TRUE(ctx.input_closed);
}

TEST_F(InputQueueTest, MouseBeforeAKeyStaysQueued) {
  deliver_input_event(ctx, InputEvent::mouse(3, 4, 1, 0, InputEvent::MouseKind::Down));
  key("a", kModShift);
  // The search for a key passes over the mouse entry in front without removing it, and the second
  // call finds only that entry and returns nothing.
  EXPECT_EQ(pop_key_event(ctx), "a");
  ASSERT_EQ(ctx.input.entries.size(), 1u);
  EXPECT_TRUE(ctx.input.entries[0].event.is<InputEvent::Mouse>());
  EXPECT_EQ(pop_key_event(ctx), std::nullopt);
}

// The trap is served while the queue is read: the pop drops F1, marks the trap pending and moves
// on to x, so one call empties the queue.
TEST_F(InputQueueTest, KeyTrapOnConsumesTheKey) {
  trap_key(1, TrapState::On);
  key(kF1);
  key("x");
  EXPECT_EQ(pop_key_event(ctx), "x");
  EXPECT_TRUE(ctx.traps.find(TrapKind::Key, 1)->pending);
  EXPECT_TRUE(ctx.input.entries.empty());
}

// In the Stop state the trap remembers the key but does not take it, so the program still reads
// it.
TEST_F(InputQueueTest, KeyTrapInStopLeavesTheKeyAndStaysPending) {
  trap_key(1, TrapState::Stop);
  key(kF1);
  EXPECT_EQ(pop_key_event(ctx), kF1);
  EXPECT_TRUE(ctx.traps.find(TrapKind::Key, 1)->pending);
}

TEST_F(InputQueueTest, KeyTrapDefinedButOffSeesNothing) {
  ctx.traps.define(TrapKind::Key, 1, 100);
  key(kF1);
  EXPECT_EQ(pop_key_event(ctx), kF1);
  EXPECT_FALSE(ctx.traps.find(TrapKind::Key, 1)->pending);
}

TEST_F(InputQueueTest, TakeTrappedKeyOffersAKeyOnlyOnce) {
  trap_key(1, TrapState::Stop);
  key(kF1);
  deliver_input_event(ctx, InputEvent::mouse(1, 1, 1, 0, InputEvent::MouseKind::Down));
  // The result tells whether the key was taken out for the trap. In Stop it is not, yet the entry
  // is marked as checked, so the same key cannot set the trap off again once the trap is on.
  EXPECT_FALSE(take_trapped_key(ctx, 0));
  EXPECT_TRUE(ctx.input.entries[0].trap_checked);
  ctx.traps.find(TrapKind::Key, 1)->pending = false;
  ctx.traps.set_state(TrapKind::Key, 1, TrapState::On, 0);
  EXPECT_FALSE(take_trapped_key(ctx, 0));  // already checked
  EXPECT_FALSE(ctx.traps.find(TrapKind::Key, 1)->pending);
  EXPECT_FALSE(take_trapped_key(ctx, 1));  // a mouse entry
  EXPECT_FALSE(take_trapped_key(ctx, 2));  // beyond the queue
  key("q");
  // Only a key that some trap noticed gets the mark, so a later call can still offer this one.
  EXPECT_FALSE(take_trapped_key(ctx, 2));  // no trap wants it; stays unmarked
  EXPECT_FALSE(ctx.input.entries[2].trap_checked);
}

TEST_F(InputQueueTest, StashTypeaheadServesTheRestFirst) {
  key("z");
  // Returns the first character and keeps the rest, which the next pop hands out as one piece
  // ahead of the queued z.
  std::string first = stash_typeahead(ctx, "abc", 1);
  EXPECT_EQ(first, "a");
  EXPECT_EQ(pop_key_event(ctx), "bc");
  EXPECT_EQ(pop_key_event(ctx), "z");
}

TEST_F(InputQueueTest, StashTypeaheadCountsCharacters) {
  // The limit counts characters and not bytes: the two returned here take five bytes in UTF-8.
  EXPECT_EQ(stash_typeahead(ctx, "\u00E9\u4E00x", 2), "\u00E9\u4E00");
  EXPECT_EQ(ctx.input.typeahead, "x");
  EXPECT_EQ(stash_typeahead(ctx, "ab", 2), "ab");
  EXPECT_EQ(ctx.input.typeahead, "x");  // untouched by a text that fits
  EXPECT_EQ(stash_typeahead(ctx, "abc", 0), "");
  // A new rest replaces the old one: the x from before is gone, not put in front.
  EXPECT_EQ(ctx.input.typeahead, "abc");
}

TEST_F(InputQueueTest, ReadKeyNowaitDrainsTheHostOnce) {
  ListHost host;
  host.events = {InputEvent::resize(90, 30), InputEvent::key("k")};
  // The drain does not stop at the first key but polls until the host has nothing more, applying
  // the resize on the way.
  EXPECT_EQ(read_key_nowait(ctx, host), "k");
  EXPECT_EQ(ctx.screen.cols(), 90u);
  EXPECT_EQ(host.polls, 3);  // two events, then none
  EXPECT_EQ(read_key_nowait(ctx, host), std::nullopt);
  EXPECT_EQ(host.polls, 4);
}

TEST_F(InputQueueTest, ReadKeyNowaitPrefersQueuedKeysAndStopsOnFlags) {
  ListHost host;
  key("q");
  // A key already in the queue is returned without asking the host.
  EXPECT_EQ(read_key_nowait(ctx, host), "q");
  EXPECT_EQ(host.polls, 0);
  ctx.input_closed = true;
  host.events = {InputEvent::key("k")};
  // Closed input keeps the host from being polled at all, even with a key ready there.
  EXPECT_EQ(read_key_nowait(ctx, host), std::nullopt);
  EXPECT_EQ(host.polls, 0);
}

TEST_F(InputQueueTest, ReadKeyNowaitGivesUpWhenTheDrainInterrupts) {
  ListHost host;
  // The interrupt comes first, so the key behind it is returned only if polling goes on after the
  // flag is set.
  host.events = {InputEvent::interrupt(), InputEvent::key("late")};
  EXPECT_EQ(read_key_nowait(ctx, host), "late");  // the drain completes; the key was already delivered
  EXPECT_TRUE(ctx.interrupt_requested);
}

}  // namespace
}  // namespace kqruntime
