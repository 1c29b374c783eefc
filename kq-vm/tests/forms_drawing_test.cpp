// The forms drawn into the text screen by the interpreter: after statements that changed them,
// and by PRINTFORM into the printer buffer.
#include <gtest/gtest.h>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;

// Form properties HEIGHT 2, LEFT 3, TOP 7, WIDTH 9, CAPTION 14; Label LEFT 3, TOP 7, WIDTH 9,
// CAPTION 18. Form methods: PRINTFORM 6, SHOW 8.
TEST(FormsDrawing, ChangedFormsAreRedrawnAtTheNextStatementAndPrintformCopiesTheScreen) {
  Harness h(R"(.object Form1 Form
.object Label1 Label parent Form1
.proc main
  Stmt 1
  PushInt 4
  StoreObjectProperty Form1 2 0
  PushInt 12
  StoreObjectProperty Form1 9 0
  PushStr "Tab"
  StoreObjectProperty Form1 14 0
  PushInt 1
  StoreObjectProperty Label1 3 0
  PushInt 1
  StoreObjectProperty Label1 7 0
  PushInt 6
  StoreObjectProperty Label1 9 0
  PushStr "one"
  StoreObjectProperty Label1 18 0
  ObjectMethod Form1 8 0
  Stmt 2
  PushInt 10
  PushInt 1
  CallBuiltin Locate 2
  PushStr "printed"
  CallBuiltin PrintItem 1
  Stmt 3
  ObjectMethod Form1 6 0
  Stmt 4
  PushStr "two"
  StoreObjectProperty Label1 18 0
  Stmt 5
  End
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  const std::string frame_top = "┌ Tab ─────┐\n", frame_bottom = "│          │\n└──────────┘\n";
  // The text printed after the forms were drawn stays until they change.
  EXPECT_EQ(h.vm().context().print.printer_buffer, frame_top + "│one       │\n" + frame_bottom + "\n\n\n\n\nprinted\n");
  EXPECT_EQ(h.vm().context().screen.render_text(), frame_top + "│two       │\n" + frame_bottom);
  // The program's cursor is where PRINT left it.
  EXPECT_EQ(h.vm().context().screen.cursor_row, 9u);
  EXPECT_EQ(h.vm().context().screen.cursor_col, 7u);
}

}  // namespace
}  // namespace kqvm
