/*
 * Checks the bytecode's instruction table and the functions that turn bytes into instructions,
 * back into bytes and into text. The table tests walk every `Op` by index and pin chosen opcodes
 * and positions. The coding tests put bytes into a `ByteReader`, call `decode_instr`, and compare
 * the result with expected operands, error details, printed text or the bytes that `encode_instr`
 * returns. A decode must also leave nothing unread, so operand widths in the table and in the
 * decoder have to agree.
 */
#include <gtest/gtest.h>

#include <set>

#include "kq-vm/bytecode.h"

namespace kqvm {
namespace {

// Operand bytes that make a valid instance of each operand kind (bool 1, CmpOp 5, TypeInit FixedStr 7).
std::vector<std::uint8_t> sample_operands(const OpInfo& info, std::uint8_t seed) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < info.operand_count; ++i) {
    switch (info.operands[i]) {
      case OperandKind::Bool: out.push_back(1); break;
      case OperandKind::Cmp: out.push_back(5); break;
      // A type operand takes five bytes: the tag, then a four-byte little-endian extra, here 7.
      case OperandKind::Type: out.insert(out.end(), {6, 7, 0, 0, 0}); break;
      default:
        // Operands without a restricted range get differing bytes, so a dropped or swapped one
        // shows. With seed 0x5A, a four-byte first operand becomes 5A 79 98 B7; sums past 255
        // wrap.
        for (std::size_t b = 0; b < operand_width(info.operands[i]); ++b)
          out.push_back(static_cast<std::uint8_t>(seed + 31 * b + 7 * i));
    }
  }
  return out;
}

TEST(InstructionTable, HasAllOpcodesInVariantOrder) {
  std::set<std::uint8_t> opcodes;
  for (std::size_t v = 0; v < kInstrCount; ++v) opcodes.insert(op_info(static_cast<Op>(v)).opcode);
  // The set drops duplicates, so this count also proves that no two instructions share an opcode.
  EXPECT_EQ(opcodes.size(), 153u);
  EXPECT_EQ(op_info(Op::Stmt).opcode, 0x00);
  EXPECT_EQ(op_info(Op::Sleep).opcode, 0xE5);
  EXPECT_EQ(static_cast<int>(Op::Sleep) + 1, static_cast<int>(Op::OnErrorGoto));
  EXPECT_EQ(static_cast<int>(Op::LsetRset), 152);
  EXPECT_EQ(op_info(Op::StoreObjectIndexedProperty).opcode, 0xBE);
  EXPECT_EQ(static_cast<int>(Op::StoreObjectIndexedProperty) + 1, static_cast<int>(Op::TrapDefine));
}

TEST(InstructionCoding, EveryOpcodeRoundTrips) {
  for (std::size_t v = 0; v < kInstrCount; ++v) {
    const OpInfo& info = op_info(static_cast<Op>(v));
    for (std::uint8_t seed : {0, 0x5A, 0xFF}) {
      std::vector<std::uint8_t> bytes = {info.opcode};
      auto ops = sample_operands(info, seed);
      bytes.insert(bytes.end(), ops.begin(), ops.end());
      ByteReader r(bytes);
      auto instr = decode_instr(r);
      ASSERT_TRUE(instr.ok()) << info.name;
      EXPECT_EQ(instr->op, static_cast<Op>(v));
      EXPECT_EQ(r.remaining(), 0u) << info.name;
      std::vector<std::uint8_t> again;
      encode_instr(*instr, again);
      EXPECT_EQ(again, bytes) << info.name;
    }
  }
}

TEST(InstructionCoding, OtherBytesAreNoOpcode) {
  int refused = 0;
  for (int b = 0; b < 256; ++b) {
    if (op_from_opcode(static_cast<std::uint8_t>(b))) continue;
    // Eight zero bytes follow the opcode so that a refusal comes from the opcode itself and not
    // from input that ends too soon.
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(b), 0, 0, 0, 0, 0, 0, 0, 0};
    ByteReader r(bytes);
    auto instr = decode_instr(r);
    ASSERT_FALSE(instr.ok());
    EXPECT_EQ(instr.error().detail, "Opcode");
    ++refused;
  }
  // 153 assigned opcodes and 103 refused ones account for all 256 byte values.
  EXPECT_EQ(refused, 103);
  for (std::uint8_t b : {0x08, 0x19, 0x3C, 0x5C, 0x74, 0x8C, 0x96, 0xA8, 0xBF, 0xCC, 0xD7, 0xE6, 0xFF})
    EXPECT_FALSE(op_from_opcode(b)) << int(b);
}

struct DecodeCase {
  std::vector<std::uint8_t> bytes;
  std::string_view error;  // empty: decodes
};

TEST(InstructionCoding, OperandChecks) {
  // Each error names the check that failed. For the type extra, FF FF 00 00 is 65535 and passes
  // with tag 7, while 00 00 01 00 is 65536 and is refused. Tag 9 is reported as a bad type when
  // its extra is zero, but as a bad extra when that is 1.
  const DecodeCase cases[] = {
      {{0x90, 6}, "CmpOp"},
      {{0x90, 5}, ""},
      {{0x39, 2}, "bool"},
      {{0x28, 200}, ""},
      {{0x13, 0, 0, 0, 0, 0, 0, 0}, "unerwartetes Dateiende"},
      {{}, "unerwartetes Dateiende"},
      {{0x30, 0, 1, 0, 1, 9, 0, 0, 0, 0}, "TypeInit"},
      {{0x30, 0, 1, 0, 1, 9, 1, 0, 0, 0}, "TypeInit-Zusatz"},
      {{0x30, 0, 1, 0, 1, 7, 0, 0, 1, 0}, "TypeInit-Zusatz"},
      {{0x30, 0, 1, 0, 1, 7, 0xFF, 0xFF, 0, 0}, ""},
      {{0x30, 0, 1, 0, 1, 8, 0, 0, 0, 0}, ""},
      {{0x30, 2, 1, 0, 1, 0, 0, 0, 0, 0}, "bool"},
      {{0xD2, 1, 0, 0xFF, 0xFF, 3}, "bool"},
      {{0xD4, 1, 1, 9, 0, 0}, ""},  // the GetPut type code is the validator's business
      {{0xB9, 0, 0, 1, 2}, "bool"},
      {{0x06, 1, 0, 0, 0, 2, 0, 0}, "unerwartetes Dateiende"},
  };
  for (const auto& c : cases) {
    ByteReader r(c.bytes);
    auto instr = decode_instr(r);
    if (c.error.empty()) {
      EXPECT_TRUE(instr.ok()) << format_instr(instr.ok() ? *instr : Instr{});
    } else {
      ASSERT_FALSE(instr.ok());
      EXPECT_EQ(instr.error().detail, c.error);
    }
  }
}

TEST(InstructionCoding, TypedOperandsAndPrintedForm) {
  // The eight bytes after the opcode are the little-endian double 0x3FF8000000000000, which is
  // 1.5.
  const std::vector<std::uint8_t> bytes = {0x13, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
  ByteReader r(bytes);
  auto d = decode_instr(r);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->f64(0), 1.5);
  EXPECT_EQ(format_instr(*d), "PushDbl(1.5)");

  const std::vector<std::uint8_t> arr = {0x34, 1, 3, 0, 2, 6, 10, 0, 0, 0};
  ByteReader ra(arr);
  auto a = decode_instr(ra);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(format_instr(*a), "RedimArr(1, 3, 2, FixedStr(10))");
  EXPECT_EQ(a->type(3), (TypeInit{ValueType::FixedStr, 10}));

  // FE FF reads as 0xFFFE, which is -2 only if the operand is taken as signed 16-bit.
  const std::vector<std::uint8_t> neg = {0x10, 0xFE, 0xFF};
  ByteReader rn(neg);
  EXPECT_EQ(format_instr(*decode_instr(rn)), "PushInt(-2)");
  const std::vector<std::uint8_t> cmp = {0x95, 3};
  ByteReader rc(cmp);
  auto c = decode_instr(rc);
  EXPECT_EQ(c->cmp(0), CmpOp::Le);
  EXPECT_EQ(format_instr(*c), "CmpStr(Le)");
  EXPECT_EQ(format_instr(Instr{Op::Pop, {}}), "Pop");  // no operands, no parentheses
}

}  // namespace
}  // namespace kqvm
