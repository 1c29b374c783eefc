// The decoded fast form must behave exactly as the instructions it stands for, also when a fused
// sequence meets operands it does not handle inline.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;
using testing::run_program;

TEST(FusedSequences, FallBackToTheExactErrors) {
  const std::pair<const char*, RunOutcome> cases[] = {
      // LoadLocal; PushLng; CmpI4; JumpIfFalse with a text in the slot.
      {".local a Empty\n PushStr \"x\"\n StoreLocal a\n Stmt 2\n LoadLocal a\n PushLng 1\n CmpI4 Le\n JumpIfFalse 0",
       RunOutcome::error(13, 2)},
      // LoadLocal; PushLng; AddI4; StoreLocal leaving the range.
      {".local a Lng\n PushLng 2147483647\n StoreLocal a\n Stmt 2\n LoadLocal a\n PushLng 1\n AddI4\n StoreLocal a",
       RunOutcome::error(6, 2)},
      // PushLng; ModI4 and PushLng; IDivI4 by zero.
      {"PushLng 5\n PushLng 0\n ModI4", RunOutcome::error(11, 1)},
      {"PushLng -2147483648\n PushLng -1\n IDivI4", RunOutcome::error(6, 1)},
      {"PushLng -2147483648\n PushLng -1\n ModI4\n Pop", RunOutcome::ended()},
      // AddI4; StoreLocal leaving the range, and with an Int on the stack.
      {".local a Lng\n PushLng 2147483647\n PushLng 1\n AddI4\n StoreLocal a", RunOutcome::error(6, 1)},
      {".local a Lng\n PushInt 2\n PushInt 3\n MulI4\n StoreLocal a", RunOutcome::ended()},
      {".local a Lng\n PushStr \"2\"\n PushLng 3\n SubI4\n StoreLocal a", RunOutcome::error(13, 1)},
      // PushDbl; DivR8 by zero, MulR8; StoreLocal to infinity.
      {"PushDbl 1\n PushDbl 0\n DivR8", RunOutcome::error(11, 1)},
      {".local d Dbl\n PushDbl 1e300\n PushDbl 1e300\n MulR8\n StoreLocal d", RunOutcome::error(6, 1)},
      // JumpIfFalse on a text (always false) and on a Cur through the general path.
      {"PushStr \"1\"\n JumpIfFalse out\n RaiseError\nout:\n Stmt 3", RunOutcome::ended()},
      {"PushCur 0\n JumpIfTrue bad\n Jump out\nbad:\n RaiseError\nout:\n Stmt 4", RunOutcome::ended()},
      // LoadElem and StoreElem of one dimension, out of range.
      {".local a Empty\n PushInt 0\n PushInt 2\n DimArr 0 a 1 Int\n LoadArr 0 a 1 Int\n PushInt 3\n LoadElem 1",
       RunOutcome::error(9, 1)},
      {".local a Empty\n PushInt 0\n PushInt 2\n DimArr 0 a 1 Int\n LoadArr 0 a 1 Int\n PushInt -1\n PushInt 5\n"
       " StoreElem 1",
       RunOutcome::error(9, 1)},
      // Empty stacks.
      {"StoreLocal 0", RunOutcome::error(51, 1)},
      {"Pop", RunOutcome::error(51, 1)},
      {"RetFn", RunOutcome::error(51, 1)},
  };
  for (const auto& [code, expected] : cases) {
    // A leading ".local" line stays before the first statement.
    std::string body = code;
    std::string locals;
    if (body.starts_with(".local")) {
      locals = " " + body.substr(0, body.find('\n') + 1);
      body = body.substr(body.find('\n') + 1);
    }
    const std::string src = ".proc main\n .local z Empty\n" + locals + " Stmt 1\n " + body + "\n End\n.end";
    EXPECT_EQ(run_program(src), expected) << code;
  }
}

TEST(FusedSequences, JumpsIntoTheMiddleOfASequence) {
  // The loop jumps to the PushLng of a LoadLocal; PushLng; AddI4; StoreLocal sequence.
  Harness h(R"(
.global r Lng
.proc main
  .local i Lng
  .local n Lng
  PushLng 0
  Jump mid
top:
  LoadLocal i
mid:
  PushLng 1
  AddI4
  StoreLocal i
  LoadLocal n
  PushLng 1
  AddI4
  StoreLocal n
  LoadLocal n
  PushLng 5
  CmpI4 Lt
  JumpIfTrue top
  LoadLocal i
  StoreGlobal r
  End
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i4(), 5);
}

TEST(FusedSequences, StatementMarkersKeepTheirWork) {
  // 3000 fused statements: the every-1024th present happens twice, ERL and the position are kept.
  Harness h(R"(
.source "a.bas"
.source "b.bas"
.global code Lng
.global line Lng
.proc main
  .local i Lng
  OnErrorGoto handler
top:
  SetErl 7
  Source "b.bas" 4
  Stmt 7
  LoadLocal i
  PushLng 1
  AddI4
  StoreLocal i
  LoadLocal i
  PushLng 3000
  CmpI4 Lt
  JumpIfTrue top
  SetErl 9
  Source "b.bas" 2
  Stmt 9
  PushInt 5
  RaiseError
  End
handler:
  LoadErl
  StoreGlobal line
  LoadErr
  StoreGlobal code
  StopInstr
.end
)");
  h.vm().context().screen.dirty = false;
  const RunOutcome o = h.run();
  EXPECT_EQ(o, RunOutcome::with_line(RunOutcome::Kind::Stopped, 9));
  EXPECT_EQ(h.global(0).as_i4(), 5);
  EXPECT_EQ(h.global(1).as_i4(), 9);
  EXPECT_EQ(h.host().frame_count(), 2u);
  EXPECT_EQ(h.vm().frames().back().source_file, 1u);
  EXPECT_EQ(h.vm().frames().back().column, 2u);
}

TEST(FusedSequences, InterruptAtAFusedStatement) {
  Harness h(".proc main\ntop:\n SetErl 3\n Source \"main.bas\" 1\n Stmt 3\n Jump top\n.end");
  h.host().schedule_at_frame(1, kqruntime::InputEvent::interrupt());
  h.vm().context().screen.dirty = true;
  EXPECT_EQ(h.run(), RunOutcome::with_line(RunOutcome::Kind::Interrupted, 3));
}

// A break that arrives while a built-in waits (SLEEP) or reads a key (INKEY$) ends the run in the
// waiting statement's line, not in the next one.
TEST(FusedSequences, BreakDuringAWaitingBuiltInEndsInItsLine) {
  struct Case {
    const char* name;
    const char* call;
    bool at_time;  // the break arrives while the program waits (else it is queued in the host)
  };
  const Case cases[] = {
      {"SLEEP", "PushInt 30\n CallBuiltin Sleep 1", true},
      {"INKEY$", "CallBuiltin Inkey 0\n Pop", false},
  };
  for (const Case& c : cases) {
    Harness h(std::string(".source \"t.bas\"\n.proc main\n .local i Lng\n SetErl 20\n Source \"t.bas\" 1\n Stmt 20\n ") +
              c.call + "\ntop:\n SetErl 30\n Source \"t.bas\" 1\n Stmt 30\n LoadLocal i\n PushLng 1\n AddI4\n StoreLocal i\n"
              " Jump top\n.end\n");
    if (c.at_time) h.host().schedule_at_time(1000, kqruntime::InputEvent::interrupt());
    else h.host().push(kqruntime::InputEvent::interrupt());
    EXPECT_EQ(h.run(), RunOutcome::with_line(RunOutcome::Kind::Interrupted, 20)) << c.name;
  }
}

// With two NaN operands the result is the left one's NaN, bit for bit, in every form of the
// commutative operations (the processor's rule for its first operand): n is a NaN, y its negation.
TEST(FusedSequences, TwoNaNOperandsGiveTheLeftOnesBits) {
  struct Case {
    const char* name;
    const char* body;  // leaves its result in y
    bool left_is_n;
  };
  const Case cases[] = {
      {"register add of globals", "LoadGlobal n\n LoadGlobal y\n AddR8\n StoreGlobal y", true},
      {"register add, the other way", "LoadGlobal y\n LoadGlobal n\n AddR8\n StoreGlobal y", false},
      {"register multiply of globals", "LoadGlobal n\n LoadGlobal y\n MulR8\n StoreGlobal y", true},
      {"register add of locals", "LoadGlobal n\n StoreLocal a\n LoadGlobal y\n StoreLocal b\n Stmt 3\n"
                                 " LoadLocal a\n LoadLocal b\n AddR8\n StoreLocal b\n Stmt 4\n LoadLocal b\n StoreGlobal y",
       true},
      {"register multiply of locals", "LoadGlobal n\n StoreLocal a\n LoadGlobal y\n StoreLocal b\n Stmt 3\n"
                                      " LoadLocal b\n LoadLocal a\n MulR8\n StoreLocal b\n Stmt 4\n LoadLocal b\n StoreGlobal y",
       false},
      {"pair of operations", "LoadGlobal n\n LoadGlobal y\n AddR8\n LoadGlobal n\n MulR8\n StoreGlobal y", true},
      {"pair, the inner result on the right", "LoadGlobal y\n LoadGlobal n\n LoadGlobal y\n AddR8\n MulR8\n StoreGlobal y",
       false},
      {"on the stack, then stored", "LoadGlobal n\n Dup\n Pop\n LoadGlobal y\n AddR8\n StoreGlobal y", true},
      {"on the stack", "LoadGlobal n\n Dup\n Pop\n LoadGlobal y\n MulR8\n Dup\n Pop\n StoreGlobal y", true},
      {"on the stack through a call", "LoadGlobal n\n LoadGlobal y\n Call F 2\n StoreGlobal y", true},
  };
  for (const Case& c : cases) {
    Harness h(std::string(".global n Dbl\n.global y Dbl\n.proc main\n .local a Dbl\n .local b Dbl\n Stmt 1\n"
                          " PushDbl nan\n StoreGlobal n\n PushDbl nan\n NegR8\n StoreGlobal y\n Stmt 2\n ") +
              c.body + "\n End\n.end\n.proc F\n .result Dbl\n .param p Dbl\n .param q Dbl\n .local F Dbl\n Stmt 9\n"
                       " LoadLocal p\n LoadLocal q\n PushDbl 1\n MulR8\n AddR8\n StoreLocal F\n LoadLocal F\n RetFn\n.end\n");
    ASSERT_EQ(h.run(), RunOutcome::ended()) << c.name;
    const std::uint64_t n = std::bit_cast<std::uint64_t>(h.global(0).as_r8());
    const std::uint64_t y0 = n ^ (std::uint64_t{1} << 63);
    EXPECT_NE(h.global(1).as_r8(), h.global(1).as_r8()) << c.name;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(h.global(1).as_r8()), c.left_is_n ? n : y0) << c.name;
  }
}

// ERL is the line of the last SetErl run, whichever frame ran it: a statement marker run inline
// writes it lazily, so it must be written when the frame that ran the marker returns (each way of
// returning), and a lone SetErl after a marker must keep its own line.
TEST(FusedSequences, ErlIsTheLastLineSetInAnyFrame) {
  struct Case {
    const char* name;
    const char* main;    // main's statement 2, after its marker; it ends by raising an error
    const char* callee;  // the body of F (a FUNCTION of a Lng)
    std::int32_t erl;
  };
  const char* const marker = "SetErl 20\n Source \"t.bas\" 1\n Stmt 20\n ";
  const std::string plain_return = std::string(marker) + "PushLng 5\n RetFn";
  const std::string register_return = std::string(marker) + "LoadLocal F\n RetFn";
  const std::string marked_then_return = std::string(marker) + "LoadLocal F\n PushLng 1\n AddI4\n StoreLocal F\n LoadLocal F\n RetFn";
  const std::string proc_return = std::string(marker) + "Call S 0\n PushLng 1\n RetFn";
  const char* const call_then_raise = "Call F 0\n Pop\n PushInt 5\n RaiseError";
  const Case cases[] = {
      {"return of a stack value", call_then_raise, plain_return.c_str(), 20},
      {"return of a local", call_then_raise, register_return.c_str(), 20},
      {"return after a marked form", call_then_raise, marked_then_return.c_str(), 20},
      {"return from a SUB called by the function", call_then_raise, proc_return.c_str(), 30},
      {"a lone SetErl after the marker", "SetErl 3\n PushInt 5\n RaiseError", plain_return.c_str(), 3},
      {"a marked form after the marker", "LoadLocal i\n PushLng 1\n AddI4\n StoreLocal i\n PushInt 5\n RaiseError",
       plain_return.c_str(), 2},
      // The screen to present: the next marker takes the full statement work.
      {"a full marker", "PushLng 1\n CallBuiltin PrintItem 1\n SetErl 4\n Source \"t.bas\" 1\n Stmt 4\n PushInt 5\n RaiseError",
       plain_return.c_str(), 4},
      {"a full marker of a marked form",
       "PushLng 1\n CallBuiltin PrintItem 1\n SetErl 4\n Source \"t.bas\" 1\n Stmt 4\n LoadLocal i\n PushLng 0\n ModI4\n StoreLocal i",
       plain_return.c_str(), 4},
      // A later statement of a numbered line (a marker without SetErl) keeps the line its first
      // statement's marker left to be written: 30 T% = 30: X% = 1 \ 0.
      {"a later statement of the line",
       "PushLng 30\n StoreLocal i\n Source \"t.bas\" 9\n Stmt 2\n PushLng 1\n PushLng 0\n IDivI4\n StoreLocal i",
       plain_return.c_str(), 2},
      {"a later statement of the line after a SUB's line",
       "Call S 0\n SetErl 4\n Source \"t.bas\" 1\n Stmt 4\n PushLng 30\n StoreLocal i\n Source \"t.bas\" 9\n Stmt 4\n"
       " PushLng 1\n PushLng 0\n IDivI4\n StoreLocal i",
       plain_return.c_str(), 4},
      {"RESUME after a statement of the line reached by a jump",
       "Jump later\n SetErl 8\n Source \"t.bas\" 1\n Stmt 8\nlater:\n SetErl 6\n Source \"t.bas\" 1\n Stmt 6\n"
       " PushLng 2\n StoreLocal i\n Source \"t.bas\" 9\n Stmt 6\n Resume0",
       plain_return.c_str(), 6},
  };
  for (const Case& c : cases) {
    const std::string source = std::string(".source \"t.bas\"\n.global line Lng\n.proc main\n .local i Lng\n Stmt 1\n"
                                           " OnErrorGoto handler\n SetErl 2\n Source \"t.bas\" 1\n Stmt 2\n ") +
                               c.main + "\n End\nhandler:\n Stmt 10\n LoadErl\n StoreGlobal line\n End\n.end\n"
                               ".proc F\n .result Lng\n .local F Lng\n " + c.callee + "\n.end\n"
                               ".proc S kind 1\n SetErl 30\n Source \"t.bas\" 1\n Stmt 30\n RetProc\n.end\n";
    Harness h(source);
    EXPECT_EQ(h.run(), RunOutcome::ended()) << c.name;
    EXPECT_EQ(h.global(0).as_i4(), c.erl) << c.name;
  }
}

// A frame pushed by an inline call takes the place of one that returned: nothing of the earlier
// frame (its ON LOCAL ERROR setting, its GOSUB entries, its position) may show in the later one.
TEST(InlineFrames, StartCleanWhereAnotherReturned) {
  struct Case {
    const char* name;
    const char* first;   // the body of the procedure called first
    const char* second;  // the body of the procedure called next, at the same depth
    RunOutcome expected;
  };
  const Case cases[] = {
      // A local handler left set: the second procedure's error is not trapped by it.
      {"local handler", "Stmt 10\n OnErrorLocal h\n RetProc\nh:\n Stmt 11\n ResumeNext",
       "Stmt 20\n SetErl 20\n PushInt 0\n RaiseError\n RetProc", RunOutcome::error(5, 20)},
      {"resume next setting", "Stmt 10\n OnErrorResumeNext true\n RetProc",
       "Stmt 20\n SetErl 20\n PushInt 0\n RaiseError\n RetProc", RunOutcome::error(5, 20)},
      // GOSUB entries left by a return from inside the subroutine go with the frame: the main
      // code's RETURN takes its own (a leaked entry, 4, would reach StopInstr).
      {"gosub entries", "Stmt 10\n PushInt 0\n Pop\n Gosub s\n RetProc\ns:\n Stmt 11\n RetProc",
       "Stmt 20\n RetProc", RunOutcome::ended()},
      {"return without gosub", "Stmt 10\n PushInt 0\n Pop\n Gosub s\n RetProc\ns:\n Stmt 11\n RetProc",
       "Stmt 20\n RetGosub\n RetProc", RunOutcome::error(3, 20)},
      // A frame's error before its first statement marker has line 0, not the earlier frame's.
      {"position", "SetErl 10\n Source \"other.bas\" 7\n Stmt 10\n PushLng 1\n CallBuiltin PrintItem 1\n RetProc",
       "PushInt 0\n RaiseError\n RetProc", RunOutcome::error(5, 0)},
  };
  for (const Case& c : cases) {
    const std::string source = std::string(".source \"main.bas\"\n.source \"other.bas\"\n.proc main\n Stmt 1\n Gosub m\n Stmt 3\n End\n"
                                           " StopInstr\nm:\n Stmt 2\n Call first 0\n Call second 0\n RetGosub\n.end\n"
                                           ".proc first\n ") +
                               c.first + "\n.end\n.proc second\n " + c.second + "\n.end\n";
    Harness h(source);
    EXPECT_EQ(h.run(), c.expected) << c.name;
  }
}

// A program's first call is pushed inline too, also from a main code without local variables
// (a pushed frame gets its id at the push, an inline one only when the debugger asks): the slots
// of the first callee have their room from the start, with a pushed value and with variables as
// arguments. A callee of more slots than that room makes its room at its push.
TEST(InlineFrames, TheFirstCallRunsInline) {
  struct Case {
    const char* name;
    const char* call;
    int locals;  // of the callee, past its two parameters
    bool first_inline;
  };
  const Case cases[] = {
      {"pushed", "PushLng 2\n PushLng 3\n Call f 2", 1, true},
      {"from variables", "LoadGlobal a\n LoadGlobal b\n Call f 2", 1, true},
      {"past the room", "PushLng 2\n PushLng 3\n Call f 2", 400, false},
  };
  for (const Case& c : cases) {
    std::string locals;
    for (int i = 0; i < c.locals; ++i) locals += " .local l" + std::to_string(i) + " Lng\n";
    Harness h(std::string(".global r Lng\n.global a Lng\n.global b Lng\n.proc main\n Stmt 1\n PushLng 2\n StoreGlobal a\n"
                          " PushLng 3\n StoreGlobal b\n Stmt 2\n ") +
              c.call + "\n StoreGlobal r\n Stmt 3\n End\n.end\n.proc f kind 2\n .param x Lng\n .param y Lng\n .result Lng\n" +
              locals + " Stmt 10\n LoadLocal x\n LoadLocal y\n MulI4\n StopInstr\n RetFn\n.end\n");
    EXPECT_EQ(h.run(), RunOutcome::with_line(RunOutcome::Kind::Stopped, 10)) << c.name;
    ASSERT_EQ(h.vm().frames().size(), 2u) << c.name;
    if (!testing::plain_mode()) {
      EXPECT_EQ(h.vm().frames().back().id == 0, c.first_inline) << c.name;
    }
    EXPECT_EQ(h.vm().stack().size(), 1u) << c.name;
  }
}

// A function's result stored into a variable right after the call: into a local or a global, over a
// number or over a text (released), a text result, a result the caller computes with; also with the
// slice's work running out at any point, the return's own check point included.
TEST(InlineFrames, AResultStoredIntoAVariableAfterTheCall) {
  struct Case {
    const char* name;
    const char* before;  // sets v (a local) and g (a global), both Variant
    const char* call;    // leaves its result in v or g
    const char* check;   // pushes what the case must leave
  };
  const Case cases[] = {
      {"local over a number", "PushDbl 2\n StoreLocal v", "PushDbl 1.5\n Call f 1\n StoreLocal v", "LoadLocal v"},
      {"local over a text", "PushStr \"abc\"\n StoreLocal v", "PushDbl 1.5\n Call f 1\n StoreLocal v", "LoadLocal v"},
      {"global over a number", "PushDbl 2\n StoreGlobal g", "PushDbl 1.5\n Call f 1\n StoreGlobal g", "LoadGlobal g"},
      {"global over a text", "PushStr \"abc\"\n StoreGlobal g", "PushDbl 1.5\n Call f 1\n StoreGlobal g", "LoadGlobal g"},
      {"computed with", "PushDbl 2\n StoreLocal v", "PushDbl 1.5\n Call f 1\n PushDbl 2\n MulR8\n StoreLocal v",
       "LoadLocal v"},
      {"text result", "PushDbl 2\n StoreLocal v", "Call t 0\n StoreLocal v", "LoadLocal v"},
      {"twice in a line", "PushDbl 0\n StoreLocal v",
       "LoadLocal v\n Call f 1\n StoreLocal v\n LoadLocal v\n Call f 1\n StoreGlobal g", "LoadGlobal g"},
  };
  const std::string procedures =
      ".proc f kind 2\n .param x Dbl\n .result Dbl\n .local f Dbl\n SetErl 10\n Source \"t.bas\" 1\n Stmt 10\n"
      " LoadLocal x\n PushDbl 1\n AddR8\n StoreLocal f\n SetErl 11\n Source \"t.bas\" 1\n Stmt 11\n LoadLocal f\n"
      " RetFn\n.end\n"
      ".proc t kind 2\n .result Str\n .local t Str\n Stmt 20\n PushStr \"xyz\"\n StoreLocal t\n Stmt 21\n LoadLocal t\n"
      " RetFn\n.end\n";
  for (const Case& c : cases) {
    const std::string source = std::string(".source \"t.bas\"\n.global out Empty\n.global g Empty\n.proc main\n .local v Empty\n"
                                           " Stmt 1\n ") +
                               c.before + "\n SetErl 2\n Source \"t.bas\" 1\n Stmt 2\n " + c.call +
                               "\n Stmt 3\n " + c.check + "\n StoreGlobal out\n Stmt 4\n End\n.end\n" + procedures;
    Value expected;
    {
      Harness h(source);
      ASSERT_EQ(h.run(), RunOutcome::ended()) << c.name;
      expected = h.global(0);
      EXPECT_TRUE(expected.is(Value::Kind::Dbl) || expected.is(Value::Kind::Str)) << c.name;
    }
    for (std::uint64_t budget = 1; budget <= 24; ++budget) {
      Harness h(source);
      h.vm().set_slice_budget(budget);
      EXPECT_EQ(h.run(), RunOutcome::ended()) << c.name << " budget " << budget;
      EXPECT_TRUE(testing::same_value(h.global(0), expected)) << c.name << " budget " << budget;
      EXPECT_EQ(h.vm().stack().size(), 0u) << c.name << " budget " << budget;
    }
  }
}

// A Lng result with a constant added or taken away and stored right after the call (f(n - 1) + 1):
// into a local or a global, over a text, an Int result, an overflow, a recursion; also with the
// slice's work running out at any point, the return's own check point included.
TEST(InlineFrames, AResultWithAConstantAddedStoredAfterTheCall) {
  struct Case {
    const char* name;
    const char* call;  // line 2: leaves its result in v or g
    const char* check;
    RunOutcome outcome;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"plus into a local", "PushLng 5\n Call f 1\n PushLng 1\n AddI4\n StoreLocal v", "LoadLocal v", RunOutcome::ended(), 11},
      {"minus into a global", "PushLng 5\n Call f 1\n PushLng 3\n SubI4\n StoreGlobal g", "LoadGlobal g",
       RunOutcome::ended(), 7},
      {"over a text", "PushStr \"abc\"\n StoreLocal v\n PushLng 5\n Call f 1\n PushLng 1\n AddI4\n StoreLocal v",
       "LoadLocal v", RunOutcome::ended(), 11},
      {"an Int result", "Call s 0\n PushLng 1\n AddI4\n StoreLocal v", "LoadLocal v", RunOutcome::ended(), 5},
      {"an overflow", "Call big 0\n PushLng 1\n AddI4\n StoreLocal v", "LoadLocal v", RunOutcome::error(6, 2), 0},
      {"a recursion", "PushLng 40\n Call d 1\n StoreLocal v", "LoadLocal v", RunOutcome::ended(), 40},
  };
  const std::string procedures =
      ".proc f kind 2\n .param x Lng\n .result Lng\n .local f Lng\n SetErl 10\n Source \"t.bas\" 1\n Stmt 10\n"
      " LoadRef x\n PushLng 2\n MulI4\n StoreLocal f\n SetErl 11\n Source \"t.bas\" 1\n Stmt 11\n LoadLocal f\n RetFn\n.end\n"
      ".proc s kind 2\n .result Int\n .local s Int\n Stmt 20\n PushInt 4\n StoreLocal s\n Stmt 21\n LoadLocal s\n RetFn\n.end\n"
      ".proc big kind 2\n .result Lng\n .local big Lng\n Stmt 30\n PushLng 2147483647\n StoreLocal big\n Stmt 31\n"
      " LoadLocal big\n RetFn\n.end\n"
      ".proc d kind 2\n .param n Lng\n .result Lng\n .local d Lng\n SetErl 40\n Source \"t.bas\" 1\n Stmt 40\n"
      " LoadRef n\n PushLng 0\n CmpI4 Eq\n JumpIfFalse deeper\n SetErl 41\n Source \"t.bas\" 1\n Stmt 41\n PushLng 0\n"
      " StoreLocal d\n Jump back\ndeeper:\n SetErl 42\n Source \"t.bas\" 1\n Stmt 42\n LoadRef n\n PushLng 1\n SubI4\n"
      " Call d 1\n PushLng 1\n AddI4\n StoreLocal d\nback:\n SetErl 43\n Source \"t.bas\" 1\n Stmt 43\n LoadLocal d\n"
      " RetFn\n.end\n";
  // Line 1 grows the operand stack past its first room, so that a return to an empty stack passes
  // its check point without the stack's work.
  std::string grow;
  for (int n = 0; n < 300; ++n) grow += " PushLng 0\n";
  for (int n = 0; n < 300; ++n) grow += " Pop\n";
  for (const Case& c : cases) {
    const std::string source = std::string(".source \"t.bas\"\n.global out Empty\n.global g Empty\n.proc main\n .local v Empty\n"
                                           " Stmt 1\n") + grow + " SetErl 2\n Source \"t.bas\" 1\n Stmt 2\n " +
                               c.call + "\n Stmt 3\n " + c.check + "\n StoreGlobal out\n Stmt 4\n End\n.end\n" + procedures;
    for (std::uint64_t budget = 0; budget <= 40; ++budget) {
      Harness h(source);
      if (budget > 0) h.vm().set_slice_budget(budget);
      EXPECT_EQ(h.run(), c.outcome) << c.name << " budget " << budget;
      const Value& out = h.global(0);
      if (c.outcome == RunOutcome::ended()) {
        EXPECT_TRUE(out.is(Value::Kind::Lng)) << c.name << " budget " << budget;
        EXPECT_EQ(out.is(Value::Kind::Lng) ? out.as_i4() : -1, c.expected) << c.name << " budget " << budget;
      }
      EXPECT_EQ(h.vm().stack().size(), 0u) << c.name << " budget " << budget;
    }
  }
}

// Whether procedure p's decoded code has a call that takes its arguments straight from variables,
// and, with `marked`, its marked copy at the statement marker before it.
bool has_call_with_arguments(const std::string& source, bool marked, std::size_t p = 0) {
  auto program = load_program(testing::assemble_or_fail(source));
  if (!program) return false;
  std::vector<Value> globals(program->global_types.size());
  Value temporaries[kChainTemporaries];
  FastProc fast;
  decode_fast(*program, program->procedures.at(p), FastEnv{globals.data(), temporaries}, fast);
  const auto found = [&](bool at_marker) {
    return std::any_of(fast.code.begin(), fast.code.end(), [&](const FastCode& c) {
      return c.op == FastOp::CallArgs && (c.base() == FastOp::StmtTriple) == at_marker;
    });
  };
  return found(false) && (!marked || found(true));
}

// A statement marker of line n, with the source position (so that a call after it runs marked) or
// without.
std::string marker_of(int n, bool marked) {
  const std::string l = std::to_string(n);
  return marked ? "SetErl " + l + "\n Source \"t.bas\" 1\n Stmt " + l + "\n " : "Stmt " + l + "\n ";
}

// A call whose arguments are variables passed by value or by reference makes them in the callee's
// slots itself: the callee sees the values, writes back through the Refs, and a by-value text is
// a copy; a jump to its second argument or to the Call runs the plain instructions.
TEST(InlineFrames, CallsTakeTheirArgumentsStraightFromVariables) {
  // main: la = 5, ga = 7, ls = "ab"; line 2 calls f with <args>; f(x, y) returns x * 10 + y and sets
  // its parameters to 1 and 2; line 3 copies la and ga to globals 1 and 2 and the result to global 0.
  struct Case {
    const char* args;  // the argument instructions, or a jump into them
    std::int32_t result, la, ga;
  };
  const Case cases[] = {
      {"LoadLocal la\n LoadGlobal ga", 57, 5, 7},
      {"MakeRefLocal la\n LoadGlobal ga", 57, 1, 7},
      {"LoadLocal la\n MakeRefGlobal ga", 57, 5, 2},
      {"MakeRefGlobal ga\n MakeRefLocal la", 75, 2, 1},
      {"MakeRefLocal la\n MakeRefLocal la", 55, 2, 7},
      // Into the middle: the first argument pushed before a jump to the second, or to the Call.
      {"LoadGlobal ga\n Jump second\n LoadLocal la\nsecond:\n LoadLocal la", 75, 5, 7},
      {"LoadGlobal ga\n MakeRefLocal la\n Jump call\n LoadLocal la\n LoadLocal la\ncall:", 75, 2, 7},
  };
  for (const bool marked : {false, true})
  for (const Case& c : cases) {
    const std::string source = std::string(
                                   ".source \"t.bas\"\n.global r Lng\n.global la_out Lng\n.global ga Lng\n.proc main\n"
                                   " .local la Lng\n Stmt 1\n PushLng 5\n StoreLocal la\n PushLng 7\n StoreGlobal ga\n ") +
                               marker_of(2, marked) + c.args +
                               "\n Call f 2\n StoreGlobal r\n Stmt 3\n LoadLocal la\n StoreGlobal la_out\n End\n.end\n"
                               ".proc f kind 2\n .param x Lng\n .param y Lng\n .result Lng\n .local f Lng\n Stmt 10\n"
                               " LoadRef x\n PushLng 10\n MulI4\n LoadRef y\n AddI4\n StoreLocal f\n PushLng 1\n StoreRef x\n"
                               " PushLng 2\n StoreRef y\n LoadLocal f\n RetFn\n.end\n";
    SCOPED_TRACE(source);
    // A statement that starts with the call runs it marked.
    const bool starts = std::string(c.args).find("Jump") == std::string::npos;
    EXPECT_TRUE(has_call_with_arguments(source, marked && starts));
    Harness h(source);
    EXPECT_EQ(h.run(), RunOutcome::ended());
    EXPECT_EQ(h.global(0).as_i4(), c.result);
    EXPECT_EQ(h.global(1).as_i4(), c.la);
    EXPECT_EQ(h.global(2).as_i4(), c.ga);
  }
  // A text passed by value is the callee's own copy.
  Harness h(R"(
.global r Empty
.proc main
 .local s Str
 PushStr "ab"
 StoreLocal s
 LoadLocal s
 Call f 1
 Pop
 LoadLocal s
 StoreGlobal r
 End
.end
.proc f kind 2
 .param x Str
 .result Lng
 PushStr "zz"
 StoreRef x
 PushLng 0
 RetFn
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_str().view(), "ab");
}

// A by-reference parameter read in the callee's first statement: through a fresh Ref to a local or
// a global, and through a Ref that a function returned to one of its own locals, which names a slot
// of the next frame (its Ref itself, its result variable) or the first slot past the top and beyond
// (error 51 at the callee's line, as the plain instructions raise it). Each also with the slice's
// work running out at every point.
TEST(InlineFrames, ByReferenceParametersNamingSlotsAtTheTop) {
  struct Case {
    const char* name;
    const char* argument;  // line 2: the argument of f
    RunOutcome outcome;
    std::int32_t r;      // f's result, when it ends
    std::int32_t code;   // the error trapped, and its line
    std::int32_t line;
  };
  const Case cases[] = {
      {"a local", "MakeRefLocal i", RunOutcome::ended(), 42, 0, 0},
      {"a global", "MakeRefGlobal n", RunOutcome::ended(), 8, 0, 0},
      {"the callee's result variable", "Call mk1 0\n StoreGlobal g\n LoadGlobal g", RunOutcome::ended(), 1, 0, 0},
      {"the first slot past the top", "Call mk2 0\n StoreGlobal g\n LoadGlobal g", RunOutcome::ended(), -1, 51, 30},
      {"beyond the top", "Call mk3 0\n StoreGlobal g\n LoadGlobal g", RunOutcome::ended(), -1, 51, 30},
  };
  // mkN returns a Ref to its local kN; f's frame (x, its result f) takes the place of mk's.
  std::string makers;
  for (int k = 1; k <= 3; ++k)
    makers += ".proc mk" + std::to_string(k) + " kind 2\n .result Lng\n .local k0 Lng\n .local k1 Lng\n .local k2 Lng\n"
              " .local k3 Lng\n Stmt 20\n PushLng 5\n StoreLocal k" + std::to_string(k) + "\n MakeRefLocal k" +
              std::to_string(k) + "\n RetFn\n.end\n";
  for (const Case& c : cases) {
    const std::string source =
        std::string(".source \"t.bas\"\n.global r Lng\n.global code Lng\n.global line Lng\n.global g Empty\n.global n Lng\n"
                    ".proc main\n .local i Lng\n SetErl 1\n Stmt 1\n OnErrorGoto handler\n PushLng -1\n StoreGlobal r\n"
                    " PushLng 41\n StoreLocal i\n PushLng 7\n StoreGlobal n\n SetErl 2\n Source \"t.bas\" 1\n Stmt 2\n ") +
        c.argument + "\n Call f 1\n StoreGlobal r\n SetErl 3\n Stmt 3\n End\nhandler:\n Stmt 10\n LoadErr\n"
        " StoreGlobal code\n LoadErl\n StoreGlobal line\n End\n.end\n"
        ".proc f kind 2\n .param x Lng\n .result Lng\n .local f Lng\n SetErl 30\n Source \"t.bas\" 1\n Stmt 30\n"
        " LoadRef x\n PushLng 1\n AddI4\n StoreLocal f\n SetErl 31\n Source \"t.bas\" 1\n Stmt 31\n LoadLocal f\n"
        " RetFn\n.end\n" + makers;
    for (std::uint64_t budget = 0; budget <= 30; ++budget) {
      Harness h(source);
      if (budget > 0) h.vm().set_slice_budget(budget);
      EXPECT_EQ(h.run(), c.outcome) << c.name << " budget " << budget;
      EXPECT_EQ(h.global(0).as_i4(), c.r) << c.name << " budget " << budget;
      EXPECT_EQ(h.global(1).as_i4(), c.code) << c.name << " budget " << budget;
      EXPECT_EQ(h.global(2).as_i4(), c.line) << c.name << " budget " << budget;
    }
  }
}

// A statement that is a call with its arguments taken from variables gives its line to the callee:
// an error raised before the callee's own first line number has the call's line as ERL, whether the
// call always follows its statement's marker or a jump may land after it; with one argument or two,
// by reference or by value. Each also with the slice's work running out at every point.
TEST(InlineFrames, ACallStatementGivesItsLineToTheCallee) {
  struct Case {
    const char* name;
    const char* call;   // line 2
    const char* after;  // after End
  };
  const Case cases[] = {
      {"by reference", "MakeRefLocal i\n Call g 1\n StoreLocal r", ""},
      {"by value", "LoadLocal i\n Call g 1\n StoreLocal r", ""},
      {"two arguments", "LoadLocal i\n MakeRefLocal i\n Call h 2\n StoreLocal r", ""},
      {"a jump target after the call", "MakeRefLocal i\n Call g 1\nback:\n StoreLocal r", "Jump back\n"},
  };
  for (const bool marked : {false, true})
  for (const Case& c : cases) {
    const std::string source =
        std::string(".source \"t.bas\"\n.global code Lng\n.global line Lng\n.proc main\n .local i Lng\n .local r Lng\n"
                    " SetErl 1\n Stmt 1\n OnErrorGoto handler\n ") +
        (marked ? "SetErl 2\n Source \"t.bas\" 1\n Stmt 2\n " : "SetErl 2\n Stmt 2\n ") + c.call +
        "\n SetErl 3\n Stmt 3\n End\n " + c.after + "handler:\n Stmt 10\n LoadErr\n StoreGlobal code\n"
        " LoadErl\n StoreGlobal line\n End\n.end\n"
        ".proc g kind 2\n .param x Lng\n .result Lng\n .local g Lng\n Stmt 40\n PushInt 5\n RaiseError\n LoadLocal g\n"
        " RetFn\n.end\n"
        ".proc h kind 2\n .param x Lng\n .param y Lng\n .result Lng\n .local h Lng\n Stmt 50\n PushInt 5\n RaiseError\n"
        " LoadLocal h\n RetFn\n.end\n";
    SCOPED_TRACE(source);
    EXPECT_TRUE(has_call_with_arguments(source, marked));
    for (std::uint64_t budget = 0; budget <= 20; ++budget) {
      Harness h(source);
      if (budget > 0) h.vm().set_slice_budget(budget);
      EXPECT_EQ(h.run(), RunOutcome::ended()) << c.name << " budget " << budget;
      EXPECT_EQ(h.global(0).as_i4(), 5) << c.name << " budget " << budget;
      EXPECT_EQ(h.global(1).as_i4(), 2) << c.name << " budget " << budget;
    }
  }
}

// The depth bound of such a call is that of the plain Call: error 7 at exactly the bound, at the
// calling statement's line, trapped, and RESUME NEXT goes on after it.
TEST(InlineFrames, CallsWithTheirArgumentsStopAtTheDepthBound) {
  for (const bool marked : {false, true}) {
  const std::string source = R"(
.source "t.bas"
.global depth Lng
.global line Lng
.global code Lng
.proc main
  Stmt 1
  OnErrorGoto handler
  PushLng 0
  Call p 1
  Stmt 2
  End
handler:
  Stmt 10
  LoadErl
  StoreGlobal line
  LoadErr
  StoreGlobal code
  ResumeNext
.end
.proc p
  .param n Lng
  SetErl 20
  Stmt 20
  LoadGlobal depth
  PushLng 1
  AddI4
  StoreGlobal depth
  )" + marker_of(21, marked) + R"(
  LoadGlobal depth
  Call p 1
  RetProc
.end
)";
  SCOPED_TRACE(source);
  EXPECT_TRUE(has_call_with_arguments(source, marked, 1));
  Harness h(source);
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i4(), static_cast<std::int32_t>(kMaxCallDepth - 1));
  EXPECT_EQ(h.global(1).as_i4(), marked ? 21 : 20);  // the last SetErl's line
  EXPECT_EQ(h.global(2).as_i4(), 7);
  EXPECT_EQ(h.vm().frames().size(), 1u);
  }
}

// Whether procedure p's decoded code has a register form that may write its result straight into
// the callee's first slot of the call after it.
bool has_placed_argument(const std::string& source, std::size_t p = 0) {
  auto program = load_program(testing::assemble_or_fail(source));
  if (!program) return false;
  std::vector<Value> globals(program->global_types.size());
  Value temporaries[kChainTemporaries];
  FastProc fast;
  decode_fast(*program, program->procedures.at(p), FastEnv{globals.data(), temporaries}, fast);
  return std::any_of(fast.code.begin(), fast.code.end(), [](const FastCode& c) {
    return c.op >= FastOp::RAddI4L && c.op <= FastOp::RRetFnR && c.z == (kOperandPush | kOperandArgument);
  });
}

// An argument computed by a register form right before a call of one argument goes straight into
// the callee's slot: a Dbl from a local, from a global, from two operations, an Int comparison, an
// Int; where the call cannot run inline (the callee's slots past the room) or the Call is reached
// by a jump the argument is pushed as before; an overflow raises its error before any call. Each
// case also with the slice's work running out at every point.
TEST(InlineFrames, AComputedArgumentGoesStraightIntoTheCalleesSlot) {
  struct Case {
    const char* name;
    const char* call;  // line 2: leaves its result in r
    bool placed;       // the decoder lets the argument go straight into the slot
    RunOutcome outcome;
    double r;
  };
  const Case cases[] = {
      {"double from a local", "LoadLocal d\n PushDbl 0.5\n MulR8\n Call h 1\n StoreGlobal r", true, RunOutcome::ended(), 2.5},
      {"double from a global", "LoadGlobal g\n PushDbl 0.5\n MulR8\n Call h 1\n StoreGlobal r", true, RunOutcome::ended(), 4},
      {"two operations", "LoadLocal d\n PushDbl 2\n MulR8\n PushDbl 1\n AddR8\n Call h 1\n StoreGlobal r", true,
       RunOutcome::ended(), 8},
      {"a comparison", "LoadLocal i\n PushLng 5\n CmpI4 Lt\n Call k 1\n StoreGlobal r", true, RunOutcome::ended(), -2},
      {"an integer", "LoadLocal j\n PushInt 7\n AddI2\n Call k 1\n StoreGlobal r", true, RunOutcome::ended(), 18},
      {"used after the call", "LoadLocal d\n PushDbl 0.5\n MulR8\n Call h 1\n LoadLocal d\n AddR8\n StoreGlobal r", true,
       RunOutcome::ended(), 5.5},
      {"past the room", "LoadLocal i\n PushLng 1\n AddI4\n Call big 1\n StoreGlobal r", true, RunOutcome::ended(), 6},
      {"the call reached by a jump", "PushDbl 7\n Jump c\n LoadLocal d\n PushDbl 0.5\n MulR8\nc:\n Call h 1\n StoreGlobal r",
       true, RunOutcome::ended(), 8},
      {"an overflow", "LoadLocal i\n PushLng 2147483647\n AddI4\n Call big 1\n StoreGlobal r", true, RunOutcome::error(6, 2),
       0},
  };
  std::string big_locals;
  for (int n = 0; n < 400; ++n) big_locals += " .local l" + std::to_string(n) + " Lng\n";
  for (const Case& c : cases) {
    const std::string source =
        std::string(".source \"t.bas\"\n.global r Empty\n.global g Dbl\n.proc main\n .local d Dbl\n .local i Lng\n .local j Int\n"
                    " SetErl 1\n Source \"t.bas\" 1\n Stmt 1\n PushDbl 3\n StoreLocal d\n PushDbl 6\n StoreGlobal g\n"
                    " PushLng 2\n StoreLocal i\n PushInt 2\n StoreLocal j\n SetErl 2\n Source \"t.bas\" 1\n Stmt 2\n ") +
        c.call + "\n SetErl 3\n Stmt 3\n End\n.end\n"
        ".proc h kind 2\n .param x Dbl\n .result Dbl\n .local h Dbl\n SetErl 10\n Source \"t.bas\" 1\n Stmt 10\n"
        " LoadRef x\n PushDbl 1\n AddR8\n StoreLocal h\n SetErl 11\n Source \"t.bas\" 1\n Stmt 11\n LoadLocal h\n RetFn\n.end\n"
        ".proc k kind 2\n .param x Int\n .result Int\n .local k Int\n Stmt 20\n LoadRef x\n PushInt 2\n MulI2\n StoreLocal k\n"
        " Stmt 21\n LoadLocal k\n RetFn\n.end\n"
        ".proc big kind 2\n .param x Lng\n .result Lng\n .local big Lng\n" + big_locals +
        " Stmt 30\n LoadRef x\n PushLng 2\n MulI4\n StoreLocal big\n Stmt 31\n LoadLocal big\n RetFn\n.end\n";
    EXPECT_EQ(has_placed_argument(source), c.placed) << c.name;
    for (std::uint64_t budget = 0; budget <= 30; ++budget) {
      Harness h(source);
      if (budget > 0) h.vm().set_slice_budget(budget);
      EXPECT_EQ(h.run(), c.outcome) << c.name << " budget " << budget;
      const Value& r = h.global(0);
      const double got = r.is(Value::Kind::Int) ? r.as_i2() : r.is(Value::Kind::Lng) ? r.as_i4() : r.is(Value::Kind::Dbl) ? r.as_r8() : 0;
      EXPECT_EQ(got, c.r) << c.name << " budget " << budget;
      EXPECT_EQ(h.vm().stack().size(), 0u) << c.name << " budget " << budget;
    }
  }
}

// A recursion whose argument is computed right before its call reaches the depth bound of the
// plain Call: error 7 at exactly the bound, at the calling statement's line, trapped.
TEST(InlineFrames, ComputedArgumentsStopAtTheDepthBound) {
  const std::string source = R"(
.source "t.bas"
.global depth Lng
.global line Lng
.global code Lng
.proc main
  Stmt 1
  OnErrorGoto handler
  PushLng 1
  Call p 1
  Stmt 2
  End
handler:
  Stmt 10
  LoadErl
  StoreGlobal line
  LoadErr
  StoreGlobal code
  ResumeNext
.end
.proc p
  .param n Lng
  Stmt 20
  LoadRef n
  StoreGlobal depth
  SetErl 21
  Source "t.bas" 1
  Stmt 21
  LoadRef n
  PushLng 1
  AddI4
  Call p 1
  RetProc
.end
)";
  EXPECT_TRUE(has_placed_argument(source, 1));
  Harness h(source);
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i4(), static_cast<std::int32_t>(kMaxCallDepth - 1));
  EXPECT_EQ(h.global(1).as_i4(), 21);
  EXPECT_EQ(h.global(2).as_i4(), 7);
  EXPECT_EQ(h.vm().frames().size(), 1u);
}

// A function whose statements run marked (its first one a form over its parameter, its END a
// return of its result) and a call taking its argument straight from a variable: every statement
// counts, every 1024th presents, and ERL after the return is the END's line.
TEST(InlineFrames, MarkedStatementsOfCallsAndReturnsKeepTheirWork) {
  const std::string source = R"(
.source "t.bas"
.global erl Lng
.global s Lng
.proc main
  .local i Lng
  .local r Lng
  Stmt 1
  OnErrorGoto handler
top:
  SetErl 2
  Source "t.bas" 3
  Stmt 2
  MakeRefLocal i
  Call f 1
  StoreLocal r
  SetErl 3
  Source "t.bas" 1
  Stmt 3
  LoadLocal i
  PushLng 1
  AddI4
  StoreLocal i
  LoadLocal i
  PushLng 3000
  CmpI4 Lt
  JumpIfTrue top
  SetErl 4
  Stmt 4
  MakeRefLocal i
  Call f 1
  Pop
  PushInt 5
  RaiseError
  End
handler:
  Stmt 10
  LoadErl
  StoreGlobal erl
  LoadLocal r
  StoreGlobal s
  End
.end
.proc f kind 2
  .param x Lng
  .result Lng
  .local f Lng
  SetErl 11
  Source "t.bas" 3
  Stmt 11
  LoadRef x
  PushLng 1
  AddI4
  StoreLocal f
  SetErl 12
  Source "t.bas" 1
  Stmt 12
  LoadLocal f
  RetFn
.end
)";
  auto program = load_program(testing::assemble_or_fail(source));
  ASSERT_TRUE(program);
  std::vector<Value> globals(program->global_types.size());
  Value temporaries[kChainTemporaries];
  FastProc fast;
  decode_fast(*program, program->procedures.at(1), FastEnv{globals.data(), temporaries}, fast);
  EXPECT_EQ(fast.code.at(0).op, FastOp::RAddI4KR);
  EXPECT_EQ(fast.code.at(0).base(), FastOp::StmtTriple);
  EXPECT_EQ(fast.code.at(7).op, FastOp::RRetFnL);
  EXPECT_EQ(fast.code.at(7).base(), FastOp::StmtTriple);
  Harness h(source);
  h.vm().context().screen.dirty = false;
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i4(), 12);
  EXPECT_EQ(h.global(1).as_i4(), 3000);
  EXPECT_EQ(h.vm().statement_counter(), 12005u);
  EXPECT_EQ(h.host().frame_count(), 12005u / 1024u);
}


// Which calls the decoder marks as always following their statement's marker (kCallAfterMarker,
// on the Call's own record): none that can be reached from elsewhere in the statement.
TEST(FusedSequences, CallsMarkedAsFollowingTheirMarker) {
  struct Case {
    const char* name;
    const char* body;  // main's code; its one Call p is the one looked at
    bool marked;
  };
  const Case cases[] = {
      {"straight after the marker", " Stmt 1\n PushLng 1\n Call p 1\n End", true},
      {"a second statement of a line", " Stmt 1\n PushLng 1\n Pop\n Stmt 1\n PushLng 2\n Call p 1\n End", true},
      {"no marker before it", " PushLng 1\n Call p 1\n End", false},
      {"after an initialisation marker", " InitStmt 0\n PushLng 1\n Call p 1\n End", false},
      {"a jump target between", " Stmt 1\nin:\n PushLng 1\n Call p 1\n Stmt 2\n Jump in\n End", false},
      {"a jump target at its return", " Stmt 1\n PushLng 1\n Call p 1\nback:\n Pop\n Stmt 2\n PushLng 0\n Jump back\n End", false},
      {"a subroutine's return between", " Stmt 1\n Gosub s\n PushLng 1\n Call p 1\n End\ns:\n Stmt 9\n RetGosub", false},
      {"a jump target before the marker", "top:\n Stmt 1\n PushLng 1\n Call p 1\n Stmt 2\n Jump top\n End", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = load_program(testing::assemble_or_fail(std::string(".proc main\n") + c.body +
                                                          "\n.end\n.proc p\n .param n Lng\n Stmt 20\n RetProc\n.end\n"));
    ASSERT_TRUE(program);
    std::vector<Value> globals(program->global_types.size());
    Value temporaries[kChainTemporaries];
    FastProc fast;
    decode_fast(*program, program->procedures.at(0), FastEnv{globals.data(), temporaries}, fast);
    const auto call = std::find_if(fast.code.begin(), fast.code.end(), [](const FastCode& r) { return r.op == FastOp::Call; });
    ASSERT_NE(call, fast.code.end());
    EXPECT_EQ((call->sub & kCallAfterMarker) != 0, c.marked);
  }
}

// A call its statement's code jumps back to from a later statement, past the marker: an error in
// the procedure belongs to the later statement, and RESUME NEXT goes on after that one.
TEST(FusedSequences, ErrorInACallReachedPastItsMarker) {
  Harness h(R"(
.global trace Lng
.global tries Lng
.proc main
  Stmt 1
  OnErrorGoto handler
  Call warm 0
  Stmt 2
again:
  LoadGlobal tries
  Call p 1
  Stmt 3
  LoadGlobal trace
  PushLng 10
  AddI4
  StoreGlobal trace
  LoadGlobal tries
  PushLng 2
  CmpI4 Lt
  JumpIfTrue again
  Stmt 4
  LoadGlobal trace
  PushLng 100
  AddI4
  StoreGlobal trace
  End
handler:
  Stmt 10
  ResumeNext
.end
.proc p
  .param n Lng
  Stmt 20
  LoadGlobal tries
  PushLng 1
  AddI4
  StoreGlobal tries
  LoadGlobal tries
  PushLng 2
  CmpI4 Eq
  JumpIfFalse fine
  PushInt 5
  RaiseError
fine:
  Stmt 21
  RetProc
.end
.proc warm
  .local a Lng
  .local b Lng
  Stmt 30
  RetProc
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  // Line 2 calls once (trace 10 after it), the jump back calls again from line 3, whose RESUME
  // NEXT goes to line 4: had the error belonged to line 2, line 3 would have run a second time.
  EXPECT_EQ(h.global(0).as_i4(), 110);
  EXPECT_EQ(h.global(1).as_i4(), 2);
}

}  // namespace
}  // namespace kqvm
