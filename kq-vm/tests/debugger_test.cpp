// The debugger interface driven as a debugging host drives it, against the scripted host.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "kq-runtime/input.h"
#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;
using K = RunOutcome::Kind;

RunOutcome stop(K kind, std::uint32_t line) { return RunOutcome::with_line(kind, line); }

// A readable dump of what a debugger action must leave as it found it: frames, slots, the operand
// stack, the error state, the run control and the program's tables.
std::string value_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return "i" + std::to_string(v.as_i2());
    case Value::Kind::Lng: return "l" + std::to_string(v.as_i4());
    case Value::Kind::Dbl: return "d" + std::to_string(v.as_r8());
    case Value::Kind::Str: return "\"" + v.as_str().to_text() + "\"";
    case Value::Kind::Empty: return "-";
    default: return "k" + std::to_string(static_cast<int>(v.kind()));
  }
}

// Frame ids are left out on request: a watch's inspection frame takes one.
std::string state_of(const Vm& vm, bool frame_ids = true) {
  std::ostringstream o;
  for (std::size_t i = 0; i < vm.frames().size(); ++i) {
    const CallFrame& f = vm.frames()[i];
    const FrameCold& c = vm.frames().cold(i);
    o << "frame " << (frame_ids ? f.id : 0) << " proc " << f.procedure << " pc " << f.pc << " slots " << f.slot_base
      << " stack " << f.stack_base << " stmt " << f.statement_index << " line " << f.line << " file " << f.source_file << ":"
      << f.column << " handler " << static_cast<int>(c.local_handler.mode) << "/" << c.local_handler.target
      << " trap " << int{c.trap_kind} << " gosub";
    for (std::uint64_t r : vm.gosub_returns_of(i)) o << " " << r;
    o << "\n";
  }
  o << "slots";
  for (const Value& v : vm.slots()) o << " " << value_text(v);
  o << "\nstack";
  for (const Value& v : vm.stack()) o << " " << value_text(v);
  o << "\nerr " << vm.err() << " erl " << vm.erl() << " last " << vm.last_line() << " in_handler "
    << vm.in_handler() << " resume " << vm.resume_point() << " control " << vm.run_control_flags() << "\n";
  const Program& p = vm.program();
  o << "procedures " << p.procedures.size() << " files " << p.source_files.size() << " constants";
  for (const SharedText& t : p.constants) o << " " << t.view();
  return o.str();
}

// ---- a watch compiler for tests: the expression is the body of a function procedure in kqasm ----

struct Symbols final : DebugSymbols {};

struct CompileCall {
  std::uint16_t module;
  std::string procedure;
  std::uint32_t flags;
};

// Assembles `source` (globals and one function procedure) and takes the procedure and the
// constants it uses.
CompiledWatch assemble_watch(std::string_view source) {
  auto program = load_program(testing::assemble_or_fail(source));
  EXPECT_TRUE(program.ok()) << source;
  if (!program) return {};
  return {std::move(program->procedures[0]), std::move(program->constants)};
}

class Debugging : public ::testing::Test {
 protected:
  // Watches are looked up by their expression text in `watches`; an unknown one fails to compile.
  void attach(Harness& h) {
    DebuggerState& d = h.vm().debugger();
    d.active = true;
    d.symbols = std::make_shared<Symbols>();
    d.compiler = [this](const DebugSymbols&, std::uint16_t module, std::string_view procedure,
                        std::string_view expression, std::uint32_t flags) -> Result<CompiledWatch, std::string> {
      calls.push_back({module, std::string(procedure), flags});
      auto it = watches.find(std::string(expression));
      if (it == watches.end()) return Err(std::string("Unbekannter Ausdruck: ") + std::string(expression));
      return it->second;
    };
  }

  static Watch watch(std::string expression) {
    Watch w;
    w.expression = std::move(expression);
    return w;
  }

  std::map<std::string, CompiledWatch> watches;
  std::vector<CompileCall> calls;
};

// Main calls a procedure at line 2 and a GOSUB subroutine at line 3.
constexpr std::string_view kCalls = R"(
.source "main.bas"
.global n Lng
.proc main
  .local i Lng
  SetErl 1
  Source "main.bas" 1
  Stmt 1
  PushLng 0
  StoreLocal i
  SetErl 2
  Source "main.bas" 1
  Stmt 2
  Call sub 0
  Stmt 3
  Gosub sr
  Stmt 4
  End
sr:
  Stmt 10
  Stmt 11
  RetGosub
.end
.proc sub
  .local j Lng
  Stmt 20
  PushLng 5
  StoreLocal j
  Stmt 21
  RetProc
.end
)";

TEST_F(Debugging, StepIntoOverAndOutAcrossCallsAndGosub) {
  struct Case {
    const char* name;
    std::vector<std::pair<StepMode, std::uint32_t>> steps;  // each step and the line it stops at
  };
  using enum StepMode;
  const Case cases[] = {
      {"into", {{Into, 1}, {Into, 2}, {Into, 20}, {Into, 21}, {Into, 3}, {Into, 10}, {Into, 11}, {Into, 4}}},
      {"over", {{Into, 1}, {Over, 2}, {Over, 3}, {Over, 4}}},
      {"out of a procedure", {{Into, 1}, {Into, 2}, {Into, 20}, {Out, 3}}},
      {"out of a subroutine", {{Into, 1}, {Over, 2}, {Over, 3}, {Into, 10}, {Out, 4}}},
      {"over inside a procedure returns to the caller", {{Into, 1}, {Into, 2}, {Into, 20}, {Over, 21}, {Over, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(kCalls);
    attach(h);
    for (const auto& [mode, line] : c.steps) {
      h.vm().debugger().step = h.vm().step_request(mode);
      EXPECT_EQ(h.run(), stop(K::Stepped, line));
      EXPECT_FALSE(h.vm().debugger().step.active);  // cleared at the stop
    }
    EXPECT_EQ(h.run(), RunOutcome::ended());
  }
}

// Main calls a procedure that calls itself down to depth 3 from line 30, then ends at line 31.
constexpr std::string_view kRecursion = R"(
.source "main.bas"
.proc main
  SetErl 1
  Source "main.bas" 1
  Stmt 1
  PushLng 3
  Call rec 1
  Stmt 2
  End
.end
.proc rec
  .param n Lng
  Stmt 30
  LoadRef n
  PushLng 0
  CmpI4 Gt
  JumpIfFalse done
  LoadRef n
  PushLng 1
  SubI4
  Call rec 1
done:
  Stmt 31
  RetProc
.end
)";

// Stepping tells the frames of one procedure apart, however they were pushed: over the recursive
// call stays in the frame it started in, out leaves for the caller's frame.
TEST_F(Debugging, SteppingTellsRecursiveFramesApart) {
  struct Case {
    const char* name;
    std::vector<std::tuple<StepMode, std::uint32_t, std::size_t>> steps;  // step, line, frames
  };
  using enum StepMode;
  const Case cases[] = {
      {"over the recursive call", {{Into, 1, 1}, {Into, 30, 2}, {Over, 31, 2}, {Over, 2, 1}}},
      {"over deeper down", {{Into, 1, 1}, {Into, 30, 2}, {Into, 30, 3}, {Over, 31, 3}, {Over, 31, 2}}},
      {"out of a deep frame", {{Into, 1, 1}, {Into, 30, 2}, {Into, 30, 3}, {Into, 30, 4}, {Out, 31, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(kRecursion);
    attach(h);
    for (const auto& [mode, line, frames] : c.steps) {
      h.vm().debugger().step = h.vm().step_request(mode);
      EXPECT_EQ(h.run(), stop(K::Stepped, line));
      EXPECT_EQ(h.vm().frames().size(), frames);
    }
    h.vm().debugger().step = {};
    EXPECT_EQ(h.run(), RunOutcome::ended());
  }
}

// A loop over line 2, which holds two statements, in two source files of one module.
constexpr std::string_view kLoop = R"(
.source "a.bas"
.source "b.bas"
.global i Lng
.proc main
  Source "a.bas" 1
  Stmt 1
  PushLng 0
  StoreGlobal i
top:
  SetErl 2
  Source "a.bas" 1
  Stmt 2
  LoadGlobal i
  PushLng 1
  AddI4
  StoreGlobal i
  Source "a.bas" 9
  Stmt 2
  LoadGlobal i
  PushLng 3
  CmpI4 Lt
  JumpIfTrue top
  Source "a.bas" 1
  Stmt 3
  End
.end
)";

TEST_F(Debugging, BreakpointStopsOncePerPassOverItsLine) {
  Harness h(kLoop);
  attach(h);
  h.vm().debugger().breakpoints = {{0, 0, 2}, {0, 1, 3}};  // line 3 of b.bas is not reached
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(h.run(), stop(K::Breakpoint, 2));
    EXPECT_EQ(h.global(0).as_i4(), pass);  // at the start of the line
  }
  EXPECT_EQ(h.run(), RunOutcome::ended());
}

TEST_F(Debugging, BreakpointLinesOfTheRunControl) {
  // The set the statement boundary consults without the debugger: (module, line), every statement.
  Harness h(kLoop);
  h.vm().breakpoint_lines().insert(0, 3);
  h.vm().debugger().step.active = true;
  h.vm().run_control() |= RunControl::Breakpoints;
  EXPECT_EQ(h.run(), stop(K::Breakpoint, 3));
  EXPECT_FALSE(h.vm().debugger().step.active);
  EXPECT_EQ(h.global(0).as_i4(), 3);
}

TEST_F(Debugging, RunToCursor) {
  Harness h(kCalls);
  attach(h);
  h.vm().debugger().run_to_cursor = CursorTarget{0, 0, 11};
  EXPECT_EQ(h.run(), stop(K::Breakpoint, 11));
  EXPECT_FALSE(h.vm().debugger().run_to_cursor);
  EXPECT_EQ(h.run(), RunOutcome::ended());

  // Reached while stepping over the call, the cursor stops as a breakpoint.
  Harness s(kCalls);
  attach(s);
  s.vm().debugger().step = s.vm().step_request(StepMode::Into);
  EXPECT_EQ(s.run(), stop(K::Stepped, 1));
  s.vm().debugger().step = s.vm().step_request(StepMode::Over);
  EXPECT_EQ(s.run(), stop(K::Stepped, 2));
  s.vm().debugger().step = s.vm().step_request(StepMode::Over);
  s.vm().debugger().run_to_cursor = CursorTarget{0, 0, 20};
  EXPECT_EQ(s.run(), stop(K::Breakpoint, 20));
  EXPECT_FALSE(s.vm().debugger().step.active);
}

// Line 2 is a statement of a.bas and of b.bas, one module; main runs a.bas's first.
constexpr std::string_view kTwoFiles = R"(
.source "a.bas"
.source "b.bas"
.proc main
  Source "a.bas" 1
  Stmt 1
  Stmt 2
  Call sub 0
  Source "a.bas" 1
  Stmt 3
  End
.end
.proc sub
  Source "b.bas" 1
  Stmt 2
  Stmt 4
  RetProc
.end
)";

TEST_F(Debugging, RunToCursorStopsOnlyInItsSourceFile) {
  struct Case {
    CursorTarget cursor;
    RunOutcome first;
    std::size_t frames;  // at the stop
  };
  const Case cases[] = {
      {CursorTarget{0, 0, 2}, stop(K::Breakpoint, 2), 1},
      {CursorTarget{1, 0, 2}, stop(K::Breakpoint, 2), 2},  // a.bas's line 2 runs first and is passed
      {CursorTarget{1, 0, 3}, RunOutcome::ended(), 0},     // b.bas has no line 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor.source_file * 10 + c.cursor.line);
    Harness h(kTwoFiles);
    attach(h);
    h.vm().debugger().run_to_cursor = c.cursor;
    ASSERT_EQ(h.run(), c.first);
    if (c.frames == 0) continue;
    EXPECT_EQ(h.vm().frames().size(), c.frames);
    EXPECT_EQ(h.vm().frames().back().source_file, c.cursor.source_file);
    EXPECT_EQ(h.run(), RunOutcome::ended());
  }
}

TEST_F(Debugging, HistoryKeepsTheExecutedStatements) {
  Harness h(kCalls);
  attach(h);
  h.vm().debugger().history_recording = true;
  EXPECT_EQ(h.run(), RunOutcome::ended());
  std::vector<std::uint32_t> lines;
  for (const SourceLocation& l : h.vm().debugger().history) lines.push_back(l.line);
  EXPECT_EQ(lines, (std::vector<std::uint32_t>{1, 2, 20, 21, 3, 10, 11, 4}));
  EXPECT_EQ(h.vm().debugger().history[2].procedure, 1u);
}

TEST_F(Debugging, HistoryRingDropsTheOldest) {
  Harness h(R"(
.global i Lng
.proc main
top:
  Stmt 5
  LoadGlobal i
  PushLng 1
  AddI4
  StoreGlobal i
  Stmt 6
  LoadGlobal i
  PushLng 600
  CmpI4 Lt
  JumpIfTrue top
.end
)");
  attach(h);
  h.vm().debugger().history_recording = true;
  EXPECT_EQ(h.run(), RunOutcome::ended());
  const auto& history = h.vm().debugger().history;
  ASSERT_EQ(history.size(), kHistoryLimit);
  EXPECT_EQ(history.front().line, 5u);
  EXPECT_EQ(history.front().statement_index, 0u);
  EXPECT_EQ(history.back().line, 6u);
}

constexpr std::string_view kTrapped = R"(
.proc main
  OnErrorGoto handler
  Stmt 1
  Stmt 2
  PushInt 0
  RaiseError
  Stmt 3
  End
handler:
  Stmt 50
  ResumeNext
.end
)";

TEST_F(Debugging, StopAtTrappedError) {
  Harness h(kTrapped);
  attach(h);
  h.vm().debugger().stop_on_trapped_errors = true;
  h.vm().debugger().run_to_cursor = CursorTarget{0, 0, 3};
  EXPECT_EQ(h.run(), stop(K::Breakpoint, 50));
  const auto& record = h.vm().debugger().stop_at_error_record;
  ASSERT_TRUE(record);
  EXPECT_EQ(record->code, 5);
  ASSERT_TRUE(record->error_location);
  EXPECT_EQ(record->error_location->line, 2u);
  ASSERT_TRUE(record->continuation);
  EXPECT_EQ(record->continuation->line, 50u);
  EXPECT_EQ(record->resume_point, 2u);  // the failing statement's marker
  EXPECT_FALSE(h.vm().debugger().run_to_cursor);  // cleared by the record
  EXPECT_EQ(h.run(), RunOutcome::ended());

  // Without the request the handler runs through.
  Harness quiet(kTrapped);
  attach(quiet);
  EXPECT_EQ(quiet.run(), RunOutcome::ended());
  EXPECT_FALSE(quiet.vm().debugger().stop_at_error_record);
}

TEST_F(Debugging, ATrappedErrorStopsAtTheFirstStatementWithALine) {
  // Markers the check does not examine (InitStmt, line 0) leave the stop for the next one.
  for (std::string_view first : {"InitStmt 50", "Stmt 0"}) {
    Harness h(R"(
.proc main
  OnErrorGoto handler
  Stmt 1
  PushInt 0
  RaiseError
  Stmt 2
  End
handler:
  )" + std::string(first) + R"(
  Stmt 51
  ResumeNext
.end
)");
    attach(h);
    h.vm().debugger().stop_on_trapped_errors = true;
    EXPECT_EQ(h.run(), stop(K::Breakpoint, 51)) << first;
    const auto& record = h.vm().debugger().stop_at_error_record;
    ASSERT_TRUE(record && record->continuation) << first;
    EXPECT_EQ(record->continuation->line, 51u) << first;
    EXPECT_EQ(h.run(), RunOutcome::ended()) << first;
  }
}

TEST_F(Debugging, StopOnTrappedErrorsWithoutAnActiveDebuggerLeavesEventsRunning) {
  // KEY(1) STOP holds the key; after the trapped error KEY(1) ON lets it fire at the next statement.
  // The handler's SLEEP ends the slice before any statement is examined, with the stop pending: a
  // host may switch the debugger off there.
  constexpr std::string_view kHeldKey = R"(
.global hits Int
.proc main
  OnErrorGoto handler
  Stmt 1
  PushInt 1
  TrapDefine 0 keyed
  PushInt 1
  TrapSet 0 2
  Stmt 2
  PushInt 0
  RaiseError
  Stmt 3
  PushInt 1
  TrapSet 0 0
  Stmt 4
  Stmt 5
  End
handler:
  Stmt 0
  PushDbl 1
  Sleep 1
  Stmt 50
  ResumeNext
keyed:
  Stmt 60
  LoadGlobal hits
  PushInt 1
  AddI2
  StoreGlobal hits
  RetGosub
.end
)";
  enum class Debugger { Off, On, SwitchedOffWhileAStopIsPending };
  for (Debugger mode : {Debugger::Off, Debugger::On, Debugger::SwitchedOffWhileAStopIsPending}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Harness h(kHeldKey);
    attach(h);
    DebuggerState& d = h.vm().debugger();
    d.active = mode != Debugger::Off;
    d.stop_on_trapped_errors = true;
    kqruntime::deliver_input_event(h.vm().context(), kqruntime::InputEvent::key(std::string("\0;", 2)));  // F1
    if (mode == Debugger::On) {
      EXPECT_EQ(h.run(), stop(K::Breakpoint, 50));
    } else if (mode == Debugger::SwitchedOffWhileAStopIsPending) {
      ASSERT_EQ(h.vm().run_slice(h.host()).kind, RunStatus::Kind::Idle);
      ASSERT_TRUE(d.stop_at_error);
      d.active = false;
    }
    EXPECT_EQ(h.run(), RunOutcome::ended());
    EXPECT_EQ(h.global(0).as_i2(), 1);
    EXPECT_EQ(d.stop_at_error_record.has_value(), mode != Debugger::Off);
    EXPECT_FALSE(d.stop_at_error);
  }
}

TEST_F(Debugging, AnEventHandlerRunsBeforeTheStatementIsExamined) {
  // A trapped key starts its handler at line 2; line 2's breakpoint stops when the handler has
  // returned and the statement runs again.
  Harness h(R"(
.global hits Int
.proc main
  Stmt 1
  PushInt 1
  TrapDefine 0 handler
  PushInt 1
  TrapSet 0 0
  Stmt 2
  Stmt 3
  End
handler:
  Stmt 10
  LoadGlobal hits
  PushInt 1
  AddI2
  StoreGlobal hits
  RetGosub
.end
)");
  attach(h);
  h.vm().debugger().breakpoints = {{0, 0, 2}};
  kqruntime::deliver_input_event(h.vm().context(), kqruntime::InputEvent::key(std::string("\0;", 2)));  // F1
  EXPECT_EQ(h.run(), stop(K::Breakpoint, 2));
  EXPECT_EQ(h.global(0).as_i2(), 1);
  EXPECT_EQ(h.vm().frames().size(), 1u);
  EXPECT_EQ(h.run(), RunOutcome::ended());
}

// ---- watches ----

constexpr std::string_view kCounter = R"(
.global n Lng
.global a Empty
.proc main
  .local i Lng
top:
  Stmt 1
  LoadGlobal n
  PushLng 1
  AddI4
  StoreGlobal n
  Stmt 2
  LoadGlobal n
  PushLng 9
  CmpI4 Lt
  JumpIfTrue top
  Stmt 3
  End
.end
)";

constexpr std::string_view kNAbove4 = R"(
.global n Lng
.proc w kind 2
  .result Lng
  .local i Lng
  .local r Int
  LoadGlobal n
  PushLng 4
  CmpI4 Gt
  StoreLocal r
  LoadLocal r
  RetFn
.end
)";

TEST_F(Debugging, WatchpointFiresWhenItsValueTurnsTrue) {
  Harness h(kCounter);
  attach(h);
  watches["n > 4"] = assemble_watch(kNAbove4);
  h.vm().debugger().watches = {watch("n > 4")};
  // A breakpoint's stop evaluates the watches all the same.
  h.vm().debugger().breakpoints = {{0, 0, 1}};
  EXPECT_EQ(h.run(), stop(K::Breakpoint, 1));
  const Watch& w = h.vm().debugger().watches.at(0);
  ASSERT_TRUE(std::holds_alternative<Value>(w.last_result));
  EXPECT_TRUE(std::get<Value>(w.last_result).is(Value::Kind::Int));
  EXPECT_EQ(std::get<Value>(w.last_result).as_i2(), 0);
  h.vm().debugger().breakpoints.clear();

  EXPECT_EQ(h.run(), stop(K::Breakpoint, 2));
  EXPECT_EQ(h.global(0).as_i4(), 5);
  ASSERT_TRUE(std::holds_alternative<Value>(w.last_result));
  EXPECT_EQ(std::get<Value>(w.last_result).as_i2(), -1);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().procedure, "<main>");
  EXPECT_EQ(calls.back().module, 0);
  EXPECT_EQ(calls.back().flags, kWatchCompileFlags);

  // Disarmed, it no longer stops the run.
  h.vm().debugger().watches[0].armed = false;
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i4(), 9);
}

TEST_F(Debugging, WatchResultsAndRefusals) {
  struct Case {
    const char* name;
    std::string_view source;  // the watch's procedure, assembled; empty: not compiled at all
    std::string result;       // the error text, or "value"
  };
  const Case cases[] = {
      {"a store to a global", ".global n Lng\n.proc w kind 2\n.result Lng\n.local i Lng\n PushLng 1\n StoreGlobal n\n"
                              " PushLng 1\n RetFn\n.end",
       "Watch ist nicht nachweislich nebenwirkungsfrei: StoreGlobal(0); Aufrufe im Direktfenster verwenden"},
      {"a store to another local", ".proc w kind 2\n.result Lng\n.local i Lng\n.local r Lng\n PushLng 1\n"
                                   " StoreLocal i\n PushLng 1\n RetFn\n.end",
       "Watch ist nicht nachweislich nebenwirkungsfrei: StoreLocal(0); Aufrufe im Direktfenster verwenden"},
      {"a jump", ".proc w kind 2\n.result Lng\n.local i Lng\nx:\n Jump x\n.end",
       "Watch ist nicht nachweislich nebenwirkungsfrei: Jump(0); Aufrufe im Direktfenster verwenden"},
      {"a return without result", ".proc w kind 2\n.result Lng\n.local i Lng\n PushLng 1\n RetProc\n.end",
       "Watch ist nicht nachweislich nebenwirkungsfrei: RetProc; Aufrufe im Direktfenster verwenden"},
      {"built-in 29", ".proc w kind 2\n.result Lng\n.local i Lng\n PushSng 1\n CallBuiltin 29 1\n RetFn\n.end",
       "Watch ist nicht nachweislich nebenwirkungsfrei: CallBuiltin(29, 1); Aufrufe im Direktfenster verwenden"},
      {"built-in 38 and Len", ".global n Lng\n.proc w kind 2\n.result Lng\n.local i Lng\n LoadGlobal n\n"
                              " CallBuiltin 38 1\n CallBuiltin 0 1\n RetFn\n.end",
       "value"},
      {"a text", ".proc w kind 2\n.result Lng\n.local i Lng\n PushStr \"x\"\n RetFn\n.end",
       "Watchpoint benötigt eine numerische BASIC-Bedingung"},
      {"an array never dimensioned", ".global n Lng\n.global a Empty\n.proc w kind 2\n.result Lng\n.local i Lng\n"
                                     " LoadArr true a 1 Lng\n PushLng 0\n LoadElem 1\n RetFn\n.end",
       "Array noch nicht initialisiert; Watch führt kein Auto-DIM aus"},
      {"no RetFn", ".proc w kind 2\n.result Lng\n.local i Lng\n PushLng 1\n.end", "Watch ohne Ergebnis"},
      {"RetFn on an empty stack", ".proc w kind 2\n.result Lng\n.local i Lng\n RetFn\n.end", "Internal error"},
      {"a BASIC error", ".proc w kind 2\n.result Lng\n.local i Lng\n PushLng 1\n PushLng 0\n IDivI4\n RetFn\n.end",
       "Division by zero"},
      {"not compiled", "", "Unbekannter Ausdruck: not compiled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(kCounter);
    attach(h);
    if (!c.source.empty()) watches[c.name] = assemble_watch(c.source);
    h.vm().debugger().watches = {watch(c.name)};
    h.vm().debugger().step = h.vm().step_request(StepMode::Into);
    const auto& result = h.vm().debugger().watches.at(0).last_result;
    if (c.result == "value") {
      EXPECT_EQ(h.run(), stop(K::Breakpoint, 1));  // Len("0") is 1: it fires
      ASSERT_TRUE(std::holds_alternative<Value>(result));
      EXPECT_EQ(std::get<Value>(result).as_i2(), 1);
      h.vm().debugger().watches[0].armed = false;
    } else {
      EXPECT_EQ(h.run(), stop(K::Stepped, 1));  // a failing watch never fires
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), c.result);
    }
    EXPECT_TRUE(h.global(1).is(Value::Kind::Empty));  // no auto-DIM
    EXPECT_EQ(h.run(), RunOutcome::ended());
  }
}

TEST_F(Debugging, WatchNeedsSymbolsAndALiveFrame) {
  Harness h(kCalls);
  attach(h);
  watches["j"] = assemble_watch(
      ".proc w kind 2\n.result Lng\n.local j Lng\n.local r Lng\n"
      " LoadLocal j\n StoreLocal r\n LoadLocal r\n RetFn\n.end");
  h.vm().debugger().run_to_cursor = CursorTarget{0, 0, 20};
  EXPECT_EQ(h.run(), stop(K::Breakpoint, 20));
  h.vm().debugger().watches = {watch("j")};
  EXPECT_EQ(h.run(), stop(K::Breakpoint, 21));  // j is 5 when line 21 starts
  EXPECT_EQ(calls.back().procedure, "sub");

  // Bound to main's frame below: main's local i (0), not sub's j, is read.
  const CompiledWatch zero = assemble_watch(
      ".proc w kind 2\n.result Lng\n.local i Lng\n.local r Int\n"
      " LoadLocal i\n PushLng 0\n CmpI4 Eq\n StoreLocal r\n LoadLocal r\n RetFn\n.end");
  watches["i = 0"] = zero;
  watches["j = 0"] = zero;
  {
    Harness b(kCalls);
    attach(b);
    b.vm().debugger().run_to_cursor = CursorTarget{0, 0, 20};
    ASSERT_EQ(b.run(), stop(K::Breakpoint, 20));
    Watch in_main = watch("i = 0");
    in_main.bound = true;
    in_main.frame_id = b.vm().frames().front().id;
    b.vm().debugger().watches = {in_main, watch("j = 0")};
    EXPECT_EQ(b.run(), stop(K::Breakpoint, 21));
    EXPECT_EQ(calls[calls.size() - 2].procedure, "<main>");
    EXPECT_EQ(std::get<Value>(b.vm().debugger().watches[0].last_result).as_i2(), -1);
    EXPECT_EQ(std::get<Value>(b.vm().debugger().watches[1].last_result).as_i2(), 0);  // j is 5
  }

  // Bound to sub's frame, which has returned by line 3.
  Watch bound = watch("j");
  bound.bound = true;
  bound.frame_id = h.vm().frames().back().id;
  h.vm().debugger().watches = {bound};
  h.vm().debugger().step = h.vm().step_request(StepMode::Into);
  EXPECT_EQ(h.run(), stop(K::Stepped, 3));
  const auto& result = h.vm().debugger().watches[0].last_result;
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "Inspektionsrahmen nicht mehr erreichbar");

  h.vm().debugger().symbols.reset();
  h.vm().debugger().watches = {watch("j")};
  h.vm().debugger().step = h.vm().step_request(StepMode::Into);
  EXPECT_EQ(h.run(), stop(K::Stepped, 10));
  EXPECT_EQ(std::get<std::string>(h.vm().debugger().watches[0].last_result), "Debug-Symbole fehlen");
}

TEST_F(Debugging, AWatchNeverDimensionsAnArray) {
  // A global and a local array that no DIM has made: the watch reads neither into being.
  constexpr std::string_view program = R"(
.global n Lng
.global g Empty
.proc main
  .local a Empty
  Stmt 1
  Stmt 2
  End
.end
)";
  const std::pair<const char*, const char*> cases[] = {{"global", "true g"}, {"local", "false a"}};
  for (const auto& [name, place] : cases) {
    SCOPED_TRACE(name);
    Harness h(program);
    attach(h);
    watches[name] = assemble_watch(std::string(".global n Lng\n.global g Empty\n.proc w kind 2\n.result Lng\n"
                                               ".local a Empty\n.local r Lng\n LoadArr ") +
                                   place + " 1 Lng\n PushLng 0\n LoadElem 1\n RetFn\n.end");
    h.vm().debugger().watches = {watch(name)};
    h.vm().debugger().step = h.vm().step_request(StepMode::Into);
    EXPECT_EQ(h.run(), stop(K::Stepped, 1));
    const auto& result = h.vm().debugger().watches.at(0).last_result;
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "Array noch nicht initialisiert; Watch führt kein Auto-DIM aus");
    EXPECT_TRUE(h.global(1).is(Value::Kind::Empty));
    ASSERT_EQ(h.vm().slots().size(), 1u);
    EXPECT_TRUE(h.vm().slots()[0].is(Value::Kind::Empty));
  }
}

// Watch code that the loader would refuse is refused before it runs: it cannot reach outside the
// program's tables.
TEST_F(Debugging, WatchCodeIsValidatedAsLoadedCode) {
  const CompiledWatch good = assemble_watch(
      ".global n Lng\n.proc w kind 2\n.result Lng\n.local i Lng\n LoadGlobal n\n PushStr \"t\"\n Pop\n RetFn\n.end");
  struct Case {
    const char* name;
    std::function<void(CompiledWatch&)> spoil;
    std::string result;
  };
  const std::string invalid = "ungültige Tabellenreferenz oder Anfangsdaten";
  const Case cases[] = {
      {"as assembled", [](CompiledWatch&) {}, "value"},
      {"a global beyond the table", [](CompiledWatch& w) { w.procedure.code[0].args[0] = 500; }, invalid},
      {"a constant beyond its own list", [](CompiledWatch& w) { w.procedure.code[1].args[0] = 1; }, invalid},
      {"a local beyond its own slots",
       [](CompiledWatch& w) {
         w.procedure.code[0].op = Op::LoadLocal;
         w.procedure.code[0].args[0] = 1;
       },
       invalid},
      {"the result store with no locals",
       [](CompiledWatch& w) {
         w.procedure.local_types.clear();
         w.procedure.local_names.clear();
         w.procedure.code.insert(w.procedure.code.begin() + 1, Instr{Op::StoreLocal, {0, 0, 0, 0}});
       },
       invalid},
      {"an operand wider than its kind", [](CompiledWatch& w) { w.procedure.code[0].args[0] = 0x10000; }, invalid},
      {"an instruction that does not exist",
       [](CompiledWatch& w) { w.procedure.code[2].op = static_cast<Op>(200); }, invalid},
      {"too many constants", [](CompiledWatch& w) { w.constants.resize(65535); }, "Zu viele Debug-Stringkonstanten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(kCounter);
    attach(h);
    CompiledWatch w = good;
    c.spoil(w);
    watches["w"] = w;
    h.vm().debugger().watches = {watch("w")};
    h.vm().debugger().step = h.vm().step_request(StepMode::Into);
    EXPECT_EQ(h.run(), stop(K::Stepped, 1));
    const auto& result = h.vm().debugger().watches.at(0).last_result;
    if (c.result == "value") {
      ASSERT_TRUE(std::holds_alternative<Value>(result));
      h.vm().debugger().watches[0].armed = false;  // n turns non-zero
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), c.result);
    }
    EXPECT_EQ(h.vm().program().procedures.size(), 1u);
    EXPECT_EQ(h.vm().program().constants.size(), 0u);
    EXPECT_EQ(h.run(), RunOutcome::ended());
  }
}

TEST_F(Debugging, WatchConstantsLeaveTheProgramsTextsIntact) {
  // Each evaluation appends the watch's texts to the constant pool, which may move it; the
  // program's own texts read the same afterwards.
  Harness h(R"(
.global s Str
.global n Lng
.proc main
top:
  Stmt 1
  PushStr "abc"
  StoreGlobal s
  LoadGlobal n
  PushLng 1
  AddI4
  StoreGlobal n
  Stmt 2
  LoadGlobal n
  PushLng 5
  CmpI4 Lt
  JumpIfTrue top
.end
)");
  attach(h);
  watches["Len(\"xyz\") > 9"] = assemble_watch(
      ".proc w kind 2\n.result Lng\n.local i Lng\n PushStr \"xyz\"\n PushStr \"uvw\"\n Concat\n CallBuiltin 0 1\n"
      " PushLng 9\n CmpI4 Gt\n RetFn\n.end");
  h.vm().debugger().watches = {watch("Len(\"xyz\") > 9")};
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_str().view(), "abc");
  EXPECT_EQ(h.global(1).as_i4(), 5);
  EXPECT_EQ(std::get<Value>(h.vm().debugger().watches[0].last_result).as_i2(), 0);
  EXPECT_EQ(h.vm().program().constants.size(), 1u);
}

TEST_F(Debugging, DebuggerActionsLeaveTheProgramAsItWas) {
  // The same stops with and without a watch evaluated at every statement: frames, slots, stack,
  // error state and tables are equal at each.
  const std::string source = std::string(kCalls).insert(std::string(kCalls).find(".proc main"), ".const c \"k\"\n");
  Harness plain(source), watched(source);
  attach(plain);
  attach(watched);
  watches["n > 4"] = assemble_watch(kNAbove4);
  watched.vm().debugger().watches = {watch("n > 4")};
  for (int i = 0; i < 8; ++i) {
    plain.vm().debugger().step = plain.vm().step_request(StepMode::Into);
    watched.vm().debugger().step = watched.vm().step_request(StepMode::Into);
    const RunOutcome a = plain.run(), b = watched.run();
    EXPECT_EQ(a, b);
    EXPECT_EQ(state_of(plain.vm(), false), state_of(watched.vm(), false));
  }
  EXPECT_GE(calls.size(), 8u);
}

// ---- direct mode ----

constexpr std::string_view kPaused = R"(
.source "main.bas"
.global g Lng
.global handled Lng
.global after Lng
.proc main
  .local i Lng
  OnErrorGoto handler
  SetErl 1
  Stmt 1
  PushLng 3
  StoreLocal i
  SetErl 2
  Stmt 2
  PushInt 0
  RaiseError
  Stmt 3
  PushLng 3
  SetErr
  PushLng 77
  Gosub sr
  Pop
  Stmt 4
  LoadGlobal g
  StoreLocal i
  End
sr:
  Stmt 10
  Call sub 0
  RetGosub
handler:
  Stmt 90
  LoadGlobal handled
  PushLng 1
  AddI4
  StoreGlobal handled
  ResumeNext
.end
.proc sub
  .local j Lng
  Stmt 20
  PushLng 7
  StoreLocal j
  Stmt 21
  RetProc
.end
)";

// Direct-mode code from kqasm: the one procedure of a tiny image over the same globals.
DirectCode direct_code(std::string_view body) {
  CompiledWatch c = assemble_watch(".global g Lng\n.global handled Lng\n.global after Lng\n.proc direct\n" +
                                   std::string(body) + "\n.end\n.proc sub\n.local j Lng\n RetProc\n.end");
  return {std::move(c.procedure), std::move(c.constants), {}};
}

class DirectMode : public Debugging {
 protected:
  // Runs kPaused to line 21 (inside sub, called from a GOSUB subroutine, after a trapped error).
  void pause(Harness& h) {
    attach(h);
    h.vm().debugger().run_to_cursor = CursorTarget{0, 0, 21};
    ASSERT_EQ(h.run(), stop(K::Breakpoint, 21));
    ASSERT_EQ(h.vm().frames().size(), 2u);
    ASSERT_EQ(h.vm().erl(), 2u);
    ASSERT_EQ(h.vm().err(), 3);
    ASSERT_EQ(h.vm().stack().size(), 1u);
  }
};

TEST_F(DirectMode, AStatementRunsOnTopAndTheSnapshotGivesBackTheState) {
  Harness h(kPaused);
  pause(h);
  const std::string before = state_of(h.vm());
  auto started = h.vm().start_direct_mode(direct_code(
      " Stmt 1\n PushLng 42\n StoreGlobal g\n PushLng 99\n SetErr\n PushStr \"left\"\n Call 1 0\n PushLng 1\n"
      " RetProc"));
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(h.vm().debugger().snapshot);
  EXPECT_EQ(h.run(), stop(K::Stopped, 21));
  EXPECT_FALSE(h.vm().debugger().snapshot);
  EXPECT_EQ(state_of(h.vm()), before);
  EXPECT_EQ(h.global(0).as_i4(), 42);  // what the statement did to the program's variables stays
  EXPECT_EQ(h.run(), RunOutcome::ended());
}

TEST_F(DirectMode, AnErrorRunsTheProgramsHandlerInTheDirectFrame) {
  Harness h(kPaused);
  pause(h);
  h.vm().debugger().stop_on_trapped_errors = true;
  const std::string before = state_of(h.vm());
  ASSERT_TRUE(h.vm()
                  .start_direct_mode(direct_code(" Stmt 7\n PushLng 1\n PushLng 0\n IDivI4\n Stmt 8\n PushLng 5\n"
                                                 " StoreGlobal after\n RetProc"))
                  .ok());
  // The module-level handler takes the error in the direct frame: nothing below it is unwound.
  EXPECT_EQ(h.run(), stop(K::Breakpoint, 90));
  EXPECT_EQ(h.vm().frames().size(), 3u);
  EXPECT_EQ(h.vm().frames().back().procedure, 0u);
  EXPECT_EQ(h.vm().err(), 11);
  // RESUME NEXT goes on in the direct code, which then returns.
  EXPECT_EQ(h.run(), stop(K::Stopped, 21));
  EXPECT_EQ(state_of(h.vm()), before);
  EXPECT_EQ(h.global(1).as_i4(), 2);  // the handler ran for line 2 and for the direct code
  EXPECT_EQ(h.global(2).as_i4(), 5);
  EXPECT_EQ(h.run(), RunOutcome::ended());
}

TEST_F(DirectMode, CodeThatEndsGivesTheSnapshotBack) {
  struct Case {
    std::string_view body;
    RunOutcome outcome;
  };
  const Case cases[] = {
      // Running off its end is the statement's return.
      {" Stmt 1\n PushLng 42\n StoreGlobal g", stop(K::Stopped, 21)},
      // END ends the program; the paused program's state and tables are given back all the same.
      {" Stmt 1\n PushLng 42\n StoreGlobal g\n End\n RetProc", RunOutcome::ended()},
      {" Stmt 1\n PushLng 42\n StoreGlobal g\n SystemInstr\n RetProc", RunOutcome::ended()},
  };
  for (const Case& c : cases) {
    Harness h(kPaused);
    pause(h);
    const std::string before = state_of(h.vm());
    ASSERT_TRUE(h.vm().start_direct_mode(direct_code(c.body)).ok()) << c.body;
    EXPECT_EQ(h.run(), c.outcome) << c.body;
    EXPECT_FALSE(h.vm().debugger().snapshot) << c.body;
    EXPECT_EQ(state_of(h.vm()), before) << c.body;
    EXPECT_EQ(h.global(0).as_i4(), 42) << c.body;
    // Another statement can start.
    ASSERT_TRUE(h.vm().start_direct_mode(direct_code(" Stmt 1\n PushLng 7\n StoreGlobal g\n RetProc")).ok());
    EXPECT_EQ(h.run(), stop(K::Stopped, 21)) << c.body;
    EXPECT_EQ(h.global(0).as_i4(), 7) << c.body;
  }
}

TEST_F(DirectMode, AnUntrappedErrorStops) {
  Harness h(kTrapped);
  attach(h);
  h.vm().debugger().run_to_cursor = CursorTarget{0, 0, 50};
  ASSERT_EQ(h.run(), stop(K::Breakpoint, 50));  // inside the handler: every error is untrapped
  const std::string before = state_of(h.vm());
  ASSERT_TRUE(h.vm()
                  .start_direct_mode(direct_code(" Stmt 7\n PushLng 9\n SetErr\n SetErl 7\n PushLng 8\n PushInt 0\n"
                                                 " RaiseError\n RetProc"))
                  .ok());
  EXPECT_EQ(h.run(), stop(K::Stopped, 50));
  EXPECT_EQ(h.vm().debugger().last_direct_error,
            "Error { code: 5, line: 7, message: \"Illegal function call\" }");
  EXPECT_EQ(state_of(h.vm()), before);
  EXPECT_EQ(h.run(), RunOutcome::ended());
}

TEST_F(DirectMode, AStatementThatTrapsItsOwnErrorLeavesNoStopBehind) {
  // Its own ON LOCAL ERROR RESUME NEXT takes the error of its line 7 (ERL 7) and it returns: ERL,
  // ERR and the trapped-error stop are the paused program's again, and the program runs to its end.
  Harness h(kPaused);
  pause(h);
  h.vm().debugger().stop_on_trapped_errors = true;
  const std::string before = state_of(h.vm());
  ASSERT_TRUE(h.vm()
                  .start_direct_mode(direct_code(" SetErl 7\n Stmt 7\n OnErrorResumeNext 1\n PushInt 6\n RaiseError\n"
                                                 " RetProc"))
                  .ok());
  EXPECT_EQ(h.run(), stop(K::Stopped, 21));
  EXPECT_EQ(state_of(h.vm()), before);
  EXPECT_EQ(h.vm().erl(), 2u);
  EXPECT_FALSE(h.vm().debugger().stop_at_error_record);
  EXPECT_FALSE(h.vm().debugger().stop_at_error);
  EXPECT_EQ(h.run(), RunOutcome::ended());
}

TEST_F(DirectMode, ItsSourceFilesFollowTheProgramsAndGoWithTheSnapshot) {
  Harness h(kPaused);
  pause(h);
  h.vm().debugger().stop_on_trapped_errors = true;
  const std::string before = state_of(h.vm());
  DirectCode code = direct_code(" Stmt 1\n PushLng 1\n PushLng 0\n IDivI4\n RetProc");
  // The direct window's file, after main.bas.
  code.procedure.code.insert(code.procedure.code.begin(), Instr{Op::Source, {1, 4, 0, 0}});
  code.source_files = {SourceFile{"<direct>", 0}};
  ASSERT_TRUE(h.vm().start_direct_mode(std::move(code)).ok());
  EXPECT_EQ(h.vm().program().source_files.size(), 2u);
  // The error is trapped by the program's handler; the record names the direct window's file.
  EXPECT_EQ(h.run(), stop(K::Breakpoint, 90));
  const auto& record = h.vm().debugger().stop_at_error_record;
  ASSERT_TRUE(record && record->error_location);
  EXPECT_EQ(record->error_location->source_file, 1u);
  EXPECT_EQ(record->error_location->column, 4u);
  EXPECT_EQ(h.run(), stop(K::Stopped, 21));
  EXPECT_EQ(state_of(h.vm()), before);
  EXPECT_FALSE(h.vm().debugger().stop_at_error_record);  // cleared by the restore

  // A file of a module the program does not have is refused with the code.
  DirectCode bad = direct_code(" RetProc");
  bad.source_files = {SourceFile{"<direct>", 3}};
  auto started = h.vm().start_direct_mode(std::move(bad));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(state_of(h.vm()), before);
}

TEST_F(DirectMode, CodeTheLoaderWouldRefuseIsNotStarted) {
  Harness h(kPaused);
  pause(h);
  const std::string before = state_of(h.vm());
  DirectCode bad = direct_code(" PushLng 1\n StoreGlobal g\n RetProc");
  bad.procedure.code[1].args[0] = 40;  // no such global
  auto started = h.vm().start_direct_mode(std::move(bad));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "ungültige Tabellenreferenz oder Anfangsdaten");
  EXPECT_FALSE(h.vm().debugger().snapshot);
  EXPECT_EQ(state_of(h.vm()), before);
}

TEST(WatchSideEffects, AllowedInstructions) {
  struct Case {
    Instr instr;
    bool allowed;
  };
  const Case cases[] = {
      {{Op::Stmt, {3}}, true},           {{Op::Source, {0, 1}}, true},      {{Op::PushInt, {1}}, true},
      {{Op::Pop, {}}, true},             {{Op::PushUdtId, {0}}, false},     {{Op::LoadGlobal, {0}}, true},
      {{Op::StoreGlobal, {0}}, false},   {{Op::LoadRef, {0}}, true},        {{Op::StoreRef, {0}}, false},
      {{Op::MakeRefLocal, {0}}, false},  {{Op::StoreLocal, {2}}, true},     {{Op::StoreLocal, {1}}, false},
      {{Op::LoadArr, {0, 0, 1, 1}}, true}, {{Op::DimArr, {0, 0, 1, 1}}, false}, {{Op::LoadField, {0}}, true},
      {{Op::StoreField, {0}}, false},    {{Op::ArrBound, {0}}, true},       {{Op::FixStr, {4}}, true},
      {{Op::AddI2, {}}, true},           {{Op::Concat, {}}, true},          {{Op::ConvCyR8, {}}, true},
      {{Op::ImpI4, {}}, true},           {{Op::CmpStr, {0}}, true},         {{Op::Jump, {0}}, false},
      {{Op::Gosub, {0}}, false},         {{Op::Call, {0, 0}}, false},       {{Op::RetProc, {}}, false},
      {{Op::RetFn, {}}, true},           {{Op::CallBuiltin, {0, 1}}, true}, {{Op::CallBuiltin, {28, 1}}, true},
      {{Op::CallBuiltin, {29, 1}}, false}, {{Op::CallBuiltin, {38, 1}}, true}, {{Op::CallBuiltin, {31, 1}}, false},
      {{Op::LoadErr, {}}, true},         {{Op::LoadErl, {}}, true},         {{Op::SetErr, {}}, false},
      {{Op::RaiseError, {}}, false},     {{Op::ReadData, {0}}, false},      {{Op::Doevents, {}}, false},
      {{Op::LoadObjectProperty, {0, 0, 0}}, false}, {{Op::Unsupported, {0}}, false}, {{Op::End, {}}, false},
  };
  for (const Case& c : cases) {
    const Instr code[] = {c.instr};
    EXPECT_EQ(!watch_side_effect(code, 2).has_value(), c.allowed) << format_instr(c.instr);
  }
}

TEST(WatchHost, AWaitWithoutDeadlineSeesTheEndOfInput) {
  WatchHost host;
  EXPECT_EQ(host.wait_event(500), std::nullopt);
  EXPECT_EQ(host.elapsed_ms(), 500u);
  EXPECT_EQ(host.wait_event(100), std::nullopt);
  EXPECT_EQ(host.elapsed_ms(), 500u);
  EXPECT_EQ(host.wait_event(std::nullopt), kqruntime::InputEvent::end_of_input());
  EXPECT_EQ(host.poll_event(true), std::nullopt);
}

}  // namespace
}  // namespace kqvm
