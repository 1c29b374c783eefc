// Per-kind facts besides the properties: the focus condition and the method lists.
#include "kq-ui/catalogue.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace kqui {

namespace {

// Method lists are alphabetical: a method index is a position in its kind's list.
constexpr std::string_view kFormMethods[] = {"CLS",   "DRAG",      "HIDE",       "LOAD",
                                             "MOVE",  "PRINT",     "PRINTFORM",  "REFRESH",
                                             "SHOW",  "TEXTHEIGHT", "TEXTWIDTH", "UNLOAD"};
// Shared by CheckBox, CommandButton, OptionButton and TextField, so an edit here changes all four.
constexpr std::string_view kFocusableMethods[] = {"DRAG", "MOVE", "REFRESH", "SETFOCUS"};
// Shared by ComboBox and ItemList. A name added in the middle shifts the index of every method
// after it.
constexpr std::string_view kListMethods[] = {"ADDITEM", "DRAG",       "MOVE",
                                             "REFRESH", "REMOVEITEM", "SETFOCUS"};
// Used by Frame and Label but also by both scroll bars, which can hold the focus although SETFOCUS
// isn't listed.
constexpr std::string_view kPassiveMethods[] = {"DRAG", "MOVE", "REFRESH"};
constexpr std::string_view kPictureBoxMethods[] = {"CLS",     "DRAG",     "MOVE",       "PRINT",
                                                   "REFRESH", "SETFOCUS", "TEXTHEIGHT", "TEXTWIDTH"};
constexpr std::string_view kScreenObjectMethods[] = {"HIDE", "SHOW"};
constexpr std::string_view kSpinControlMethods[] = {"DRAG", "REFRESH", "SETFOCUS"};

// The focus flag and the method list are separate facts; neither is derived from the other. The
// span refers to one of the constant arrays above, which last as long as the program, so handing
// it out is no lifetime risk.
struct KindInfo {
  bool can_hold_focus;
  std::span<const std::string_view> methods;
};

// Indexed by kind.
constexpr KindInfo kKinds[kControlKindCount] = {
    {false, kFormMethods},          // Form
    {true, kFocusableMethods},      // CheckBox
    {true, kListMethods},           // ComboBox
    {true, kFocusableMethods},      // CommandButton
    {true, {}},                     // DirectoryList
    {true, {}},                     // DriveList
    {true, {}},                     // FileList
    {false, kPassiveMethods},       // Frame
    {true, kPassiveMethods},        // HorizontalScrollBar
    {false, kPassiveMethods},       // Label
    {true, kListMethods},           // ItemList
    {false, {}},                    // Menu
    {true, kFocusableMethods},      // OptionButton
    {true, kPictureBoxMethods},     // PictureBox
    {true, kFocusableMethods},      // TextField
    {false, {}},                    // Timer
    {true, kPassiveMethods},        // VerticalScrollBar
    {false, kScreenObjectMethods},  // ScreenObject
    {true, kSpinControlMethods},    // SpinControl
};

// A ControlKind can be cast from any number, so the bound is checked before the table is indexed.
// Callers must handle the null.
const KindInfo* info(ControlKind kind) {
  const auto k = static_cast<std::size_t>(kind);
  return k < kControlKindCount ? &kKinds[k] : nullptr;
}

}  // namespace

// The range check comes before the cast, so a kind obtained here always has a place in the table.
std::optional<ControlKind> control_kind_from_byte(std::uint8_t byte) {
  if (byte >= kControlKindCount) return std::nullopt;
  return static_cast<ControlKind>(byte);
}

// An unknown kind and a kind without methods look the same to the caller: both give an empty span.
std::span<const std::string_view> control_method_table(ControlKind kind) {
  const KindInfo* i = info(kind);
  return i ? i->methods : std::span<const std::string_view>{};
}

// For ScreenObject, index 0 gives "HIDE", 1 gives "SHOW" and 2 gives nothing.
std::optional<std::string_view> method_name(ControlKind kind, std::size_t index) {
  const auto methods = control_method_table(kind);
  if (index >= methods.size()) return std::nullopt;
  return methods[index];
}

bool has_methods(ControlKind kind) { return !control_method_table(kind).empty(); }

// This answers for the kind alone; whether a given control is visible or enabled isn't considered.
// An unknown kind cannot hold the focus.
bool can_hold_focus(ControlKind kind) {
  const KindInfo* i = info(kind);
  return i && i->can_hold_focus;
}

}  // namespace kqui
