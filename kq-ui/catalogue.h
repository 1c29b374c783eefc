// Control kinds, their property catalogue and their method lists.
//
// Property and method indexes are positions in these lists; compiled programs name properties and
// methods only by them, so the lists never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kq-ui/definitions.h"

namespace kqui {

// Stored in the program image as the object class byte.
enum class ControlKind : std::uint8_t {
  Form = 0,
  CheckBox = 1,
  ComboBox = 2,
  CommandButton = 3,
  DirectoryList = 4,
  DriveList = 5,
  FileList = 6,
  Frame = 7,
  HorizontalScrollBar = 8,
  Label = 9,
  ItemList = 10,
  Menu = 11,
  OptionButton = 12,
  PictureBox = 13,
  TextField = 14,
  Timer = 15,
  VerticalScrollBar = 16,
  ScreenObject = 17,
  SpinControl = 18,
};

inline constexpr std::size_t kControlKindCount = 19;

// None for a byte outside 0..18.
std::optional<ControlKind> control_kind_from_byte(std::uint8_t byte);

// The `Zero` default: the value starts as the zero of the property's type.
struct ZeroDefault {
  friend constexpr bool operator==(ZeroDefault, ZeroDefault) = default;
};

// Alternatives in the order Integer, Single, Text, Boolean, Zero.
using PropertyDefault = std::variant<std::int32_t, float, std::string_view, bool, ZeroDefault>;

struct PropertyDescriptor {
  std::optional<std::int32_t> min;  // of an Integer, or of each IntegerList entry
  std::optional<std::int32_t> max;
  PropertyDefault default_value;
  std::string_view name;  // upper case, static storage
  bool writable = false;
  PropertyType type = PropertyType::Integer;

  friend constexpr bool operator==(const PropertyDescriptor&, const PropertyDescriptor&) = default;
};

PropertyType property_value_type(const PropertyValue& value);

// Entries of an IntegerList property's initial value.
inline constexpr std::size_t kIntegerListLength = 18;

// Integer 0, String empty, Boolean False, ObjectRef none; Integer 0 for Single and IntegerList.
PropertyValue zero_of_type(PropertyType type);

// The value a new object starts with: an Integer default n gives Integer n, or for an IntegerList
// property kIntegerListLength entries of n; Zero gives `zero_of_type`.
PropertyValue initial_value(const PropertyDescriptor& descriptor);

// The kind's catalogue in property-index order (static storage; empty for a kind outside 0..18).
std::span<const PropertyDescriptor> properties_of_kind(ControlKind kind);

struct PropertyEntry {
  std::uint16_t index;
  PropertyDescriptor descriptor;
};

// First entry whose name has the length of `name` and equals it with only A-Z folded to a-z.
std::optional<PropertyEntry> find_property(ControlKind kind, std::string_view name);

// The kind's method names in method-index (alphabetical) order; empty for a kind without methods.
std::span<const std::string_view> control_method_table(ControlKind kind);

// None when `index` is at or beyond the kind's method count (error 421 for the caller).
std::optional<std::string_view> method_name(ControlKind kind, std::size_t index);

bool has_methods(ControlKind kind);
bool can_hold_focus(ControlKind kind);

}  // namespace kqui
