// Object lookup for property access, checked property reads and assignments, indexed properties,
// control-array unloading, timer re-arming, and the conversions between forms and BASIC values.
#include <algorithm>

#include "kq-runtime/host.h"
#include "kq-runtime/utf8.h"
#include "kq-ui/forms.h"

namespace kqui {

using kqbase::Err;
using kqruntime::ObjRefKind;
using kqruntime::Value;
using kqruntime::count_chars;

namespace {

constexpr std::uint16_t kIllegal = 5, kTypeMismatch = 13, kNoElement = 340, kNotArray = 343, kDesignTime = 362,
                        kReadOnly = 383, kBadObject = 420, kNoProperty = 422, kUnavailable = 73;

bool is_element(const ObjRef& r) { return r.kind == ObjRefKind::Element && r.element != 0; }

std::string char_slice(std::string_view s, std::size_t start, std::size_t count) {
  std::size_t i = 0, ch = 0, begin = s.size();
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (ch == start) begin = i;
    if (ch == start + count) return std::string(s.substr(begin, i - begin));
    ++ch;
  }
  return begin >= s.size() ? std::string() : std::string(s.substr(begin));
}

bool values_equal(const PropertyValue& a, const PropertyValue& b) {
  if (a.index() != b.index()) return false;
  if (a.index() == 1) return std::get<1>(a) == std::get<1>(b);  // a NaN equals nothing
  return a == b;
}

}  // namespace

bool FormsState::is_loaded(const ObjRef& ref) const {
  if (is_element(ref)) return elements.count({ref.object, ref.element}) != 0;
  return ref.object < objects.size() && objects[ref.object].loaded;
}

Result<ObjRef, RuntimeError> FormsState::require_object(const ObjRef& ref) {
  if (is_element(ref)) {
    if (!elements.count({ref.object, ref.element})) return Err(RuntimeError{kNoElement});
    return ref;
  }
  if (auto r = ensure_loaded(ref.object); !r) return Err(r.error());
  return ObjRef::plain(ref.object);
}

Result<PropertyValue, RuntimeError> FormsState::get_property(const ObjRef& ref, std::uint16_t index) {
  auto target = require_object(ref);
  if (!target) return Err(target.error());
  const FormObject& o = *find(*target);
  const auto catalogue = properties_of_kind(o.kind);
  if (index >= catalogue.size()) return Err(RuntimeError{kNoProperty});
  const std::string_view name = catalogue[index].name;
  const ControlKind k = o.kind;
  const auto items = list_items.find(*target);
  if (name == "TEXT" && (k == ControlKind::ComboBox || k == ControlKind::DirectoryList ||
                         k == ControlKind::DriveList || k == ControlKind::FileList || k == ControlKind::ItemList)) {
    const auto at = integer_property(*target, "LISTINDEX");
    if (items != list_items.end() && at && *at >= 0 && static_cast<std::size_t>(*at) < items->second.size())
      return PropertyValue(items->second[static_cast<std::size_t>(*at)]);
    if (k == ControlKind::ComboBox && integer_property(*target, "STYLE") != 2) return o.values[index];
    return PropertyValue(std::string());
  }
  if (name == "SELTEXT" && (k == ControlKind::TextField || k == ControlKind::ComboBox)) {
    const auto text_entry = find_property(k, "TEXT");
    const PropertyValue& text = o.values[text_entry->index];
    const std::string* held = std::get_if<std::string>(&text);
    const std::string_view t = held ? std::string_view(*held) : std::string_view();
    const std::int32_t s = std::max(integer_property(*target, "SELSTART").value_or(0), 0);
    const std::int32_t n = std::max(integer_property(*target, "SELLENGTH").value_or(0), 0);
    if (static_cast<std::size_t>(s) >= count_chars(t)) return PropertyValue(std::string());
    return PropertyValue(char_slice(t, static_cast<std::size_t>(s), static_cast<std::size_t>(n)));
  }
  if (name == "LISTCOUNT")
    return PropertyValue(static_cast<std::int32_t>(items == list_items.end() ? 0 : items->second.size()));
  if (k == ControlKind::ScreenObject) {
    if (name == "WIDTH") return PropertyValue(static_cast<std::int32_t>(columns));
    if (name == "HEIGHT") return PropertyValue(static_cast<std::int32_t>(rows));
    if (name == "ACTIVEFORM") return PropertyValue(active_form ? ObjRef::plain(*active_form) : ObjRef::none());
    if (name == "ACTIVECONTROL") return PropertyValue(focus);
  } else if (name == "SCALEWIDTH" || name == "SCALEHEIGHT") {
    const auto extent = integer_property(*target, name == "SCALEWIDTH" ? "WIDTH" : "HEIGHT");
    if (!extent) return PropertyValue(std::int32_t{-1});
    return PropertyValue(*extent <= INT32_MIN + 2 ? INT32_MIN : *extent - 2);
  }
  return o.values[index];
}

Result<void, RuntimeError> FormsState::set_property(const ObjRef& ref, std::uint16_t index, PropertyValue value) {
  auto target = require_object(ref);
  if (!target) return Err(target.error());
  FormObject& o = *find(*target);
  const auto catalogue = properties_of_kind(o.kind);
  if (index >= catalogue.size()) return Err(RuntimeError{kNoProperty});
  const PropertyDescriptor& d = catalogue[index];
  if (!d.writable) return Err(RuntimeError{kReadOnly});
  if (static_cast<std::size_t>(d.type) != value.index()) return Err(RuntimeError{kTypeMismatch});
  if (d.type == PropertyType::Integer) {
    const std::int32_t v = std::get<std::int32_t>(value);
    if ((d.min && v < *d.min) || (d.max && v > *d.max)) return Err(RuntimeError{kIllegal});
  }
  const std::string_view name = d.name;
  const ControlKind k = o.kind;

  if (name == "LISTINDEX") {
    const std::int32_t v = std::get<std::int32_t>(value);
    const auto items = list_items.find(*target);
    if (v < -1 || (v >= 0 && (items == list_items.end() || items->second.size() <= static_cast<std::size_t>(v))))
      return Err(RuntimeError{kIllegal});
    o.values[index] = std::move(value);
    changed = true;
    return {};
  }
  if (name == "VALUE" &&
      (k == ControlKind::HorizontalScrollBar || k == ControlKind::VerticalScrollBar || k == ControlKind::SpinControl)) {
    const std::int32_t v = std::get<std::int32_t>(value);
    const std::int32_t lo = integer_property(*target, "MIN").value_or(0);
    const std::int32_t hi = integer_property(*target, "MAX").value_or(32767);
    if (v < lo || v > hi) return Err(RuntimeError{kIllegal});
    o.values[index] = std::move(value);
    queue_event(*target, "CHANGE");
    changed = true;
    return {};
  }
  // Assignments to a menu, to SELTEXT and to the file-list properties PATH, PATTERN and DRIVE raise
  // error 73.
  if (k == ControlKind::Menu || (name == "SELTEXT" && (k == ControlKind::TextField || k == ControlKind::ComboBox)) ||
      ((name == "PATH" || name == "PATTERN") && (k == ControlKind::FileList || k == ControlKind::DirectoryList)) ||
      (name == "DRIVE" && k == ControlKind::DriveList))
    return Err(RuntimeError{kUnavailable});

  const bool differs = !values_equal(o.values[index], value);
  const bool restart = k == ControlKind::Timer && (name == "INTERVAL" || (name == "ENABLED" && differs));
  o.values[index] = std::move(value);
  const PropertyValue& stored = o.values[index];
  if (name == "VISIBLE") o.shown = std::holds_alternative<bool>(stored) && std::get<bool>(stored);
  if (differs) {
    if (k == ControlKind::Label && name == "CAPTION") queue_event(*target, "CHANGE");
    if (k == ControlKind::Form && (name == "HEIGHT" || name == "WIDTH")) queue_event(*target, "RESIZE");
  }
  if (name == "SORTED" && std::holds_alternative<bool>(stored) && std::get<bool>(stored)) {
    if (auto r = sort_list_items(*target); !r) return r;
  }
  if (restart) running_timers.erase(*target);
  if (k == ControlKind::Form && name == "VISIBLE") {
    if (!o.shown) stop_form_timers(target->object);
    changed = true;
    return {};
  }
  if (name == "TEXT" && (k == ControlKind::TextField || k == ControlKind::ComboBox)) queue_event(*target, "CHANGE");
  if (name == "VALUE" && k == ControlKind::CommandButton && std::get<bool>(stored)) {
    queue_event(*target, "CLICK");
    o.values[index] = false;
  }
  if (name == "VALUE" && k == ControlKind::OptionButton && std::get<std::int32_t>(stored) != 0) {
    if (auto r = clear_option_group(*target); !r) return r;
  }
  changed = true;
  return {};
}

Result<void, RuntimeError> FormsState::clear_option_group(const ObjRef& button) {
  const std::optional<ObjRef> container = parent_of(button);
  for (const ObjRef& o : all_objects()) {
    if (o.object == button.object && (o.kind != ObjRefKind::Element || o.element == button.element)) continue;
    FormObject* record = find(o);
    if (!record || record->kind != ControlKind::OptionButton || parent_of(o) != container) continue;
    record->values[find_property(ControlKind::OptionButton, "VALUE")->index] = std::int32_t{0};
  }
  return {};
}

Result<PropertyValue, RuntimeError> FormsState::get_indexed_property(const ObjRef& ref, std::uint16_t index,
                                                                     std::int32_t item) {
  auto target = require_object(ref);
  if (!target) return Err(target.error());
  const FormObject& o = *find(*target);
  const auto catalogue = properties_of_kind(o.kind);
  if (index >= catalogue.size()) return Err(RuntimeError{kNoProperty});
  if (item < 0) return Err(RuntimeError{kIllegal});
  if (catalogue[index].name == "LIST") {
    const auto items = list_items.find(*target);
    if (items == list_items.end() || static_cast<std::size_t>(item) >= items->second.size())
      return Err(RuntimeError{kIllegal});
    return PropertyValue(items->second[static_cast<std::size_t>(item)]);
  }
  const PropertyValue& v = o.values[index];
  if (const auto* list = std::get_if<std::vector<std::int32_t>>(&v);
      list && static_cast<std::size_t>(item) < list->size())
    return PropertyValue((*list)[static_cast<std::size_t>(item)]);
  return Err(RuntimeError{kIllegal});
}

Result<void, RuntimeError> FormsState::set_indexed_property(const ObjRef& ref, std::uint16_t index,
                                                            std::int32_t item, std::int32_t value) {
  auto target = require_object(ref);
  if (!target) return Err(target.error());
  FormObject& o = *find(*target);
  const auto catalogue = properties_of_kind(o.kind);
  if (index >= catalogue.size()) return Err(RuntimeError{kNoProperty});
  const PropertyDescriptor& d = catalogue[index];
  if (item < 0 || !d.writable || (d.min && value < *d.min) || (d.max && value > *d.max))
    return Err(RuntimeError{kIllegal});
  auto* list = std::get_if<std::vector<std::int32_t>>(&o.values[index]);
  if (!list) return Err(RuntimeError{kTypeMismatch});
  if (static_cast<std::size_t>(item) >= list->size()) return Err(RuntimeError{kIllegal});
  (*list)[static_cast<std::size_t>(item)] = value;
  changed = true;
  return {};
}

Result<void, RuntimeError> FormsState::unload_element(std::uint16_t object, std::int32_t element) {
  if (object >= objects.size()) return Err(RuntimeError{kBadObject});
  if (!objects[object].is_control_array) return Err(RuntimeError{kNotArray});
  if (element == 0) return Err(RuntimeError{kDesignTime});
  const auto it = elements.find({object, element});
  if (it == elements.end()) return Err(RuntimeError{kNoElement});
  if (it->second.design_time) return Err(RuntimeError{kDesignTime});
  const ObjRef ref = ObjRef::element_of(object, element);
  elements.erase(it);
  if (open_drop_down == ref) open_drop_down = ObjRef::none();
  running_timers.erase(ref);
  list_items.erase(ref);
  changed = true;
  return {};
}

void FormsState::rearm_timers(kqruntime::Host& host) {
  std::optional<std::uint64_t> now;
  for (const ObjRef& ref : all_objects()) {
    if (!timer_active(ref) || running_timers.count(ref)) continue;
    if (!now) now = host.elapsed_ms();
    timer_schedule_insert(running_timers, ref, *now);
  }
}

Result<std::optional<PropertyValue>, RuntimeError> FormsState::call_method(const ObjRef&, std::string_view,
                                                                         std::span<const PropertyValue>) {
  // call_method: every control method (CLS, MOVE, PRINT, ADDITEM, ...) raises error 73.
  return Err(RuntimeError{kUnavailable});
}

Result<PropertyValue, RuntimeError> property_from_value(const FormsState& forms, std::uint16_t object,
                                                        std::uint16_t index, const Value& v) {
  if (object >= forms.definitions.size()) return Err(RuntimeError{kBadObject});
  const auto catalogue = properties_of_kind(static_cast<ControlKind>(forms.definitions[object].kind));
  if (index >= catalogue.size()) return Err(RuntimeError{kNoProperty});
  const bool integer = v.is(Value::Kind::Int) || v.is(Value::Kind::Lng);
  const std::int32_t n = v.is(Value::Kind::Int) ? v.as_i2() : v.is(Value::Kind::Lng) ? v.as_i4() : 0;
  switch (catalogue[index].type) {
    case PropertyType::Integer:
      if (integer) return PropertyValue(n);
      break;
    case PropertyType::Single:
      if (v.is(Value::Kind::Sng)) return PropertyValue(v.as_r4());
      break;
    case PropertyType::String:
      if (v.is(Value::Kind::Str)) return PropertyValue(v.as_str().to_text());
      break;
    case PropertyType::Boolean:
      if (integer) return PropertyValue(n != 0);
      break;
    case PropertyType::ObjectRef:
      if (v.is(Value::Kind::Object)) return PropertyValue(v.as_object());
      break;
    case PropertyType::IntegerList: break;
  }
  return Err(RuntimeError{kTypeMismatch});
}

Result<PropertyValue, RuntimeError> property_from_value_plain(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return PropertyValue(std::int32_t{v.as_i2()});
    case Value::Kind::Lng: return PropertyValue(v.as_i4());
    case Value::Kind::Sng: return PropertyValue(v.as_r4());
    case Value::Kind::Str: return PropertyValue(v.as_str().to_text());
    case Value::Kind::Object: return PropertyValue(v.as_object());
    default: return Err(RuntimeError{kTypeMismatch});
  }
}

Result<std::vector<PropertyValue>, RuntimeError> method_args_to_property_values(std::span<const Value> values) {
  std::vector<PropertyValue> out;
  out.reserve(values.size());
  for (const Value& v : values) {
    auto p = property_from_value_plain(v);
    if (!p) return Err(p.error());
    out.push_back(std::move(p).value());
  }
  return out;
}

}  // namespace kqui
