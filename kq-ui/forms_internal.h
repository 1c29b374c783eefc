// Helpers shared by the forms layer's source files; not part of its surface.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "kq-ui/forms.h"

namespace kqui {

inline constexpr RuntimeError kIllegalCall{5};
inline constexpr RuntimeError kTypeMismatch{13};
inline constexpr RuntimeError kUnavailable{73};
inline constexpr RuntimeError kPathNotFound{76};
inline constexpr RuntimeError kElementMissing{340};
inline constexpr RuntimeError kNotAnArray{343};
inline constexpr RuntimeError kAlreadyLoaded{360};
inline constexpr RuntimeError kNotUnloadable{361};
inline constexpr RuntimeError kDesignTime{362};
inline constexpr RuntimeError kReadOnly{383};
inline constexpr RuntimeError kAlreadyShown{400};
inline constexpr RuntimeError kModalShown{401};
inline constexpr RuntimeError kNotTopModal{402};
inline constexpr RuntimeError kMdiModal{403};
inline constexpr RuntimeError kBadObject{420};
inline constexpr RuntimeError kNotApplicable{421};
inline constexpr RuntimeError kNoProperty{422};

// An element reference that names an entry of the element map (element 0 is the object itself).
inline bool names_element(const ObjRef& ref) {
  return ref.kind == kqruntime::ObjRefKind::Element && ref.element != 0;
}

// The key of an object in the per-object maps and the form of a focus or container reference:
// element 0 is the design-time object itself.
inline ObjRef map_key(const ObjRef& ref) { return names_element(ref) ? ref : ObjRef::plain(ref.object); }

inline bool is_true(const PropertyValue& v) { return std::holds_alternative<bool>(v) && std::get<bool>(v); }

// Key texts the forms act on: control keys are one byte, an extended key U+0000 and its scan code.
inline constexpr std::string_view kKeyBackspace{"\x08", 1};
inline constexpr std::string_view kKeyTab{"\x09", 1};
inline constexpr std::string_view kKeyEnter{"\x0d", 1};
inline constexpr std::string_view kKeyEsc{"\x1b", 1};
inline constexpr std::string_view kKeySpace{" ", 1};
inline constexpr std::string_view kKeyUp{"\0H", 2};
inline constexpr std::string_view kKeyDown{"\0P", 2};
inline constexpr std::string_view kKeyLeft{"\0K", 2};
inline constexpr std::string_view kKeyRight{"\0M", 2};

// The form keys and mouse inputs go to: the top of the modal stack, else the active form.
inline std::optional<std::uint16_t> input_form(const FormsState& forms) {
  if (!forms.modal_stack.empty()) return forms.modal_stack.back();
  return forms.active_form;
}

// The first character of a key text with a to z upper-cased (U+FFFD for an ill-formed one); 0 for
// an empty text.
char32_t first_char_upper(std::string_view text);
// Exactly one character whose code is neither below 32 nor in 127 to 159.
bool is_printable_key(std::string_view text);
// Stores a value of the named property directly (no checks, no events). Nothing when the object
// does not resolve or its kind has no such property.
void store_direct(FormsState& forms, const ObjRef& ref, std::string_view name, PropertyValue value);

// The combo box of the form whose list is dropped down, when it is drawn (visible, with a screen
// rectangle): it is drawn over the form's other controls and hit before them (containment.cpp).
std::optional<ObjRef> open_drop_down_on(const FormsState& forms, std::uint16_t form);

// The keys of an open menu (menus.cpp): Esc closes a level, an access key opens or chooses an item.
void open_menu_key(FormsState& forms, std::string_view text);
// CLICK on the first enabled, visible menu of the form whose SHORTCUT names the key (menus.cpp).
bool shortcut_key(FormsState& forms, std::uint16_t form, std::string_view text, std::uint8_t modifiers);
// Backspace, Enter in a multi-line text box and a printable character edit the text of a text box
// or editable combo box (text_edit.cpp); false for any other key.
bool editing_key(FormsState& forms, const ObjRef& control, std::string_view text);

}  // namespace kqui
