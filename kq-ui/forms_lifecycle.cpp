// Form lifecycle: SHOW, HIDE and the end of UNLOAD with the z-order, the modal stack, activation
// and the focus, and the events they queue.
//
// Kept here: a form on the modal stack is shown and the topmost modal form is the top of the stack;
// no form is shown modeless while the stack is not empty; the z-order lists each shown form once,
// topmost last; the active form, when set, is the form last shown, activated by a focus move, or
// left topmost by a hide or unload.
#include <algorithm>

#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

namespace {

using kqbase::Err;

void remove_from(std::vector<std::uint16_t>& list, std::uint16_t form) {
  list.erase(std::remove(list.begin(), list.end(), form), list.end());
}

// False for the top form and for a form that is not on the stack: with the stack {2, 5}, form 2
// gives true, 5 and 7 give false. Hide and unload refuse on true because they pop just the back of
// the stack.
bool on_stack_below_top(const std::vector<std::uint16_t>& stack, std::uint16_t form) {
  return !stack.empty() && stack.back() != form && std::find(stack.begin(), stack.end(), form) != stack.end();
}

}  // namespace

// The refusals come before the first change to the stack, the z-order or the active form, so a
// refused show can at most have loaded the form. On success the result repeats modal.
Result<bool, RuntimeError> FormsState::show_form(std::uint16_t form, bool modal) {
  if (auto loaded = ensure_loaded(form); !loaded) return Err(loaded.error());
  FormObject& f = objects[form];
  if (f.kind != ControlKind::Form) return Err(kNotApplicable);
  if (modal) {
    // Refusing a shown form also keeps it from being pushed on the modal stack twice.
    if (f.shown) return Err(kAlreadyShown);
    if (int_property(ObjRef::plain(form), "FORMTYPE") == 1) return Err(kMdiModal);
    modal_stack.push_back(form);
  } else if (!modal_stack.empty()) {
    return Err(kModalShown);
  }
  f.shown = true;
  f.set_visible_value(true);
  timers_changed();
  // Removing before appending raises a form that is already shown without listing it twice:
  // showing 1 with the order {1, 2, 3} gives {2, 3, 1}.
  remove_from(z_order, form);
  z_order.push_back(form);
  // Showing the active form again queues no focus events, just the PAINT below.
  if (active_form != form) {
    if (active_form) queue_event(ObjRef::plain(*active_form), "LOSTFOCUS");
    active_form = form;
    open_drop_down = ObjRef::none();
    queue_event(ObjRef::plain(form), "GOTFOCUS");
  }
  queue_event(ObjRef::plain(form), "PAINT");
  changed = true;
  return modal;
}

Result<void, RuntimeError> FormsState::hide_form(std::uint16_t form) {
  if (on_stack_below_top(modal_stack, form)) return Err(kNotTopModal);
  if (form >= objects.size()) return Err(kBadObject);
  FormObject& f = objects[form];
  f.shown = false;
  f.set_visible_value(false);
  timers_changed();
  remove_from(z_order, form);
  if (!modal_stack.empty() && modal_stack.back() == form) modal_stack.pop_back();
  if (active_form == form) {
    queue_event(ObjRef::plain(form), "LOSTFOCUS");
    open_drop_down = ObjRef::none();
    if (z_order.empty()) {
      active_form.reset();
    } else {
      // The form has already left the z-order, so the back is the topmost form that remains:
      // hiding 4 with {1, 4} activates 1.
      active_form = z_order.back();
      queue_event(ObjRef::plain(z_order.back()), "GOTFOCUS");
    }
  }
  // The focused control loses the focus silently with its form.
  if (!focus.is_none() && form_of(focus) == form) {
    focus = ObjRef::none();
    open_drop_down = ObjRef::none();
  }
  stop_form_timers(form);
  changed = true;
  return {};
}

Result<void, RuntimeError> FormsState::finish_unload(std::uint16_t form, std::int32_t cancel) {
  if (on_stack_below_top(modal_stack, form)) return Err(kNotTopModal);
  if (form >= objects.size()) return Err(kBadObject);
  FormObject& f = objects[form];
  if (f.kind != ControlKind::Form) return Err(kNotUnloadable);
  // A nonzero cancel keeps the form shown and loaded, yet counts as success; the checks above
  // still report their errors.
  if (cancel != 0) return {};
  f.shown = false;
  f.set_visible_value(false);
  timers_changed();
  f.loaded = false;
  remove_from(z_order, form);
  if (!modal_stack.empty() && modal_stack.back() == form) modal_stack.pop_back();
  if (active_form == form) activate_form(z_order.empty() ? std::nullopt : std::optional(z_order.back()));
  if (!focus.is_none() && form_of(focus) == form) {
    focus = ObjRef::none();
    open_drop_down = ObjRef::none();
  }
  stop_form_timers(form);
  changed = true;
  return {};
}

// Does nothing for the form that is already active, so callers need no test. Otherwise the old
// form's LOSTFOCUS is queued before the new form's GOTFOCUS; without a new form there is just the
// LOSTFOCUS. The z-order stays as it is.
void FormsState::activate_form(std::optional<std::uint16_t> form) {
  if (active_form == form) return;
  if (active_form) queue_event(ObjRef::plain(*active_form), "LOSTFOCUS");
  active_form = form;
  open_drop_down = ObjRef::none();
  if (form) queue_event(ObjRef::plain(*form), "GOTFOCUS");
}

bool FormsState::is_focusable(const ObjRef& ref) const {
  const FormObject* o = find(ref);
  if (!o || !can_hold_focus(o->kind)) return false;
  if (!bool_property(ref, "ENABLED") || !bool_property(ref, "VISIBLE") || !bool_property(ref, "TABSTOP"))
    return false;
  const auto form = form_of(ref);
  // A control with its own VISIBLE set still cannot take the focus while its form is not shown.
  return form && objects[*form].shown;
}

bool FormsState::set_focus(const ObjRef& ref) {
  if (!is_focusable(ref)) return false;
  const ObjRef target = map_key(ref);
  if (focus == target) return true;
  // A move from one form to another queues, in this order, LOSTFOCUS of the old control, LOSTFOCUS
  // of the old form, GOTFOCUS of the new form and GOTFOCUS of the new control.
  if (!focus.is_none()) queue_event(focus, "LOSTFOCUS");
  activate_form(form_of(target));
  open_drop_down = ObjRef::none();
  focus = target;
  queue_event(target, "GOTFOCUS");
  changed = true;
  return true;
}

// Moves the focus to the target of such an event without the checks of is_focusable and without
// LOSTFOCUS or GOTFOCUS for the controls; activate_form still queues those of the forms.
void FormsState::focus_for_event(const FormEvent& event) {
  static constexpr std::string_view kFocusEvents[] = {"CLICK", "DBLCLICK", "GOTFOCUS", "KEYDOWN",
                                                      "KEYPRESS", "KEYUP", "MOUSEDOWN"};
  if (std::find(std::begin(kFocusEvents), std::end(kFocusEvents), event.name) == std::end(kFocusEvents)) return;
  const ObjRef& t = event.target;
  if (t.is_none() || t.object >= definitions.size()) return;
  const auto defined = static_cast<ControlKind>(definitions[t.object].kind);
  if (defined == ControlKind::Form || defined == ControlKind::ScreenObject) return;
  // An element must already exist, while a plain object is loaded on demand; the unchecked find
  // below relies on this.
  if (names_element(t)) {
    if (!find(t)) return;
  } else if (!ensure_loaded(t.object)) {
    return;
  }
  if (!can_hold_focus(find(t)->kind)) return;
  const ObjRef target = map_key(t);
  activate_form(form_of(target));
  if (focus != target) {
    open_drop_down = ObjRef::none();
    focus = target;
    changed = true;
  }
}

void FormsState::stop_form_timers(std::uint16_t form) {
  for_each_object([&](const ObjRef& ref) {
    const FormObject* o = find(ref);
    if (o && o->kind == ControlKind::Timer && form_of(ref) == form) running_timers.erase(ref);
  });
}

}  // namespace kqui
