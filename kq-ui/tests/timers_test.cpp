// Timer controls under the scripted host's virtual clock (advance_clock moves it to a time), and
// on the system's monotonic clock with the host's alarm.
#include <gtest/gtest.h>

#include <algorithm>

#include "kq-ui/tests/forms_fixture.h"
#include "tools/kqtest/scripted_host.h"
#include "tools/kqtest/system_clock_host.h"

namespace kqui {
namespace {

using namespace testing;

class Timers : public ::testing::Test {
 protected:
  enum : std::uint16_t { F, TmrB, TmrA, Arr, Off, Spin, Hidden, Lost, Count };

  Timers()
      : forms({def("Form1", K::Form), def("tmrB", K::Timer, F), def("TMRa", K::Timer, F), def("Arr", K::Timer, F, true),
               def("Off", K::Timer, F), def("Spin1", K::SpinControl, F), def("Form2", K::Form),
               def("Lost", K::Timer, Hidden)},
              80, 25) {}

  void SetUp() override {
    for (std::uint16_t t : {TmrB, TmrA, Arr, Lost}) interval(plain(t), 100);
    ASSERT_TRUE(forms.load_element(Arr, 2));
    ASSERT_TRUE(forms.load_element(Arr, 1));
    interval(element(Arr, 1), 100);
    interval(element(Arr, 2), 100);
    ASSERT_TRUE(forms.show_form(F, false));
    take_events(forms);
  }

  void interval(const ObjRef& t, std::int32_t ms) {
    ASSERT_TRUE(forms.put_property(t, prop(K::Timer, "INTERVAL"), ms));
  }

  kqtest::ScriptedHost host;
  FormsState forms;
};

TEST_F(Timers, WhichTimersRun) {
  EXPECT_TRUE(forms.timer_active(plain(TmrA)));
  EXPECT_TRUE(forms.timer_active(element(Arr, 2)));
  EXPECT_FALSE(forms.timer_active(plain(Off)));     // INTERVAL 0
  EXPECT_FALSE(forms.timer_active(plain(Lost)));    // its form is not shown
  EXPECT_FALSE(forms.timer_active(element(Arr, 7)));
  EXPECT_FALSE(forms.timer_active(plain(Spin)));
  ASSERT_TRUE(forms.put_property(plain(TmrA), prop(K::Timer, "ENABLED"), false));
  EXPECT_FALSE(forms.timer_active(plain(TmrA)));
}

TEST_F(Timers, CatchUpInWholeIntervalsInTimerOrder) {
  // Not yet started: due at INTERVAL itself; the first pass starts them without events.
  EXPECT_EQ(forms.next_timer_due(), 100u);
  host.advance_clock(50);
  forms.run_timer_pass(host);
  EXPECT_TRUE(forms.events.empty());
  EXPECT_EQ(forms.running_timers.at(plain(TmrA)), 50u);
  EXPECT_EQ(forms.next_timer_due(), 150u);

  host.advance_clock(300);  // two whole intervals since 50
  forms.run_timer_pass(host);
  // TMRa before tmrB (upper-case names), elements 0, 1, 2 of Arr after them.
  EXPECT_EQ(take_events(forms),
            (Events{"TIMER 3(0)", "TIMER 3(0)", "TIMER 3(1)", "TIMER 3(1)", "TIMER 3(2)", "TIMER 3(2)", "TIMER 2",
                    "TIMER 2", "TIMER 1", "TIMER 1"}));
  EXPECT_EQ(forms.running_timers.at(plain(TmrA)), 250u);
  EXPECT_EQ(forms.next_timer_due(), 350u);
}

TEST_F(Timers, AFarBehindTimerQueuesItsCountInOneEntry) {
  for (std::uint16_t t : {TmrB, Arr}) ASSERT_TRUE(forms.put_property(plain(t), prop(K::Timer, "ENABLED"), false));
  ASSERT_TRUE(forms.unload_element(Arr, 1));
  ASSERT_TRUE(forms.unload_element(Arr, 2));
  interval(plain(TmrA), 1);
  forms.run_timer_pass(host);  // started at 0
  host.advance_clock(86'400'000);  // a day suspended
  forms.run_timer_pass(host);
  ASSERT_EQ(forms.events.size(), 1u);
  EXPECT_EQ(forms.queued_events(), 86'400'000u);
  EXPECT_EQ(forms.running_timers.at(plain(TmrA)), 86'400'000u);
  // Taken one at a time.
  const FormEvent first = forms.take_event(0);
  EXPECT_EQ(first.name, "TIMER");
  EXPECT_EQ(first.count, 1u);
  EXPECT_EQ(forms.queued_events(), 86'399'999u);
  // An event queued after them stays behind them.
  forms.queue_event(plain(TmrA), "OTHER");
  host.advance_clock(86'400'002);
  forms.run_timer_pass(host);
  EXPECT_EQ(forms.events.size(), 3u);
  EXPECT_EQ(forms.events[1].name, "OTHER");
  EXPECT_EQ(forms.events[2].count, 2u);
}

TEST_F(Timers, RestartsAndStops) {
  forms.rearm_timers(host);
  EXPECT_EQ(forms.running_timers.size(), 5u);
  host.advance_clock(70);
  ASSERT_TRUE(assign(forms, plain(TmrA), "INTERVAL", std::int32_t{100}));  // the same value restarts it
  EXPECT_EQ(forms.running_timers.count(plain(TmrA)), 0u);
  forms.rearm_timers(host);
  EXPECT_EQ(forms.running_timers.at(plain(TmrA)), 70u);
  EXPECT_EQ(forms.running_timers.at(plain(TmrB)), 0u);

  ASSERT_TRUE(forms.unload_element(Arr, 2));
  EXPECT_EQ(forms.running_timers.count(element(Arr, 2)), 0u);
  ASSERT_TRUE(forms.hide_form(F));
  EXPECT_TRUE(forms.running_timers.empty());
  EXPECT_EQ(forms.next_timer_due(), std::nullopt);  // no form shown
}

TEST_F(Timers, NothingIsDueWhileAMenuIsOpenAndTheMissedIntervalsFollow) {
  forms.rearm_timers(host);
  forms.menu_stack.push_back(plain(F));
  EXPECT_EQ(forms.next_timer_due(), std::nullopt);
  host.advance_clock(350);
  forms.run_timer_pass(host);
  EXPECT_TRUE(forms.events.empty());
  forms.menu_stack.clear();
  forms.run_timer_pass(host);
  EXPECT_EQ(forms.queued_events(), 15u);  // three intervals of five timers
}

TEST_F(Timers, SpinAutoRepeat) {
  for (std::uint16_t t : {TmrB, TmrA, Arr}) ASSERT_TRUE(forms.put_property(plain(t), prop(K::Timer, "ENABLED"), false));
  for (std::int32_t e : {1, 2}) ASSERT_TRUE(forms.unload_element(Arr, e));
  ASSERT_TRUE(forms.hide_form(F));
  take_events(forms);
  forms.repeat = AutoRepeat{plain(Spin), 1, false, 0};
  EXPECT_EQ(forms.next_timer_due(), 0u);  // due at once before its first tick
  host.advance_clock(100);
  forms.run_timer_pass(host);
  EXPECT_TRUE(forms.events.empty());
  EXPECT_EQ(forms.next_timer_due(), 350u);  // INTERVAL 250 after the first tick
  host.advance_clock(700);  // two whole periods since the first tick
  forms.run_timer_pass(host);
  EXPECT_EQ(stored(forms, plain(Spin), "VALUE"), PropertyValue(std::int32_t{2}));
  EXPECT_EQ(forms.repeat.last, 600u);
  ASSERT_TRUE(forms.put_property(plain(Spin), prop(K::SpinControl, "INTERVAL"), std::int32_t{0}));
  EXPECT_EQ(forms.next_timer_due(), std::nullopt);
}

// Hundreds of loaded elements beside a control array of timers that start, stop, unload, load and
// restart between passes: each pass queues exactly the TIMER events of the timers active then, in
// timer order, and the next due time follows every change.
TEST(TimerSchedule, ManyElementsAndTimersStartingAndStopping) {
  enum : std::uint16_t { F, Btn, Tmr, G, Far };
  FormsState forms({def("Form1", K::Form), def("Btn", K::CommandButton, F, true), def("Tmr", K::Timer, F, true),
                    def("Form2", K::Form), def("Far", K::Timer, G)},
                   80, 25);
  kqtest::ScriptedHost host;
  const auto interval = [&](const ObjRef& t, std::int32_t ms) {
    ASSERT_TRUE(assign(forms, t, "INTERVAL", ms));
  };
  const auto enabled = [&](const ObjRef& t, bool on) { ASSERT_TRUE(assign(forms, t, "ENABLED", on)); };
  // k TIMER events for each element, in the order given.
  const auto ticks = [](std::initializer_list<std::pair<std::int32_t, int>> per_element) {
    Events out;
    for (const auto& [e, k] : per_element)
      for (int i = 0; i < k; ++i) out.push_back("TIMER 2(" + std::to_string(e) + ")");
    return out;
  };
  for (std::int32_t e = 1; e <= 300; ++e) ASSERT_TRUE(forms.load_element(Btn, e));
  for (std::int32_t e = 1; e <= 8; ++e) {
    ASSERT_TRUE(forms.load_element(Tmr, e));
    interval(element(Tmr, e), 100);
  }
  interval(plain(Far), 10);  // its form is never shown
  ASSERT_TRUE(forms.show_form(F, false));
  take_events(forms);

  forms.rearm_timers(host);
  EXPECT_EQ(forms.next_timer_due(), 100u);
  host.advance_clock(250);
  forms.run_timer_pass(host);
  EXPECT_EQ(take_events(forms), ticks({{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}, {8, 2}}));
  EXPECT_EQ(forms.next_timer_due(), 300u);

  host.advance_clock(260);
  enabled(element(Tmr, 2), false);
  enabled(element(Tmr, 4), false);
  ASSERT_TRUE(forms.unload_element(Tmr, 8));
  ASSERT_TRUE(forms.load_element(Tmr, 9));
  interval(element(Tmr, 9), 50);
  for (std::int32_t e = 301; e <= 400; ++e) ASSERT_TRUE(forms.load_element(Btn, e));
  for (std::int32_t e = 1; e <= 100; ++e) ASSERT_TRUE(forms.unload_element(Btn, e));
  forms.rearm_timers(host);  // element 9 starts at 260
  EXPECT_EQ(forms.next_timer_due(), 300u);
  host.advance_clock(420);
  forms.run_timer_pass(host);
  EXPECT_EQ(take_events(forms), ticks({{1, 2}, {3, 2}, {5, 2}, {6, 2}, {7, 2}, {9, 3}}));
  EXPECT_EQ(forms.next_timer_due(), 460u);

  host.advance_clock(430);
  enabled(element(Tmr, 2), true);
  forms.rearm_timers(host);
  EXPECT_EQ(forms.running_timers.at(element(Tmr, 2)), 430u);
  ASSERT_TRUE(forms.hide_form(F));
  take_events(forms);
  EXPECT_EQ(forms.next_timer_due(), std::nullopt);
  host.advance_clock(1000);
  forms.run_timer_pass(host);
  EXPECT_TRUE(forms.events.empty());

  // Shown again, every timer starts afresh.
  ASSERT_TRUE(forms.show_form(F, false));
  take_events(forms);
  forms.rearm_timers(host);
  EXPECT_EQ(forms.next_timer_due(), 1050u);
  host.advance_clock(1100);
  forms.run_timer_pass(host);
  EXPECT_EQ(take_events(forms), ticks({{1, 1}, {2, 1}, {3, 1}, {5, 1}, {6, 1}, {7, 1}, {9, 2}}));

  interval(element(Tmr, 1), 30);  // restarts at the next rearm
  forms.rearm_timers(host);
  EXPECT_EQ(forms.next_timer_due(), 1130u);
  host.advance_clock(1160);
  forms.run_timer_pass(host);
  EXPECT_EQ(take_events(forms), ticks({{1, 2}, {9, 1}}));
  EXPECT_EQ(forms.next_timer_due(), 1190u);
}

TEST(TimerOrder, NamesThenElements) {
  FormsState forms({def("b", K::Timer), def("A", K::Timer, std::nullopt, true), def("ab", K::Timer)}, 80, 25);
  ASSERT_TRUE(forms.load_element(1, 2));
  ASSERT_TRUE(forms.load_element(1, -1));
  std::vector<ObjRef> refs{plain(0), plain(2), element(1, 2), plain(1), element(1, -1), plain(7)};
  sort_timer_refs(forms, refs);
  EXPECT_EQ(refs, (std::vector<ObjRef>{plain(7), element(1, -1), plain(1), element(1, 2), plain(2), plain(0)}));
}

// Timers on the system's monotonic clock, with the host's alarm: a pass at a statement reads the
// clock only once the alarm's flag is up, shortly before the next due time, and an event still
// comes at the first statement whose reading has reached its due time.
class TimersOnTheSystemClock : public ::testing::Test {
 public:
  enum : std::uint16_t { F, Btn, Tmr };

  TimersOnTheSystemClock()
      : forms({def("Form1", K::Form), def("Btn", K::CommandButton, F, true), def("Tmr", K::Timer, F, true)}, 80, 25) {}

  void SetUp() override {
    for (std::int32_t e = 1; e <= 300; ++e) ASSERT_TRUE(forms.load_element(Btn, e));
    ASSERT_TRUE(forms.show_form(F, false));
    take_events(forms);
  }
  void timer(std::int32_t e, std::int32_t interval_ms) {
    if (!forms.find(element(Tmr, e))) {
      ASSERT_TRUE(forms.load_element(Tmr, e));
    }
    ASSERT_TRUE(assign(forms, element(Tmr, e), "INTERVAL", interval_ms));
  }
  void statements(kqruntime::Host& host, int n) {
    for (int i = 0; i < n; ++i) forms.run_timer_pass(host, TimerPass::Statement);
  }

  FormsState forms;
};

TEST_F(TimersOnTheSystemClock, WhoReadsTheClockWhileNoTimerIsDue) {
  struct Case {
    const char* name;
    bool with_alarm;
    TimerPass pass;
    bool every_pass_reads;
  };
  const Case cases[] = {
      {"statements with the alarm", true, TimerPass::Statement, false},
      {"statements without an alarm", false, TimerPass::Statement, true},
      {"waits with the alarm", true, TimerPass::Wait, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kqtest::SystemClockHost host(c.with_alarm);
    for (std::int32_t e = 1; e <= 8; ++e) timer(e, 60'000);
    forms.use_statement_alarm(host.alarm());
    forms.rearm_timers(host);
    const std::uint64_t before = host.readings();
    constexpr int kPasses = 20'000;
    for (int i = 0; i < kPasses; ++i) forms.run_timer_pass(host, c.pass);
    const std::uint64_t readings = host.readings() - before;
    if (c.every_pass_reads) {
      EXPECT_EQ(readings, static_cast<std::uint64_t>(kPasses));
    } else {
      EXPECT_LE(readings, 2u);
    }
    EXPECT_TRUE(forms.events.empty());
    forms.use_statement_alarm(nullptr);
  }
}

TEST_F(TimersOnTheSystemClock, AnEventComesAtTheFirstStatementPastItsDueTime) {
  struct Case {
    const char* name;
    // Runs the timers that come before the measured one, element 1 at 20 ms.
    void (*before)(TimersOnTheSystemClock& t, kqtest::SystemClockHost& host);
  };
  const Case cases[] = {
      {"one timer", [](TimersOnTheSystemClock&, kqtest::SystemClockHost&) {}},
      {"the due time moves earlier",
       [](TimersOnTheSystemClock& t, kqtest::SystemClockHost& host) {
         t.timer(2, 60'000);  // the alarm is armed for it first
         t.statements(host, 3);
       }},
      {"the due time moves later",
       [](TimersOnTheSystemClock& t, kqtest::SystemClockHost& host) {
         t.timer(2, 10);  // armed for it, then it stops before it is due
         t.statements(host, 3);
         ASSERT_TRUE(assign(t.forms, element(Tmr, 2), "ENABLED", false));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kqtest::SystemClockHost host;
    forms.use_statement_alarm(host.alarm());
    c.before(*this, host);
    timer(1, 20);
    statements(host, 3);
    take_events(forms);
    // In each round: the passes that ran after the test itself saw the due time, before the event.
    std::vector<std::uint64_t> late;
    for (int round = 0; round < 7; ++round) {
      const std::optional<std::uint64_t> due = forms.next_timer_due();
      ASSERT_TRUE(due);
      std::uint64_t passes_late = 0;
      for (;;) {
        const std::uint64_t seen = host.now_ms();
        forms.run_timer_pass(host, TimerPass::Statement);
        if (!forms.events.empty()) break;
        if (seen >= *due) ++passes_late;
        ASSERT_LT(seen, *due + 10'000) << "no event in round " << round;
      }
      const Events events = take_events(forms);
      ASSERT_FALSE(events.empty());
      for (const std::string& e : events) EXPECT_EQ(e, "TIMER 2(1)");
      late.push_back(passes_late);
    }
    // A round may lose the race with a machine too loaded to wake the alarm's thread in time.
    std::sort(late.begin(), late.end());
    EXPECT_EQ(late[late.size() / 2], 0u) << "passes late, sorted: " << ::testing::PrintToString(late);
    forms.use_statement_alarm(nullptr);
    for (std::int32_t e = 1; e <= 2; ++e) {
      if (forms.find(element(Tmr, e))) {
        ASSERT_TRUE(forms.unload_element(Tmr, e));
      }
    }
  }
}

}  // namespace
}  // namespace kqui
