// Building forms states from a few definitions and reading back what they queued.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq-ui/forms.h"

namespace kqui::testing {

using K = ControlKind;
using Events = std::vector<std::string>;

inline std::uint16_t prop(K kind, std::string_view name) {
  auto p = find_property(kind, name);
  EXPECT_TRUE(p) << name;
  return p ? p->index : 0;
}

inline ObjectDefinition def(std::string name, K kind, std::optional<std::uint16_t> parent = {}, bool array = false) {
  ObjectDefinition d;
  d.name = std::move(name);
  d.kind = static_cast<std::uint8_t>(kind);
  d.parent = parent;
  d.is_array = array ? 1 : 0;
  return d;
}

// "NAME object" or "NAME object(element)", then the arguments as texts; a counted entry once per copy.
inline std::string describe(const FormEvent& e) {
  std::string s = e.name + " " + std::to_string(e.target.object);
  if (e.target.kind == kqruntime::ObjRefKind::Element) s += "(" + std::to_string(e.target.element) + ")";
  for (const PropertyValue& a : e.arguments) s += " " + property_to_text(a);
  return s;
}

// The queued events, described, then cleared.
inline Events take_events(FormsState& forms) {
  Events out;
  for (const FormEvent& e : forms.events)
    for (std::uint64_t i = 0; i < e.count; ++i) out.push_back(describe(e));
  forms.events.clear();
  return out;
}

inline ObjRef plain(std::uint16_t object) { return ObjRef::plain(object); }
inline ObjRef element(std::uint16_t object, std::int32_t e) { return ObjRef::element_of(object, e); }

// The stored value of a named property.
inline PropertyValue stored(const FormsState& forms, const ObjRef& ref, std::string_view name) {
  const PropertyValue* v = forms.property_slot(ref, name);
  EXPECT_NE(v, nullptr) << name;
  return v ? *v : PropertyValue();
}

// Assigns through the checked assignment by property name.
inline Result<void, RuntimeError> assign(FormsState& forms, const ObjRef& ref, std::string_view name,
                                         PropertyValue value) {
  const FormObject* o = forms.find(ref);
  EXPECT_NE(o, nullptr);
  return forms.set_property(ref, o ? prop(o->kind, name) : 0, std::move(value));
}

inline std::uint16_t code(const Result<void, RuntimeError>& r) { return r ? 0 : r.error().code; }

}  // namespace kqui::testing
