// Timer controls on the system's monotonic clock with the host's alarm, through the interpreter
// (plain and fast form): statements leave the clock alone while no timer is due, and TIMER events
// still come while statements run and while the program waits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "kq-vm/interp.h"
#include "kq-vm/tests/test_images.h"
#include "tools/kqtest/system_clock_host.h"

namespace kqvm {
namespace {

// Form1 is shown (modally when `modal`), its timer runs at the interval, and `wait` runs until the
// TIMER procedure has counted three ticks; the third unloads Form1. Timer INTERVAL 3, Form SHOW 8.
std::string program(std::int32_t interval, const std::string& wait, bool modal = false) {
  return R"(
.object Form1 Form
.object Tick Timer parent Form1
.global n Lng
.global passes Lng
.event Tick TIMER Ticked
.proc main
  Stmt 1
  PushInt )" + std::to_string(interval) + R"(
  StoreObjectProperty Tick 3 0
  Stmt 2
  PushInt )" + (modal ? "1" : "0") + R"(
  ObjectMethod Form1 8 1
again:
  Stmt 3
  LoadGlobal passes
  PushLng 1
  AddI4
  StoreGlobal passes
)" + wait + R"(
  Stmt 4
  LoadGlobal n
  PushLng 3
  CmpI4 Lt
  JumpIfTrue again
  End
.end
.proc Ticked
  Stmt 10
  LoadGlobal n
  PushLng 1
  AddI4
  StoreGlobal n
  LoadGlobal n
  PushLng 3
  CmpI4 Lt
  JumpIfTrue out
  ObjectLoad Form1 1 0
out:
  RetProc
.end
)";
}

std::unique_ptr<Vm> build(const std::string& source, bool fast) {
  auto program = load_program(testing::assemble_or_fail(source));
  if (!program) return nullptr;
  auto objects = program->objects;
  auto vm = std::make_unique<Vm>(std::move(program).value(), kqruntime::RuntimeContext{},
                                 kqui::FormsState(std::move(objects), 80, 25));
  vm->set_fast_form(fast);
  return vm;
}

// Slices as the runner runs them, for at most 20 s of the host's clock.
RunOutcome run(Vm& vm, kqtest::SystemClockHost& host) {
  while (host.now_ms() < 20'000) {
    RunStatus s = vm.run_slice(host);
    if (s.kind == RunStatus::Kind::Outcome) return s.outcome;
    if (s.kind == RunStatus::Kind::Idle)
      if (auto ev = host.wait_event(s.deadline)) kqruntime::deliver_input_event(vm.context(), std::move(*ev));
  }
  ADD_FAILURE() << "no outcome within 20 s";
  return {};
}

TEST(SystemClockTimers, StatementsReadNoClockWhileNoTimerIsDue) {
  // 200,000 passes with the timer at 30 s: the clock is read when the timer starts and when the
  // alarm is armed, not at each statement.
  const std::string loop = R"(
  LoadGlobal passes
  PushLng 200000
  CmpI4 Lt
  JumpIfTrue again
  End)";
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast form" : "plain form");
    auto vm = build(program(30'000, loop), fast);
    ASSERT_TRUE(vm);
    kqtest::SystemClockHost host;
    EXPECT_EQ(run(*vm, host), RunOutcome::ended());
    EXPECT_EQ(vm->globals().at(1).as_i4(), 200'000);
    EXPECT_EQ(vm->globals().at(0).as_i4(), 0);
    EXPECT_LE(host.readings(), 10u);
  }
}

TEST(SystemClockTimers, EventsComeWhileStatementsRunAndWhileTheProgramWaits) {
  struct Case {
    const char* name;
    std::string wait;
    bool modal;
  };
  const Case cases[] = {
      {"a loop of statements", "", false},
      {"an INKEY$ loop", "  CallBuiltin Inkey 0\n  Pop\n", false},
      {"SLEEP", "  PushDbl 30\n  Sleep 1\n", false},
      {"DOEVENTS", "  Doevents\n  Pop\n", false},
      {"a modal form", "", true},
  };
  constexpr std::int32_t kInterval = 15;
  for (const Case& c : cases) {
    for (bool with_alarm : {true, false}) {
      for (bool fast : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (with_alarm ? ", alarm" : ", no alarm") + (fast ? ", fast" : ", plain"));
        auto vm = build(program(kInterval, c.wait, c.modal), fast);
        ASSERT_TRUE(vm);
        kqtest::SystemClockHost host(with_alarm);
        EXPECT_EQ(run(*vm, host), RunOutcome::ended());
        EXPECT_EQ(vm->globals().at(0).as_i4(), 3);
        // Never early: three whole intervals have passed.
        EXPECT_GE(host.now_ms(), 3u * kInterval);
        if (c.modal) {
          EXPECT_EQ(vm->globals().at(1).as_i4(), 1);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kqvm
