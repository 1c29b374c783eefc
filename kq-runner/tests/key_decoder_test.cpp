#include "kq-runner/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kqrunner {
namespace {

using kqruntime::InputEvent;

constexpr std::uint8_t S = kqruntime::kModShift, C = kqruntime::kModCtrl, A = kqruntime::kModAlt;

InputEvent key(std::string text, std::uint8_t mods = 0) { return InputEvent::key(std::move(text), mods); }
InputEvent ext(int code, std::uint8_t mods = 0) {
  return InputEvent::key(std::string(1, '\0') + static_cast<char>(code), mods);
}
constexpr InputEvent::MouseKind Down = InputEvent::MouseKind::Down, Up = InputEvent::MouseKind::Up,
                                 Move = InputEvent::MouseKind::Move;

InputEvent mouse(std::uint64_t row, std::uint64_t col, std::uint8_t buttons, std::uint8_t mods,
                 InputEvent::MouseKind kind) {
  return InputEvent::mouse(row, col, buttons, mods, kind);
}

std::string describe(const std::vector<InputEvent>& events) {
  std::string out;
  for (const InputEvent& e : events) {
    if (const auto* k = e.get_if<InputEvent::Key>()) {
      out += "Key(";
      for (unsigned char c : k->text) out += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : "\\" + std::to_string(c);
      out += "," + std::to_string(k->modifiers) + ") ";
    } else if (const auto* m = e.get_if<InputEvent::Mouse>()) {
      out += "Mouse(" + std::to_string(m->row) + "," + std::to_string(m->column) + "," + std::to_string(m->buttons) +
             "," + std::to_string(m->modifiers) + "," + std::to_string(static_cast<int>(m->kind)) + ") ";
    } else {
      out += "Kind" + std::to_string(static_cast<int>(e.kind())) + " ";
    }
  }
  return out;
}

// Feeds the chunks one after the other at time 0, taking every event after each, then takes what
// the held bytes resolve to once the escape timeout has passed.
std::vector<InputEvent> decode(const std::vector<std::string>& chunks) {
  KeyDecoder d;
  std::vector<InputEvent> out;
  for (const std::string& chunk : chunks) {
    d.feed(chunk, 0);
    while (auto e = d.next(0)) out.push_back(std::move(*e));
  }
  while (auto e = d.next(KeyDecoder::kEscapeTimeoutMs)) out.push_back(std::move(*e));
  EXPECT_FALSE(d.hold_deadline().has_value());
  return out;
}

TEST(KeyDecoder, ByteSequencesGiveTheClassicKeyCodes) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<InputEvent> events;
  };
  const Case cases[] = {
      // Plain keys and control characters.
      {{"aZ 9~"}, {key("a"), key("Z"), key(" "), key("9"), key("~")}},
      {{"\xc3\xa9\xe4\xb8\xad"}, {key("\xc3\xa9"), key("\xe4\xb8\xad")}},
      {{"\r\n\t\x7f\x08"}, {key("\r"), key("\r"), key("\t"), key("\b"), key("\b")}},
      {{"\x03"}, {InputEvent::interrupt()}},
      {{"\x01\x1a\x1c\x1f"}, {key("a", C), key("z", C), key("\\", C), key("_", C)}},
      {{std::string(1, '\0') + "x"}, {key("x")}},
      {{"\xff\x80x"}, {key("x")}},            // stray bytes are dropped
      {{"\xc2\x85y"}, {key("y")}},            // a C1 control gives nothing
      // Cursor and editing keys, in both the CSI and the SS3 forms, with modifiers.
      {{"\x1b[A\x1b[B\x1b[C\x1b[D"}, {ext(72), ext(80), ext(77), ext(75)}},
      {{"\x1bOA\x1bOD\x1bOH\x1bOF"}, {ext(72), ext(75), ext(71), ext(79)}},
      {{"\x1b[1;5A\x1b[1;2D\x1b[1;3C\x1b[1;8B"}, {ext(72, C), ext(75, S), ext(77, A), ext(80, S | C | A)}},
      {{"\x1b[H\x1b[F\x1b[1~\x1b[7~\x1b[4~\x1b[8~"}, {ext(71), ext(79), ext(71), ext(71), ext(79), ext(79)}},
      {{"\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[3;5~"}, {ext(82), ext(83), ext(73), ext(81), ext(83, C)}},
      {{"\x1b[Z"}, {key("\t", S)}},
      // Function keys: F1 to F10 are 59 to 68; F11 and F12 give nothing.
      {{"\x1bOP\x1bOQ\x1bOR\x1bOS"}, {ext(59), ext(60), ext(61), ext(62)}},
      {{"\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~"}, {ext(59), ext(63), ext(64), ext(68)}},
      {{"\x1b[[A\x1b[[E\x1b[1;2P"}, {ext(59), ext(63), ext(59, S)}},
      // Alt: ESC before a key.
      {{"\x1bx\x1b\x01\x1b\xc3\xa9"}, {key("x", A), key("a", C | A), key("\xc3\xa9", A)}},
      // A lone Esc, told from a sequence only by the timeout; ESC ESC is Esc first.
      {{"\x1b"}, {key("\x1b")}},
      {{"\x1b\x1b[A"}, {key("\x1b"), ext(72)}},
      {{"\x1b["}, {key("[", A)}},
      {{"\x1bO"}, {key("O", A)}},
      // Sequences split across reads.
      {{"\x1b", "[A"}, {ext(72)}},
      {{"\x1b[1;", "5", "A"}, {ext(72, C)}},
      {{"\xc3", "\xa9"}, {key("\xc3\xa9")}},
      {{"\x1b[<0;10", ";5M"}, {mouse(5, 10, 1, 0, Down)}},
      {{"\x1b[1;"}, {}},  // an incomplete sequence that times out is dropped
      // SGR mouse: press, release, drag, move, the other buttons, modifiers; no wheel.
      {{"\x1b[<0;10;5M\x1b[<0;10;5m"}, {mouse(5, 10, 1, 0, Down), mouse(5, 10, 1, 0, Up)}},
      {{"\x1b[<32;11;5M\x1b[<35;1;1M"}, {mouse(5, 11, 1, 0, Move), mouse(1, 1, 0, 0, Move)}},
      {{"\x1b[<2;3;4M\x1b[<1;3;4m\x1b[<20;3;4M"}, {mouse(4, 3, 2, 0, Down), mouse(4, 3, 4, 0, Up), mouse(4, 3, 1, S | C, Down)}},
      {{"\x1b[<64;3;4M\x1b[<65;3;4M\x1b[<0;0;4Mq"}, {key("q")}},
      // Bracketed paste is skipped, also when its end marker is split.
      {{"\x1b[200~pasted \x1b[A text\x1b[201~x"}, {key("x")}},
      {{"\x1b[200~abc\x1b[20", "1~y"}, {key("y")}},
      // Unknown and broken sequences give nothing and do not swallow what follows.
      {{"\x1b[?1;2c\x1b[I\x1b[99~\x1b[Mabcz"}, {key("z")}},
      {{"\x1b[1\x01"}, {key("a", C)}},
      {{"\x1b[" + std::string(100, '1'), "k"}, {key("k")}},  // an overlong sequence is dropped at once
  };
  for (const Case& c : cases) {
    std::string input;
    for (const auto& chunk : c.chunks) input += chunk + "|";
    EXPECT_EQ(describe(decode(c.chunks)), describe(c.events)) << "input " << ::testing::PrintToString(input);
  }
}

TEST(KeyDecoder, AnEscapeWaitsForTheRestOfASequence) {
  KeyDecoder d;
  d.feed("\x1b", 100);
  EXPECT_FALSE(d.next(100).has_value());
  EXPECT_FALSE(d.next(100 + KeyDecoder::kEscapeTimeoutMs - 1).has_value());
  ASSERT_EQ(d.hold_deadline(), 100 + KeyDecoder::kEscapeTimeoutMs);
  // More bytes in time complete the sequence; the hold counts from the last feed.
  d.feed("[", 140);
  EXPECT_FALSE(d.next(160).has_value());
  d.feed("B", 200);
  EXPECT_EQ(d.next(200), ext(80));
  EXPECT_FALSE(d.hold_deadline().has_value());
  d.feed("\x1b", 300);
  EXPECT_EQ(d.next(300 + KeyDecoder::kEscapeTimeoutMs), key("\x1b"));
}

}  // namespace
}  // namespace kqrunner
