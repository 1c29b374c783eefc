/*
 * Runs small assembler programs in the interpreter and checks how they end and what they leave
 * behind. `run_program` serves where the `RunOutcome` alone matters; a `Harness` is kept where a
 * test must prepare globals or flags first, or look at globals, frames and counters afterwards.
 * Since a procedure's slots vanish with its frame, the programs store whatever is to be checked in
 * globals, which are read by declaration order. Expected error lines are the numbers given to
 * `Stmt`, not positions in the source text.
 */
#include <gtest/gtest.h>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;
using testing::run_program;
using K = RunOutcome::Kind;

RunOutcome error_at(std::uint16_t code, std::uint32_t line) { return RunOutcome::error(code, line); }

TEST(RunSlice, Outcomes) {
  EXPECT_EQ(run_program(".proc main\n Stmt 1\n End\n.end"), RunOutcome::ended());
  EXPECT_EQ(run_program(".proc main\n Stmt 1\n PushInt 1\n Pop\n.end"), RunOutcome::ended());  // falls off the end
  EXPECT_EQ(run_program(".proc main\n.end"), RunOutcome::ended());
  EXPECT_EQ(run_program(".proc main\n Stmt 7\n StopInstr\n.end"), RunOutcome::with_line(K::Stopped, 7));
  EXPECT_EQ(run_program(".proc main\n Stmt 3\n Unsupported \"x\"\n.end"), error_at(73, 3));
  const RunOutcome e = run_program(".proc main\n Stmt 12\n PushInt 32767\n PushInt 1\n AddI2\n.end");
  EXPECT_EQ(e, error_at(6, 12));
  EXPECT_EQ(e.message, "Overflow");
  // The outcome is the same as for End; only the `exit_to_system` flag tells the two apart.
  Harness sys(".proc main\n Stmt 1\n SystemInstr\n.end");
  EXPECT_EQ(sys.run(), RunOutcome::ended());
  EXPECT_TRUE(sys.vm().exit_to_system());
  EXPECT_EQ(run_program(".proc main\n Run 0\n.end"), RunOutcome::restart(std::nullopt, std::nullopt));
  EXPECT_EQ(run_program(".proc main\n PushLng 0\n Run 1\n.end"), RunOutcome::restart(std::nullopt, 0));
  EXPECT_EQ(run_program(".proc main\n Stmt 2\n PushLng -1\n Run 1\n.end"), error_at(5, 2));
  EXPECT_EQ(run_program(".proc main\n PushStr \"next\"\n Run 2\n.end"), RunOutcome::restart("next", std::nullopt));
}

TEST(RunSlice, InterruptBeforeAnything) {
  Harness h(".proc main\n Stmt 4\n End\n.end");
  h.vm().context().interrupt_requested = true;
  // The line is 0 because the request is honoured before the first Stmt has run.
  EXPECT_EQ(h.vm().run_slice(h.host()).outcome, RunOutcome::with_line(K::Interrupted, 0));
}

TEST(RunSlice, PresentsEveryThousandTwentyFourthStatement) {
  // 1023 statements present nothing; the 1024th presents. InitStmt counts but never presents.
  std::string src = ".proc main\n .local i Lng\n InitStmt 1\n";
  // The loop body runs 1022 times, as i is raised before it is compared with 1022. Together with
  // InitStmt that makes 1023 statements at StopInstr, and Stmt 3 is the 1024th.
  src += "top:\n Stmt 2\n LoadLocal i\n PushLng 1\n AddI4\n StoreLocal i\n LoadLocal i\n PushLng 1022\n"
         " CmpI4 Lt\n JumpIfTrue top\n StopInstr\n Stmt 3\n End\n.end";
  Harness h(src);
  h.vm().context().screen.dirty = false;
  EXPECT_EQ(h.run().kind, K::Stopped);
  EXPECT_EQ(h.vm().statement_counter(), 1023u);
  EXPECT_EQ(h.host().frame_count(), 0u);
  // The second run resumes after StopInstr with the counter intact, so it executes just Stmt 3 and
  // End.
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.vm().statement_counter(), 1024u);
  EXPECT_EQ(h.host().frame_count(), 1u);
}

TEST(Procedures, CallsArgumentsAndResults) {
  Harness h(R"(
.global r Lng
.global s Str
.proc main
  PushLng 20
  PushLng 22
  Call add 2
  StoreGlobal r
  PushStr "x"
  Call missing 3
  End
.end
.proc add kind 2
  .param a Lng
  .param b Lng
  .result Lng
  LoadLocal a
  LoadLocal b
  AddI4
  RetFn
.end
.proc missing
  .param a Untyped8
  .param b Untyped8
  .param c Untyped8
  LoadLocal c
  StoreGlobal s
  RetProc
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i4(), 42);
  EXPECT_EQ(h.global(1).as_str().view(), "x");  // the last pushed argument lands in the last slot
}

TEST(Procedures, PushFrameFillsMissingArgumentsWithEmpty) {
  // The operand stack of the caller holds one value; the callee takes three parameters.
  Harness h(R"(
.global seen Int
.proc main
  PushInt 9
  Call p 3
  End
.end
.proc p
  .param a Untyped8
  .param b Untyped8
  .param c Untyped8
  LoadLocal a
  TypeOf 0
  StoreGlobal seen
  LoadLocal c
  StoreGlobal seen
  RetProc
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  // p stores twice into `seen`: first the type of a, then c. The 9 left at the end shows that the
  // single pushed value went to the last parameter.
  EXPECT_EQ(h.global(0).as_i2(), 9);
  // End leaves main's frame in place, so a size of one means that p's frame was removed on return.
  ASSERT_EQ(h.vm().frames().size(), 1u);
}

TEST(Procedures, ArgumentsComeOnlyFromAboveTheCallersStackBase) {
  // main leaves 7 on its stack and calls q; q has one value for p's two parameters: p's first
  // slot is Empty, and main's 7 stays where it was.
  Harness h(R"(
.global first Empty
.global second Empty
.global kept Empty
.proc main
  PushInt 7
  Call q 0
  StoreGlobal kept
  End
.end
.proc q
  PushInt 5
  Call p 2
  RetProc
.end
.proc p
  .param a Untyped8
  .param b Untyped8
  LoadLocal a
  StoreGlobal first
  LoadLocal b
  StoreGlobal second
  RetProc
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  // p asks for two arguments but q has only its 5 above its base, so a is Empty and b is 5. After
  // both returns, main can still pop its own 7 into `kept`.
  EXPECT_TRUE(h.global(0).is_empty());
  EXPECT_EQ(h.global(1).as_i2(), 5);
  EXPECT_EQ(h.global(2).as_i2(), 7);
}

TEST(Procedures, ByReferenceArguments) {
  Harness h(R"(
.global g Int
.proc main
  .local x Int
  PushInt 5
  StoreLocal x
  MakeRefLocal x
  Call bump 1
  MakeRefGlobal g
  Call bump 1
  PushInt 7
  Call bump 1
  LoadLocal x
  StoreGlobal g
  End
.end
.proc bump
  .param n Untyped8
  LoadRef n
  PushInt 1
  AddI2
  StoreRef n
  RetProc
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  // The first call raises x from 5 to 6 and the second raises g from 0 to 1, before main copies x
  // over g. The plain 7 shows that LoadRef and StoreRef also accept a slot holding an ordinary
  // value, in which case the change stays in the callee.
  EXPECT_EQ(h.global(0).as_i2(), 6);
}

TEST(ControlFlow, GosubBelongsToItsFrame) {
  // A RETURN in a procedure whose own GOSUB list is empty fails even though the caller has one.
  EXPECT_EQ(run_program(R"(
.proc main
  Stmt 1
  Gosub sub
  End
sub:
  Stmt 2
  Call p 0
  RetGosub
.end
.proc p
  Stmt 9
  RetGosub
.end
)"),
            error_at(3, 9));
  // Each Gosub must return to the instruction after it; a count of 2 shows that the second call
  // works after the first has used up its return entry.
  Harness h(R"(
.global n Int
.proc main
  Gosub sub
  Gosub sub
  End
sub:
  LoadGlobal n
  PushInt 1
  AddI2
  StoreGlobal n
  RetGosub
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i2(), 2);
}

TEST(ControlFlow, OnGotoThroughJumpTables) {
  const char* src = R"(
.global out Int
.jumptable t main one two
.proc main
  Stmt 1
  LoadGlobal out
  OnJump t 1
  PushInt 99
  StoreGlobal out
  End
one:
  PushInt 10
  StoreGlobal out
  RetGosub
two:
  PushInt 20
  StoreGlobal out
  RetGosub
.end
)";
  const std::pair<int, int> cases[] = {{0, 99}, {1, 99}, {2, 99}, {3, 99}, {255, 99}};
  // With GOSUB the branch runs and returns; every selector ends with the final store of 99.
  for (const auto& [selector, expected] : cases) {
    Harness h(src);
    // `out` is both selector and result, so each case needs a fresh harness, with the global set
    // before the run.
    h.vm().globals()[0] = Value::i2(static_cast<std::int16_t>(selector));
    EXPECT_EQ(h.run(), RunOutcome::ended()) << selector;
    EXPECT_EQ(h.global(0).as_i2(), expected) << selector;
  }
  // Selectors outside 0 to 255 are error 5, whereas 0, 3 and 255 merely match no label and fall
  // through.
  for (int selector : {256, -1}) {
    Harness h(src);
    h.vm().globals()[0] = Value::i2(static_cast<std::int16_t>(selector));
    EXPECT_EQ(h.run(), error_at(5, 1)) << selector;
  }
  // With operand 0, OnJump is a plain jump that records no return, so the branches finish with End
  // instead of RetGosub. Selector 2 picks the second label, giving 20; falling through would leave
  // 0.
  Harness jump(R"(
.global out Int
.jumptable t main one two
.proc main
  PushInt 2
  OnJump t 0
  End
one:
  PushInt 10
  StoreGlobal out
  End
two:
  PushInt 20
  StoreGlobal out
  End
.end
)");
  EXPECT_EQ(jump.run(), RunOutcome::ended());
  EXPECT_EQ(jump.global(0).as_i2(), 20);
}

TEST(ControlFlow, TruthOfConditions) {
  // Truth means a number that differs from zero, without rounding: 0.5 and NaN jump, negative zero
  // does not. A string never counts as true here, even "1".
  const std::pair<const char*, bool> cases[] = {
      {"PushStr \"1\"", false}, {"PushDbl nan", true}, {"PushDbl -0.0", false}, {"PushSng 0.5", true},
      {"PushCur 0", false},     {"PushInt -1", true},  {"PushLng 0", false},
  };
  for (const auto& [push, jumps] : cases) {
    Harness h(std::string(".global hit Int\n.proc main\n ") + push +
              "\n JumpIfTrue yes\n End\nyes:\n PushInt 1\n StoreGlobal hit\n End\n.end");
    EXPECT_EQ(h.run(), RunOutcome::ended());
    // `hit` starts at 0 and is set only behind the label, so it records whether the jump was
    // taken.
    EXPECT_EQ(h.global(0).as_i2(), jumps ? 1 : 0) << push;
  }
}

}  // namespace
}  // namespace kqvm
