// Form lifecycle: loading, SHOW and HIDE with the z-order, the modal stack, activation and the
// events they queue.
//
// Kept here: a form on the modal stack is shown and the topmost modal form is the top of the stack;
// no form is shown modeless while the stack is not empty; the z-order lists each shown form once,
// topmost last.
#include <algorithm>

#include "kq-ui/forms.h"

namespace kqui {

namespace {

using kqbase::Err;

constexpr RuntimeError kAlreadyShown{400};
constexpr RuntimeError kModalShown{401};
constexpr RuntimeError kNotTopModal{402};
constexpr RuntimeError kMdiModal{403};
constexpr RuntimeError kBadObject{420};
constexpr RuntimeError kNotAForm{421};

void remove_from(std::vector<std::uint16_t>& list, std::uint16_t form) {
  list.erase(std::remove(list.begin(), list.end(), form), list.end());
}

bool on_stack_below_top(const std::vector<std::uint16_t>& stack, std::uint16_t form) {
  return !stack.empty() && stack.back() != form && std::find(stack.begin(), stack.end(), form) != stack.end();
}

}  // namespace

void FormsState::queue_event(const ObjRef& target, std::string_view name, std::vector<PropertyValue> arguments) {
  ObjRef t = target;
  if (t.kind == kqruntime::ObjRefKind::Plain && t.object < objects.size() && objects[t.object].is_control_array)
    t = ObjRef::element_of(t.object, 0);
  events.push_back(FormEvent{std::string(name), std::move(arguments), t});
}

Result<void, RuntimeError> FormsState::ensure_loaded(std::uint16_t object) {
  if (object >= objects.size()) return Err(kBadObject);
  FormObject& o = objects[object];
  if (o.loaded) return {};
  o.loaded = true;
  if (o.kind == ControlKind::Form) queue_event(ObjRef::plain(object), "LOAD");
  changed = true;
  return {};
}

Result<bool, RuntimeError> FormsState::show_form(std::uint16_t form, bool modal) {
  if (auto loaded = ensure_loaded(form); !loaded) return Err(loaded.error());
  FormObject& f = objects[form];
  if (f.kind != ControlKind::Form) return Err(kNotAForm);
  if (modal) {
    if (f.shown) return Err(kAlreadyShown);
    if (integer_property(ObjRef::plain(form), "FORMTYPE") == 1) return Err(kMdiModal);
    modal_stack.push_back(form);
  } else if (!modal_stack.empty()) {
    return Err(kModalShown);
  }
  f.shown = true;
  f.set_visible_value(true);
  remove_from(z_order, form);
  z_order.push_back(form);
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
  remove_from(z_order, form);
  if (!modal_stack.empty() && modal_stack.back() == form) modal_stack.pop_back();
  if (active_form == form) {
    queue_event(ObjRef::plain(form), "LOSTFOCUS");
    open_drop_down = ObjRef::none();
    if (z_order.empty()) {
      active_form.reset();
    } else {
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

void FormsState::stop_form_timers(std::uint16_t form) {
  for (const ObjRef& ref : all_objects()) {
    const FormObject* o = find(ref);
    if (o && o->kind == ControlKind::Timer && form_of(ref) == form) running_timers.erase(ref);
  }
}

}  // namespace kqui
