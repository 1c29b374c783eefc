/*
 * Checks the properties and methods offered by each control kind against lists written out by
 * hand. An expected property is one text row, and render turns an actual descriptor into the same
 * form, so a wrong name, type, limit, default or access shows as a readable string mismatch. The
 * order of rows counts, because lookups report positions in the same list. Longer tables are cut
 * and joined from shorter ones, so changing a shared row changes several kinds, and a table must
 * be defined after those it is built from. Further tests cover lookup by name, starting values,
 * focus, methods and kinds outside the range.
 */
#include "kq-ui/catalogue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kqui {
namespace {

using K = ControlKind;
using Rows = std::vector<std::string>;

// One entry as "NAME Type limits default access"; limits "-" when there are none, text defaults
// quoted, "Zero" for no stored default.
std::string render(const PropertyDescriptor& d) {
  // Indexed by the number of the property type, so the names must stand in the order of the
  // PropertyType enumerators.
  static const char* const kTypes[] = {"Integer", "Single", "String", "Boolean", "ObjectRef", "IntegerList"};
  std::string s(d.name);
  s += ' ';
  s += kTypes[static_cast<int>(d.type)];
  s += ' ';
  // One missing limit leaves its side of the dots empty, so a minimum of 1 alone would read "1..".
  if (d.min || d.max)
    s += (d.min ? std::to_string(*d.min) : "") + ".." + (d.max ? std::to_string(*d.max) : "");
  else
    s += '-';
  s += ' ';
  // std::visit needs an answer for each alternative a default can hold, so a new alternative needs
  // an overload here. std::to_string writes six decimals, which makes 1.5 read "1.500000f".
  struct Visitor {
    std::string operator()(std::int32_t n) const { return std::to_string(n); }
    std::string operator()(float x) const { return std::to_string(x) + "f"; }
    std::string operator()(std::string_view t) const {
      std::string quoted(1, '"');
      quoted.append(t).push_back('"');
      return quoted;
    }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    // Keeps an entry without a stored default apart from one that stores 0, False or an empty
    // text.
    std::string operator()(ZeroDefault) const { return "Zero"; }
  };
  s += std::visit(Visitor{}, d.default_value);
  s += d.writable ? " rw" : " ro";
  return s;
}

// Joins two tables. The left one is taken by value, so the named tables used in a sum stay as they
// are.
Rows operator+(Rows a, const Rows& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// n must not exceed the number of rows; the iterator is moved without a check.
Rows first(const Rows& rows, std::size_t n) { return Rows(rows.begin(), rows.begin() + n); }
// Works on its own copy, so kHead keeps its row when a kind needs another one in that place. at
// throws for an index past the end instead of writing there.
Rows replaced(Rows rows, std::size_t index, std::string row) {
  rows.at(index) = std::move(row);
  return rows;
}

// The expected catalogue, written out per kind independently of the library's group tables.
const Rows kHead = {
    "BACKCOLOR Integer 0..15 7 rw",
    "ENABLED Boolean - True rw",
    "HEIGHT Integer 1..254 1 rw",
    "LEFT Integer 0..254 0 rw",
    "MOUSEPOINTER Integer 0..12 0 rw",
    "PARENT ObjectRef - Zero ro",
    "TAG String - \"\" rw",
    "TOP Integer 0..254 0 rw",
    "VISIBLE Boolean - True rw",
    "WIDTH Integer 1..254 1 rw",
};
// Rows used by several kinds. They stand above the tables because objects at namespace scope in
// one file are initialised in order of definition, and a table built earlier would copy strings
// not yet constructed.
const std::string kIndex = "INDEX Integer - 0 rw";
const std::string kTabIndex = "TABINDEX Integer - 0 rw";
const std::string kTabStop = "TABSTOP Boolean - True rw";
const std::string kCtlName = "CTLNAME String - \"\" rw";
const std::string kForeColor = "FORECOLOR Integer 0..15 0 rw";
const std::string kDragMode = "DRAGMODE Integer 0..1 0 rw";
const std::string kCaption = "CAPTION String - \"\" rw";
const std::string kText = "TEXT String - \"\" rw";
const std::string kList = "LIST String - Zero ro";
const std::string kListCount = "LISTCOUNT Integer - Zero ro";
const std::string kListIndex = "LISTINDEX Integer - -1 rw";

// 18 rows: ten from kHead, then INDEX at position 10 up to VALUE at 17. Other tables cut it by
// count: the first 14 end with CTLNAME and the first 16 with DRAGMODE, so a row inserted here
// shifts those cuts.
const Rows kCheckBox = kHead + Rows{kIndex, kTabIndex, kTabStop, kCtlName, kForeColor, kDragMode,
                                    kCaption, "VALUE Integer 0..2 0 rw"};
// The first 17 rows, up to LISTINDEX, are reused for the drive and file lists.
const Rows kDirectoryList =
    first(kCheckBox, 14) + Rows{kList, kListCount, kListIndex, "PATH String - \"\" rw", kText};
// Used for both scroll bars: 16 shared rows and 6 of their own, which puts VALUE at position 21.
const Rows kScrollBar = first(kCheckBox, 16) + Rows{"ATTACHED Boolean - Zero ro",
                                                   "LARGECHANGE Integer 1..32767 1 rw",
                                                   "MIN Integer -32768..32767 0 rw",
                                                   "MAX Integer -32768..32767 32767 rw",
                                                   "SMALLCHANGE Integer 1..32767 1 rw",
                                                   "VALUE Integer -32768..32767 0 rw"};

// Each pair names its kind, so the order of the pairs is free, while the order of rows within a
// pair is compared. The positions given to replaced count from 0 in kHead: 8 is VISIBLE, 2 is
// HEIGHT and 9 is WIDTH. A form differs by starting hidden, a spin control by its read-only size.
const std::vector<std::pair<K, Rows>> kExpected = {
    {K::Form, replaced(kHead, 8, "VISIBLE Boolean - False rw") +
                  Rows{kForeColor, kDragMode, "AUTOREDRAW Boolean - False rw",
                       "BORDERSTYLE Integer 0..6 2 rw", kCaption, "CONTROLBOX Boolean - True rw",
                       "CURRENTX Integer - 0 rw", "CURRENTY Integer - 0 rw", "FORMNAME String - \"\" rw",
                       "FORMTYPE Integer 0..1 0 rw", "MAXBUTTON Boolean - True rw",
                       "MINBUTTON Boolean - True rw", "SCALEHEIGHT Integer - Zero ro",
                       "SCALEWIDTH Integer - Zero ro", "WINDOWSTATE Integer 0..2 0 rw"}},
    {K::CheckBox, kCheckBox},
    {K::ComboBox, first(kCheckBox, 16) + Rows{kList, kListCount, kListIndex, "SORTED Boolean - False rw",
                                              "SELLENGTH Integer - 0 rw", "SELSTART Integer - 0 rw",
                                              "SELTEXT String - \"\" rw", "STYLE Integer 0..2 0 rw", kText}},
    {K::CommandButton, first(kCheckBox, 14) + Rows{kDragMode, "CANCEL Boolean - False rw", kCaption,
                                                   "DEFAULT Boolean - False rw", "VALUE Boolean - False rw"}},
    {K::DirectoryList, kDirectoryList},
    {K::DriveList, first(kDirectoryList, 17) + Rows{"DRIVE String - \"\" rw", kText}},
    {K::FileList, first(kDirectoryList, 17) +
                      Rows{"FILENAME String - \"\" rw", "PATH String - \"\" rw", "PATTERN String - \"*.*\" rw",
                           "ARCHIVE Boolean - True rw", "HIDDEN Boolean - False rw", "NORMAL Boolean - True rw",
                           "READONLY Boolean - True rw", "SYSTEM Boolean - False rw", kText}},
    {K::Frame, kHead + Rows{kIndex, kTabIndex, kCtlName, kDragMode, kCaption}},
    {K::HorizontalScrollBar, kScrollBar},
    {K::Label, kHead + Rows{kIndex, kTabIndex, kCtlName, kForeColor, kDragMode, "ALIGNMENT Integer 0..2 0 rw",
                            "AUTOSIZE Boolean - False rw", "BORDERSTYLE Integer 0..2 0 rw", kCaption}},
    {K::ItemList,
     first(kCheckBox, 16) + Rows{kList, kListCount, kListIndex, "SORTED Boolean - False rw", kText}},
    {K::Menu, {kCaption, "CHECKED Boolean - False rw", kCtlName, "ENABLED Boolean - True rw", kIndex,
               "PARENT ObjectRef - Zero ro", "SEPARATOR Boolean - False rw", "TAG String - \"\" rw",
               "VISIBLE Boolean - True rw", "SHORTCUT String - \"\" rw"}},
    {K::OptionButton, first(kCheckBox, 16) + Rows{kCaption, "VALUE Integer -1..1 0 rw"}},
    {K::PictureBox, first(kCheckBox, 16) + Rows{"AUTOREDRAW Boolean - False rw", "BORDERSTYLE Integer 0..2 1 rw",
                                                "CURRENTX Integer - 0 rw", "CURRENTY Integer - 0 rw",
                                                "SCALEHEIGHT Integer - Zero ro", "SCALEWIDTH Integer - Zero ro"}},
    {K::TextField, first(kCheckBox, 16) + Rows{"BORDERSTYLE Integer 0..1 1 rw", "MULTILINE Boolean - False rw",
                                               "SCROLLBARS Integer 0..3 0 rw", "SELLENGTH Integer - 0 rw",
                                               "SELSTART Integer - 0 rw", "SELTEXT String - \"\" rw", kText}},
    {K::Timer, {kCtlName, "ENABLED Boolean - True rw", kIndex, "INTERVAL Integer 0..65535 0 rw",
                "PARENT ObjectRef - Zero ro", "TAG String - \"\" rw"}},
    {K::VerticalScrollBar, kScrollBar},
    {K::ScreenObject, {"ACTIVECONTROL ObjectRef - Zero ro", "ACTIVEFORM ObjectRef - Zero ro",
                       "AUTOREDRAW Boolean - False rw", "CONTROLPANEL IntegerList 0..15 0 rw",
                       "HEIGHT Integer - Zero ro", "WIDTH Integer - Zero ro", "MOUSEPOINTER Integer 0..12 0 rw"}},
    {K::SpinControl, replaced(replaced(kHead, 2, "HEIGHT Integer 1..254 1 ro"), 9, "WIDTH Integer 1..254 1 ro") +
                         Rows{kIndex, kTabIndex, kTabStop, kCtlName, "BORDERSTYLE Integer - Zero ro",
                              "INTERVAL Integer 0..65535 250 rw", "MIN Integer -32768..32767 0 rw",
                              "MAX Integer -32768..32767 32767 rw", "STYLE Integer 0..1 0 rw",
                              "VALUE Integer -32768..32767 0 rw"}},
};

// Lets a test walk the kinds by number; tables indexed this way must follow the order of the
// ControlKind values.
K kind_at(std::size_t k) { return static_cast<K>(k); }

// The counts are written as plain numbers in kind order, apart from kExpected, so a row lost from
// both the catalogue and the expected table is still noticed. The combo box, for example, has 16
// shared rows and 9 more, 25 together.
TEST(Catalogue, EntryCountsPerKind) {
  const std::size_t counts[kControlKindCount] = {25, 18, 25, 19, 19, 19, 26, 15, 22, 19,
                                                  21, 10, 18, 22, 23, 6,  22, 7,  20};
  for (std::size_t k = 0; k < kControlKindCount; ++k)
    EXPECT_EQ(properties_of_kind(kind_at(k)).size(), counts[k]) << "kind " << k;
}

// The number of pairs is checked first, so a new kind without an expected table fails here.
TEST(Catalogue, EveryEntryMatchesTheCatalogue) {
  ASSERT_EQ(kExpected.size(), kControlKindCount);
  for (const auto& [kind, rows] : kExpected) {
    const auto actual = properties_of_kind(kind);
    // A fatal check, because the loop below indexes actual by the length of rows.
    ASSERT_EQ(actual.size(), rows.size()) << "kind " << int(kind);
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(render(actual[i]), rows[i]) << "kind " << int(kind) << " index " << i;
  }
}

// Compares the entries by value, so the lists may be separate copies as long as their contents and
// order agree.
TEST(Catalogue, RepeatedCallsGiveTheSameList) {
  for (std::size_t k = 0; k < kControlKindCount; ++k) {
    const auto a = properties_of_kind(kind_at(k));
    const auto b = properties_of_kind(kind_at(k));
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]);
  }
}

// Properties the rest of the forms layer relies on for every entry.
TEST(Catalogue, EntryInvariants) {
  for (std::size_t k = 0; k < kControlKindCount; ++k) {
    const auto rows = properties_of_kind(kind_at(k));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const PropertyDescriptor& d = rows[i];
      // Adds the property and the kind to the message of a failure inside the loop, which would
      // otherwise name neither.
      SCOPED_TRACE(std::string(d.name) + " of kind " + std::to_string(k));
      // Holds also where the stored default has another type than the property: CONTROLPANEL
      // stores the integer 0 but must start as an integer list.
      EXPECT_EQ(property_value_type(initial_value(d)), d.type);
      // An entry without a stored default has to be read-only, as PARENT and LISTCOUNT are.
      if (std::holds_alternative<ZeroDefault>(d.default_value)) {
        EXPECT_FALSE(d.writable);
      }
      // An integer default must lie within its own limits. A missing limit is replaced by the end
      // of the 32-bit range, so that side passes.
      if (const auto* n = std::get_if<std::int32_t>(&d.default_value)) {
        EXPECT_GE(*n, d.min.value_or(INT32_MIN));
        EXPECT_LE(*n, d.max.value_or(INT32_MAX));
      }
      // Names are unique within a kind, so a lookup by name finds the entry at its own index.
      const auto found = find_property(kind_at(k), d.name);
      // Stops the test before found is dereferenced when the lookup gives nothing.
      ASSERT_TRUE(found);
      EXPECT_EQ(found->index, i);
      EXPECT_EQ(found->descriptor, d);
    }
  }
}

TEST(FindProperty, NamesAndIndexes) {
  // The name is a std::string so that it can carry a zero byte, which would end a plain C string.
  struct Case {
    K kind;
    std::string name;
    int index;  // -1: not found
  };
  // Expected positions follow from the tables above: VALUE of a command button comes after 14
  // shared rows and four of its own, so at 18. The bytes C1, E1 and C5 are A, a and E with the top
  // bit set, and must not match those letters. "TA" with a zero byte has the length of TAG, so a
  // comparison of lengths alone would not refuse it.
  const Case cases[] = {
      {K::Form, "visible", 8},
      {K::Form, "ViSiBlE", 8},
      {K::CheckBox, "Visible", 8},
      {K::Form, "VISIBL", -1},
      {K::Form, "VISIBLES", -1},
      {K::Form, "", -1},
      {K::Menu, "BACKCOLOR", -1},
      {K::Menu, "visible", 8},
      {K::ScreenObject, "PARENT", -1},
      {K::Timer, "parent", 4},
      {K::CheckBox, "value", 17},
      {K::CommandButton, "value", 18},
      {K::HorizontalScrollBar, "value", 21},
      {K::VerticalScrollBar, "value", 21},
      {K::OptionButton, "value", 17},
      {K::SpinControl, "value", 19},
      {K::Form, "value", -1},
      // Only A-Z fold; every other byte must be identical.
      {K::Form, "T\xC1G", -1},
      {K::Form, "t\xE1g", -1},
      {K::Form, "VISIBL\xC5", -1},
      {K::Form, "VISIBLE\xCC\x81", -1},
      {K::Form, std::string("TAG\0", 4), -1},
      {K::Form, std::string("TA\0", 3), -1},
      {K::CheckBox, "CTLNAME", 13},
      {K::CheckBox, "CTL_NAME", -1},
  };
  for (const Case& c : cases) {
    const auto found = find_property(c.kind, c.name);
    if (c.index < 0) {
      EXPECT_FALSE(found) << c.name << " in kind " << int(c.kind);
    } else {
      ASSERT_TRUE(found) << c.name << " in kind " << int(c.kind);
      EXPECT_EQ(found->index, c.index) << c.name << " in kind " << int(c.kind);
    }
  }
}

// The same name can have a different descriptor in another kind, so the lookup must return the
// entry of the kind asked for: VISIBLE starts False on a form and True on a check box.
TEST(FindProperty, ReturnsTheKindsDescriptor) {
  // Comparing whole PropertyDefault values checks the held type too; False would not equal the
  // integer 0.
  EXPECT_EQ(find_property(K::Form, "visible")->descriptor.default_value, PropertyDefault{false});
  EXPECT_EQ(find_property(K::CheckBox, "visible")->descriptor.default_value, PropertyDefault{true});
  EXPECT_EQ(find_property(K::SpinControl, "INTERVAL")->descriptor.default_value, PropertyDefault{250});
  EXPECT_EQ(find_property(K::Timer, "INTERVAL")->descriptor.default_value, PropertyDefault{0});
  EXPECT_FALSE(find_property(K::SpinControl, "HEIGHT")->descriptor.writable);
  EXPECT_TRUE(find_property(K::TextField, "HEIGHT")->descriptor.writable);
  EXPECT_EQ(find_property(K::FileList, "pattern")->descriptor.default_value,
            PropertyDefault{std::string_view("*.*")});
}

// Single and IntegerList are expected to give the integer 0, not a float or an empty list; the
// comparison covers the held type as well as the value.
TEST(PropertyValues, ZeroOfEachType) {
  EXPECT_EQ(zero_of_type(PropertyType::Integer), PropertyValue{std::int32_t{0}});
  EXPECT_EQ(zero_of_type(PropertyType::Single), PropertyValue{std::int32_t{0}});
  EXPECT_EQ(zero_of_type(PropertyType::String), PropertyValue{std::string()});
  EXPECT_EQ(zero_of_type(PropertyType::Boolean), PropertyValue{false});
  EXPECT_EQ(zero_of_type(PropertyType::ObjectRef), PropertyValue{kqruntime::ObjRef::none()});
  EXPECT_EQ(zero_of_type(PropertyType::IntegerList), PropertyValue{std::int32_t{0}});
}

TEST(PropertyValues, InitialValues) {
  auto initial = [](K kind, std::string_view name) { return initial_value(find_property(kind, name)->descriptor); };
  // The single stored 0 is expected to become a list of 18 zeros.
  EXPECT_EQ(initial(K::ScreenObject, "CONTROLPANEL"), PropertyValue{std::vector<std::int32_t>(18, 0)});
  EXPECT_EQ(initial(K::FileList, "PATTERN"), PropertyValue{std::string("*.*")});
  EXPECT_EQ(initial(K::Form, "VISIBLE"), PropertyValue{false});
  EXPECT_EQ(initial(K::Label, "VISIBLE"), PropertyValue{true});
  EXPECT_EQ(initial(K::TextField, "PARENT"), PropertyValue{kqruntime::ObjRef::none()});
  EXPECT_EQ(initial(K::ItemList, "LISTINDEX"), PropertyValue{std::int32_t{-1}});
  EXPECT_EQ(initial(K::ItemList, "LIST"), PropertyValue{std::string()});
  EXPECT_EQ(initial(K::HorizontalScrollBar, "ATTACHED"), PropertyValue{false});
  EXPECT_EQ(initial(K::SpinControl, "INTERVAL"), PropertyValue{std::int32_t{250}});

  // Built by hand because no expected table has a property of type Single. The fields are filled
  // by position: both limits, default, name, access, type.
  PropertyDescriptor single{std::nullopt, std::nullopt, 1.5f, "X", true, PropertyType::Single};
  EXPECT_EQ(initial_value(single), PropertyValue{1.5f});
}

// The type is read from the alternative the value holds, not from its contents, so an empty list
// still counts as IntegerList.
TEST(PropertyValues, TypeCodeIsTheAlternative) {
  EXPECT_EQ(property_value_type(std::int32_t{3}), PropertyType::Integer);
  EXPECT_EQ(property_value_type(2.0f), PropertyType::Single);
  EXPECT_EQ(property_value_type(std::string("a")), PropertyType::String);
  EXPECT_EQ(property_value_type(true), PropertyType::Boolean);
  EXPECT_EQ(property_value_type(kqruntime::ObjRef::plain(1)), PropertyType::ObjectRef);
  EXPECT_EQ(property_value_type(std::vector<std::int32_t>{}), PropertyType::IntegerList);
}

TEST(Kinds, FocusAndMethodsPerKind) {
  struct Row {
    bool focus;
    bool methods;
    Rows names;
  };
  // Method names are compared by position, so their order in these lists matters.
  const Rows focusable = {"DRAG", "MOVE", "REFRESH", "SETFOCUS"};
  const Rows list = {"ADDITEM", "DRAG", "MOVE", "REFRESH", "REMOVEITEM", "SETFOCUS"};
  const Rows passive = {"DRAG", "MOVE", "REFRESH"};
  // One row per kind, in the order of the ControlKind values. Focus and methods are independent:
  // rows 4 to 6 take the focus but have no methods, and the scroll bars take it with a list that
  // has no SETFOCUS.
  const Row rows[kControlKindCount] = {
      {false, true,
       {"CLS", "DRAG", "HIDE", "LOAD", "MOVE", "PRINT", "PRINTFORM", "REFRESH", "SHOW", "TEXTHEIGHT", "TEXTWIDTH",
        "UNLOAD"}},
      {true, true, focusable},
      {true, true, list},
      {true, true, focusable},
      {true, false, {}},
      {true, false, {}},
      {true, false, {}},
      {false, true, passive},
      {true, true, passive},
      {false, true, passive},
      {true, true, list},
      {false, false, {}},
      {true, true, focusable},
      {true, true, {"CLS", "DRAG", "MOVE", "PRINT", "REFRESH", "SETFOCUS", "TEXTHEIGHT", "TEXTWIDTH"}},
      {true, true, focusable},
      {false, false, {}},
      {true, true, passive},
      {false, true, {"HIDE", "SHOW"}},
      {true, true, {"DRAG", "REFRESH", "SETFOCUS"}},
  };
  const std::size_t counts[kControlKindCount] = {12, 4, 6, 4, 0, 0, 0, 3, 3, 3, 6, 0, 4, 8, 4, 0, 3, 2, 3};
  for (std::size_t k = 0; k < kControlKindCount; ++k) {
    SCOPED_TRACE("kind " + std::to_string(k));
    const K kind = kind_at(k);
    EXPECT_EQ(can_hold_focus(kind), rows[k].focus);
    EXPECT_EQ(has_methods(kind), rows[k].methods);
    const auto table = control_method_table(kind);
    EXPECT_EQ(table.size(), counts[k]);
    // Fatal, since the loop below reads names by the table's size.
    ASSERT_EQ(table.size(), rows[k].names.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(table[i], rows[k].names[i]);
      EXPECT_EQ(method_name(kind, i), rows[k].names[i]);
    }
    // The position after the last method must give no name; for a kind without methods that is
    // position 0.
    EXPECT_FALSE(method_name(kind, counts[k]));
  }
}

// Bytes 0 to 18 are kinds, so 19 is the first one refused. A kind forced by a cast must give empty
// tables, no lookup result and false, not a read past the end of a table.
TEST(Kinds, OutsideTheRange) {
  EXPECT_EQ(control_kind_from_byte(0), K::Form);
  EXPECT_EQ(control_kind_from_byte(18), K::SpinControl);
  EXPECT_FALSE(control_kind_from_byte(19));
  EXPECT_FALSE(control_kind_from_byte(255));

  const K bad = static_cast<K>(19);
  EXPECT_TRUE(properties_of_kind(bad).empty());
  EXPECT_FALSE(find_property(bad, "VISIBLE"));
  EXPECT_TRUE(control_method_table(bad).empty());
  EXPECT_FALSE(method_name(bad, 0));
  EXPECT_FALSE(has_methods(bad));
  EXPECT_FALSE(can_hold_focus(bad));
}

}  // namespace
}  // namespace kqui
