// Keyboard line input and the conversion of DATA items.
#include "kq-runtime/input.h"
#include "kq-runtime/input_items.h"
#include "kq-vm/interp.h"
#include "kq-runtime/utf8.h"

namespace kqvm {

using kqruntime::char_prefix_bytes;
using kqruntime::count_chars;

namespace {

// Bounds the keys taken in one call, so a long run of queued input cannot hold the caller here;
// unfinished text stays in the frame's pending_input.
constexpr int kPassesPerCall = 64;

}  // namespace

// Resumable: an empty LineRead leaves the partial text stored, and the next call carries on from
// it.
Vm::LineRead Vm::read_keyboard_line(Host& host, PendingLineInput::Mode mode, std::uint64_t count) {
  using Mode = PendingLineInput::Mode;
  const std::size_t frame = frames_.size() - 1;
  // Looked up afresh on each use, so no reference is held across present_and_poll and pump_events.
  auto read = [&]() -> PendingLineInput& { return waits_of(frame).pending_input; };
  // On a resumed call the stored mode and remaining count win over the arguments.
  if (read().mode == Mode::None) read() = PendingLineInput{mode, count, {}};

  for (int pass = 0; pass < kPassesPerCall; ++pass) {
    // Tested before polling, so a count of 0 finishes without waiting for a key.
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
      // Checked only once no key is left, so queued keys are still read after the input closes;
      // partial text is then dropped.
      if (ctx_.input_closed) {
        read() = {};
        return {LineRead::Kind::Failed, {}, kqruntime::err::InputPastEnd};
      }
      wait_ = {WaitRequest::Kind::Input, 0};
      return {};
    }
    PendingLineInput& r = read();
    if (r.mode == Mode::Count) {
      // Count mode echoes nothing and takes backspace and Enter as data. The kept part must not
      // exceed r.remaining, or the count would miss 0.
      std::string kept = kqruntime::stash_typeahead(ctx_, std::move(*key), r.remaining);
      r.remaining -= count_chars(kept);
      r.text += kept;
      continue;
    }
    if (*key == "\b") {
      if (!r.text.empty()) {
        // Steps back over UTF-8 continuation bytes to remove a whole character: for C3 A9, cut
        // moves from A9 to C3 and both go.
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
      // Control codes below 32 and events of several characters fall through unused.
      r.text += *key;
      ctx_.screen.write_text(*key);
    }
  }
  return {};
}

// READ reads a number as INPUT does: one grammar, with error 13 for a text that is no number.
Result<double, RuntimeError> read_data_item(std::string_view item) {
  // Trimming comes first, so padding around a DATA item does not reach the number parser.
  const std::optional<double> x = kqruntime::parse_input_number(kqruntime::trim_unicode_white_space(item));
  if (!x) return Err(RuntimeError{kqruntime::err::TypeMismatch});
  return *x;
}

}  // namespace kqvm
