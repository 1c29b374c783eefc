// What each built-in takes and gives, as the reference describes it. Keyed by the id's name in the
// runtime's table; the generator refuses a table that lacks a built-in or names one that does not
// exist, so that the reference cannot fall behind the runtime.
#pragma once

#include <span>
#include <string_view>

namespace kqasm::reference {

struct BuiltinNote {
  std::string_view id;         // the name in BuiltinId
  std::string_view basic;      // the statement or function of the language
  std::string_view arguments;  // pushed first to last before CallBuiltin
  std::string_view result;     // pushed by the call; "-" for none
};

std::span<const BuiltinNote> builtin_notes();

}  // namespace kqasm::reference
