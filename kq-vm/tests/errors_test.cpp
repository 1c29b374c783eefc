#include <gtest/gtest.h>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;
using testing::run_program;

TEST(ErrorTrapping, ModuleHandlerRunsInTheMainFrameAndResumesAfterTheCall) {
  Harness h(R"(
.global trace Lng
.global code Lng
.global line Lng
.proc main
  Stmt 1
  OnErrorGoto handler
  Stmt 2
  SetErl 2
  Call p 0
  Stmt 3
  PushLng 100
  StoreGlobal trace
  End
handler:
  Stmt 10
  LoadErr
  StoreGlobal code
  LoadErl
  StoreGlobal line
  ResumeNext
.end
.proc p
  Stmt 20
  SetErl 20
  PushInt 1
  PushInt 0
  IDivI2
  RetProc
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i4(), 100);
  EXPECT_EQ(h.global(1).as_i4(), 11);
  EXPECT_EQ(h.global(2).as_i4(), 20);
  EXPECT_EQ(h.vm().err(), 0);  // RESUME clears ERR
  EXPECT_EQ(h.vm().erl(), 20u);  // ERL keeps its value
}

TEST(ErrorTrapping, LocalHandlerOfAnOuterFrameWinsOverTheModuleHandler) {
  Harness h(R"(
.global where Lng
.proc main
  OnErrorGoto module_handler
  Call outer 0
  End
module_handler:
  PushLng 1
  StoreGlobal where
  End
.end
.proc outer
  Stmt 3
  OnErrorLocal local_handler
  Stmt 4
  Call inner 0
  Stmt 5
  RetProc
local_handler:
  PushLng 2
  StoreGlobal where
  ResumeNext
.end
.proc inner
  Stmt 5
  PushInt 13
  RaiseError
  RetProc
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i4(), 2);
  EXPECT_EQ(h.vm().frames().size(), 1u);
}

TEST(ErrorTrapping, TheInnermostLocalHandlerTakesTheError) {
  // Both frames have a local handler; the inner one's, of either kind, takes the error.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"OnErrorLocal inner_handler", 2},  // its handler runs
      {"OnErrorResumeNext 1", 3},         // the statement after the failing one runs
  };
  for (const auto& [setting, where] : cases) {
    Harness h(R"(
.global where Lng
.proc main
  Call outer 0
  End
.end
.proc outer
  Stmt 3
  OnErrorLocal outer_handler
  Stmt 4
  Call inner 0
  Stmt 5
  RetProc
outer_handler:
  PushLng 1
  StoreGlobal where
  ResumeNext
.end
.proc inner
  Stmt 6
  )" + std::string(setting) + R"(
  Stmt 7
  PushInt 13
  RaiseError
  Stmt 8
  PushLng 3
  StoreGlobal where
  RetProc
inner_handler:
  PushLng 2
  StoreGlobal where
  ResumeLabel done
done:
  Stmt 9
  RetProc
.end
)");
    EXPECT_EQ(h.run(), RunOutcome::ended()) << setting;
    EXPECT_EQ(h.global(0).as_i4(), where) << setting;
  }
}

TEST(ErrorTrapping, ResumeForms) {
  // RESUME runs the failing statement again; the handler fixes the divisor first.
  Harness again(R"(
.global d Int
.global q Int
.proc main
  OnErrorGoto fix
  Stmt 1
  PushInt 10
  LoadGlobal d
  IDivI2
  StoreGlobal q
  End
fix:
  PushInt 5
  StoreGlobal d
  Resume0
.end
)");
  EXPECT_EQ(again.run(), RunOutcome::ended());
  EXPECT_EQ(again.global(1).as_i2(), 2);

  Harness label(R"(
.global q Int
.proc main
  OnErrorGoto fix
  Stmt 1
  PushInt 1
  RaiseError
  Stmt 2
  PushInt 1
  StoreGlobal q
  End
fix:
  ResumeLabel there
there:
  Stmt 3
  PushInt 3
  StoreGlobal q
  End
.end
)");
  EXPECT_EQ(label.run(), RunOutcome::ended());
  EXPECT_EQ(label.global(0).as_i2(), 3);

  EXPECT_EQ(run_program(".proc main\n Stmt 4\n ResumeNext\n.end"), RunOutcome::error(20, 4));
}

TEST(ErrorTrapping, ResumeNextModeAndErrorsInsideHandlers) {
  Harness h(R"(
.global after Int
.proc main
  OnErrorResumeNext 0
  Stmt 1
  SetErl 1
  PushInt 1
  PushInt 2
  PushStr "junk left on the stack"
  PushInt 0
  RaiseError
  Stmt 2
  PushInt 7
  StoreGlobal after
  End
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());  // ERROR 0 raises 5, which RESUME NEXT skips as well
  EXPECT_EQ(h.global(0).as_i2(), 7);
  EXPECT_EQ(h.vm().err(), 5);

  Harness skip(R"(
.global after Int
.proc main
  OnErrorResumeNext 0
  Stmt 1
  SetErl 1
  PushInt 1
  PushStr "left behind"
  PushInt 9
  RaiseError
  Stmt 2
  PushInt 7
  StoreGlobal after
  Stmt 3
  OnErrorDisable
  Resume0
.end
)");
  EXPECT_EQ(skip.run(), RunOutcome::error(20, 3));
  EXPECT_EQ(skip.global(0).as_i2(), 7);
  EXPECT_EQ(skip.vm().err(), 9);
  EXPECT_EQ(skip.vm().erl(), 1u);
  EXPECT_TRUE(skip.vm().stack().empty());

  // A second error inside a GOTO handler ends the run with the second error and its line.
  EXPECT_EQ(run_program(R"(
.proc main
  OnErrorGoto h
  Stmt 1
  PushInt 6
  RaiseError
  End
h:
  Stmt 30
  PushInt 11
  RaiseError
.end
)"),
            RunOutcome::error(11, 30));
}

TEST(ErrorTrapping, ErrorAndErrValues) {
  const std::pair<const char*, RunOutcome> cases[] = {
      {"PushInt 0\n RaiseError", RunOutcome::error(5, 1)},
      {"PushInt -1\n RaiseError", RunOutcome::error(5, 1)},
      {"PushInt 32767\n RaiseError", RunOutcome::error(32767, 1)},
      {"PushLng 32768\n SetErr", RunOutcome::error(5, 1)},
      {"PushLng 0\n SetErr", RunOutcome::ended()},
      {"PushLng 5\n RaiseError", RunOutcome::error(13, 1)},  // ERROR takes only an Int
  };
  for (const auto& [code, expected] : cases)
    EXPECT_EQ(run_program(std::string(".proc main\n Stmt 1\n ") + code + "\n End\n.end"), expected) << code;
  EXPECT_EQ(RunOutcome::error(32767, 1).message, "Unprintable error");
}


// An error inside a procedure called from the second statement of line 5, or in that statement
// after the procedure returned: the handler's ERR and ERL, where RESUME and RESUME NEXT go on, and
// the line of an untrapped error. The first statement of line 5 counts in trace, so that a resume
// into the wrong statement of the line shows; the call is made with its argument loaded straight
// and computed first.
TEST(ErrorTrapping, ErrorsAroundACallInALinesSecondStatement) {
  constexpr const char* kRaiseOnFirstTry = "LoadGlobal tries\n PushLng 1\n CmpI4 Eq\n JumpIfFalse fine\n PushInt {code}\n RaiseError\nfine:";
  struct Case {
    const char* name;
    bool in_callee;       // the error is raised in the procedure's first statement, else after the return
    const char* resume;   // the handler's last instruction; none: no handler
    RunOutcome outcome;
    std::int32_t trace, code, line, tries, result;
  };
  const Case cases[] = {
      {"callee's first statement, RESUME NEXT", true, "ResumeNext", RunOutcome::ended(), 101, 5, 20, 1, 0},
      {"callee's first statement, RESUME", true, "Resume0", RunOutcome::ended(), 101, 5, 20, 2, 2},
      {"after the return, RESUME NEXT", false, "ResumeNext", RunOutcome::ended(), 101, 6, 21, 1, 1},
      {"after the return, RESUME", false, "Resume0", RunOutcome::ended(), 101, 6, 21, 2, 2},
      {"callee's first statement, untrapped", true, nullptr, RunOutcome::error(5, 20), 1, 0, 0, 1, 0},
      {"after the return, untrapped", false, nullptr, RunOutcome::error(6, 5), 1, 0, 0, 1, 1},
  };
  const auto with_code = [&](int code) {
    std::string t = kRaiseOnFirstTry;
    t.replace(t.find("{code}"), 6, std::to_string(code));
    return t;
  };
  for (const char* call : {"LoadGlobal tries\n Call p 1", "LoadGlobal tries\n PushLng 0\n AddI4\n Call p 1"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / " + call);
      std::string src = R"(
.source "main.bas"
.global trace Lng
.global code Lng
.global line Lng
.global tries Lng
.global result Lng
.proc main
  SetErl 1
  Source "main.bas" 1
  Stmt 1
  Call warm 0
)";
      if (c.resume) src += "  OnErrorGoto handler\n";
      src += "  SetErl 5\n  Source \"main.bas\" 1\n  Stmt 5\n  LoadGlobal trace\n  PushLng 1\n  AddI4\n  StoreGlobal trace\n";
      src += "  Source \"main.bas\" 12\n  Stmt 5\n  " + std::string(call) + "\n  StoreGlobal result\n";
      if (!c.in_callee) src += "  " + with_code(6) + "\n";
      src += "  SetErl 6\n  Source \"main.bas\" 1\n  Stmt 6\n  LoadGlobal trace\n  PushLng 100\n  AddI4\n  StoreGlobal trace\n  End\n";
      src += "handler:\n  Stmt 10\n  LoadErr\n  StoreGlobal code\n  LoadErl\n  StoreGlobal line\n  ";
      src += c.resume ? c.resume : "End";
      src += "\n.end\n.proc p\n  .param n Lng\n  .result Lng\n  .local p Lng\n  SetErl 20\n  Stmt 20\n"
             "  LoadGlobal tries\n  PushLng 1\n  AddI4\n  StoreGlobal tries\n";
      if (c.in_callee) src += "  " + with_code(5) + "\n";
      src += "  SetErl 21\n  Stmt 21\n  LoadRef n\n  PushLng 1\n  AddI4\n  StoreLocal p\n  LoadLocal p\n  RetFn\n.end\n";
      // A first call makes the room for the frames, so that the call of line 5 is made inline.
      src += ".proc warm\n  .local a Lng\n  .local b Lng\n  .local c Lng\n  Stmt 40\n  RetProc\n.end\n";
      Harness h(src);
      EXPECT_EQ(h.run(), c.outcome);
      EXPECT_EQ(h.global(0).as_i4(), c.trace);
      EXPECT_EQ(h.global(1).as_i4(), c.code);
      EXPECT_EQ(h.global(2).as_i4(), c.line);
      EXPECT_EQ(h.global(3).as_i4(), c.tries);
      EXPECT_EQ(h.global(4).as_i4(), c.result);
    }
  }
}

// A break while a procedure recurses stops in the line of the statement that was running, with
// every frame of the recursion still there.
TEST(ErrorTrapping, BreakDuringDeepRecursion) {
  Harness h(R"(
.source "main.bas"
.global deepest Lng
.proc main
  SetErl 1
  Source "main.bas" 1
  Stmt 1
  PushLng 100000
  Call rec 1
  SetErl 2
  Stmt 2
  End
.end
.proc rec
  .param n Lng
  SetErl 30
  Source "main.bas" 1
  Stmt 30
  LoadRef n
  StoreGlobal deepest
  SetErl 31
  Stmt 31
  LoadRef n
  PushLng 0
  CmpI4 Gt
  JumpIfFalse done
  LoadRef n
  PushLng 1
  SubI4
  Call rec 1
done:
  SetErl 32
  Stmt 32
  RetProc
.end
)");
  h.host().schedule_at_frame(3, kqruntime::InputEvent::interrupt());
  const RunOutcome o = h.run();
  EXPECT_EQ(o.kind, RunOutcome::Kind::Interrupted);
  const std::int32_t deepest = h.global(0).as_i4();
  ASSERT_GT(deepest, 0);
  ASSERT_LT(deepest, 100000);
  // Every level runs two statements on the way down, so the break, seen at a 1024th statement,
  // comes at the first statement of a level, before it runs: main, the levels that stored their
  // n, and the one that was about to.
  EXPECT_EQ(o.line, 30u);
  EXPECT_EQ(h.vm().frames().size(), static_cast<std::size_t>(100000 - deepest + 3));
}

}  // namespace
}  // namespace kqvm
