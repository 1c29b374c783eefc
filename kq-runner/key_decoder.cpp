/*
 * Turns terminal bytes into key, mouse and interrupt events. feed appends to buf_, and next
 * decodes from pos_ until a step yields an event or needs more bytes. A step of length 0 means the
 * bytes are an unfinished prefix and stay held; a length without an event drops them silently.
 * Once kEscapeTimeoutMs has passed since the last feed, a held prefix is settled as a key or
 * dropped. Pasted text bypasses decoding and yields no events.
 */
#include "kq-runner/key_decoder.h"

#include <unicode/utf8.h>

#include <array>

namespace kqrunner {
namespace {

using kqruntime::InputEvent;
using kqruntime::kModAlt;
using kqruntime::kModCtrl;
using kqruntime::kModShift;

// Scan codes of the extended keys.
enum ScanCode : std::uint8_t {
  // F1 to F10 are consecutive, 59 to 68, and the key functions below compute with that: kF1 + 3 is
  // F4, kF6 + 4 is F10.
  kF1 = 59,
  kF6 = 64,
  kHome = 71,
  kUp = 72,
  kPageUp = 73,
  kLeft = 75,
  kRight = 77,
  kEnd = 79,
  kDown = 80,
  kPageDown = 81,
  kInsert = 82,
  kDelete = 83,
};

// A control sequence longer than this without its final byte is garbage and dropped.
constexpr std::size_t kMaxSequence = 64;
constexpr std::string_view kPasteEnd = "\x1b[201~";

InputEvent plain(std::string_view text, std::uint8_t modifiers = 0) {
  return InputEvent::key(std::string(text), modifiers);
}

InputEvent extended(std::uint8_t code, std::uint8_t modifiers) {
  // An extended key is a NUL followed by its scan code, so Up is 00 48 in hex. The length is given
  // explicitly because a C string would end at the NUL.
  std::string text(2, '\0');
  text[1] = static_cast<char>(code);
  return InputEvent::key(std::move(text), modifiers);
}

// The modifier parameter m of xterm's sequences: m - 1 holds Shift 1, Alt 2, Ctrl 4 (Meta 8 is
// dropped).
std::uint8_t xterm_modifiers(unsigned m) {
  // 0 is an absent parameter and 1 means no modifier. With m = 6 the bits are 5, which gives Shift
  // and Ctrl.
  if (m < 2) return 0;
  const unsigned bits = m - 1;
  std::uint8_t out = 0;
  if (bits & 1) out |= kModShift;
  if (bits & 2) out |= kModAlt;
  if (bits & 4) out |= kModCtrl;
  return out;
}

// Up to four numeric parameters separated by ';'; false when anything else is in there. Absent
// parameters read as 0, values are capped so that no digit string overflows.
bool parse_params(std::string_view text, std::array<unsigned, 4>& out) {
  out = {};
  std::size_t n = 0;
  for (char c : text) {
    if (c == ';') {
      // A fourth ';' would start a fifth parameter and fails. "1;5" gives 1, 5, 0, 0.
      if (++n == out.size()) return false;
    } else if (c >= '0' && c <= '9') {
      // Further digits are ignored once the value reaches 100000, so it can never exceed 999999.
      if (out[n] < 100000) out[n] = out[n] * 10 + static_cast<unsigned>(c - '0');
    } else {
      return false;
    }
  }
  return true;
}

// Serves both ESC O sequences, which carry no modifiers here, and CSI sequences.
std::optional<InputEvent> letter_key(char final_byte, std::uint8_t mods) {
  switch (final_byte) {
    case 'A': return extended(kUp, mods);
    case 'B': return extended(kDown, mods);
    case 'C': return extended(kRight, mods);
    case 'D': return extended(kLeft, mods);
    case 'H': return extended(kHome, mods);
    case 'F': return extended(kEnd, mods);
    case 'P': case 'Q': case 'R': case 'S':
      return extended(static_cast<std::uint8_t>(kF1 + (final_byte - 'P')), mods);
    default: return std::nullopt;
  }
}

std::optional<InputEvent> tilde_key(unsigned n, std::uint8_t mods) {
  switch (n) {
    case 1: case 7: return extended(kHome, mods);
    case 2: return extended(kInsert, mods);
    case 3: return extended(kDelete, mods);
    case 4: case 8: return extended(kEnd, mods);
    case 5: return extended(kPageUp, mods);
    case 6: return extended(kPageDown, mods);
    default: break;
  }
  // The numbers skip 16, hence two ranges: 15 is F5 and 17 is F6.
  if (n >= 11 && n <= 15) return extended(static_cast<std::uint8_t>(kF1 + (n - 11)), mods);
  if (n >= 17 && n <= 21) return extended(static_cast<std::uint8_t>(kF6 + (n - 17)), mods);
  return std::nullopt;  // F11, F12 and the rest
}

// CSI < b ; x ; y M (press, drag, move) or m (release), x and y 1-based.
std::optional<InputEvent> sgr_mouse(std::string_view params, bool release) {
  std::array<unsigned, 4> p;
  // An absent coordinate reads as 0 and is refused with it, so every event has a row and column of
  // at least 1.
  if (!parse_params(params, p) || p[1] == 0 || p[2] == 0) return std::nullopt;
  const unsigned b = p[0];
  if (b & (64 | 128)) return std::nullopt;  // wheel turns and the extra buttons
  std::uint8_t mods = 0;
  if (b & 4) mods |= kModShift;
  if (b & 8) mods |= kModAlt;
  if (b & 16) mods |= kModCtrl;
  // The report numbers the buttons 0, 1, 2 for left, middle, right, while the event's bits put
  // right before middle.
  constexpr std::array<std::uint8_t, 3> kButtonBit = {1, 4, 2};  // left, middle, right
  const unsigned button = b & 3;
  using Kind = InputEvent::MouseKind;
  if (b & 32) {
    // Button 3 in a move means none is held: b = 35 is 32 + 3, a move without buttons. It has to
    // be tested before indexing the three-entry table.
    const std::uint8_t buttons = button == 3 ? 0 : kButtonBit[button];
    return InputEvent::mouse(p[2], p[1], buttons, mods, Kind::Move);
  }
  if (button == 3) return std::nullopt;
  // The report gives x before y, the event takes the row first.
  return InputEvent::mouse(p[2], p[1], kButtonBit[button], mods, release ? Kind::Up : Kind::Down);
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::uint64_t now_ms) {
  // Consumed bytes are removed only here, so next can advance pos_ without shifting the buffer for
  // each event.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
  // New bytes restart the timeout for everything still held.
  last_feed_ms_ = now_ms;
}

std::optional<std::uint64_t> KeyDecoder::hold_deadline() const {
  // A paste has no deadline: it waits for its end marker however long that takes.
  if (in_paste_ || pos_ >= buf_.size()) return std::nullopt;
  return last_feed_ms_ + kEscapeTimeoutMs;
}

std::optional<kqruntime::InputEvent> KeyDecoder::next(std::uint64_t now_ms) {
  for (;;) {
    if (pos_ >= buf_.size()) {
      buf_.clear();
      pos_ = 0;
      return std::nullopt;
    }
    const std::string_view s(buf_.data() + pos_, buf_.size() - pos_);
    if (in_paste_) {
      const std::size_t n = skip_paste(s);
      // What is left may be the start of the end marker, so it stays until more bytes arrive.
      if (n == 0) return std::nullopt;
      pos_ += n;
      continue;
    }
    Step step = decode(s, now_ms >= last_feed_ms_ + kEscapeTimeoutMs);
    if (step.length == 0) return std::nullopt;
    pos_ += step.length;
    if (step.event) return std::move(step.event);
  }
}

// The bytes of pasted text up to and including the end marker; short of the marker, all but a tail
// that may be its beginning.
std::size_t KeyDecoder::skip_paste(std::string_view s) {
  const std::size_t end = s.find(kPasteEnd);
  if (end != std::string_view::npos) {
    in_paste_ = false;
    return end + kPasteEnd.size();
  }
  // The marker has 6 bytes, so at most 5 are held back. For "abc" followed by ESC [ 2 the last
  // three match its beginning, and 3 is returned.
  for (std::size_t keep = std::min(s.size(), kPasteEnd.size() - 1); keep > 0; --keep)
    if (kPasteEnd.starts_with(s.substr(s.size() - keep))) return s.size() - keep;
  return s.size();
}

KeyDecoder::Step KeyDecoder::decode(std::string_view s, bool timed_out) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == 0x1B) {
    // A lone ESC may be the Escape key or the start of a sequence; only the timeout tells them
    // apart.
    if (s.size() == 1) return timed_out ? Step{1, plain("\x1b")} : Step{};
    const char c = s[1];
    if (c == '[') return decode_csi(s, timed_out);
    if (c == 'O') {
      if (s.size() == 2) return timed_out ? Step{2, plain("O", kModAlt)} : Step{};
      return {3, letter_key(s[2], 0)};
    }
    // Only the first ESC is consumed, so the second can open a sequence of its own: ESC ESC [ A
    // gives Escape, then Up.
    if (c == '\x1b') return {1, plain("\x1b")};
    // ESC before another key means Alt, so the rest is decoded as if it stood alone and Alt is
    // added. If the rest is unfinished, the ESC is held along with it.
    Step rest = decode(s.substr(1), timed_out);
    if (rest.length == 0) return {};
    if (rest.event)
      if (auto* key = rest.event->get_if<InputEvent::Key>()) key->modifiers |= kModAlt;
    return {rest.length + 1, std::move(rest.event)};
  }
  if (b == 0x03) return {1, InputEvent::interrupt()};
  if (b == '\r' || b == '\n') return {1, plain("\r")};
  if (b == '\t') return {1, plain("\t")};
  if (b == 0x08 || b == 0x7F) return {1, plain("\b")};
  if (b == 0) return {1, std::nullopt};
  // 0x01 is Ctrl+a and 0x1A is Ctrl+z.
  if (b < 0x1B) return {1, plain(std::string(1, static_cast<char>('a' + b - 1)), kModCtrl)};
  if (b < 0x20) return {1, plain(std::string_view("\\]^_").substr(b - 0x1C, 1), kModCtrl)};
  if (b < 0x80) return {1, plain(s.substr(0, 1))};

  // Stray continuation bytes and bytes that can start no valid UTF-8 get length 0 and are dropped
  // one at a time.
  const std::size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (length == 0) return {1, std::nullopt};
  const std::size_t have = std::min(length, s.size());
  // Checked before the length, so a broken sequence is not held. Only the lead byte goes: C3 41
  // drops C3 and then gives the key A.
  for (std::size_t i = 1; i < have; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return {1, std::nullopt};
  if (have < length) return timed_out ? Step{have, std::nullopt} : Step{};
  const auto* u = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t i = 0;
  UChar32 ch;
  U8_NEXT(u, i, length, ch);
  if (ch < 0 || i != length) return {1, std::nullopt};  // overlong, surrogate or beyond U+10FFFF
  if (ch < 0xA0) return {length, std::nullopt};          // C1 controls
  return {length, plain(s.substr(0, length))};
}

KeyDecoder::Step KeyDecoder::decode_csi(std::string_view s, bool timed_out) {
  if (s.size() == 2) return timed_out ? Step{2, plain("[", kModAlt)} : Step{};
  const auto incomplete = [&]() { return timed_out ? Step{s.size(), std::nullopt} : Step{}; };
  // This and the mouse report must be caught before the general scan, which would take '[' or 'M'
  // as the final byte and let the bytes after it through as typed keys.
  if (s[2] == '[') {  // the Linux console's F1 to F5
    if (s.size() < 4) return incomplete();
    if (s[3] >= 'A' && s[3] <= 'E') return {4, extended(static_cast<std::uint8_t>(kF1 + (s[3] - 'A')), 0)};
    return {4, std::nullopt};
  }
  if (s[2] == 'M') {  // a legacy mouse report: three bytes follow
    if (s.size() < 6) return incomplete();
    return {6, std::nullopt};
  }
  std::size_t i = 2;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x3F) ++i;
  // Past the limit the bytes are dropped without waiting for the timeout, so steady input without
  // a final byte cannot grow the buffer forever.
  if (i == s.size()) return i > kMaxSequence ? Step{s.size(), std::nullopt} : incomplete();
  const char final_byte = s[i];
  if (static_cast<unsigned char>(final_byte) < 0x40 || static_cast<unsigned char>(final_byte) > 0x7E)
    return {i, std::nullopt};  // broken off; the byte that broke it is decoded on its own
  const std::string_view params = s.substr(2, i - 2);
  const std::size_t length = i + 1;
  if (!params.empty() && params[0] == '<') {
    if (final_byte != 'M' && final_byte != 'm') return {length, std::nullopt};
    return {length, sgr_mouse(params.substr(1), final_byte == 'm')};
  }
  std::array<unsigned, 4> p;
  // An unreadable parameter list still consumes the whole sequence, so none of it appears as typed
  // text.
  if (!parse_params(params, p)) return {length, std::nullopt};
  if (final_byte == '~') {
    if (p[0] == 200) {
      // From here on next hands the bytes to skip_paste, which clears the flag at the end marker.
      in_paste_ = true;
      return {length, std::nullopt};
    }
    return {length, tilde_key(p[0], xterm_modifiers(p[1]))};
  }
  // This is the back tab, so Shift is set even when no modifier parameter is given.
  if (final_byte == 'Z') return {length, plain("\t", static_cast<std::uint8_t>(kModShift | xterm_modifiers(p[1])))};
  // In "1;5A" the second parameter is the modifier, which gives Ctrl+Up; a bare "A" reads it as 0
  // and gives Up.
  return {length, letter_key(final_byte, xterm_modifiers(p[1]))};
}

}  // namespace kqrunner
