// What a program image defines for the forms layer: object definitions, event bindings and
// property values (an image's initial property values are PropertyValues). The loader and the
// layers above it need only these, not the forms state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kq-runtime/objref.h"

namespace kqui {

enum class PropertyType : std::uint8_t {
  Integer = 0,
  Single = 1,
  String = 2,
  Boolean = 3,
  ObjectRef = 4,
  IntegerList = 5,
};

// Alternatives in `PropertyType` order, so `index()` is the value's type code.
// An ObjRef of kind None is the "no object" reference.
using PropertyValue = std::variant<std::int32_t, float, std::string, bool, kqruntime::ObjRef,
                                   std::vector<std::int32_t>>;

// An object definition of the program image.
struct ObjectDefinition {
  std::string name;
  std::optional<std::string> form_name;
  std::optional<std::uint16_t> parent;
  std::uint8_t is_array = 0;
  std::uint8_t kind = 0;  // a ControlKind (catalogue.h), checked by the validator
};

// An image entry binding an event name of an object to a procedure.
struct EventBinding {
  std::string event;
  std::uint16_t object = 0;
  std::uint16_t procedure = 0;
};

}  // namespace kqui
