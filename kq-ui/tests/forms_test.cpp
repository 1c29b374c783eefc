/*
 * Exercises the forms state directly, without a host or a screen: properties, control arrays, list
 * sorting, loading, showing and hiding. Operations change the objects at once and queue events,
 * which the tests read with take_events and compare in order. Showing and hiding keep several
 * things in step: the active form, the stacking order, the stack of modal forms, the focus and the
 * running timers. Failures come back as numbered errors, and the tests also check what a failed
 * call has already changed.
 */
#include "kq-ui/forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kqui {
namespace {

using K = ControlKind;

// The index of a property depends on the kind, so it is looked up by name. An unknown name fails
// the test but still returns 0, which lets the test run on.
std::uint16_t prop(K kind, std::string_view name) {
  auto p = find_property(kind, name);
  EXPECT_TRUE(p) << name;
  return p ? p->index : 0;
}

// A parent is given by its index in the definition list, which may lie later in the list. Without
// one the object has no container.
ObjectDefinition def(std::string name, K kind, std::optional<std::uint16_t> parent = {}, bool array = false) {
  ObjectDefinition d;
  d.name = std::move(name);
  d.kind = static_cast<std::uint8_t>(kind);
  d.parent = parent;
  d.is_array = array ? 1 : 0;
  return d;
}

// Two forms; form A holds a text box, an array of buttons, a frame with a check box, a timer and a
// list; the screen object comes last.
class Forms : public ::testing::Test {
 protected:
  // Must follow the order of the definitions below, since the values are used as object indexes.
  // Count is the first index without an object and provokes error 420.
  enum : std::uint16_t { A, B, Text, Buttons, Box, Check, Tick, List, Screen, Count };

  Forms()
      : forms({def("FormA", K::Form), def("FormB", K::Form), def("Text1", K::TextField, A),
               def("Cmd", K::CommandButton, A, true), def("Frame1", K::Frame, A), def("Check1", K::CheckBox, Box),
               def("Tick", K::Timer, A), def("List1", K::ItemList, A), def("Screen", K::ScreenObject)},
              80, 25) {}

  // The queued events as "NAME object" (element refs as "NAME object(element)"), then cleared.
  std::vector<std::string> take_events() {
    // Gives one entry per queued event and ignores its count, unlike the helper of the same name
    // in forms_fixture.h. Arguments are left out as well, so tests that care about them look
    // before calling this.
    std::vector<std::string> out;
    for (const FormEvent& e : forms.events) {
      std::string s = e.name + " " + std::to_string(e.target.object);
      if (e.target.kind == kqruntime::ObjRefKind::Element) {
        s += '(';
        s += std::to_string(e.target.element);
        s += ')';
      }
      out.push_back(s);
    }
    forms.events.clear();
    return out;
  }

  // Reads the stored value directly, without get_property and what it may compute. The reference
  // must resolve, as a failed EXPECT does not prevent the dereference, and the returned reference
  // points into the object.
  const PropertyValue& value(const ObjRef& ref, std::string_view name) {
    const FormObject* o = forms.find(ref);
    EXPECT_NE(o, nullptr);
    return o->values[prop(o->kind, name)];
  }

  FormsState forms;
};

using Events = std::vector<std::string>;

TEST_F(Forms, SetVisibleValueStoresOnlyTheValue) {
  FormObject& text = forms.objects[Text];
  forms.changed = false;
  text.set_visible_value(false);
  EXPECT_EQ(value(ObjRef::plain(Text), "VISIBLE"), PropertyValue(false));
  EXPECT_FALSE(text.shown);
  // The call works on the object alone, so the state is not marked as changed; put_property does
  // mark it.
  EXPECT_FALSE(forms.changed);
  FormObject& timer = forms.objects[Tick];  // a timer has no VISIBLE
  // A copy of all values, to show that an object without VISIBLE is left untouched instead of
  // having another property overwritten.
  const auto before = timer.values;
  timer.set_visible_value(true);
  EXPECT_EQ(timer.values, before);
}

TEST_F(Forms, LoadElement) {
  const std::uint16_t caption = prop(K::CommandButton, "CAPTION");
  // Set on the design-time object before loading, because a new element starts with a copy of its
  // values.
  ASSERT_TRUE(forms.put_property(ObjRef::plain(Buttons), caption, std::string("OK")));
  forms.changed = false;
  ASSERT_TRUE(forms.load_element(Buttons, 3));
  const FormObject& e = forms.elements.at({Buttons, 3});
  EXPECT_EQ(e.values[caption], PropertyValue(std::string("OK")));
  EXPECT_EQ(e.element_index, 3);
  EXPECT_TRUE(e.loaded);
  EXPECT_FALSE(e.shown);
  EXPECT_FALSE(e.design_time);
  // The one value checked here that is not simply copied: a new element starts hidden until
  // VISIBLE is set.
  EXPECT_EQ(e.values[prop(K::CommandButton, "VISIBLE")], PropertyValue(false));
  EXPECT_TRUE(forms.changed);
  // Unlike a form, an element loads without a LOAD event.
  EXPECT_TRUE(forms.events.empty());

  EXPECT_EQ(forms.load_element(Buttons, 3).error().code, 360);
  // Element 0 is the design-time object itself, so it counts as already loaded.
  EXPECT_EQ(forms.load_element(Buttons, 0).error().code, 360);
  EXPECT_EQ(forms.load_element(Text, 1).error().code, 343);
  EXPECT_EQ(forms.load_element(Count, 1).error().code, 420);
  // None of the failed calls left an element behind.
  EXPECT_EQ(forms.elements.size(), 1u);
}

TEST_F(Forms, PutPropertyTargetsAndErrors) {
  const std::uint16_t visible = prop(K::TextField, "VISIBLE");
  // Set by hand so that the stores below have something to switch. For a control, `shown` follows
  // each raw store to VISIBLE.
  forms.objects[Text].shown = true;
  forms.changed = false;
  ASSERT_TRUE(forms.put_property(ObjRef::plain(Text), visible, false));
  EXPECT_FALSE(forms.objects[Text].shown);
  EXPECT_TRUE(forms.changed);
  ASSERT_TRUE(forms.put_property(ObjRef::plain(Text), visible, true));
  EXPECT_TRUE(forms.objects[Text].shown);
  ASSERT_TRUE(forms.put_property(ObjRef::plain(Text), visible, std::int32_t{1}));  // not a Boolean: hidden
  EXPECT_FALSE(forms.objects[Text].shown);

  // A form's `shown` follows SHOW and HIDE only.
  forms.objects[A].shown = true;
  ASSERT_TRUE(forms.put_property(ObjRef::plain(A), prop(K::Form, "VISIBLE"), false));
  // The stored VISIBLE is now False while the form still counts as shown; taking a form off the
  // screen needs hide_form.
  EXPECT_TRUE(forms.objects[A].shown);

  // Element 0 is the design-time object; a missing element is 340.
  const std::uint16_t caption = prop(K::CommandButton, "CAPTION");
  ASSERT_TRUE(forms.put_property(ObjRef::element_of(Buttons, 0), caption, std::string("Zero")));
  EXPECT_EQ(value(ObjRef::plain(Buttons), "CAPTION"), PropertyValue(std::string("Zero")));
  EXPECT_EQ(forms.put_property(ObjRef::element_of(Buttons, 2), caption, std::string("x")).error().code, 340);
  ASSERT_TRUE(forms.load_element(Buttons, 2));
  ASSERT_TRUE(forms.put_property(ObjRef::element_of(Buttons, 2), caption, std::string("Two")));
  EXPECT_EQ(value(ObjRef::element_of(Buttons, 2), "CAPTION"), PropertyValue(std::string("Two")));
  // After loading, the element has values of its own, and writing to it does not reach the
  // design-time object.
  EXPECT_EQ(value(ObjRef::plain(Buttons), "CAPTION"), PropertyValue(std::string("Zero")));

  EXPECT_EQ(forms.put_property(ObjRef::plain(Count), 0, false).error().code, 420);
  // The number of values is the first index past the last property, the smallest one that must
  // give 422.
  const auto size = static_cast<std::uint16_t>(forms.objects[Text].values.size());
  EXPECT_EQ(forms.put_property(ObjRef::plain(Text), size, false).error().code, 422);
}

// SELTEXT is the SELLENGTH characters from SELSTART of TEXT; the texts are longer than a short
// string so that a read of a released copy shows under the sanitizers.
TEST_F(Forms, SelTextSlicesALongText) {
  const ObjRef text = ObjRef::plain(Text);
  // 51 characters, but more bytes, since ü, ß and ä take two each in UTF-8. Counting bytes would
  // cut "Grüße" short.
  const std::string long_text = "Grüße aus der Textzeile, länger als ein kurzer Text";
  ASSERT_TRUE(forms.put_property(text, prop(K::TextField, "TEXT"), long_text));
  struct Case {
    std::int32_t start, length;
    // A length past the end stops there: from 49, ten characters give the last two. A start at the
    // end or a negative length gives an empty text, and a start of -3 counts as 0 with the length
    // unchanged.
    std::string expected;
  } cases[] = {{0, 5, "Grüße"}, {6, 3, "aus"}, {25, 26, "länger als ein kurzer Text"}, {49, 10, "xt"},
               {51, 1, ""}, {-3, 2, "Gr"}, {3, -1, ""}};
  for (const Case& c : cases) {
    ASSERT_TRUE(forms.put_property(text, prop(K::TextField, "SELSTART"), c.start));
    ASSERT_TRUE(forms.put_property(text, prop(K::TextField, "SELLENGTH"), c.length));
    auto got = forms.get_property(text, prop(K::TextField, "SELTEXT"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, PropertyValue(c.expected)) << c.start << "," << c.length;
  }
}

TEST_F(Forms, SortedSortsTheItemsAndFollowsListIndex) {
  const ObjRef list = ObjRef::plain(List);
  forms.list_items[list] = {"b", "A", "a"};
  ASSERT_TRUE(forms.put_property(list, prop(K::ItemList, "LISTINDEX"), std::int32_t{0}));
  // Storing True sorts at once. The comparison is by bytes, so "A" comes before "a".
  ASSERT_TRUE(forms.put_property(list, prop(K::ItemList, "SORTED"), true));
  EXPECT_EQ(forms.list_items[list], (std::vector<std::string>{"A", "a", "b"}));
  // LISTINDEX stays with its item, not its position: "b" was at 0 and is now at 2.
  EXPECT_EQ(value(list, "LISTINDEX"), PropertyValue(std::int32_t{2}));

  forms.list_items[list] = {"zeta", "Äpfel", "ab"};
  ASSERT_TRUE(forms.put_property(list, prop(K::ItemList, "LISTINDEX"), std::int32_t{7}));  // no such item
  // The items were replaced directly in the map, which sorts nothing, so the sort is called by
  // hand.
  ASSERT_TRUE(forms.sort_list_items(list));
  EXPECT_EQ(forms.list_items[list], (std::vector<std::string>{"ab", "zeta", "Äpfel"}));  // byte order
  // Index 7 pointed at no item, so there is nothing to follow and it becomes -1.
  EXPECT_EQ(value(list, "LISTINDEX"), PropertyValue(std::int32_t{-1}));
}

TEST_F(Forms, EnsureLoadedQueuesLoadOnceForAForm) {
  forms.changed = false;
  ASSERT_TRUE(forms.ensure_loaded(A));
  // The second call finds the form loaded and queues nothing, which is why one LOAD is expected
  // below.
  ASSERT_TRUE(forms.ensure_loaded(A));
  ASSERT_TRUE(forms.ensure_loaded(Text));  // a control loads silently, its form stays as it is
  EXPECT_TRUE(forms.objects[A].loaded);
  EXPECT_TRUE(forms.objects[Text].loaded);
  EXPECT_FALSE(forms.objects[B].loaded);
  EXPECT_TRUE(forms.changed);
  EXPECT_EQ(take_events(), (Events{"LOAD 0"}));
  EXPECT_EQ(forms.ensure_loaded(Count).error().code, 420);
  // Nothing in this test loaded the screen object; it is loaded from the start.
  EXPECT_TRUE(forms.objects[Screen].loaded);
}

TEST_F(Forms, QueueEventNormalisesControlArrays) {
  // A plain reference to a control array becomes element 0, so handlers get an element for each
  // event of an array. Text is no array and keeps its plain reference.
  forms.queue_event(ObjRef::plain(Buttons), "CLICK");
  forms.queue_event(ObjRef::element_of(Buttons, 4), "CLICK");
  forms.queue_event(ObjRef::plain(Text), "CHANGE", {std::int32_t{1}});
  EXPECT_EQ(forms.events.back().arguments, (std::vector<PropertyValue>{std::int32_t{1}}));
  EXPECT_EQ(take_events(), (Events{"CLICK 3(0)", "CLICK 3(4)", "CHANGE 2"}));
}

TEST_F(Forms, ShowQueuesLoadFocusAndPaint) {
  auto shown = forms.show_form(A, false);
  ASSERT_TRUE(shown);
  // The value tells whether the form was shown modally; failure is reported separately, through
  // the result itself.
  EXPECT_FALSE(*shown);
  EXPECT_EQ(take_events(), (Events{"LOAD 0", "GOTFOCUS 0", "PAINT 0"}));
  EXPECT_TRUE(forms.objects[A].shown);
  EXPECT_EQ(value(ObjRef::plain(A), "VISIBLE"), PropertyValue(true));
  EXPECT_EQ(forms.active_form, A);

  forms.changed = false;
  ASSERT_TRUE(forms.show_form(B, false));
  // The old form loses the focus before the new one gets it, and LOAD comes before both.
  EXPECT_EQ(take_events(), (Events{"LOAD 1", "LOSTFOCUS 0", "GOTFOCUS 1", "PAINT 1"}));
  // The last entry is the topmost form, so raising a form moves it to the end.
  EXPECT_EQ(forms.z_order, (std::vector<std::uint16_t>{A, B}));
  EXPECT_TRUE(forms.changed);

  // Showing the active form again only repaints it; showing A raises it.
  ASSERT_TRUE(forms.show_form(B, false));
  EXPECT_EQ(take_events(), (Events{"PAINT 1"}));
  ASSERT_TRUE(forms.show_form(A, false));
  EXPECT_EQ(take_events(), (Events{"LOSTFOCUS 1", "GOTFOCUS 0", "PAINT 0"}));
  EXPECT_EQ(forms.z_order, (std::vector<std::uint16_t>{B, A}));
  EXPECT_TRUE(forms.modal_stack.empty());
}

TEST_F(Forms, ShowErrors) {
  EXPECT_EQ(forms.show_form(Count, false).error().code, 420);
  EXPECT_EQ(forms.show_form(Text, false).error().code, 421);
  EXPECT_TRUE(forms.objects[Text].loaded);  // the load happened before the check

  // A form with FORMTYPE 1 cannot be shown modally. The check comes after the load, so B stays
  // loaded but is neither shown nor stacked.
  ASSERT_TRUE(forms.put_property(ObjRef::plain(B), prop(K::Form, "FORMTYPE"), std::int32_t{1}));
  EXPECT_EQ(forms.show_form(B, true).error().code, 403);
  EXPECT_TRUE(forms.objects[B].loaded);
  EXPECT_FALSE(forms.objects[B].shown);
  EXPECT_TRUE(forms.z_order.empty());

  auto modal = forms.show_form(A, true);
  ASSERT_TRUE(modal);
  EXPECT_TRUE(*modal);
  EXPECT_EQ(forms.modal_stack, (std::vector<std::uint16_t>{A}));
  take_events();
  // 400 is a modal show of a form that is already shown, 401 a non-modal show while any modal form
  // is up.
  EXPECT_EQ(forms.show_form(A, true).error().code, 400);
  EXPECT_EQ(forms.show_form(A, false).error().code, 401);  // even the modal form itself
  EXPECT_EQ(forms.show_form(B, false).error().code, 401);
  // B was already loaded by the failed call above, so not even a LOAD is queued here.
  EXPECT_TRUE(forms.events.empty());
}

TEST_F(Forms, HideModalForms) {
  ASSERT_TRUE(forms.show_form(A, true));
  // A second modal form may open above the first, although a non-modal one may not.
  ASSERT_TRUE(forms.show_form(B, true));
  EXPECT_EQ(forms.modal_stack, (std::vector<std::uint16_t>{A, B}));
  take_events();
  // Only the topmost modal form can be hidden; A lies below B and stays shown.
  EXPECT_EQ(forms.hide_form(A).error().code, 402);
  EXPECT_TRUE(forms.objects[A].shown);

  ASSERT_TRUE(forms.hide_form(B));
  EXPECT_EQ(forms.modal_stack, (std::vector<std::uint16_t>{A}));
  EXPECT_EQ(forms.z_order, (std::vector<std::uint16_t>{A}));
  // Hiding the active form hands activation to the one now on top. B leaves both stacks but stays
  // loaded, so showing it again queues no LOAD.
  EXPECT_EQ(forms.active_form, A);
  EXPECT_EQ(take_events(), (Events{"LOSTFOCUS 1", "GOTFOCUS 0"}));
  EXPECT_FALSE(forms.objects[B].shown);
  EXPECT_TRUE(forms.objects[B].loaded);
  EXPECT_EQ(value(ObjRef::plain(B), "VISIBLE"), PropertyValue(false));
  EXPECT_EQ(forms.hide_form(Count).error().code, 420);
}

TEST_F(Forms, HideTheLastFormClearsActivationFocusAndTimers) {
  ASSERT_TRUE(forms.show_form(B, false));
  ASSERT_TRUE(forms.show_form(A, false));
  // Focus, timer and, further down, the open drop-down are set directly. All three belong to A,
  // Check by way of the frame, so hiding B must leave them alone and hiding A must clear them.
  forms.focus = ObjRef::plain(Check);  // inside the frame inside A
  forms.running_timers[ObjRef::plain(Tick)] = 100;
  take_events();

  ASSERT_TRUE(forms.hide_form(B));  // not active: no focus events
  EXPECT_TRUE(forms.events.empty());
  EXPECT_EQ(forms.focus, ObjRef::plain(Check));
  EXPECT_EQ(forms.running_timers.size(), 1u);

  forms.open_drop_down = ObjRef::plain(List);
  forms.changed = false;
  ASSERT_TRUE(forms.hide_form(A));
  EXPECT_EQ(take_events(), (Events{"LOSTFOCUS 0"}));  // none for the control that had the focus
  // B was hidden first, so no form is left to activate and no GOTFOCUS follows.
  EXPECT_FALSE(forms.active_form);
  EXPECT_TRUE(forms.focus.is_none());
  EXPECT_TRUE(forms.open_drop_down.is_none());
  EXPECT_TRUE(forms.running_timers.empty());
  EXPECT_TRUE(forms.z_order.empty());
  EXPECT_TRUE(forms.changed);
}

TEST_F(Forms, FormOfFollowsTheParentChain) {
  // The walk goes from Check through Box to A. A form is its own form, as the next line shows.
  EXPECT_EQ(forms.form_of(ObjRef::plain(Check)), A);
  EXPECT_EQ(forms.form_of(ObjRef::plain(B)), B);
  EXPECT_EQ(forms.form_of(ObjRef::element_of(Buttons, 0)), A);
  EXPECT_EQ(forms.form_of(ObjRef::element_of(Buttons, 5)), std::nullopt);  // not loaded
  EXPECT_EQ(forms.parent_of(ObjRef::plain(Check)), ObjRef::plain(Box));
  ASSERT_TRUE(forms.put_property(ObjRef::plain(Check), prop(K::CheckBox, "PARENT"), ObjRef::none()));
  // Without a parent the walk ends before it reaches a form, so there is no answer.
  EXPECT_EQ(forms.form_of(ObjRef::plain(Check)), std::nullopt);
  // A cycle ends the walk.
  ASSERT_TRUE(forms.put_property(ObjRef::plain(Box), prop(K::Frame, "PARENT"), ObjRef::plain(Text)));
  ASSERT_TRUE(forms.put_property(ObjRef::plain(Text), prop(K::TextField, "PARENT"), ObjRef::plain(Box)));
  // Box and Text now contain each other, and the walk has to give up instead of going round
  // forever.
  EXPECT_EQ(forms.form_of(ObjRef::plain(Text)), std::nullopt);
}

}  // namespace
}  // namespace kqui
