// A form with one control of each kind the keyboard and the mouse drive, a menu bar, and a second
// form on top of it; keys and mouse inputs applied in sequence.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kq-runtime/host.h"
#include "kq-ui/tests/forms_fixture.h"
#include "tools/kqtest/temp_dir.h"

namespace kqui::testing {

struct Key {
  std::string text;
  std::uint8_t modifiers = 0;
};

inline Key shift(Key k) { return {k.text, static_cast<std::uint8_t>(k.modifiers | kqruntime::kModShift)}; }
inline Key ctrl(Key k) { return {k.text, static_cast<std::uint8_t>(k.modifiers | kqruntime::kModCtrl)}; }
inline Key alt(Key k) { return {k.text, static_cast<std::uint8_t>(k.modifiers | kqruntime::kModAlt)}; }
inline Key extended(char scan) { return {std::string{'\0', scan}, 0}; }

inline const Key kBackspace{"\b"}, kTab{"\t"}, kEnter{"\r"}, kEsc{"\x1b"}, kSpace{" "};
inline const Key kUp = extended(72), kDown = extended(80), kLeft = extended(75), kRight = extended(77),
                 kHome = extended(71), kEnd = extended(79), kF1 = extended(59), kF5 = extended(63);

// Mouse input kinds.
inline constexpr auto kPress = kqruntime::InputEvent::MouseKind::Down, kRelease = kqruntime::InputEvent::MouseKind::Up,
                      kMoved = kqruntime::InputEvent::MouseKind::Move;

// Forms on an 80 x 25 screen with the set-up steps the input fixtures share.
struct FormsOnScreen {
  explicit FormsOnScreen(std::vector<ObjectDefinition> definitions) : forms(std::move(definitions), 80, 25) {}

  void place(std::uint16_t o, std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
    set(o, "LEFT", left);
    set(o, "TOP", top);
    set(o, "WIDTH", width);
    set(o, "HEIGHT", height);
  }
  void set(std::uint16_t o, std::string_view name, PropertyValue v) {
    EXPECT_TRUE(forms.set_property_by_name(o, name, std::move(v))) << name;
  }
  PropertyValue get(std::uint16_t o, std::string_view name) { return stored(forms, plain(o), name); }

  FormsState forms;
};

// Form1 (60 x 20 at the screen's corner) holds the controls and the menus; Form2 (30 x 8 at column
// 20, row 10) holds one text box. Controls sit on rows 1 to 14 of Form1 (the vertical scroll bar in
// column 50, rows 2 to 7); see the constructor.
// A fresh one per case of a table.
struct InputForms : FormsOnScreen {
  enum : std::uint16_t {
    Form1, Text1, Ok, Cancel, Check, Opt1, Opt2, List1, Combo1, HBar, Spin, Label1, Frame1,
    FileMenu, OpenItem, SaveItem, RecentItem, Recent1, EditMenu, Form2, Text2, VBar, Count
  };

  InputForms()
      : FormsOnScreen({def("Form1", K::Form), def("Text1", K::TextField, Form1), def("Ok", K::CommandButton, Form1),
               def("Cancel", K::CommandButton, Form1), def("Check", K::CheckBox, Form1),
               def("Opt1", K::OptionButton, Form1), def("Opt2", K::OptionButton, Form1),
               def("List1", K::ItemList, Form1), def("Combo1", K::ComboBox, Form1),
               def("HBar", K::HorizontalScrollBar, Form1), def("Spin", K::SpinControl, Form1),
               def("Label1", K::Label, Form1), def("Frame1", K::Frame, Form1), def("FileMenu", K::Menu, Form1),
               def("OpenItem", K::Menu, FileMenu), def("SaveItem", K::Menu, FileMenu),
               def("RecentItem", K::Menu, FileMenu), def("Recent1", K::Menu, RecentItem),
               def("EditMenu", K::Menu, Form1), def("Form2", K::Form), def("Text2", K::TextField, Form2),
               def("VBar", K::VerticalScrollBar, Form1)}) {
    place(Form1, 0, 0, 60, 20);
    place(Text1, 1, 1, 10, 1);
    place(Ok, 1, 3, 6, 1);
    place(Cancel, 10, 3, 8, 1);
    place(Check, 1, 5, 10, 1);
    place(Opt1, 1, 6, 8, 1);
    place(Opt2, 10, 6, 8, 1);
    place(List1, 1, 8, 10, 4);
    place(Combo1, 12, 8, 10, 1);
    place(HBar, 1, 13, 10, 1);
    place(Spin, 12, 13, 1, 2);
    place(Label1, 30, 1, 10, 1);
    place(Frame1, 30, 5, 10, 5);
    place(Form2, 20, 10, 30, 8);
    place(Text2, 1, 1, 10, 1);
    place(VBar, 50, 2, 1, 6);
    set(Ok, "CAPTION", std::string("&OK"));
    set(Ok, "DEFAULT", true);
    set(Cancel, "CAPTION", std::string("&Cancel"));
    set(Cancel, "CANCEL", true);
    set(Check, "CAPTION", std::string("C&heck"));
    set(Opt1, "CAPTION", std::string("Opt&1"));
    set(Opt2, "CAPTION", std::string("Opt&2"));
    set(Label1, "CAPTION", std::string("&Name"));
    set(Frame1, "CAPTION", std::string("&Group"));
    set(FileMenu, "CAPTION", std::string("&File"));
    set(OpenItem, "CAPTION", std::string("&Open"));
    set(SaveItem, "CAPTION", std::string("&Save"));
    set(SaveItem, "SHORTCUT", std::string("Ctrl + S"));
    set(RecentItem, "CAPTION", std::string("&Recent"));
    set(Recent1, "CAPTION", std::string("&1 first.txt"));
    set(EditMenu, "CAPTION", std::string("&Edit"));
    // TAB order: Text1, Ok, Cancel, Check, Opt1 and Opt2 (equal TABINDEX), List1, Combo1, HBar, Spin.
    const std::uint16_t order[] = {Text1, Ok, Cancel, Check, Opt1, Opt2, List1, Combo1, HBar, Spin};
    std::int32_t tab = 0;
    for (std::uint16_t o : order) set(o, "TABINDEX", o == Opt2 ? tab - 1 : tab++);
    set(VBar, "TABSTOP", false);
    forms.list_items[plain(List1)] = {"a", "b", "c"};
    forms.list_items[plain(Combo1)] = {"x", "y"};
    EXPECT_TRUE(forms.show_form(Form1, false));
    take_events(forms);
  }

  // Focus on the control without its events.
  void focus_on(std::uint16_t o) {
    EXPECT_TRUE(forms.set_focus(plain(o)));
    take_events(forms);
  }
  void keys(const std::vector<Key>& ks) {
    for (const Key& k : ks) forms.handle_key(k.text, k.modifiers);
  }
  // Left button press and release on a 1-based cell.
  void click(std::uint64_t row, std::uint64_t column, std::uint64_t time = 0, std::uint8_t buttons = 1) {
    forms.handle_mouse(row, column, buttons, 0, kPress, 0);
    forms.handle_mouse(row, column, buttons, 0, kRelease, time);
  }
};

// Form1 with the focus in Text1 and the lists side by side, 1-based screen cells:
// List1, columns 2 to 11, rows 2 to 6: the border, items a, b and c of a to e, the border;
// Combo1 (STYLE 1), columns 13 to 22, rows 2 to 7: its line, the border, items x and y, an empty
// row, the border; Files and Dirs over a temporary directory, columns 2 to 13 and 15 to 26, rows 8
// to 11: the border, two item rows (a.txt and b.txt of three files; the directories one and two),
// the border; Drive, one line on row 8 from column 28.
struct ListForms : FormsOnScreen {
  enum : std::uint16_t { Form1, Text1, List1, Combo1, Files, Dirs, Drive };

  ListForms()
      : FormsOnScreen({def("Form1", K::Form), def("Text1", K::TextField, Form1), def("List1", K::ItemList, Form1),
               def("Combo1", K::ComboBox, Form1), def("Files", K::FileList, Form1),
               def("Dirs", K::DirectoryList, Form1), def("Drive", K::DriveList, Form1)}) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::ofstream(dir.path() / name) << "x";
    for (const char* name : {"one", "two"}) std::filesystem::create_directory(dir.path() / name);
    place(Form1, 0, 0, 40, 20);
    place(Text1, 30, 1, 8, 1);
    place(List1, 1, 1, 10, 5);
    place(Combo1, 12, 1, 10, 6);
    place(Files, 1, 7, 12, 4);
    place(Dirs, 14, 7, 12, 4);
    place(Drive, 27, 7, 8, 3);
    set(Combo1, "STYLE", std::int32_t{1});
    // The checked assignment builds the items.
    EXPECT_TRUE(assign(forms, plain(Files), "PATH", dir.path().string()));
    EXPECT_TRUE(assign(forms, plain(Dirs), "PATH", dir.path().string()));
    EXPECT_TRUE(assign(forms, plain(Drive), "DRIVE", std::string("c:")));
    forms.list_items[plain(List1)] = {"a", "b", "c", "d", "e"};
    forms.list_items[plain(Combo1)] = {"x", "y"};
    EXPECT_TRUE(forms.show_form(Form1, false));
    EXPECT_TRUE(forms.set_focus(plain(Text1)));
    take_events(forms);
  }

  kqtest::TempDir dir;
};

}  // namespace kqui::testing
