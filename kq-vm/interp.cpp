// The interpreter state, frames, typed pops, the run slice and the statement boundary.
#include "kq-vm/interp.h"

#include <algorithm>
#include <limits>

#include "kq-runtime/input.h"

namespace kqvm {

using Kind = Value::Kind;
namespace err = kqruntime::err;

RunOutcome RunOutcome::error(std::uint16_t code, std::uint32_t line) {
  RunOutcome o;
  o.kind = Kind::Error;
  o.code = code;
  o.line = line;
  o.message = std::string(kqruntime::error_message(code));
  return o;
}

std::string RunOutcome::to_string() const {
  switch (kind) {
    case Kind::Ended: return "Ended";
    case Kind::Stopped: return "Stopped { line: " + std::to_string(line) + " }";
    case Kind::Breakpoint: return "Breakpoint { line: " + std::to_string(line) + " }";
    case Kind::Stepped: return "Stepped { line: " + std::to_string(line) + " }";
    case Kind::Interrupted: return "Interrupted { line: " + std::to_string(line) + " }";
    case Kind::Restart:
      return "Restart { program: " + (program ? "Some(\"" + *program + "\")" : std::string("None")) +
             ", line: " + (restart_line ? "Some(" + std::to_string(*restart_line) + ")" : std::string("None")) + " }";
    case Kind::Error:
      return "Error { code: " + std::to_string(code) + ", line: " + std::to_string(line) + ", message: \"" +
             message + "\" }";
  }
  return {};
}

namespace {

using kqruntime::BuildCost;
using kqruntime::cost_add;
using kqruntime::cost_mul;
using kqruntime::kMemoryBound;

// A frame of the procedure: the frame itself, its slots and the defaults built into them.
std::uint64_t frame_cost_of(const Procedure& proc, const BuildCost& cost) {
  std::uint64_t total = cost_add(kFrameBytes, cost_mul(proc.local_types.size(), sizeof(Value)));
  for (const TypeInit& t : proc.local_types) total = cost_add(total, cost.bytes(t));
  return total;
}

// The globals and frame 0: what building the interpreter state allocates from the image.
std::uint64_t state_cost(const Program& program, const BuildCost& cost) {
  std::uint64_t total = cost_mul(program.global_types.size(), sizeof(Value));
  for (const TypeInit& t : program.global_types) total = cost_add(total, cost.bytes(t));
  return cost_add(total, frame_cost_of(program.procedures.at(0), cost));
}

}  // namespace

bool Vm::state_fits(const Program& program) {
  return state_cost(program, BuildCost(program.record_types)) <= kMemoryBound;
}

Vm::Vm(Program program, RuntimeContext context, kqui::FormsState forms)
    : program_(std::move(program)), ctx_(std::move(context)), forms_(std::move(forms)),
      cost_(program_.record_types) {
  // Decided from the sizes before anything of the state is built.
  if (state_cost(program_, cost_) > kMemoryBound)
    kqbase::fatal("Interpreterzustand nicht aufbaubar: globale Variablen und Hauptprogramm über der Speichergrenze");
  globals_.reserve(program_.global_types.size());
  for (const TypeInit& t : program_.global_types)
    globals_.push_back(Value::default_for_type(t, program_.record_types));
  // The decoded form addresses the globals and the temporaries where they are now.
  fast_env_ = FastEnv{globals_.data(), temporaries_};
  frame_templates_.reserve(program_.procedures.size());
  event_frames_of_.reserve(program_.procedures.size());
  build_procedure_tables();
  module_handlers_.assign(program_.modules.size(), ErrorHandler{});
  KQ_CHECK(push_frame(0, 0) == 0, "Hauptrahmen nicht aufbaubar");
  // Room for the slots of a first call, so that the burst loop can push it inline too (a frame
  // of more slots makes its room at its push).
  std::size_t first_call_slots = 0;
  for (const FrameTemplate& t : frame_templates_)
    if (t.simple && t.slot_count <= kFirstCallSlots) first_call_slots = std::max<std::size_t>(first_call_slots, t.slot_count);
  slots_.reserve_room(first_call_slots);
}

Vm::~Vm() {
  for (std::size_t i = 0; i < frames_.size(); ++i) delete frames_.cold(i).waits;
}

Vm::FrameTemplate Vm::make_frame_template(std::size_t k) const {
  const Procedure& p = program_.procedures[k];
  FrameTemplate t;
  // The chains' temporaries are slots past the locals.
  const std::size_t extra = fast_[k].frame_temporaries;
  t.cost = cost_add(frame_cost_of(p, cost_), cost_mul(extra, sizeof(Value)));
  t.work = t.cost / 64;  // a unit per cache line built, as FixStr and DIM charge
  t.inline_work = t.work + 1;
  t.set_code(fast_[k].code.data());
  t.procedure = k;
  t.proto.procedure = static_cast<std::uint32_t>(k);
  t.proto.cost = static_cast<std::uint32_t>(std::min<std::uint64_t>(t.cost, kMemoryBound));  // pushed only if it fits
  // Only frames that fit are ever pushed; the defaults of the others are never built.
  if (t.cost > kMemoryBound) return t;
  t.defaults.reserve(p.local_types.size() + extra);
  for (std::size_t i = 0; i < p.local_types.size(); ++i) {
    const TypeInit& type = p.local_types[i];
    if (type.kind == ValueType::Udt) {
      t.defaults.emplace_back();
      t.record_slots.push_back(static_cast<std::uint32_t>(i));
    } else {
      t.defaults.push_back(Value::default_for_type(type, program_.record_types));
    }
  }
  t.defaults.resize(p.local_types.size() + extra);
  t.simple = t.record_slots.empty();
  if (t.simple) t.inline_cost = t.cost;
  t.slot_count = t.defaults.size();
  t.slot_bytes = t.slot_count * sizeof(Value);
  t.scalar = t.simple && std::none_of(t.defaults.begin(), t.defaults.end(), [](const Value& v) { return v.is_counted(); });
  return t;
}

void Vm::build_procedure_tables() {
  for (std::size_t k = fast_.size(); k < program_.procedures.size(); ++k) {
    decode_fast(program_, program_.procedures[k], fast_env_, fast_.emplace_back());
    frame_templates_.push_back(make_frame_template(k));
    event_frames_of_.push_back(0);
  }
  bind_calls();
  threaded_ = false;  // the new records get their handlers at the next burst
}

void Vm::bind_calls() {
  // The templates may have moved with a procedure appended: every record is bound again.
  for (FastProc& p : fast_) {
    for (std::size_t i = 0; i < p.code.size(); ++i) {
      FastCode& r = p.code[i];
      if (r.op == FastOp::Call) {
        r.x = i + 1;
        r.imm.frame = &frame_templates_[r.a];
      } else if (r.op == FastOp::CallArgs) {
        // The return index is that of the instruction after the Call; a marked copy stands three
        // before the call's own record and holds it in x (its c is the marker's line).
        const bool marked = r.base() == FastOp::StmtTriple;
        const std::size_t own = marked ? i + 3 : i;
        const auto back = static_cast<std::uint32_t>(own + r.b + 1);
        if (marked) r.x = back;
        else r.c = back;
        r.imm.frame = &frame_templates_[p.code[own + r.b].a];
      } else if (r.op == FastOp::Stmt) {
        // The position as the frame holds it: statement index and line, source file and column.
        r.y = (r.x & 0xFFFFFFFFu) | (std::uintptr_t{r.a} << 32);
        r.z = r.b == 0 ? 0 : (std::uintptr_t{r.b - 1} | (std::uintptr_t{r.c} << 32));
      }
    }
  }
}

void Vm::truncate_procedures(std::size_t count) {
  if (program_.procedures.size() <= count) return;
  program_.procedures.resize(count);
  fast_.resize(count);
  frame_templates_.resize(count);
  event_frames_of_.resize(count);
}

void Vm::redecode_all() {
  for (std::size_t k = 0; k < fast_.size(); ++k) {
    fast_[k] = FastProc{};
    decode_fast(program_, program_.procedures[k], fast_env_, fast_[k]);
    frame_templates_[k].set_code(fast_[k].code.data());
  }
  bind_calls();
  for (CallFrame& f : frames_) f.code = fast_[f.procedure].code.data();
  threaded_ = false;
}

// ---- frames ----

bool Vm::frame_fits(std::size_t procedure) const {
  // The record defaults a frame builds are values of the program like any other: within the budget.
  // A frame without records charges nothing to the account (the burst loop's inline call asks the
  // same of it).
  const FrameTemplate& t = frame_templates_[procedure];
  return frames_.size() < kMaxCallDepth && t.cost <= kMemoryBound - frames_cost_ &&
         (t.simple || kqruntime::memory_fits(t.cost));
}

std::uint16_t Vm::push_frame(std::size_t procedure, std::size_t argc) {
  KQ_CHECK(procedure < program_.procedures.size(), "Prozedur außerhalb der Tabelle");
  const Procedure& proc = program_.procedures[procedure];
  KQ_CHECK(argc <= proc.local_types.size(), "mehr Argumente als lokale Plätze");
  if (!frame_fits(procedure)) return err::OutOfMemory;
  const FrameTemplate& t = frame_templates_[procedure];
  const std::uint64_t base = slots_.size();
  // Grows geometrically: reserving exactly what this frame needs would move every slot of every
  // frame at each new depth, a cost of the square of the depth.
  slots_.reserve_room(t.defaults.size());
  // Arguments land first-pushed in slot 0; when the operand stack above the caller's frame holds
  // fewer than argc values, the first slots stay Empty. The other slots take their defaults.
  const std::uint64_t floor = frames_.empty() ? 0 : top().stack_base;
  const std::size_t available = std::min<std::size_t>(argc, stack_.size() > floor ? stack_.size() - floor : 0);
  Value* to = slots_.top();
  for (std::size_t i = available; i < argc; ++i) ::new (to++) Value();
  // The arguments are moved as they are; the cells they leave hold Empty and are dropped.
  Value* from = stack_.top() - available;
  for (std::size_t i = 0; i < available; ++i) ::new (to++) Value(std::move(from[i]));
  stack_.set_top(from);
  for (std::size_t i = argc; i < t.defaults.size(); ++i) ::new (to++) Value(t.defaults[i]);
  slots_.set_top(to);
  for (const std::uint32_t i : t.record_slots)
    if (i >= argc) slots_[base + i] = Value::default_for_type(proc.local_types[i], program_.record_types);

  emplace_frame(t, base, stack_.size());
  frames_cost_ += t.cost;
  charge_work(t.work);
  return 0;
}

void Vm::mark_event_frame(EventMark mark, std::uint16_t object) {
  CallFrame& f = top();
  FrameCold& c = cold(f);
  const int change = (mark != EventMark::None) - (c.event_kind != EventMark::None);
  event_frames_ += change;
  event_frames_of_[f.procedure] += change;
  c.event_kind = mark;
  c.event_object = object;
  f.needs_pop = true;
}

bool Vm::trap_frame_available() const {
  return !frames_.empty() && frames_.front().procedure == 0 && frames_.size() < kMaxCallDepth &&
         kFrameBytes <= kMemoryBound - frames_cost_;
}

bool Vm::push_gosub(std::uint64_t back) {
  if (gosub_.size() >= kMaxGosubDepth) return raise(err::OutOfMemory), false;
  CallFrame& f = top();
  if ((f.marks & FrameMark::Gosub) == 0) {
    // The list holds no entry of this frame yet: they start here.
    f.gosub_base = static_cast<std::uint32_t>(gosub_.size());
    f.marks |= FrameMark::Gosub;
  }
  gosub_.push_back(back);
  return true;
}

void Vm::undo_frame_marks(const CallFrame& f) {
  if ((f.marks & FrameMark::Gosub) == 0) return;
  const std::uint64_t base = f.gosub_base;
  if (gosub_.size() > base) gosub_.resize(base);
}

void Vm::pop_frame() {
  KQ_CHECK(!frames_.empty(), "Frame-Unterlauf");
  const CallFrame& f = frames_.back();
  FrameCold& c = cold(f);
  const std::uint8_t trap_kind = c.trap_kind, trap_number = c.trap_number;
  const std::uint64_t slot_base = f.slot_base, stack_base = f.stack_base;
  frames_cost_ -= f.cost;
  undo_frame_marks(f);
  if (c.event_kind != EventMark::None) {
    --event_frames_;
    --event_frames_of_[f.procedure];
  }
  delete c.waits;
  c = FrameCold{};
  frames_.pop_back();
  // The caller goes on from its return index: its position is written back first.
  if (!frames_.empty()) settle_position(frames_.back());
  if (trap_kind == kNoTrap) {
    slots_.truncate(slot_base);
    if (local_field_bindings_) end_local_field_bindings(slot_base);
  } else {
    ctx_.traps.handler_returned(static_cast<kqruntime::TrapKind>(trap_kind), trap_number);
  }
  stack_.truncate(stack_base);
}

std::uint16_t Vm::module_of_source(std::uint32_t source_file) const {
  if (source_file >= program_.source_files.size()) return 0;
  return program_.source_files[source_file].module;
}

std::uint16_t Vm::current_module() const {
  return module_of_source(frames_.empty() ? 0 : position_of(top()).source_file);
}

std::uint8_t Vm::current_option_base() const {
  const std::uint16_t m = current_module();
  return m < program_.modules.size() ? program_.modules[m].option_base : 0;
}

std::optional<SourceLocation> Vm::current_location() const {
  if (frames_.empty()) return std::nullopt;
  const CallFrame& f = top();
  const auto& code = program_.procedures[f.procedure].code;
  SourceLocation loc;
  loc.frame_id = frame_id(f);
  loc.procedure = f.procedure;
  const FramePosition at = position_of(f);
  loc.statement_index = at.statement_index;
  loc.source_file = at.source_file;
  loc.column = at.column;
  loc.line = at.line;
  const std::uint64_t s = at.statement_index;
  if (s > 0 && s - 1 < code.size() && code[s - 1].op == Op::Source) {
    loc.source_file = code[s - 1].u32(0);
    loc.column = code[s - 1].u32(1);
  }
  if (s < code.size() && (code[s].op == Op::Stmt || code[s].op == Op::InitStmt)) loc.line = code[s].u32(0);
  KQ_CHECK(loc.source_file < program_.source_files.size(), "Quelldatei außerhalb der Tabelle");
  loc.module = program_.source_files[loc.source_file].module;
  return loc;
}

// ---- typed pops ----

bool Vm::pop_value(Value& out) {
  if (stack_.empty()) return raise(err::InternalError), false;
  out = std::move(stack_.back());
  stack_.pop_back();
  return true;
}

namespace {
template <class F>
bool pop_kind(ValueStack& stack, F take) {
  Value v = std::move(stack.back());
  stack.pop_back();
  return take(v);
}
}  // namespace

bool Vm::pop_int(std::int16_t& out) {
  if (stack_.empty()) return raise(err::InternalError), false;
  if (!pop_kind(stack_, [&](const Value& v) { return v.is(Kind::Int) && (out = v.as_i2(), true); }))
    return raise(err::TypeMismatch), false;
  return true;
}

bool Vm::pop_long(std::int32_t& out) {
  if (stack_.empty()) return raise(err::InternalError), false;
  if (!pop_kind(stack_, [&](const Value& v) {
        if (v.is(Kind::Int)) return out = v.as_i2(), true;
        if (v.is(Kind::Lng)) return out = v.as_i4(), true;
        return false;
      }))
    return raise(err::TypeMismatch), false;
  return true;
}

bool Vm::pop_sng(float& out) {
  if (stack_.empty()) return raise(err::InternalError), false;
  if (!pop_kind(stack_, [&](const Value& v) { return v.is(Kind::Sng) && (out = v.as_r4(), true); }))
    return raise(err::TypeMismatch), false;
  return true;
}

bool Vm::pop_dbl(double& out) {
  if (stack_.empty()) return raise(err::InternalError), false;
  if (!pop_kind(stack_, [&](const Value& v) { return v.is(Kind::Dbl) && (out = v.as_r8(), true); }))
    return raise(err::TypeMismatch), false;
  return true;
}

bool Vm::pop_cur(std::int64_t& out) {
  if (stack_.empty()) return raise(err::InternalError), false;
  if (!pop_kind(stack_, [&](const Value& v) { return v.is(Kind::Cur) && (out = v.as_cy(), true); }))
    return raise(err::TypeMismatch), false;
  return true;
}

bool Vm::pop_text(kqruntime::SharedText& out) {
  if (stack_.empty()) return raise(err::InternalError), false;
  if (!pop_kind(stack_, [&](const Value& v) { return v.is(Kind::Str) && (out = v.as_str(), true); }))
    return raise(err::TypeMismatch), false;
  return true;
}

bool Vm::pop_array(kqruntime::ArrayHandle& out) {
  if (stack_.empty()) return raise(err::InternalError), false;
  if (!pop_kind(stack_, [&](const Value& v) { return v.is(Kind::Array) && (out = v.as_array(), true); }))
    return raise(err::TypeMismatch), false;
  return true;
}

bool Vm::pop_record(kqruntime::RecordHandle& out) {
  if (stack_.empty()) return raise(err::InternalError), false;
  if (!pop_kind(stack_, [&](const Value& v) { return v.is(Kind::Record) && (out = v.as_record(), true); }))
    return raise(err::TypeMismatch), false;
  return true;
}

bool Vm::pop_subscripts(std::size_t n, std::vector<std::int32_t>& out) {
  out.assign(n, 0);
  for (std::size_t i = n; i-- > 0;)
    if (!pop_long(out[i])) return false;
  return true;
}

bool Vm::pop_bound_pairs(std::size_t n, kqruntime::Bounds& out) {
  out.assign(n, {0, 0});
  for (std::size_t i = n; i-- > 0;) {
    if (!pop_long(out[i].second) || !pop_long(out[i].first)) return false;
  }
  return true;
}

// ---- run slice ----

std::optional<std::uint64_t> Vm::idle_deadline(Host& host) const {
  // A wait of its own (SLEEP with seconds) competes with the pump's timed work.
  std::optional<std::uint64_t> due = next_deadline(host);
  if (wait_.kind == WaitRequest::Kind::Until) due = due ? std::min(*due, wait_.deadline) : wait_.deadline;
  return due;
}

RunStatus Vm::run_slice(Host& host) {
  wait_ = {};
  work_left_ = slice_budget_;
  forms_.use_statement_alarm(host.alarm());
  forms_.rearm_timers(host);
  for (std::uint64_t steps = 0;; ++steps) {
    if (steps == std::numeric_limits<std::uint64_t>::max() - 1 || work_left_ == 0) {
      // A PRINT # statement whose items wait for its last one runs on to it: held bytes never
      // outlast the slice. Only straight-line computations lie before that item.
      if (ctx_.print.file_held.empty()) return RunStatus::run_again();
      work_left_ = 1;
    }
    // An open dialog ends the run at the end of input once it has taken every input queued before.
    if (dialog_ && ctx_.input_closed && ctx_.input.entries.empty()) return RunStatus::of(RunOutcome::ended());
    if (ctx_.interrupt_requested) return RunStatus::of(RunOutcome::with_line(RunOutcome::Kind::Interrupted, top_line()));
    if (!frames_.empty() && top().modal_wait) {
      const std::uint16_t form = top_cold().modal_form;
      if (form >= forms_.objects.size() || !forms_.objects[form].shown) {
        top().modal_wait = false;
      } else {
        --work_left_;
        present_and_poll(host);
        if (pump_events(host, PumpMode::Wait)) continue;
        if (ctx_.input_closed) return RunStatus::of(RunOutcome::ended());
        return RunStatus::idle(next_deadline(host));
      }
    }
    if (debug_.active) record_history();
    if (frames_.empty()) return RunStatus::of(RunOutcome::ended());
    CallFrame& f = top();
    if (f.pc >= program_.procedures[f.procedure].code.size()) {
      if (debug_.snapshot && frames_.size() == debug_.snapshot->frame_count + 1) {
        // Direct-mode code that runs off its end has finished as if it returned.
        restore_direct_snapshot();
        return RunStatus::of(RunOutcome::with_line(RunOutcome::Kind::Stopped, top_line()));
      }
      if (!in_main_frame()) return RunStatus::of(ended_run());
      return RunStatus::of(RunOutcome::ended());
    }
    // While a direct-mode statement runs, instruction by instruction, so that its return is seen.
    if (debug_.snapshot && at_direct_return()) {
      restore_direct_snapshot();
      return RunStatus::of(RunOutcome::with_line(RunOutcome::Kind::Stopped, top_line()));
    }
    const Step step = fast_form_ && !debug_.snapshot ? run_burst(host) : step_plain(host);
    if (work_left_ > 0) --work_left_;  // what left the burst (a wait, an event, a statement's checks)
    switch (step) {
      case Step::Continue: break;
      case Step::Error:
        if (auto o = dispatch_error(fault_)) return RunStatus::of(std::move(*o));
        // After the end of input a trapped error hands control back, so that the runner's forms
        // loop can end a handler that nothing but itself will ever leave.
        if (ctx_.input_closed) return RunStatus::run_again();
        break;
      case Step::Outcome:
        if (outcome_.kind == RunOutcome::Kind::Ended) return RunStatus::of(ended_run());
        return RunStatus::of(std::move(outcome_));
    }
    if (wait_.kind != WaitRequest::Kind::None) return RunStatus::idle(idle_deadline(host));
  }
}

RunOutcome Vm::ended_run() {
  // END in a direct-mode statement ends the program; the paused program's state and tables are
  // given back, so that no direct-mode statement stays running.
  restore_direct_snapshot();
  return RunOutcome::ended();
}

bool Vm::in_main_frame() const {
  const CallFrame& f = frames_.back();
  return frames_.size() == 1 && f.procedure == 0 && cold(f).event_kind == EventMark::None && cold(f).trap_kind == kNoTrap;
}

Vm::Step Vm::step_plain(Host& host) {
  CallFrame& f = top();
  const std::uint64_t index = f.pc;
  ++f.pc;
  const Step s = execute(program_.procedures[f.procedure].code[index], index, host);
  // The checks the burst loop makes at its jumps, calls and general instructions.
  --work_left_;
  if (s == Step::Continue && stack_.size() > kMaxStackValues) return raise(err::OutOfMemory);
  return s;
}

void Vm::present_and_poll(Host& host) {
  ctx_.traps.menu_open = forms_.menu_open();
  forms_.render(ctx_);
  host.present(ctx_.screen);
  charge_present();
  while (auto ev = host.poll_event(false)) kqruntime::deliver_input_event(ctx_, std::move(*ev));
  if (!forms_.menu_open()) apply_timer_due_rule(host);
}

void Vm::present(Host& host) {
  if (dialog_) dialog_->forms.render(ctx_.screen);
  else forms_.render(ctx_);
  host.present(ctx_.screen);
  charge_present();
}

void Vm::apply_timer_due_rule(Host& host) { ctx_.traps.apply_timer_due_rule(host); }

Vm::Step Vm::statement(const Instr& in, std::uint64_t index, Host& host) {
  // The debugger's check may grow the program's tables, which hold `in`: nothing reads it after.
  const std::uint32_t line = in.u32(0);
  const bool is_stmt = in.op == Op::Stmt;
  if (line == 0 && pending_run_start_) {
    // An index into procedure 0, for the bottom frame only while that runs procedure 0.
    CallFrame& main = frames_.front();
    if (main.procedure == 0 && *pending_run_start_ < program_.procedures[0].code.size()) {
      settle_position(main);
      main.pc = *pending_run_start_;
    }
    pending_run_start_.reset();
  }
  CallFrame& f = top();
  settle_position(f);
  const auto& code = program_.procedures[f.procedure].code;
  f.line = line;
  if (index > 0 && code[index - 1].op == Op::Source) {
    f.source_file = code[index - 1].u32(0);
    f.column = code[index - 1].u32(1);
  }
  f.statement_index = index;
  ++statement_counter_;
  forms_.render(ctx_);
  if (is_stmt && (ctx_.screen.dirty || (statement_counter_ & 1023u) == 0)) {
    present_and_poll(host);
    ctx_.screen.dirty = false;
  }
  const bool skip = (top().marks & FrameMark::SkipPump) != 0;
  top().marks &= static_cast<std::uint8_t>(~FrameMark::SkipPump);
  // While a trapped error waits to be reported to the debugger, no event runs before it. A debugger
  // switched off meanwhile never examines the statement that would report it: the stop is dropped
  // (its record stays) and events run again.
  if (debug_.stop_at_error && !debug_.active) debug_.stop_at_error = false;
  if (is_stmt && !skip && !debug_.stop_at_error) {
    const std::size_t interrupted = frames_.size() - 1;
    if (pump_events(host, PumpMode::Statement)) {
      // The debugger sees this statement when the handler has returned.
      if (debug_.active) frames_[interrupted].pc = index;
      return Step::Continue;
    }
  }
  if (debug_.active) {
    if (auto stop = debug_check_statement(index, !is_stmt)) return finish(std::move(*stop));
  }
  if ((run_control_ & RunControl::Breakpoints) != 0 && breakpoint_lines_.contains(current_module(), line)) {
    debug_.step = {};
    return finish(RunOutcome::with_line(RunOutcome::Kind::Breakpoint, line));
  }
  if ((run_control_ & RunControl::Step) != 0 && line != 0)
    return finish(RunOutcome::with_line(RunOutcome::Kind::Stepped, line));
  if ((run_control_ & RunControl::Break) != 0 && ctx_.interrupt_requested)
    return finish(RunOutcome::with_line(RunOutcome::Kind::Interrupted, line));
  return Step::Continue;
}

Vm::Step Vm::execute(const Instr& in, std::uint64_t index, Host& host) {
  switch (in.op) {
    case Op::Stmt: case Op::InitStmt: return statement(in, index, host);
    case Op::SetErl: last_line_ = in.u32(0); return Step::Continue;
    case Op::Source: return Step::Continue;
    case Op::End: return finish(RunOutcome::ended());
    case Op::StopInstr: return finish(RunOutcome::with_line(RunOutcome::Kind::Stopped, top_line()));
    case Op::SystemInstr: {
      const Step s = finish(RunOutcome::ended());
      if (s == Step::Outcome) exit_to_system_ = true;
      return s;
    }
    case Op::Unsupported: return raise(err::FeatureUnavailable);
    case Op::PushInt: stack_.push_back(Value::i2(in.i16(0))); return Step::Continue;
    case Op::PushLng: stack_.push_back(Value::i4(in.i32(0))); return Step::Continue;
    case Op::PushSng: stack_.push_back(Value::r4(in.f32(0))); return Step::Continue;
    case Op::PushDbl: stack_.push_back(Value::r8(in.f64(0))); return Step::Continue;
    case Op::PushCur: stack_.push_back(Value::cy(in.i64(0))); return Step::Continue;
    case Op::PushStr: stack_.push_back(Value::str(program_.constants[in.u16(0)])); return Step::Continue;
    case Op::PushUdtId: stack_.push_back(Value::i4(in.u16(0))); return Step::Continue;
    case Op::Dup:
      if (stack_.empty()) return raise(err::InternalError);
      stack_.push_back(stack_.back());
      return Step::Continue;
    case Op::Pop:
      if (stack_.empty()) return raise(err::InternalError);
      stack_.pop_back();
      return Step::Continue;
    case Op::LoadGlobal: stack_.push_back(globals_[in.u16(0)]); return Step::Continue;
    case Op::StoreGlobal: {
      Value v;
      if (!pop_value(v)) return Step::Error;
      globals_[in.u16(0)] = std::move(v);
      return Step::Continue;
    }
    case Op::LoadLocal: stack_.push_back(slot_mut(false, in.u16(0))); return Step::Continue;
    case Op::StoreLocal: {
      Value v;
      if (!pop_value(v)) return Step::Error;
      slot_mut(false, in.u16(0)) = std::move(v);
      return Step::Continue;
    }
    case Op::LoadRef: case Op::StoreRef: case Op::MakeRefGlobal: case Op::MakeRefLocal:
    case Op::MakeRefElem: case Op::MakeRefField: case Op::LoadArr: case Op::LoadElem: case Op::StoreElem:
    case Op::DimArr: case Op::RedimArr: case Op::EraseSlot: case Op::LoadField: case Op::StoreField:
    case Op::CopyRec: case Op::ArrBound: case Op::CommonArr:
      return exec_data(in);
    case Op::FixStr:
      return exec_arith(in);
    case Op::Jump: case Op::JumpIfFalse: case Op::JumpIfTrue: case Op::Gosub: case Op::RetGosub:
    case Op::RetGosubTo: case Op::OnJump: case Op::Run: case Op::Call: case Op::RetProc: case Op::RetFn:
    case Op::TrapDefine: case Op::TrapDisable: case Op::TrapSet: case Op::EventSwitch:
      return exec_control(in, index, host);
    case Op::OnErrorGoto: case Op::OnErrorLocal: case Op::OnErrorDisable: case Op::OnErrorLocalDisable:
    case Op::OnErrorResumeNext: case Op::Resume0: case Op::ResumeNext: case Op::ResumeLabel:
    case Op::RaiseError: case Op::LoadErr: case Op::LoadErl: case Op::SetErr:
      return exec_error_op(in);
    case Op::CallBuiltin: return call_builtin(in, index, host);
    case Op::LoadObjectProperty: case Op::StoreObjectProperty: case Op::PushObject: case Op::TypeOf:
    case Op::ObjectMethod: case Op::ObjectLoad: case Op::LoadDynamicObjectProperty:
    case Op::StoreDynamicObjectProperty: case Op::LoadObjectIndexedProperty: case Op::ObjectMethodFn:
    case Op::StoreObjectIndexedProperty:
      return exec_object(in, index, host);
    case Op::Doevents:
      stack_.push_back(Value::i2(0));
      present_and_poll(host);
      pump_events(host, PumpMode::Wait);
      return Step::Continue;
    case Op::Sleep: return exec_sleep(in, index, host);
    case Op::ReadData: case Op::Restore: case Op::Input: case Op::InputFile: case Op::GetPut: case Op::Field:
    case Op::LsetRset:
      return exec_io(in, index, host);
    default: return exec_arith(in);
  }
}

}  // namespace kqvm
