// The event pump: form timers and auto-repeat, queued form events, event traps and forms input.
#include "kq-runtime/input.h"
#include "kq-runtime/utf8.h"
#include "kq-vm/interp.h"

namespace kqvm {

namespace {

// How long statements hold input typed ahead back from the forms (pump_events): as many as run
// between two drains of the host's input on the program's own pace.
constexpr std::uint32_t kTypeaheadStatements = 1024;

}  // namespace

using kqui::ObjRef;
using kqruntime::ObjRefKind;
using kqruntime::equal_ascii_nocase;

void Vm::enter_trap_handler(std::uint8_t kind, std::uint8_t number, std::uint32_t target) {
  KQ_CHECK(trap_frame_available(), "Fallenbehandlung ohne Rahmen des Hauptprogramms");
  const std::uint32_t slot_base = frames_.front().slot_base;
  CallFrame& f = frames_.push_uninit_grown();
  f = CallFrame{};
  f.id = ++frame_counter_;
  f.procedure = 0;
  f.pc = target;
  f.slot_base = slot_base;
  f.stack_base = static_cast<std::uint32_t>(stack_.size());
  f.code = fast_[0].code.data();
  f.needs_pop = true;
  // A trap handler shares frame 0's slots.
  f.cost = kFrameBytes;
  FrameCold& c = cold(f);
  c.trap_kind = kind;
  c.trap_number = number;
  f.marks |= FrameMark::SkipPump;
  frames_cost_ += kFrameBytes;
}

const kqui::EventBinding* Vm::binding_of(const kqui::FormEvent& e) const {
  for (const kqui::EventBinding& b : program_.event_bindings)
    if (b.object == e.target.object && equal_ascii_nocase(b.event, e.name)) return &b;
  return nullptr;
}

bool Vm::start_event_procedure(kqui::FormEvent event, EventMark mark, std::uint16_t mark_object) {
  const kqui::EventBinding* binding = binding_of(event);
  if (!binding) return false;
  const std::uint16_t procedure = binding->procedure;
  // The dispatch leaves an event queued while its frame does not fit.
  KQ_CHECK(frame_fits(procedure), "Ereignisprozedur über der Rahmengrenze");
  forms_.focus_for_event(event);
  // Exactly the declared parameters are pushed: the element index first, then the event's
  // arguments; surplus ones are dropped and missing ones are Empty, so that nothing is left on the
  // operand stack and nothing of the interrupted frame's operands is taken.
  const std::size_t params = program_.procedures[procedure].param_count;
  std::vector<Value> args;
  args.reserve(event.arguments.size() + 1);
  if (event.target.kind == ObjRefKind::Element) args.push_back(Value::i2(static_cast<std::int16_t>(event.target.element)));
  for (const kqui::PropertyValue& arg : event.arguments) args.push_back(kqui::property_to_value(arg));
  args.resize(params);
  for (Value& v : args) stack_.push_back(std::move(v));
  KQ_CHECK(push_frame(procedure, params) == 0, "Ereignisrahmen");
  mark_event_frame(mark, mark_object);
  top().marks |= FrameMark::SkipPump;
  return true;
}

bool Vm::dispatch_form_event(DispatchMode mode) {
  const auto& queue = forms_.events;
  // A load-only dispatch stops after the last queued LOAD, at once when there is none.
  std::size_t loads_ahead = queue.loads();
  for (std::size_t i = 0; i < queue.size();) {
    const kqui::FormEvent& e = queue[i];
    if (mode == DispatchMode::LoadOnly) {
      if (loads_ahead == 0) return false;
      if (!equal_ascii_nocase(e.name, "LOAD")) {
        ++i;
        continue;
      }
      --loads_ahead;
    }
    if (const kqui::EventBinding* b = binding_of(e)) {
      // An event procedure does not start again while it runs.
      if (event_frames_of_[b->procedure] != 0 || !frame_fits(b->procedure)) {
        ++i;
        continue;
      }
    }
    if (forms_.menu_open() && equal_ascii_nocase(e.name, "TIMER")) {
      ++i;
      continue;
    }
    if (start_event_procedure(forms_.take_event(i), mode == DispatchMode::LoadOnly ? EventMark::Load : EventMark::Event, 0))
      return true;
  }
  return false;
}

bool Vm::has_runnable_event() const {
  for (const kqui::FormEvent& e : forms_.events) {
    const kqui::EventBinding* b = binding_of(e);
    if (!b || event_frames_of_[b->procedure] != 0 || !frame_fits(b->procedure)) continue;
    if (forms_.menu_open() && equal_ascii_nocase(e.name, "TIMER")) continue;
    return true;
  }
  return false;
}

std::optional<std::uint64_t> Vm::next_deadline(Host&) const {
  // While a dialog is open no pump runs: the program's timers and the ON TIMER trap wait for it to
  // close (and catch up then), so their due times must not wake a wait that only input can end.
  if (dialog_) return std::nullopt;
  std::optional<std::uint64_t> due = forms_.next_timer_due();
  const auto& t = ctx_.traps;
  if (!forms_.menu_open() && t.timer_armed())
    due = due ? std::min(*due, t.timer_deadline_ms) : t.timer_deadline_ms;
  return due;
}

bool Vm::pump_events(Host& host, PumpMode mode) {
restart:
  ctx_.traps.menu_open = forms_.menu_open();
  if (ctx_.screen.cols() != forms_.columns || ctx_.screen.rows() != forms_.rows) {
    forms_.columns = ctx_.screen.cols();
    forms_.rows = ctx_.screen.rows();
    forms_.changed = true;
  }

  // Form timers and the auto-repeat of a held arrow.
  forms_.run_timer_pass(host, mode == PumpMode::Statement ? kqui::TimerPass::Statement : kqui::TimerPass::Wait);

  // Queued form events; none while an event procedure runs, when pumped at a statement.
  const bool may_dispatch = mode != PumpMode::Statement || event_frames_ == 0;
  if (may_dispatch && dispatch_form_event(DispatchMode::Normal)) return true;

  // Event traps.
  auto& traps = ctx_.traps;
  if (traps.any_handler) {
    while (kqruntime::take_trapped_key(ctx_, 0)) {
    }
    if (mode != PumpMode::Statement || (statement_counter_ % 64) == 0) apply_timer_due_rule(host);
    // Without a frame of procedure 0 for it, a due trap stays due.
    if (auto trap = trap_frame_available() ? traps.take_next_pending() : std::nullopt) {
      enter_trap_handler(static_cast<std::uint8_t>(trap->kind), trap->number, trap->handler);
      return true;
    }
  }

  // Input for the forms; keys stay queued for INKEY$ and INPUT when no form is active.
  auto& entries = ctx_.input.entries;
  if (entries.empty()) typeahead_since_.reset();
  for (std::size_t i = 0; i < entries.size();) {
    if (!forms_.menu_open() && kqruntime::take_trapped_key(ctx_, i)) {
      if (auto trap = trap_frame_available() ? traps.take_next_pending() : std::nullopt) {
        enter_trap_handler(static_cast<std::uint8_t>(trap->kind), trap->number, trap->handler);
        return true;
      }
      continue;
    }
    const bool is_key = entries[i].event.kind() == kqruntime::InputEvent::Kind::Key;
    if (mode == PumpMode::LineInput && is_key) {
      ++i;
      continue;
    }
    if (!forms_.active_form) {
      if (is_key) ++i;
      else entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (!may_dispatch) break;
    // Once the input has ended, what is queued is input typed ahead, as piped input always is
    // (read whole with its end). The statements leave it for what asks for input next (a message
    // or input box, INKEY$, INPUT) for kTypeaheadStatements statements, and the forms take it
    // then; they take it at once whenever the program waits (DOEVENTS, SLEEP, a modal form, the
    // forms loop after the main code).
    if (mode == PumpMode::Statement && ctx_.input_closed) {
      if (!typeahead_since_) typeahead_since_ = statement_counter_;
      if (statement_counter_ - *typeahead_since_ < kTypeaheadStatements) break;
    }
    kqruntime::InputEvent ev = std::move(entries[i].event);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    if (is_key) {
      const bool menu_before = forms_.menu_open();
      const auto& key = *ev.get_if<kqruntime::InputEvent::Key>();
      forms_.handle_key(key.text, key.modifiers);
      traps.menu_open = forms_.menu_open();
      if (menu_before && !forms_.menu_open()) goto restart;
    } else {
      const auto& m = *ev.get_if<kqruntime::InputEvent::Mouse>();
      if (m.row >= 1 && m.column >= 1 && m.row <= ctx_.screen.rows() && m.column <= ctx_.screen.cols()) {
        const bool release = m.kind == kqruntime::InputEvent::MouseKind::Up;
        const std::uint64_t time =
            release && !forms_.menu_open() && forms_.pressed_pending() ? host.elapsed_ms() : 0;
        forms_.handle_mouse(m.row, m.column, m.buttons, m.modifiers, m.kind, time);
      }
    }
    if (dispatch_form_event(DispatchMode::Normal)) return true;
  }

  forms_.render(ctx_);
  return false;
}

}  // namespace kqvm
