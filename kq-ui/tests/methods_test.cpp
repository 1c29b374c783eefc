// Control methods and list items.
#include <gtest/gtest.h>

#include "kq-ui/tests/forms_fixture.h"

namespace kqui {
namespace {

using namespace testing;
using Items = std::vector<std::string>;

// Fixture with one form and six controls on it. The form starts neither loaded nor shown, so tests
// that need it visible must show it first.
class Methods : public ::testing::Test {
 protected:
  // The values are indexes into the list given to the constructor, so both must keep the same
  // order. Count is one past the last object and serves as a bad index.
  enum : std::uint16_t { F, List1, Combo, Text1, Pic, Cmd, Label1, Count };

  Methods()
      : forms({def("Form1", K::Form), def("List1", K::ItemList, F), def("Combo1", K::ComboBox, F),
               def("Text1", K::TextField, F), def("Pic", K::PictureBox, F), def("Cmd", K::CommandButton, F),
               def("Label1", K::Label, F)},
              80, 25) {}

  // Reduces the result to its error code, with 0 for success; a value the method returns is
  // dropped.
  std::uint16_t call(std::uint16_t object, std::string_view name, std::vector<PropertyValue> args = {}) {
    auto r = forms.call_method(plain(object), name, std::move(args));
    return r ? 0 : r.error().code;
  }
  // For methods that return an integer. A failure or a missing value is reported and yields -99,
  // which no caller expects, so the test goes on.
  std::int32_t call_fn(std::uint16_t object, std::string_view name, std::vector<PropertyValue> args) {
    auto r = forms.call_method(plain(object), name, std::move(args));
    EXPECT_TRUE(r && r->has_value()) << name;
    return r && r->has_value() ? std::get<std::int32_t>(**r) : -99;
  }
  // An object without a list gives an empty result here, the same as an empty list; a test that
  // must tell them apart asks items_of itself.
  Items items(std::uint16_t object) {
    const auto* i = forms.items_of(plain(object));
    return i ? *i : Items{};
  }
  PropertyValue list_index(std::uint16_t object) { return stored(forms, plain(object), "LISTINDEX"); }

  FormsState forms;
};

TEST_F(Methods, AddItemAtAnIndexOrAtTheEnd) {
  EXPECT_EQ(call(List1, "ADDITEM", {std::string("b")}), 0);
  EXPECT_EQ(call(List1, "ADDITEM", {std::string("a")}), 0);
  EXPECT_EQ(call(List1, "ADDITEM", {std::string("c"), std::int32_t{0}}), 0);
  EXPECT_EQ(items(List1), (Items{"c", "b", "a"}));
  // With three items the valid indexes are 0 to 3: 5 and -1 are refused, while 3, the size,
  // appends.
  EXPECT_EQ(call(List1, "ADDITEM", {std::string("x"), std::int32_t{5}}), 5);
  EXPECT_EQ(call(List1, "ADDITEM", {std::string("x"), std::int32_t{-1}}), 5);
  EXPECT_EQ(call(List1, "ADDITEM", {std::string("end"), std::int32_t{3}}), 0);
  EXPECT_EQ(call(List1, "ADDITEM", {std::int32_t{7}, std::string("ignored")}), 0);  // a text index: appended
  EXPECT_EQ(items(List1), (Items{"c", "b", "a", "end", "7"}));
  EXPECT_EQ(call(Text1, "ADDITEM", {std::string("x")}), 421);
  // A failed ADDITEM on a list that never had items leaves it without one.
  EXPECT_EQ(call(Combo, "ADDITEM", {std::string("x"), std::int32_t{1}}), 5);
  // Checks the pointer, because items() would return an empty list in either case.
  EXPECT_EQ(forms.items_of(plain(Combo)), nullptr);
}

TEST_F(Methods, SortedListsKeepTheUpperCaseStableOrder) {
  ASSERT_TRUE(assign(forms, plain(Combo), "SORTED", true));
  for (const char* s : {"b", "A"}) ASSERT_EQ(call(Combo, "ADDITEM", {std::string(s)}), 0);
  EXPECT_EQ(items(Combo), (Items{"A", "b"}));
  ASSERT_EQ(call(Combo, "ADDITEM", {std::string("a")}), 0);                    // after the equal A
  ASSERT_EQ(call(Combo, "ADDITEM", {std::string("B"), std::int32_t{0}}), 0);   // the index is ignored
  // Items compare by their upper-cased text, so this one equals the next and keeps its place
  // before it. The last, STRASSE0, extends that key and sorts after both.
  ASSERT_EQ(call(Combo, "ADDITEM", {std::string("straße")}), 0);              // STRASSE
  ASSERT_EQ(call(Combo, "ADDITEM", {std::string("STRASSE")}), 0);
  ASSERT_EQ(call(Combo, "ADDITEM", {std::string("strasse0")}), 0);
  EXPECT_EQ(items(Combo), (Items{"A", "a", "b", "B", "straße", "STRASSE", "strasse0"}));
}

TEST_F(Methods, ListIndexStaysOnItsItem) {
  for (const char* s : {"a", "b", "c"}) ASSERT_EQ(call(List1, "ADDITEM", {std::string(s)}), 0);
  // Selects b. Inserting z before it moves the index from 1 to 2, removing z brings it back to 1,
  // and removing b itself leaves -1 instead of selecting c.
  ASSERT_TRUE(assign(forms, plain(List1), "LISTINDEX", std::int32_t{1}));
  ASSERT_EQ(call(List1, "ADDITEM", {std::string("z"), std::int32_t{0}}), 0);
  EXPECT_EQ(list_index(List1), PropertyValue(std::int32_t{2}));
  ASSERT_EQ(call(List1, "REMOVEITEM", {std::int32_t{0}}), 0);
  EXPECT_EQ(list_index(List1), PropertyValue(std::int32_t{1}));
  ASSERT_EQ(call(List1, "REMOVEITEM", {std::int32_t{1}}), 0);
  EXPECT_EQ(list_index(List1), PropertyValue(std::int32_t{-1}));
  EXPECT_EQ(items(List1), (Items{"a", "c"}));
  EXPECT_EQ(call(List1, "REMOVEITEM", {std::int32_t{5}}), 5);
  // A text index is a type error here and is not converted, unlike in ADDITEM, where it is
  // ignored.
  EXPECT_EQ(call(List1, "REMOVEITEM", {std::string("0")}), 13);
  EXPECT_EQ(call(List1, "REMOVEITEM"), 13);
  EXPECT_EQ(call(Combo, "REMOVEITEM", {std::int32_t{0}}), 5);  // never received an item
  EXPECT_TRUE(forms.events.empty());  // no CLICK, no CHANGE
}

TEST_F(Methods, PrintClsAndTextMeasures) {
  // The arguments are joined by single spaces into one line; a call without arguments adds an
  // empty line.
  EXPECT_EQ(call(Pic, "PRINT", {std::int32_t{1}, std::string("a"), std::int32_t{-1}}), 0);
  EXPECT_EQ(call(Pic, "PRINT", {1.5f}), 0);
  EXPECT_EQ(call(Pic, "PRINT"), 0);
  EXPECT_EQ(forms.printed_text.at(plain(Pic)), (Items{"1 a -1", "1.5", ""}));
  EXPECT_EQ(call(Pic, "CLS"), 0);
  EXPECT_EQ(forms.printed_text.count(plain(Pic)), 0u);

  // Width is the longest line in characters, not bytes: ä€ takes five bytes in UTF-8 but measures
  // 2. Height counts lines, at least 1, and a line break at the end opens no further line.
  const std::pair<std::string, std::pair<int, int>> measures[] = {
      {"ab\r\ncde", {3, 2}}, {"", {0, 1}}, {"line\n", {4, 1}}, {"ä€\n\nx", {2, 3}}};
  for (const auto& [text, wh] : measures) {
    EXPECT_EQ(call_fn(F, "TEXTWIDTH", {text}), wh.first) << text;
    EXPECT_EQ(call_fn(F, "TEXTHEIGHT", {text}), wh.second) << text;
  }
  EXPECT_EQ(call_fn(Pic, "TEXTWIDTH", {}), 0);
  // A number is measured as its text, here the four characters of -120.
  EXPECT_EQ(call_fn(Pic, "TEXTWIDTH", {std::int32_t{-120}}), 4);
}

TEST_F(Methods, MoveAssignsInOrderAndKeepsWhatWasDone) {
  ASSERT_EQ(call(Text1, "MOVE", {std::int32_t{5}, std::int32_t{3}}), 0);
  EXPECT_EQ(stored(forms, plain(Text1), "LEFT"), PropertyValue(std::int32_t{5}));
  EXPECT_EQ(stored(forms, plain(Text1), "TOP"), PropertyValue(std::int32_t{3}));
  EXPECT_EQ(stored(forms, plain(Text1), "WIDTH"), PropertyValue(std::int32_t{1}));
  EXPECT_EQ(call(Text1, "MOVE", {std::int32_t{300}}), 5);
  EXPECT_EQ(stored(forms, plain(Text1), "LEFT"), PropertyValue(std::int32_t{5}));
  // LEFT and TOP are assigned before the width of 500 is refused, and they are not rolled back.
  EXPECT_EQ(call(Text1, "MOVE", {std::int32_t{1}, std::int32_t{2}, std::int32_t{500}}), 5);
  EXPECT_EQ(stored(forms, plain(Text1), "LEFT"), PropertyValue(std::int32_t{1}));
  EXPECT_EQ(stored(forms, plain(Text1), "TOP"), PropertyValue(std::int32_t{2}));
  EXPECT_EQ(call(Text1, "MOVE", {std::string("1")}), 13);
  // A form's changed size queues RESIZE, as an assignment does.
  take_events(forms);
  // WIDTH and HEIGHT are assigned one after the other, so each change queues its own RESIZE.
  ASSERT_EQ(call(F, "MOVE", {std::int32_t{0}, std::int32_t{0}, std::int32_t{40}, std::int32_t{10}}), 0);
  EXPECT_EQ(take_events(forms), (Events{"LOAD 0", "RESIZE 0", "RESIZE 0"}));  // the call loaded the form
}

TEST_F(Methods, DragRefreshSetFocusAndUnknownNames) {
  EXPECT_EQ(call(Cmd, "DRAG", {std::int32_t{3}}), 5);
  EXPECT_EQ(call(Cmd, "DRAG"), 13);
  EXPECT_EQ(call(Cmd, "DRAG", {std::int32_t{1}}), 0);
  EXPECT_EQ(forms.drag_source, plain(Cmd));
  // Set by hand, since no mouse move has chosen a target. DRAG 2 then drops on Label1, object 6,
  // and clears both source and target.
  forms.drag_target = plain(Label1);
  EXPECT_EQ(call(Cmd, "DRAG", {std::int32_t{2}}), 0);
  EXPECT_EQ(take_events(forms), (Events{"DRAGDROP 6  0 0"}));
  EXPECT_TRUE(forms.drag_source.is_none());
  EXPECT_TRUE(forms.drag_target.is_none());

  take_events(forms);
  // Reset first, so that the flag seen below can come only from REFRESH. For a control it queues
  // no event, while a form gets a PAINT.
  forms.changed = false;
  EXPECT_EQ(call(Cmd, "REFRESH"), 0);
  EXPECT_TRUE(forms.changed);
  EXPECT_TRUE(forms.events.empty());
  EXPECT_EQ(call(F, "REFRESH"), 0);
  EXPECT_EQ(take_events(forms), (Events{"LOAD 0", "PAINT 0"}));  // the call loaded the form

  EXPECT_EQ(call(Cmd, "SETFOCUS"), 5);  // its form is not shown
  ASSERT_TRUE(forms.show_form(F, false));
  take_events(forms);
  EXPECT_EQ(call(Cmd, "SETFOCUS"), 0);
  EXPECT_EQ(take_events(forms), (Events{"GOTFOCUS 5"}));
  // PRINTFORM fails with the same code as a name that does not exist.
  EXPECT_EQ(call(Cmd, "PRINTFORM"), 73);
  EXPECT_EQ(call(Cmd, "NOSUCHMETHOD"), 73);
  EXPECT_EQ(forms.call_method(plain(Count), "CLS", {}).error().code, 420);
}

}  // namespace
}  // namespace kqui
