// Mouse input for the forms: the hit test (topmost first), MOUSEDOWN, MOUSEUP and MOUSEMOVE, the
// focus move on a press, clicks and double clicks, list items picked by a click, scroll bars and
// the spin control under the mouse, and drag and drop.
//
// The pressed target lives from a press to the next release, so a release on another object
// gives no click; the last click lives until a double click or the next click replaces it.
#include <algorithm>

#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

using K = ControlKind;

namespace {

using MouseKind = kqruntime::InputEvent::MouseKind;
constexpr std::uint64_t kDoubleClickMs = 500;
constexpr std::int32_t kDragAutomatic = 1;

bool contains(const ScreenRect& r, std::uint64_t row, std::uint64_t column) {
  const auto x = static_cast<std::int64_t>(column) - 1, y = static_cast<std::int64_t>(row) - 1;
  return x >= r.column && x < r.column + r.width && y >= r.row && y < r.row + r.height;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// The object under the cell: an open drop-down list, which lies over everything else, then the
// topmost visible control of the form (menus and timers are never hit, disabled controls are), else
// the form itself.
ObjRef hit_test(const FormsState& forms, std::uint16_t form, std::uint64_t row, std::uint64_t column) {
  const ObjRef self = ObjRef::plain(form);
  const auto frame = forms.screen_rect(self);
  if (!frame || frame->width <= 2 || frame->height <= 1) return self;
  if (const auto open = open_drop_down_on(forms, form); open && contains(*forms.screen_rect(*open), row, column))
    return *open;
  const std::vector<ObjRef> order = forms.drawing_order(form);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const FormObject* o = forms.find(*it);
    if (!o || o->kind == K::Menu || o->kind == K::Timer || !forms.bool_property(*it, "VISIBLE")) continue;
    if (const auto r = forms.screen_rect(*it); r && contains(*r, row, column)) return *it;
  }
  return self;
}

// The item drawn under a cell of a list whose top border lies `top` rows below the control's first
// row (0 for a list box, 1 for a combo box's list). The rows between the borders show the items
// from the first, without scrolling; the border rows and columns and the rows without an item have
// none, and a disabled list takes no pick at all.
std::optional<std::int32_t> item_at(const FormsState& forms, const ObjRef& list, std::int64_t top, std::uint64_t row,
                                    std::uint64_t column) {
  const auto* items = forms.items_of(map_key(list));
  const auto r = forms.screen_rect(list);
  if (!items || !r || !forms.bool_property(list, "ENABLED")) return std::nullopt;
  const std::int64_t x = static_cast<std::int64_t>(column) - 1 - r->column;
  if (x < 1 || x > r->width - 2) return std::nullopt;
  const std::int64_t i = static_cast<std::int64_t>(row) - 1 - r->row - top - 1;
  if (i < 0 || i >= r->height - top - 2 || i >= static_cast<std::int64_t>(items->size())) return std::nullopt;
  return static_cast<std::int32_t>(i);
}

// A click on an item of the open drop-down list selects it and closes the list, as Up or Down and
// Enter do. The list's borders start on the combo box's second row.
void pick_drop_down_item(FormsState& forms, const ObjRef& combo, std::uint64_t row, std::uint64_t column) {
  const auto i = item_at(forms, combo, 1, row, column);
  if (!i) return;
  store_direct(forms, combo, "LISTINDEX", *i);
  forms.open_drop_down = ObjRef::none();
  forms.changed = true;
}

// A click on an item of a list box, a directory or file list or a STYLE 1 combo box's list selects
// it as Up and Down do: LISTINDEX stored directly, without CHANGE (nor PATH for a directory list).
void pick_list_item(FormsState& forms, const ObjRef& list, std::uint64_t row, std::uint64_t column) {
  const FormObject* o = forms.find(list);
  if (!o) return;
  std::int64_t top = 0;
  if (o->kind == K::ComboBox) {
    if (forms.int_property(list, "STYLE") != 1) return;
    top = 1;
  } else if (o->kind != K::ItemList && o->kind != K::DirectoryList && o->kind != K::FileList) {
    return;
  }
  const auto i = item_at(forms, list, top, row, column);
  if (!i) return;
  store_direct(forms, list, "LISTINDEX", *i);
  forms.changed = true;
}

// A press on a scroll bar steps VALUE by SMALLCHANGE towards the half of the bar it falls in.
void scroll_bar_press(FormsState& forms, const ObjRef& bar, K kind, const ScreenRect& r, std::uint64_t row,
                      std::uint64_t column) {
  const bool horizontal = kind == K::HorizontalScrollBar;
  const std::int64_t o = horizontal ? static_cast<std::int64_t>(column) - 1 - r.column
                                    : static_cast<std::int64_t>(row) - 1 - r.row;
  const std::int64_t half = (horizontal ? r.width : r.height) / 2;
  const std::int64_t small = forms.int_property(bar, "SMALLCHANGE").value_or(1);
  const std::int64_t lo = forms.int_property(bar, "MIN").value_or(0);
  const std::int64_t hi = forms.int_property(bar, "MAX").value_or(32767);
  if (hi < lo) return;
  const std::int64_t v = std::clamp(forms.int_property(bar, "VALUE").value_or(0) + (o >= half ? small : -small), lo, hi);
  if (const auto entry = find_property(kind, "VALUE"))
    (void)forms.set_property(bar, entry->index, static_cast<std::int32_t>(v));
}

// The spin control's step under the mouse: the right or the upper half steps up.
std::int32_t spin_press_step(const FormsState& forms, const ObjRef& spin, std::uint64_t row, std::uint64_t column) {
  const auto r = forms.screen_rect(spin);
  if (!r) return 1;
  if (forms.int_property(spin, "STYLE") == 1)
    return static_cast<std::int64_t>(column) - 1 - r->column >= r->width / 2 ? 1 : -1;
  return static_cast<std::int64_t>(row) - 1 - r->row < r->height / 2 ? 1 : -1;
}

}  // namespace

bool is_double_click(const LastClick& last, const ObjRef& ref, std::uint8_t buttons, std::uint64_t row,
                     std::uint64_t column, std::uint64_t time) {
  const std::uint64_t elapsed = time >= last.time ? time - last.time : 0;
  return last.target == ref && last.button == buttons && distance(last.row, row) <= 1 &&
         distance(last.column, column) <= 1 && elapsed <= kDoubleClickMs;
}

void FormsState::handle_mouse(std::uint64_t row, std::uint64_t column, std::uint8_t buttons, std::uint8_t modifiers,
                              MouseKind kind, std::uint64_t time) {
  static constexpr std::string_view kNames[] = {"MOUSEDOWN", "MOUSEUP", "MOUSEMOVE"};
  const std::optional<std::uint16_t> form = input_form(*this);
  if (!form || menu_open() || kind > MouseKind::Move) return;

  const ObjRef hit = hit_test(*this, *form, row, column);
  const float x = static_cast<float>(column), y = static_cast<float>(row);
  queue_event(hit, kNames[static_cast<std::size_t>(kind)], {std::int32_t{buttons}, std::int32_t{modifiers}, x, y});

  if (kind == MouseKind::Move) {
    if (drag_source.is_none()) return;
    if (drag_target == hit) {
      queue_event(hit, "DRAGOVER", {drag_source, x, y, std::int32_t{2}});
      return;
    }
    if (!drag_target.is_none()) queue_event(drag_target, "DRAGOVER", {drag_source, x, y, std::int32_t{1}});
    queue_event(hit, "DRAGOVER", {drag_source, x, y, std::int32_t{0}});
    drag_target = hit;
    return;
  }

  if (kind == MouseKind::Up) {
    if (!drag_source.is_none()) {
      finish_drag(std::pair{x, y});
    } else if (pressed == hit) {
      if (hit == open_drop_down) pick_drop_down_item(*this, hit, row, column);
      else pick_list_item(*this, hit, row, column);
      press(hit);
      if (last_click && is_double_click(*last_click, hit, buttons, row, column, time)) {
        queue_event(hit, "DBLCLICK");
        last_click.reset();
      } else {
        last_click = LastClick{row, column, hit, buttons, time};
      }
    }
    pressed = ObjRef::none();
    repeat = AutoRepeat{};
    return;
  }

  pressed = hit;
  if (is_focusable(hit)) set_focus(hit);
  const FormObject* o = find(hit);
  const K hit_kind = o ? o->kind : K::Form;
  if (hit_kind == K::HorizontalScrollBar || hit_kind == K::VerticalScrollBar) {
    if (const auto r = screen_rect(hit)) scroll_bar_press(*this, hit, hit_kind, *r, row, column);
  } else if (hit_kind == K::SpinControl) {
    const std::int32_t step = spin_press_step(*this, hit, row, column);
    step_value(hit, step);
    repeat = AutoRepeat{hit, step, false, 0};
  }
  if (int_property(hit, "DRAGMODE") == kDragAutomatic) drag_source = hit;
}

}  // namespace kqui
