/*
 * Runs small programs against a form with two controls and checks property access, method calls,
 * TypeOf and the events they cause. The program helper wraps each body in a main procedure and
 * adds the form's LOAD procedure, which leaves two traces: a caption and a raised count in order.
 * The tests read these from the globals and the forms state to see whether and when the form was
 * loaded.
 */
#include <gtest/gtest.h>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;
using testing::run_program;

// A form with a command button and a label; the form's LOAD procedure sets its CAPTION.
const char* kForms = R"(
.object Form1 Form
.object Button1 CommandButton parent Form1
.object Label1 Label parent Form1
.object Panel ScreenObject
.event Form1 LOAD Form1_Load
.global seen Empty
.global order Lng
)";

// The body runs under Stmt 1 and the LOAD procedure under Stmt 50, so an error reported at 1 comes
// from the body.
std::string program(const std::string& main_body, const std::string& more = "") {
  return std::string(kForms) + ".proc main\n Stmt 1\n" + main_body + "\n End\n.end\n" +
         ".proc Form1_Load\n Stmt 50\n PushStr \"loaded\"\n StoreObjectProperty Form1 14 0\n LoadGlobal order\n"
         " PushLng 1\n AddI4\n StoreGlobal order\n RetProc\n.end\n" +
         more;
}

// The caption is set only by the LOAD procedure, so reading "loaded" proves that it finished
// before the property was fetched.
TEST(ObjectInstructions, ReadingAPropertyOfAnUnloadedFormRunsItsLoadFirst) {
  Harness h(program(" LoadObjectProperty Form1 14 0\n StoreGlobal seen"));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_str().view(), "loaded");
  EXPECT_EQ(h.global(1).as_i4(), 1);  // the LOAD procedure ran once
  EXPECT_TRUE(h.vm().forms().objects[0].loaded);
}

// Pairs of rows mark the limits: property 9 takes 40 but not 300, and Panel takes 17 with 15 but
// neither 18 nor 16. A value of the wrong type gives error 13, even a double of 1 where an integer
// is wanted. Property names given as text match in lower case too.
TEST(ObjectInstructions, CheckedAssignmentsAndReads) {
  const std::pair<std::string, RunOutcome> cases[] = {
      {" PushInt 300\n StoreObjectProperty Form1 9 0", RunOutcome::error(5, 1)},
      {" PushStr \"x\"\n StoreObjectProperty Form1 9 0", RunOutcome::error(13, 1)},
      {" PushInt 1\n StoreObjectProperty Form1 22 0", RunOutcome::error(383, 1)},
      {" PushDbl 1\n StoreObjectProperty Form1 9 0", RunOutcome::error(13, 1)},
      {" PushInt 3\n PushInt 1\n StoreObjectProperty Button1 3 1", RunOutcome::error(340, 1)},
      {" PushInt 40\n StoreObjectProperty Form1 9 0", RunOutcome::ended()},
      {" PushObject Form1 0\n PushInt 40\n StoreDynamicObjectProperty \"width\"", RunOutcome::ended()},
      {" PushObject Form1 0\n LoadDynamicObjectProperty \"NOPE\"", RunOutcome::error(422, 1)},
      {" PushInt 1\n LoadDynamicObjectProperty \"WIDTH\"", RunOutcome::error(13, 1)},
      {" PushInt 17\n PushInt 15\n StoreObjectIndexedProperty Panel 3", RunOutcome::ended()},
      {" PushInt 18\n PushInt 1\n StoreObjectIndexedProperty Panel 3", RunOutcome::error(5, 1)},
      {" PushInt 0\n PushInt 16\n StoreObjectIndexedProperty Panel 3", RunOutcome::error(5, 1)},
      {" PushInt 0\n PushInt 1\n StoreObjectIndexedProperty Form1 6", RunOutcome::error(13, 1)},
      {" PushInt 2\n ObjectMethod Form1 8 1", RunOutcome::error(5, 1)},
      {" PushStr \"1\"\n ObjectMethod Form1 8 1", RunOutcome::error(13, 1)},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(run_program(program(body)), expected) << body;
}

TEST(ObjectInstructions, ValuesComputedReadsAndEvents) {
  Harness h(program(R"( PushObject Form1 0
 LoadDynamicObjectProperty "SCALEWIDTH"
 StoreGlobal seen
 PushInt 1
 StoreObjectProperty Button1 18 0
 LoadObjectProperty Button1 18 0
 StoreGlobal order)"));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i2(), -1);  // WIDTH 1 - 2
  EXPECT_EQ(h.global(1).as_i2(), 0);   // pressing the button reads back False
  // Calling back on an empty list is undefined, so this check has to stop the test first.
  ASSERT_FALSE(h.vm().forms().events.empty());
  EXPECT_EQ(h.vm().forms().events.back().name, "CLICK");
}

// TypeOf gives -1 for a match and 0 for a text, without raising an error. SHOW comes last because
// its LOAD procedure adds 1 to the 0 stored in order; run earlier, that trace would be
// overwritten.
TEST(ObjectInstructions, TypeOfAndShow) {
  Harness h(program(R"( PushObject Button1 0
 TypeOf 3
 StoreGlobal seen
 PushStr "x"
 TypeOf 3
 StoreGlobal order
 ObjectMethod Form1 8 0)"));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i2(), -1);
  // TypeOf of a text stored 0; then SHOW of the unloaded form ran its LOAD procedure first.
  EXPECT_EQ(h.global(1).as_i4(), 1);
  // The list holds object indexes, and 0 is Form1, the first object declared.
  EXPECT_EQ(h.vm().forms().z_order, (std::vector<std::uint16_t>{0}));
}

}  // namespace
}  // namespace kqvm
