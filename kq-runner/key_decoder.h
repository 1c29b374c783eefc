// The terminal's input bytes as host events: keys with the classic BASIC key codes, SGR mouse
// reports and the interrupt key.
//
// What is recognised (everything else that forms a complete sequence is dropped):
//   printable UTF-8           Key of that character
//   CR, LF / Tab / BS, DEL    Enter (13) / Tab (9) / Backspace (8)
//   ETX (Ctrl+C)              Interrupt
//   other C0 controls         Key of the letter (or \ ] ^ _) with the Ctrl bit; NUL gives nothing
//   ESC alone                 Esc (27), once no further byte has come for kEscapeTimeoutMs
//   ESC + key                 that key with the Alt bit
//   CSI A B C D / SS3 A-D     Up 72, Down 80, Right 77, Left 75 (extended: "\0" + code)
//   CSI H F, CSI 1 7 4 8 ~    Home 71, End 79 (also SS3 H F)
//   CSI 2 3 5 6 ~             Insert 82, Delete 83, Page Up 73, Page Down 81
//   SS3 P-S, CSI 11-15 ~,
//   CSI 17-21 ~, CSI [ A-E    F1 to F10: 59 to 68 (F11, F12 give nothing)
//   CSI Z                     Tab with the Shift bit
//   CSI < b ; x ; y M/m       SGR mouse: press, release, drag, move (wheel turns give nothing)
//   CSI 200 ~ ... CSI 201 ~   bracketed paste: the pasted text is skipped
// Modifier parameters (CSI 1;m X, CSI n;m ~) give Shift 1, Ctrl 2, Alt 4.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kq-runtime/host.h"

namespace kqrunner {

class KeyDecoder {
 public:
  // How long an ESC (or ESC and one more byte) waits for the rest of a sequence.
  static constexpr std::uint64_t kEscapeTimeoutMs = 50;

  // Bytes read from the terminal at now_ms (host milliseconds).
  void feed(std::string_view bytes, std::uint64_t now_ms);
  // The next event of the bytes fed so far. An incomplete sequence at the end is held until
  // kEscapeTimeoutMs after the last feed; then ESC alone is Esc, ESC and one byte that key with Alt,
  // and anything longer is dropped.
  std::optional<kqruntime::InputEvent> next(std::uint64_t now_ms);
  // When held bytes resolve, while some are held.
  std::optional<std::uint64_t> hold_deadline() const;

 private:
  struct Step {
    std::size_t length = 0;  // 0: incomplete, wait for more
    std::optional<kqruntime::InputEvent> event;
  };
  Step decode(std::string_view s, bool timed_out);
  Step decode_csi(std::string_view s, bool timed_out);
  std::size_t skip_paste(std::string_view s);

  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t last_feed_ms_ = 0;
  bool in_paste_ = false;
};

}  // namespace kqrunner
