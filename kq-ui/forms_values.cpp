// Conversions between forms values and BASIC values, value equality and the text of a value.
#include <charconv>
#include <cmath>

#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

using kqbase::Err;
using kqruntime::Value;

namespace {

// The shortest decimal digits that read back as the same float, written out without an exponent
// and without a trailing ".0": 1.5, 1, 0.001, 100000000000000000000.
std::string single_text(float x) {
  // NaN and infinity have no exponent part, so they must leave before the text is split at the
  // 'e'.
  if (std::isnan(x)) return std::signbit(x) ? "-NaN" : "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument, to_chars picks the fewest digits that read back as the same
  // float. The scientific form keeps digits and exponent apart, so the point can be placed by
  // hand.
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // d[.ddd]e±XX
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string_view exponent_text = sci.substr(e + 1);
  // from_chars doesn't accept a leading plus sign and would leave the exponent at 0.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  std::string out;
  // The sign goes out first, so that padding zeros land behind it, as in -0.001.
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // The value is 0.digits × 10^(exponent + 1).
  const int point = exponent + 1;
  // Small numbers get zeros after the point: 0.001 is 1e-03, so point is -2 and "0.", "00" and "1"
  // are joined.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Whole numbers get zeros at the end: 1e+20 has one digit and point 21, so 20 zeros follow.
    // Zero itself has point 1 and stays "0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 1.5 has digits "15" and point 1.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

// Values of different types are never equal, even Integer 0 and Boolean False. set_property uses
// this to decide whether an assignment changed anything.
bool property_values_equal(const PropertyValue& a, const PropertyValue& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<float>(&a)) return *x == std::get<float>(b);  // a NaN equals nothing
  return a == b;
}

std::string property_to_text(const PropertyValue& value) {
  switch (property_value_type(value)) {
    case PropertyType::Integer: return std::to_string(std::get<std::int32_t>(value));
    case PropertyType::Single: return single_text(std::get<float>(value));
    case PropertyType::String: return std::get<std::string>(value);
    // True is written as -1, matching the number property_to_value gives.
    case PropertyType::Boolean: return std::get<bool>(value) ? "-1" : "0";
    case PropertyType::ObjectRef: case PropertyType::IntegerList: return {};
  }
  return {};
}

Value property_to_value(const PropertyValue& value) {
  switch (property_value_type(value)) {
    case PropertyType::Integer: return Value::i2(static_cast<std::int16_t>(std::get<std::int32_t>(value)));
    case PropertyType::Single: return Value::r4(std::get<float>(value));
    case PropertyType::String: return Value::str(std::get<std::string>(value));
    case PropertyType::Boolean: return Value::i2(std::get<bool>(value) ? -1 : 0);
    case PropertyType::ObjectRef: {
      const ObjRef& r = std::get<ObjRef>(value);
      // The empty reference becomes a default Value, not an object value that points nowhere.
      return r.is_none() ? Value() : Value::object(r);
    }
    case PropertyType::IntegerList: return Value();
  }
  return Value();
}

// The property's declared type picks the conversion. Int and Lng serve Integer and Boolean; a Sng
// isn't rounded, so 1.0 for an Integer property is a type mismatch. Ranges are left to
// set_property.
Result<PropertyValue, RuntimeError> property_from_value(const FormsState& forms, std::uint16_t object,
                                                        std::uint16_t index, const Value& v) {
  if (object >= forms.definitions.size()) return Err(kBadObject);
  const auto catalogue = properties_of_kind(static_cast<ControlKind>(forms.definitions[object].kind));
  if (index >= catalogue.size()) return Err(kNoProperty);
  const bool integer = v.is(Value::Kind::Int) || v.is(Value::Kind::Lng);
  // The 0 for other kinds is a filler, used only where integer is true.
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
      // Any nonzero number counts as True, so assigning 2 reads back as -1.
      if (integer) return PropertyValue(n != 0);
      break;
    case PropertyType::ObjectRef:
      if (v.is(Value::Kind::Object)) return PropertyValue(v.as_object());
      break;
    // A whole list cannot be assigned; its elements go through set_indexed_property.
    case PropertyType::IntegerList: break;
  }
  return Err(kTypeMismatch);
}

// With no property to aim at, the value's own kind decides the type. A Boolean never results: a
// BASIC True arrives as Int -1 and stays an Integer.
Result<PropertyValue, RuntimeError> property_from_value_plain(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return PropertyValue(std::int32_t{v.as_i2()});
    case Value::Kind::Lng: return PropertyValue(v.as_i4());
    case Value::Kind::Sng: return PropertyValue(v.as_r4());
    case Value::Kind::Str: return PropertyValue(v.as_str().to_text());
    case Value::Kind::Object: return PropertyValue(v.as_object());
    default: return Err(kTypeMismatch);
  }
}

// The order is kept, and one value that cannot be converted fails the whole call, so the caller
// never gets a partial list. No values give an empty list.
Result<std::vector<PropertyValue>, RuntimeError> method_args_to_property_values(std::span<const Value> values) {
  std::vector<PropertyValue> out;
  out.reserve(values.size());
  for (const Value& v : values) {
    auto p = property_from_value_plain(v);
    if (!p) return Err(p.error());
    // Calling value() on the moved result lets strings move into the list without being copied.
    out.push_back(std::move(p).value());
  }
  return out;
}

}  // namespace kqui
