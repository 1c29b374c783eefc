// Editing keys in a text box: typing over the selection, Backspace, Enter in a multi-line box,
// keys that edit nothing, positions counted in characters.
#include <gtest/gtest.h>

#include <algorithm>

#include "kq-ui/tests/input_fixture.h"

namespace kqui {
namespace {

using namespace testing;
using F = InputForms;

struct EditCase {
  const char* text;
  std::int32_t start, length;
  bool multiline;
  std::vector<Key> keys;
  const char* want_text;
  std::int32_t want_start, want_length;
  std::size_t changes;  // CHANGE events queued on the text box
};

TEST(TextEdit, KeysInATextBox) {
  const std::vector<EditCase> cases = {
      {"abc", 1, 1, false, {{"X"}}, "aXc", 2, 0, 1},
      {"abc", 3, 0, false, {kBackspace}, "ab", 2, 0, 1},
      {"abc", 0, 0, false, {kBackspace}, "abc", 0, 0, 0},
      {"abc", 10, 0, false, {kBackspace}, "abc", 3, 0, 1},   // caret past the end: nothing deleted
      {"abcd", 1, 2, false, {kBackspace}, "bcd", 0, 0, 1},   // only the character before the caret
      {"abc", 0, 0, false, {{"\xc3\xa9"}, {"\xf0\x9d\x84\x9e"}}, "\xc3\xa9\xf0\x9d\x84\x9e" "abc", 2, 0, 2},
      {"\xe4\xb8\xad\xe6\x96\x87", 1, 1, false, {{"x"}}, "\xe4\xb8\xadx", 2, 0, 1},  // wide characters count once
      {"abc", -4, 0, false, {{"X"}}, "Xabc", 1, 0, 1},
      {"abc", 1, -3, false, {{"X"}}, "aXbc", 2, 0, 1},
      {"abc", 1, 9, false, {{"X"}}, "aX", 2, 0, 1},
      {"ab", 2, 0, true, {kEnter, {"c"}}, "ab\nc", 4, 0, 2},
      {"ab", 2, 0, false, {kEnter}, "ab", 2, 0, 0},
      {"ab", 1, 0, false, {kSpace}, "a b", 2, 0, 1},
      {"abc", 1, 0, false, {kLeft, kRight, kHome, kEnd, extended(83)}, "abc", 1, 0, 0},
      {"abc", 1, 0, false, {ctrl({"a"})}, "aabc", 2, 0, 1},  // a character with Ctrl is still typed
      {"abc", 1, 0, false, {{"\x7f"}, {"\xc2\x85"}, {"\x01"}}, "abc", 1, 0, 0},  // controls are not typed
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const EditCase& c = cases[i];
    SCOPED_TRACE(i);
    InputForms f;
    f.set(F::Ok, "DEFAULT", false);
    f.set(F::Text1, "TEXT", std::string(c.text));
    f.set(F::Text1, "SELSTART", c.start);
    f.set(F::Text1, "SELLENGTH", c.length);
    f.set(F::Text1, "MULTILINE", c.multiline);
    f.focus_on(F::Text1);
    f.keys(c.keys);
    EXPECT_EQ(f.get(F::Text1, "TEXT"), PropertyValue(std::string(c.want_text)));
    EXPECT_EQ(f.get(F::Text1, "SELSTART"), PropertyValue(c.want_start));
    EXPECT_EQ(f.get(F::Text1, "SELLENGTH"), PropertyValue(c.want_length));
    const Events events = take_events(f.forms);
    EXPECT_EQ(static_cast<std::size_t>(std::count(events.begin(), events.end(), "CHANGE 1")), c.changes);
  }
}

TEST(TextEdit, EventOrderAndWhatReachesTheForm) {
  InputForms f;
  f.focus_on(F::Text1);
  f.keys({{"a"}});
  EXPECT_EQ(take_events(f.forms), (Events{"KEYDOWN 1 97 0", "CHANGE 1", "KEYPRESS 1 97", "KEYUP 1 97 0"}));
  // Backspace at the start is consumed without an edit; an arrow reaches the form as well.
  f.set(F::Text1, "SELSTART", std::int32_t{0});
  f.keys({kBackspace, kLeft});
  EXPECT_EQ(take_events(f.forms), (Events{"KEYDOWN 1 8 0", "KEYPRESS 1 8", "KEYUP 1 8 0", "KEYDOWN 1 0 0",
                                          "KEYUP 1 0 0", "KEYDOWN 0 0 0", "KEYUP 0 0 0"}));
  // A missing SELSTART counts as the end of the text for Backspace.
  f.set(F::Text1, "TEXT", std::string("xy"));
  f.set(F::Text1, "SELSTART", std::string("?"));
  f.keys({kBackspace});
  EXPECT_EQ(f.get(F::Text1, "TEXT"), PropertyValue(std::string("x")));
  EXPECT_EQ(f.get(F::Text1, "SELSTART"), PropertyValue(std::int32_t{1}));
}

TEST(TextEdit, SelTextAssignmentReplacesTheSelection) {
  InputForms f;
  ASSERT_TRUE(assign(f.forms, plain(F::Text1), "TEXT", std::string("abc")));
  ASSERT_TRUE(assign(f.forms, plain(F::Text1), "SELTEXT", std::string("zz")));
  EXPECT_EQ(f.get(F::Text1, "TEXT"), PropertyValue(std::string("zzabc")));
  EXPECT_EQ(f.get(F::Text1, "SELSTART"), PropertyValue(std::int32_t{2}));
}

}  // namespace
}  // namespace kqui
