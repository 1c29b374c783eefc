// Form events through the interpreter: the lifecycle order, UNLOAD and its Cancel, the dispatch
// rules, event arguments and Timer controls under the scripted host's clock.
#include <gtest/gtest.h>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;

// Form1 holds a text box, a control array of buttons, a timer and a label; Form2 a text box.
// Each event procedure appends its tag to the global log.
const char* kObjects = R"(
.object Form1 Form
.object Text1 TextField parent Form1
.object Cmd CommandButton parent Form1 array
.object Form2 Form
.object Text2 TextField parent Form2
.object Tick Timer parent Form1
.object Label1 Label parent Form1
.global log Str
.global n Lng
.global seen Empty
.global extra Empty
)";

// A procedure that logs its tag; `params` lines and `body` go inside.
std::string logger(const std::string& name, const std::string& tag, const std::string& params = "",
                   const std::string& body = "") {
  return ".proc " + name + "\n" + params + " Stmt 100\n LoadGlobal log\n PushStr \"" + tag +
         " \"\n Concat\n StoreGlobal log\n" + body + "\n RetProc\n.end\n";
}

std::string program(const std::string& events, const std::string& main_body, const std::string& procs) {
  return std::string(kObjects) + events + ".proc main\n Stmt 1\n" + main_body + "\n Stmt 99\n End\n.end\n" + procs;
}

std::string log_of(Harness& h) { return std::string(h.global(0).as_str().view()); }

// Method indexes: Form SHOW 8, UNLOAD 11; TextField SETFOCUS 3. Property indexes: CommandButton
// VALUE 18, TextField TEXT 22, Timer INTERVAL 3, Label CAPTION 18.
TEST(FormEvents, LifecycleOrder) {
  const std::string events = R"(
.event Form1 LOAD F1Load
.event Form1 GOTFOCUS F1Got
.event Form1 LOSTFOCUS F1Lost
.event Form1 PAINT F1Paint
.event Text1 GOTFOCUS T1Got
.event Form2 LOAD F2Load
.event Form2 GOTFOCUS F2Got
.event Form2 LOSTFOCUS F2Lost
.event Form2 PAINT F2Paint
.event Form2 UNLOAD F2Unload
)";
  const std::string main = R"( ObjectMethod Form1 8 0
 Stmt 2
 ObjectMethod Text1 3 0
 Stmt 3
 ObjectMethod Form2 8 0
 Stmt 4
 ObjectLoad Form2 1 0
 Stmt 5)";
  const std::string procs = logger("F1Load", "L1") + logger("F1Got", "G1") + logger("F1Lost", "X1") +
                            logger("F1Paint", "P1") + logger("T1Got", "Gt") + logger("F2Load", "L2") +
                            logger("F2Got", "G2") + logger("F2Lost", "X2") + logger("F2Paint", "P2") +
                            logger("F2Unload", "U2", " .param Cancel Int\n");
  Harness h(program(events, main, procs));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(log_of(h), "L1 G1 P1 Gt L2 X1 G2 P2 U2 X2 G1 ");
  const kqui::FormsState& f = h.vm().forms();
  EXPECT_FALSE(f.objects[3].loaded);
  EXPECT_EQ(f.z_order, (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(f.active_form, 0);
  EXPECT_EQ(f.focus, kqui::ObjRef::plain(1));
  EXPECT_TRUE(h.vm().stack().empty());
}

TEST(FormEvents, UnloadProcedureCancelsOrNot) {
  // The UNLOAD procedure cancels while n is 0 and counts; a nested UNLOAD of the form does nothing.
  const std::string events = ".event Form2 UNLOAD F2Unload\n";
  const std::string unload_body = R"( ObjectLoad Form2 1 0
 LoadGlobal n
 PushLng 0
 CmpI4 Eq
 JumpIfFalse done
 PushInt 1
 StoreLocal Cancel
done:
 LoadGlobal n
 PushLng 1
 AddI4
 StoreGlobal n)";
  const std::string main = R"( ObjectMethod Form2 8 0
 Stmt 2
 ObjectLoad Form2 1 0
 Stmt 3
 LoadObjectProperty Form2 8 0
 StoreGlobal seen
 Stmt 4
 ObjectMethod Form2 11 0
 Stmt 5
 LoadObjectProperty Form2 8 0
 StoreGlobal extra)";
  Harness h(program(events, main, logger("F2Unload", "U", " .param Cancel Int\n", unload_body)));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(log_of(h), "U U ");
  EXPECT_EQ(h.global(2).as_i2(), -1);  // still visible after the cancelled UNLOAD
  // The read after the unload loaded the form again: hidden.
  EXPECT_EQ(h.global(3).as_i2(), 0);
  EXPECT_TRUE(h.vm().forms().z_order.empty());

  // UNLOAD of a control without an UNLOAD procedure is 361.
  EXPECT_EQ(testing::run_program(program("", " ObjectLoad Text1 1 0", "")), RunOutcome::error(361, 1));
}

// Only an Int first parameter is Cancel: an UNLOAD procedure without parameters that sets a local
// Int (slot 0 of its frame) to 1 still unloads, and so does one whose first parameter is a text.
TEST(FormEvents, CancelIsTheFirstParameterOnlyWhenItIsAnInt) {
  struct Case {
    const char* what;
    std::string declarations;
    std::string body;
    bool cancelled;
  };
  const Case cases[] = {
      {"Int parameter set to 1", " .param Cancel Int\n .local flag Int\n", " PushInt 1\n StoreLocal Cancel", true},
      {"no parameter, an Int local set to 1", " .local flag Int\n", " PushInt 1\n StoreLocal flag", false},
      {"a text first parameter, an Int local set to 1", " .param Cancel Str\n .local flag Int\n",
       " PushInt 1\n StoreLocal flag", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string main = R"( ObjectMethod Form2 8 0
 Stmt 2
 ObjectMethod Form2 11 0)";
    Harness h(program(".event Form2 UNLOAD F2Unload\n", main, logger("F2Unload", "U", c.declarations, c.body)));
    EXPECT_EQ(h.run(), RunOutcome::ended());
    EXPECT_EQ(log_of(h), "U ");
    EXPECT_EQ(h.vm().forms().objects[3].loaded, c.cancelled);
    EXPECT_EQ(h.vm().forms().z_order, c.cancelled ? std::vector<std::uint16_t>{3} : std::vector<std::uint16_t>{});
  }
}

TEST(FormEvents, ElementIndexAndSurplusOrMissingArguments) {
  // Cmd's CLICK takes Index and one more parameter, which stays Empty; Text1's CHANGE procedure
  // declares a parameter that the event does not supply.
  const std::string events = ".event Cmd CLICK CmdClick\n.event Label1 CHANGE LabelChange\n";
  const std::string main = R"( PushInt 3
 ObjectLoad Cmd 0 1
 PushInt 3
 PushInt 1
 StoreObjectProperty Cmd 18 1
 Stmt 2
 PushInt 1
 StoreObjectProperty Cmd 18 0
 Stmt 3
 PushStr "x"
 StoreObjectProperty Label1 18 0)";
  const std::string click_body = R"( LoadGlobal n
 LoadLocal Index
 ConvI2I4
 AddI4
 PushLng 10
 MulI4
 StoreGlobal n
 LoadLocal More
 StoreGlobal extra)";
  const std::string procs = logger("CmdClick", "C", " .param Index Int\n .param More Untyped8\n", click_body) +
                            logger("LabelChange", "Ch", " .param Nothing Untyped8\n", " LoadLocal Nothing\n StoreGlobal seen");
  Harness h(program(events, main, procs));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(log_of(h), "C C Ch ");
  EXPECT_EQ(h.global(1).as_i4(), 300);  // (0 + 3) × 10, then (30 + 0) × 10
  EXPECT_TRUE(h.global(3).is(Value::Kind::Empty));
  EXPECT_TRUE(h.global(2).is(Value::Kind::Empty));
  EXPECT_TRUE(h.vm().stack().empty());
}

TEST(FormEvents, SurplusArgumentsAreDropped) {
  // A CLICK procedure without parameters on an array element, started while DOEVENTS (used as a
  // function) has its result on the stack: that value is neither taken nor buried.
  const std::string events = ".event Cmd CLICK CmdClick\n";
  const std::string main = R"( PushInt 2
 ObjectLoad Cmd 0 1
 PushInt 2
 PushInt 1
 StoreObjectProperty Cmd 18 1
 Doevents
 StoreGlobal seen)";
  Harness h(program(events, main, logger("CmdClick", "C")));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(log_of(h), "C ");
  ASSERT_TRUE(h.global(2).is(Value::Kind::Int));
  EXPECT_EQ(h.global(2).as_i2(), 0);
  EXPECT_TRUE(h.vm().stack().empty());
}

TEST(FormEvents, ARunningProcedureMakesItsEventWait) {
  // The first CLICK presses the button again and changes Text1's TEXT, then waits in DOEVENTS:
  // the CHANGE starts, the second CLICK waits until the first has returned.
  const std::string events = ".event Cmd CLICK CmdClick\n.event Text1 CHANGE TextChange\n";
  const std::string click_body = R"( LoadGlobal n
 PushLng 1
 AddI4
 StoreGlobal n
 LoadGlobal n
 PushLng 1
 CmpI4 Gt
 JumpIfTrue out
 PushInt 1
 StoreObjectProperty Cmd 18 0
 PushStr "t"
 StoreObjectProperty Text1 22 0
 Doevents
 Pop
 LoadGlobal log
 PushStr "/C "
 Concat
 StoreGlobal log
out:)";
  const std::string main = R"( PushInt 1
 StoreObjectProperty Cmd 18 0)";
  const std::string procs = logger("CmdClick", "C", " .param Index Int\n", click_body) + logger("TextChange", "T");
  Harness h(program(events, main, procs));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(log_of(h), "C T /C C ");
}

TEST(FormEvents, ARepeatedShowKeepsOnePaintQueued) {
  // The CLICK procedure shows the shown form 2000 times; the events wait until it returns, and the
  // one PAINT waiting stands for all of them. A PAINT queued after that one ran is queued again.
  const std::string events = ".event Cmd CLICK CmdClick\n.event Form1 PAINT F1Paint\n";
  const std::string main = R"( ObjectMethod Form1 8 0
 Stmt 2
 PushInt 1
 StoreObjectProperty Cmd 18 0
 Stmt 3
 ObjectMethod Form1 8 0
 Stmt 4)";
  const std::string click_body = R"( PushLng 0
 StoreLocal i
again:
 ObjectMethod Form1 8 0
 LoadLocal i
 PushLng 1
 AddI4
 StoreLocal i
 LoadLocal i
 PushLng 2000
 CmpI4 Lt
 JumpIfTrue again)";
  const std::string procs =
      logger("CmdClick", "C", " .param Index Int\n .local i Lng\n", click_body) + logger("F1Paint", "P");
  Harness h(program(events, main, procs));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(log_of(h), "P C P P ");
  EXPECT_TRUE(h.vm().forms().events.empty());
}

TEST(FormEvents, LoadOnlyDispatchTakesLoadPastOtherEvents) {
  // A CLICK queued before the form's first use stays queued while its LOAD runs first.
  const std::string events = ".event Cmd CLICK CmdClick\n.event Form2 LOAD F2Load\n";
  const std::string main = R"( PushInt 1
 StoreObjectProperty Cmd 18 0
 LoadObjectProperty Form2 14 0
 StoreGlobal seen
 Stmt 2)";
  const std::string procs = logger("CmdClick", "C", " .param Index Int\n") +
                            logger("F2Load", "L", "", " PushStr \"cap\"\n StoreObjectProperty Form2 14 0");
  Harness h(program(events, main, procs));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(log_of(h), "L C ");
  EXPECT_EQ(h.global(2).as_str().view(), "cap");
}

TEST(FormEvents, TimerFiresUnderTheVirtualClock) {
  // Form1 is shown modally; its timer (100 ms) counts and unloads the form at the third tick,
  // which ends the modal wait.
  const std::string events = ".event Tick TIMER Ticked\n";
  const std::string main = R"( PushInt 100
 StoreObjectProperty Tick 3 0
 PushInt 1
 ObjectMethod Form1 8 1
 Stmt 2
 LoadGlobal n
 StoreGlobal seen)";
  const std::string tick_body = R"( LoadGlobal n
 PushLng 1
 AddI4
 StoreGlobal n
 LoadGlobal n
 PushLng 3
 CmpI4 Lt
 JumpIfTrue out
 ObjectLoad Form1 1 0
out:)";
  Harness h(program(events, main, logger("Ticked", "t", "", tick_body)));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(2).as_i4(), 3);
  EXPECT_EQ(h.host().clock_ms(), 300u);
  EXPECT_TRUE(h.vm().forms().modal_stack.empty());
  EXPECT_TRUE(h.vm().forms().running_timers.empty());
}

TEST(FormEvents, FormsErrorsAreTrappedAndChangeNothing) {
  // Each failing statement's error goes to the handler, which prints ERR and resumes after it.
  const std::string src = std::string(kObjects) + R"(
.proc main
 Stmt 1
 OnErrorGoto h
 Stmt 2
 PushInt 300
 StoreObjectProperty Form1 9 0
 Stmt 3
 PushInt 1
 StoreObjectProperty Form1 22 0
 Stmt 4
 ObjectLoad Text1 1 0
 Stmt 5
 PushInt 9
 ObjectLoad Cmd 1 1
 Stmt 6
 PushInt 2
 ObjectMethod Form1 8 1
 Stmt 7
 ObjectMethod Form1 8 0
 Stmt 8
 PushInt 1
 ObjectMethod Form1 8 1
 Stmt 9
 LoadObjectProperty Form1 9 0
 StoreGlobal seen
 End
h:
 Stmt 50
 LoadErr
 CallBuiltin PrintItem 1
 ResumeNext
.end
)";
  Harness h(src);
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.vm().context().screen.render_text().substr(0, 26), " 5  383  361  340  5  400 ");
  EXPECT_EQ(h.global(2).as_i2(), 1);  // WIDTH kept its value
  EXPECT_TRUE(h.vm().forms().modal_stack.empty());
}

// The list methods through ObjectMethod and ObjectMethodFn: arguments converted, the element
// popped after them, LIST(i) and the computed reads. ItemList: ADDITEM 0, REMOVEITEM 4; LIST 16,
// LISTCOUNT 17, LISTINDEX 18, TEXT 20. Form TEXTWIDTH 10.
TEST(FormEvents, ListMethodsThroughTheInstructions) {
  const char* src = R"(
.object Form1 Form
.object List1 ItemList parent Form1 array
.global count Empty
.global text Empty
.global item Empty
.global width Empty
.proc main
 Stmt 1
 PushInt 2
 ObjectLoad List1 0 1
 PushStr "b"
 ObjectMethod List1 0 1
 PushStr "a"
 ObjectMethod List1 0 1
 PushStr "c"
 PushInt 0
 ObjectMethod List1 0 2
 PushInt 1
 StoreObjectProperty List1 18 0
 PushInt 0
 ObjectMethod List1 4 1
 LoadObjectProperty List1 17 0
 StoreGlobal count
 LoadObjectProperty List1 20 0
 StoreGlobal text
 PushInt 1
 LoadObjectIndexedProperty List1 16
 StoreGlobal item
 Stmt 2
 PushInt 2
 PushStr "x"
 ObjectMethod List1 0 129
 PushStr "ab\ncde"
 ObjectMethodFn Form1 10 1
 StoreGlobal width
 Stmt 3
 PushDbl 1
 ObjectMethod List1 0 1
 End
.end
)";
  Harness h(src);
  EXPECT_EQ(h.run(), RunOutcome::error(13, 3));
  EXPECT_EQ(h.global(0).as_i2(), 2);
  EXPECT_EQ(h.global(1).as_str().view(), "b");
  EXPECT_EQ(h.global(2).as_str().view(), "a");
  EXPECT_EQ(h.global(3).as_i2(), 3);
  const kqui::FormsState& f = h.vm().forms();
  EXPECT_EQ(*f.items_of(kqui::ObjRef::plain(1)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*f.items_of(kqui::ObjRef::element_of(1, 2)), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(h.vm().stack().empty());
}

}  // namespace
}  // namespace kqvm
