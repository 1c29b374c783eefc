// Control kinds and their property names as the assembler knows them: `.object` takes a kind by
// name, `.props` and the property instructions take a property by name. Written apart from the
// forms layer's catalogue on purpose; a test compares the two.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kqasm {

// The 19 kind names in kind-byte order.
std::span<const std::string_view> control_kind_names();
// Exact, case-sensitive lookup.
std::optional<uint8_t> find_control_kind(std::string_view name);

// The kind's property names (upper case) in property-index order; empty for a kind outside 0..18.
std::span<const std::string_view> property_names(uint8_t kind);
// The index of the kind's first property of that name, ASCII letters compared ignoring case.
std::optional<uint16_t> find_property(uint8_t kind, std::string_view name);

}  // namespace kqasm
