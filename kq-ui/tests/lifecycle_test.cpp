// UNLOAD's end, activation, the focus test and focus moves, and VISIBLE of forms.
#include <gtest/gtest.h>

#include "kq-ui/tests/forms_fixture.h"

namespace kqui {
namespace {

using namespace testing;

class Lifecycle : public ::testing::Test {
 protected:
  enum : std::uint16_t { A, B, TextA, Check, Label1, Buttons, TextB, Tick, Count };

  Lifecycle()
      : forms({def("FormA", K::Form), def("FormB", K::Form), def("TextA", K::TextField, A),
               def("Check", K::CheckBox, A), def("Label1", K::Label, A), def("Cmd", K::CommandButton, A, true),
               def("TextB", K::TextField, B), def("Tick", K::Timer, B)},
              80, 25) {}

  void show_both() {
    ASSERT_TRUE(forms.show_form(A, false));
    ASSERT_TRUE(forms.show_form(B, false));
    take_events(forms);
  }

  FormsState forms;
};

TEST_F(Lifecycle, FinishUnloadCancelledOrDone) {
  show_both();
  ASSERT_TRUE(forms.finish_unload(B, 1));  // cancelled: nothing changes
  EXPECT_TRUE(forms.objects[B].shown);
  EXPECT_TRUE(forms.events.empty());

  forms.focus = plain(TextB);
  forms.running_timers[plain(Tick)] = 5;
  forms.list_items[plain(TextB)] = {"kept"};
  ASSERT_TRUE(forms.finish_unload(B, 0));
  EXPECT_FALSE(forms.objects[B].loaded);
  EXPECT_FALSE(forms.objects[B].shown);
  EXPECT_EQ(stored(forms, plain(B), "VISIBLE"), PropertyValue(false));
  EXPECT_EQ(forms.z_order, (std::vector<std::uint16_t>{A}));
  EXPECT_EQ(forms.active_form, A);
  EXPECT_TRUE(forms.focus.is_none());
  EXPECT_TRUE(forms.running_timers.empty());
  EXPECT_EQ(forms.list_items.at(plain(TextB)), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(take_events(forms), (Events{"LOSTFOCUS 1", "GOTFOCUS 0"}));

  // A later access loads it again, with LOAD again.
  ASSERT_TRUE(forms.require_object(plain(B)));
  EXPECT_EQ(take_events(forms), (Events{"LOAD 1"}));

  // Not loaded and without procedure: still succeeds; errors for controls and bad indexes.
  ASSERT_TRUE(forms.finish_unload(B, 0));
  EXPECT_EQ(forms.finish_unload(TextA, 0).error().code, 361);
  EXPECT_EQ(forms.finish_unload(Count, 0).error().code, 420);
}

// A PAINT waiting for a form stands for the ones later SHOWs would queue, in its place; the focus
// events still follow every SHOW, and another form's PAINT is its own. Once taken, the next SHOW
// queues a PAINT again.
TEST_F(Lifecycle, OnePaintWaitsPerForm) {
  for (const std::uint16_t form : {A, B, A, A, B}) ASSERT_TRUE(forms.show_form(form, false));
  EXPECT_EQ(take_events(forms), (Events{"LOAD 0", "GOTFOCUS 0", "PAINT 0", "LOAD 1", "LOSTFOCUS 0", "GOTFOCUS 1",
                                        "PAINT 1", "LOSTFOCUS 1", "GOTFOCUS 0", "LOSTFOCUS 0", "GOTFOCUS 1"}));
  ASSERT_TRUE(forms.show_form(B, false));
  ASSERT_TRUE(forms.call_method(plain(B), "REFRESH", {}));
  EXPECT_EQ(take_events(forms), (Events{"PAINT 1"}));
}

TEST_F(Lifecycle, FinishUnloadOfAModalFormBelowTheTopIsRefused) {
  ASSERT_TRUE(forms.show_form(A, true));
  ASSERT_TRUE(forms.show_form(B, true));
  EXPECT_EQ(forms.finish_unload(A, 0).error().code, 402);
  EXPECT_TRUE(forms.objects[A].loaded);
  ASSERT_TRUE(forms.finish_unload(B, 0));
  EXPECT_EQ(forms.modal_stack, (std::vector<std::uint16_t>{A}));
}

TEST_F(Lifecycle, FocusTest) {
  show_both();
  EXPECT_TRUE(forms.is_focusable(plain(TextA)));
  EXPECT_FALSE(forms.is_focusable(plain(Label1)));  // a label never holds the focus
  EXPECT_FALSE(forms.is_focusable(plain(A)));
  EXPECT_FALSE(forms.is_focusable(element(Buttons, 2)));  // not loaded
  ASSERT_TRUE(forms.put_property(plain(Check), prop(K::CheckBox, "TABSTOP"), false));
  EXPECT_FALSE(forms.is_focusable(plain(Check)));
  ASSERT_TRUE(forms.put_property(plain(TextA), prop(K::TextField, "ENABLED"), std::int32_t{1}));  // not a Boolean
  EXPECT_FALSE(forms.is_focusable(plain(TextA)));
  ASSERT_TRUE(forms.hide_form(B));
  EXPECT_FALSE(forms.is_focusable(plain(TextB)));  // its form is hidden
}

TEST_F(Lifecycle, FocusMovesAcrossForms) {
  show_both();  // B active
  ASSERT_TRUE(forms.set_focus(plain(TextB)));
  EXPECT_EQ(take_events(forms), (Events{"GOTFOCUS 6"}));
  EXPECT_TRUE(forms.set_focus(plain(TextB)));  // already there: nothing
  EXPECT_TRUE(forms.events.empty());

  forms.changed = false;
  ASSERT_TRUE(forms.set_focus(plain(TextA)));
  EXPECT_EQ(take_events(forms), (Events{"LOSTFOCUS 6", "LOSTFOCUS 1", "GOTFOCUS 0", "GOTFOCUS 2"}));
  EXPECT_EQ(forms.active_form, A);
  EXPECT_EQ(forms.focus, plain(TextA));
  EXPECT_TRUE(forms.changed);

  ASSERT_TRUE(forms.put_property(plain(Check), prop(K::CheckBox, "TABSTOP"), false));
  EXPECT_FALSE(forms.set_focus(plain(Check)));
  EXPECT_TRUE(forms.events.empty());
  EXPECT_EQ(forms.focus, plain(TextA));

  // The design-time object of a control array and its element 0 are one focus.
  ASSERT_TRUE(forms.set_focus(element(Buttons, 0)));
  EXPECT_EQ(take_events(forms), (Events{"LOSTFOCUS 2", "GOTFOCUS 5(0)"}));
  EXPECT_TRUE(forms.set_focus(plain(Buttons)));
  EXPECT_TRUE(forms.events.empty());
}

TEST_F(Lifecycle, ActivateForm) {
  forms.activate_form(A);
  EXPECT_EQ(take_events(forms), (Events{"GOTFOCUS 0"}));
  forms.activate_form(A);
  EXPECT_TRUE(forms.events.empty());
  forms.open_drop_down = plain(TextA);
  forms.activate_form(std::nullopt);
  EXPECT_EQ(take_events(forms), (Events{"LOSTFOCUS 0"}));
  EXPECT_FALSE(forms.active_form);
  EXPECT_TRUE(forms.open_drop_down.is_none());
}

TEST_F(Lifecycle, SilentFocusMoveOfAnEventProcedure) {
  show_both();  // B active
  ASSERT_TRUE(forms.put_property(plain(TextA), prop(K::TextField, "TABSTOP"), false));
  forms.focus_for_event(FormEvent{"MOUSEDOWN", {}, plain(TextA)});
  // The forms' focus events only; the focus test is not made.
  EXPECT_EQ(take_events(forms), (Events{"LOSTFOCUS 1", "GOTFOCUS 0"}));
  EXPECT_EQ(forms.focus, plain(TextA));
  EXPECT_EQ(forms.active_form, A);

  const FormEvent untouched[] = {
      {"CHANGE", {}, plain(TextB)},          // not a focus event
      {"click", {}, plain(TextB)},           // the name must be exact
      {"CLICK", {}, plain(Label1)},          // a label never holds the focus
      {"CLICK", {}, plain(B)},               // a form
      {"CLICK", {}, element(Buttons, 3)},    // not loaded
      {"CLICK", {}, plain(Count)},           // bad index
  };
  for (const FormEvent& e : untouched) {
    forms.focus_for_event(e);
    EXPECT_EQ(forms.focus, plain(TextA)) << e.name;
    EXPECT_TRUE(forms.events.empty()) << e.name;
  }
}

// VISIBLE of a form goes through SHOW and HIDE: the z-order, the modal stack, the active form
// and the timers stay consistent with it.
TEST_F(Lifecycle, VisibleOfAFormShowsAndHides) {
  const ObjRef a = plain(A), b = plain(B);
  ASSERT_TRUE(assign(forms, a, "VISIBLE", true));
  EXPECT_EQ(take_events(forms), (Events{"LOAD 0", "GOTFOCUS 0", "PAINT 0"}));
  EXPECT_EQ(forms.z_order, (std::vector<std::uint16_t>{A}));
  EXPECT_EQ(forms.active_form, A);

  ASSERT_TRUE(assign(forms, a, "VISIBLE", true));  // already shown: the value only
  EXPECT_TRUE(forms.events.empty());

  ASSERT_TRUE(assign(forms, b, "VISIBLE", true));
  forms.running_timers[plain(Tick)] = 7;
  take_events(forms);
  ASSERT_TRUE(assign(forms, b, "VISIBLE", false));
  EXPECT_EQ(take_events(forms), (Events{"LOSTFOCUS 1", "GOTFOCUS 0"}));
  EXPECT_EQ(forms.z_order, (std::vector<std::uint16_t>{A}));
  EXPECT_EQ(forms.active_form, A);
  EXPECT_FALSE(forms.objects[B].shown);
  EXPECT_TRUE(forms.running_timers.empty());

  // Modal forms keep their rules: no modeless show over them, no hide below the top.
  ASSERT_TRUE(forms.show_form(B, true));
  EXPECT_EQ(code(assign(forms, b, "VISIBLE", false)), 0);
  EXPECT_TRUE(forms.modal_stack.empty());
  ASSERT_TRUE(forms.show_form(B, true));
  ASSERT_TRUE(forms.hide_form(A));
  EXPECT_EQ(code(assign(forms, a, "VISIBLE", true)), 401);
  EXPECT_EQ(stored(forms, a, "VISIBLE"), PropertyValue(false));
}

}  // namespace
}  // namespace kqui
