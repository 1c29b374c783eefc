// Checked assignments and computed reads: one table per property type, then the special rules.
#include <gtest/gtest.h>

#include <cmath>

#include "kq-ui/tests/forms_fixture.h"

namespace kqui {
namespace {

using namespace testing;

// Each test gets a fresh FormsState with two forms, one control of the kinds under test, a menu
// title with an item, and the screen object. Tests write through assign, look at results with
// get_property or stored, and take the queued events as text that names objects by number.
class Properties : public ::testing::Test {
 protected:
  // The enumerators are the positions of the definitions in the constructor below, so both lists
  // must keep the same order. They also appear in the expected events: "CHANGE 5" is HBar and
  // "LOAD 16" is G. Count comes out as 17, the first number with no object.
  enum : std::uint16_t {
    F, Text1, List1, Combo, Label1, HBar, Spin, Cmd, Frame1, OptA, OptB, OptC, Tick, Title, Item, Screen, G, Count
  };

  Properties()
      : forms({def("Form1", K::Form), def("Text1", K::TextField, F), def("List1", K::ItemList, F),
               def("Combo1", K::ComboBox, F), def("Label1", K::Label, F), def("HBar", K::HorizontalScrollBar, F),
               def("Spin1", K::SpinControl, F), def("Cmd", K::CommandButton, F), def("Frame1", K::Frame, F),
               def("OptA", K::OptionButton, Frame1, true), def("OptB", K::OptionButton, Frame1),
               def("OptC", K::OptionButton, F), def("Tick", K::Timer, F), def("mnuFile", K::Menu, F),
               def("mnuOpen", K::Menu, Title), def("Screen", K::ScreenObject), def("Form2", K::Form)},
              80, 25) {}

  FormsState forms;
};

struct Assignment {
  std::uint16_t object;
  const char* property;
  PropertyValue value;
  std::uint16_t error;  // 0: stored and read back
};

// Assigns, compares the error code, and reads back only when success was expected. The ASSERT
// leaves just this function, so a failing row does not stop the loop in the calling test.
void check(FormsState& forms, const Assignment& a) {
  const ObjRef ref = plain(a.object);
  EXPECT_EQ(code(assign(forms, ref, a.property, a.value)), a.error) << a.property;
  if (a.error != 0) return;
  // The property's number is looked up by the object's kind as well as by name, so a row must name
  // a property that its object's kind has.
  auto got = forms.get_property(ref, prop(forms.objects[a.object].kind, a.property));
  ASSERT_TRUE(got) << a.property;
  EXPECT_EQ(*got, a.value) << a.property;
}

// Error 13 stands for a value of the wrong type, 5 for a number out of range and 383 for a
// property that cannot be assigned. Limits are tried on both sides, such as 254 and 255 for WIDTH,
// or 65535 and 65536 for the spin control's INTERVAL.
TEST_F(Properties, Integers) {
  const Assignment cases[] = {
      {F, "WIDTH", std::int32_t{254}, 0},     {F, "WIDTH", std::int32_t{255}, 5},
      {F, "WIDTH", std::int32_t{0}, 5},       {F, "WIDTH", std::string("4"), 13},
      {F, "WIDTH", 1.0f, 13},                 {F, "WIDTH", true, 13},
      {F, "BACKCOLOR", std::int32_t{15}, 0},  {F, "BACKCOLOR", std::int32_t{-1}, 5},
      {F, "CURRENTX", std::int32_t{-70000}, 0},  // no limits
      {F, "SCALEWIDTH", std::int32_t{3}, 383}, {List1, "LISTCOUNT", std::int32_t{0}, 383},
      {Spin, "WIDTH", std::int32_t{3}, 383},   {Spin, "INTERVAL", std::int32_t{65535}, 0},
      {Spin, "INTERVAL", std::int32_t{65536}, 5}, {Tick, "INTERVAL", std::int32_t{-1}, 5},
  };
  for (const Assignment& a : cases) check(forms, a);
  // A failed assignment stored nothing.
  EXPECT_EQ(stored(forms, plain(F), "WIDTH"), PropertyValue(std::int32_t{254}));
}

// No conversion takes place between types: a boolean property refuses the integer 1, and a text
// property refuses a number. PARENT is refused with 383 although the value is a reference, and
// CONTROLPANEL takes a whole list of 18 numbers but not a single one.
TEST_F(Properties, BooleansTextsAndReferences) {
  const Assignment cases[] = {
      {Text1, "ENABLED", false, 0},
      {Text1, "ENABLED", std::int32_t{1}, 13},
      {Text1, "TAG", std::string("Grüße"), 0},
      {Text1, "TAG", std::int32_t{1}, 13},
      {Text1, "PARENT", plain(G), 383},
      {Screen, "CONTROLPANEL", std::vector<std::int32_t>(18, 1), 0},
      {Screen, "CONTROLPANEL", std::int32_t{1}, 13},
  };
  for (const Assignment& a : cases) check(forms, a);
}

TEST_F(Properties, ComputedReads) {
  // Reads through get_property, which computes values where needed. A failed read is reported here
  // and yields a default value, so that the failed result is not dereferenced.
  const auto read = [&](std::uint16_t object, std::string_view name) {
    auto v = forms.get_property(plain(object), prop(forms.objects[object].kind, name));
    EXPECT_TRUE(v) << name;
    return v ? *v : PropertyValue();
  };
  ASSERT_TRUE(assign(forms, plain(F), "WIDTH", std::int32_t{40}));
  // The inner size is the outer size less two border cells: 40 - 2 = 38. The result is not held at
  // zero, so the HEIGHT of 1 below gives 1 - 2 = -1.
  EXPECT_EQ(read(F, "SCALEWIDTH"), PropertyValue(std::int32_t{38}));
  EXPECT_EQ(read(F, "SCALEHEIGHT"), PropertyValue(std::int32_t{-1}));  // HEIGHT 1
  EXPECT_EQ(read(Screen, "WIDTH"), PropertyValue(std::int32_t{80}));
  EXPECT_EQ(read(Screen, "HEIGHT"), PropertyValue(std::int32_t{25}));
  // The WIDTH assignment above has loaded F, but loading does not show it, so there is no active
  // form until show_form.
  EXPECT_EQ(read(Screen, "ACTIVEFORM"), PropertyValue(ObjRef::none()));
  ASSERT_TRUE(forms.show_form(F, false));
  EXPECT_EQ(read(Screen, "ACTIVEFORM"), PropertyValue(plain(F)));
  ASSERT_TRUE(forms.set_focus(plain(Text1)));
  EXPECT_EQ(read(Screen, "ACTIVECONTROL"), PropertyValue(plain(Text1)));

  // The text of a list kind is the selected item, or a combo box's own text.
  forms.list_items[plain(Combo)] = {"one", "two"};
  // The typed text is what a read gives while no item is selected. Once LISTINDEX is 1, the same
  // read gives item 1, "two", instead. The items have to be filled in before, because LISTINDEX is
  // checked against their count.
  ASSERT_TRUE(assign(forms, plain(Combo), "TEXT", std::string("typed")));
  EXPECT_EQ(read(Combo, "TEXT"), PropertyValue(std::string("typed")));
  ASSERT_TRUE(assign(forms, plain(Combo), "LISTINDEX", std::int32_t{1}));
  EXPECT_EQ(read(Combo, "TEXT"), PropertyValue(std::string("two")));
  EXPECT_EQ(read(Combo, "LISTCOUNT"), PropertyValue(std::int32_t{2}));
  // A list accepts the assignment without error, but a read looks only at the selected item.
  // Nothing is selected here, so the result is an empty text.
  ASSERT_TRUE(assign(forms, plain(List1), "TEXT", std::string("never read")));
  EXPECT_EQ(read(List1, "TEXT"), PropertyValue(std::string()));
  EXPECT_EQ(read(List1, "LISTCOUNT"), PropertyValue(std::int32_t{0}));

  // Reading a property of a form that was never loaded loads it.
  take_events(forms);
  // The value is of no interest here, only the LOAD it causes. The events queued by the steps
  // above were taken just before, so that G's LOAD stands alone.
  read(G, "CAPTION");
  EXPECT_EQ(take_events(forms), (Events{"LOAD 16"}));
  // Three ways to miss: object 17 is past the last one (420), element 4 of OptA was not loaded
  // (340), and a form has no property number 25 (422).
  EXPECT_EQ(forms.get_property(plain(Count), 0).error().code, 420);
  EXPECT_EQ(forms.get_property(element(OptA, 4), 0).error().code, 340);
  EXPECT_EQ(forms.get_property(plain(F), 25).error().code, 422);
}

TEST_F(Properties, ListIndexAndScrollValues) {
  const ObjRef list = plain(List1), bar = plain(HBar);
  // -1 means no selection and is accepted even for an empty list. Any other index must name an
  // existing item, so 0 becomes valid only after the list gets its "a".
  EXPECT_EQ(code(assign(forms, list, "LISTINDEX", std::int32_t{-1})), 0);
  EXPECT_EQ(code(assign(forms, list, "LISTINDEX", std::int32_t{0})), 5);  // never filled
  EXPECT_EQ(code(assign(forms, list, "LISTINDEX", std::int32_t{-2})), 5);
  forms.list_items[list] = {"a"};
  EXPECT_EQ(code(assign(forms, list, "LISTINDEX", std::int32_t{0})), 0);
  EXPECT_TRUE(forms.events.empty());  // no CLICK

  // VALUE is still below the new MIN of 10 at this point. Moving MIN or MAX does not check it and
  // queues no CHANGE.
  ASSERT_TRUE(assign(forms, bar, "MIN", std::int32_t{10}));
  ASSERT_TRUE(assign(forms, bar, "MAX", std::int32_t{20}));
  EXPECT_EQ(code(assign(forms, bar, "VALUE", std::int32_t{15})), 0);
  // Assigning the same value again queues a second CHANGE, while the refused 25 queues none. That
  // makes exactly two events below.
  EXPECT_EQ(code(assign(forms, bar, "VALUE", std::int32_t{15})), 0);
  EXPECT_EQ(code(assign(forms, bar, "VALUE", std::int32_t{25})), 5);
  EXPECT_EQ(take_events(forms), (Events{"CHANGE 5", "CHANGE 5"}));
  // MIN may be set above MAX. The limits are not swapped, so 25 fits no range from 30 to 20 and is
  // refused.
  ASSERT_TRUE(assign(forms, bar, "MIN", std::int32_t{30}));
  EXPECT_EQ(code(assign(forms, bar, "VALUE", std::int32_t{25})), 5);
}

// The whole sequence is checked as one list at the end, so an assignment expected to stay silent
// fails the test if it queues anything. A CAPTION or form WIDTH that does not change is silent,
// but TEXT is not.
TEST_F(Properties, EventsOfTheGeneralAssignment) {
  ASSERT_TRUE(assign(forms, plain(Label1), "CAPTION", std::string("")));          // unchanged
  ASSERT_TRUE(assign(forms, plain(Label1), "CAPTION", std::string("Name")));
  ASSERT_TRUE(assign(forms, plain(Text1), "TEXT", std::string("")));               // CHANGE even so
  ASSERT_TRUE(assign(forms, plain(F), "WIDTH", std::int32_t{40}));                  // loads it: LOAD first
  ASSERT_TRUE(assign(forms, plain(F), "WIDTH", std::int32_t{40}));
  ASSERT_TRUE(assign(forms, plain(Cmd), "VALUE", false));
  // True presses the button: it queues CLICK and is not kept, so VALUE is still false afterwards.
  // Assigning false queues nothing.
  ASSERT_TRUE(assign(forms, plain(Cmd), "VALUE", true));
  EXPECT_EQ(stored(forms, plain(Cmd), "VALUE"), PropertyValue(false));
  EXPECT_EQ(take_events(forms), (Events{"CHANGE 4", "CHANGE 1", "LOAD 0", "RESIZE 0", "CLICK 7"}));

  // A control's VISIBLE is its `shown`.
  ASSERT_TRUE(assign(forms, plain(Text1), "VISIBLE", false));
  EXPECT_FALSE(forms.objects[Text1].shown);
  ASSERT_TRUE(assign(forms, plain(Text1), "VISIBLE", true));
  EXPECT_TRUE(forms.objects[Text1].shown);
}

TEST_F(Properties, OptionGroups) {
  ASSERT_TRUE(forms.load_element(OptA, 2));
  // The setup writes 1 with put_property, not with assign, whose group rule is under test. With
  // all four set, the options that must be cleared can be told from the one that must stay.
  for (const ObjRef r : {plain(OptA), element(OptA, 2), plain(OptB), plain(OptC)})
    ASSERT_TRUE(forms.put_property(r, prop(K::OptionButton, "VALUE"), std::int32_t{1}));
  // Dropping the events of the setup lets the last check show that the assignments themselves
  // queue nothing.
  take_events(forms);
  // A and its element 2 and B share the frame; C on the form is left alone.
  ASSERT_TRUE(assign(forms, element(OptA, 2), "VALUE", std::int32_t{-1}));
  EXPECT_EQ(stored(forms, plain(OptA), "VALUE"), PropertyValue(std::int32_t{0}));
  EXPECT_EQ(stored(forms, element(OptA, 2), "VALUE"), PropertyValue(std::int32_t{-1}));
  EXPECT_EQ(stored(forms, plain(OptB), "VALUE"), PropertyValue(std::int32_t{0}));
  EXPECT_EQ(stored(forms, plain(OptC), "VALUE"), PropertyValue(std::int32_t{1}));
  ASSERT_TRUE(assign(forms, plain(OptB), "VALUE", std::int32_t{0}));  // zero changes nobody
  EXPECT_EQ(stored(forms, element(OptA, 2), "VALUE"), PropertyValue(std::int32_t{-1}));
  EXPECT_TRUE(forms.events.empty());
}

// An entry in running_timers means that the timer runs. The test puts entries in by hand, so that
// it can watch which assignments remove them.
TEST_F(Properties, TimerAssignmentsRestartIt) {
  ASSERT_TRUE(forms.show_form(F, false));
  forms.running_timers[plain(Tick)] = 100;
  ASSERT_TRUE(assign(forms, plain(Tick), "ENABLED", true));  // unchanged: still running
  EXPECT_EQ(forms.running_timers.count(plain(Tick)), 1u);
  // With INTERVAL at 0 the entry is removed and no new one is made.
  ASSERT_TRUE(assign(forms, plain(Tick), "INTERVAL", std::int32_t{0}));  // same value or not
  EXPECT_EQ(forms.running_timers.count(plain(Tick)), 0u);
  // The step above removed the entry. Without a new one, the count of 0 after ENABLED is set to
  // false would prove nothing.
  forms.running_timers[plain(Tick)] = 100;
  ASSERT_TRUE(assign(forms, plain(Tick), "ENABLED", false));
  EXPECT_EQ(forms.running_timers.count(plain(Tick)), 0u);
}

// Title sits directly on the form and refuses any shortcut but an empty one. Item can become a
// separator only while it is unchecked and has no shortcut, and once it is one, it refuses to be
// checked, disabled or given a shortcut. Each obstacle is set and cleared in turn, so that every
// refusal has one cause.
TEST_F(Properties, MenuRules) {
  const ObjRef title = plain(Title), item = plain(Item);
  EXPECT_EQ(code(assign(forms, title, "SHORTCUT", std::string("Ctrl+Q"))), 5);
  EXPECT_EQ(code(assign(forms, title, "SHORTCUT", std::string(""))), 0);
  ASSERT_TRUE(assign(forms, item, "CHECKED", true));
  EXPECT_EQ(code(assign(forms, item, "SEPARATOR", true)), 5);
  ASSERT_TRUE(assign(forms, item, "CHECKED", false));
  ASSERT_TRUE(assign(forms, item, "SHORTCUT", std::string("Ctrl+O")));
  EXPECT_EQ(code(assign(forms, item, "SEPARATOR", true)), 5);
  ASSERT_TRUE(assign(forms, item, "SHORTCUT", std::string("")));
  ASSERT_TRUE(assign(forms, item, "SEPARATOR", true));
  EXPECT_EQ(code(assign(forms, item, "CHECKED", true)), 5);
  EXPECT_EQ(code(assign(forms, item, "ENABLED", false)), 5);
  EXPECT_EQ(code(assign(forms, item, "SHORTCUT", std::string("F5"))), 5);
  EXPECT_EQ(code(assign(forms, item, "CAPTION", std::string("-"))), 0);
  EXPECT_EQ(stored(forms, item, "CHECKED"), PropertyValue(false));
}

TEST_F(Properties, SelTextReplacesTheSelection) {
  const ObjRef t = plain(Text1);
  ASSERT_TRUE(assign(forms, t, "TEXT", std::string("Hello")));
  // Positions start at 0: from 1, three characters of "Hello" are "ell".
  ASSERT_TRUE(assign(forms, t, "SELSTART", std::int32_t{1}));
  ASSERT_TRUE(assign(forms, t, "SELLENGTH", std::int32_t{3}));
  auto sel = forms.get_property(t, prop(K::TextField, "SELTEXT"));
  ASSERT_TRUE(sel);
  EXPECT_EQ(*sel, PropertyValue(std::string("ell")));
  take_events(forms);

  // Replacing "ell" leaves "H" and "o" around the new text. SELSTART moves behind it, to 1 + 2 =
  // 3. Positions count characters, not bytes; the two new characters take five bytes in UTF-8.
  ASSERT_TRUE(assign(forms, t, "SELTEXT", std::string("ä€")));
  EXPECT_EQ(stored(forms, t, "TEXT"), PropertyValue(std::string("Hä€o")));
  EXPECT_EQ(stored(forms, t, "SELSTART"), PropertyValue(std::int32_t{3}));
  EXPECT_EQ(stored(forms, t, "SELLENGTH"), PropertyValue(std::int32_t{0}));
  EXPECT_EQ(stored(forms, t, "SELTEXT"), PropertyValue(std::string()));  // never stored
  EXPECT_EQ(take_events(forms), (Events{"CHANGE 1"}));

  // Beyond the end and negative values count as the end and 0.
  ASSERT_TRUE(assign(forms, t, "SELSTART", std::int32_t{99}));
  ASSERT_TRUE(assign(forms, t, "SELTEXT", std::string("!")));
  ASSERT_TRUE(assign(forms, t, "SELSTART", std::int32_t{-4}));
  ASSERT_TRUE(assign(forms, t, "SELLENGTH", std::int32_t{-1}));
  ASSERT_TRUE(assign(forms, t, "SELTEXT", std::string("zz")));
  EXPECT_EQ(stored(forms, t, "TEXT"), PropertyValue(std::string("zzHä€o!")));
  EXPECT_EQ(stored(forms, t, "SELSTART"), PropertyValue(std::int32_t{2}));
}

TEST_F(Properties, IndexedProperties) {
  const ObjRef screen = plain(Screen), list = plain(List1);
  const std::uint16_t panel = prop(K::ScreenObject, "CONTROLPANEL");
  // The valid indexes are 0 to 17 and 15 is the highest value tried that is accepted. 18 and -1
  // fail on the index, 16 on the value, each with error 5.
  EXPECT_EQ(code(forms.set_indexed_property(screen, panel, 17, 15)), 0);
  auto v = forms.get_indexed_property(screen, panel, 17);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, PropertyValue(std::int32_t{15}));
  EXPECT_EQ(code(forms.set_indexed_property(screen, panel, 18, 1)), 5);
  EXPECT_EQ(code(forms.set_indexed_property(screen, panel, 0, 16)), 5);
  EXPECT_EQ(code(forms.set_indexed_property(screen, panel, -1, 1)), 5);
  // TAG takes no index. Writing it with one gives 13, whereas reading it with one, at the end of
  // this test, gives 5.
  EXPECT_EQ(code(forms.set_indexed_property(plain(Text1), prop(K::TextField, "TAG"), 0, 1)), 13);
  EXPECT_EQ(code(forms.set_indexed_property(list, prop(K::ItemList, "LIST"), 0, 1)), 5);  // read-only: 5

  forms.list_items[list] = {"a", "b"};
  const std::uint16_t items = prop(K::ItemList, "LIST");
  v = forms.get_indexed_property(list, items, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, PropertyValue(std::string("b")));
  EXPECT_EQ(forms.get_indexed_property(list, items, 2).error().code, 5);
  EXPECT_EQ(forms.get_indexed_property(list, items, -1).error().code, 5);
  EXPECT_EQ(forms.get_indexed_property(plain(Text1), prop(K::TextField, "TAG"), 0).error().code, 5);
}

// A step beyond one limit goes on at the other. Each step queues CHANGE and then CUSTOM, whose
// last number is 1 for a step up and 2 for a step down.
TEST_F(Properties, SpinStepWrapsAndQueuesCustom) {
  const ObjRef spin = plain(Spin);
  ASSERT_TRUE(assign(forms, spin, "MAX", std::int32_t{2}));
  take_events(forms);
  for (int i = 0; i < 3; ++i) forms.step_value(spin, 1);
  EXPECT_EQ(stored(forms, spin, "VALUE"), PropertyValue(std::int32_t{0}));  // 1, 2, then back to MIN
  // VALUE is back at 0, the lower limit, so a step down wraps to MAX, 2.
  forms.step_value(spin, -1);
  EXPECT_EQ(stored(forms, spin, "VALUE"), PropertyValue(std::int32_t{2}));
  EXPECT_EQ(take_events(forms), (Events{"CHANGE 6", "CUSTOM 6 1", "CHANGE 6", "CUSTOM 6 1", "CHANGE 6",
                                        "CUSTOM 6 1", "CHANGE 6", "CUSTOM 6 2"}));
  ASSERT_TRUE(assign(forms, spin, "MIN", std::int32_t{5}));  // MIN above MAX: nothing
  forms.step_value(spin, 1);
  EXPECT_TRUE(forms.events.empty());
}

TEST(PropertyValues, ConversionsAndText) {
  using kqruntime::Value;
  // Only the low 16 bits are kept: 70000 - 65536 = 4464, and 40000 - 65536 = -25536 because the
  // top bit is then the sign.
  EXPECT_EQ(property_to_value(std::int32_t{70000}).as_i2(), 4464);
  EXPECT_EQ(property_to_value(std::int32_t{40000}).as_i2(), -25536);
  EXPECT_EQ(property_to_value(true).as_i2(), -1);
  EXPECT_TRUE(property_to_value(ObjRef::none()).is(Value::Kind::Empty));
  EXPECT_TRUE(property_to_value(std::vector<std::int32_t>{1}).is(Value::Kind::Empty));

  FormsState forms({def("F", K::Form)}, 80, 25);
  const std::uint16_t visible = prop(K::Form, "VISIBLE"), width = prop(K::Form, "WIDTH");
  EXPECT_EQ(*property_from_value(forms, 0, visible, Value::i2(0)), PropertyValue(false));
  // Any nonzero integer becomes true for a boolean property. The conversion checks types but not
  // ranges: a WIDTH of -3 passes below, though assign would refuse a WIDTH of 0 with error 5.
  EXPECT_EQ(*property_from_value(forms, 0, visible, Value::i4(-7)), PropertyValue(true));
  EXPECT_EQ(*property_from_value(forms, 0, width, Value::i2(-3)), PropertyValue(std::int32_t{-3}));
  EXPECT_EQ(property_from_value(forms, 0, width, Value::r8(1)).error().code, 13);
  EXPECT_EQ(property_from_value(forms, 0, 25, Value::i2(1)).error().code, 422);
  EXPECT_EQ(property_from_value(forms, 1, 0, Value::i2(1)).error().code, 420);
  EXPECT_EQ(property_from_value_plain(Value::cy(1)).error().code, 13);
  EXPECT_EQ(*property_from_value_plain(Value::r4(2.5f)), PropertyValue(2.5f));

  // Floats are written without an exponent and without a needless ".0". 1e20f is really
  // 100000002004087734272, but the text has only the digits needed, filled up with zeros. True is
  // "-1", and a reference has no text.
  const std::pair<PropertyValue, const char*> texts[] = {
      {std::int32_t{-12}, "-12"}, {1.5f, "1.5"},   {1.0f, "1"},       {1e20f, "100000000000000000000"},
      {0.001f, "0.001"},          {-2.25f, "-2.25"}, {std::nanf(""), "NaN"}, {-INFINITY, "-inf"},
      {true, "-1"},               {false, "0"},    {plain(3), ""},    {std::string("x y"), "x y"},
  };
  for (const auto& [v, t] : texts) EXPECT_EQ(property_to_text(v), t);
  // NaN differs from itself, as in ordinary float comparison. Values of different types are
  // unequal even if both mean zero.
  EXPECT_FALSE(property_values_equal(std::nanf(""), std::nanf("")));
  EXPECT_TRUE(property_values_equal(element(1, 2), element(1, 2)));
  EXPECT_FALSE(property_values_equal(std::int32_t{0}, false));
}

}  // namespace
}  // namespace kqui
