// Event traps: ON KEY, ON TIMER, the user event and the break trap.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kqruntime {

class Host;

enum class TrapKind : std::uint8_t { Key = 0, Timer = 1, UserEvent = 2, Break = 3 };

// Any value other than On and Off behaves as Stop.
enum class TrapState : std::uint8_t { On = 0, Off = 1, Stop = 2 };

struct TrapEntry {
  std::optional<std::uint32_t> handler;  // instruction index in procedure 0
  TrapKind kind = TrapKind::Key;
  std::uint8_t number = 0;
  bool pending = false;
  bool active = false;  // the handler is running
  bool off_while_active = false;
  TrapState state = TrapState::Off;
};

// KEY 15 to 25: modifiers as in key events (1 Shift, 2 Ctrl, 4 Alt), matched exactly.
struct UserKeyDef {
  bool defined = false;
  std::uint8_t shift = 0;
  std::uint8_t scan_code = 0;
};

// A trap whose handler must start now.
struct TakenTrap {
  TrapKind kind = TrapKind::Key;
  std::uint8_t number = 0;
  std::uint32_t handler = 0;
  friend bool operator==(const TakenTrap&, const TakenTrap&) = default;
};

inline constexpr std::uint8_t kFirstUserKey = 15;
inline constexpr std::uint8_t kLastUserKey = 25;

// Kinds and numbers are range-checked by the interpreter before any call. There is at most one
// entry per (kind, number) for Key and Break and one per kind for Timer and UserEvent, because
// define reuses the entry it finds.
struct TrapTable {
  std::vector<TrapEntry> entries;  // in order of first definition; never removed
  std::uint64_t timer_interval_ms = 0;  // 0: no ON TIMER defined
  std::uint64_t timer_deadline_ms = 0;  // host milliseconds
  bool trapping_enabled = true;
  bool menu_open = false;  // while set no trap is taken and no key matched
  std::array<UserKeyDef, kLastUserKey - kFirstUserKey + 1> user_keys{};
  bool any_handler = false;

  // The entry of (kind, number); Timer and UserEvent entries are found by kind alone.
  TrapEntry* find(TrapKind kind, std::uint8_t number);
  const TrapEntry* find(TrapKind kind, std::uint8_t number) const;

  // ON ... GOSUB with a handler, its removal without. A new entry starts Off.
  void define(TrapKind kind, std::uint8_t number, std::optional<std::uint32_t> handler);
  // KEY(n)/TIMER/... ON, OFF, STOP; TIMER ON restarts the period at now.
  void set_state(TrapKind kind, std::uint8_t number, TrapState state, std::uint64_t now);
  // EVENT ON / EVENT OFF; EVENT OFF forgets every pending event.
  void set_trapping(bool enabled);

  // A key for Key trap `number` was seen.
  void mark_key_pending(std::uint8_t number);
  // The user event (BuiltinId::SignalUserEvent).
  void signal_user_event();
  // A Break event of that source; false when no Break trap takes it.
  bool mark_break_pending(std::uint8_t source);
  // The Key trap number that wants (scan code, modifiers): the smallest matching number, 0 only
  // when nothing else matches.
  std::optional<std::uint8_t> key_trap_number(std::uint8_t scan_code, std::uint8_t modifiers) const;

  // The pending trap to run now, marked active: by kind (Key, Timer, UserEvent, Break), then
  // number for Key and Break, then entry order.
  std::optional<TakenTrap> take_next_pending();
  // The handler of that trap ended: On again, or Off when it was switched Off meanwhile.
  void handler_returned(TrapKind kind, std::uint8_t number);

  // ON TIMER is armed: trapping enabled, no menu open, an interval set and a Timer entry with a
  // handler that is not Off. Only then does the due rule read the clock.
  bool timer_armed() const;
  // The due rule at time now: when due, the next period starts at now and the Timer trap is marked
  // pending once, however many periods were missed.
  void apply_timer_due_rule(std::uint64_t now);
  // The same, reading now from the host clock only when armed.
  void apply_timer_due_rule(Host& host);
};

// now + interval, saturating at the largest value.
std::uint64_t saturating_deadline(std::uint64_t now, std::uint64_t interval);

}  // namespace kqruntime
