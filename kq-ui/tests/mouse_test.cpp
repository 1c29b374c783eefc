// The mouse on the forms: hit tests on stacked forms, clicks and double clicks, the focus move on a
// press, disabled controls, list items picked by a click, scroll bars and the spin control, drag and
// drop, and an open menu.
#include <gtest/gtest.h>

#include <algorithm>

#include "kq-ui/tests/input_fixture.h"
#include "tools/kqtest/scripted_host.h"

namespace kqui {
namespace {

using namespace testing;
using F = InputForms;

// Only the events with these names.
Events only(const Events& events, std::initializer_list<std::string_view> names) {
  Events out;
  for (const std::string& e : events)
    if (std::any_of(names.begin(), names.end(), [&](std::string_view n) { return e.rfind(std::string(n) + " ", 0) == 0; }))
      out.push_back(e);
  return out;
}

TEST(Mouse, AClickOnACheckBoxMovesTheFocusAndToggles) {
  InputForms f;
  f.focus_on(F::Text1);
  f.click(6, 3);
  EXPECT_EQ(take_events(f.forms),
            (Events{"MOUSEDOWN 4 1 0 3 6", "LOSTFOCUS 1", "GOTFOCUS 4", "MOUSEUP 4 1 0 3 6", "CLICK 4"}));
  EXPECT_EQ(f.get(F::Check, "VALUE"), PropertyValue(std::int32_t{1}));
  EXPECT_EQ(f.forms.focus, plain(F::Check));
  EXPECT_FALSE(f.forms.pressed_pending());
}

TEST(Mouse, HitTestsTopmostFirstOnTheTargetForm) {
  // Each case: the set-up, the cell clicked, and the object its MOUSEDOWN went to.
  struct HitCase {
    const char* name;
    void (*setup)(F&);
    std::uint64_t row, column;
    std::uint16_t hit;
  };
  const HitCase cases[] = {
      {"a button", nullptr, 4, 3, F::Ok},
      {"the right end of a button", nullptr, 4, 7, F::Ok},
      {"just past it", nullptr, 4, 8, F::Form1},
      {"between controls", nullptr, 18, 50, F::Form1},
      {"outside the form", nullptr, 23, 70, F::Form1},
      {"a menu's cell is the form's", nullptr, 1, 1, F::Form1},
      {"a label", nullptr, 2, 31, F::Label1},
      {"inside a frame", nullptr, 8, 35, F::Frame1},
      {"a disabled control", [](F& f) { f.set(F::Ok, "ENABLED", false); }, 4, 3, F::Ok},
      {"a hidden control", [](F& f) { f.set(F::Ok, "VISIBLE", false); }, 4, 3, F::Form1},
      {"the later of two overlapping controls", [](F& f) { f.place(F::Label1, 1, 3, 3, 1); }, 4, 3, F::Label1},
      {"a form too narrow for controls", [](F& f) { f.set(F::Form1, "WIDTH", std::int32_t{2}); }, 4, 3, F::Form1},
      {"a form too low for controls", [](F& f) { f.set(F::Form1, "HEIGHT", std::int32_t{1}); }, 4, 3, F::Form1},
      {"the top form's control", [](F& f) { ASSERT_TRUE(f.forms.show_form(F::Form2, false)); }, 12, 22, F::Text2},
      {"a lower form's control goes to the top form", [](F& f) { ASSERT_TRUE(f.forms.show_form(F::Form2, false)); },
       4, 3, F::Form2},
      {"the modal form takes the mouse",
       [](F& f) {
         ASSERT_TRUE(f.forms.show_form(F::Form2, true));
         ASSERT_TRUE(f.forms.set_focus(plain(F::Ok)));
       },
       4, 3, F::Form2},
  };
  for (const HitCase& c : cases) {
    SCOPED_TRACE(c.name);
    InputForms f;
    if (c.setup) c.setup(f);
    take_events(f.forms);
    f.forms.handle_mouse(c.row, c.column, 1, 0, kPress, 0);
    const Events events = take_events(f.forms);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "MOUSEDOWN " + std::to_string(c.hit) + " 1 0 " + std::to_string(c.column) + " " +
                                  std::to_string(c.row));
  }
}

TEST(Mouse, ClicksAndDoubleClicks) {
  InputForms f;
  // Each step: a left click (or with the right button) at a time and a column of Ok's row, then the
  // click events it queued.
  struct Step {
    std::uint64_t time, column;
    std::uint8_t buttons;
    Events events;
  };
  const Step steps[] = {
      {100, 3, 1, {"CLICK 2"}},
      {600, 4, 1, {"CLICK 2", "DBLCLICK 2"}},  // 500 ms later, one cell away
      {650, 4, 1, {"CLICK 2"}},                // a third quick click starts a new pair
      {1151, 4, 1, {"CLICK 2"}},               // 501 ms: too slow
      {1200, 6, 1, {"CLICK 2"}},               // two cells away
      {1250, 6, 2, {"CLICK 2"}},               // another button
      {1200, 6, 2, {"CLICK 2", "DBLCLICK 2"}}, // a time before the last click counts as 0 ms
  };
  for (const Step& s : steps) {
    f.click(4, s.column, s.time, s.buttons);
    EXPECT_EQ(only(take_events(f.forms), {"CLICK", "DBLCLICK"}), s.events) << s.time;
  }

  // A release on another object makes no click, and a disabled button no CLICK but still a
  // double click.
  f.forms.handle_mouse(4, 3, 1, 0, kPress, 0);
  f.forms.handle_mouse(4, 12, 1, 0, kRelease, 2000);
  EXPECT_EQ(take_events(f.forms), (Events{"MOUSEDOWN 2 1 0 3 4", "MOUSEUP 3 1 0 12 4"}));
  f.set(F::Ok, "ENABLED", false);
  f.click(4, 3, 3000);
  f.click(4, 3, 3100);
  EXPECT_EQ(take_events(f.forms), (Events{"MOUSEDOWN 2 1 0 3 4", "MOUSEUP 2 1 0 3 4", "MOUSEDOWN 2 1 0 3 4",
                                          "MOUSEUP 2 1 0 3 4", "DBLCLICK 2"}));

  // A click between controls clicks the form; a release without a press clicks nothing.
  f.click(18, 50);
  EXPECT_EQ(only(take_events(f.forms), {"CLICK"}), (Events{"CLICK 0"}));
  f.forms.handle_mouse(6, 3, 1, 0, kRelease, 0);
  EXPECT_EQ(take_events(f.forms), (Events{"MOUSEUP 4 1 0 3 6"}));
  EXPECT_EQ(f.get(F::Check, "VALUE"), PropertyValue(std::int32_t{0}));
}

TEST(Mouse, AnOpenMenuTakesNoMouseInput) {
  InputForms f;
  f.keys({alt({"f"})});
  take_events(f.forms);
  f.click(6, 3);
  f.forms.handle_mouse(6, 3, 0, 0, kMoved, 0);
  EXPECT_TRUE(f.forms.events.empty());
  EXPECT_FALSE(f.forms.pressed_pending());
  EXPECT_EQ(f.get(F::Check, "VALUE"), PropertyValue(std::int32_t{0}));
}

// Combo1 dropped down over five rows (screen rows 9 to 13: its line, the list's top border, the
// items x and y, the bottom border) with Label1, later in the drawing order, across item x.
TEST(Mouse, AnOpenDropDownListTakesTheClicksOverIt) {
  struct Case {
    const char* name;
    bool open;
    std::uint64_t row, column;
    Events events;
    std::int32_t list_index;
    bool open_after;
    bool enabled = true;  // false: ENABLED set to false once the list is open
  };
  const Case cases[] = {
      {"an item under a later control", true, 11, 15, {"MOUSEDOWN 8 1 0 15 11", "MOUSEUP 8 1 0 15 11", "CLICK 8"}, 0,
       false},
      {"the second item", true, 12, 20, {"MOUSEDOWN 8 1 0 20 12", "MOUSEUP 8 1 0 20 12", "CLICK 8"}, 1, false},
      {"the list's border", true, 10, 15, {"MOUSEDOWN 8 1 0 15 10", "MOUSEUP 8 1 0 15 10", "CLICK 8"}, -1, true},
      {"the left border beside an item", true, 11, 13, {"MOUSEDOWN 8 1 0 13 11", "MOUSEUP 8 1 0 13 11", "CLICK 8"}, -1,
       true},
      {"the right border beside an item", true, 12, 22, {"MOUSEDOWN 8 1 0 22 12", "MOUSEUP 8 1 0 22 12", "CLICK 8"},
       -1, true},
      {"an item of a disabled combo box", true, 11, 15, {"MOUSEDOWN 8 1 0 15 11", "MOUSEUP 8 1 0 15 11"}, -1, true,
       false},
      {"another control takes the focus",
       true,
       2,
       3,
       {"MOUSEDOWN 1 1 0 3 2", "LOSTFOCUS 8", "GOTFOCUS 1", "MOUSEUP 1 1 0 3 2", "CLICK 1"},
       -1,
       false},
      {"a closed list leaves the cell to the control", false, 11, 15,
       {"MOUSEDOWN 11 1 0 15 11", "MOUSEUP 11 1 0 15 11", "CLICK 11"}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputForms f;
    f.place(F::Combo1, 12, 8, 10, 5);
    f.place(F::Label1, 12, 10, 10, 1);
    f.focus_on(F::Combo1);
    if (c.open) f.keys({alt(kDown)});
    if (!c.enabled) f.set(F::Combo1, "ENABLED", false);
    take_events(f.forms);
    f.click(c.row, c.column);
    EXPECT_EQ(take_events(f.forms), c.events);
    EXPECT_EQ(f.get(F::Combo1, "LISTINDEX"), PropertyValue(c.list_index));
    EXPECT_EQ(f.forms.open_drop_down == plain(F::Combo1), c.open_after);
  }
}

// A click on an item row selects the item drawn there before the click's CLICK is queued; every
// event stays as for any other control.
TEST(Mouse, AClickOnAListItemSelectsIt) {
  using L = ListForms;
  struct Case {
    const char* name;
    std::uint16_t list;
    void (*setup)(L&);
    std::uint64_t row, column;
    std::uint64_t release_row, release_column;  // 0: where pressed
    std::uint16_t released_on;
    bool enabled;
    std::int32_t list_index;
  };
  const Case cases[] = {
      {"the first item", L::List1, nullptr, 3, 5, 0, 0, L::List1, true, 0},
      {"the last row shown of a longer list", L::List1, nullptr, 5, 10, 0, 0, L::List1, true, 2},
      {"the rows do not scroll with LISTINDEX", L::List1, [](L& f) { f.set(L::List1, "LISTINDEX", std::int32_t{4}); },
       4, 3, 0, 0, L::List1, true, 1},
      {"the top border", L::List1, nullptr, 2, 5, 0, 0, L::List1, true, -1},
      {"the bottom border", L::List1, nullptr, 6, 5, 0, 0, L::List1, true, -1},
      {"the left border of an item row", L::List1, nullptr, 3, 2, 0, 0, L::List1, true, -1},
      {"the right border of an item row", L::List1, nullptr, 3, 11, 0, 0, L::List1, true, -1},
      {"a disabled list", L::List1, [](L& f) { f.set(L::List1, "ENABLED", false); }, 3, 5, 0, 0, L::List1, false, -1},
      {"released on another item of the list", L::List1, nullptr, 3, 5, 4, 5, L::List1, true, 1},
      {"released outside the list", L::List1, nullptr, 3, 5, 15, 5, L::Form1, true, -1},
      {"a STYLE 1 combo box's item", L::Combo1, nullptr, 5, 15, 0, 0, L::Combo1, true, 1},
      {"the combo box's empty row", L::Combo1, nullptr, 6, 15, 0, 0, L::Combo1, true, -1},
      {"the combo box's own line", L::Combo1, nullptr, 2, 15, 0, 0, L::Combo1, true, -1},
      {"the combo box's list border", L::Combo1, nullptr, 3, 15, 0, 0, L::Combo1, true, -1},
      {"a STYLE 0 combo box draws no list", L::Combo1, [](L& f) { f.set(L::Combo1, "STYLE", std::int32_t{0}); }, 5,
       15, 0, 0, L::Combo1, true, -1},
      {"a file list's item", L::Files, nullptr, 10, 5, 0, 0, L::Files, true, 1},
      {"a directory list's item", L::Dirs, nullptr, 9, 16, 0, 0, L::Dirs, true, 0},
      {"a drive list draws no item rows", L::Drive, nullptr, 8, 29, 0, 0, L::Drive, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListForms f;
    if (c.setup) c.setup(f);
    take_events(f.forms);
    const std::uint64_t up_row = c.release_row ? c.release_row : c.row;
    const std::uint64_t up_column = c.release_column ? c.release_column : c.column;
    f.forms.handle_mouse(c.row, c.column, 1, 0, kPress, 0);
    f.forms.handle_mouse(up_row, up_column, 1, 0, kRelease, 0);

    const std::string list = std::to_string(c.list);
    Events expected{"MOUSEDOWN " + list + " 1 0 " + std::to_string(c.column) + " " + std::to_string(c.row)};
    if (c.enabled) expected.insert(expected.end(), {"LOSTFOCUS 1", "GOTFOCUS " + list});
    expected.push_back("MOUSEUP " + std::to_string(c.released_on) + " 1 0 " + std::to_string(up_column) + " " +
                       std::to_string(up_row));
    if (c.enabled && c.released_on == c.list) expected.push_back("CLICK " + list);
    EXPECT_EQ(take_events(f.forms), expected);
    EXPECT_EQ(f.get(c.list, "LISTINDEX"), PropertyValue(c.list_index));
    EXPECT_EQ(f.get(L::Dirs, "PATH"), PropertyValue(f.dir.path().string()));
    if (c.list_index < 0) continue;
    // The row released on now draws the selection marker.
    const auto r = f.forms.screen_rect(plain(c.list));
    ASSERT_TRUE(r);
    const auto lines = f.forms.object_lines(plain(c.list), r->width, r->height);
    const auto line = static_cast<std::size_t>(static_cast<std::int64_t>(up_row) - 1 - r->row);
    ASSERT_LT(line, lines.size());
    EXPECT_EQ(lines[line].rfind("│>", 0), 0u) << lines[line];
  }

  // A double click selects the item and reports DBLCLICK after the second CLICK; the keys then step
  // from the item clicked.
  ListForms f;
  for (std::uint64_t time : {100, 300}) {
    f.forms.handle_mouse(4, 5, 1, 0, kPress, 0);
    f.forms.handle_mouse(4, 5, 1, 0, kRelease, time);
  }
  EXPECT_EQ(only(take_events(f.forms), {"CLICK", "DBLCLICK"}), (Events{"CLICK 2", "CLICK 2", "DBLCLICK 2"}));
  EXPECT_EQ(f.get(L::List1, "LISTINDEX"), PropertyValue(std::int32_t{1}));
  f.forms.handle_key(kDown.text, 0);
  EXPECT_EQ(f.get(L::List1, "LISTINDEX"), PropertyValue(std::int32_t{2}));
}

TEST(Mouse, ScrollBarsStepTowardsTheHalfPressed) {
  // Each case: the bar, its set-up, the cell pressed and VALUE after the press; VALUE starts at 5.
  struct BarCase {
    std::uint16_t bar;
    void (*setup)(F&);
    std::uint64_t row, column;
    std::int32_t value;
    bool change;
  };
  const BarCase cases[] = {
      {F::HBar, nullptr, 14, 2, 4, true},   // offset 0: the left arrow
      {F::HBar, nullptr, 14, 6, 4, true},   // offset 4
      {F::HBar, nullptr, 14, 7, 6, true},   // offset 5
      {F::HBar, nullptr, 14, 11, 6, true},  // offset 9: the right arrow
      {F::HBar, [](F& f) { f.set(F::HBar, "SMALLCHANGE", std::int32_t{10}); }, 14, 2, 0, true},
      {F::HBar, [](F& f) { f.set(F::HBar, "MAX", std::int32_t{5}); }, 14, 11, 5, true},
      {F::HBar,
       [](F& f) {
         f.set(F::HBar, "MIN", std::int32_t{9});
         f.set(F::HBar, "MAX", std::int32_t{3});
       },
       14, 2, 5, false},  // MIN above MAX
      {F::HBar, [](F& f) { f.set(F::HBar, "ENABLED", false); }, 14, 11, 6, true},
      {F::VBar, nullptr, 5, 51, 4, true},  // offset 2 of 6
      {F::VBar, nullptr, 6, 51, 6, true},  // offset 3
  };
  for (const BarCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bar) + " at " + std::to_string(c.column) + "," + std::to_string(c.row));
    InputForms f;
    f.set(c.bar, "VALUE", std::int32_t{5});
    if (c.setup) c.setup(f);
    f.forms.handle_mouse(c.row, c.column, 1, 0, kPress, 0);
    EXPECT_EQ(f.get(c.bar, "VALUE"), PropertyValue(c.value));
    EXPECT_EQ(only(take_events(f.forms), {"CHANGE"}), c.change ? Events{"CHANGE " + std::to_string(c.bar)} : Events{});
  }
}

TEST(Mouse, TheSpinControlStepsAndRepeatsWhileHeld) {
  InputForms f;
  f.forms.handle_mouse(14, 13, 1, 0, kPress, 0);  // the upper half of a vertical spin control
  EXPECT_EQ(f.get(F::Spin, "VALUE"), PropertyValue(std::int32_t{1}));
  EXPECT_EQ(only(take_events(f.forms), {"CHANGE", "CUSTOM"}), (Events{"CHANGE 10", "CUSTOM 10 1"}));
  ASSERT_TRUE(f.forms.repeat.target);
  EXPECT_EQ(f.forms.repeat.step, 1);

  // Held: the first pass starts the repeat, every full INTERVAL (250 ms by default) steps once.
  kqtest::ScriptedHost host;
  host.advance_clock(1000);
  f.forms.run_timer_pass(host);
  host.advance_clock(1520);
  f.forms.run_timer_pass(host);
  EXPECT_EQ(f.get(F::Spin, "VALUE"), PropertyValue(std::int32_t{3}));
  f.forms.handle_mouse(14, 13, 1, 0, kRelease, 1520);
  EXPECT_FALSE(f.forms.repeat.target);

  f.forms.handle_mouse(15, 13, 1, 0, kPress, 0);  // the lower half
  EXPECT_EQ(f.get(F::Spin, "VALUE"), PropertyValue(std::int32_t{2}));
  EXPECT_EQ(f.forms.repeat.step, -1);
  f.forms.handle_mouse(15, 13, 1, 0, kRelease, 0);

  // STYLE 1 is horizontal: the right half steps up.
  f.set(F::Spin, "STYLE", std::int32_t{1});
  f.place(F::Spin, 12, 13, 4, 1);
  take_events(f.forms);
  for (std::uint64_t column : {13, 14, 15, 16}) {
    f.forms.handle_mouse(14, column, 1, 0, kPress, 0);
    f.forms.handle_mouse(14, column, 1, 0, kRelease, 0);
  }
  EXPECT_EQ(only(take_events(f.forms), {"CUSTOM"}),
            (Events{"CUSTOM 10 2", "CUSTOM 10 2", "CUSTOM 10 1", "CUSTOM 10 1"}));
}

TEST(Mouse, DragAndDrop) {
  InputForms f;
  f.set(F::Ok, "DRAGMODE", std::int32_t{1});
  f.forms.handle_mouse(4, 3, 1, 0, kPress, 0);
  EXPECT_EQ(f.forms.drag_source, plain(F::Ok));
  f.forms.handle_mouse(4, 12, 1, 0, kMoved, 0);
  ASSERT_EQ(f.forms.events.back().arguments.front(), PropertyValue(plain(F::Ok)));  // the source
  f.forms.handle_mouse(4, 13, 1, 0, kMoved, 0);
  f.forms.handle_mouse(6, 3, 1, 0, kMoved, 0);
  f.forms.handle_mouse(6, 3, 1, 0, kRelease, 500);
  EXPECT_EQ(take_events(f.forms),
            (Events{"MOUSEDOWN 2 1 0 3 4", "GOTFOCUS 2", "MOUSEMOVE 3 1 0 12 4", "DRAGOVER 3  12 4 0",
                    "MOUSEMOVE 3 1 0 13 4", "DRAGOVER 3  13 4 2", "MOUSEMOVE 4 1 0 3 6", "DRAGOVER 3  3 6 1",
                    "DRAGOVER 4  3 6 0", "MOUSEUP 4 1 0 3 6", "DRAGDROP 4  3 6"}));
  EXPECT_TRUE(f.forms.drag_source.is_none());
  EXPECT_TRUE(f.forms.drag_target.is_none());
  EXPECT_EQ(f.get(F::Check, "VALUE"), PropertyValue(std::int32_t{0}));  // no click

  // Press and release without a move: no drop, no click. Moves without a drag report only MOUSEMOVE.
  f.click(4, 3);
  EXPECT_EQ(take_events(f.forms), (Events{"MOUSEDOWN 2 1 0 3 4", "MOUSEUP 2 1 0 3 4"}));
  f.forms.handle_mouse(6, 3, 0, 0, kMoved, 0);
  EXPECT_EQ(take_events(f.forms), (Events{"MOUSEMOVE 4 0 0 3 6"}));
}

}  // namespace
}  // namespace kqui
