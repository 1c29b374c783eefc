// The debugger's side of the interpreter: the check at every statement while a debugger is active,
// watch evaluation, the statement history, trapped errors and the direct-mode snapshot.
#include <algorithm>
#include <utility>

#include "kq-vm/interp.h"

namespace kqvm {

using Kind = Value::Kind;
namespace err = kqruntime::err;

namespace {

constexpr std::string_view kFrameGone = "Inspektionsrahmen nicht mehr erreichbar";
constexpr std::string_view kNoSymbols = "Debug-Symbole fehlen";
constexpr std::string_view kFrameUnreachable = "Frame nicht erreichbar";
constexpr std::string_view kTooManyConstants = "Zu viele Debug-Stringkonstanten";
constexpr std::string_view kArrayNotDimensioned = "Array noch nicht initialisiert; Watch führt kein Auto-DIM aus";
constexpr std::string_view kNoResult = "Watch ohne Ergebnis";
constexpr std::string_view kNotNumeric = "Watchpoint benötigt eine numerische BASIC-Bedingung";
// Limit for the program's constants and those of the debugger's code together; a sum of exactly
// this many is still accepted.
constexpr std::size_t kMaxConstants = 65534;

std::string side_effect_text(const Instr& in) {
  return "Watch ist nicht nachweislich nebenwirkungsfrei: " + format_instr(in) + "; Aufrufe im Direktfenster verwenden";
}

// The instructions whose first operand indexes the constant pool.
bool indexes_constants(Op op) {
  // An instruction that indexes the pool but is missing here would keep its own small index after
  // the append and read one of the program's constants instead.
  return op == Op::PushStr || op == Op::Unsupported || op == Op::LoadDynamicObjectProperty ||
         op == Op::StoreDynamicObjectProperty;
}

// Moves the constant operands of code relative to its own list of `count` constants by `base`;
// false when one lies outside that list.
bool rebase_constants(std::vector<Instr>& code, std::size_t count, std::size_t base) {
  // With count 2 and base 100, operand 1 becomes 101 and operand 2 is refused. On false the
  // earlier instructions are already changed, so the code must be thrown away, as both callers do.
  for (Instr& in : code) {
    if (!indexes_constants(in.op)) continue;
    if (in.args[0] >= count) return false;
    in.args[0] += base;
  }
  return true;
}

bool is_numeric(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: case Kind::Lng: case Kind::Sng: case Kind::Dbl: case Kind::Cur: return true;
    default: return false;
  }
}

}  // namespace

// ---- the statement check ----

StepRequest Vm::step_request(StepMode mode) const {
  // The request is a set of limits that debug_check_statement compares at later statements: it
  // stops in the named frame at no more than the given GOSUB depth, or wherever there are fewer
  // frames than `depth`.
  StepRequest r;
  r.active = true;
  r.depth = UINT64_MAX;  // every frame count is below it: the next statement anywhere
  if (frames_.empty() || mode == StepMode::Into) return r;
  const CallFrame& f = top();
  // Fewer frames than now means that this one has returned: a step begun with 3 frames stops once
  // 2 are left.
  r.depth = frames_.size();
  if (mode == StepMode::Over) {
    // A subroutine entered by GOSUB stays in the same frame, so the frame id alone would stop
    // inside it. With one GOSUB open now, statements at depth 2 are passed over.
    r.frame_id = frame_id(f);
    r.gosub_depth = gosub_.size() - top_gosub_base();
  } else if (gosub_.size() > top_gosub_base()) {
    // Stepping out inside a subroutine ends at its RETURN, not at the end of the procedure: from
    // GOSUB depth 2 the step stops in this frame at depth 1.
    r.frame_id = frame_id(f);
    r.gosub_depth = gosub_.size() - top_gosub_base() - 1;
  }
  // Out of a procedure: frame id 0 is no frame's, so only a return to the caller stops.
  return r;
}

std::optional<RunOutcome> Vm::debug_check_statement(std::uint64_t index, bool init_stmt) {
  using K = RunOutcome::Kind;
  // Direct-mode code was appended as the first procedure after the program's own, so its index
  // equals the procedure count saved in the snapshot.
  if (debug_.snapshot && !frames_.empty() && top().procedure == debug_.snapshot->procedure_count) {
    // Nothing is examined inside direct-mode code.
    if (std::exchange(debug_.stop_at_error, false)) return RunOutcome::with_line(K::Breakpoint, top().line);
    return std::nullopt;
  }
  // A trapped error waiting to be reported stays pending until a statement with a line is examined:
  // the stop is where the record's continuation names.
  if (init_stmt || frames_.empty() || top().line == 0) return std::nullopt;
  const std::optional<SourceLocation> loc = current_location();
  if (!loc) return std::nullopt;
  const bool stop_now = std::exchange(debug_.stop_at_error, false);
  const std::uint32_t line = loc->line;

  // A new position: the first look at this frame, a loop back, or another line.
  const std::size_t depth = frames_.size() - 1;
  if (debug_.positions.size() <= depth) debug_.positions.resize(depth + 1);
  DebugPosition& seen = debug_.positions[depth];
  // A second statement on the same line has a higher index and is not a new position, so a
  // breakpoint does not hit twice along one line. Running the same or an earlier index again is
  // one, so it hits on each pass of a loop.
  const bool new_position = seen.frame_id != loc->frame_id || seen.statement_index >= index ||
                            seen.source_file != loc->source_file || seen.line != line;
  seen = DebugPosition{loc->frame_id, loc->source_file, line, index};
  if (debug_.history_recording) debug_.last_statement = loc;
  if (stop_now) return RunOutcome::with_line(K::Breakpoint, line);

  const bool breakpoint_hit = new_position && !debug_.breakpoints.empty() &&
                              debug_.breakpoints.count(BreakpointKey{loc->module, loc->source_file, line}) != 0;
  const bool cursor_hit =
      debug_.run_to_cursor && *debug_.run_to_cursor == CursorTarget{loc->source_file, loc->module, line};
  // Evaluated before the stop is decided, so the watch results are up to date even when a
  // breakpoint or the cursor has already settled it.
  const bool watch_hit = eval_watches();

  std::optional<K> stop;
  // These reasons come before a step that would end at the same statement, so the outcome is then
  // reported as a breakpoint.
  if (breakpoint_hit || watch_hit || cursor_hit) {
    stop = K::Breakpoint;
  } else if (debug_.step.active) {
    const CallFrame& t = top();
    if ((frame_id(t) == debug_.step.frame_id && gosub_.size() - top_gosub_base() <= debug_.step.gosub_depth) ||
        frames_.size() < debug_.step.depth)
      stop = K::Stepped;
  }
  if (!stop) return std::nullopt;
  // Whatever caused the stop also ends a running step and a run to the cursor; left in place, they
  // would stop the program again later.
  debug_.step = {};
  debug_.run_to_cursor.reset();
  return RunOutcome::with_line(*stop, line);
}

void Vm::record_history() {
  // Taken out in any case, so a statement that fails the tests below is not recorded at a later
  // call.
  const std::optional<SourceLocation> loc = std::exchange(debug_.last_statement, std::nullopt);
  if (!loc || !debug_.history_recording || frames_.empty()) return;
  // Only a statement marker that ran to its end in its own frame counts.
  const CallFrame& f = top();
  // pc stands one past the last instruction run in this frame, so pc - 1 must be the marker. If
  // the marker started another frame, that one is on top and its id differs. The test for 0 keeps
  // the unsigned subtraction from wrapping.
  if (frame_id(f) != loc->frame_id || f.pc == 0 || f.pc - 1 != loc->statement_index) return;
  if (debug_.history.size() >= kHistoryLimit) debug_.history.pop_front();
  debug_.history.push_back(*loc);
}

// ---- watches ----

bool Vm::eval_watches() {
  if (frames_.empty() || debug_.watches.empty()) return false;
  // The list is moved out while watch code runs and put back whole afterwards; anything written to
  // debug_.watches in between would be lost.
  std::vector<Watch> watches = std::exchange(debug_.watches, {});
  // Fixed before the loop, so watches without a bound frame are evaluated against the frame of the
  // stopped statement.
  const std::uint64_t top_id = frame_id(top());
  bool fired = false;
  for (Watch& w : watches) {
    // A watch that is not armed keeps the result it had.
    if (!w.armed) continue;
    w.last_result = evaluate_watch(w, top_id);
    // A text result is a message and never fires. The loop does not end at the first hit, so the
    // remaining armed watches get fresh results too.
    if (const Value* v = std::get_if<Value>(&w.last_result)) fired |= watch_fires(*v);
  }
  debug_.watches = std::move(watches);
  return fired;
}

// Id 0 finds nothing, even on a frame that carries it. The pointer leads into frames_, so it must
// be looked up again once frames may have been pushed or popped.
const CallFrame* Vm::frame_with_id(std::uint64_t id) const {
  for (const CallFrame& f : frames_)
    if (id != 0 && f.id == id) return &f;
  return nullptr;
}

// The expression is compiled for the watched frame, checked, appended to the program's tables for
// the time of the run and executed in a frame of its own on copies of the locals. Tables and
// operand stack are then put back. A string in the result is a message, not a BASIC text.
std::variant<Value, std::string> Vm::evaluate_watch(const Watch& w, std::uint64_t top_id) {
  const std::uint64_t target = w.bound ? w.frame_id : top_id;
  const CallFrame* frame = frame_with_id(target);
  if (!frame) return std::string(kFrameGone);
  if (!debug_.symbols || !debug_.compiler) return std::string(kNoSymbols);

  const Procedure& watched = program_.procedures[frame->procedure];
  auto compiled = debug_.compiler(*debug_.symbols, module_of_source(position_of(*frame).source_file),
                                  watched.kind == 0 ? std::string_view("<main>") : std::string_view(watched.name),
                                  w.expression, kWatchCompileFlags);
  if (!compiled) return std::move(compiled).error();
  CompiledWatch watch = std::move(compiled).value();
  const std::size_t locals = watch.procedure.local_types.size();
  // The watch's last local is handed to the side-effect check as the result slot. Without locals
  // it is 0, since 0 - 1 would wrap.
  const std::uint16_t result_slot = locals == 0 ? 0 : static_cast<std::uint16_t>(locals - 1);
  // Code the decoder could not have produced is refused before anything classifies or prints it.
  if (!std::all_of(watch.procedure.code.begin(), watch.procedure.code.end(), instr_decodable))
    return std::string(detail::kInvalidReference);
  // Refused here, the watch has touched neither the tables nor the stack, so there is nothing to
  // undo.
  if (auto refused = watch_side_effect(watch.procedure.code, result_slot)) return side_effect_text(*refused);

  frame = frame_with_id(target);
  if (!frame) return std::string(kFrameUnreachable);
  const std::size_t base = frame->slot_base;
  // Limited to the slots that really exist above the base; a base at or past the end gives 0
  // copies instead of a wrapped difference.
  const std::size_t count = std::min(program_.procedures[frame->procedure].local_types.size(),
                                     slots_.size() > base ? slots_.size() - base : 0);
  // The watch writes to its own slots, not the program's. The copies are made before push_frame,
  // which may move the slot list.
  std::vector<Value> copies = clone_value_list(std::span<const Value>(slots_.data() + base, count));

  if (program_.constants.size() + watch.constants.size() > kMaxConstants) return std::string(kTooManyConstants);
  // The watch's code is checked as loaded code is, once it stands in the tables: nothing it reads
  // may lie outside them.
  const TableMark mark = table_mark();
  // Uses the pool size from before the append as base, so it must come first. A failure here needs
  // no truncation because nothing has been added yet.
  if (!rebase_constants(watch.procedure.code, watch.constants.size(), program_.constants.size()))
    return std::string(detail::kInvalidReference);
  append_constants(std::move(watch.constants));
  const std::size_t procedure = program_.procedures.size();
  // Validated only with its constants already in the pool, since the rebased operands point there.
  if (!append_procedure(std::move(watch.procedure))) {
    truncate_tables(mark);
    return std::string(detail::kInvalidReference);
  }

  // The watch starts on an empty stack, so it can neither use up the program's operands nor leave
  // any of its own among them.
  std::vector<Value> saved_stack = stack_.take_all();
  std::variant<Value, std::string> result;
  if (const std::uint16_t e = push_frame(procedure, 0); e != 0) {
    result = error_text(e);
  } else {
    // The copies go into the first slots: texts, arrays and records stay shared with the program.
    const std::size_t slot_base = top().slot_base;
    // The two counts may differ: with 5 copies and 7 locals the first 5 slots are filled, and the
    // other 2 stay as push_frame left them.
    const std::size_t n = std::min(copies.size(), program_.procedures[procedure].local_types.size());
    for (std::size_t i = 0; i < n; ++i) slots_[slot_base + i] = std::move(copies[i]);
    WatchHost host;
    result = run_watch_code(procedure, host);
    pop_frame();
  }
  // Reached on success and on failure alike. Operands left by a watch that broke off are dropped
  // before the program's come back; the result no longer depends on the stack.
  stack_.clear();
  stack_.put_all(std::move(saved_stack));
  truncate_tables(mark);

  // Checked last, so error messages from the run pass through unchanged and only a value of
  // another kind is replaced.
  if (const Value* v = std::get_if<Value>(&result); v && !is_numeric(*v)) result = std::string(kNotNumeric);
  return result;
}

std::variant<Value, std::string> Vm::run_watch_code(std::size_t procedure, Host& host) {
  // In order, one instruction after another: watch code has no jumps, and statement markers run
  // no event pump and no debugger check here.
  const std::size_t length = program_.procedures[procedure].code.size();
  for (std::size_t i = 0; i < length; ++i) {
    const Instr in = program_.procedures[procedure].code[i];
    switch (in.op) {
      case Op::Stmt: case Op::Source: continue;
      case Op::LoadArr: {
        // Executed normally, LoadArr would go through array_in_slot, which puts a new array with
        // upper bounds of 10 into an empty place. For a global that place is the program's own
        // variable, not a copy.
        const Value& place = in.flag(0) ? globals_[in.u16(1)] : slots_[top().slot_base + in.u16(1)];
        if (place.is(Kind::Empty)) return std::string(kArrayNotDimensioned);  // never an auto-DIM
        break;
      }
      case Op::RetFn:
        // RetFn is handled here and not executed, because exec_control would pop the frame that
        // evaluate_watch pops itself.
        if (stack_.empty()) return error_text(err::InternalError);
        return std::move(stack_.back());
      default: break;
    }
    // Set as in a normal run, with pc past the instruction being executed.
    top().pc = i + 1;
    if (execute(in, i, host) == Step::Error) return error_text(fault_);
  }
  return std::string(kNoResult);
}

// ---- tables grown by debugger code ----

Vm::TableMark Vm::table_mark() const {
  // The sizes alone are enough to undo an append, because debugger code is added only at the end
  // of each table.
  return {program_.procedures.size(), program_.constants.size(), program_.source_files.size()};
}

void Vm::append_constants(std::vector<SharedText> constants) {
  // An unchanged address after the insert means that the pool did not move and the existing
  // pointers still hold; otherwise all decoded code is rebuilt.
  const SharedText* before = program_.constants.data();
  program_.constants.insert(program_.constants.end(), std::make_move_iterator(constants.begin()),
                            std::make_move_iterator(constants.end()));
  // The decoded forms point into the pool.
  if (program_.constants.data() != before) redecode_all();
}

bool Vm::append_procedure(Procedure procedure) {
  program_.procedures.push_back(std::move(procedure));
  // Checked in its final place in the table. On failure only the procedure is taken back;
  // constants and source files appended for it remain until the caller truncates to its mark.
  if (!validate_procedure(program_, program_.procedures.size() - 1)) {
    program_.procedures.pop_back();
    return false;
  }
  build_procedure_tables();
  return true;
}

void Vm::truncate_tables(const TableMark& mark) {
  // The procedures go before the constants that their code refers to. Shrinking the pool does not
  // move it, so the decoded code of the remaining procedures stays valid without a rebuild.
  truncate_procedures(mark.procedures);
  if (program_.constants.size() > mark.constants) program_.constants.resize(mark.constants);
  if (program_.source_files.size() > mark.source_files) program_.source_files.resize(mark.source_files);
}

// ---- direct mode ----

Result<void, std::string> Vm::start_direct_mode(DirectCode code) {
  // There is one snapshot, so direct mode cannot be nested; restore_direct_snapshot has to end the
  // first statement before another starts.
  KQ_CHECK(!debug_.snapshot, "Direktmodus läuft bereits");
  const TableMark mark = table_mark();
  if (program_.constants.size() + code.constants.size() > kMaxConstants) return Err(std::string(kTooManyConstants));
  if (!rebase_constants(code.procedure.code, code.constants.size(), program_.constants.size()))
    return Err(std::string(detail::kInvalidReference));
  append_constants(std::move(code.constants));
  program_.source_files.insert(program_.source_files.end(), std::make_move_iterator(code.source_files.begin()),
                               std::make_move_iterator(code.source_files.end()));
  const std::size_t procedure = program_.procedures.size();
  if (!append_procedure(std::move(code.procedure))) {
    truncate_tables(mark);
    return Err(std::string(detail::kInvalidReference));
  }

  DirectModeSnapshot s;
  s.last_statement = debug_.last_statement;
  s.frame_count = frames_.size();
  s.slot_count = slots_.size();
  s.stack = stack_.take_all();
  s.run_control = run_control_;
  s.err = err_;
  s.last_line = last_line_;
  s.erl = erl_;
  s.in_handler = in_handler_;
  s.resume_point = resume_point_;
  s.resume_procedure = resume_procedure_;
  // The counts come from the mark taken before the append, so restoring drops what this statement
  // added. The procedure count doubles as the index of the direct-mode procedure.
  s.procedure_count = mark.procedures;
  s.constant_count = mark.constants;
  s.source_file_count = mark.source_files;
  // If no frame can be pushed, the operands and tables go back. The other saved fields were only
  // copied, so they need no restoring.
  if (const std::uint16_t e = push_frame(procedure, 0); e != 0) {
    stack_.put_all(std::move(s.stack));
    truncate_tables(mark);
    return Err(error_text(e));
  }
  // Stored last: once a snapshot exists, its procedure's frame is on the stack too.
  debug_.snapshot = std::move(s);
  return {};
}

void Vm::give_back_direct_frame() {
  DirectModeSnapshot& s = *debug_.snapshot;
  // Without a takeover, or with the direct frame already gone, nothing is done. That frame stands
  // right above the paused ones, at index frame_count.
  if (!s.takeover || frames_.size() <= s.frame_count) return;
  CallFrame& d = frames_[s.frame_count];
  d.procedure = s.takeover->procedure;
  d.slot_base = s.takeover->slot_base;
  // Looked up in fast_ now and not taken from the snapshot, so that it matches the table as it
  // currently stands.
  d.code = fast_[d.procedure].code.data();
  d.statement_index = s.takeover->statement_index;
  s.takeover.reset();
}

void Vm::restore_direct_snapshot() {
  if (!debug_.snapshot) return;
  // Must run while debug_.snapshot is still in place, and before the frames are popped, so that
  // the direct frame is popped with its own procedure and slots.
  give_back_direct_frame();
  DirectModeSnapshot s = std::move(*debug_.snapshot);
  debug_.snapshot.reset();
  while (frames_.size() > s.frame_count) pop_frame();
  if (slots_.size() > s.slot_count) slots_.resize(s.slot_count);
  if (local_field_bindings_) end_local_field_bindings(s.slot_count);
  stack_.clear();
  stack_.put_all(std::move(s.stack));
  run_control_ = s.run_control;
  err_ = s.err;
  last_line_ = s.last_line;
  erl_ = s.erl;
  in_handler_ = s.in_handler;
  resume_point_ = s.resume_point;
  resume_procedure_ = s.resume_procedure;
  // Only after the frames above the paused ones are gone, since the direct frame runs code from
  // the tables cut here.
  truncate_tables({s.procedure_count, s.constant_count, s.source_file_count});
  // An error the statement trapped itself is not the paused program's: neither its record nor its
  // pending stop outlives the statement.
  debug_.stop_at_error_record.reset();
  debug_.stop_at_error = false;
  debug_.last_statement = s.last_statement;
}

// Needs a snapshot. True when the direct frame itself is on top and its next instruction returns;
// inside a procedure called from it there are more frames, and the answer is false.
bool Vm::at_direct_return() const {
  if (frames_.size() != debug_.snapshot->frame_count + 1) return false;
  const CallFrame& f = top();
  const Op op = program_.procedures[f.procedure].code[f.pc].op;
  return op == Op::RetProc || op == Op::RetFn;
}

// ---- trapped errors ----

std::optional<SourceLocation> Vm::continuation_after(const CallFrame& f) const {
  const auto& code = program_.procedures[f.procedure].code;
  for (std::uint64_t i = f.pc; i < code.size(); ++i) {
    if (code[i].op != Op::Stmt || code[i].u32(0) == 0) continue;
    SourceLocation loc;
    loc.frame_id = frame_id(f);
    loc.procedure = f.procedure;
    loc.statement_index = i;
    // The frame's present source and column hold unless a Source instruction stands directly
    // before the marker; its values then take over, as they would when the code runs.
    const FramePosition at = position_of(f);
    loc.source_file = at.source_file;
    loc.column = at.column;
    if (i > 0 && code[i - 1].op == Op::Source) {
      loc.source_file = code[i - 1].u32(0);
      loc.column = code[i - 1].u32(1);
    }
    loc.line = code[i].u32(0);
    loc.module = module_of_source(loc.source_file);
    return loc;
  }
  return std::nullopt;
}

void Vm::note_trapped_error(std::uint16_t code, std::optional<SourceLocation> at) {
  StopAtErrorRecord r;
  r.error_location = at;
  // Computed from the top frame's present pc, so that frame must already be the one in which
  // execution goes on.
  r.continuation = continuation_after(top());
  r.resume_point = resume_point_;
  r.code = code;
  debug_.stop_at_error_record = std::move(r);
  // A step or run to the cursor is given up in favour of the pending stop, which
  // debug_check_statement reports at the next statement it examines.
  debug_.step = {};
  debug_.run_to_cursor.reset();
  debug_.stop_at_error = true;
}

}  // namespace kqvm
