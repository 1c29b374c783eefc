// The test assembler keeps its own instruction, built-in and property tables, so that a slip in one table
// cannot hide in the other; these tests compare them with the VM's, the runtime's and the forms
// layer's.
#include <gtest/gtest.h>

#include "kq-runtime/builtins.h"
#include "kq-ui/catalogue.h"
#include "kq-vm/bytecode.h"
#include "tools/kqasm/builtins.h"
#include "tools/kqasm/catalogue.h"
#include "tools/kqasm/opcodes.h"

namespace kqvm {
namespace {

TEST(AssemblerTables, InstructionsMatchTheVm) {
  ASSERT_EQ(kqasm::op_table().size(), kInstrCount);
  for (std::size_t v = 0; v < kInstrCount; ++v) {
    const OpInfo& vm = op_info(static_cast<Op>(v));
    const kqasm::OpInfo& as = kqasm::op_table()[v];
    EXPECT_EQ(as.name, vm.name);
    EXPECT_EQ(as.opcode, vm.opcode) << vm.name;
    ASSERT_EQ(as.operand_count, vm.operand_count) << vm.name;
    for (std::size_t i = 0; i < vm.operand_count; ++i)
      EXPECT_EQ(kqasm::operand_width(as.operands[i]), operand_width(vm.operands[i])) << vm.name << " " << i;
  }
}

TEST(AssemblerTables, BuiltinNamesMatchTheRuntime) {
  ASSERT_EQ(kqasm::builtin_names().size(), kqruntime::kBuiltinCount);
  for (std::size_t id = 0; id < kqruntime::kBuiltinCount; ++id) {
    EXPECT_EQ(kqasm::builtin_names()[id], kqruntime::builtin_table[id].id) << id;
    EXPECT_EQ(kqasm::find_builtin(kqruntime::builtin_table[id].id), id);
  }
  EXPECT_EQ(kqasm::find_builtin("printitem"), std::nullopt);
}

TEST(AssemblerTables, PropertyNamesMatchTheCatalogue) {
  ASSERT_EQ(kqasm::control_kind_names().size(), kqui::kControlKindCount);
  for (std::size_t k = 0; k < kqui::kControlKindCount; ++k) {
    const auto kind = static_cast<kqui::ControlKind>(k);
    const auto rows = kqui::properties_of_kind(kind);
    const auto names = kqasm::property_names(static_cast<std::uint8_t>(k));
    ASSERT_EQ(names.size(), rows.size()) << k;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(names[i], rows[i].name) << k << " " << i;
      // A name found by both leads to the same index (the first of a repeated name).
      EXPECT_EQ(kqasm::find_property(static_cast<std::uint8_t>(k), rows[i].name),
                kqui::find_property(kind, rows[i].name)->index);
    }
  }
}

}  // namespace
}  // namespace kqvm
