// The budget of what the program's values hold all together: requests past it are error 7, trapped
// like any error, and the account gives back what the program's values gave up.
#include <gtest/gtest.h>

#include <string>

#include "kq-runtime/memory_limits.h"
#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;

// The budget lowered to what the process holds now plus `room` bytes, for one test.
class SmallBudget {
 public:
  explicit SmallBudget(std::uint64_t room) : saved_(kqruntime::set_memory_budget(kqruntime::memory_held() + room)) {}
  SmallBudget(const SmallBudget&) = delete;
  SmallBudget& operator=(const SmallBudget&) = delete;
  ~SmallBudget() { kqruntime::set_memory_budget(saved_); }

 private:
  std::uint64_t saved_;
};

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The handler records ERR and ERL and ends.
constexpr std::string_view kHandler = R"(
handler:
  Stmt 90
  LoadErr
  StoreGlobal code
  LoadErl
  StoreGlobal line
  End
.end
)";

constexpr std::string_view kGlobals = R"(
.type big
  text FixedStr(4000000)
.end
.global code Lng
.global line Lng
.global turns Lng
.global s Str
.global x1 Empty
.global x2 Empty
.global x3 Empty
.global x4 Empty
.global x5 Empty
)";

std::string turn_counted(std::string_view body) {
  return "  LoadGlobal turns\n  PushLng 1\n  AddI4\n  StoreGlobal turns\n" + std::string(body);
}

TEST(MemoryBudget, RequestsPastTheBudgetAreATrappableError7) {
  struct Case {
    const char* name;
    std::string main;         // the code between the handler's setting and the handler
    std::uint32_t erl;        // of the failing statement
    std::int32_t max_turns;   // of the loop (0: no loop)
    std::string procedures;  // after the main program's
  };
  std::string dims;
  for (int i = 1; i <= 5; ++i) {
    const std::string line = std::to_string(40 + i);
    dims += "  SetErl " + line + "\n  Stmt " + line + "\n  PushLng 1\n  PushLng 1000\n  PushLng 1\n  PushLng 1000\n"
            "  DimArr 1 x" + std::to_string(i) + " 2 Int\n";
  }
  const Case cases[] = {
      // Each turn of a backward jump leaves a fixed-length text of 4 MB on the operand stack.
      {"fixed-length texts left on the operand stack",
       "  SetErl 30\n  Stmt 30\ntop:\n" + turn_counted("  PushStr \"x\"\n  FixStr 4000000\n  Jump top\n"), 30, 21, ""},
      // Each turn concatenates a text of 16000 bytes with itself and leaves the result.
      {"concatenations left on the operand stack",
       "  SetErl 30\n  Stmt 30\n  PushLng 16000\n  CallBuiltin SpaceStr 1\n  StoreGlobal s\ntop:\n" +
           turn_counted("  LoadGlobal s\n  LoadGlobal s\n  Concat\n  Jump top\n"),
       30, 2700, ""},
      // Each turn copies a text of 8 MB by UCASE$, which asks the budget about nothing.
      {"copies made by a built-in",
       "  SetErl 30\n  Stmt 30\n  PushLng 8000000\n  CallBuiltin SpaceStr 1\n  StoreGlobal s\ntop:\n" +
           turn_counted("  LoadGlobal s\n  CallBuiltin UcaseStr 1\n  Jump top\n"),
       30, 10, ""},
      {"SPACE$ past the budget", "  SetErl 35\n  Stmt 35\n  PushLng 90000000\n  CallBuiltin SpaceStr 1\n  StoreGlobal s\n",
       35, 0, ""},
      // Five arrays of 32 MB of cells, each below the bounds of one array: the third passes 80 MB.
      {"arrays", dims, 43, 0, ""},
      // Each call of a recursion builds a record of 4 MB for its local.
      {"records in the locals of a recursion", "  SetErl 30\n  Stmt 30\n  Call deeper 0\n", 60, 21,
       ".proc deeper\n  .local r Udt(big)\n  SetErl 60\n  Stmt 60\n" +
           turn_counted("  Call deeper 0\n  RetProc\n") + ".end\n"},
  };
  // The account is the process's: the plain and the fast run each run alone, not side by side.
  for (const bool fast : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(fast ? "fast" : "plain");
      const std::uint64_t held_before = kqruntime::memory_held();
      {
        SmallBudget budget(80 * kMiB);
        Harness h(std::string(kGlobals) + ".proc main\n  OnErrorGoto handler\n" + c.main + "  End\n" +
                  std::string(kHandler) + std::string(c.procedures));
        h.vm().set_fast_form(fast);
        EXPECT_EQ(h.run(), RunOutcome::ended());
        EXPECT_EQ(h.global(0).as_i4(), 7);
        EXPECT_EQ(h.global(1).as_i4(), static_cast<std::int32_t>(c.erl));
        if (c.max_turns > 0) {
          EXPECT_GE(h.global(2).as_i4(), 2);
          EXPECT_LE(h.global(2).as_i4(), c.max_turns);
        }
        EXPECT_LE(kqruntime::memory_held(), kqruntime::memory_budget());
        if (c.erl == 43) {
          EXPECT_TRUE(h.global(5).is(Value::Kind::Array));
          EXPECT_TRUE(h.global(6).is(Value::Kind::Empty));  // x3, the failing one, is not made
        }
      }
      // Everything the run held is given back.
      EXPECT_EQ(kqruntime::memory_held(), held_before);
    }
  }
}

TEST(MemoryBudget, ACallThatBuildsNoRecordAsksNothingOfTheBudget) {
  // With the budget spent, a procedure without record locals is still called, alike in both
  // forms and from the program's first call on; its frame charges nothing to the account.
  const std::string_view program = R"(
.global code Lng
.global n Lng
.proc main
  OnErrorGoto handler
  SetErl 10
  Stmt 10
  PushLng 1
  Call add 1
  PushLng 2
  Call add 1
  End
handler:
  Stmt 90
  LoadErr
  StoreGlobal code
  End
.end
.proc add
  .param k Lng
  .local t Dbl
  Stmt 20
  LoadGlobal n
  LoadLocal k
  AddI4
  StoreGlobal n
  RetProc
.end
)";
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "plain");
    Harness h(program);
    ASSERT_TRUE(h.loaded());
    h.vm().set_fast_form(fast);
    SmallBudget budget(0);
    EXPECT_EQ(h.run(), RunOutcome::ended());
    EXPECT_EQ(h.global(0).as_i4(), 0);
    EXPECT_EQ(h.global(1).as_i4(), 3);
  }
}

TEST(MemoryBudget, TheAccountGivesBackWhatValuesGiveUp) {
  // Texts replaced in place, grown and shrunk, records copied and nested in arrays, arrays
  // redimensioned and erased: after the run and the Vm, the account is where it was.
  const std::string_view program = R"(
.type inner
  name Str
  code FixedStr(5)
.end
.type outer
  n Lng
  in Udt(inner)
.end
.global s Str
.global r Udt(outer)
.global q Udt(outer)
.global a Empty
.proc main
  .local t Str
  Stmt 1
  PushLng 300
  CallBuiltin SpaceStr 1
  StoreGlobal s
  PushLng 7
  CallBuiltin SpaceStr 1
  StoreGlobal s
  LoadGlobal s
  LoadGlobal s
  Concat
  StoreLocal t
  PushStr "x"
  FixStr 1000
  StoreLocal t
  LoadGlobal r
  LoadGlobal q
  CopyRec
  PushLng 1
  PushLng 50
  DimArr 1 a 1 Udt(outer)
  PushLng 1
  PushLng 70
  RedimArr 1 a 1 Udt(outer)
  PushLng 1
  PushLng 20
  RedimArr 1 a 1 FixedStr(9)
  EraseSlot 1 a
  End
.end
)";
  const std::uint64_t held_before = kqruntime::memory_held();
  std::uint64_t held_during = 0;
  {
    Harness h(program);
    ASSERT_TRUE(h.loaded());
    EXPECT_EQ(h.run(), RunOutcome::ended());
    held_during = kqruntime::memory_held();
  }
  EXPECT_GT(held_during, held_before);
  EXPECT_EQ(kqruntime::memory_held(), held_before);
}

}  // namespace
}  // namespace kqvm
