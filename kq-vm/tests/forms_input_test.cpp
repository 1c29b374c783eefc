// Keys and mouse inputs through the event pump into the forms and out as event procedures: typing,
// Tab and Enter on a button, a click and a double click, a menu chosen with its access key while
// the timer waits, and the inputs the pump keeps for INKEY$, gives to a trap or drops.
#include <gtest/gtest.h>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using kqruntime::InputEvent;
using testing::Harness;

// Form1 (40 x 10) holds a text box, a button "&OK" at column 2, row 3 of the form, a timer, and a
// menu "&File" with the item "&Quit". The main code shows Form1 modally and logs "end" after it.
// Property indexes: LEFT 3, TOP 7, WIDTH 9, HEIGHT 2; CommandButton CAPTION 16; TextField TEXT 22;
// Menu CAPTION 0; Timer INTERVAL 3.
std::string program(const std::string& events, const std::string& procs, std::int32_t interval = 0) {
  return R"(
.object Form1 Form
.object Text1 TextField parent Form1
.object Ok CommandButton parent Form1
.object Tick Timer parent Form1
.object FileMenu Menu parent Form1
.object QuitItem Menu parent FileMenu
.global log Str
.global quit Lng
)" + events + R"(
.proc main
  Stmt 1
  PushInt 40
  StoreObjectProperty Form1 9 0
  PushInt 10
  StoreObjectProperty Form1 2 0
  PushInt 2
  StoreObjectProperty Ok 3 0
  PushInt 3
  StoreObjectProperty Ok 7 0
  PushInt 6
  StoreObjectProperty Ok 9 0
  PushStr "&OK"
  StoreObjectProperty Ok 16 0
  PushStr "&File"
  StoreObjectProperty FileMenu 0 0
  PushStr "&Quit"
  StoreObjectProperty QuitItem 0 0
  PushInt )" + std::to_string(interval) + R"(
  StoreObjectProperty Tick 3 0
  Stmt 2
  PushInt 1
  ObjectMethod Form1 8 1
  Stmt 3
  LoadGlobal log
  PushStr "end"
  Concat
  StoreGlobal log
  End
.end
)" + procs;
}

// A procedure that appends `tag` and a blank to the log, then runs `body`.
std::string logger(const std::string& name, const std::string& tag, const std::string& body = "") {
  return ".proc " + name + "\n Stmt 100\n LoadGlobal log\n PushStr \"" + tag + "\"\n Concat\n PushStr \" \"\n" +
         " Concat\n StoreGlobal log\n" + body + "\n RetProc\n.end\n";
}

const char* kUnload = " ObjectLoad Form1 1 0";

std::string log_of(Harness& h) { return std::string(h.global(0).as_str().view()); }

TEST(FormsInput, TypeTabAndEnterRunTheButtonsClick) {
  const std::string click_body = R"( LoadGlobal log
 LoadObjectProperty Text1 22 0
 Concat
 PushStr " "
 Concat
 StoreGlobal log
)" + std::string(kUnload);
  Harness h(program(".event Ok CLICK OkClick\n.event Text1 CHANGE T1Change\n",
                    logger("OkClick", "click", click_body) + logger("T1Change", "c")));
  h.host().push(InputEvent::key("\t"));
  h.host().push_keys("h\xc3\xa9");
  h.host().push(InputEvent::key("\t"));
  h.host().push(InputEvent::key("\r"));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(log_of(h), "c c click h\xc3\xa9 end");
  EXPECT_EQ(h.vm().forms().focus, kqui::ObjRef::none());
}

TEST(FormsInput, AClickAndADoubleClickOnTheButton) {
  Harness h(program(".event Ok CLICK OkClick\n.event Ok DBLCLICK OkDbl\n.event Form1 CLICK F1Click\n",
                    logger("OkClick", "c") + logger("OkDbl", "d", kUnload) + logger("F1Click", "f")));
  // The button's cell is column 3, row 4 (1-based); column 9 is just past it, on the form. The
  // inputs come once the form is shown: without an active form the pump drops mouse inputs.
  std::uint64_t ms = 10;
  for (std::uint64_t column : {9, 3, 3})
    for (const auto kind : {InputEvent::MouseKind::Down, InputEvent::MouseKind::Up})
      h.host().schedule_at_time(ms += 10, InputEvent::mouse(4, column, 1, 0, kind));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(log_of(h), "f c c d end");
}

TEST(FormsInput, AMenuHoldsTheTimerUntilItsItemIsChosen) {
  const std::string quit_body = " PushLng 1\n StoreGlobal quit";
  const std::string tick_body = " LoadGlobal quit\n PushLng 1\n CmpI4 Eq\n JumpIfFalse out\n" + std::string(kUnload) +
                                "\nout:";
  Harness h(program(".event QuitItem CLICK QuitClick\n.event Tick TIMER Ticked\n",
                    logger("QuitClick", "q", quit_body) + logger("Ticked", "t", tick_body), 100));
  h.host().push(InputEvent::key("f", kqruntime::kModAlt));
  h.host().schedule_at_time(350, InputEvent::key("\t"));  // swallowed by the open menu
  h.host().schedule_at_time(350, InputEvent::key("Q"));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  // Three intervals passed while the menu was open; their TIMER events ran after the CLICK.
  EXPECT_EQ(log_of(h).rfind("q t ", 0), 0u) << log_of(h);
  EXPECT_EQ(h.host().clock_ms(), 350u);
  EXPECT_TRUE(h.vm().forms().menu_stack.empty());
}

TEST(FormsInput, KeysAfterAChosenMenuItemWaitForItsClick) {
  // The CLICK reads the text box: the x typed after the item was chosen has not reached it yet.
  const std::string quit_body = R"( LoadGlobal log
 LoadObjectProperty Text1 22 0
 Concat
 PushStr "|"
 Concat
 StoreGlobal log)";
  Harness h(program(".event QuitItem CLICK QuitClick\n.event Text1 CHANGE T1Change\n",
                    logger("QuitClick", "q", quit_body) + logger("T1Change", "c", kUnload)));
  h.host().push(InputEvent::key("\t"));
  h.host().push(InputEvent::key("f", kqruntime::kModAlt));
  h.host().push(InputEvent::key("q"));
  h.host().push(InputEvent::key("x"));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(log_of(h), "q |c end");
}

// The roads of inputs through the pump: without an active form a key waits for INKEY$ and a mouse
// input is dropped; with one, an ON KEY trap takes its key before the forms, a mouse input beyond
// the screen is dropped, and while a menu is open the trap does not see the keys.
TEST(FormsInput, TheRoadsOfKeysAndMouseInputsThroughThePump) {
  const std::string source = R"(
.object Form1 Form
.object FileMenu Menu parent Form1
.object OpenItem Menu parent FileMenu
.global log Str
.event Form1 KEYPRESS F1Key
.event Form1 MOUSEDOWN F1Down
.event Form1 CLICK F1Click
.proc main
  Stmt 1
  PushInt 1
  TrapDefine 0 handler
  PushInt 1
  TrapSet 0 0
  PushInt 40
  StoreObjectProperty Form1 9 0
  PushInt 10
  StoreObjectProperty Form1 2 0
  PushStr "&File"
  StoreObjectProperty FileMenu 0 0
  PushStr "&Open"
  StoreObjectProperty OpenItem 0 0
  Stmt 2
  CallBuiltin Inkey 0
  PushStr " "
  Concat
  StoreGlobal log
  Stmt 3
  PushInt 1
  ObjectMethod Form1 8 1
  Stmt 4
  LoadGlobal log
  PushStr "end"
  Concat
  StoreGlobal log
  End
handler:
  Stmt 10
  LoadGlobal log
  PushStr "trap "
  Concat
  StoreGlobal log
  RetGosub
.end
)" + logger("F1Key", "k") + logger("F1Down", "m") + logger("F1Click", "c", kUnload);
  Harness h(source);
  using M = InputEvent::MouseKind;
  const InputEvent f1 = InputEvent::key(std::string("\0;", 2));
  h.host().push(InputEvent::mouse(3, 3, 1, 0, M::Down));
  h.host().push(InputEvent::key("a"));
  const InputEvent timed[] = {
      f1,                                        // the trap
      InputEvent::key("b"),                      // KEYPRESS on the form
      InputEvent::mouse(26, 3, 1, 0, M::Down),   // below the 25 rows: dropped
      InputEvent::mouse(3, 81, 1, 0, M::Down),   // right of the 80 columns: dropped
      InputEvent::key("f", kqruntime::kModAlt),  // opens the menu
      f1,                                        // the open menu takes it
      InputEvent::key("\x1b"),                   // closes the menu
      InputEvent::mouse(3, 3, 1, 0, M::Down),
      InputEvent::mouse(3, 3, 1, 0, M::Up),      // CLICK unloads the form
  };
  std::uint64_t ms = 0;
  for (const InputEvent& e : timed) h.host().schedule_at_time(ms += 10, e);
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(log_of(h), "a trap k m c end");
}

}  // namespace
}  // namespace kqvm
