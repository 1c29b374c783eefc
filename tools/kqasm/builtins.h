// The built-in ids as the assembler knows them: CallBuiltin takes a name or a number. Written apart
// from the runtime's list on purpose; a test compares the two.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kqasm {

// The 157 names in id order.
std::span<const std::string_view> builtin_names();
// Exact, case-sensitive lookup.
std::optional<uint16_t> find_builtin(std::string_view name);

}  // namespace kqasm
