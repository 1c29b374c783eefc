// The debugger interface: the state a debugging host sets on the interpreter and what the
// interpreter records for it (breakpoints, stepping, run to cursor, watchpoints, the statement
// history, trapped errors, the direct-mode snapshot).
//
// The runtime itself never attaches a debugger: a Vm starts with all of this empty and the
// debugger-active flag clear, and nothing below is consulted then. A host drives the interface by
// setting the fields of `Vm::debugger()` between run slices; the interpreter reads them at
// statement boundaries and in the error dispatch.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kq-base/result.h"
#include "kq-runtime/host.h"
#include "kq-runtime/value.h"
#include "kq-vm/bytecode.h"

namespace kqvm {

using kqruntime::Value;

// Where the top frame stands (Vm::current_location).
struct SourceLocation {
  std::uint64_t frame_id = 0;
  std::uint64_t procedure = 0;
  std::uint64_t statement_index = 0;  // the Stmt or InitStmt that began the statement
  std::uint32_t source_file = 0;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint16_t module = 0;  // the source file's module
  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

// The last statement position the debugger looked at in the frame `frame_id`. Frame ids start at
// 1 and are never reused, so an entry with another frame's id (or 0) stands for none.
struct DebugPosition {
  std::uint64_t frame_id = 0;
  std::uint32_t source_file = 0;
  std::uint32_t line = 0;
  std::uint64_t statement_index = 0;
};

// Stop at the next statement of frame `frame_id` whose GOSUB return list is not longer than
// `gosub_depth`, or at any statement while fewer than `depth` frames are active.
struct StepRequest {
  bool active = false;
  std::uint64_t frame_id = 0;
  std::uint64_t depth = 0;
  std::uint64_t gosub_depth = 0;
};

// The requests a host makes for the usual stepping commands (Vm::step_request).
enum class StepMode : std::uint8_t {
  Into,  // the next statement anywhere
  Over,  // the next statement of this frame at this GOSUB level, or in a caller
  Out,   // the first statement after the current GOSUB subroutine or procedure returned
};

// What the error dispatch records when a handler takes an error while the host asked to stop at
// trapped errors.
struct StopAtErrorRecord {
  std::optional<SourceLocation> error_location;
  // The first statement with a line at or after the handler's new program counter.
  std::optional<SourceLocation> continuation;
  std::uint64_t resume_point = 0;
  std::uint16_t code = 0;
};

// A handler that the direct-mode frame runs in place of a frame below it (the error dispatch never
// unwinds below that frame): its own procedure, slot base and statement index, given back at RESUME.
struct HandlerTakeover {
  std::uint64_t procedure = 0;
  std::uint64_t slot_base = 0;
  std::uint64_t statement_index = 0;
};

// The paused program's state while a statement typed in a direct-mode window runs on top of it.
struct DirectModeSnapshot {
  std::optional<SourceLocation> last_statement;
  std::uint64_t frame_count = 0;
  std::uint64_t slot_count = 0;
  std::vector<Value> stack;  // the operand stack, moved aside whole
  std::uint32_t run_control = 0;
  std::uint16_t err = 0;
  std::uint32_t last_line = 0;
  std::uint32_t erl = 0;
  bool in_handler = false;
  std::uint64_t resume_point = 0;
  std::uint64_t resume_procedure = 0;
  // The direct-mode procedure is the one at this index.
  std::uint64_t procedure_count = 0;
  std::uint64_t constant_count = 0;
  std::uint64_t source_file_count = 0;
  std::optional<HandlerTakeover> takeover;
};

// Compiled code of a statement typed in a direct-mode window. Constant operands (PushStr,
// Unsupported and the dynamic property instructions) index `constants`; every other operand,
// Source's included, indexes the program's tables, to which `source_files` are appended first (the
// first of them takes the index of the program's source-file count). It is checked as loaded code is.
struct DirectCode {
  Procedure procedure;
  std::vector<SharedText> constants;
  std::vector<SourceFile> source_files;
};

// The host's debug symbols; the interpreter only hands them to the watch compiler.
class DebugSymbols {
 public:
  virtual ~DebugSymbols() = default;
};

// A watch compiled for one evaluation. Its code evaluates the expression and ends with RetFn; its
// local slots begin with the watched procedure's, in the same order, and the last one receives the
// result. Its constant operands index `constants`.
struct CompiledWatch {
  Procedure procedure;
  std::vector<SharedText> constants;
};

// The flags value the interpreter passes to the watch compiler.
inline constexpr std::uint32_t kWatchCompileFlags = 1;

// Supplied by the host: (symbols, module of the watched frame's source file, the watched
// procedure's name ("<main>" for the module-level code), expression, kWatchCompileFlags) to a
// compiled watch or an error text.
using WatchCompiler = std::function<kqbase::Result<CompiledWatch, std::string>(
    const DebugSymbols& symbols, std::uint16_t module, std::string_view procedure, std::string_view expression,
    std::uint32_t flags)>;

// One watchpoint: fires at a statement where its expression is a number other than zero.
struct Watch {
  bool bound = false;         // bound to frame_id; otherwise the frame on top at the evaluation
  std::uint64_t frame_id = 0;
  std::string expression;
  std::variant<Value, std::string> last_result;  // a value or an error text; Empty until evaluated
  bool armed = true;          // only armed watches are evaluated
};

struct BreakpointKey {
  std::uint16_t module = 0;
  std::uint32_t source_file = 0;
  std::uint32_t line = 0;
  friend auto operator<=>(const BreakpointKey&, const BreakpointKey&) = default;
};

struct CursorTarget {
  std::uint32_t source_file = 0;
  std::uint16_t module = 0;
  std::uint32_t line = 0;
  friend bool operator==(const CursorTarget&, const CursorTarget&) = default;
};

inline constexpr std::size_t kHistoryLimit = 1024;

// (module, line) pairs: the lines at which every statement stops while RunControl::Breakpoints is
// set, with or without the debugger; a hash lookup.
class BreakpointLines {
 public:
  void insert(std::uint16_t module, std::uint32_t line) { lines_.insert(key(module, line)); }
  void erase(std::uint16_t module, std::uint32_t line) { lines_.erase(key(module, line)); }
  bool contains(std::uint16_t module, std::uint32_t line) const { return lines_.count(key(module, line)) != 0; }
  bool empty() const { return lines_.empty(); }
  void clear() { lines_.clear(); }

 private:
  static std::uint64_t key(std::uint16_t module, std::uint32_t line) { return std::uint64_t{module} << 32 | line; }
  std::unordered_set<std::uint64_t> lines_;
};

struct DebuggerState {
  // Written at each examined statement while history recording is on; taken after each instruction.
  std::optional<SourceLocation> last_statement;
  StepRequest step;  // cleared at every stop
  std::optional<StopAtErrorRecord> stop_at_error_record;
  std::optional<DirectModeSnapshot> snapshot;  // a direct-mode statement is running while present
  std::deque<SourceLocation> history;          // executed statements, at most kHistoryLimit, oldest first
  std::vector<Watch> watches;
  std::string last_direct_error;  // the printed Error outcome of a failed direct-mode statement
  std::shared_ptr<const DebugSymbols> symbols;
  WatchCompiler compiler;
  std::optional<CursorTarget> run_to_cursor;  // cleared at every stop
  std::set<BreakpointKey> breakpoints;        // looked up at new statement positions
  // Each active frame's debugger position, by the frame's place in the frame list (kept here, not in
  // the frames, so that a frame costs nothing more without a debugger); an entry left by a frame that
  // has returned carries that frame's id.
  std::vector<DebugPosition> positions;
  bool active = false;                // enables the checks at every statement
  bool history_recording = false;
  bool stop_on_trapped_errors = false;
  bool stop_at_error = false;         // set by the error dispatch; consumed by the next examined
                                      // statement, dropped by a statement run with the debugger off
};

// The message text of a BASIC error code, owned.
std::string error_text(std::uint16_t code);

// The first instruction of watch code that the side-effect check refuses. `result_slot` is the one
// local a StoreLocal may write (the last local; 0 when there is none).
std::optional<Instr> watch_side_effect(std::span<const Instr> code, std::uint16_t result_slot);

// A watch result fires when it is a number other than zero (a NaN counts, -0 does not).
bool watch_fires(const Value& result);

// The host a watch runs against: no input ever arrives, presents are dropped, and its clock moves
// only when someone waits for a deadline. Every wait without a deadline sees the end of input.
class WatchHost final : public kqruntime::Host {
 public:
  kqruntime::ShellResult run_shell(std::string_view command) override;
  void present(const kqruntime::TextScreen&) override { ++frame_count_; }
  std::optional<kqruntime::InputEvent> poll_event(bool) override { return std::nullopt; }
  std::optional<kqruntime::InputEvent> wait_event(std::optional<std::uint64_t> deadline) override;
  std::uint64_t elapsed_ms() override { return clock_ms_; }

  std::uint64_t frame_count() const { return frame_count_; }

 private:
  std::uint64_t frame_count_ = 0;
  std::uint64_t clock_ms_ = 0;
};

}  // namespace kqvm
