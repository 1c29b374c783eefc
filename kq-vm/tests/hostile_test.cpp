// Validated images that try to crash the interpreter, exhaust its memory or run it away.
#include <gtest/gtest.h>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;
using testing::run_program;

TEST(HostileImages, ResumeOutsideTheHandlersProcedureIsResumeWithoutError) {
  // The resume point (Stmt 2 at index 8 of main) lies beyond p's code: RESUME there has no target.
  const char* const kResume = R"(
.proc main
  Stmt 1
  OnErrorGoto handler
  PushInt 0
  Pop
  PushInt 0
  Pop
  Source "main.bas" 0
  SetErl 2
  Stmt 2
  PushInt 5
  RaiseError
  End
handler:
  Stmt 10
  Call p 0
  End
.end
.proc p
  Stmt 20
  %RESUME%
  RetProc
.end
)";
  const std::pair<const char*, RunOutcome> cases[] = {
      {"Resume0", RunOutcome::error(20, 20)},
      {"ResumeNext", RunOutcome::error(20, 20)},
      {"ResumeLabel back", RunOutcome::ended()},  // a label of its own procedure
  };
  for (const auto& [resume, expected] : cases) {
    std::string src = kResume;
    src.replace(src.find("%RESUME%"), 8, resume);
    if (std::string_view(resume) == "ResumeLabel back") src.replace(src.find("  RetProc\n.end\n"), 0, "back:\n");
    EXPECT_EQ(run_program(src), expected) << resume;
  }
}

// A form whose PAINT procedure runs after the main program returned (frame 0 is gone).
const char* const kAfterMain = R"(
.object Form1 Form
.event Form1 PAINT Paint
.global painted Int
.global hits Int
.proc main
  .local a Int
  .local b Int
  .local c Int
  ObjectMethod Form1 8 0
  %SETUP%
  RetProc
handler:
  Stmt 10
  LoadLocal c
  StoreGlobal hits
  RetGosub
.end
.proc Paint
  Stmt 30
  %PAINT%
  PushInt 1
  StoreGlobal painted
  RetProc
.end
)";

std::string after_main(const char* setup, const char* paint = "") {
  std::string s = kAfterMain;
  s.replace(s.find("%SETUP%"), 7, setup);
  s.replace(s.find("%PAINT%"), 7, paint);
  return s;
}

const char* const kOnTimer = "PushInt 1\n TrapDefine 1 handler\n PushInt 0\n TrapSet 1 0";

bool timer_pending(Vm& vm) {
  const auto* e = vm.context().traps.find(kqruntime::TrapKind::Timer, 0);
  return e && e->pending;
}

TEST(HostileImages, ADueTrapWaitsWhileNoFrameOfTheMainProgramIsLeft) {
  Harness h(after_main(kOnTimer));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  ASSERT_TRUE(h.vm().frames().empty());
  h.host().advance_clock(1500);
  h.vm().present_and_poll(h.host());
  ASSERT_TRUE(timer_pending(h.vm()));

  // The forms loop pumps: the PAINT procedure starts as the bottom frame; the trap is not entered.
  EXPECT_TRUE(h.vm().pump_events(h.host(), PumpMode::Wait));
  ASSERT_EQ(h.vm().frames().size(), 1u);
  EXPECT_EQ(h.vm().frames()[0].procedure, 1u);
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i2(), 1);
  EXPECT_EQ(h.global(1).as_i2(), 0);  // the handler never ran on another procedure's slots
  EXPECT_TRUE(timer_pending(h.vm()));

  // With no frame at all the pump starts nothing and the trap stays due.
  EXPECT_FALSE(h.vm().pump_events(h.host(), PumpMode::Wait));
  EXPECT_TRUE(timer_pending(h.vm()));
}

TEST(HostileImages, AModuleHandlerDoesNotRunInAnotherProceduresFrame) {
  Harness h(after_main("OnErrorGoto handler", "PushInt 5\n RaiseError"));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_TRUE(h.vm().pump_events(h.host(), PumpMode::Wait));
  EXPECT_EQ(h.run(), RunOutcome::error(5, 30));
}

TEST(HostileImages, DepthBoundsAreOutOfMemory) {
  const std::pair<const char*, RunOutcome> cases[] = {
      // 10 GOSUB 10
      {".proc main\nten:\n Stmt 10\n Gosub ten\n.end", RunOutcome::error(7, 10)},
      // ON 1 GOSUB to itself
      {".jumptable t main self\n.proc main\nself:\n Stmt 10\n PushInt 1\n OnJump t 1\n.end", RunOutcome::error(7, 10)},
      // SUB p: p: END SUB, and a FUNCTION doing the same
      {".proc main\n Stmt 1\n Call p 0\n End\n.end\n.proc p\n Stmt 20\n Call p 0\n RetProc\n.end", RunOutcome::error(7, 20)},
      {".proc main\n Stmt 1\n Call f 0\n Pop\n End\n.end\n.proc f\n .result Lng\n Stmt 20\n Call f 0\n RetFn\n.end",
       RunOutcome::error(7, 20)},
      // The operand stack: a loop that only pushes, with and without statements in it.
      {".proc main\n Stmt 1\nagain:\n PushInt 1\n Jump again\n.end", RunOutcome::error(7, 1)},
      {".proc main\nagain:\n Stmt 1\n PushInt 1\n LoadErr\n Jump again\n.end", RunOutcome::error(7, 1)},
  };
  for (const auto& [src, expected] : cases) EXPECT_EQ(run_program(src), expected) << src;
}

TEST(HostileImages, ADepthErrorCanBeTrappedAndTheRunGoesOn) {
  Harness h(R"(
.global depth Lng
.proc main
  Stmt 1
  OnErrorGoto handler
  Call p 0
  Stmt 2
  End
handler:
  Stmt 10
  ResumeNext
.end
.proc p
  Stmt 20
  LoadGlobal depth
  PushLng 1
  AddI4
  StoreGlobal depth
  Call p 0
  RetProc
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i4(), static_cast<std::int32_t>(kMaxCallDepth - 1));
  EXPECT_EQ(h.vm().frames().size(), 1u);
  EXPECT_EQ(h.vm().err(), 0);
}

// Record types T0 (two Int fields) to T39, each with two fields of the type before it.
std::string nested_types(int levels) {
  std::string s = ".type T0\n a Int\n b Int\n.end\n";
  for (int k = 1; k < levels; ++k)
    s += ".type T" + std::to_string(k) + "\n a Udt(T" + std::to_string(k - 1) + ")\n b Udt(T" +
         std::to_string(k - 1) + ")\n.end\n";
  return s;
}

TEST(HostileImages, ValuesPastTheMemoryBoundAreOutOfMemoryBeforeTheyAreBuilt) {
  const std::string types = nested_types(40) + ".type Big\n s FixedStr(4294967295)\n.end\n";
  const std::pair<std::string, RunOutcome> cases[] = {
      {".proc main\n Stmt 1\n Call p 0\n End\n.end\n.proc p\n .local s FixedStr(4294967295)\n Stmt 20\n RetProc\n.end",
       RunOutcome::error(7, 1)},
      {".proc main\n Stmt 1\n Call p 0\n End\n.end\n.proc p\n .local r Udt(T39)\n Stmt 20\n RetProc\n.end",
       RunOutcome::error(7, 1)},
      {".proc main\n Stmt 1\n Call p 0\n End\n.end\n.proc p\n .local r Udt(Big)\n Stmt 20\n RetProc\n.end",
       RunOutcome::error(7, 1)},
      {".proc main\n .local a Empty\n Stmt 1\n PushLng 0\n PushLng 9\n DimArr 0 a 1 FixedStr(4294967295)\n End\n.end",
       RunOutcome::error(7, 1)},
      {".proc main\n .local a Empty\n Stmt 1\n PushLng 0\n PushLng 67108863\n DimArr 0 a 1 Udt(T10)\n End\n.end",
       RunOutcome::error(7, 1)},
      {".proc main\n .local a Empty\n Stmt 1\n PushLng 0\n PushLng 1\n RedimArr 0 a 1 Udt(T39)\n End\n.end",
       RunOutcome::error(7, 1)},
      {".proc main\n .local a Empty\n Stmt 1\n LoadArr 0 a 1 FixedStr(1000000000)\n End\n.end", RunOutcome::error(7, 1)},
      {".proc main\n Stmt 1\n PushStr \"x\"\n FixStr 4294967295\n End\n.end", RunOutcome::error(7, 1)},
      // Within the bound they are built.
      {".proc main\n Stmt 1\n Call p 0\n End\n.end\n.proc p\n .local r Udt(T12)\n .local s FixedStr(100000)\n Stmt 20\n"
       " RetProc\n.end",
       RunOutcome::ended()},
  };
  for (const auto& [src, expected] : cases) EXPECT_EQ(run_program(types + src), expected) << src;
}

TEST(HostileImages, GlobalsPastTheMemoryBoundEndThroughTheFatalPath) {
  const std::string types = nested_types(40);
  const std::string globals[] = {".global s FixedStr(4294967295)\n", ".global r Udt(T39)\n",
                                 ".proc main\n .local s FixedStr(4294967295)\n End\n.end\n"};
  for (const std::string& g : globals) {
    std::string src = types + g;
    if (src.find(".proc") == std::string::npos) src += ".proc main\n End\n.end\n";
    auto program = load_program(testing::assemble_or_fail(src));
    ASSERT_TRUE(program) << g;
    EXPECT_FALSE(Vm::state_fits(*program)) << g;
    EXPECT_DEATH(Harness{src}, "Speichergrenze") << g;
  }
  auto fine = load_program(testing::assemble_or_fail(types + ".global r Udt(T12)\n.proc main\n End\n.end\n"));
  ASSERT_TRUE(fine);
  EXPECT_TRUE(Vm::state_fits(*fine));
}

// head = a chain of n records, each holding the one made before it in its Empty field.
const char* const kChain = R"(
.type T
  next Empty
  n Lng
.end
.global head Empty
.global copy Udt(T)
.proc main
  .local i Lng
  .local v Empty
  Stmt 1
again:
  LoadLocal i
  PushLng %N%
  CmpI4 Lt
  JumpIfFalse done
  Call mk 0
  StoreLocal v
  LoadLocal v
  LoadGlobal head
  StoreField 0
  LoadLocal v
  LoadLocal i
  StoreField 1
  LoadLocal v
  StoreGlobal head
  LoadLocal i
  PushLng 1
  AddI4
  StoreLocal i
  Jump again
done:
  Stmt 2
  %AFTER%
  End
.end
.proc mk kind 2
  .result Udt(T)
  .local r Udt(T)
  LoadLocal r
  RetFn
.end
)";

TEST(HostileImages, ChainsOfRecordsOfAnyLengthAreCopiedAndReleased) {
  std::string src = kChain;
  src.replace(src.find("%N%"), 3, "300000");
  // copy = head (a deep copy), then the head's number changed: the copy keeps its own.
  src.replace(src.find("%AFTER%"), 7,
              "LoadGlobal head\n LoadGlobal copy\n CopyRec\n LoadGlobal head\n PushLng -1\n StoreField 1");
  Harness h(src);
  EXPECT_EQ(h.run(), RunOutcome::ended());
  const Value& copy = h.global(1);
  ASSERT_TRUE(copy.is(Value::Kind::Record));
  const Value first = copy.as_record().read()->fields[1];
  EXPECT_EQ(first.as_i4(), 299999);
  const Value second = copy.as_record().read()->fields[0];
  ASSERT_TRUE(second.is(Value::Kind::Record));
  EXPECT_FALSE(second.as_record().same(h.global(0).as_record().read()->fields[0].as_record()));
}

TEST(HostileImages, ALoopWithoutStatementsEndsItsSliceOnTheWorkBudget) {
  Harness h(".proc main\nagain:\n PushInt 1\n Pop\n Jump again\n.end");
  h.vm().set_slice_budget(10000);
  for (bool fast : {true, false}) {
    h.vm().set_fast_form(fast);
    EXPECT_EQ(h.vm().run_slice(h.host()).kind, RunStatus::Kind::RunAgain) << fast;
  }
}

// Filling a long text or a large array costs work in proportion to its bytes: a slice that builds
// one ends on the budget right after it, so a loop of them stays short per slice.
TEST(HostileImages, LongTextsAndLargeArraysChargeTheSliceByTheirBytes) {
  struct Case {
    const char* what;
    const char* build;
  } cases[] = {
      {"FixStr", "PushStr \"\"\n  FixStr 1000000\n  Pop"},
      {"DimArr", "PushLng 0\n  PushLng 199999\n  DimArr 0 a 1 Lng"},
      {"a frame's record", "Call build 0"},
  };
  for (const Case& c : cases) {
    for (bool fast : {true, false}) {
      Harness h(std::string(".type big\n  text FixedStr(1000000)\n.end\n.global done Int\n") +
                ".proc main\n  .local a Empty\n  Stmt 1\n  " + c.build +
                "\n  Stmt 2\n  PushInt 1\n  StoreGlobal done\n  End\n.end\n"
                ".proc build\n  .local r Udt(big)\n  Stmt 9\n  RetProc\n.end\n");
      h.vm().set_fast_form(fast);
      h.vm().set_slice_budget(10000);
      EXPECT_EQ(h.vm().run_slice(h.host()).kind, RunStatus::Kind::RunAgain) << c.what << fast;
      EXPECT_EQ(h.global(0).as_i2(), 0) << c.what << fast;
      EXPECT_EQ(h.run(), RunOutcome::ended()) << c.what << fast;
      EXPECT_EQ(h.global(0).as_i2(), 1) << c.what << fast;
    }
  }
}

// A present reads the whole screen: on the largest screen a slice that shows a line per
// statement ends on the budget after the first, on the usual one it runs on.
TEST(HostileImages, PresentsChargeTheSliceByTheScreensCells) {
  constexpr const char* kPrintLoop = R"(.global n Lng
.proc main
again:
  Stmt 1
  PushStr "x"
  CallBuiltin PrintItem 1
  LoadGlobal n
  PushLng 1
  AddI4
  StoreGlobal n
  Jump again
.end
)";
  for (bool fast : {true, false}) {
    for (std::uint64_t side : {std::uint64_t{80}, kqruntime::kMaxScreenCols}) {
      Harness h(kPrintLoop);
      h.vm().set_fast_form(fast);
      h.vm().context().screen.resize(side, side);
      h.vm().set_slice_budget(10000);
      EXPECT_EQ(h.vm().run_slice(h.host()).kind, RunStatus::Kind::RunAgain);
      if (side == 80) EXPECT_GT(h.global(0).as_i4(), 50) << fast;
      else EXPECT_LE(h.global(0).as_i4(), 2) << fast;
    }
  }
}

// An ISAM statement charges the slice like a thousand instructions: a loop of them ends its slice
// after a few.
TEST(HostileImages, IsamStatementsChargeTheSliceAsMuchAsAThousandInstructions) {
  constexpr const char* kLoop = R"(.global n Lng
.proc main
again:
  Stmt 1
  PushInt 0
  CallBuiltin IsamBufferBudget 1
  Pop
  LoadGlobal n
  PushLng 1
  AddI4
  StoreGlobal n
  Jump again
.end
)";
  for (bool fast : {true, false}) {
    Harness h(kLoop);
    h.vm().set_fast_form(fast);
    h.vm().set_slice_budget(10000);
    EXPECT_EQ(h.vm().run_slice(h.host()).kind, RunStatus::Kind::RunAgain);
    EXPECT_GE(h.global(0).as_i4(), 1) << fast;
    EXPECT_LE(h.global(0).as_i4(), 10) << fast;
  }
}

}  // namespace
}  // namespace kqvm
