/*
 * Turns key presses and mouse inputs into focus changes, edits, control state changes and queued
 * events on a FormsState. Both handlers first pick the form that the input belongs to. A key is
 * then offered in a fixed order: access keys with Alt, Tab, the focused control, the DEFAULT or
 * CANCEL button, and last the form; a step that uses the key ends the walk. The mouse handler
 * finds the control under the cell, or the form, and keeps it in the state's pressed field between
 * calls, so that a click needs a press and a release on the same object.
 */
#include "kq-ui/dialog_input.h"

#include <algorithm>

#include "kq-runtime/host.h"
#include "kq-runtime/utf8.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

namespace {

using K = ControlKind;

constexpr char kBackspace = 8, kTab = 9, kEnter = 13, kEsc = 27;

bool is_key(std::string_view text, char c) { return text.size() == 1 && text[0] == c; }

// The first character of a key text; 0 for an empty text and for an extended key.
std::int32_t key_code(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t i = 0;
  return static_cast<std::int32_t>(kqruntime::next_scalar(text, i));
}

char32_t ascii_upper(char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; }

// The character after the first "&" of a caption, a to z upper-cased.
std::optional<char32_t> access_key(std::string_view caption) {
  // "E&xit" gives X. A caption whose first "&" is its last character has none.
  const std::size_t amp = caption.find('&');
  if (amp == std::string_view::npos || amp + 1 == caption.size()) return std::nullopt;
  std::size_t i = amp + 1;
  return ascii_upper(kqruntime::next_scalar(caption, i));
}

// The form keys and mouse inputs act on: the topmost modal form, else the active form.
std::optional<std::uint16_t> target_form(const FormsState& f) {
  if (!f.modal_stack.empty()) return f.modal_stack.back();
  return f.active_form;
}

// The effect of pressing a button-like control: a check box toggles, an option button is chosen,
// then CLICK; nothing for a disabled control.
void press(FormsState& f, const ObjRef& ref) {
  FormObject* o = f.find(ref);
  if (!o || !f.bool_property(ref, "ENABLED")) return;
  const auto value = find_property(o->kind, "VALUE");
  if (o->kind == K::CheckBox && value) {
    const auto v = f.int_property(ref, "VALUE");
    // A checked box goes from 1 to 0, while 0, 2 and a missing value all become 1.
    o->values[value->index] = v ? (*v + 1) % 2 : 1;
  } else if (o->kind == K::OptionButton && value) {
    o->values[value->index] = std::int32_t{-1};
    if (!f.clear_option_group(ref)) return;
  } else if (o->kind == K::SpinControl) {
    return;
  }
  f.queue_event(ref, "CLICK");
  f.changed = true;
}

// The form's focusable objects by TABINDEX, ties in reference order (object index, the object
// before its elements, elements by index).
std::vector<ObjRef> tab_order(const FormsState& f, std::uint16_t form) {
  std::vector<ObjRef> order;
  f.for_each_object([&](const ObjRef& ref) {
    if (f.form_of(ref) == form && f.is_focusable(ref)) order.push_back(ref);
  });
  std::sort(order.begin(), order.end(), [&](const ObjRef& a, const ObjRef& b) {
    const std::int32_t ta = f.int_property(a, "TABINDEX").value_or(0), tb = f.int_property(b, "TABINDEX").value_or(0);
    // A missing TABINDEX sorts as 0. Comparing the references on a tie keeps the order the same on
    // each call, which std::sort alone does not promise for equal keys.
    return ta != tb ? ta < tb : a < b;
  });
  return order;
}

bool is_printable(std::string_view text) {
  if (kqruntime::count_chars(text) != 1) return false;
  const std::int32_t c = key_code(text);
  // Leaves out the control codes 0 to 31 and 127 to 159, so 233 is accepted and Enter (13) is not.
  return c >= 32 && !(c >= 127 && c <= 159);
}

// Backspace, Enter in a multi-line box and a printable character edit a text box.
bool edit_text(FormsState& f, const ObjRef& ref, std::string_view text) {
  const FormObject* o = f.find(ref);
  if (is_key(text, kBackspace)) {
    const auto start = f.int_property(ref, "SELSTART");
    const std::int64_t caret =
        start ? *start : static_cast<std::int64_t>(kqruntime::count_chars(f.text_property(ref, "TEXT")));
    // Backspace selects the character before the caret and replaces it with nothing: caret 5 gives
    // SELSTART 4 and SELLENGTH 1. At the start there is nothing to remove, yet the key counts as
    // used.
    if (caret < 1) return true;
    (void)f.put_property(ref, find_property(o->kind, "SELSTART")->index, static_cast<std::int32_t>(caret - 1));
    (void)f.put_property(ref, find_property(o->kind, "SELLENGTH")->index, std::int32_t{1});
    (void)f.replace_selection(ref, "");
    return true;
  }
  // In a single-line box Enter falls through and is reported unused, which lets it reach the
  // DEFAULT button.
  if (is_key(text, kEnter) && f.bool_property(ref, "MULTILINE")) {
    (void)f.replace_selection(ref, "\n");
    return true;
  }
  if (is_printable(text)) {
    (void)f.replace_selection(ref, text);
    return true;
  }
  return false;
}

// Queues what follows a KEYDOWN, which the caller must queue first. A text that is not exactly one
// character gets only KEYUP.
void key_events(FormsState& f, const ObjRef& ref, std::string_view text, std::uint8_t modifiers) {
  const std::int32_t code = key_code(text);
  if (kqruntime::count_chars(text) == 1) f.queue_event(ref, "KEYPRESS", {code});
  f.queue_event(ref, "KEYUP", {code, std::int32_t{modifiers}});
}

}  // namespace

void dialog_handle_key(FormsState& f, std::string_view text, std::uint8_t modifiers) {
  const auto form = target_form(f);
  if (!form) return;
  const ObjRef form_ref = ObjRef::plain(*form);

  if ((modifiers & kqruntime::kModAlt) != 0 && !text.empty()) {
    std::size_t i = 0;
    const char32_t k = ascii_upper(kqruntime::next_scalar(text, i));
    for (const ObjRef& ref : f.drawing_order(*form)) {
      const FormObject* o = f.find(ref);
      if (!o || access_key(f.text_property(ref, "CAPTION")) != k || !f.bool_property(ref, "ENABLED") ||
          !f.bool_property(ref, "VISIBLE"))
        continue;
      if (o->kind == K::Menu && f.parent_of(ref) != form_ref) continue;
      if (o->kind == K::CheckBox || o->kind == K::CommandButton || o->kind == K::OptionButton) press(f, ref);
      else f.set_focus(ref);
      f.changed = true;
      return;
    }
  }

  if (is_key(text, kTab)) {
    // Tab works on the active form, or the last in z_order when there is none, and queues no key
    // events.
    const std::optional<std::uint16_t> on =
        f.active_form ? f.active_form : f.z_order.empty() ? std::nullopt : std::optional(f.z_order.back());
    if (!on) return;
    const std::vector<ObjRef> order = tab_order(f, *on);
    if (order.empty()) return;
    const bool back = (modifiers & kqruntime::kModShift) != 0;
    const std::size_t n = order.size();
    const auto at = std::find(order.begin(), order.end(), f.focus);
    std::size_t next = back ? n - 1 : 0;
    if (at != order.end()) {
      const auto p = static_cast<std::size_t>(at - order.begin());
      // Adding n - 1 instead of subtracting 1 keeps the unsigned index from wrapping: with three
      // controls, back from 0 gives (0 + 2) % 3 = 2, and forward from 2 gives 0.
      next = back ? (p + n - 1) % n : (p + 1) % n;
    }
    f.set_focus(order[next]);
    return;
  }

  const std::int32_t code = key_code(text);
  if (!f.focus.is_none() && f.form_of(f.focus) == *form) {
    // A copy, so the later events go to the control that got KEYDOWN even if pressing or editing
    // moves the focus.
    const ObjRef focus = f.focus;
    f.queue_event(focus, "KEYDOWN", {code, std::int32_t{modifiers}});
    bool consumed = false;
    switch (f.find(focus) ? f.find(focus)->kind : K::Form) {
      case K::CheckBox:
      case K::CommandButton:
      case K::OptionButton:
        if (is_key(text, kEnter) || is_key(text, ' ')) {
          press(f, focus);
          consumed = true;
        }
        break;
      case K::TextField: consumed = edit_text(f, focus, text); break;
      default: break;
    }
    // Queued after the control has acted, so a CLICK stands between KEYDOWN and KEYUP.
    key_events(f, focus, text, modifiers);
    if (consumed) return;
  }

  if (is_key(text, kEnter) || is_key(text, kEsc)) {
    const std::string_view role = is_key(text, kEnter) ? "DEFAULT" : "CANCEL";
    for (const ObjRef& ref : f.drawing_order(*form)) {
      const FormObject* o = f.find(ref);
      if (o && o->kind == K::CommandButton && f.bool_property(ref, role) && f.bool_property(ref, "ENABLED")) {
        press(f, ref);
        return;
      }
    }
  }

  f.queue_event(form_ref, "KEYDOWN", {code, std::int32_t{modifiers}});
  key_events(f, form_ref, text, modifiers);
}

void dialog_handle_mouse(FormsState& f, std::uint64_t row, std::uint64_t column, std::uint8_t buttons,
                         std::uint8_t modifiers, std::uint8_t kind, std::uint64_t) {
  const auto form = target_form(f);
  if (!form || f.menu_open()) return;
  // The topmost visible control under the cell, else the form itself.
  ObjRef hit = ObjRef::plain(*form);
  if (const auto rect = f.screen_rect(hit); rect && rect->width > 2 && rect->height > 1) {
    const std::vector<ObjRef> order = f.drawing_order(*form);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const FormObject* o = f.find(*it);
      if (!o || o->kind == K::Menu || o->kind == K::Timer || !f.bool_property(*it, "VISIBLE")) continue;
      const auto r = f.screen_rect(*it);
      // Cells count from 1 and rectangles from 0. With LEFT 4 and WIDTH 10 on a form at 0, columns
      // 5 to 14 hit.
      const auto c = static_cast<std::int64_t>(column) - 1, w = static_cast<std::int64_t>(row) - 1;
      if (r && c >= r->column && c < r->column + r->width && w >= r->row && w < r->row + r->height) {
        hit = *it;
        break;
      }
    }
  }
  static constexpr std::string_view kNames[] = {"MOUSEDOWN", "MOUSEUP", "MOUSEMOVE"};
  // The column comes before the row, both as Single; a kind above 2 queues nothing.
  if (kind < std::size(kNames))
    f.queue_event(hit, kNames[kind], {std::int32_t{buttons}, std::int32_t{modifiers}, static_cast<float>(column),
                                      static_cast<float>(row)});
  if (kind == 1) {
    // Runs after MOUSEUP is queued, so CLICK follows it. The field is cleared even when the
    // release lands elsewhere, so a later release cannot click by itself.
    if (f.pressed == hit) press(f, hit);
    f.pressed = ObjRef::none();
  } else if (kind == 0) {
    f.pressed = hit;
    if (f.is_focusable(hit)) f.set_focus(hit);
  }
}

}  // namespace kqui
