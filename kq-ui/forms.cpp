#include "kq-ui/forms.h"

#include <algorithm>

#include <unicode/unistr.h>

namespace kqui {

namespace {

using kqbase::Err;
using kqruntime::ObjRefKind;

constexpr RuntimeError kElementMissing{340};
constexpr RuntimeError kNotAnArray{343};
constexpr RuntimeError kAlreadyLoaded{360};
constexpr RuntimeError kBadObject{420};
constexpr RuntimeError kNoProperty{422};

std::string upper(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toUpper()
      .toUTF8String(out);
  return out;
}

bool names_element(const ObjRef& ref) { return ref.kind == ObjRefKind::Element && ref.element != 0; }

// The key of an object in the per-object maps: element 0 is the design-time object itself.
ObjRef map_key(const ObjRef& ref) { return names_element(ref) ? ref : ObjRef::plain(ref.object); }

}  // namespace

void FormObject::set_visible_value(bool visible) {
  if (auto p = find_property(kind, "VISIBLE")) values[p->index] = visible;
}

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

std::optional<ObjRef> FormsState::parent_of(const ObjRef& ref) const {
  const FormObject* o = find(ref);
  if (!o) return std::nullopt;
  if (auto p = find_property(o->kind, "PARENT")) {
    const auto* parent = std::get_if<ObjRef>(&o->values[p->index]);
    if (!parent || parent->is_none()) return std::nullopt;
    return map_key(*parent);
  }
  if (o->parent) return ObjRef::plain(*o->parent);
  return std::nullopt;
}

std::optional<std::uint16_t> FormsState::form_of(const ObjRef& ref) const {
  // A chain longer than the number of records has a cycle.
  const std::size_t limit = objects.size() + elements.size();
  std::optional<ObjRef> at = ref;
  for (std::size_t steps = 0; at && steps <= limit; ++steps) {
    const FormObject* o = find(*at);
    if (!o) return std::nullopt;
    if (o->kind == ControlKind::Form) return at->object;
    at = parent_of(*at);
  }
  return std::nullopt;
}

Result<void, RuntimeError> FormsState::load_element(std::uint16_t object, std::int32_t element) {
  if (object >= objects.size()) return Err(kBadObject);
  const FormObject& design = objects[object];
  if (!design.is_control_array) return Err(kNotAnArray);
  if (element == 0 || elements.count({object, element})) return Err(kAlreadyLoaded);
  FormObject copy = design;
  copy.element_index = element;
  copy.loaded = true;
  copy.shown = false;
  copy.design_time = false;
  copy.set_visible_value(false);
  elements.emplace(std::make_pair(object, element), std::move(copy));
  changed = true;
  return {};
}

Result<void, RuntimeError> FormsState::put_property(const ObjRef& ref, std::uint16_t index, PropertyValue value) {
  FormObject* o = find(ref);
  if (!o) return Err(names_element(ref) ? kElementMissing : kBadObject);
  if (index >= o->values.size()) return Err(kNoProperty);
  const std::string_view name = properties_of_kind(o->kind)[index].name;
  // A form's `shown` follows only SHOW, HIDE and UNLOAD.
  if (name == "VISIBLE" && o->kind != ControlKind::Form) {
    const bool* b = std::get_if<bool>(&value);
    o->shown = b && *b;
  }
  o->values[index] = std::move(value);
  if (name == "SORTED" && std::get_if<bool>(&o->values[index]) && std::get<bool>(o->values[index])) {
    if (auto sorted = sort_list_items(ref); !sorted) return sorted;
  }
  changed = true;
  return {};
}

Result<void, RuntimeError> FormsState::sort_list_items(const ObjRef& ref) {
  FormObject* o = find(ref);
  if (!o) return Err(names_element(ref) ? kElementMissing : kBadObject);
  const auto list_index = find_property(o->kind, "LISTINDEX");
  std::int32_t noted = -1;
  if (list_index) {
    if (const auto* n = std::get_if<std::int32_t>(&o->values[list_index->index])) noted = *n;
  }
  auto it = list_items.find(map_key(ref));
  if (it == list_items.end()) return {};
  std::vector<std::string>& items = it->second;
  std::vector<std::pair<std::string, std::size_t>> keyed;  // (upper-case key, old position)
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keyed.emplace_back(upper(items[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  sorted.reserve(items.size());
  std::int32_t moved_to = -1;
  for (std::size_t pos = 0; pos < keyed.size(); ++pos) {
    if (noted >= 0 && keyed[pos].second == static_cast<std::size_t>(noted)) moved_to = static_cast<std::int32_t>(pos);
    sorted.push_back(std::move(items[keyed[pos].second]));
  }
  items = std::move(sorted);
  if (list_index) o->values[list_index->index] = moved_to;
  return {};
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
  // render: takes the changed mark of the shown forms; it draws nothing into the text screen.
  if (!changed || !showing || z_order.empty()) return;
  changed = false;
}

void FormsState::handle_key(std::string_view, std::uint8_t) {
  // handle_key: a key reaches no control. Without an active form a key never reaches here.
}

void FormsState::handle_mouse(std::uint64_t, std::uint64_t, std::uint8_t, std::uint8_t, std::uint8_t,
                              std::uint64_t) {}

void FormsState::step_value(const ObjRef&, std::int32_t) {}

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
