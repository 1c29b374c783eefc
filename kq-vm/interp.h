// The interpreter: the state of one program run and its run slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <type_traits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kq-runtime/context.h"
#include "kq-runtime/host.h"
#include "kq-runtime/value.h"
#include "kq-ui/dialogs.h"
#include "kq-ui/forms.h"
#include "kq-vm/bytecode.h"
#include "kq-vm/debugger.h"
#include "kq-vm/fast_code.h"
#include "kq-vm/value_stack.h"

namespace kqruntime {
class BuiltinResult;
}

namespace kqvm {

using kqruntime::Host;
using kqruntime::RuntimeContext;
using kqruntime::RuntimeError;
using kqruntime::Value;

// What an instruction that cannot finish now waits for.
struct WaitRequest {
  enum class Kind : std::uint8_t { None, Input, Until };
  Kind kind = Kind::None;
  std::uint64_t deadline = 0;  // Until: host milliseconds
};

enum class PumpMode : std::uint8_t { Statement = 0, Wait = 1, LineInput = 2 };

// How the form-event dispatch chooses: any queued event, or only a LOAD event (after the first use
// of a form).
enum class DispatchMode : std::uint8_t { Normal = 0, LoadOnly = 1 };

// How a frame's procedure was started by the forms machinery.
enum class EventMark : std::int16_t {
  None = -1,   // an ordinary call
  Event = 0,   // by the normal event dispatch
  Load = 1,    // a LOAD procedure, by a load-only dispatch
  Unload = 2,  // an UNLOAD procedure
};

// Run-control bits: when the statement boundary stops the run.
namespace RunControl {
enum : std::uint32_t {
  Step = 1u << 0,         // at every statement that has a line
  Breakpoints = 1u << 1,  // at the lines of the breakpoint set
  Break = 1u << 2,        // when interrupt_requested is set
};
}  // namespace RunControl

// How a run ends.
struct RunOutcome {
  enum class Kind : std::uint8_t { Ended, Stopped, Breakpoint, Stepped, Interrupted, Restart, Error };
  Kind kind = Kind::Ended;
  std::uint32_t line = 0;                     // Stopped, Breakpoint, Stepped, Interrupted, Error
  std::optional<std::string> program;         // Restart
  std::optional<std::uint32_t> restart_line;  // Restart
  std::uint16_t code = 0;                     // Error
  std::string message;                        // Error

  static RunOutcome ended() { return {}; }
  static RunOutcome with_line(Kind kind, std::uint32_t line) {
    RunOutcome o;
    o.kind = kind;
    o.line = line;
    return o;
  }
  static RunOutcome restart(std::optional<std::string> program, std::optional<std::uint32_t> line) {
    RunOutcome o;
    o.kind = Kind::Restart;
    o.program = std::move(program);
    o.restart_line = line;
    return o;
  }
  static RunOutcome error(std::uint16_t code, std::uint32_t line);
  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
  // The printed form: the variant name and its fields.
  std::string to_string() const;
  friend void PrintTo(const RunOutcome& o, std::ostream* out) { *out << o.to_string(); }
};

// The result of one run slice: an outcome, call again at once, or wait for input until a deadline.
struct RunStatus {
  enum class Kind : std::uint8_t { Outcome, RunAgain, Idle };
  Kind kind = Kind::Outcome;
  RunOutcome outcome;
  std::optional<std::uint64_t> deadline;  // Idle

  static RunStatus of(RunOutcome o) { return {Kind::Outcome, std::move(o), std::nullopt}; }
  static RunStatus idle(std::optional<std::uint64_t> deadline) { return {Kind::Idle, {}, deadline}; }
  static RunStatus run_again() { return {Kind::RunAgain, {}, std::nullopt}; }
};

// A keyboard read in progress in a frame.
struct PendingLineInput {
  enum class Mode : std::uint32_t { Line = 0, Count = 1, None = 2 };
  Mode mode = Mode::None;
  std::uint64_t remaining = 0;
  std::string text;
};

struct SleepState {
  enum class Kind : std::uint8_t { None, UntilKey, UntilDeadline };
  Kind kind = Kind::None;
  std::uint64_t deadline = 0;
};

enum class ErrorMode : std::uint32_t { Off = 0, Goto = 1, ResumeNext = 2 };

// Handler setting of ON ERROR; the target is an instruction index (GOTO).
struct ErrorHandler {
  ErrorMode mode = ErrorMode::Off;
  std::uint32_t target = 0;
};

inline constexpr std::uint8_t kNoTrap = 0xFF;

// Depth bounds, each error 7 (Out of memory) past it: a CALL (or an event procedure, a trap
// handler) beyond kMaxCallDepth frames; a GOSUB beyond kMaxGosubDepth return entries over all
// frames; an operand stack of more than kMaxStackValues values (checked at every jump taken, call,
// return and instruction outside the fast form; one below a power of two, so that its storage
// never grows past 2^22 values). The locals of all frames together are held to
// kqruntime::kMemoryBound.
inline constexpr std::size_t kMaxCallDepth = 250'000;
// The slots a new Vm makes room for beyond its main frame's, for its first call.
inline constexpr std::size_t kFirstCallSlots = 256;
inline constexpr std::size_t kMaxGosubDepth = 1'000'000;
inline constexpr std::size_t kMaxStackValues = (std::size_t{1} << 22) - 1;

// The rarely used parts of a frame, made on first use: a keyboard read in progress and a SLEEP.
struct FrameWaits {
  PendingLineInput pending_input;
  SleepState sleep;
};

// One procedure activation: what the burst loop's inline call writes and its inline return and
// statement markers read, one cache line, a few stores per push; the rest is its FrameCold, kept
// apart. The indexes are bounded (instruction and slot counts, kMaxStackValues,
// kqruntime::kMemoryBound). Its GOSUB return list is the part of the Vm's list from gosub_base up
// (only the top frame adds to it; none without FrameMark::Gosub).
struct alignas(64) CallFrame {
  const FastCode* code = nullptr;  // the decoded form of the procedure
  std::uint64_t id = 0;  // 0 until Vm::frame_id hands one out (a frame pushed inline has none)
  std::uint32_t pc = 0;
  // The position: the statement marker that began the current statement, its line, and the
  // source file and column of the Source before it.
  std::uint32_t statement_index = 0;
  std::uint32_t line = 0;
  std::uint32_t source_file = 0;
  std::uint32_t column = 0;
  std::uint32_t slot_base = 0;
  std::uint32_t stack_base = 0;
  std::uint32_t cost = 0;  // what the frame counts against the memory bound
  std::uint32_t procedure = 0;
  std::uint32_t gosub_base = 0;  // at most kMaxGosubDepth; meaningful under FrameMark::Gosub
  // Its return must go through Vm::pop_frame: a trap handler, an event procedure, a frame that has
  // waited or set a part of its cold record, the bottom frame, or one that lived while a FIELD
  // binding could name a local. Never cleared while the frame lives (pop_frame is right for every
  // frame).
  bool needs_pop = false;
  std::uint8_t marks = 0;   // FrameMark bits: what an inline return must undo besides slots and operands
  bool modal_wait = false;  // set when this frame showed a form modally
};

namespace FrameMark {
enum : std::uint8_t {
  Gosub = 1u << 0,     // the frame has made a GOSUB: its entries start at gosub_base
  SkipPump = 1u << 1,  // its next statement does not pump events (a frame the event machinery pushed)
  // Its position fields are stale: its statement is the marker of the Call before its pc (the burst
  // loop's inline call of a FastCode marked kCallAfterMarker); Vm::position_of reads it,
  // Vm::settle_position writes it back.
  PositionAtCall = 1u << 2,
};
}  // namespace FrameMark

// The rest of a frame, in a list of its own beside the frames (FrameStack::cold). A record above
// the list's top always holds these defaults: a frame that sets any of them needs_pop, and
// pop_frame puts the defaults back.
// Its waits are owned through a plain pointer, released by Vm::pop_frame (and the Vm's destructor).
struct FrameCold {
  FrameWaits* waits = nullptr;  // made on first use (Vm::waits_of)
  ErrorHandler local_handler;
  EventMark event_kind = EventMark::None;
  std::uint16_t event_object = 0;
  std::uint16_t modal_form = 0;
  std::uint16_t show_rerun_form = 0;
  bool show_rerun = false;
  std::uint8_t trap_kind = kNoTrap;
  std::uint8_t trap_number = 0;

  // Whether a keyboard read has started (its prompt is shown).
  bool reading() const { return waits && waits->pending_input.mode != PendingLineInput::Mode::None; }
  void cancel_line_input() {
    if (waits) waits->pending_input = {};
  }
  void cancel_sleep() {
    if (waits) waits->sleep = {};
  }
};
static_assert(std::is_trivially_copyable_v<CallFrame> && std::is_trivially_copyable_v<FrameCold>);
static_assert(sizeof(CallFrame) == 64 && sizeof(FrameCold) <= 32);
// A statement marker's position is copied in two words (FastCode::y and z).
static_assert(offsetof(CallFrame, line) == offsetof(CallFrame, statement_index) + 4 &&
              offsetof(CallFrame, column) == offsetof(CallFrame, source_file) + 4);
// What a frame itself counts against the memory bound.
inline constexpr std::size_t kFrameBytes = sizeof(CallFrame) + sizeof(FrameCold);

// The frame list: contiguous, grown geometrically, with the frames' cold records in a list of the
// same length beside it; every cold record above the top holds the defaults (FrameCold), so that a
// push writes only the frame.
class FrameStack {
 public:
  FrameStack() = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  ~FrameStack() {
    ::operator delete(base_, std::align_val_t{alignof(CallFrame)});
    ::operator delete(cold_);
  }

  std::size_t size() const { return static_cast<std::size_t>(top_ - base_); }
  bool empty() const { return top_ == base_; }
  std::size_t capacity() const { return static_cast<std::size_t>(end_ - base_); }
  CallFrame* data() { return base_; }
  const CallFrame* data() const { return base_; }
  CallFrame* begin() { return base_; }
  CallFrame* end() { return top_; }
  const CallFrame* begin() const { return base_; }
  const CallFrame* end() const { return top_; }
  CallFrame& operator[](std::size_t i) { return base_[i]; }
  const CallFrame& operator[](std::size_t i) const { return base_[i]; }
  CallFrame& front() { return *base_; }
  const CallFrame& front() const { return *base_; }
  CallFrame& back() { return top_[-1]; }
  const CallFrame& back() const { return top_[-1]; }

  // The cold record of frame i, or of a frame of the list.
  FrameCold& cold(std::size_t i) { return cold_[i]; }
  const FrameCold& cold(std::size_t i) const { return cold_[i]; }
  FrameCold& cold(const CallFrame& f) { return cold_[&f - base_]; }
  const FrameCold& cold(const CallFrame& f) const { return cold_[&f - base_]; }

  // The next frame, for the caller to write whole; its cold record has the defaults. The first form
  // needs room (size() < capacity()).
  CallFrame& push_uninit() { return *top_++; }
  CallFrame& push_uninit_grown() {
    if (top_ == end_) grow();
    return *top_++;
  }
  // Removes the top frame, whose cold record must hold the defaults again.
  void pop_back() { --top_; }

 private:
  void grow() {
    const std::size_t used = size();
    const std::size_t cap = used < 16 ? 32 : used * 2;
    auto* fresh = static_cast<CallFrame*>(::operator new(cap * sizeof(CallFrame), std::align_val_t{alignof(CallFrame)}));
    auto* fresh_cold = static_cast<FrameCold*>(::operator new(cap * sizeof(FrameCold)));
    // Frames above the top are written whole by their push (CallFrame is an implicit-lifetime
    // type); only the cold records need their defaults.
    if (used != 0) {
      std::memcpy(static_cast<void*>(fresh), base_, used * sizeof(CallFrame));
      std::memcpy(static_cast<void*>(fresh_cold), cold_, used * sizeof(FrameCold));
    }
    for (std::size_t i = used; i < cap; ++i) ::new (fresh_cold + i) FrameCold();
    ::operator delete(base_, std::align_val_t{alignof(CallFrame)});
    ::operator delete(cold_);
    base_ = fresh;
    cold_ = fresh_cold;
    top_ = fresh + used;
    end_ = fresh + cap;
  }

  CallFrame* base_ = nullptr;
  CallFrame* top_ = nullptr;
  CallFrame* end_ = nullptr;
  FrameCold* cold_ = nullptr;
};

// Copies of values (texts, arrays and records stay shared).
std::vector<Value> clone_value_list(std::span<const Value> values);

// A DATA item as a number (READ of a numeric variable): trimmed and parsed as INPUT reads a number
// (kqruntime::parse_input_number); error 13 for anything but a decimal literal.
Result<double, RuntimeError> read_data_item(std::string_view item);

// The interpreter state of one program run.
class Vm {
 public:
  // The runner builds the context and the forms state; frame 0 is pushed for procedure 0. Globals
  // and frame 0 past the memory bound end the process with a diagnostic (state_fits says so first).
  Vm(Program program, RuntimeContext context, kqui::FormsState forms);
  // Whether the globals and frame 0 of a validated program stay within the memory bound.
  static bool state_fits(const Program& program);
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;
  ~Vm();

  RunStatus run_slice(Host& host);

  // Result of one instruction: go on, raise the error in fault(), or return the outcome in outcome().
  enum class Step : std::uint8_t { Continue, Error, Outcome };
  Step execute(const Instr& instr, std::uint64_t index, Host& host);

  // 0, or error 7 past the depth or memory bound (nothing is pushed then; the arguments stay).
  std::uint16_t push_frame(std::size_t procedure, std::size_t argc);
  void pop_frame();
  void present_and_poll(Host& host);
  // Draws what is due (the open dialog, else the forms) and shows the screen: what the last inputs
  // did is on the screen before the run waits for the next one.
  void present(Host& host);
  std::optional<SourceLocation> current_location() const;
  // A frame's position: its fields, or what the marker before its call holds (FrameMark::PositionAtCall).
  struct FramePosition {
    std::uint32_t statement_index = 0, line = 0, source_file = 0, column = 0;
  };
  static FramePosition position_of(const CallFrame& f) {
    FramePosition p{f.statement_index, f.line, f.source_file, f.column};
    if ((f.marks & FrameMark::PositionAtCall) != 0) {
      const FastCode& marker = f.code[f.code[f.pc - 1].y - 1];
      __builtin_memcpy(&p.statement_index, &marker.y, 8);
      if (marker.b != 0) __builtin_memcpy(&p.source_file, &marker.z, 8);
    }
    return p;
  }
  // Writes a frame's position back into its fields (before its pc moves or its fields are read).
  static void settle_position(CallFrame& f) {
    if ((f.marks & FrameMark::PositionAtCall) == 0) return;
    const FramePosition p = position_of(f);
    f.statement_index = p.statement_index;
    f.line = p.line;
    f.source_file = p.source_file;
    f.column = p.column;
    f.marks &= static_cast<std::uint8_t>(~FrameMark::PositionAtCall);
  }
  // The frame's id, unique over the run, handed out on first use: the burst loop's inline call
  // does not number its frames, so only frames the debugger looks at get one.
  std::uint64_t frame_id(const CallFrame& f) const {
    if (f.id == 0) const_cast<CallFrame&>(f).id = ++frame_counter_;
    return f.id;
  }

  // Places and argument helpers shared with the runtime library and the forms bridge.
  Result<Value, RuntimeError> read_through_ref(const kqruntime::Reference& ref) const;
  // 13 when a field path meets a non-record; 9 for an element beyond a shrunk array.
  Result<void, RuntimeError> store_through_ref(const kqruntime::Reference& ref, Value value);
  Result<Value, RuntimeError> resolve_value(const Value& value) const;
  Result<std::string, RuntimeError> value_as_text(const Value& value) const;
  Result<std::int32_t, RuntimeError> value_as_long(const Value& value) const;

  // The cooperative keyboard reader: a finished text, pending (run the instruction again later), or
  // a BASIC error. Mode and count apply only when the top frame has no read in progress.
  struct LineRead {
    enum class Kind : std::uint8_t { Done, Pending, Failed };
    Kind kind = Kind::Pending;
    std::string text;
    std::uint16_t code = 0;
  };
  LineRead read_keyboard_line(Host& host, PendingLineInput::Mode mode, std::uint64_t count);

  // Event pump and trap handler frames.
  bool pump_events(Host& host, PumpMode mode);
  std::optional<std::uint64_t> next_deadline(Host& host) const;
  void enter_trap_handler(std::uint8_t kind, std::uint8_t number, std::uint32_t target);
  bool dispatch_form_event(DispatchMode mode);
  // Whether the normal dispatch would start a queued event's procedure now.
  bool has_runnable_event() const;
  bool start_event_procedure(kqui::FormEvent event, EventMark mark, std::uint16_t mark_object);

  // State the runner and tests look at.
  const Program& program() const { return program_; }
  RuntimeContext& context() { return ctx_; }
  const RuntimeContext& context() const { return ctx_; }
  kqui::FormsState& forms() { return forms_; }
  std::vector<Value>& globals() { return globals_; }
  const ValueStack& stack() const { return stack_; }
  const FrameStack& frames() const { return frames_; }
  // The GOSUB return entries of frame i (0: the bottom frame).
  std::span<const std::uint64_t> gosub_returns_of(std::size_t i) const {
    if ((frames_[i].marks & FrameMark::Gosub) == 0) return {};
    const std::size_t from = frames_[i].gosub_base;
    std::size_t to = gosub_.size();
    for (std::size_t j = i + 1; j < frames_.size(); ++j)
      if ((frames_[j].marks & FrameMark::Gosub) != 0) {
        to = frames_[j].gosub_base;
        break;
      }
    return std::span<const std::uint64_t>(gosub_).subspan(from, to - from);
  }
  std::uint16_t err() const { return err_; }
  std::uint32_t erl() const { return erl_; }
  bool exit_to_system() const { return exit_to_system_; }
  void set_pending_run_start(std::uint64_t index) { pending_run_start_ = index; }
  // RUN with a line in a program without an initialisation prologue: frame 0 starts there.
  void set_main_pc(std::uint64_t index) { frames_.front().pc = index; }
  bool dialog_open() const { return dialog_.has_value(); }
  std::uint32_t& run_control() { return run_control_; }
  std::uint32_t statement_counter() const { return statement_counter_; }
  const WaitRequest& wait_request() const { return wait_; }

  std::uint16_t fault() const { return fault_; }
  const RunOutcome& outcome() const { return outcome_; }
  const ValueStack& slots() const { return slots_; }
  std::uint32_t last_line() const { return last_line_; }
  bool in_handler() const { return in_handler_; }
  std::uint64_t resume_point() const { return resume_point_; }
  std::uint32_t run_control_flags() const { return run_control_; }

  // The debugger interface (debugger.h), set by a debugging host between slices.
  DebuggerState& debugger() { return debug_; }
  const DebuggerState& debugger() const { return debug_; }
  // The lines at which every statement stops while RunControl::Breakpoints is set.
  BreakpointLines& breakpoint_lines() { return breakpoint_lines_; }
  // The request of a stepping command from where the top frame stands.
  StepRequest step_request(StepMode mode) const;
  // Takes the direct-mode snapshot, appends the code's procedure, constants and source files to the
  // program's tables and pushes a frame for it, which the next slice runs. Code the loader would
  // refuse is not started (nothing changes) and its error text returned.
  Result<void, std::string> start_direct_mode(DirectCode code);
  // Restores and removes an active snapshot; nothing when none is active.
  void restore_direct_snapshot();

  // Test and fuzzing support. Off: every instruction runs through execute, without the decoded
  // fast form (the two must give the same results).
  void set_fast_form(bool on) { fast_form_ = on; }
  bool fast_form() const { return fast_form_; }
  // Work per slice (jumps, calls, instructions outside the fast form): a slice that has done this
  // much returns RunAgain. The default never runs out.
  void set_slice_budget(std::uint64_t work) { slice_budget_ = work; }
  // Work charged so far beyond what the budgets of the slices covered (one instruction that builds
  // a large value can charge more than a whole slice).
  std::uint64_t work_overdraft() const { return work_overdraft_; }

 private:
  friend class VmOps;

  Step raise(std::uint16_t code) {
    fault_ = code;
    return Step::Error;
  }
  Step finish(RunOutcome o) {
    outcome_ = std::move(o);
    return Step::Outcome;
  }
  // The top frame runs the main program itself: its return or its end ends the main code.
  bool in_main_frame() const;

  // Marks the top frame as an event procedure; counted, so that no statement scans the frames.
  void mark_event_frame(EventMark mark, std::uint16_t object);
  // A trap handler runs procedure 0's code on the slots of the bottom frame, which must run
  // procedure 0; with none (the main program returned while forms stay shown) a due trap waits.
  bool trap_frame_available() const;
  bool frame_fits(std::size_t procedure) const;
  // A GOSUB return entry, or error 7 past kMaxGosubDepth.
  bool push_gosub(std::uint64_t back);
  // Where the top frame's GOSUB entries start (the list's end when it has none).
  std::size_t top_gosub_base() const {
    return (top().marks & FrameMark::Gosub) != 0 ? top().gosub_base : gosub_.size();
  }
  // What the inline return undoes besides the slots and operands (FrameMark): the frame's GOSUB
  // entries.
  void undo_frame_marks(const CallFrame& f);
  // The highest top of the operand stack at which the burst loop's pushes stay within both the
  // reserved room and kMaxStackValues.
  Value* stack_guard() {
    const std::size_t cap = stack_.capacity();
    const std::size_t room = cap > kStackRoom ? cap - kStackRoom : 0;
    return stack_.data() + (room < kMaxStackValues ? room : kMaxStackValues);
  }
  // Executes the top frame's next instruction through execute (the fast form switched off).
  Step step_plain(Host& host);

  CallFrame& top() { return frames_.back(); }
  const CallFrame& top() const { return frames_.back(); }
  FrameCold& cold(const CallFrame& f) { return frames_.cold(f); }
  const FrameCold& cold(const CallFrame& f) const { return frames_.cold(f); }
  FrameCold& top_cold() { return frames_.cold(frames_.size() - 1); }
  const FrameCold& top_cold() const { return frames_.cold(frames_.size() - 1); }
  // The waits of frame i, made on first use: the frame then returns through pop_frame.
  FrameWaits& waits_of(std::size_t i) {
    FrameCold& c = frames_.cold(i);
    if (!c.waits) {
      c.waits = new FrameWaits();
      frames_[i].needs_pop = true;
    }
    return *c.waits;
  }
  std::uint32_t top_line() const { return frames_.empty() ? 0 : frames_.back().line; }
  std::uint16_t module_of_source(std::uint32_t source_file) const;
  std::uint16_t current_module() const;
  std::uint8_t current_option_base() const;

  // Typed pops: false with fault() set (51 empty stack, 13 wrong kind; the value is released).
  bool pop_value(Value& out);
  bool pop_int(std::int16_t& out);
  bool pop_long(std::int32_t& out);
  bool pop_sng(float& out);
  bool pop_dbl(double& out);
  bool pop_cur(std::int64_t& out);
  bool pop_text(kqruntime::SharedText& out);
  bool pop_array(kqruntime::ArrayHandle& out);
  bool pop_record(kqruntime::RecordHandle& out);
  bool pop_subscripts(std::size_t n, std::vector<std::int32_t>& out);
  bool pop_bound_pairs(std::size_t n, kqruntime::Bounds& out);

  Value& slot_mut(bool global, std::uint16_t slot);
  // ArrayBody::create with the program's record types, its work charged.
  Result<kqruntime::ArrayBody, RuntimeError> build_array(kqruntime::Bounds bounds, const TypeInit& element);
  // Work in proportion to what an instruction builds, so that the slice budget bounds time too.
  // What the slice's budget cannot cover counts as overdraft; the slice ends at its next check.
  void charge_work(std::uint64_t units) {
    if (units < work_left_) {
      work_left_ -= units;
      return;
    }
    work_overdraft_ += units - work_left_;
    work_left_ = 1;
  }
  Step array_in_slot(bool global, std::uint16_t slot, std::size_t dims, const TypeInit& element,
                     kqruntime::ArrayHandle& out);

  Step statement(const Instr& instr, std::uint64_t index, Host& host);
  // Runs the top frame from its program counter until an instruction needs the slice's checks.
  Step run_burst(Host& host);
  inline bool boundary_is_quiet() const;
  Step exec_arith(const Instr& instr);
  Step exec_data(const Instr& instr);
  // Whether the globals, the local slots and the operand stack, with `extra` handles the caller
  // holds, account for all `count` holders of the body: then no array or record holds it.
  bool held_by_places_only(const void* body, std::uint64_t count, std::uint64_t extra) const;
  Step exec_control(const Instr& instr, std::uint64_t index, Host& host);
  Step exec_error_op(const Instr& instr);
  Step exec_object(const Instr& instr, std::uint64_t index, Host& host);
  Step exec_io(const Instr& instr, std::uint64_t index, Host& host);
  // INPUT and LINE INPUT from the keyboard, INPUT # and LINE INPUT #, GET and PUT, FIELD, LSET
  // and RSET.
  Step exec_input(const Instr& instr, std::uint64_t index, Host& host);
  Step exec_input_file(const Instr& instr);
  Step exec_get_put(const Instr& instr);
  Step exec_field(const Instr& instr);
  Step exec_lset_rset(const Instr& instr);
  // Gives every variable bound by FIELD to the file the text of its area; 0 or a BASIC error.
  std::uint16_t refresh_fields(std::int32_t file_number);
  // Ends the FIELD bindings of local slots from slot_base up: their frame is gone.
  void end_local_field_bindings(std::uint64_t slot_base);
  Step call_builtin(const Instr& instr, std::uint64_t index, Host& host);
  Step exec_sleep(const Instr& instr, std::uint64_t index, Host& host);
  Step object_method(const Instr& instr, std::uint64_t index, Host& host);
  // The first use of an unloaded object loads it; for a plain object its LOAD procedure runs first
  // and the instruction runs again afterwards (rerun set).
  Step load_rule(const kqui::ObjRef& ref, bool plain, std::uint64_t index, bool& rerun);
  // UNLOAD of a form; 0 or a BASIC error.
  std::uint16_t unload_form(std::uint16_t form);
  Step read_data(const Instr& instr);

  // Error dispatch; an outcome when the error is untrapped.
  std::optional<RunOutcome> dispatch_error(std::uint16_t code);
  // The outcome of an error no handler takes; a failed direct-mode statement stops instead.
  RunOutcome untrapped(std::uint16_t code, std::uint32_t line);
  std::uint64_t next_statement_after(const CallFrame& frame, std::uint64_t index) const;
  void apply_timer_due_rule(Host& host);
  std::optional<std::uint64_t> idle_deadline(Host& host) const;
  const kqui::EventBinding* binding_of(const kqui::FormEvent& event) const;

  // A CALL offered to the forms layer's common-dialog procedures first: not one of them (the
  // procedure is called), handled (the arguments are gone unless a dialog waits: the wait request
  // is then set and the arguments stay), or failed with fault() set.
  enum class Toolkit : std::uint8_t { NotToolkit, Handled, Failed };
  Toolkit call_toolkit(std::uint16_t procedure, std::uint8_t argc, Host& host);
  // The message box (BuiltinId::MessageBox) and the input box (BuiltinId::InputBox): an Int or Str
  // value, an error, or no value while the dialog waits (the wait request is then Input). The first
  // call reads the arguments and opens the dialog in the dialog slot; every call runs one pass.
  void run_dialog(kqruntime::BuiltinResult& out, std::uint16_t id, std::span<const Value> args, Host& host);
  // Completes an UNLOAD after its UNLOAD procedure returned; 0 or a BASIC error.
  std::uint16_t finish_unload(std::uint16_t form, std::int16_t cancel);

  // What a frame of a procedure starts with: the default of every local slot (shared bodies for
  // texts; the slots of record type get a record of their own at every push), and its cost.
  struct FrameTemplate {
    std::vector<Value> defaults;
    std::vector<std::uint32_t> record_slots;
    std::uint64_t cost = 0;  // the frame, its slots and their defaults
    // What the burst loop's inline call tests: the cost, or past every bound when the frame must be
    // pushed by push_frame; and its slots' bytes.
    std::uint64_t inline_cost = UINT64_MAX;
    std::uint64_t slot_bytes = 0;
    std::uint64_t slot_count = 0;  // defaults.size()
    std::uint64_t work = 0;  // what a push charges to the slice's work budget
    const FastCode* code = nullptr;
    std::uint64_t procedure = 0;
    bool simple = false;  // no slot of record type
    bool scalar = false;  // every default a scalar or Empty: the slots are filled as bytes
    // A fresh frame of the procedure as a push copies it: its code, cost and procedure, the rest
    // zero (start_frame writes the bases and needs_pop; the id is handed out on first use).
    CallFrame proto;
    void set_code(const FastCode* c) { code = proto.code = c; }
  };
  // A fresh frame of the template's procedure on top of the frame list, its slots from slot_base
  // and its operands from stack_base; the second form for the burst loop's inline call, which has
  // made sure of the room and knows whether the frame must return through pop_frame
  // (CallFrame::needs_pop). Only the frame is written: its cold record has the defaults.
  CallFrame& emplace_frame(const FrameTemplate& t, std::uint64_t slot_base, std::uint64_t stack_base) {
    const bool needs_pop = frames_.empty() || local_field_bindings_;
    CallFrame& f = start_frame(frames_.push_uninit_grown(), t, slot_base, stack_base, needs_pop);
    f.id = ++frame_counter_;
    return f;
  }
  CallFrame& emplace_frame_inline(const FrameTemplate& t, std::uint64_t slot_base, std::uint64_t stack_base,
                                  bool needs_pop) {
    return start_frame(frames_.push_uninit(), t, slot_base, stack_base, needs_pop);
  }
  CallFrame& start_frame(CallFrame& f, const FrameTemplate& t, std::uint64_t slot_base, std::uint64_t stack_base,
                         bool needs_pop) {
    // The prototype as four 16-byte words: as a plain assignment, in a block g++ takes for cold,
    // it became a byte-wise string copy.
    using Chunk = long long __attribute__((vector_size(16)));
    static_assert(sizeof(CallFrame) == 4 * sizeof(Chunk));
    const char* from = reinterpret_cast<const char*>(&t.proto);
    char* to = reinterpret_cast<char*>(&f);
    Chunk w0, w1, w2, w3;
    __builtin_memcpy(&w0, from, 16);
    __builtin_memcpy(&w1, from + 16, 16);
    __builtin_memcpy(&w2, from + 32, 16);
    __builtin_memcpy(&w3, from + 48, 16);
    __builtin_memcpy(to, &w0, 16);
    __builtin_memcpy(to + 16, &w1, 16);
    __builtin_memcpy(to + 32, &w2, 16);
    __builtin_memcpy(to + 48, &w3, 16);
    f.slot_base = static_cast<std::uint32_t>(slot_base);
    f.stack_base = static_cast<std::uint32_t>(stack_base);
    f.needs_pop = needs_pop;
    return f;
  }
  FrameTemplate make_frame_template(std::size_t procedure) const;

  // The debugger (interp_debug.cpp).
  std::optional<RunOutcome> debug_check_statement(std::uint64_t index, bool init_stmt);
  bool eval_watches();
  std::variant<Value, std::string> evaluate_watch(const Watch& watch, std::uint64_t top_id);
  std::variant<Value, std::string> run_watch_code(std::size_t procedure, Host& host);
  const CallFrame* frame_with_id(std::uint64_t id) const;
  void record_history();
  // Whether the top frame is the direct-mode frame and about to return.
  bool at_direct_return() const;
  // The Ended outcome; an active direct-mode snapshot is restored first.
  RunOutcome ended_run();
  // The direct-mode frame that ran a handler of a frame below it takes back its own procedure.
  void give_back_direct_frame();
  std::optional<SourceLocation> continuation_after(const CallFrame& frame) const;
  void note_trapped_error(std::uint16_t code, std::optional<SourceLocation> at);
  // Table sizes, to remove what debugger code appended.
  struct TableMark {
    std::size_t procedures = 0;
    std::size_t constants = 0;
    std::size_t source_files = 0;
  };
  TableMark table_mark() const;
  void append_constants(std::vector<SharedText> constants);
  // Appends a procedure after validate_procedure accepted it; false (nothing appended) otherwise.
  bool append_procedure(Procedure procedure);
  void truncate_tables(const TableMark& mark);
  // The per-procedure tables (decoded form, frame cost, event frames) kept in step with the
  // procedures: built for those that have none yet, or cut back with them.
  void build_procedure_tables();
  // The inline call's records get their return index and their callee's frame template.
  void bind_calls();
  void truncate_procedures(std::size_t count);
  // The decoded forms point into the constant pool: made again when its storage moved.
  void redecode_all();

  Program program_;
  RuntimeContext ctx_;
  kqui::FormsState forms_;
  kqruntime::BuildCost cost_;
  std::vector<FrameTemplate> frame_templates_;

  std::vector<Value> globals_;
  ValueStack slots_;
  ValueStack stack_;
  FrameStack frames_;
  std::vector<std::uint64_t> gosub_;  // the GOSUB return entries of all frames, bottom frame first

  // The decoded form, one per procedure, and what its register forms address.
  Value temporaries_[kChainTemporaries];
  FastEnv fast_env_;
  std::deque<FastProc> fast_;  // a deque: the records stay in place while procedures are appended
  bool threaded_ = false;  // the records hold their handlers' addresses
  // The burst loop's guard of the operand stack's top, and the count of inline statement markers
  // at its last flush (run_burst).
  Value* burst_guard_ = nullptr;
  std::uint32_t burst_cd0_ = 0;
  std::uintptr_t burst_stmt_ = 0;  // the burst loop's last statement marker run inline (tagged)
  // The first frame that may not call inline: the one at kMaxCallDepth - 1 or at the list's last
  // place (a frame above it would be past the bound or move the list). Set wherever the burst loop
  // takes up the top frame anew, so that the list has not moved since.
  const CallFrame* inline_call_limit_ = nullptr;
  std::vector<ErrorHandler> module_handlers_;

  WaitRequest wait_;
  std::optional<std::uint64_t> pending_run_start_;
  // The last frame id handed out (frame_id).
  mutable std::uint64_t frame_counter_ = 0;
  std::uint64_t frames_cost_ = 0;  // of all frames; at most kMemoryBound
  std::uint32_t event_frames_ = 0;  // frames with an event mark
  std::vector<std::uint32_t> event_frames_of_;  // the same per procedure
  std::uint64_t resume_procedure_ = 0;  // the procedure of the resume point
  std::uint64_t slice_budget_ = UINT64_MAX;
  std::uint64_t work_left_ = UINT64_MAX;
  std::uint64_t work_overdraft_ = 0;
  bool fast_form_ = true;
  bool local_field_bindings_ = false;  // some FIELD binding may name a local slot
  std::uint64_t resume_point_ = 0;
  std::uint64_t data_pointer_ = 0;
  std::uint32_t erl_ = 0;
  std::uint32_t last_line_ = 0;
  std::uint32_t run_control_ = RunControl::Break;
  std::uint32_t statement_counter_ = 0;
  // The statement count at which input typed ahead after the end of input was first held back
  // from the forms (pump_events).
  std::optional<std::uint32_t> typeahead_since_;
  std::uint16_t err_ = 0;
  bool in_handler_ = false;
  bool exit_to_system_ = false;
  std::optional<kqui::DialogState> dialog_;  // the one open message or input box

  std::uint16_t fault_ = 0;
  RunOutcome outcome_;

  DebuggerState debug_;
  BreakpointLines breakpoint_lines_;
};

// Whether the statement boundary has nothing to do beyond its bookkeeping: no RUN start waiting, no
// present, no event to pump, no form to draw, no stop, no debugger to consult. The every-1024th
// present is tested apart. The debugger's whole cost here is the one flag: a host sets it between
// slices, and every statement of a slice that starts with it set goes through statement().
inline bool Vm::boundary_is_quiet() const {
  return !debug_.active && !pending_run_start_ && !ctx_.screen.dirty &&
         (run_control_ & ~std::uint32_t{RunControl::Break}) == 0 && !ctx_.interrupt_requested &&
         forms_.z_order.empty() && forms_.menu_stack.empty() && !forms_.repeat.target && forms_.events.empty() &&
         !ctx_.traps.any_handler && !ctx_.traps.menu_open && ctx_.input.entries.empty() &&
         ctx_.screen.cols() == forms_.columns && ctx_.screen.rows() == forms_.rows;
}

}  // namespace kqvm
