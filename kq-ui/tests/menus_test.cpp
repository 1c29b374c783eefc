// Menus: opening a title with Alt, walking the drop-downs by access keys, Esc, the keys an open
// menu swallows, key names and SHORTCUT matching.
#include <gtest/gtest.h>

#include "kq-ui/tests/input_fixture.h"

namespace kqui {
namespace {

using namespace testing;
using F = InputForms;
using Stack = std::vector<ObjRef>;

TEST(MenuKeys, AltOpensATitleAndAccessKeysWalkItsItems) {
  InputForms f;
  f.focus_on(F::Text1);
  // Each step: the key, the menu stack after it and the events it queued.
  const std::vector<std::tuple<Key, Stack, Events>> steps = {
      {alt({"f"}), {plain(F::FileMenu)}, {}},
      {kTab, {plain(F::FileMenu)}, {}},  // Tab, Enter, arrows and letters without an item do nothing
      {kEnter, {plain(F::FileMenu)}, {}},
      {kDown, {plain(F::FileMenu)}, {}},
      {{"z"}, {plain(F::FileMenu)}, {}},
      {{""}, {plain(F::FileMenu)}, {}},
      {{"r"}, {plain(F::FileMenu), plain(F::RecentItem)}, {}},  // an item with items opens a level
      {kEsc, {plain(F::FileMenu)}, {}},                         // Esc closes one level
      {{"O"}, {}, {"CLICK 14"}},                                // choosing closes every level
      {alt({"F"}), {plain(F::FileMenu)}, {}},
      {{"r"}, {plain(F::FileMenu), plain(F::RecentItem)}, {}},
      {{"1"}, {}, {"CLICK 17"}},
      {alt({"e"}), {plain(F::EditMenu)}, {}},  // a title without items opens too
      {{"o"}, {plain(F::EditMenu)}, {}},
      {kEsc, {}, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [key, stack, events] = steps[i];
    f.forms.changed = false;
    f.keys({key});
    EXPECT_EQ(f.forms.menu_stack, stack) << "step " << i;
    EXPECT_EQ(take_events(f.forms), events) << "step " << i;
  }
  EXPECT_EQ(f.forms.focus, plain(F::Text1));
  EXPECT_EQ(f.get(F::Text1, "TEXT"), PropertyValue(std::string()));
}

TEST(MenuKeys, DisabledHiddenAndDuplicateItems) {
  InputForms f;
  f.set(F::OpenItem, "ENABLED", false);
  f.set(F::SaveItem, "CAPTION", std::string("&Recent saves"));  // the same access key as RecentItem
  f.keys({alt({"f"}), {"o"}});
  EXPECT_EQ(f.forms.menu_stack, (Stack{plain(F::FileMenu)}));  // disabled: nothing, the menu stays open
  EXPECT_TRUE(f.forms.events.empty());
  f.keys({{"r"}});
  EXPECT_EQ(take_events(f.forms), (Events{"CLICK 15"}));  // the first in object order wins
  f.set(F::SaveItem, "VISIBLE", false);
  f.keys({alt({"f"}), {"r"}});
  EXPECT_EQ(f.forms.menu_stack, (Stack{plain(F::FileMenu), plain(F::RecentItem)}));

  // A disabled or hidden title does not open.
  InputForms g;
  g.set(F::FileMenu, "ENABLED", false);
  g.keys({alt({"f"})});
  EXPECT_TRUE(g.forms.menu_stack.empty());
  g.set(F::EditMenu, "VISIBLE", false);
  g.keys({alt({"e"})});
  EXPECT_TRUE(g.forms.menu_stack.empty());
}

TEST(MenuKeys, KeyNames) {
  const std::vector<std::tuple<Key, std::optional<std::string>>> cases = {
      {{"s", kqruntime::kModCtrl}, "CTRL+S"},
      {{"x", kqruntime::kModCtrl | kqruntime::kModAlt | kqruntime::kModShift}, "CTRL+ALT+SHIFT+X"},
      {{"\xc3\x9f"}, "SS"},  // full upper-casing
      {kF1, "F1"},
      {extended(68), "F10"},
      {{std::string("\0\xc2\x85", 3)}, "F11"},
      {shift({std::string("\0\xc2\x86", 3)}), "SHIFT+F12"},
      {kUp, std::nullopt},
      {{std::string(1, '\0')}, std::string(1, '\0')},
      {{""}, ""},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(key_name(key.text, key.modifiers), name) << key.text;
}

TEST(MenuKeys, ShortcutsFireWithoutOpeningAMenu) {
  InputForms f;
  f.set(F::OpenItem, "SHORTCUT", std::string("f5"));
  f.set(F::Recent1, "SHORTCUT", std::string("Shift+F1"));
  f.set(F::EditMenu, "SHORTCUT", std::string("Alt+Ctrl+X"));  // stored raw: assignment refuses it on a title
  f.focus_on(F::Text1);
  // Each case: the key and the events it queues.
  const std::vector<std::pair<Key, Events>> cases = {
      {ctrl({"s"}), {"CLICK 15"}},
      {ctrl({"S"}), {"CLICK 15"}},
      {kF5, {"CLICK 14"}},
      {shift(kF1), {"CLICK 17"}},
      {kF1, {"KEYDOWN 1 0 0", "KEYUP 1 0 0", "KEYDOWN 0 0 0", "KEYUP 0 0 0"}},
      {ctrl(alt({"x"})), {"KEYDOWN 1 120 6", "CHANGE 1", "KEYPRESS 1 120", "KEYUP 1 120 6"}},
  };
  for (const auto& [key, events] : cases) {
    f.keys({key});
    EXPECT_EQ(take_events(f.forms), events) << key.text << " " << int(key.modifiers);
    EXPECT_TRUE(f.forms.menu_stack.empty());
  }
  // The item's own ENABLED and VISIBLE count, not its title's.
  f.set(F::FileMenu, "ENABLED", false);
  f.set(F::FileMenu, "VISIBLE", false);
  f.keys({ctrl({"s"})});
  EXPECT_EQ(take_events(f.forms), (Events{"CLICK 15"}));
  f.set(F::SaveItem, "ENABLED", false);
  f.keys({ctrl({"s"})});
  EXPECT_EQ(take_events(f.forms).front(), "KEYDOWN 1 115 2");
}

TEST(MenuKeys, AnOpenMenuSwallowsKeysEvenWhenItsFormIsHidden) {
  InputForms f;
  ASSERT_TRUE(f.forms.show_form(F::Form2, false));
  ASSERT_TRUE(f.forms.show_form(F::Form1, false));
  f.keys({alt({"f"})});
  ASSERT_TRUE(f.forms.hide_form(F::Form1));
  take_events(f.forms);
  f.keys({{"x"}, ctrl({"q"}), kTab});
  EXPECT_TRUE(f.forms.events.empty());
  f.keys({kEsc, {"x"}});
  EXPECT_TRUE(f.forms.menu_stack.empty());
  EXPECT_EQ(take_events(f.forms), (Events{"KEYDOWN 19 120 0", "KEYPRESS 19 120", "KEYUP 19 120 0"}));
}

TEST(MenuKeys, AssignmentRules) {
  InputForms f;
  const auto code_of = [&](std::uint16_t o, const char* name, PropertyValue v) {
    return code(assign(f.forms, plain(o), name, std::move(v)));
  };
  EXPECT_EQ(code_of(F::FileMenu, "SHORTCUT", std::string("Ctrl+Q")), 5);
  EXPECT_EQ(code_of(F::FileMenu, "SHORTCUT", std::string()), 0);
  EXPECT_EQ(code_of(F::OpenItem, "CHECKED", true), 0);
  EXPECT_EQ(code_of(F::OpenItem, "SEPARATOR", true), 5);
  EXPECT_EQ(f.get(F::OpenItem, "SEPARATOR"), PropertyValue(false));
}

}  // namespace
}  // namespace kqui
