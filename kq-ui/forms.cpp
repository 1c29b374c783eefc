#include "kq-ui/forms.h"

#include <algorithm>

#include <unicode/unistr.h>

namespace kqui {

FormsState::FormsState(std::vector<ObjectDefinition> defs, std::uint64_t cols, std::uint64_t rws)
    : definitions(std::move(defs)), columns(cols), rows(rws) {
  objects.reserve(definitions.size());
  for (const ObjectDefinition& d : definitions) {
    FormObject o;
    o.name = d.name;
    o.form_name = d.form_name;
    o.parent = d.parent;
    o.is_control_array = d.is_array != 0;
    o.kind = static_cast<ControlKind>(d.kind);
    for (const PropertyDescriptor& p : properties_of_kind(o.kind)) o.values.push_back(initial_value(p));
    if (auto parent = find_property(o.kind, "PARENT"))
      o.values[parent->index] = d.parent ? ObjRef::plain(*d.parent) : ObjRef::none();
    o.loaded = o.kind == ControlKind::ScreenObject;
    objects.push_back(std::move(o));
  }
}

std::vector<ObjRef> FormsState::all_objects() const {
  std::vector<ObjRef> out;
  out.reserve(objects.size() + elements.size());
  for (std::size_t i = 0; i < objects.size(); ++i) out.push_back(ObjRef::plain(static_cast<std::uint16_t>(i)));
  for (const auto& [key, unused] : elements) out.push_back(ObjRef::element_of(key.first, key.second));
  return out;
}

const FormObject* FormsState::find(const ObjRef& ref) const {
  if (ref.kind == kqruntime::ObjRefKind::Element && ref.element != 0) {
    auto it = elements.find({ref.object, ref.element});
    return it == elements.end() ? nullptr : &it->second;
  }
  if (ref.kind == kqruntime::ObjRefKind::None || ref.object >= objects.size()) return nullptr;
  return &objects[ref.object];
}

FormObject* FormsState::find(const ObjRef& ref) {
  return const_cast<FormObject*>(static_cast<const FormsState*>(this)->find(ref));
}

std::optional<std::int32_t> FormsState::integer_property(const ObjRef& ref, std::string_view name) const {
  const FormObject* o = find(ref);
  if (!o) return std::nullopt;
  auto p = find_property(o->kind, name);
  if (!p || !std::holds_alternative<std::int32_t>(o->values[p->index])) return std::nullopt;
  return std::get<std::int32_t>(o->values[p->index]);
}

std::optional<bool> FormsState::boolean_property(const ObjRef& ref, std::string_view name) const {
  const FormObject* o = find(ref);
  if (!o) return std::nullopt;
  auto p = find_property(o->kind, name);
  if (!p || !std::holds_alternative<bool>(o->values[p->index])) return std::nullopt;
  return std::get<bool>(o->values[p->index]);
}

bool FormsState::timer_active(const ObjRef& ref) const {
  const FormObject* o = find(ref);
  if (!o || o->kind != ControlKind::Timer) return false;
  if (boolean_property(ref, "ENABLED") != true) return false;
  const auto interval = integer_property(ref, "INTERVAL");
  if (!interval || *interval <= 0) return false;
  // The timer's form: the first form up its parent chain.
  std::optional<std::uint16_t> p = o->parent;
  for (std::size_t guard = 0; p && guard <= objects.size(); ++guard) {
    const FormObject& f = objects[*p];
    if (f.kind == ControlKind::Form) return f.shown;
    p = f.parent;
  }
  return false;
}

std::optional<std::uint64_t> FormsState::next_timer_due() const {
  if (menu_open()) return std::nullopt;
  std::optional<std::uint64_t> due;
  const auto consider = [&](std::uint64_t t) { due = due ? std::min(*due, t) : t; };
  if (!z_order.empty()) {
    for (const auto& [ref, start] : running_timers) {
      if (!timer_active(ref)) continue;
      consider(start + static_cast<std::uint64_t>(*integer_property(ref, "INTERVAL")));
    }
  }
  if (repeat.target) {
    const auto interval = integer_property(*repeat.target, "INTERVAL");
    const std::uint64_t period = interval && *interval >= 1 ? static_cast<std::uint64_t>(*interval) : 250;
    consider(repeat.started ? repeat.last + period : 0);
  }
  return due;
}

void FormsState::render(kqruntime::RuntimeContext&) {
  // Drawing the forms into the text screen belongs to the forms renderer; with no form shown
  // there is nothing to draw.
  if (!changed || !showing || z_order.empty()) return;
  changed = false;
}

void FormsState::handle_key(std::string_view, std::uint8_t) {
  // Keyboard routing to the controls belongs to the forms input layer; without an active form a key
  // never reaches here.
}

void FormsState::handle_mouse(std::uint64_t, std::uint64_t, std::uint8_t, std::uint8_t, std::uint8_t,
                              std::uint64_t) {}

void FormsState::step_value(const ObjRef&, std::int32_t) {}

namespace {
std::string upper(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toUpper()
      .toUTF8String(out);
  return out;
}
}  // namespace

void sort_timer_refs(const FormsState& forms, std::vector<ObjRef>& refs) {
  const auto key = [&](const ObjRef& r) {
    const FormObject* o = forms.find(r);
    return std::make_pair(o ? upper(o->name) : std::string(),
                          r.kind == kqruntime::ObjRefKind::Element ? r.element : 0);
  };
  std::stable_sort(refs.begin(), refs.end(), [&](const ObjRef& a, const ObjRef& b) { return key(a) < key(b); });
}

kqruntime::Value property_to_value(const PropertyValue& value) {
  using kqruntime::Value;
  switch (value.index()) {
    case 0: return Value::i2(static_cast<std::int16_t>(std::get<0>(value)));
    case 1: return Value::r4(std::get<1>(value));
    case 2: return Value::str(std::get<2>(value));
    case 3: return Value::i2(std::get<3>(value) ? -1 : 0);
    case 4: {
      const ObjRef& r = std::get<4>(value);
      return r.is_none() ? Value() : Value::object(r);
    }
    default: return Value();
  }
}

void timer_schedule_insert(std::map<ObjRef, std::uint64_t>& schedule, const ObjRef& timer, std::uint64_t start) {
  schedule[timer] = start;
}

}  // namespace kqui
