// The keyboard input queue: the runtime's side of the host's input stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "kq-runtime/host.h"

namespace kqruntime {

struct RuntimeContext;

// A Key or Mouse event not yet taken. trap_checked: the ON KEY traps looked at this key and none
// took it, so it is not offered to them again.
struct QueuedInput {
  InputEvent event;
  bool trap_checked = false;
};

struct InputQueue {
  std::deque<QueuedInput> entries;  // oldest first; only Key and Mouse events
  std::string typeahead;            // the unused rest of a key text; served before any entry
};

// Consumes one host event: Resize resizes the screen, Key and Mouse are queued, Break marks the
// break trap of its source or (source 1 only) requests an interrupt, Interrupt requests one,
// EndOfInput closes the input.
void deliver_input_event(RuntimeContext& ctx, InputEvent event);

// The next key text for INKEY$, INPUT and SLEEP: the typeahead first, else the oldest Key entry
// that no ON KEY trap takes (Mouse entries before it stay queued). Modifiers are dropped.
std::optional<std::string> pop_key_event(RuntimeContext& ctx);

// Offers the entry at index to the ON KEY traps; true when a trap in state On took it (the entry is
// then removed).
bool take_trapped_key(RuntimeContext& ctx, std::size_t index);

// The PC scan code of a key text: the code after U+0000 for an extended key, else the keyboard
// layout of one character (letters of either case).
std::optional<std::uint8_t> key_scan_code(std::string_view text);

// The core of INKEY$: a queued key, else what one non-blocking drain of the host brings. Never
// waits.
std::optional<std::string> read_key_nowait(RuntimeContext& ctx, Host& host);

// Keeps the first n characters of text and moves the rest to the typeahead (replacing it); text of
// at most n characters is returned unchanged and the typeahead is left alone.
std::string stash_typeahead(RuntimeContext& ctx, std::string text, std::size_t n);

}  // namespace kqruntime
