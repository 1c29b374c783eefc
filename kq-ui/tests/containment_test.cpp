// Screen rectangles, drawing order and menu items.
#include <gtest/gtest.h>

#include "kq-ui/tests/forms_fixture.h"

namespace kqui {
namespace {

using namespace testing;
using Refs = std::vector<ObjRef>;

// Builds ten objects over an 80 by 25 screen. The enumerators are indexes into the definition
// list, so both must keep the same order; Count is one past the end and stands for an object that
// does not exist.
class Containment : public ::testing::Test {
 protected:
  // The button and the check box are defined before the frame that holds them.
  enum : std::uint16_t { F, Button, Check, Frame1, Arr, Title, Item, Hidden, HiddenItem, Other, Count };

  Containment()
      : forms({def("Form1", K::Form), def("Button", K::CommandButton, Frame1), def("Check", K::CheckBox, F),
               def("Frame1", K::Frame, F), def("Arr", K::Label, F, true), def("mnuFile", K::Menu, F),
               def("mnuOpen", K::Menu, Title), def("mnuHidden", K::Menu, F), def("mnuInside", K::Menu, Hidden),
               def("Form2", K::Form)},
              80, 25) {}

  // Stores raw through put_property, so no assignment checks run. The object must exist, because
  // the result of find is dereferenced unchecked.
  void place(const ObjRef& r, std::int32_t left, std::int32_t top) {
    const K kind = forms.find(r)->kind;
    ASSERT_TRUE(forms.put_property(r, prop(kind, "LEFT"), left));
    ASSERT_TRUE(forms.put_property(r, prop(kind, "TOP"), top));
  }

  FormsState forms;
};

TEST_F(Containment, RectanglesAddTheContainersOffsets) {
  place(plain(F), 10, 5);
  place(plain(Frame1), 2, 1);
  place(plain(Button), 3, 2);
  ASSERT_TRUE(forms.put_property(plain(Button), prop(K::CommandButton, "WIDTH"), std::int32_t{8}));
  // Offsets add up along Button, Frame1 and F: 3 + 2 + 10 = 15 across and 2 + 1 + 5 = 8 down.
  EXPECT_EQ(forms.screen_rect(plain(Button)), (ScreenRect{15, 8, 8, 1}));
  EXPECT_EQ(forms.screen_rect(plain(F)), (ScreenRect{10, 5, 1, 1}));
  // A negative LEFT counts as 0 (a raw store; assignments refuse it).
  ASSERT_TRUE(forms.put_property(plain(Frame1), prop(K::Frame, "LEFT"), std::int32_t{-4}));
  // With the frame's -4 taken as 0, the column is 10 + 0 + 3 = 13.
  EXPECT_EQ(forms.screen_rect(plain(Button))->column, 13);
  EXPECT_EQ(forms.screen_rect(plain(Count)), std::nullopt);
  // A container that is a missing element: no rectangle.
  ASSERT_TRUE(forms.put_property(plain(Check), prop(K::CheckBox, "PARENT"), element(Arr, 3)));
  EXPECT_EQ(forms.screen_rect(plain(Check)), std::nullopt);
}

TEST_F(Containment, DrawingOrderPutsContainersFirst) {
  ASSERT_TRUE(forms.load_element(Arr, 2));
  // Frame1 moves ahead of Button, which sits in it; the other objects keep definition order, and
  // the loaded element follows them. The form itself is not listed.
  EXPECT_EQ(forms.drawing_order(F), (Refs{plain(Frame1), plain(Button), plain(Check), plain(Arr), plain(Title),
                                          plain(Item), plain(Hidden), plain(HiddenItem), element(Arr, 2)}));
  EXPECT_EQ(forms.drawing_order(Other), Refs{});
  // A PARENT cycle leaves both out, and the queries return.
  ASSERT_TRUE(forms.put_property(plain(Check), prop(K::CheckBox, "PARENT"), plain(Frame1)));
  ASSERT_TRUE(forms.put_property(plain(Frame1), prop(K::Frame, "PARENT"), plain(Check)));
  // Button is missing too, since its container Frame1 is no longer reachable from the form.
  EXPECT_EQ(forms.drawing_order(F), (Refs{plain(Arr), plain(Title), plain(Item), plain(Hidden), plain(HiddenItem),
                                          element(Arr, 2)}));
  EXPECT_TRUE(forms.screen_rect(plain(Check)));
}

TEST_F(Containment, MenuChildrenAreTheVisibleMenusOfAContainer) {
  ASSERT_TRUE(forms.put_property(plain(Hidden), prop(K::Menu, "VISIBLE"), false));
  EXPECT_EQ(forms.menu_children(plain(F)), (Refs{plain(Title)}));
  EXPECT_EQ(forms.menu_children(plain(Title)), (Refs{plain(Item)}));
  // A menu's own VISIBLE does not affect the list of its children: Hidden drops out of F's list
  // but still lists HiddenItem.
  EXPECT_EQ(forms.menu_children(plain(Hidden)), (Refs{plain(HiddenItem)}));
  EXPECT_EQ(forms.menu_children(ObjRef::none()), Refs{});
}

}  // namespace
}  // namespace kqui
