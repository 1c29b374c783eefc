// A fuzz input: a program image, then the input events of its run.
//
// The image ends where the furthest section of its table ends (the loader allows bytes after the
// last section). The bytes after it are events, one after another, each a kind byte k followed
// by its operands:
//
//   k & 7  event                       operands
//   0      Key                         byte b: the character b below 0x80, else the extended key
//                                      U+0000 + (b & 0x7F); modifiers k >> 5
//   1      Mouse                       row - 1 (byte, rows at most 128), column - 1 (byte);
//                                      kind ((k >> 3) & 7) % 3, buttons
//                                      none, left, right or middle by k >> 6
//   2      Resize                      columns - 1, rows - 1 (bytes; rows at most 128)
//   3      the clock moves on          byte b: (b + 1) * 10 ms
//   4      Break                       source 1 + ((k >> 3) & 1)
//   5      Interrupt                   -
//   6      a line of keys and Enter    byte n, then n % 32 bytes, each a Key as for kind 0
//   7      EndOfInput                  -
//
// Events before the first clock move are queued at once, later ones when the clock reaches their
// time; an operand cut short drops its event. An input without events runs with a fixed script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kq-runtime/host.h"

namespace kqvm_fuzz {

// The image's length in the input: the end of its furthest section, the whole input when the
// header or the section table cannot be read.
std::size_t image_end(std::span<const std::uint8_t> input);

struct TimedEvent {
  std::uint64_t ms = 0;  // 0: queued at once
  kqruntime::InputEvent event;
  friend bool operator==(const TimedEvent&, const TimedEvent&) = default;
};

// The events the bytes after an image stand for, in order.
std::vector<TimedEvent> decode_events(std::span<const std::uint8_t> bytes);

}  // namespace kqvm_fuzz
