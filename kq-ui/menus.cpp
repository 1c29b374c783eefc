// Menus driven by the keyboard: the keys of an open menu (the menu stack) and the SHORTCUT keys
// that choose an item while no menu is open. Choosing an item queues its CLICK.
//
// The menu stack's first entry is the open title; each further entry is the item whose drop-down
// is open below the entry before it. Only the last entry's drop-down takes keys.
#include <algorithm>

#include "kq-runtime/host.h"
#include "kq-runtime/utf8.h"
#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

using kqruntime::kModAlt;
using kqruntime::kModCtrl;
using kqruntime::kModShift;

namespace {

constexpr std::uint32_t kScanF1 = 59, kScanF10 = 68, kScanF11 = 133, kScanF12 = 134;

}  // namespace

std::optional<std::string> key_name(std::string_view text, std::uint8_t modifiers) {
  std::string name;
  if (modifiers & kModCtrl) name += "CTRL+";
  if (modifiers & kModAlt) name += "ALT+";
  if (modifiers & kModShift) name += "SHIFT+";
  if (text.size() <= 1 || text.front() != '\0') {
    name += upper_key(text);
    return name;
  }
  std::size_t i = 1;
  const char32_t scan = kqruntime::next_scalar(text, i);
  if (scan >= kScanF1 && scan <= kScanF10) name += "F" + std::to_string(scan - kScanF1 + 1);
  else if (scan == kScanF11) name += "F11";
  else if (scan == kScanF12) name += "F12";
  else return std::nullopt;
  return name;
}

void open_menu_key(FormsState& forms, std::string_view text) {
  if (text.empty()) return;
  if (text == kKeyEsc) {
    forms.menu_stack.pop_back();
    forms.changed = true;
    return;
  }
  const char32_t k = first_char_upper(text);
  for (const ObjRef& item : forms.menu_children(forms.menu_stack.back())) {
    if (access_key(forms.text_property(item, "CAPTION")) != k || !forms.bool_property(item, "ENABLED")) continue;
    if (forms.menu_children(item).empty()) {
      forms.menu_stack.clear();
      forms.queue_event(item, "CLICK");
    } else {
      forms.menu_stack.push_back(item);
    }
    forms.changed = true;
    return;
  }
}

bool shortcut_key(FormsState& forms, std::uint16_t form, std::string_view text, std::uint8_t modifiers) {
  const auto name = key_name(text, modifiers);
  if (!name) return false;
  for (const ObjRef& ref : forms.drawing_order(form)) {
    const FormObject* o = forms.find(ref);
    if (!o || o->kind != ControlKind::Menu) continue;
    if (!forms.bool_property(ref, "ENABLED") || !forms.bool_property(ref, "VISIBLE")) continue;
    std::string shortcut = forms.text_property(ref, "SHORTCUT");
    if (shortcut.empty()) continue;
    shortcut.erase(std::remove(shortcut.begin(), shortcut.end(), ' '), shortcut.end());
    if (!kqruntime::equal_ascii_nocase(shortcut, *name)) continue;
    forms.queue_event(ref, "CLICK");
    return true;
  }
  return false;
}

}  // namespace kqui
