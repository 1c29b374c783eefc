/*
 * Keeps the table of event traps and decides which handler runs next. define and set_state set up
 * the entries, and key, user, break and timer events are recorded as an entry's pending flag.
 * take_next_pending later turns one flag into a running handler, and handler_returned must follow
 * it, because an active entry is not taken again. The switches trapping_enabled and menu_open sit
 * above the state of the single entries.
 */
#include "kq-runtime/traps.h"

#include <limits>

#include "kq-runtime/host.h"

namespace kqruntime {
namespace {

bool matches(const TrapEntry& e, TrapKind kind, std::uint8_t number) {
  if (e.kind != kind) return false;
  return (kind != TrapKind::Key && kind != TrapKind::Break) || e.number == number;
}

// Has a handler and is not Off: such a trap remembers events, even in Stop.
bool listening(const TrapEntry& e) { return e.handler.has_value() && e.state != TrapState::Off; }

// Numbers 1 to 10 map to scan codes 59 to 68, so trap 3 matches 61. Number 0 accepts the code of
// every number listed here, and an unlisted number matches nothing.
bool predefined_key_matches(std::uint8_t number, std::uint8_t s) {
  if (number == 0)
    return (s >= 59 && s <= 68) || s == 72 || s == 75 || s == 77 || s == 80 || s == 133 || s == 134;
  if (number >= 1 && number <= 10) return s == 58 + number;
  switch (number) {
    case 11: return s == 72;
    case 12: return s == 75;
    case 13: return s == 77;
    case 14: return s == 80;
    case 30: return s == 133;
    case 31: return s == 134;
    default: return false;
  }
}

// Order of take_next_pending: kind, then number within Key and Break.
bool runs_before(const TrapEntry& a, const TrapEntry& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == TrapKind::Key || a.kind == TrapKind::Break) return a.number < b.number;
  return false;
}

}  // namespace

std::uint64_t saturating_deadline(std::uint64_t now, std::uint64_t interval) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Compares with the room left, because now + interval could wrap to a small value and make the
  // deadline look long past.
  return interval > max - now ? max : now + interval;
}

TrapEntry* TrapTable::find(TrapKind kind, std::uint8_t number) {
  for (TrapEntry& e : entries)
    if (matches(e, kind, number)) return &e;
  return nullptr;
}

const TrapEntry* TrapTable::find(TrapKind kind, std::uint8_t number) const {
  for (const TrapEntry& e : entries)
    if (matches(e, kind, number)) return &e;
  return nullptr;
}

void TrapTable::define(TrapKind kind, std::uint8_t number, std::optional<std::uint32_t> handler) {
  if (TrapEntry* e = find(kind, number)) {
    e->handler = handler;
    if (!handler) e->pending = false;
    // Recomputed over the whole table, since the handler just removed may have been the last one.
    any_handler = false;
    for (const TrapEntry& other : entries) any_handler = any_handler || other.handler.has_value();
    return;
  }
  any_handler = any_handler || handler.has_value();
  // May move the vector's storage, so a TrapEntry pointer from find must not be kept across
  // define.
  entries.push_back(TrapEntry{handler, kind, number, false, false, false, TrapState::Off});
}

void TrapTable::set_state(TrapKind kind, std::uint8_t number, TrapState state, std::uint64_t now) {
  // Without an entry the state is not remembered; a later define starts it Off.
  if (TrapEntry* e = find(kind, number)) {
    if (state == TrapState::Off) {
      e->pending = false;
      // The running handler is not interrupted. The flag carries the Off to handler_returned,
      // which would otherwise set the trap On.
      if (e->active) e->off_while_active = true;
    }
    e->state = state;
  }
  if (kind == TrapKind::Timer && state == TrapState::On && timer_interval_ms != 0)
    timer_deadline_ms = saturating_deadline(now, timer_interval_ms);
}

void TrapTable::set_trapping(bool enabled) {
  if (!enabled)
    for (TrapEntry& e : entries) e.pending = false;
  trapping_enabled = enabled;
}

void TrapTable::mark_key_pending(std::uint8_t number) {
  if (!trapping_enabled) return;
  // Pending is a flag, not a counter: several keys before the handler starts lead to one run. The
  // active flag is not checked, so a mark made during the handler waits for its return.
  if (TrapEntry* e = find(TrapKind::Key, number); e && listening(*e)) e->pending = true;
}

void TrapTable::signal_user_event() {
  if (!trapping_enabled) return;
  if (TrapEntry* e = find(TrapKind::UserEvent, 0); e && listening(*e)) e->pending = true;
}

bool TrapTable::mark_break_pending(std::uint8_t source) {
  if (!trapping_enabled) return false;
  TrapEntry* e = find(TrapKind::Break, source);
  if (!e || !listening(*e)) return false;
  e->pending = true;
  return true;
}

std::optional<std::uint8_t> TrapTable::key_trap_number(std::uint8_t scan_code, std::uint8_t modifiers) const {
  if (!trapping_enabled || menu_open) return std::nullopt;
  std::optional<std::uint8_t> best;
  bool any_key_matches = false;
  for (const TrapEntry& e : entries) {
    // An active trap is passed over, so its key can go to another matching trap or to none.
    if (e.kind != TrapKind::Key || !listening(e) || e.active) continue;
    const std::uint8_t n = e.number;
    bool hit;
    if (n >= kFirstUserKey && n <= kLastUserKey) {
      const UserKeyDef& k = user_keys[n - kFirstUserKey];
      hit = k.defined && k.shift == modifiers && k.scan_code == scan_code;
    } else {
      hit = predefined_key_matches(n, scan_code);
    }
    if (!hit) continue;
    // Kept apart because 0 would otherwise win as the smallest number. With traps 0 and 3
    // listening, scan code 61 gives 3.
    if (n == 0) {
      any_key_matches = true;
    } else if (!best || n < *best) {
      best = n;
    }
  }
  if (best) return best;
  if (any_key_matches) return std::uint8_t{0};
  return std::nullopt;
}

std::optional<TakenTrap> TrapTable::take_next_pending() {
  if (!trapping_enabled || menu_open) return std::nullopt;
  TrapEntry* first = nullptr;
  for (TrapEntry& e : entries) {
    // A stopped or active entry keeps its pending flag and is considered again on a later call.
    if (!e.pending || e.state != TrapState::On || e.active || !e.handler) continue;
    if (!first || runs_before(e, *first)) first = &e;
  }
  if (!first) return std::nullopt;
  first->pending = false;
  first->active = true;
  first->off_while_active = false;
  return TakenTrap{first->kind, first->number, *first->handler};
}

void TrapTable::handler_returned(TrapKind kind, std::uint8_t number) {
  TrapEntry* e = find(kind, number);
  if (!e) return;
  e->active = false;
  if (e->off_while_active) {
    e->pending = false;
    e->state = TrapState::Off;
  } else {
    e->state = TrapState::On;
  }
  e->off_while_active = false;
}

bool TrapTable::timer_armed() const {
  if (!trapping_enabled || menu_open || timer_interval_ms == 0) return false;
  for (const TrapEntry& e : entries)
    if (e.kind == TrapKind::Timer && listening(e)) return true;
  return false;
}

void TrapTable::apply_timer_due_rule(std::uint64_t now) {
  if (!timer_armed() || now < timer_deadline_ms) return;
  // Counted from now, not from the old deadline: interval 1000, deadline 5000 and now 7300 give
  // 8300 and one pending event.
  timer_deadline_ms = saturating_deadline(now, timer_interval_ms);
  if (TrapEntry* e = find(TrapKind::Timer, 0); e && listening(*e)) e->pending = true;
}

void TrapTable::apply_timer_due_rule(Host& host) {
  if (timer_armed()) apply_timer_due_rule(host.elapsed_ms());
}

}  // namespace kqruntime
