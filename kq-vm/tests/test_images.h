// Assembling test sources into images and loading them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kq-vm/bytecode.h"
#include "tools/kqasm/assembler.h"

namespace kqvm::testing {

inline std::vector<std::uint8_t> assemble_or_fail(std::string_view source) {
  auto bytes = kqasm::assemble(source);
  if (!bytes) ADD_FAILURE() << "assembly failed: " << kqasm::format_error(bytes.error()) << "\n" << source;
  return bytes ? bytes.value() : std::vector<std::uint8_t>{};
}

// "ok", or the display text of the load error.
inline std::string load_text(std::string_view source) {
  auto bytes = assemble_or_fail(source);
  auto program = load_program(bytes);
  return program ? "ok" : program.error().to_string();
}

}  // namespace kqvm::testing
