/*
 * Translates the names used in assembler source into the small numbers that stand for control
 * kinds and their properties. A name's position in its table is its number: a kind indexes both
 * kKinds and kProperties, and a property indexes the list that kProperties holds for that kind.
 * Inserting, removing or reordering an entry therefore renumbers the entries after it. Callers
 * first turn a kind name into its number, then pass that number with a property name to get the
 * property index. The tables have static storage, so the returned spans stay valid for the whole
 * run.
 */
#include "tools/kqasm/catalogue.h"

#include <array>

namespace kqasm {
namespace {

// Must stay in step with kProperties below, entry for entry. The fixed size rejects a twentieth
// name at compile time, but a missing one would compile and leave an empty string at the end.
constexpr std::array<std::string_view, 19> kKinds = {
    "Form",
    "CheckBox",
    "ComboBox",
    "CommandButton",
    "DirectoryList",
    "DriveList",
    "FileList",
    "Frame",
    "HorizontalScrollBar",
    "Label",
    "ItemList",
    "Menu",
    "OptionButton",
    "PictureBox",
    "TextField",
    "Timer",
    "VerticalScrollBar",
    "ScreenObject",
    "SpinControl",
};

// Entries 0 to 9, BACKCOLOR to WIDTH, have the same positions in every list except those of Menu,
// Timer and ScreenObject. After them the lists diverge, so an index found for one kind must not be
// reused for another: CAPTION is 14 here, 16 for a CheckBox and 0 for a Menu.
constexpr std::string_view kForm[] = {"BACKCOLOR",  "ENABLED",   "HEIGHT",      "LEFT",        "MOUSEPOINTER",
                                      "PARENT",     "TAG",       "TOP",         "VISIBLE",     "WIDTH",
                                      "FORECOLOR",  "DRAGMODE",  "AUTOREDRAW",  "BORDERSTYLE", "CAPTION",
                                      "CONTROLBOX", "CURRENTX",  "CURRENTY",    "FORMNAME",    "FORMTYPE",
                                      "MAXBUTTON",  "MINBUTTON", "SCALEHEIGHT", "SCALEWIDTH",  "WINDOWSTATE"};
constexpr std::string_view kCheckBox[] = {"BACKCOLOR", "ENABLED", "HEIGHT",    "LEFT",     "MOUSEPOINTER", "PARENT",
                                          "TAG",       "TOP",     "VISIBLE",   "WIDTH",    "INDEX",        "TABINDEX",
                                          "TABSTOP",   "CTLNAME", "FORECOLOR", "DRAGMODE", "CAPTION",      "VALUE"};
constexpr std::string_view kComboBox[] = {
    "BACKCOLOR", "ENABLED", "HEIGHT",    "LEFT",     "MOUSEPOINTER", "PARENT",    "TAG",      "TOP",  "VISIBLE",
    "WIDTH",     "INDEX",   "TABINDEX",  "TABSTOP",  "CTLNAME",      "FORECOLOR", "DRAGMODE", "LIST", "LISTCOUNT",
    "LISTINDEX", "SORTED",  "SELLENGTH", "SELSTART", "SELTEXT",      "STYLE",     "TEXT"};
// There is no FORECOLOR in this list, which moves DRAGMODE to 14 from the 15 it has for a
// CheckBox, and VALUE is 18 rather than 17.
constexpr std::string_view kCommandButton[] = {
    "BACKCOLOR", "ENABLED",  "HEIGHT",  "LEFT",    "MOUSEPOINTER", "PARENT", "TAG",     "TOP",     "VISIBLE", "WIDTH",
    "INDEX",     "TABINDEX", "TABSTOP", "CTLNAME", "DRAGMODE",     "CANCEL", "CAPTION", "DEFAULT", "VALUE"};
constexpr std::string_view kDirectoryList[] = {
    "BACKCOLOR", "ENABLED",  "HEIGHT",  "LEFT",    "MOUSEPOINTER", "PARENT",    "TAG",       "TOP",  "VISIBLE", "WIDTH",
    "INDEX",     "TABINDEX", "TABSTOP", "CTLNAME", "LIST",         "LISTCOUNT", "LISTINDEX", "PATH", "TEXT"};
// Matches the DirectoryList order except at index 17, which is DRIVE here and PATH there.
constexpr std::string_view kDriveList[] = {
    "BACKCOLOR", "ENABLED", "HEIGHT",  "LEFT", "MOUSEPOINTER", "PARENT",    "TAG",   "TOP", "VISIBLE", "WIDTH", "INDEX",
    "TABINDEX",  "TABSTOP", "CTLNAME", "LIST", "LISTCOUNT",    "LISTINDEX", "DRIVE", "TEXT"};
// FILENAME takes index 17, so PATH is 18 here although it is 17 for a DirectoryList.
constexpr std::string_view kFileList[] = {
    "BACKCOLOR", "ENABLED", "HEIGHT",   "LEFT",    "MOUSEPOINTER", "PARENT",   "TAG",       "TOP",       "VISIBLE",
    "WIDTH",     "INDEX",   "TABINDEX", "TABSTOP", "CTLNAME",      "LIST",     "LISTCOUNT", "LISTINDEX", "FILENAME",
    "PATH",      "PATTERN", "ARCHIVE",  "HIDDEN",  "NORMAL",       "READONLY", "SYSTEM",    "TEXT"};
// Without TABSTOP, CTLNAME moves up to 12; the Label list has the same shift.
constexpr std::string_view kFrame[] = {"BACKCOLOR", "ENABLED",  "HEIGHT",  "LEFT",     "MOUSEPOINTER",
                                       "PARENT",    "TAG",      "TOP",     "VISIBLE",  "WIDTH",
                                       "INDEX",     "TABINDEX", "CTLNAME", "DRAGMODE", "CAPTION"};
constexpr std::string_view kHorizontalScrollBar[] = {
    "BACKCOLOR", "ENABLED",     "HEIGHT", "LEFT",     "MOUSEPOINTER", "PARENT",  "TAG",       "TOP",
    "VISIBLE",   "WIDTH",       "INDEX",  "TABINDEX", "TABSTOP",      "CTLNAME", "FORECOLOR", "DRAGMODE",
    "ATTACHED",  "LARGECHANGE", "MIN",    "MAX",      "SMALLCHANGE",  "VALUE"};
constexpr std::string_view kLabel[] = {"BACKCOLOR", "ENABLED",  "HEIGHT",      "LEFT",      "MOUSEPOINTER",
                                       "PARENT",    "TAG",      "TOP",         "VISIBLE",   "WIDTH",
                                       "INDEX",     "TABINDEX", "CTLNAME",     "FORECOLOR", "DRAGMODE",
                                       "ALIGNMENT", "AUTOSIZE", "BORDERSTYLE", "CAPTION"};
// Agrees with the ComboBox list up to SORTED at 19, then goes straight to TEXT at 20, where
// ComboBox has SELLENGTH.
constexpr std::string_view kItemList[] = {"BACKCOLOR", "ENABLED", "HEIGHT",    "LEFT",     "MOUSEPOINTER", "PARENT",
                                          "TAG",       "TOP",     "VISIBLE",   "WIDTH",    "INDEX",        "TABINDEX",
                                          "TABSTOP",   "CTLNAME", "FORECOLOR", "DRAGMODE", "LIST",         "LISTCOUNT",
                                          "LISTINDEX", "SORTED",  "TEXT"};
// Does not begin with the shared ten names, so even ENABLED differs: 3 here, 1 in the lists that
// start with BACKCOLOR.
constexpr std::string_view kMenu[] = {"CAPTION", "CHECKED",   "CTLNAME", "ENABLED", "INDEX",
                                      "PARENT",  "SEPARATOR", "TAG",     "VISIBLE", "SHORTCUT"};
constexpr std::string_view kOptionButton[] = {
    "BACKCOLOR", "ENABLED", "HEIGHT",   "LEFT",    "MOUSEPOINTER", "PARENT",    "TAG",      "TOP",     "VISIBLE",
    "WIDTH",     "INDEX",   "TABINDEX", "TABSTOP", "CTLNAME",      "FORECOLOR", "DRAGMODE", "CAPTION", "VALUE"};
constexpr std::string_view kPictureBox[] = {
    "BACKCOLOR",  "ENABLED",     "HEIGHT",   "LEFT",     "MOUSEPOINTER", "PARENT",    "TAG",       "TOP",
    "VISIBLE",    "WIDTH",       "INDEX",    "TABINDEX", "TABSTOP",      "CTLNAME",   "FORECOLOR", "DRAGMODE",
    "AUTOREDRAW", "BORDERSTYLE", "CURRENTX", "CURRENTY", "SCALEHEIGHT",  "SCALEWIDTH"};
constexpr std::string_view kTextField[] = {
    "BACKCOLOR",   "ENABLED",   "HEIGHT",     "LEFT",      "MOUSEPOINTER", "PARENT",  "TAG",       "TOP",
    "VISIBLE",     "WIDTH",     "INDEX",      "TABINDEX",  "TABSTOP",      "CTLNAME", "FORECOLOR", "DRAGMODE",
    "BORDERSTYLE", "MULTILINE", "SCROLLBARS", "SELLENGTH", "SELSTART",     "SELTEXT", "TEXT"};
constexpr std::string_view kTimer[] = {"CTLNAME", "ENABLED", "INDEX", "INTERVAL", "PARENT", "TAG"};
// Same names in the same order as the HorizontalScrollBar list; the two are separate arrays, so an
// edit to one does not reach the other.
constexpr std::string_view kVerticalScrollBar[] = {
    "BACKCOLOR", "ENABLED",     "HEIGHT", "LEFT",     "MOUSEPOINTER", "PARENT",  "TAG",       "TOP",
    "VISIBLE",   "WIDTH",       "INDEX",  "TABINDEX", "TABSTOP",      "CTLNAME", "FORECOLOR", "DRAGMODE",
    "ATTACHED",  "LARGECHANGE", "MIN",    "MAX",      "SMALLCHANGE",  "VALUE"};
constexpr std::string_view kScreenObject[] = {"ACTIVECONTROL", "ACTIVEFORM", "AUTOREDRAW",  "CONTROLPANEL",
                                              "HEIGHT",        "WIDTH",      "MOUSEPOINTER"};
// MIN and MAX are 16 and 17 here but 18 and 19 for the scroll bars.
constexpr std::string_view kSpinControl[] = {
    "BACKCOLOR", "ENABLED",  "HEIGHT",  "LEFT",    "MOUSEPOINTER", "PARENT",   "TAG", "TOP", "VISIBLE", "WIDTH",
    "INDEX",     "TABINDEX", "TABSTOP", "CTLNAME", "BORDERSTYLE",  "INTERVAL", "MIN", "MAX", "STYLE",   "VALUE"};

// Wraps lists of different lengths in spans so that one array indexed by kind can hold them all.
// The order must be that of kKinds: swapping two rows would still compile, but would resolve one
// kind's properties against another's list.
constexpr std::array<std::span<const std::string_view>, 19> kProperties = {
    kForm,
    kCheckBox,
    kComboBox,
    kCommandButton,
    kDirectoryList,
    kDriveList,
    kFileList,
    kFrame,
    kHorizontalScrollBar,
    kLabel,
    kItemList,
    kMenu,
    kOptionButton,
    kPictureBox,
    kTextField,
    kTimer,
    kVerticalScrollBar,
    kScreenObject,
    kSpinControl,
};

// Folds a to z by arithmetic rather than through the C locale, so the result does not depend on
// the locale in force. Other bytes, including those of multi-byte characters, must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const std::string_view> control_kind_names() { return kKinds; }

// The position found is the kind byte, for example 11 for "Menu". With 19 entries the narrowing to
// uint8_t cannot lose anything.
std::optional<uint8_t> find_control_kind(std::string_view name) {
  for (size_t k = 0; k < kKinds.size(); ++k)
    if (kKinds[k] == name) return static_cast<uint8_t>(k);
  return std::nullopt;
}

std::span<const std::string_view> property_names(uint8_t kind) {
  // An unknown kind yields an empty span instead of an out-of-range read, and find_property relies
  // on this to report "not found" for such a kind.
  if (kind >= kProperties.size()) return {};
  return kProperties[kind];
}

// The kind has to be known first, because the same name maps to different indexes: "value" gives
// 17 for kind 1 (CheckBox) and 18 for kind 3 (CommandButton).
std::optional<uint16_t> find_property(uint8_t kind, std::string_view name) {
  const auto names = property_names(kind);
  for (size_t i = 0; i < names.size(); ++i)
    if (equal_ignoring_ascii_case(names[i], name)) return static_cast<uint16_t>(i);
  return std::nullopt;
}

}  // namespace kqasm
