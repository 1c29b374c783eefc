// Reading a fuzz input: where the image ends, and the events after it.
#include "fuzz_input.h"

#include <gtest/gtest.h>

#include "tools/kqasm/assembler.h"

namespace kqvm_fuzz {
namespace {

using kqruntime::InputEvent;
using Bytes = std::vector<std::uint8_t>;

Bytes image() {
  auto bytes = kqasm::assemble(".proc main\n  Stmt 1\n  PushStr \"x\"\n  End\n.end\n");
  EXPECT_TRUE(bytes) << kqasm::format_error(bytes.error());
  // EXPECT_TRUE records a failure but goes on, so a failed assembly needs a value of its own here.
  return bytes ? bytes.value() : Bytes{};
}

TEST(FuzzInput, ImageEndsAtItsFurthestSection) {
  const Bytes alone = image();
  Bytes with_events = alone;
  // The three extra bytes are events (a key, then the end of input), so they must not move the
  // image's end.
  with_events.insert(with_events.end(), {0, 'a', 7});
  EXPECT_EQ(image_end(alone), alone.size());
  EXPECT_EQ(image_end(with_events), alone.size());
  // Too short for a section table: all of it.
  const Bytes short_input(alone.begin(), alone.begin() + 40);
  EXPECT_EQ(image_end(short_input), 40u);
  // A section said to run past the input: the input's end.
  Bytes past = alone;
  past[12 + 8] = 0xFF;
  past[12 + 9] = 0xFF;
  EXPECT_EQ(image_end(past), past.size());
}

TEST(FuzzInput, EventsDecoded) {
  using Mouse = InputEvent::MouseKind;
  // The number before each expected event is the clock's time at it: 0 until a clock move comes
  // before it.
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<TimedEvent> events;
  };
  // In the clock case the bytes 3, 4 move the time to 50, where both breaks and the interrupt
  // fall, and 3, 0 adds 10 more, so the end of input falls at 60. In the line case the length byte
  // 34 yields two keys; it cannot count 34 bytes, because a line whose text is cut short is
  // dropped whole, as the case with length 5 and one byte shows.
  const Case cases[] = {
      {"key, extended key with Alt", {0, 'q', 0x80, 0xC8},
       {{0, InputEvent::key("q")}, {0, InputEvent::key(std::string("\0H", 2), kqruntime::kModAlt)}}},
      {"mouse: kind and buttons from the kind byte, row and column 1-based",
       {1 | (2 << 3) | (1 << 6), 0, 9, 1 | (3 << 6), 200, 255},
       {{0, InputEvent::mouse(1, 10, 1, 0, Mouse::Move)}, {0, InputEvent::mouse(73, 256, 4, 0, Mouse::Down)}}},
      {"resize bounded", {2, 79, 255}, {{0, InputEvent::resize(80, 128)}}},
      {"clock moves, then a break of each source and an interrupt", {3, 4, 4, 4 | 8, 5, 3, 0, 7},
       {{50, InputEvent::break_from(1)}, {50, InputEvent::break_from(2)}, {50, InputEvent::interrupt()},
        {60, InputEvent::end_of_input()}}},
      {"a line: its keys and Enter", {6, 34, 'o', 'k'},
       {{0, InputEvent::key("o")}, {0, InputEvent::key("k")}, {0, InputEvent::key("\r")}}},
      {"an operand cut short drops its event", {0, 'a', 6, 5, 'x'}, {{0, InputEvent::key("a")}}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_events(c.bytes), c.events) << c.what;
}

}  // namespace
}  // namespace kqvm_fuzz
