// The message box and the input box on their own: layout in the screen, what a pass draws, the
// inputs it takes and hands back, and the click that decides.
#include "kq-ui/dialogs.h"

#include <gtest/gtest.h>

#include "kq-runtime/context.h"
#include "kq-runtime/utf8.h"
#include "kq-ui/tests/forms_fixture.h"
#include "tools/kqtest/scripted_host.h"

namespace kqui {
namespace {

using namespace testing;
using kqruntime::InputEvent;
using kqruntime::Value;

// Reads an integer property by name. The fallback -999 matches no expected position or size, so a
// missing property shows up as a failed comparison.
std::int32_t int_of(const DialogState& d, std::uint16_t object, std::string_view name) {
  return d.forms.int_property(ObjRef::plain(object), name).value_or(-999);
}

// Position and size as stored in the dialog's forms. For objects other than the form (object 0)
// the position is relative to the form, frame included.
struct Geometry {
  std::int32_t left, top, width, height;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};
Geometry geometry(const DialogState& d, std::uint16_t object) {
  return {int_of(d, object, "LEFT"), int_of(d, object, "TOP"), int_of(d, object, "WIDTH"), int_of(d, object, "HEIGHT")};
}

// Row and column are 0-based here, and n counts cells. Continuation cells are skipped, so a
// character that spans several cells appears once and the text can be shorter than n.
std::string row_text(const kqruntime::TextScreen& s, std::uint64_t row, std::uint64_t col, std::uint64_t n) {
  std::string out;
  for (std::uint64_t c = col; c < col + n; ++c)
    if (s.cell(row, c).continuation == 0) kqruntime::append_scalar(out, s.cell(row, c).ch);
  return out;
}

class Dialogs : public ::testing::Test {
 protected:
  // Opens a box that is expected to be valid and moves the state out of the result. EXPECT_TRUE
  // does not stop the test, so types that are refused have to go through open_message_box
  // directly.
  DialogState message(std::string_view prompt, std::uint32_t type = 0, std::string_view title = "") {
    auto d = open_message_box(ctx.screen, prompt, type, title);
    EXPECT_TRUE(d);
    return std::move(d).value();
  }
  DialogState input(std::string_view prompt, std::optional<DialogPosition> at = std::nullopt) {
    auto d = open_input_box(ctx.screen, prompt, "Title", "", at);
    EXPECT_TRUE(d);
    return std::move(d).value();
  }
  // Passes until a result, at most n.
  std::optional<Value> passes(DialogState& d, int n = 20) {
    // The bound turns a dialog that never decides into an empty result instead of an endless loop.
    // Tests that expect no decision rely on this.
    for (int i = 0; i < n; ++i)
      if (auto r = dialog_pass(d, ctx, host)) return r;
    return std::nullopt;
  }

  // The context holds the screen and the input queue that a pass works on; the host supplies
  // scripted inputs and keeps the last screen shown. Both last for one test, so several dialogs in
  // a test share them.
  kqruntime::RuntimeContext ctx;
  kqtest::ScriptedHost host;
};

// Follows one box from opening to result: the layout, the first drawing, the Enter that presses
// the focused button, and the return of the screen beneath.
TEST_F(Dialogs, MessageBoxLayoutAndFirstDraw) {
  ctx.screen.write_text("under the dialog");
  DialogState d = message("Hello");
  // Centred with the halves rounded down: (80 - 10) / 2 = 35 and (25 - 6) / 2 = 9.
  EXPECT_EQ(geometry(d, 0), (Geometry{35, 9, 10, 6}));
  EXPECT_EQ(geometry(d, 1), (Geometry{1, 1, 6, 1}));
  EXPECT_EQ(geometry(d, 2), (Geometry{2, 3, 6, 1}));
  EXPECT_EQ(d.button_codes, (std::vector<std::int16_t>{1}));
  EXPECT_EQ(d.forms.focus, ObjRef::plain(2));
  // Opening sets the focus directly and leaves no form event queued.
  EXPECT_TRUE(d.forms.events.empty());

  // Without input a pass still draws the dialog, and its empty result means undecided.
  EXPECT_FALSE(dialog_pass(d, ctx, host));
  const auto& s = *host.last_screen();
  const std::vector<std::string> box{"┌────────┐", "│Hello   │", "│        │", "│ <OK>   │", "│        │", "└────────┘"};
  for (std::size_t i = 0; i < box.size(); ++i) EXPECT_EQ(row_text(s, 9 + i, 35, 10), box[i]) << i;
  // Frame 7 on 0, the label in a control's colours, the focused button 15 on 1.
  EXPECT_EQ(s.cell(9, 35).fg, 7);
  EXPECT_EQ(s.cell(10, 36).fg, 0);
  EXPECT_EQ(s.cell(10, 36).bg, 7);
  // The button's 2, 3 inside the box is column 35 + 2 = 37 and row 9 + 3 = 12 of the screen.
  EXPECT_EQ(s.cell(12, 37).fg, 15);
  EXPECT_EQ(s.cell(12, 37).bg, 1);
  // While the dialog is up, the text beneath it is blank on the shown screen, even outside the
  // box.
  EXPECT_EQ(row_text(s, 0, 0, 16), std::string(16, ' '));

  host.push(InputEvent::key("\r"));
  const auto r = passes(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_i2(), 1);
  // The screen is what it was before the dialog.
  EXPECT_EQ(row_text(ctx.screen, 0, 0, 16), "under the dialog");
  EXPECT_EQ(row_text(ctx.screen, 9, 35, 10), std::string(10, ' '));
}

TEST_F(Dialogs, MessageBoxButtonsAndTheirSizes) {
  // Type 3 gives three buttons and 256 makes the second one the default. Buttons start at object
  // 2, so the focus lands on object 3.
  DialogState d = message("Save?", 3 + 256, "Editor");
  // Buttons are two cells apart: 2 + 7 + 2 = 11, then 11 + 6 + 2 = 19. The last one ends at 29,
  // and two more cells give the width 31.
  EXPECT_EQ(geometry(d, 0), (Geometry{24, 9, 31, 6}));
  EXPECT_EQ(geometry(d, 2), (Geometry{2, 3, 7, 1}));
  EXPECT_EQ(geometry(d, 3), (Geometry{11, 3, 6, 1}));
  EXPECT_EQ(geometry(d, 4), (Geometry{19, 3, 10, 1}));
  EXPECT_EQ(d.button_codes, (std::vector<std::int16_t>{6, 7, 2}));
  EXPECT_EQ(d.forms.focus, ObjRef::plain(3));
  // CANCEL marks the button that Esc presses, whichever button has the focus.
  EXPECT_TRUE(d.forms.bool_property(ObjRef::plain(4), "CANCEL"));
  EXPECT_FALSE(d.forms.bool_property(ObjRef::plain(2), "CANCEL"));
  // A title wider than the rest sets the width.
  EXPECT_EQ(geometry(message("x", 0, std::string(30, 't')), 0).width, 34);
}

TEST_F(Dialogs, PromptLinesSizeTheBoxAndAllOfThemAreDrawn) {
  DialogState two = message("a\nbb");
  // The height is the number of prompt lines plus 5, so two lines give 7. Below, a closing line
  // break adds no line, and an empty prompt counts as zero lines although its label keeps a height
  // of 1.
  EXPECT_EQ(geometry(two, 0), (Geometry{35, 9, 10, 7}));
  EXPECT_EQ(geometry(two, 1), (Geometry{1, 1, 6, 2}));
  EXPECT_FALSE(dialog_pass(two, ctx, host));
  EXPECT_EQ(row_text(*host.last_screen(), 10, 36, 6), "a     ");
  EXPECT_EQ(row_text(*host.last_screen(), 11, 36, 6), "bb    ");
  EXPECT_EQ(geometry(message("a\r\n"), 0).height, 6);
  EXPECT_EQ(geometry(message(""), 0).height, 5);
  EXPECT_EQ(geometry(message(""), 1).height, 1);

  // More lines than the screen has rows: the box is the screen's height, the lines run down to its
  // bottom edge over the frame, and the buttons cover them. The label is no higher than a screen
  // can ever be.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "L" + std::to_string(i) + "\n";
  DialogState big = message(many);
  // 100000 lines would need far more than 25 rows, so the height stops at the screen's and the top
  // becomes 0.
  EXPECT_EQ(geometry(big, 0), (Geometry{35, 0, 10, 25}));
  EXPECT_EQ(geometry(big, 1), (Geometry{1, 1, 6, static_cast<std::int32_t>(kqruntime::kMaxScreenRows)}));
  EXPECT_FALSE(dialog_pass(big, ctx, host));
  EXPECT_EQ(row_text(*host.last_screen(), 1, 36, 6), "L0    ");
  // The buttons sit three rows above the box's end, at 25 - 3 = 22, just as in a box of height 6
  // they sit at 3.
  EXPECT_EQ(row_text(*host.last_screen(), 22, 37, 6), "<OK>  ");
  // The label starts at row 1 with L0, so row 24 shows L23. Its six cells cover the bottom frame
  // between the corner and the next line character.
  EXPECT_EQ(row_text(*host.last_screen(), 24, 35, 8), "└L23   ─");
}

TEST_F(Dialogs, MessageBoxTypesThatDoNotExist) {
  // 6 and 7 name no button set, and a higher bit does not rescue 6. The other two name a default
  // button the set lacks: 512 asks for the third of one, 2 + 768 for the fourth of three.
  for (std::uint32_t type : {6u, 7u, 512u, 2u + 768u, 0x10000u + 6u}) {
    auto d = open_message_box(ctx.screen, "x", type, "");
    ASSERT_FALSE(d) << type;
    EXPECT_EQ(d.error().code, 5) << type;
  }
  // Bits beyond the set and the default button are ignored.
  EXPECT_TRUE(open_message_box(ctx.screen, "x", 0x1000u + 1u, ""));
}

TEST_F(Dialogs, InputBoxLayoutAndPosition) {
  DialogState d = input("Name?");
  // The size is fixed at 46 by 16 and centred: (80 - 46) / 2 = 17 and (25 - 16) / 2 = 4, rounded
  // down.
  EXPECT_EQ(geometry(d, 0), (Geometry{17, 4, 46, 16}));
  EXPECT_EQ(geometry(d, 2), (Geometry{2, 10, 40, 1}));
  EXPECT_EQ(d.forms.focus, ObjRef::plain(2));
  EXPECT_TRUE(d.button_codes.empty());
  EXPECT_FALSE(dialog_pass(d, ctx, host));
  // Cancel covers the last cell of OK.
  EXPECT_EQ(row_text(*host.last_screen(), 16, 44, 15), "<OK>   <Cancel>");
  EXPECT_EQ(row_text(*host.last_screen(), 4, 17, 9), "┌ Title ─");
  // Given positions are 1-based, and values below 1 end up at the screen's edge.
  EXPECT_EQ(geometry(input("p", DialogPosition{0, -5}), 0), (Geometry{0, 0, 46, 16}));
  // The last position that fits: 34 + 46 = 80 columns and 9 + 16 = 25 rows. The box is not moved
  // to make it fit, so 40, 20 is error 5.
  EXPECT_EQ(geometry(input("p", DialogPosition{35, 10}), 0), (Geometry{34, 9, 46, 16}));
  auto beyond = open_input_box(ctx.screen, "p", "", "", DialogPosition{40, 20});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().code, 5);
}

TEST_F(Dialogs, InputBoxTypingEnterEscAndTheButtons) {
  // Keys pushed in order, and the string the dialog must return once they are used up.
  struct Case {
    std::vector<InputEvent> keys;
    std::string expected;
  };
  const auto key = [](const char* t, std::uint8_t m = 0) { return InputEvent::key(t, m); };
  // Enter in the text field acts as OK, while Esc and Cancel give an empty string whatever was
  // typed. Alt with a button's letter presses it from the field. Shift+Tab from the field wraps
  // round to Cancel, so Enter then discards the "q".
  const std::vector<Case> cases{
      {{key("A"), key("l"), key("\r")}, "Al"},
      {{key("A"), key("x"), key("\b"), key("l"), key("\r")}, "Al"},
      {{key("A"), key("\x1b")}, ""},
      {{key("z"), key("o", kqruntime::kModAlt)}, "z"},
      {{key("z"), key("c", kqruntime::kModAlt)}, ""},
      // Tab moves on to OK, then to Cancel.
      {{key("q"), key("\t"), key(" ")}, "q"},
      {{key("q"), key("\t"), key("\t"), key("\r")}, ""},
      {{key("q"), key("\t", kqruntime::kModShift), key("\r")}, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    DialogState d = input("Name?");
    for (const InputEvent& e : cases[i].keys) host.push(e);
    const auto r = passes(d);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->as_str().view(), cases[i].expected) << i;
    // No key may be left over, or the dialog decided too early and the rest would leak into the
    // next case.
    EXPECT_TRUE(host.script_done()) << i;
  }
  // The default text is offered; typing goes in at the caret, which starts at 0.
  auto d = open_input_box(ctx.screen, "p", "", "x", std::nullopt);
  ASSERT_TRUE(d);
  host.push(InputEvent::key("\r"));
  EXPECT_EQ(passes(*d)->as_str().view(), "x");
  d = open_input_box(ctx.screen, "p", "", "x", std::nullopt);
  host.push(InputEvent::key("a"));
  host.push(InputEvent::key("\r"));
  // With the caret at 0 the "a" lands before the "x".
  EXPECT_EQ(passes(*d)->as_str().view(), "ax");
}

TEST_F(Dialogs, MessageBoxKeys) {
  struct Case {
    std::uint32_t type;
    std::vector<std::string> keys;
    // Empty when the keys must leave the dialog open.
    std::optional<std::int16_t> expected;
  };
  // Plain letters press a button without Alt, in either case. Esc needs a Cancel button, so type 4
  // ignores it and a following "n" still decides. In the case 1 + 256 the focus starts on Cancel,
  // and Tab wraps to OK, giving 1.
  const std::vector<Case> cases{
      {0, {" "}, 1},     {1, {"\x1b"}, 2},      {2, {"r"}, 4},           {2, {"I"}, 5},
      {3 + 256, {"\r"}, 7}, {3 + 256, {"y"}, 6}, {3 + 256, {"\x1b"}, 2}, {4, {"\x1b"}, std::nullopt},
      {4, {"\x1b", "n"}, 7}, {5, {"\t", "\r"}, 2}, {1 + 256, {"\t", "\r"}, 1}, {0, {"x", "q"}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    DialogState d = message("Go?", cases[i].type);
    for (const std::string& k : cases[i].keys) host.push(InputEvent::key(k));
    const auto r = passes(d);
    ASSERT_EQ(r.has_value(), cases[i].expected.has_value()) << i;
    if (r) {
      EXPECT_EQ(r->as_i2(), *cases[i].expected) << i;
    }
  }
}

TEST_F(Dialogs, AClickOnAButtonDecides) {
  // A button is pressed by a press and a release on the same one; mouse positions are 1-based,
  // unlike the cells of row_text.
  DialogState d = message("Save?", 3);
  // Press and release on "&No" (screen row 13, columns 36 to 41, 1-based).
  host.push(InputEvent::mouse(13, 37, 1, 0, InputEvent::MouseKind::Down));
  host.push(InputEvent::mouse(13, 37, 1, 0, InputEvent::MouseKind::Up));
  auto r = passes(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_i2(), 7);
  // A press on one button and a release on another decide nothing.
  d = message("Save?", 3);
  // Column 28 is on Yes, whose seven cells start at 24 + 2 = 26, which is 27 when counted from 1.
  host.push(InputEvent::mouse(13, 28, 1, 0, InputEvent::MouseKind::Down));
  host.push(InputEvent::mouse(13, 37, 1, 0, InputEvent::MouseKind::Up));
  EXPECT_FALSE(passes(d, 3));
  // The input box's column 34 belongs to Cancel.
  DialogState in = input("p");
  // Row 17 is 4 + 12 + 1, and the added 1 in the column likewise turns a 0-based cell into a mouse
  // position.
  host.push(InputEvent::mouse(17, 17 + 34 + 1, 1, 0, InputEvent::MouseKind::Down));
  host.push(InputEvent::mouse(17, 17 + 34 + 1, 1, 0, InputEvent::MouseKind::Up));
  r = passes(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_str().view(), "");
}

TEST_F(Dialogs, OneQueuedInputPerPassAndTheRestHandedBack) {
  DialogState d = message("Go?", 4);
  // These inputs wait in the context's queue, not in the host. A pass takes the front one, even if
  // it does nothing, and leaves the others in order, so the "n" decides only in the third pass.
  ctx.input.entries.push_back({InputEvent::key("x"), true});
  ctx.input.entries.push_back({InputEvent::mouse(1, 1, 1, 0, InputEvent::MouseKind::Move), false});
  ctx.input.entries.push_back({InputEvent::key("n"), false});
  EXPECT_FALSE(dialog_pass(d, ctx, host));
  ASSERT_EQ(ctx.input.entries.size(), 2u);
  EXPECT_TRUE(ctx.input.entries[0].event.is<InputEvent::Mouse>());
  EXPECT_EQ(ctx.input.entries[1].event, InputEvent::key("n"));
  EXPECT_FALSE(dialog_pass(d, ctx, host));
  const auto r = dialog_pass(d, ctx, host);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_i2(), 7);
  EXPECT_TRUE(ctx.input.entries.empty());
}

TEST_F(Dialogs, BreaksAndTheEndOfInputGoToTheRuntimeAndTheDialogStays) {
  DialogState d = message("Go?");
  // An interrupt and the end of input set flags in the context for the runtime to act on. Neither
  // counts as Cancel, so a later Enter still finds the dialog open.
  host.push(InputEvent::interrupt());
  EXPECT_FALSE(dialog_pass(d, ctx, host));
  EXPECT_TRUE(ctx.interrupt_requested);
  host.push(InputEvent::end_of_input());
  EXPECT_FALSE(dialog_pass(d, ctx, host));
  EXPECT_TRUE(ctx.input_closed);
  host.push(InputEvent::key("\r"));
  EXPECT_TRUE(dialog_pass(d, ctx, host));
}

TEST_F(Dialogs, AResizeDuringTheDialogIsKeptAndTheScreenRestored) {
  // Position 25, 1 is the bottom row of the old screen, the row most likely to move if restoring
  // mixed up the two sizes.
  ctx.screen.locate(25, 1);
  ctx.screen.write_clipped("bottom line");
  DialogState d = message("Hello");
  host.push(InputEvent::resize(100, 30));
  EXPECT_FALSE(dialog_pass(d, ctx, host));
  EXPECT_EQ(ctx.screen.cols(), 100u);
  EXPECT_EQ(d.forms.columns, 100u);
  // The next pass draws the box in the new size, centred on the old layout's position.
  EXPECT_FALSE(dialog_pass(d, ctx, host));
  // Recentring for 100 columns would start the box at 45; it stays at 35.
  EXPECT_EQ(row_text(*host.last_screen(), 9, 35, 10), "┌────────┐");
  host.push(InputEvent::key("\r"));
  ASSERT_TRUE(passes(d));
  EXPECT_EQ(ctx.screen.cols(), 100u);
  EXPECT_EQ(ctx.screen.rows(), 30u);
  // The text keeps row 24, which is no longer the last of the 30 rows.
  EXPECT_EQ(row_text(ctx.screen, 24, 0, 11), "bottom line");
  EXPECT_EQ(row_text(ctx.screen, 9, 35, 10), std::string(10, ' '));
}

}  // namespace
}  // namespace kqui
