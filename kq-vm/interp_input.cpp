// Keyboard line input and the conversion of DATA items.
#include <cmath>
#include <cstdlib>

#include "kq-runtime/input.h"
#include "kq-vm/interp.h"
#include "kq-runtime/utf8.h"

namespace kqvm {

using kqruntime::char_prefix_bytes;
using kqruntime::count_chars;

namespace {

constexpr int kPassesPerCall = 64;

}  // namespace

Vm::LineRead Vm::read_keyboard_line(Host& host, PendingLineInput::Mode mode, std::uint64_t count) {
  using Mode = PendingLineInput::Mode;
  const std::size_t frame = frames_.size() - 1;
  auto read = [&]() -> PendingLineInput& { return frames_[frame].pending_input(); };
  if (read().mode == Mode::None) read() = PendingLineInput{mode, count, {}};

  for (int pass = 0; pass < kPassesPerCall; ++pass) {
    if (read().mode == Mode::Count && read().remaining == 0) {
      std::string text = std::move(read().text);
      read() = {};
      return {LineRead::Kind::Done, std::move(text), 0};
    }
    // Every pass shows the screen, drains the host and applies the ON TIMER rule.
    present_and_poll(host);
    if (ctx_.interrupt_requested) return {};
    if (pump_events(host, PumpMode::LineInput)) return {};
    std::optional<std::string> key = kqruntime::pop_key_event(ctx_);
    if (!key) {
      if (ctx_.input_closed) {
        read() = {};
        return {LineRead::Kind::Failed, {}, kqruntime::err::InputPastEnd};
      }
      wait_ = {WaitRequest::Kind::Input, 0};
      return {};
    }
    PendingLineInput& r = read();
    if (r.mode == Mode::Count) {
      std::string kept = kqruntime::stash_typeahead(ctx_, std::move(*key), r.remaining);
      r.remaining -= count_chars(kept);
      r.text += kept;
      continue;
    }
    if (*key == "\b") {
      if (!r.text.empty()) {
        std::size_t cut = r.text.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(r.text[cut]) & 0xC0) == 0x80) --cut;
        r.text.resize(cut);
        ctx_.screen.backspace();
      }
    } else if (*key == "\r") {
      ctx_.screen.write_text("\n");
      std::string text = std::move(r.text);
      read() = {};
      return {LineRead::Kind::Done, std::move(text), 0};
    } else if (count_chars(*key) == 1 && static_cast<unsigned char>((*key)[0]) >= 32) {
      r.text += *key;
      ctx_.screen.write_text(*key);
    }
  }
  return {};
}

std::string replace_d_exponent(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == 'D' || c == 'd') c = 'E';
  return out;
}

namespace {

// White_Space characters at the given byte position: their length, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  const auto starts = [&](const char* seq) { return s.substr(i).starts_with(seq); };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x8A)
    return 3;  // U+2000 to U+200A
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = white_space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    if (white_space_at(s, back) != end - back) break;
    end = back;
  }
  return s.substr(start, end - start);
}

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

}  // namespace

// A DATA item as a number: a whole decimal literal (or inf, infinity, nan), else error 13.
Result<double, RuntimeError> read_data_item(std::string_view item) {
  std::string text = replace_d_exponent(trim_white_space(item));
  if (text.empty()) return 0.0;
  for (char& c : text)
    if (c == 'e') c = 'E';
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equal_nocase(body, "inf") || equal_nocase(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (equal_nocase(body, "nan")) return negative ? -std::nan("") : std::nan("");
  std::size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  if (digits == 0) return Err(RuntimeError{kqruntime::err::TypeMismatch});
  if (i < body.size() && body[i] == 'E') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return Err(RuntimeError{kqruntime::err::TypeMismatch});
  }
  if (i != body.size()) return Err(RuntimeError{kqruntime::err::TypeMismatch});
  // strtod rounds to nearest, gives an infinity beyond the range and 0 below it.
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace kqvm
