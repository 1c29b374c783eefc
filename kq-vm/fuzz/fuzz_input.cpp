// Reading a fuzz input: where its image ends and the events after it.
#include "fuzz_input.h"

#include <algorithm>
#include <string>

namespace kqvm_fuzz {
namespace {

using kqruntime::InputEvent;

// Splits a fuzz input in two: image_end finds where the program image stops, and decode_events
// turns the bytes after it into timed input events. The decoder makes one pass, taking a kind byte
// and then its operands. A running clock is stamped on each event, so the result is ordered by
// time.
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kSectionEntrySize = 12;
constexpr std::size_t kSectionCount = 9;

std::uint32_t load_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A byte from 0x80 up becomes a two-character key, NUL and then the low seven bits: 0xBB gives NUL
// and 0x3B.
InputEvent key_of(std::uint8_t b, std::uint8_t modifiers) {
  if (b < 0x80) return InputEvent::key(std::string(1, static_cast<char>(b)), modifiers);
  return InputEvent::key(std::string{'\0', static_cast<char>(b & 0x7F)}, modifiers);
}

}  // namespace

std::size_t image_end(std::span<const std::uint8_t> input) {
  const std::size_t table_end = kHeaderSize + kSectionCount * kSectionEntrySize;
  if (input.size() < table_end) return input.size();
  // The search starts at the end of the table, 12 + 9 * 12 = 120, so a table of empty sections
  // still counts as part of the image.
  std::uint64_t end = table_end;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    const std::size_t entry = kHeaderSize + i * kSectionEntrySize;
    // Offset and size are both u32, so they are added in 64 bits; in 32 bits 0xFFFFFFF0 + 0x20
    // would wrap to 0x10.
    end = std::max<std::uint64_t>(end, std::uint64_t{load_u32(input, entry + 4)} + load_u32(input, entry + 8));
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(end, input.size()));
}

std::vector<TimedEvent> decode_events(std::span<const std::uint8_t> bytes) {
  std::vector<TimedEvent> out;
  std::uint64_t clock = 0;
  std::size_t at = 0;
  const auto operands = [&](std::size_t n) { return bytes.size() - at >= n; };
  while (at < bytes.size()) {
    const std::uint8_t k = bytes[at++];
    const auto add = [&](InputEvent e) { out.push_back({clock, std::move(e)}); };
    switch (k & 7) {
      case 0:
        if (!operands(1)) return out;
        add(key_of(bytes[at++], static_cast<std::uint8_t>(k >> 5)));
        break;
      case 1: {
        if (!operands(2)) return out;
        constexpr std::uint8_t kButtons[] = {0, 1, 2, 4};
        // Bits 3 to 5 give the kind and bits 6 and 7 the button: k = 0x41 is kind 0 with button
        // value 1.
        const auto kind = static_cast<InputEvent::MouseKind>(((k >> 3) & 7) % 3);
        add(InputEvent::mouse(std::uint64_t{bytes[at]} % 128 + 1, std::uint64_t{bytes[at + 1]} + 1, kButtons[k >> 6], 0, kind));
        at += 2;
        break;
      }
      case 2:
        if (!operands(2)) return out;
        add(InputEvent::resize(std::uint64_t{bytes[at]} + 1, std::uint64_t{bytes[at + 1]} % 128 + 1));
        at += 2;
        break;
      case 3:
        if (!operands(1)) return out;
        clock += (std::uint64_t{bytes[at++]} + 1) * 10;
        break;
      case 4: add(InputEvent::break_from(static_cast<std::uint8_t>(1 + ((k >> 3) & 1)))); break;
      case 5: add(InputEvent::interrupt()); break;
      case 6: {
        if (!operands(1)) return out;
        const std::size_t n = bytes[at++] % 32;
        // The whole line is checked before a key is added, so one cut short gives neither keys nor
        // Enter. A length byte of 33 means one key, and 0 means Enter alone.
        if (!operands(n)) return out;
        for (std::size_t i = 0; i < n; ++i) add(key_of(bytes[at + i], 0));
        add(InputEvent::key("\r"));
        at += n;
        break;
      }
      default: add(InputEvent::end_of_input()); break;
    }
  }
  return out;
}

}  // namespace kqvm_fuzz
