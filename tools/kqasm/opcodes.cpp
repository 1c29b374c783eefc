/*
 * Builds the instruction table at compile time from the KQASM_INSTRUCTIONS list and answers
 * lookups on it. Rows sit in list order, the same order that numbers Op, so op_info can index by
 * the enumerator while find_op searches by name. operand_width gives the byte size for each
 * operand kind.
 */
#include "tools/kqasm/opcodes.h"

#include <initializer_list>

namespace kqasm {
namespace {

constexpr OpInfo make_info(std::string_view name, uint8_t opcode, std::initializer_list<Operand> operands) {
  OpInfo info{name, opcode, static_cast<uint8_t>(operands.size()), {}};
  unsigned i = 0;
  for (Operand kind : operands) info.operands[i++] = kind;
  return info;
}

// Strips the parentheses around a row's operands so they fit a braced list; () leaves the list
// empty.
#define KQASM_UNPAREN(...) __VA_ARGS__

constexpr auto kTable = [] {
  using enum Operand;
  return std::array{
#define KQASM_ROW(name, opcode, operands) make_info(#name, opcode, {KQASM_UNPAREN operands}),
      KQASM_INSTRUCTIONS(KQASM_ROW)
#undef KQASM_ROW
  };
}();

static_assert(kTable.size() == 153);

}  // namespace

unsigned operand_width(Operand kind) {
  switch (kind) {
    case Operand::U8:
    case Operand::Bool:
    case Operand::CmpOp:
      return 1;
    case Operand::U16:
    case Operand::I16:
    case Operand::Const:
    case Operand::Prompt:
    case Operand::Global:
    case Operand::Local:
    case Operand::Slot:
    case Operand::RecordType:
    case Operand::Procedure:
    case Operand::Object:
    case Operand::JumpTable:
    case Operand::Builtin:
      return 2;
    case Operand::U32:
    case Operand::I32:
    case Operand::F32:
    case Operand::SourceFile:
    case Operand::Target:
    case Operand::Target0:
    case Operand::DataItem:
      return 4;
    case Operand::TypeInit:
      return 5;
    case Operand::I64:
    case Operand::F64:
      return 8;
  }
  // Reached by a value with no case above, so a new kind needs one.
  return 0;
}

std::span<const OpInfo> op_table() { return kTable; }

const OpInfo& op_info(Op op) { return kTable[static_cast<size_t>(op)]; }

const OpInfo* find_op(std::string_view name) {
  for (const OpInfo& info : kTable) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

bool takes_property(const OpInfo& info) {
  // The name test keeps out ObjectMethod, which also starts with Object and U16.
  return info.operand_count >= 2 && info.operands[0] == Operand::Object && info.operands[1] == Operand::U16 &&
         info.name.ends_with("Property");
}

}  // namespace kqasm
