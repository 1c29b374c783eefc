/*
 * Checks the opcode table that the assembler's encodings rest on: which opcode bytes exist, in
 * which order the entries stand, and how wide their operands are. An Op value is a position in
 * that table and not the opcode byte, so the two numberings are tested separately.
 */
#include "tools/kqasm/opcodes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kqasm {
namespace {

TEST(OpTable, OpcodesAreExactlyTheGroupRanges) {
  const std::vector<std::pair<int, int>> groups = {{0x00, 0x07}, {0x10, 0x18}, {0x20, 0x29}, {0x30, 0x3B},
                                                   {0x40, 0x5B}, {0x60, 0x73}, {0x80, 0x8B}, {0x90, 0x95},
                                                   {0xA0, 0xA7}, {0xB0, 0xBE}, {0xC0, 0xCB}, {0xD0, 0xD6},
                                                   {0xE0, 0xE5}};
  std::set<int> expected;
  for (auto [lo, hi] : groups)
    for (int b = lo; b <= hi; ++b) expected.insert(b);
  std::set<int> opcodes;
  std::set<std::string> names;
  for (const OpInfo& op : op_table()) {
    opcodes.insert(op.opcode);
    names.insert(std::string(op.name));
  }
  // A set swallows duplicates, so 153 entries, 153 names and 153 expected opcodes together prove
  // that no name or opcode occurs twice.
  EXPECT_EQ(op_table().size(), 153u);
  EXPECT_EQ(names.size(), 153u);
  EXPECT_EQ(opcodes, expected);
}

TEST(OpTable, VariantOrderPutsTrapsBeforeErrorHandling) {
  auto pos = [](Op op) { return static_cast<int>(op); };
  EXPECT_EQ(pos(Op::Stmt), 0);
  EXPECT_EQ(pos(Op::LsetRset), 152);
  // Position and opcode order part here: TrapDefine has opcode 0xE0, yet its entry comes before
  // those of OnErrorGoto and ReadData.
  EXPECT_EQ(pos(Op::TrapDefine), pos(Op::StoreObjectIndexedProperty) + 1);
  EXPECT_EQ(pos(Op::OnErrorGoto), pos(Op::Sleep) + 1);
  EXPECT_EQ(pos(Op::ReadData), pos(Op::SetErr) + 1);
  // Comparing addresses requires find_op to return the table's own entry, which also fails if an
  // earlier entry has the same name.
  for (size_t i = 0; i < op_table().size(); ++i) EXPECT_EQ(find_op(op_table()[i].name), &op_table()[i]);
  EXPECT_EQ(find_op("pushstr"), nullptr);
}

TEST(OpTable, OperandWidths) {
  auto width = [](Op op) {
    const OpInfo& info = op_info(op);
    unsigned w = 0;
    // The opcode byte is not counted: LoadArr gives 9 here and takes 10 bytes in the code.
    for (unsigned i = 0; i < info.operand_count; ++i) w += operand_width(info.operands[i]);
    return w;
  };
  const std::vector<std::pair<Op, unsigned>> cases = {
      {Op::End, 0},       {Op::Source, 8},    {Op::PushCur, 8},   {Op::PushSng, 4},   {Op::LoadArr, 9},
      {Op::EraseSlot, 3}, {Op::OnJump, 3},    {Op::ObjectLoad, 4}, {Op::ObjectMethod, 5},
      {Op::TrapDefine, 5}, {Op::Input, 5},    {Op::GetPut, 5},    {Op::Restore, 4},   {Op::CmpCy, 1}};
  for (auto [op, w] : cases) EXPECT_EQ(width(op), w) << op_info(op).name;
}

}  // namespace
}  // namespace kqasm
