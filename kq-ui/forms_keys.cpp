// Keyboard input for the forms: the order of the key steps, access keys, the TAB order, the keys
// of the focused control (buttons, lists and file lists, scroll bars, the spin control, drop-down
// lists), the DEFAULT and CANCEL buttons, the key events, and pressing a button-like control.
#include <algorithm>
#include <limits>

#include "kq-runtime/host.h"
#include "kq-runtime/utf8.h"
#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

using K = ControlKind;
using kqruntime::kModAlt;
using kqruntime::kModShift;

namespace {

char32_t upper_ascii(char32_t c) { return c >= U'a' && c <= U'z' ? c - (U'a' - U'A') : c; }

// The Unicode scalar value of the first character; 0 for an empty text, so also for an extended
// key, whose first character is U+0000.
std::int32_t key_code(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t i = 0;
  return static_cast<std::int32_t>(kqruntime::next_scalar(text, i));
}

bool one_character(std::string_view text) { return kqruntime::count_chars(text) == 1; }

bool is_button_like(K kind) { return kind == K::CheckBox || kind == K::CommandButton || kind == K::OptionButton; }

std::int32_t clamp_to_int32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Up and Down on a list box, a combo box or a directory, drive or file list: LISTINDEX moves within
// the items, stored directly, and CLICK follows even when the index stays (PATH, FILENAME and DRIVE
// stay as they are). A list without items takes the key silently.
void list_step(FormsState& forms, const ObjRef& list, std::int32_t direction) {
  const auto* items = forms.items_of(map_key(list));
  const std::int64_t count = items ? static_cast<std::int64_t>(items->size()) : 0;
  if (count < 1) return;
  const std::int64_t i = forms.int_property(list, "LISTINDEX").value_or(-1);
  const std::int64_t next = direction < 0 ? std::max<std::int64_t>(i - 1, 0) : std::min<std::int64_t>(i + 1, count - 1);
  store_direct(forms, list, "LISTINDEX", clamp_to_int32(next));
  forms.queue_event(list, "CLICK");
  forms.changed = true;
}

// An arrow on a scroll bar: VALUE plus or minus SMALLCHANGE, kept within MIN to MAX, assigned with
// its CHANGE also when it stays the same; nothing when MAX is below MIN.
void scroll_step(FormsState& forms, const ObjRef& bar, std::int32_t direction) {
  const std::int64_t lo = forms.int_property(bar, "MIN").value_or(0);
  const std::int64_t hi = forms.int_property(bar, "MAX").value_or(32767);
  if (hi < lo) return;
  const std::int64_t step = std::int64_t{forms.int_property(bar, "SMALLCHANGE").value_or(1)} * direction;
  const std::int64_t v = std::clamp(forms.int_property(bar, "VALUE").value_or(0) + step, lo, hi);
  const FormObject* o = forms.find(bar);
  if (const auto entry = o ? find_property(o->kind, "VALUE") : std::nullopt)
    (void)forms.set_property(bar, entry->index, static_cast<std::int32_t>(v));
}

// The keys the focused control takes itself; true when the key is consumed.
bool control_key(FormsState& forms, const ObjRef& control, std::string_view text, std::uint8_t modifiers) {
  const FormObject* o = forms.find(control);
  if (!o) return false;
  const K kind = o->kind;
  if ((modifiers & kModAlt) && kind == K::ComboBox && text == kKeyDown) {
    if (forms.open_drop_down == control) {
      forms.open_drop_down = ObjRef::none();
    } else {
      forms.open_drop_down = control;
      forms.queue_event(control, "DROPDOWN");
    }
    forms.changed = true;
    return true;
  }
  if (forms.open_drop_down == control && (text == kKeyEsc || text == kKeyEnter)) {
    forms.open_drop_down = ObjRef::none();
    forms.changed = true;
    return true;
  }
  switch (kind) {
    case K::CheckBox:
    case K::CommandButton:
    case K::OptionButton:
      if (text != kKeyEnter && text != kKeySpace) return false;
      forms.press(control);
      return true;
    case K::TextField: return editing_key(forms, control, text);
    case K::ComboBox:
      if (forms.int_property(control, "STYLE") != 2 && editing_key(forms, control, text)) return true;
      [[fallthrough]];
    case K::ItemList:
    case K::DirectoryList:
    case K::DriveList:
    case K::FileList:
      if (text != kKeyUp && text != kKeyDown) return false;
      list_step(forms, control, text == kKeyUp ? -1 : 1);
      return true;
    case K::HorizontalScrollBar:
    case K::VerticalScrollBar:
      if (text == kKeyUp || text == kKeyLeft) scroll_step(forms, control, -1);
      else if (text == kKeyDown || text == kKeyRight) scroll_step(forms, control, 1);
      else return false;
      return true;
    case K::SpinControl: {
      const auto style = forms.int_property(control, "STYLE");
      std::string_view up, down;
      if (style == 0) up = kKeyUp, down = kKeyDown;
      else if (style == 1) up = kKeyRight, down = kKeyLeft;
      else return false;
      if (text != up && text != down) return false;
      forms.step_value(control, text == up ? 1 : -1);
      return true;
    }
    default: return false;
  }
}

}  // namespace

char32_t first_char_upper(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t i = 0;
  return upper_ascii(kqruntime::next_scalar(text, i));
}

bool is_printable_key(std::string_view text) {
  if (!one_character(text)) return false;
  const std::int32_t c = key_code(text);
  return c >= 32 && !(c >= 127 && c <= 159);
}

void store_direct(FormsState& forms, const ObjRef& ref, std::string_view name, PropertyValue value) {
  FormObject* o = forms.find(ref);
  if (!o) return;
  if (const auto entry = find_property(o->kind, name)) o->values[entry->index] = std::move(value);
}

std::optional<char32_t> access_key(std::string_view caption) {
  const std::size_t amp = caption.find('&');
  if (amp == std::string_view::npos || amp + 1 == caption.size()) return std::nullopt;
  return first_char_upper(caption.substr(amp + 1));
}

std::vector<ObjRef> FormsState::tab_order(std::uint16_t form) const {
  // ObjRef's order is the object index, the object before its elements, then the element index.
  std::vector<std::pair<std::int32_t, ObjRef>> keyed;
  for_each_object([&](const ObjRef& ref) {
    if (form_of(ref) == form && is_focusable(ref)) keyed.emplace_back(int_property(ref, "TABINDEX").value_or(0), ref);
  });
  std::sort(keyed.begin(), keyed.end());
  std::vector<ObjRef> out;
  out.reserve(keyed.size());
  for (const auto& entry : keyed) out.push_back(entry.second);
  return out;
}

void FormsState::press(const ObjRef& ref) {
  FormObject* o = find(ref);
  if (!o || !bool_property(ref, "ENABLED")) return;
  const ObjRef target = map_key(ref);
  switch (o->kind) {
    case K::CheckBox: {
      // The remainder takes the dividend's sign: 0 gives 1, 1 gives 0, 2 gives 1.
      const auto v = int_property(target, "VALUE");
      store_direct(*this, target, "VALUE", v ? static_cast<std::int32_t>((std::int64_t{*v} + 1) % 2) : 1);
      break;
    }
    case K::OptionButton:
      store_direct(*this, target, "VALUE", std::int32_t{-1});
      if (!clear_option_group(target)) return;
      break;
    case K::SpinControl: return;
    default: break;
  }
  queue_event(target, "CLICK");
  changed = true;
}

void FormsState::handle_key(std::string_view text, std::uint8_t modifiers) {
  const std::optional<std::uint16_t> form = input_form(*this);
  if (!form) return;

  // An open menu takes every key.
  if (menu_open()) {
    open_menu_key(*this, text);
    return;
  }
  if (shortcut_key(*this, *form, text, modifiers)) return;

  // Alt and an access key: the first enabled, visible object of the form whose caption marks it.
  if ((modifiers & kModAlt) && !text.empty()) {
    const char32_t k = first_char_upper(text);
    for (const ObjRef& ref : drawing_order(*form)) {
      const FormObject* o = find(ref);
      if (!o || access_key(text_property(ref, "CAPTION")) != k) continue;
      if (!bool_property(ref, "ENABLED") || !bool_property(ref, "VISIBLE")) continue;
      if (o->kind == K::Menu && parent_of(ref) != ObjRef::plain(*form)) continue;
      if (o->kind == K::Menu) menu_stack = {ref};
      else if (is_button_like(o->kind)) press(ref);
      else set_focus(ref);
      changed = true;
      return;
    }
  }

  // Tab walks the active form's TAB order, wrapping at both ends; it queues no key events.
  if (text == kKeyTab) {
    std::optional<std::uint16_t> walked = active_form;
    if (!walked && !z_order.empty()) walked = z_order.back();
    if (!walked) return;
    const std::vector<ObjRef> order = tab_order(*walked);
    if (order.empty()) return;
    const bool back = (modifiers & kModShift) != 0;
    const std::size_t n = order.size();
    const auto at = std::find(order.begin(), order.end(), focus);
    std::size_t next = back ? n - 1 : 0;
    if (at != order.end()) {
      const auto p = static_cast<std::size_t>(at - order.begin());
      next = back ? (p + n - 1) % n : (p + 1) % n;
    }
    set_focus(order[next]);
    return;
  }

  const std::int32_t code = key_code(text);
  const std::int32_t mods = modifiers;
  const bool single = one_character(text);

  // The focused control gets its key events around what it does with the key.
  if (!focus.is_none() && form_of(focus) == *form) {
    const ObjRef control = focus;
    queue_event(control, "KEYDOWN", {code, mods});
    const bool consumed = control_key(*this, control, text, modifiers);
    if (single) queue_event(control, "KEYPRESS", {code});
    queue_event(control, "KEYUP", {code, mods});
    if (consumed) return;
  }

  // Enter presses the DEFAULT button, Esc the CANCEL button: the first enabled one, visible or not.
  if (text == kKeyEnter || text == kKeyEsc) {
    const std::string_view flag = text == kKeyEnter ? "DEFAULT" : "CANCEL";
    for (const ObjRef& ref : drawing_order(*form)) {
      const FormObject* o = find(ref);
      if (!o || o->kind != K::CommandButton || !bool_property(ref, flag) || !bool_property(ref, "ENABLED")) continue;
      press(ref);
      return;
    }
  }

  const ObjRef self = ObjRef::plain(*form);
  queue_event(self, "KEYDOWN", {code, mods});
  if (single) queue_event(self, "KEYPRESS", {code});
  queue_event(self, "KEYUP", {code, mods});
}

}  // namespace kqui
