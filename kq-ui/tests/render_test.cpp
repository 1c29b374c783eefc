// Drawing forms into an 80 x 25 text screen, compared cell by cell (characters and colours) with
// small hand-drawn fixtures; the drawing primitives on their own.
#include <gtest/gtest.h>

#include "kq-runtime/screen.h"
#include "kq-runtime/utf8.h"
#include "kq-ui/tests/forms_fixture.h"

namespace kqui {
namespace {

using namespace testing;
using kqruntime::TextScreen;
using Lines = std::vector<std::string>;

// Makes the literal a std::string before it reaches PropertyValue, which can also hold a bool, a
// type that a bare pointer converts to.
std::string text(const char* s) { return s; }

// The colour letters of the fixtures: one per cell, "." for a cell not checked.
std::pair<int, int> legend(char c) {
  // Each letter stands for a foreground and background pair, in that order.
  switch (c) {
    case 'w': return {7, 0};   // a form's lines, menu titles, drop-downs, blanked cells
    case 'H': return {15, 1};  // the focused control, the open title, the chosen menu item
    case 'd': return {8, 0};   // disabled
    case 'b': return {0, 7};   // a control's default colours
    case 'g': return {4, 2};
    case 'r': return {12, 1};
  }
  // ADD_FAILURE is used because the ASSERT macros cannot return from a function that has a result.
  // The test goes on with {0, 0}.
  ADD_FAILURE() << "no colour letter " << c;
  return {0, 0};
}

// The screen from (row, column) on holds the lines cell by cell: each character in its cell and a
// wide character's right half marked as continuation; where `colours` has a letter, the colours.
void expect_cells(const TextScreen& s, std::uint64_t row, std::uint64_t column, const Lines& lines,
                  const Lines& colours = {}) {
  // Rows and columns start at 0 here, and the row comes first, whereas place takes LEFT before
  // TOP.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::uint64_t r = row + i;
    std::uint64_t c = column;
    // Two counters run side by side: k is a byte offset that next_scalar moves on, and c is a
    // screen column. For "日" k grows by 3 and c by 2.
    for (std::size_t k = 0; k < lines[i].size();) {
      const char32_t ch = kqruntime::next_scalar(lines[i], k);
      // Leaves the helper before a line that is too long could read a cell past the last column.
      ASSERT_LT(c, s.cols());
      EXPECT_EQ(s.cell(r, c).ch, static_cast<std::uint32_t>(ch)) << "row " << r << " column " << c;
      EXPECT_EQ(s.cell(r, c).continuation, 0) << "row " << r << " column " << c;
      for (std::uint64_t k2 = 1; k2 < kqruntime::char_cells(ch); ++k2)
        EXPECT_EQ(s.cell(r, c + k2).continuation, 1) << "row " << r << " column " << c + k2;
      c += kqruntime::char_cells(ch);
    }
    if (i >= colours.size()) continue;
    // Colours go by cell and not by character, so a wide character needs two letters: "[ ] 日 " is
    // checked with seven.
    for (std::size_t k = 0; k < colours[i].size(); ++k) {
      if (colours[i][k] == '.') continue;
      const auto [fg, bg] = legend(colours[i][k]);
      const auto& cell = s.cell(r, column + k);
      EXPECT_EQ(cell.fg, fg) << "row " << r << " column " << column + k;
      EXPECT_EQ(cell.bg, bg) << "row " << r << " column " << column + k;
    }
  }
}

Lines repeat(const std::string& s, std::size_t n) { return Lines(n, s); }

// A derived fixture passes its object definitions and names their positions in an enum of the same
// order. A test then sets things up with place and put, calls show, and lets draw render into
// screen for expect_cells. The same objects can be changed and drawn again within a test.
class Render : public ::testing::Test {
 protected:
  // Controls start hidden; placing one shows it.
  explicit Render(std::vector<ObjectDefinition> defs) : forms(std::move(defs), 80, 25) {
    // Menus stay visible because tests do not place them; their position follows from the menu
    // tree. Forms are hidden here too and appear through show.
    for (FormObject& o : forms.objects)
      if (o.kind != K::Menu) o.set_visible_value(false);
  }

  // Stores through put_property and not through the checked assign, so a test can set up values
  // such as a FORECOLOR of 20. The object must exist, since its kind is needed to find the
  // property: an array element has to be loaded first.
  void put(const ObjRef& r, std::string_view name, PropertyValue v) {
    ASSERT_TRUE(forms.put_property(r, prop(forms.find(r)->kind, name), std::move(v))) << name;
  }
  void place(const ObjRef& r, std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
    put(r, "LEFT", left);
    put(r, "TOP", top);
    put(r, "WIDTH", width);
    put(r, "HEIGHT", height);
    // A form is left hidden here, because show_form is what brings it up.
    if (forms.find(r)->kind != K::Form) put(r, "VISIBLE", true);
  }
  void show(std::uint16_t form) {
    ASSERT_TRUE(forms.show_form(form, false));
    forms.events.clear();
  }
  // render does nothing while changed is false, so it is set each time to get a full pass. Tests
  // of that very rule call render directly.
  void draw() {
    forms.changed = true;
    forms.render(screen);
  }

  FormsState forms;
  TextScreen screen;
};

// ---- a form's frame and the render pass ----

class FormFrame : public Render {
 protected:
  enum : std::uint16_t { F, Small };
  FormFrame() : Render({def("Main", K::Form), def("Tiny", K::Form)}) {}
};

TEST_F(FormFrame, FrameWithCaptionWipesTheWindowAndKeepsCursorAndColours) {
  place(plain(F), 2, 1, 20, 6);
  put(plain(F), "CAPTION", text("&Main"));
  put(plain(F), "BORDERSTYLE", 3);
  // Its own colours play no part: a form is drawn 7 on 0.
  put(plain(F), "FORECOLOR", 14);
  put(plain(F), "BACKCOLOR", 1);
  show(F);
  // Text in row 0, outside the form, shows that the whole window is wiped and not just the form's
  // area.
  screen.write_text("printed before");
  // locate counts from 1, while cursor_row and cursor_col count from 0, so 11 and 6 come back as
  // 10 and 5 below. Position, colours and the hidden cursor are set before drawing, because render
  // has to leave them as they were.
  screen.locate(11, 6);
  screen.fg = 14;
  screen.bg = 1;
  screen.cursor_visible = false;
  draw();
  expect_cells(screen, 0, 0, {std::string(80, ' ')}, {std::string(80, 'w')});
  // The string constructor that repeats a char cannot do this: "═" takes three bytes in UTF-8.
  const auto times = [](const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The width of 20 is made up of a corner, " Main " with 6 cells, 12 line cells and a corner. The
  // "&" in the caption marks a letter and is not drawn.
  Lines frame{"╔ Main " + times("═", 12) + "╗"};
  for (int i = 0; i < 4; ++i) frame.push_back("║" + std::string(18, ' ') + "║");
  frame.push_back("╚" + times("═", 18) + "╝");
  expect_cells(screen, 1, 2, frame, repeat(std::string(20, 'w'), 6));
  EXPECT_EQ(screen.cursor_row, 10u);
  EXPECT_EQ(screen.cursor_col, 5u);
  EXPECT_EQ(screen.fg, 14);
  EXPECT_EQ(screen.bg, 1);
  EXPECT_FALSE(screen.cursor_visible);
  // A finished pass clears the request to draw and marks the screen as dirty.
  EXPECT_FALSE(forms.changed);
  EXPECT_TRUE(screen.dirty);
}

// Only styles 3 and 4 give a double line. The loop ends with style 6, so the caption check after
// it expects a single frame.
TEST_F(FormFrame, BorderStylesGiveSingleOrDoubleFrames) {
  place(plain(F), 0, 0, 4, 2);
  show(F);
  for (const auto& [style, top] : std::vector<std::pair<int, std::string>>{
           {0, "┌──┐"}, {1, "┌──┐"}, {2, "┌──┐"}, {3, "╔══╗"}, {4, "╔══╗"}, {5, "┌──┐"}, {6, "┌──┐"}}) {
    put(plain(F), "BORDERSTYLE", style);
    draw();
    expect_cells(screen, 0, 0, {top});
  }
  // A caption on a frame narrower than 5 is not shown.
  put(plain(F), "CAPTION", text("Hi"));
  draw();
  expect_cells(screen, 0, 0, {"┌──┐", "└──┘"});
}

TEST_F(FormFrame, NothingIsDrawnWhileUnchangedHiddenOrTooSmall) {
  place(plain(F), 0, 0, 10, 3);
  show(F);
  draw();
  screen.locate(2, 2);
  // The text lands inside the frame that was just drawn, so any further pass over the form would
  // wipe it.
  screen.write_text("after");
  forms.render(screen);  // nothing changed: the text stays
  expect_cells(screen, 1, 1, {"after"});
  // With showing off, render leaves the screen alone but keeps changed set, so the drawing is
  // still due later.
  forms.showing = false;
  draw();
  expect_cells(screen, 1, 1, {"after"});
  EXPECT_TRUE(forms.changed);
  forms.showing = true;
  // Only a form narrower than 3 or lower than 2 is shown: the screen keeps what it has.
  ASSERT_TRUE(forms.hide_form(F));
  place(plain(Small), 0, 0, 2, 5);
  show(Small);
  draw();
  expect_cells(screen, 1, 1, {"after"});
  EXPECT_FALSE(forms.changed);
}

TEST_F(FormFrame, OnlyTheViewPrintWindowIsBlanked) {
  place(plain(F), 0, 10, 6, 2);
  show(F);
  // Six line feeds put "gone" in row 6, inside the window that is set next, and "kept" in row 0,
  // above it. Only "gone" is wiped. The form is drawn all the same in rows 0 and 1, outside the
  // window.
  screen.write_text("kept\n\n\n\n\n\ngone");
  screen.view_top = 5;
  screen.view_bottom = 20;
  screen.view_is_full = false;
  draw();
  expect_cells(screen, 0, 0, {"kept"});
  expect_cells(screen, 6, 0, {"    "});
  expect_cells(screen, 10, 0, {"┌────┐", "└────┘"});
}

// ---- controls in their states ----

class Controls : public Render {
 protected:
  enum : std::uint16_t { F, Check1, Check2, Opt1, Opt2, Btn1, Btn2, Btn3, Arr, Wide };
  Controls()
      : Render({def("F", K::Form), def("Check1", K::CheckBox, F), def("Check2", K::CheckBox, F),
                def("Opt1", K::OptionButton, F), def("Opt2", K::OptionButton, F), def("Btn1", K::CommandButton, F),
                def("Btn2", K::CommandButton, F), def("Btn3", K::CommandButton, F),
                def("Arr", K::CommandButton, F, true), def("Wide", K::CheckBox, F)}) {
    place(plain(F), 0, 0, 60, 14);
  }
};

// The mark depends on VALUE: 1 gives "x" and 2 gives "-" in a check box, and a nonzero option
// button gets a dot. Each row has another source of colour: focus, disabled, two sets of own
// colours, and the defaults.
TEST_F(Controls, CheckBoxesAndOptionButtonsShowTheirMarksInTheirColours) {
  place(plain(Check1), 1, 1, 12, 1);
  put(plain(Check1), "CAPTION", text("&Bold"));
  put(plain(Check1), "VALUE", 1);
  place(plain(Check2), 1, 2, 12, 1);
  put(plain(Check2), "CAPTION", text("Grey"));
  put(plain(Check2), "VALUE", 2);
  put(plain(Check2), "ENABLED", false);
  place(plain(Opt1), 1, 3, 10, 1);
  put(plain(Opt1), "CAPTION", text("On"));
  put(plain(Opt1), "VALUE", -1);
  put(plain(Opt1), "FORECOLOR", 4);
  put(plain(Opt1), "BACKCOLOR", 2);
  place(plain(Opt2), 1, 4, 10, 1);
  put(plain(Opt2), "CAPTION", text("A&&B"));
  // Stored values beyond 15: a foreground of 16 or more is bright, a background keeps its low bits.
  put(plain(Opt2), "FORECOLOR", 20);
  put(plain(Opt2), "BACKCOLOR", 9);
  // A wide character that no longer fits leaves a blank in the last cell.
  place(plain(Wide), 1, 5, 7, 1);
  put(plain(Wide), "CAPTION", text("日本"));
  show(F);
  ASSERT_TRUE(forms.set_focus(plain(Check1)));
  draw();
  expect_cells(screen, 1, 1, {"[x] Bold    ", "[-] Grey    ", "(•) On    ", "( ) A&B   ", "[ ] 日 "},
               {"HHHHHHHHHHHH", "dddddddddddd", "gggggggggg", "rrrrrrrrrr", "bbbbbbb"});
  // Disabled and focused: still 8 on 0.
  ASSERT_TRUE(forms.put_property(plain(Check1), prop(K::CheckBox, "ENABLED"), false));
  draw();
  expect_cells(screen, 1, 1, {"[x] Bold    "}, {"dddddddddddd"});
}

// The height picks the form of the button. One row gives the caption in angle brackets, two rows a
// box with the caption in its top line, and five rows a box with the caption on the middle row and
// a plain top line.
TEST_F(Controls, CommandButtonsByHeight) {
  place(plain(Btn1), 1, 1, 8, 1);
  put(plain(Btn1), "CAPTION", text("&OK"));
  place(plain(Btn2), 10, 1, 10, 2);
  put(plain(Btn2), "CAPTION", text("Go"));
  place(plain(Btn3), 1, 3, 8, 5);
  put(plain(Btn3), "CAPTION", text("Run"));
  show(F);
  draw();
  expect_cells(screen, 1, 1, {"<OK>    "}, {"bbbbbbbb"});
  expect_cells(screen, 1, 10, {"┌ Go ────┐", "└────────┘"}, repeat("bbbbbbbbbb", 2));
  expect_cells(screen, 3, 1, {"┌──────┐", "│      │", "│Run   │", "│      │", "└──────┘"}, repeat("bbbbbbbb", 5));
}

TEST_F(Controls, FocusOnAControlArrayElementMarksThatElementOnly) {
  // Only elements 1 to 3 are placed. The array's first object stays hidden, so it adds nothing to
  // the picture.
  for (int e = 1; e <= 3; ++e) {
    ASSERT_TRUE(forms.load_element(Arr, e));
    place(element(Arr, e), 1, e, 5, 1);
    put(element(Arr, e), "VISIBLE", true);
    put(element(Arr, e), "CAPTION", text("E") + std::to_string(e));
  }
  show(F);
  ASSERT_TRUE(forms.set_focus(element(Arr, 2)));
  draw();
  expect_cells(screen, 1, 1, {"<E1> ", "<E2> ", "<E3> "}, {"bbbbb", "HHHHH", "bbbbb"});
}

TEST_F(Controls, ControlsAreCutOnlyAtTheScreenEdge) {
  // Columns 70 to 79 are left, so the button, 20 cells wide, shows its first ten. It overwrites
  // the form's top line and goes on past the right border at column 75. Row 1 shows that the form
  // itself is still six wide.
  place(plain(F), 70, 0, 6, 3);
  // On the form's top-left corner, and past its right border up to the screen's edge.
  place(plain(Btn1), 0, 0, 20, 1);
  put(plain(Btn1), "CAPTION", text("abcdefghijklmn"));
  show(F);
  draw();
  expect_cells(screen, 0, 70, {"<abcdefghi"});
  expect_cells(screen, 1, 70, {"│    │"});
}

// Lists of several kinds on one form. items writes straight into list_items under the object's
// reference, and only puts in the items; the selection is set apart from that through LISTINDEX.
class Lists : public Render {
 protected:
  enum : std::uint16_t { F, List1, Combo2, Combo0, Combo1, ComboOpen, Drive };
  Lists()
      : Render({def("F", K::Form), def("List1", K::ItemList, F), def("Combo2", K::ComboBox, F),
                def("Combo0", K::ComboBox, F), def("Combo1", K::ComboBox, F), def("ComboOpen", K::ComboBox, F),
                def("Drive", K::DriveList, F)}) {
    place(plain(F), 0, 0, 70, 20);
  }
  void items(std::uint16_t o, std::vector<std::string> list) { forms.list_items[plain(o)] = std::move(list); }
};

// STYLE decides how a combo box looks: 2 puts the text in brackets with the arrow behind, 0 shows
// text and arrow on one row, and 1 adds a list box that is visible without being opened. Combo2
// has an item but no selection, so its brackets are empty.
TEST_F(Lists, ListBoxesCombosAndDriveLists) {
  place(plain(List1), 1, 1, 10, 5);
  // Five rows less the two border lines leave room for three of the four items, so "d" is missing.
  items(List1, {"a", "b", "c", "d"});
  put(plain(List1), "LISTINDEX", 1);
  place(plain(Combo2), 12, 1, 10, 1);
  put(plain(Combo2), "STYLE", 2);
  items(Combo2, {"x"});
  place(plain(Combo0), 12, 2, 8, 1);
  put(plain(Combo0), "TEXT", text("abc"));
  // The height of 4 is split into one row for the text and a box of three rows, with room for a
  // single item. LISTINDEX 0 supplies the text "x" as well as the ">" mark.
  place(plain(Combo1), 24, 1, 8, 4);
  put(plain(Combo1), "STYLE", 1);
  items(Combo1, {"x", "y"});
  put(plain(Combo1), "LISTINDEX", 0);
  place(plain(Drive), 12, 4, 6, 1);
  show(F);
  draw();
  // The list does not scroll with LISTINDEX: the first three items, ">" before item 1.
  expect_cells(screen, 1, 1, {"┌────────┐", "│ a      │", "│>b      │", "│ c      │", "└────────┘"});
  expect_cells(screen, 1, 12, {"[       ]▼"}, {"bbbbbbbbbb"});
  expect_cells(screen, 2, 12, {"abc ▼   "});
  expect_cells(screen, 1, 24, {"x ▼     ", "┌──────┐", "│>x    │", "└──────┘"});
  expect_cells(screen, 4, 12, {"\\ ▼   "});
  // The whole text before the arrow, then fitted: a long text cuts the arrow off.
  put(plain(Combo0), "TEXT", text("abcdefghij"));
  draw();
  expect_cells(screen, 2, 12, {"abcdefgh"});
}

// The first drawing has the list closed: the combo box then leaves its lower rows to the controls
// placed there. After opening, the list takes rows 2 to 4 and is drawn over them, in the focus
// colours of its combo box.
TEST_F(Lists, AnOpenDropDownListCoversWhatLiesBelowIt) {
  place(plain(ComboOpen), 1, 1, 8, 4);
  // Of the height of 4, one row holds the text and two are border lines, so only "p" is seen.
  items(ComboOpen, {"p", "q"});
  place(plain(Combo0), 1, 3, 8, 1);
  put(plain(Combo0), "TEXT", text("below"));
  place(plain(Drive), 1, 4, 8, 1);
  show(F);
  draw();
  expect_cells(screen, 1, 1, {" ▼      ", "        ", "below ▼ ", "\\ ▼     "});
  ASSERT_TRUE(forms.set_focus(plain(ComboOpen)));
  forms.open_drop_down = plain(ComboOpen);
  draw();
  // Combo0 comes earlier in the drawing order, Drive later: the list covers both.
  expect_cells(screen, 1, 1, {" ▼      ", "┌──────┐", "│ p    │", "└──────┘"}, repeat("HHHHHHHH", 4));
}

class Containers : public Render {
 protected:
  // The check box is defined before the frame that holds it.
  enum : std::uint16_t { F, Inner, Box, Dirs, Files };
  // The 2 given as the parent of Inner is the number of Box, which is defined one place later.
  Containers()
      : Render({def("F", K::Form), def("Inner", K::CheckBox, 2), def("Box", K::Frame, F), def("Dirs", K::DirectoryList, F),
                def("Files", K::FileList, F)}) {
    place(plain(F), 0, 0, 50, 12);
  }
};

// Drawn in the order of definition, the frame would wipe the check box inside it. Positions inside
// a frame count from the frame's corner: Box is at column 2, row 1, so Inner at 1, 1 appears at
// column 3, row 2.
TEST_F(Containers, AFrameIsDrawnBeforeItsControlsAndFileListsShowTheirItems) {
  place(plain(Box), 2, 1, 14, 4);
  put(plain(Box), "CAPTION", text("&Opts"));
  place(plain(Inner), 1, 1, 10, 1);
  put(plain(Inner), "CAPTION", text("Inner"));
  place(plain(Dirs), 20, 1, 10, 4);
  // The four rows leave room for two items, so "[tests]" is not seen. The file list below has no
  // LISTINDEX set and therefore shows no ">" mark.
  forms.list_items[plain(Dirs)] = {"[..]", "[src]", "[tests]"};
  put(plain(Dirs), "LISTINDEX", 0);
  place(plain(Files), 32, 1, 8, 3);
  forms.list_items[plain(Files)] = {"A.BAS", "B.BAS"};
  show(F);
  draw();
  expect_cells(screen, 1, 2, {"┌ Opts ──────┐", "│[ ] Inner   │", "│            │", "└────────────┘"},
               repeat("bbbbbbbbbbbbbb", 4));
  expect_cells(screen, 1, 20, {"┌────────┐", "│>[..]   │", "│ [src]  │", "└────────┘"});
  expect_cells(screen, 1, 32, {"┌──────┐", "│ A.BAS│", "└──────┘"});
}

// Scroll bars in both directions and spin controls on one form. Tests store VALUE directly, so it
// can be set without regard to the limits.
class Bars : public Render {
 protected:
  enum : std::uint16_t { F, H1, H2, H3, V1, SpinH, SpinV };
  Bars()
      : Render({def("F", K::Form), def("H1", K::HorizontalScrollBar, F), def("H2", K::HorizontalScrollBar, F),
                def("H3", K::HorizontalScrollBar, F), def("V1", K::VerticalScrollBar, F),
                def("SpinH", K::SpinControl, F), def("SpinV", K::SpinControl, F)}) {
    place(plain(F), 0, 0, 40, 10);
  }
};

// The twelve cells of a horizontal bar are two arrows and ten track cells, numbered 0 to 9. VALUE
// 50 of 0 to 100 gives 9 * 50 / 100 = 4.5, drawn in cell 4, and VALUE 100 gives cell 9.
TEST_F(Bars, ScrollBarThumbsAndSpinArrows) {
  place(plain(H1), 1, 1, 12, 1);
  put(plain(H1), "MAX", 100);
  put(plain(H1), "VALUE", 50);
  place(plain(H2), 1, 2, 12, 1);
  put(plain(H2), "MAX", 100);
  put(plain(H2), "VALUE", 100);
  place(plain(H3), 1, 3, 12, 1);
  // With MIN equal to MAX there is no range to divide by. The thumb is then in the first track
  // cell.
  put(plain(H3), "MIN", 5);
  put(plain(H3), "MAX", 5);
  put(plain(H3), "VALUE", 5);
  // The thumb stays on the middle line whatever VALUE holds; WIDTH plays no part.
  place(plain(V1), 20, 1, 4, 6);
  put(plain(V1), "VALUE", 32767);
  // STYLE 1 lays the arrows side by side; without it, SpinV has them one above the other, with the
  // remaining row between them blank.
  place(plain(SpinH), 25, 1, 5, 1);
  put(plain(SpinH), "STYLE", 1);
  place(plain(SpinV), 31, 1, 1, 3);
  show(F);
  draw();
  expect_cells(screen, 1, 1, {"◄────□─────►", "◄─────────□►", "◄□─────────►"});
  expect_cells(screen, 1, 20, {"▲ ", "│ ", "│ ", "□ ", "│ ", "▼ "});
  expect_cells(screen, 1, 25, {"◄ ►  "});
  expect_cells(screen, 1, 31, {"▲", " ", "▼"});
}

// Labels, picture boxes and text boxes on one form, for the different ways in which text is broken
// into rows, padded or cut.
class Texts : public Render {
 protected:
  enum : std::uint16_t { F, Right, Centre, Boxed, Lines2, Pic2, Pic0, Multi, Single, WideText };
  Texts()
      : Render({def("F", K::Form), def("Right", K::Label, F), def("Centre", K::Label, F), def("Boxed", K::Label, F),
                def("Lines2", K::Label, F), def("Pic2", K::PictureBox, F), def("Pic0", K::PictureBox, F),
                def("Multi", K::TextField, F), def("Single", K::TextField, F), def("WideText", K::TextField, F)}) {
    place(plain(F), 0, 0, 60, 12);
  }
};

TEST_F(Texts, LabelsAlignBorderAndBreakTheirLines) {
  // The caption is longer than the label's five cells. Aligned to the right, it is not cut and
  // runs on to all eight characters, whereas the centred "abc" is padded on both sides.
  place(plain(Right), 1, 1, 5, 1);
  put(plain(Right), "ALIGNMENT", 1);
  put(plain(Right), "CAPTION", text("12345678"));
  place(plain(Centre), 1, 2, 5, 1);
  put(plain(Centre), "ALIGNMENT", 2);
  put(plain(Centre), "CAPTION", text("abc"));
  place(plain(Boxed), 12, 1, 8, 3);
  // With a border the caption moves into the top line, starting at the left, and ALIGNMENT plays
  // no part.
  put(plain(Boxed), "BORDERSTYLE", 2);
  put(plain(Boxed), "ALIGNMENT", 1);
  put(plain(Boxed), "CAPTION", text("Hi"));
  // A label of two rows shows the lines of its caption; of one row the caption on one line.
  place(plain(Lines2), 22, 1, 5, 2);
  // "\r\n" counts as a single line break, which gives the rows "a" and "bb".
  put(plain(Lines2), "CAPTION", text("a\r\nbb\n"));
  show(F);
  draw();
  expect_cells(screen, 1, 1, {"12345678", " abc "});
  expect_cells(screen, 1, 12, {"╔ Hi ══╗", "║      ║", "╚══════╝"});
  expect_cells(screen, 1, 22, {"a    ", "bb   "});
  // On one row, the carriage return and the line feed each turn into a blank: "a", two blanks and
  // "bb" fill the five cells.
  put(plain(Lines2), "HEIGHT", 1);
  draw();
  expect_cells(screen, 1, 22, {"a  bb"});
}

// A border takes two of the four rows, so the third printed line is left out. BORDERSTYLE 0 takes
// no room, and the row without text is blank.
TEST_F(Texts, PictureBoxesShowTheirPrintedLines) {
  place(plain(Pic2), 1, 1, 8, 4);
  put(plain(Pic2), "BORDERSTYLE", 2);
  forms.printed_text[plain(Pic2)] = {"hello", "x", "not shown"};
  place(plain(Pic0), 12, 1, 6, 2);
  put(plain(Pic0), "BORDERSTYLE", 0);
  forms.printed_text[plain(Pic0)] = {"ab"};
  show(F);
  draw();
  expect_cells(screen, 1, 1, {"╔══════╗", "║hello ║", "║x     ║", "╚══════╝"});
  expect_cells(screen, 1, 12, {"ab    ", "      "});
}

TEST_F(Texts, TextBoxesFillTheirRowsWithPiecesAndBars) {
  // The border leaves 8 by 3 cells. The two scroll bars take the last column and the last row,
  // which leaves 7 by 2 for the text: "abcdefghij" breaks into "abcdefg" and "hij", and "xy" finds
  // no row.
  place(plain(Multi), 1, 1, 10, 5);
  put(plain(Multi), "MULTILINE", true);
  put(plain(Multi), "SCROLLBARS", 3);
  put(plain(Multi), "TEXT", text("abcdefghij\r\nxy"));
  place(plain(Single), 12, 1, 6, 1);
  put(plain(Single), "BORDERSTYLE", 0);
  // Without MULTILINE only the part before the line break is shown.
  put(plain(Single), "TEXT", text("one\r\ntwo"));
  // Placed character by character: the wide characters push the line past the box.
  place(plain(WideText), 12, 3, 5, 1);
  put(plain(WideText), "BORDERSTYLE", 0);
  // The three characters need six cells, one more than the box has, so the last one is missing.
  put(plain(WideText), "TEXT", text("日本語"));
  show(F);
  draw();
  expect_cells(screen, 1, 1, {"┌────────┐", "│abcdefg▲│", "│hij    ▼│", "│◄─────► │", "└────────┘"});
  expect_cells(screen, 1, 12, {"one   "});
  expect_cells(screen, 3, 12, {"日本   "});
  // With the default height of 1 a bordered single-line box is an empty two-row box.
  put(plain(Single), "BORDERSTYLE", 1);
  draw();
  expect_cells(screen, 1, 12, {"┌────┐", "└────┘"});
}

// ---- menus and overlapping forms ----

class Menus : public Render {
 protected:
  enum : std::uint16_t { F, File, Edit, New, Sep, Wrap, Sub, Deep, Over, Cut };
  Menus()
      : Render({def("F", K::Form), def("mnuFile", K::Menu, F), def("mnuEdit", K::Menu, F), def("mnuNew", K::Menu, File),
                def("mnuSep", K::Menu, File), def("mnuWrap", K::Menu, File), def("mnuSub", K::Menu, File),
                def("mnuDeep", K::Menu, Sub), def("Over", K::Form), def("mnuCut", K::Menu, Edit)}) {
    place(plain(F), 0, 0, 40, 10);
    put(plain(File), "CAPTION", text("&File"));
    put(plain(Edit), "CAPTION", text("&Edit"));
    put(plain(Edit), "ENABLED", false);
    put(plain(New), "CAPTION", text("&New"));
    put(plain(New), "SHORTCUT", text("F2"));
    put(plain(Sep), "CAPTION", text("-"));
    put(plain(Wrap), "CAPTION", text("&Wrap"));
    put(plain(Wrap), "CHECKED", true);
    put(plain(Sub), "CAPTION", text("More"));
    put(plain(Deep), "CAPTION", text("Deep"));
    put(plain(Cut), "CAPTION", text("C"));
  }
};

// The bar lies on the row below the form's top line, and each title takes its caption and a blank
// on either side. A "-" caption draws a dividing line, and a checked item gets a "√".
TEST_F(Menus, MenuBarAndOpenDropDowns) {
  show(F);
  draw();
  expect_cells(screen, 1, 1, {" File  Edit "}, {"wwwwwwdddddd"});
  // menu_stack lists the open path: first the title, then the chosen item of each drop-down. The
  // chosen row is coloured over its full width, borders included.
  forms.menu_stack = {plain(File), plain(New)};
  draw();
  expect_cells(screen, 1, 1, {" File  Edit "}, {"HHHHHHdddddd"});
  expect_cells(screen, 2, 1, {"┌────────┐", "│  New F2│", "├────────┤", "│√ Wrap  │", "│  More  │", "└────────┘"},
               {"wwwwwwwwww", "HHHHHHHHHH", "wwwwwwwwww", "wwwwwwwwww", "wwwwwwwwww", "wwwwwwwwww"});
  // A submenu begins on the row of its chosen item and shares its left border with the parent's
  // right border.
  forms.menu_stack = {plain(File), plain(Sub), plain(Deep)};
  draw();
  expect_cells(screen, 6, 1, {"│  More  ┌──────┐"}, {"HHHHHHHHHwwwwwwww"});
  expect_cells(screen, 7, 10, {"│  Deep│", "└──────┘"}, {"HHHHHHHH", "wwwwwwww"});
}

// " File " fills columns 1 to 6, so the title Edit starts at column 7. Once open, it has the
// colours of an open title instead of those of a disabled one.
TEST_F(Menus, ADropDownOfShortItemsIsSixCellsWideBelowItsTitle) {
  show(F);
  // Also a disabled title's drop-down is drawn; it begins at the blank before "Edit".
  forms.menu_stack = {plain(Edit)};
  draw();
  expect_cells(screen, 1, 1, {" File  Edit "}, {"wwwwwwHHHHHH"});
  expect_cells(screen, 2, 7, {"┌────┐", "│  C │", "└────┘"}, repeat("wwwwww", 3));
}

TEST_F(Menus, AFormHigherInTheZOrderCoversTheFormBelowAndItsDropDown) {
  place(plain(Over), 5, 3, 10, 3);
  put(plain(Over), "CAPTION", text("Top"));
  show(F);
  // Shown after F, Over lies higher. F is drawn together with its drop-down before Over, so the
  // box cuts through the open menu at columns 5 to 14 in rows 3 to 5.
  show(Over);
  forms.menu_stack = {plain(File)};
  draw();
  expect_cells(screen, 2, 1, {"┌────────┐", "│  N┌ Top ───┐", "├───│        │", "│√ W└────────┘", "│  More  │"});
}

TEST_F(Menus, ADropDownNearTheRightEdgeIsNarrowed) {
  // The menu would be ten cells wide, but 80 - 71 leaves nine, so the right border moves in and
  // "F2" loses its last character.
  place(plain(F), 70, 0, 10, 4);
  forms.menu_stack = {plain(File)};
  show(F);
  draw();
  // Title column 71: nine cells remain.
  expect_cells(screen, 2, 71, {"┌───────┐", "│  New F│"});
}

// ---- the primitives ----

TEST(RenderPrimitives, FittingBoxesAndCaptions) {
  // Text is padded with blanks or cut to the exact number of cells. A tab or carriage return
  // counts as one blank, and a wide character that would be halved is replaced by a blank.
  EXPECT_EQ(fit_to_width("", 3), "   ");
  EXPECT_EQ(fit_to_width("a\tb\rc", 6), "a b c ");
  EXPECT_EQ(fit_to_width("ab日", 3), "ab ");
  EXPECT_EQ(fit_to_width("abcdef", 4), "abcd");
  // The smallest box is 2 by 2, whatever size is asked for. A caption needs a width of at least 5;
  // at width 8, two corners and two blanks leave four cells, so "Long caption" becomes "Long".
  EXPECT_EQ(box_lines(1, 1, "", false), (Lines{"┌┐", "└┘"}));
  EXPECT_EQ(box_lines(4, 3, "Caption", false), (Lines{"┌──┐", "│  │", "└──┘"}));
  EXPECT_EQ(box_lines(8, 2, "Long caption", true), (Lines{"╔ Long ╗", "╚══════╝"}));
  FormsState forms({def("F", K::Form), def("B", K::CommandButton, 0)}, 80, 25);
  // "&&" gives one "&", while a single "&" is dropped, also at the end. "a&&&b" is read from the
  // left: the first two give "&", the third is dropped, and "a&b" remains.
  for (const auto& [caption, shown] : std::vector<std::pair<std::string, std::string>>{
           {"&&", "&"}, {"&Save", "Save"}, {"&", ""}, {"a&&&b", "a&b"}, {"x&", "x"}}) {
    ASSERT_TRUE(forms.put_property(plain(1), prop(K::CommandButton, "CAPTION"), caption));
    EXPECT_EQ(forms.display_caption(plain(1)), shown) << caption;
  }
  // Object 9 does not exist and element 3 of object 1 was not loaded. Both give no lines at all
  // instead of an error or blank rows.
  EXPECT_EQ(forms.object_lines(plain(9), 5, 1), Lines{});
  EXPECT_EQ(forms.object_lines(element(1, 3), 5, 1), Lines{});
}

}  // namespace
}  // namespace kqui
