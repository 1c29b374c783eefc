// Keyboard reads that wait (INPUT$ from the keyboard, the RANDOMIZE prompt) while events arrive.
#include <gtest/gtest.h>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using kqruntime::InputEvent;
using testing::Harness;

// hits counts the handler and the event procedure; got holds what INPUT$ read.
const char* const kReader = R"(
.object Form1 Form
.object Tick Timer parent Form1
.event Tick TIMER Tick_Timer
.global hits Int
.global got Empty
.proc main
  Stmt 1
  %SETUP%
  Stmt 2
  %READ%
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
.proc Tick_Timer
  Stmt 20
  LoadGlobal hits
  PushInt 1
  AddI2
  StoreGlobal hits
  PushInt 0
  StoreObjectProperty Tick 1 0
  RetProc
.end
)";

// Selects in run_with when the event and the keys reach the waiting read. None sends the keys
// alone, for a run that no event interrupts.
enum class Arrival { None, OnKey, OnTimer, UserEvent, FormTimer };

// One event source. The text in setup arms it and goes in under Stmt 1, so it is armed before the
// read under Stmt 2 begins; name only labels failures.
struct EventCase {
  const char* name;
  Arrival arrival;
  const char* setup;
};

const EventCase kEvents[] = {
    {"ON KEY", Arrival::OnKey, "PushInt 1\n TrapDefine 0 handler\n PushInt 1\n TrapSet 0 0"},
    {"ON TIMER", Arrival::OnTimer, "PushInt 1\n TrapDefine 1 handler\n PushInt 0\n TrapSet 1 0"},
    {"user event", Arrival::UserEvent, "PushInt 0\n TrapDefine 2 handler\n PushInt 0\n TrapSet 2 0"},
    {"form timer", Arrival::FormTimer, "PushInt 100\n StoreObjectProperty Tick 3 0\n ObjectMethod Form1 8 0"},
};

// Puts both texts into kReader in place of markers that are 7 and 6 characters long. An empty
// setup just removes its marker, so no event source is armed.
std::string reader_program(const char* setup, const char* read) {
  std::string s = kReader;
  s.replace(s.find("%SETUP%"), 7, setup);
  s.replace(s.find("%READ%"), 6, read);
  return s;
}

// Runs the program with the event arriving while the read waits; the keys come after the event.
void run_with(Harness& h, Arrival arrival, std::string_view keys) {
  // Each character becomes a key event of its own, all due at the same millisecond, so the read
  // has to get them in the order they were scheduled.
  const auto push_keys_at = [&](std::uint64_t ms) {
    for (char c : keys) h.host().schedule_at_time(ms, InputEvent::key(std::string(1, c)));
  };
  switch (arrival) {
    case Arrival::None: h.host().push_keys(keys); break;
    case Arrival::OnKey: case Arrival::UserEvent: {
      // The first slice ends with the read waiting for input.
      const RunStatus first = h.vm().run_slice(h.host());
      ASSERT_EQ(first.kind, RunStatus::Kind::Idle);
      // The explicit length 2 is needed because the text begins with a zero byte, where a
      // constructor without a length would stop.
      if (arrival == Arrival::OnKey) h.host().push(InputEvent::key(std::string("\0;", 2)));  // F1: KEY(1)
      else h.vm().context().traps.signal_user_event();
      h.host().push_keys(keys);
      break;
    }
    // Keys at 1500 fall after the tick at 1000 and before a next one at 2000, so the read ends
    // with the handler count at 1. The form timer's 150 lies between 100 and 200 in the same way.
    case Arrival::OnTimer: push_keys_at(1500); break;  // ON TIMER(1) is due at 1000
    case Arrival::FormTimer: push_keys_at(150); break;  // the timer's INTERVAL is 100
  }
  EXPECT_EQ(h.run(), RunOutcome::ended());
}

TEST(WaitingReads, InputCharsResumesInItsOwnFrameAfterAnEvent) {
  for (const EventCase& e : kEvents) {
    Harness h(reader_program(e.setup, "PushInt 2\n CallBuiltin 53 1\n StoreGlobal got"));
    run_with(h, e.arrival, "ab");
    EXPECT_EQ(h.global(0).as_i2(), 1) << e.name << ": the handler runs once";
    ASSERT_TRUE(h.global(1).is(Value::Kind::Str)) << e.name;
    EXPECT_EQ(h.global(1).as_str().view(), "ab") << e.name;
    // An empty operand stack and a single frame show that the interrupted read left neither its
    // argument nor a handler's frame behind.
    EXPECT_TRUE(h.vm().stack().empty()) << e.name;
    EXPECT_EQ(h.vm().frames().size(), 1u) << e.name;
  }
}

TEST(WaitingReads, RandomizePromptIsWrittenOnceAndTheSeedTakesTheTypedLine) {
  // The uninterrupted run supplies the expected seed, so the test depends on no particular seed
  // value.
  Harness plain(reader_program("", "CallBuiltin 30 0"));
  run_with(plain, Arrival::None, "5\r");
  const std::uint32_t seed = plain.vm().context().rnd.seed;
  for (const EventCase& e : kEvents) {
    Harness h(reader_program(e.setup, "CallBuiltin 30 0"));
    run_with(h, e.arrival, "5\r");
    EXPECT_EQ(h.global(0).as_i2(), 1) << e.name << ": the handler runs once";
    EXPECT_EQ(h.vm().context().rnd.seed, seed) << e.name;
    const std::string screen = h.vm().context().screen.render_text();
    EXPECT_TRUE(screen.starts_with("Random Number Seed (-32768 to 32767)? 5\n")) << e.name << ":\n" << screen;
    // The search starts at 1 to pass over the prompt at position 0; a further hit would mean that
    // the resumed read wrote it again.
    EXPECT_EQ(screen.find("Random", 1), std::string::npos) << e.name << ": the prompt once\n" << screen;
    EXPECT_EQ(h.vm().frames().size(), 1u) << e.name;
  }
}

}  // namespace
}  // namespace kqvm
