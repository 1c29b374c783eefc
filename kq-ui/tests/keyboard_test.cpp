// Keys on the forms: the target form, the TAB order, access keys, buttons with DEFAULT and
// CANCEL, lists, combo boxes with their drop-down, scroll bars and the spin control, and the key
// events each queues.
#include <gtest/gtest.h>

#include <functional>

#include "kq-ui/tests/input_fixture.h"

namespace kqui {
namespace {

using namespace testing;
using F = InputForms;

// One key sequence on a fresh InputForms: set-up, the focused control, the keys, then the events
// queued and a few property values.
struct KeyCase {
  // Passed to SCOPED_TRACE, so a failed check in the shared loop says which row of the table it
  // belongs to.
  const char* name;
  // May be nullptr, which leaves the fixture as built. It runs before the focus is set, and
  // whatever events it queues are dropped before the keys.
  std::function<void(InputForms&)> setup;
  std::uint16_t focus;  // F::Count: no focus
  std::vector<Key> keys;
  // The exact queue, in order. The first number is the object's place in the fixture's enum.
  // "KEYDOWN 4 32 0" is Check, character code 32, no modifiers; Shift shows as 1 and Alt as 4 in
  // the last place. KEYPRESS carries no modifiers. Adding a control in the middle of the enum
  // shifts these numbers.
  Events events;
  // Read after the whole key sequence, so they show the end state and not the steps between. Rows
  // that check events alone leave this out.
  std::vector<std::tuple<std::uint16_t, const char*, PropertyValue>> values = {};
};

// Builds a new InputForms for each row, so focus, values and open drop-downs of one row can't leak
// into the next.
void run_cases(const std::vector<KeyCase>& cases) {
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    InputForms f;
    if (c.setup) c.setup(f);
    // Comes after the set-up, so a row that must focus a control before changing it does that
    // itself and passes F::Count here.
    if (c.focus != F::Count) f.focus_on(c.focus);
    // focus_on already empties the queue, but rows with F::Count skip it, and their set-up events
    // would otherwise end up in the comparison.
    take_events(f.forms);
    f.keys(c.keys);
    EXPECT_EQ(take_events(f.forms), c.events);
    for (const auto& [object, name, value] : c.values) EXPECT_EQ(f.get(object, name), value) << name;
  }
}

// The keys cover a letter, a focus move, the DEFAULT button and the File menu's access key, so
// each of these paths has to cope with no form on the screen.
TEST(Keyboard, WithoutAShownFormKeysDoNothing) {
  InputForms f;
  ASSERT_TRUE(f.forms.hide_form(F::Form1));
  take_events(f.forms);
  f.keys({{"a"}, kTab, kEnter, alt({"f"})});
  EXPECT_TRUE(f.forms.events.empty());
  EXPECT_TRUE(f.forms.focus.is_none());
  EXPECT_TRUE(f.forms.menu_stack.empty());
}

// The numbers are positions in the definition list: F is 0, A 1, B 2, C 3, L 4, G 5 and H 6. A is
// defined as a control array, and the last argument of def for B to L and H names the parent form.
TEST(Keyboard, TabOrderSortsByTabIndexThenObjectAndElement) {
  FormsState forms({def("F", K::Form), def("A", K::CommandButton, 0, true), def("B", K::TextField, 0),
                    def("C", K::CheckBox, 0), def("L", K::Label, 0), def("G", K::Form), def("H", K::TextField, 5)},
                   80, 25);
  ASSERT_TRUE(forms.show_form(0, false));
  ASSERT_TRUE(forms.show_form(5, false));
  // Loaded as 2, then 1, so an order that merely followed loading would give the elements the
  // wrong way round.
  for (std::int32_t e : {2, 1}) {
    ASSERT_TRUE(forms.load_element(1, e));
    ASSERT_TRUE(forms.put_property(element(1, e), prop(K::CommandButton, "VISIBLE"), true));
  }
  // Puts C ahead of A and B although it is defined after them. The others keep their initial
  // TABINDEX and so fall back to object order, then element order.
  ASSERT_TRUE(forms.put_property(plain(3), prop(K::CheckBox, "TABINDEX"), std::int32_t{-1}));
  // plain(1) comes before its elements 1 and 2. The label, object 4, is not in the order, nor is
  // H, which belongs to the other form.
  EXPECT_EQ(forms.tab_order(0), (std::vector<ObjRef>{plain(3), plain(1), element(1, 1), element(1, 2), plain(2)}));
  EXPECT_EQ(forms.tab_order(5), (std::vector<ObjRef>{plain(6)}));
}

TEST(Keyboard, TabAndShiftTabWalkTheActiveFormAndWrap) {
  InputForms f;
  // Each step: the key, then the focus after it.
  const std::vector<std::pair<Key, std::uint16_t>> steps = {
      {kTab, F::Text1},        {kTab, F::Ok},          {shift(kTab), F::Text1}, {shift(kTab), F::Spin},
      {kTab, F::Text1},        {shift(kTab), F::Spin}, {shift(kTab), F::HBar},  {shift(kTab), F::Combo1},
      {shift(kTab), F::List1}, {shift(kTab), F::Opt2}, {shift(kTab), F::Opt1},  {shift(kTab), F::Check},
  };
  // Sends one key at a time so the focus can be checked after each. The first Tab starts without a
  // focus and lands on Text1; Shift+Tab there wraps to Spin, since VBar has TABSTOP False. Opt2
  // and Opt1 share a TABINDEX and are still visited one by one.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    f.keys({steps[i].first});
    EXPECT_EQ(f.forms.focus, plain(steps[i].second)) << "step " << i;
  }
  // Focus moves queue only the focus events.
  take_events(f.forms);
  // The last step left the focus on Check, object 4, so Tab moves it to Opt1, object 5. No KEYDOWN
  // or KEYUP is queued for the Tab itself.
  f.keys({kTab});
  EXPECT_EQ(take_events(f.forms), (Events{"LOSTFOCUS 4", "GOTFOCUS 5"}));

  // Disabled, hidden and TABSTOP False controls are left out; a focus outside the order goes to the
  // first entry on Tab and to the last on Shift+Tab.
  f.focus_on(F::Ok);
  // Ok is disabled while it has the focus, which takes the focused control out of the order. Tab
  // then restarts at Text1 and doesn't continue from Ok's old place; the next Tab passes Ok,
  // Cancel and Check and reaches Opt1.
  f.set(F::Ok, "ENABLED", false);
  f.set(F::Cancel, "VISIBLE", false);
  f.set(F::Check, "TABSTOP", false);
  f.keys({kTab});
  EXPECT_EQ(f.forms.focus, plain(F::Text1));
  f.keys({kTab});
  EXPECT_EQ(f.forms.focus, plain(F::Opt1));
  f.focus_on(F::List1);
  // The same for the other direction: with List1 out of the order, Shift+Tab goes to Spin, the
  // last entry, and not to Opt2, the one before List1.
  f.set(F::List1, "ENABLED", false);
  f.keys({shift(kTab)});
  EXPECT_EQ(f.forms.focus, plain(F::Spin));

  // The active form's order, here Form2's.
  ASSERT_TRUE(f.forms.show_form(F::Form2, false));
  f.keys({kTab});
  EXPECT_EQ(f.forms.focus, plain(F::Text2));
  // With a single entry in the order, Tab wraps onto the same control.
  f.keys({kTab});
  EXPECT_EQ(f.forms.focus, plain(F::Text2));
}

// A button or box that takes the key itself gets CLICK between KEYDOWN and KEYPRESS. When DEFAULT
// or CANCEL is pressed from a text box, the text box first gets its full set of key events and the
// CLICK of the button follows KEYUP.
TEST(Keyboard, ButtonsDefaultAndCancel) {
  const auto value = [](std::int32_t v) { return PropertyValue(v); };
  run_cases({
      {"Space toggles a check box", nullptr, F::Check, {kSpace},
       {"KEYDOWN 4 32 0", "CLICK 4", "KEYPRESS 4 32", "KEYUP 4 32 0"}, {{F::Check, "VALUE", value(1)}}},
      {"Enter on a check box with VALUE 2", [](F& f) { f.set(F::Check, "VALUE", std::int32_t{2}); }, F::Check,
       {kEnter, kEnter}, {"KEYDOWN 4 13 0", "CLICK 4", "KEYPRESS 4 13", "KEYUP 4 13 0", "KEYDOWN 4 13 0", "CLICK 4",
                          "KEYPRESS 4 13", "KEYUP 4 13 0"}, {{F::Check, "VALUE", value(0)}}},
      {"an option button clears its group", [](F& f) { f.set(F::Opt1, "VALUE", std::int32_t{-1}); }, F::Opt2,
       {kSpace}, {"KEYDOWN 6 32 0", "CLICK 6", "KEYPRESS 6 32", "KEYUP 6 32 0"},
       {{F::Opt1, "VALUE", value(0)}, {F::Opt2, "VALUE", value(-1)}}},
      {"Enter on a button presses it, not the DEFAULT one", nullptr, F::Cancel, {kEnter},
       {"KEYDOWN 3 13 0", "CLICK 3", "KEYPRESS 3 13", "KEYUP 3 13 0"}},
      {"a disabled check box keeps its value, its key events stay",
       [](F& f) {
         // The focus is set while the box is still enabled, then the box is disabled under it.
         // F::Count keeps run_cases from setting the focus again.
         f.focus_on(F::Check);
         f.set(F::Check, "ENABLED", false);
       },
       F::Count, {kSpace}, {"KEYDOWN 4 32 0", "KEYPRESS 4 32", "KEYUP 4 32 0"}, {{F::Check, "VALUE", value(0)}}},
      {"a key a button does not take goes to the form too", nullptr, F::Ok, {{"x"}},
       {"KEYDOWN 2 120 0", "KEYPRESS 2 120", "KEYUP 2 120 0", "KEYDOWN 0 120 0", "KEYPRESS 0 120", "KEYUP 0 120 0"}},
      {"Enter in a single-line text box presses DEFAULT", nullptr, F::Text1, {kEnter},
       {"KEYDOWN 1 13 0", "KEYPRESS 1 13", "KEYUP 1 13 0", "CLICK 2"}},
      {"Esc presses CANCEL", nullptr, F::Text1, {kEsc}, {"KEYDOWN 1 27 0", "KEYPRESS 1 27", "KEYUP 1 27 0", "CLICK 3"}},
      {"the first enabled DEFAULT button, visible or not",
       [](F& f) {
         // Ok is the DEFAULT button of the fixture. Disabling it passes Enter on to Cancel, which
         // is hidden here but still pressed. With no focused control, CLICK 3 is the only event.
         f.set(F::Ok, "ENABLED", false);
         f.set(F::Cancel, "DEFAULT", true);
         f.set(F::Cancel, "VISIBLE", false);
       },
       F::Count, {kEnter}, {"CLICK 3"}},
      {"without DEFAULT the form gets Enter", [](F& f) { f.set(F::Ok, "DEFAULT", false); }, F::Count, {kEnter},
       {"KEYDOWN 0 13 0", "KEYPRESS 0 13", "KEYUP 0 13 0"}},
      {"an extended key has code 0 and no KEYPRESS", nullptr, F::Ok, {shift(kF1)},
       {"KEYDOWN 2 0 1", "KEYUP 2 0 1", "KEYDOWN 0 0 1", "KEYUP 0 0 1"}},
      {"a key for a control of another form goes to the target form only",
       [](F& f) {
         // Leaves the focus in Text2 of Form2 while Form1 is shown last and so is the target. The
         // key must reach object 0 only, with no event for Text2.
         ASSERT_TRUE(f.forms.show_form(F::Form2, false));
         f.focus_on(F::Text2);
         ASSERT_TRUE(f.forms.show_form(F::Form1, false));
       },
       F::Count, {{"q"}}, {"KEYDOWN 0 113 0", "KEYPRESS 0 113", "KEYUP 0 113 0"}},
  });
}

// A matched access key queues at most a CLICK, no key events. An unmatched one goes on as an
// ordinary key: with Ok disabled, Alt+o types "o" into Text1. Letter case doesn't matter, as Alt+n
// finds "&Name".
TEST(Keyboard, AccessKeysWithAlt) {
  const auto value = [](std::int32_t v) { return PropertyValue(v); };
  run_cases({
      {"Alt+h presses the check box", nullptr, F::Count, {alt({"h"})}, {"CLICK 4"}, {{F::Check, "VALUE", value(1)}}},
      {"Alt+O presses OK", nullptr, F::Text1, {alt({"O"})}, {"CLICK 2"}},
      {"Alt+2 selects the option button", nullptr, F::Count, {alt({"2"})}, {"CLICK 6"},
       {{F::Opt2, "VALUE", value(-1)}}},
      {"a disabled match is passed over", [](F& f) { f.set(F::Ok, "ENABLED", false); }, F::Text1, {alt({"o"})},
       {"KEYDOWN 1 111 4", "CHANGE 1", "KEYPRESS 1 111", "KEYUP 1 111 4"}, {{F::Text1, "TEXT", std::string("o")}}},
      {"a label or a frame takes the key and nothing happens", nullptr, F::Text1, {alt({"n"}), alt({"g"})}, {}},
      {"a menu item is no access key outside its menu", nullptr, F::Count, {alt({"s"})},
       {"KEYDOWN 0 115 4", "KEYPRESS 0 115", "KEYUP 0 115 4"}},
  });
  InputForms f;
  // Cleared first, because a label's access key queues no event and moves no focus; this flag is
  // what shows that the key was taken.
  f.forms.changed = false;
  f.keys({alt({"N"})});
  EXPECT_TRUE(f.forms.changed);
  EXPECT_TRUE(f.forms.focus.is_none());
  // Only the top menu is on the stack; its items are not opened along with it.
  f.keys({alt({"f"})});
  EXPECT_EQ(f.forms.menu_stack, (std::vector<ObjRef>{plain(F::FileMenu)}));
}

// Object 7 is List1 with three items, 8 is Combo1. Four Downs from -1 give 0, 1, 2, 2, each with a
// CLICK. While the drop-down is open, the first Esc only closes it; the second presses CANCEL and
// adds CLICK 3. Closing queues no event of its own.
TEST(Keyboard, ListAndComboBoxes) {
  const auto value = [](std::int32_t v) { return PropertyValue(v); };
  const auto text = [](const char* t) { return PropertyValue(std::string(t)); };
  run_cases({
      {"Up from -1 selects item 0", nullptr, F::List1, {kUp},
       {"KEYDOWN 7 0 0", "CLICK 7", "KEYUP 7 0 0"}, {{F::List1, "LISTINDEX", value(0)}}},
      {"Down stops on the last item and still clicks", nullptr, F::List1, {kDown, kDown, kDown, kDown},
       {"KEYDOWN 7 0 0", "CLICK 7", "KEYUP 7 0 0", "KEYDOWN 7 0 0", "CLICK 7", "KEYUP 7 0 0", "KEYDOWN 7 0 0",
        "CLICK 7", "KEYUP 7 0 0", "KEYDOWN 7 0 0", "CLICK 7", "KEYUP 7 0 0"},
       {{F::List1, "LISTINDEX", value(2)}}},
      {"a list without items takes Up silently", [](F& f) { f.forms.list_items.clear(); }, F::List1, {kUp},
       {"KEYDOWN 7 0 0", "KEYUP 7 0 0"}, {{F::List1, "LISTINDEX", value(-1)}}},
      {"a list box does not take letters", nullptr, F::List1, {{"b"}},
       {"KEYDOWN 7 98 0", "KEYPRESS 7 98", "KEYUP 7 98 0", "KEYDOWN 0 98 0", "KEYPRESS 0 98", "KEYUP 0 98 0"}},
      {"an editable combo box types and selects", nullptr, F::Combo1, {{"z"}, kDown},
       {"KEYDOWN 8 122 0", "CHANGE 8", "KEYPRESS 8 122", "KEYUP 8 122 0", "KEYDOWN 8 0 0", "CLICK 8", "KEYUP 8 0 0"},
       {{F::Combo1, "TEXT", text("z")}, {F::Combo1, "LISTINDEX", value(0)}}},
      {"a STYLE 2 combo box takes no typing", [](F& f) { f.set(F::Combo1, "STYLE", std::int32_t{2}); }, F::Combo1,
       {{"z"}}, {"KEYDOWN 8 122 0", "KEYPRESS 8 122", "KEYUP 8 122 0", "KEYDOWN 0 122 0", "KEYPRESS 0 122",
                 "KEYUP 0 122 0"}, {{F::Combo1, "TEXT", text("")}}},
      {"Alt+Down opens and closes the drop-down", nullptr, F::Combo1, {alt(kDown), alt(kDown)},
       {"KEYDOWN 8 0 4", "DROPDOWN 8", "KEYUP 8 0 4", "KEYDOWN 8 0 4", "KEYUP 8 0 4"}},
      {"Esc and Enter close the drop-down, not CANCEL or DEFAULT", nullptr, F::Combo1,
       {alt(kDown), kEsc, kEsc, alt(kDown), kEnter},
       {"KEYDOWN 8 0 4", "DROPDOWN 8", "KEYUP 8 0 4", "KEYDOWN 8 27 0", "KEYPRESS 8 27", "KEYUP 8 27 0",
        "KEYDOWN 8 27 0", "KEYPRESS 8 27", "KEYUP 8 27 0", "CLICK 3", "KEYDOWN 8 0 4", "DROPDOWN 8", "KEYUP 8 0 4",
        "KEYDOWN 8 13 0", "KEYPRESS 8 13", "KEYUP 8 13 0"}},
      {"Alt+Down on a list box is a Down", nullptr, F::List1, {alt(kDown)},
       {"KEYDOWN 7 0 4", "CLICK 7", "KEYUP 7 0 4"}, {{F::List1, "LISTINDEX", value(0)}}},
  });
  // Done outside the table because open_drop_down is state of the forms, not a property the rows
  // can compare.
  InputForms f;
  f.focus_on(F::Combo1);
  f.keys({alt(kDown)});
  EXPECT_EQ(f.forms.open_drop_down, plain(F::Combo1));
  f.keys({kTab});  // a focus move closes it
  EXPECT_TRUE(f.forms.open_drop_down.is_none());
}

// Directory, drive and file lists take Up and Down as a list box does: LISTINDEX moves, CLICK
// follows, and neither CHANGE nor a new PATH, FILENAME or DRIVE; other keys reach the form too.
TEST(Keyboard, FileDirectoryAndDriveLists) {
  using L = ListForms;
  // The events of one arrow taken by the list.
  const auto arrow = [](std::uint16_t list, int times = 1) {
    const std::string n = std::to_string(list);
    Events out;
    // Arrows are extended keys, so the code is 0 and there is no KEYPRESS. A press at the end of
    // the list gives the same three events as one that moves, so four Downs on three files expect
    // twelve events.
    for (int i = 0; i < times; ++i) out.insert(out.end(), {"KEYDOWN " + n + " 0 0", "CLICK " + n, "KEYUP " + n + " 0 0"});
    return out;
  };
  // Separate from KeyCase because these rows run on ListForms, and each ends with the same checks
  // on PATH, FILENAME and DRIVE.
  struct Case {
    const char* name;
    std::uint16_t list;
    std::vector<Key> keys;
    Events events;
    // LISTINDEX of the focused list at the end; -1 means nothing is selected. Down, Down, Up on
    // the two directories goes 0, 1, 0.
    std::int32_t list_index;
  };
  const Case cases[] = {
      {"Down from -1 selects the first file", L::Files, {kDown}, arrow(L::Files), 0},
      {"Down stops on the last file and still clicks", L::Files, {kDown, kDown, kDown, kDown}, arrow(L::Files, 4), 2},
      {"Up walks a directory list back", L::Dirs, {kDown, kDown, kUp}, arrow(L::Dirs, 3), 0},
      {"the drive list's one item", L::Drive, {kDown, kDown}, arrow(L::Drive, 2), 0},
      {"a letter is no list key",
       L::Files,
       {{"b"}},
       {"KEYDOWN 4 98 0", "KEYPRESS 4 98", "KEYUP 4 98 0", "KEYDOWN 0 98 0", "KEYPRESS 0 98", "KEYUP 0 98 0"},
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListForms f;
    // A name that none of the three files has, so copying the selected item into FILENAME would
    // show up.
    f.set(L::Files, "FILENAME", std::string("keep"));
    EXPECT_TRUE(f.forms.set_focus(plain(c.list)));
    take_events(f.forms);
    for (const Key& k : c.keys) f.forms.handle_key(k.text, k.modifiers);
    EXPECT_EQ(take_events(f.forms), c.events);
    EXPECT_EQ(f.get(c.list, "LISTINDEX"), PropertyValue(c.list_index));
    // Checked for every row, whichever list has the focus, so a move in one list that changed
    // another would be caught too.
    EXPECT_EQ(f.get(L::Dirs, "PATH"), PropertyValue(f.dir.path().string()));
    EXPECT_EQ(f.get(L::Files, "PATH"), PropertyValue(f.dir.path().string()));
    EXPECT_EQ(f.get(L::Files, "FILENAME"), PropertyValue(std::string("keep")));
    EXPECT_EQ(f.get(L::Drive, "DRIVE"), PropertyValue(std::string("c:")));
  }
}

// Object 9 is HBar, 10 is Spin. With SMALLCHANGE 5 the bar goes from 0 to 5, 10, 5, 0, and the
// fifth key leaves it at 0 yet still queues CHANGE. The spin control adds CUSTOM after CHANGE,
// with 1 for a step up and 2 for a step down.
TEST(Keyboard, ScrollBarsAndTheSpinControl) {
  const auto value = [](std::int32_t v) { return PropertyValue(v); };
  run_cases({
      {"Right and Down add SMALLCHANGE, Up and Left take it", [](F& f) { f.set(F::HBar, "SMALLCHANGE", std::int32_t{5}); },
       F::HBar, {kRight, kDown, kUp, kLeft, kLeft},
       {"KEYDOWN 9 0 0", "CHANGE 9", "KEYUP 9 0 0", "KEYDOWN 9 0 0", "CHANGE 9", "KEYUP 9 0 0", "KEYDOWN 9 0 0",
        "CHANGE 9", "KEYUP 9 0 0", "KEYDOWN 9 0 0", "CHANGE 9", "KEYUP 9 0 0", "KEYDOWN 9 0 0", "CHANGE 9",
        "KEYUP 9 0 0"},
       {{F::HBar, "VALUE", value(0)}}},
      {"at MAX the value stays and CHANGE still comes", [](F& f) { f.set(F::HBar, "VALUE", std::int32_t{32767}); },
       F::HBar, {kRight}, {"KEYDOWN 9 0 0", "CHANGE 9", "KEYUP 9 0 0"}, {{F::HBar, "VALUE", value(32767)}}},
      {"MIN above MAX keeps VALUE",
       [](F& f) {
         // A reversed range, 10 to 5, with VALUE inside it. Neither arrow moves VALUE or queues
         // CHANGE, but the bar still takes the keys, so the form gets no copy of them.
         f.set(F::HBar, "MIN", std::int32_t{10});
         f.set(F::HBar, "MAX", std::int32_t{5});
         f.set(F::HBar, "VALUE", std::int32_t{7});
       },
       F::HBar, {kRight, kLeft}, {"KEYDOWN 9 0 0", "KEYUP 9 0 0", "KEYDOWN 9 0 0", "KEYUP 9 0 0"},
       {{F::HBar, "VALUE", value(7)}}},
      {"a spin control at MAX wraps to MIN on Up",
       [](F& f) {
         // Up from 3 wraps to MIN, then Down from MIN wraps back to 3, so the final value checks
         // both ends. A scroll bar stops at its ends instead.
         f.set(F::Spin, "MAX", std::int32_t{3});
         f.set(F::Spin, "VALUE", std::int32_t{3});
       },
       F::Spin, {kUp, kDown}, {"KEYDOWN 10 0 0", "CHANGE 10", "CUSTOM 10 1", "KEYUP 10 0 0", "KEYDOWN 10 0 0",
                               "CHANGE 10", "CUSTOM 10 2", "KEYUP 10 0 0"},
       {{F::Spin, "VALUE", value(3)}}},
      {"a STYLE 0 spin control leaves Left and Right to the form", nullptr, F::Spin, {kRight},
       {"KEYDOWN 10 0 0", "KEYUP 10 0 0", "KEYDOWN 0 0 0", "KEYUP 0 0 0"}, {{F::Spin, "VALUE", value(0)}}},
      {"a STYLE 1 spin control steps on Right and Left", [](F& f) { f.set(F::Spin, "STYLE", std::int32_t{1}); }, F::Spin,
       {kRight, kRight, kLeft, kUp},
       {"KEYDOWN 10 0 0", "CHANGE 10", "CUSTOM 10 1", "KEYUP 10 0 0", "KEYDOWN 10 0 0", "CHANGE 10", "CUSTOM 10 1",
        "KEYUP 10 0 0", "KEYDOWN 10 0 0", "CHANGE 10", "CUSTOM 10 2", "KEYUP 10 0 0", "KEYDOWN 10 0 0", "KEYUP 10 0 0",
        "KEYDOWN 0 0 0", "KEYUP 0 0 0"},
       {{F::Spin, "VALUE", value(1)}}},
  });
}

}  // namespace
}  // namespace kqui
