/*
 * Turns host events into runtime state and hands queued keys to the program. Events enter through
 * deliver_input_event, which queues keys and mouse events in the context and applies the others at
 * once; readers then take keys through pop_key_event, which offers each one to the key traps
 * first. Typeahead left by stash_typeahead goes out before the queue and is not offered to the
 * traps again.
 */
#include "kq-runtime/input.h"

#include <unicode/utf8.h>

#include <array>
#include <utility>

#include "kq-runtime/context.h"

namespace kqruntime {
namespace {

// Scan codes of the printable and control characters up to U+007E; 0 means none.
constexpr std::array<std::uint8_t, 0x7F> make_layout() {
  std::array<std::uint8_t, 0x7F> t{};
  auto set = [&t](std::string_view chars, std::uint8_t code) {
    for (char c : chars) t[static_cast<unsigned char>(c)] = code;
  };
  t[0x1B] = 1;
  set("1!", 2);
  set("2@", 3);
  set("3#", 4);
  set("4$", 5);
  set("5%", 6);
  set("6^", 7);
  set("7&", 8);
  set("8*", 9);
  set("9(", 10);
  set("0)", 11);
  set("-_", 12);
  set("=+", 13);
  t[0x08] = 14;
  t[0x09] = 15;
  // Each letter row has consecutive codes, so the position gives the code: Q is 16 and P is 25.
  // Only upper case is entered; key_scan_code folds lower case before the lookup.
  constexpr std::string_view top = "QWERTYUIOP";
  for (std::size_t i = 0; i < top.size(); ++i) t[static_cast<unsigned char>(top[i])] = static_cast<std::uint8_t>(16 + i);
  set("[{", 26);
  set("]}", 27);
  t[0x0D] = 28;
  constexpr std::string_view home = "ASDFGHJKL";
  for (std::size_t i = 0; i < home.size(); ++i) t[static_cast<unsigned char>(home[i])] = static_cast<std::uint8_t>(30 + i);
  set(";:", 39);
  set("'\"", 40);
  set("`~", 41);
  set("\\|", 43);
  constexpr std::string_view bottom = "ZXCVBNM";
  for (std::size_t i = 0; i < bottom.size(); ++i)
    t[static_cast<unsigned char>(bottom[i])] = static_cast<std::uint8_t>(44 + i);
  set(",<", 51);
  set(".>", 52);
  set("/?", 53);
  t[0x20] = 57;
  return t;
}

constexpr std::array<std::uint8_t, 0x7F> kLayout = make_layout();

// The next scalar value at i (advanced), or -1 for ill-formed bytes.
std::int32_t next_char(std::string_view text, std::size_t& i) {
  // U8_NEXT reads a byte before it checks any length, so i must be below text.size() on entry.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  UChar32 c;
  U8_NEXT(s, i, text.size(), c);
  return c;
}

}  // namespace

void deliver_input_event(RuntimeContext& ctx, InputEvent event) {
  switch (event.kind()) {
    case InputEvent::Kind::Resize: {
      const auto& r = *event.get_if<InputEvent::Resize>();
      ctx.screen.resize(r.columns, r.rows);
      break;
    }
    case InputEvent::Kind::Key:
    case InputEvent::Kind::Mouse:
      ctx.input.entries.push_back(QueuedInput{std::move(event), false});
      break;
    case InputEvent::Kind::Break: {
      const std::uint8_t source = event.get_if<InputEvent::Break>()->source;
      // An interrupt is requested only when mark_break_pending returns false, so a break that the
      // trap table accepts does not also interrupt the program.
      if (!ctx.traps.mark_break_pending(source) && source == 1) ctx.interrupt_requested = true;
      break;
    }
    case InputEvent::Kind::Interrupt:
      ctx.interrupt_requested = true;
      break;
    case InputEvent::Kind::EndOfInput:
      ctx.input_closed = true;
      break;
  }
}

std::optional<std::string> pop_key_event(RuntimeContext& ctx) {
  InputQueue& q = ctx.input;
  if (!q.typeahead.empty()) return std::exchange(q.typeahead, std::string());
  for (;;) {
    std::size_t i = 0;
    while (i < q.entries.size() && !q.entries[i].event.is<InputEvent::Key>()) ++i;
    if (i == q.entries.size()) return std::nullopt;
    // A taken key was erased, which shifts the later entries, so the search starts again from the
    // front. On false the entry is still at i.
    if (take_trapped_key(ctx, i)) continue;
    const auto it = q.entries.begin() + static_cast<std::ptrdiff_t>(i);
    std::string text = std::move(it->event.get_if<InputEvent::Key>()->text);
    q.entries.erase(it);
    return text;
  }
}

bool take_trapped_key(RuntimeContext& ctx, std::size_t index) {
  TrapTable& traps = ctx.traps;
  InputQueue& q = ctx.input;
  if (!traps.any_handler || index >= q.entries.size()) return false;
  QueuedInput& entry = q.entries[index];
  const auto* key = entry.event.get_if<InputEvent::Key>();
  if (!key || entry.trap_checked) return false;
  const auto scan = key_scan_code(key->text);
  if (!scan) return false;
  const auto number = traps.key_trap_number(*scan, key->modifiers);
  if (!number) return false;
  // The key is marked pending whatever the state of its trap; the state only decides whether it
  // also leaves the queue.
  traps.mark_key_pending(*number);
  const TrapEntry* trap = traps.find(TrapKind::Key, *number);
  if (trap && trap->state == TrapState::On) {
    q.entries.erase(q.entries.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
  }
  // Without this mark, a key that stays queued would set its trap pending again at every later
  // offer.
  entry.trap_checked = true;
  return false;
}

std::optional<std::uint8_t> key_scan_code(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  const std::int32_t first = next_char(text, i);
  if (i < text.size()) {
    if (first != 0) return std::nullopt;
    // Extended keys carry the code as a character, so a code above 127 takes two bytes of UTF-8
    // and must be decoded: U+0000 followed by U+0085 gives 133.
    const std::int32_t second = next_char(text, i);
    if (second < 0) return std::nullopt;
    return static_cast<std::uint8_t>(second & 0xFF);
  }
  if (first < 0 || first >= 0x7F) return std::nullopt;
  std::int32_t c = first;
  // Both "a" and "A" thus look up 'A' and give 30.
  if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  const std::uint8_t code = kLayout[static_cast<std::size_t>(c)];
  if (code == 0) return std::nullopt;
  return code;
}

std::optional<std::string> read_key_nowait(RuntimeContext& ctx, Host& host) {
  bool polled = false;
  // The first round tries the queue and then drains the host; the second tries the queue once
  // more. Keys already queued are returned even after an interrupt request or the end of input.
  for (int round = 0; round < 2; ++round) {
    if (auto key = pop_key_event(ctx)) return key;
    if (ctx.interrupt_requested || ctx.input_closed || polled) return std::nullopt;
    while (auto event = host.poll_event(false)) deliver_input_event(ctx, std::move(*event));
    polled = true;
  }
  return std::nullopt;
}

std::string stash_typeahead(RuntimeContext& ctx, std::string text, std::size_t n) {
  std::size_t i = 0;
  // Counts characters, not bytes, so the cut never splits one: for "aéb" and n = 2, i stops at 3,
  // "aé" is returned and "b" becomes the typeahead.
  for (std::size_t count = 0; count < n && i < text.size(); ++count) next_char(text, i);
  if (i >= text.size()) return text;
  ctx.input.typeahead = text.substr(i);
  text.resize(i);
  return text;
}

}  // namespace kqruntime
