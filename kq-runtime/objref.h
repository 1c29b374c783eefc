// Reference to one form object: the payload of an Object value and the key of the forms maps.
#pragma once

#include <compare>
#include <cstdint>

namespace kqruntime {

enum class ObjRefKind : std::uint8_t { Plain = 0, Element = 1, None = 2 };

struct ObjRef {
  std::uint16_t object = 0;
  ObjRefKind kind = ObjRefKind::None;
  std::int32_t element = 0;

  static constexpr ObjRef plain(std::uint16_t object) { return {object, ObjRefKind::Plain, 0}; }
  static constexpr ObjRef element_of(std::uint16_t object, std::int32_t element) {
    return {object, ObjRefKind::Element, element};
  }
  static constexpr ObjRef none() { return {0, ObjRefKind::None, 0}; }

  bool is_none() const { return kind == ObjRefKind::None; }

  // Map order: object index, then the plain object before its elements, then element index.
  friend constexpr auto operator<=>(const ObjRef& a, const ObjRef& b) {
    if (auto c = a.object <=> b.object; c != 0) return c;
    if (auto c = static_cast<int>(a.kind) <=> static_cast<int>(b.kind); c != 0) return c;
    return a.element <=> b.element;
  }
  friend constexpr bool operator==(const ObjRef& a, const ObjRef& b) = default;
};

}  // namespace kqruntime
