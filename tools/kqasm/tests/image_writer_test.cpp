/*
 * Pins the bytes that ImageWriter produces: a whole small image first, then single operands, type
 * codes and initial values, then the hooks that bend the output. minimal_image() and kMinimal are
 * the same image as data and as bytes, so a change to one needs the matching change in the other.
 * The hook tests start from that image and compare with slices of kMinimal, to check that bytes
 * outside an override's reach stay as they were. Multi-byte numbers are little-endian.
 */
#include "tools/kqasm/image_writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kqasm {
namespace {

Image minimal_image() {
  Image im;
  im.modules.push_back({"MAIN", 0});
  im.source_files.push_back({0, "main.bas"});
  Procedure p;
  p.name = "main";
  p.code.emit(Op::End);
  im.procedures.push_back(std::move(p));
  return im;
}

// Header, table and the nine sections of the smallest valid image, computed by hand.
const Bytes kMinimal = {
    'K', 'Q', 'C', 0, 4, 0, 0, 0, 9, 0, 0, 0,
    'M', 'O', 'D', 'N', 120, 0, 0, 0, 9, 0, 0, 0,
    'S', 'R', 'C', 'S', 129, 0, 0, 0, 31, 0, 0, 0,
    'C', 'O', 'N', 'S', 160, 0, 0, 0, 4, 0, 0, 0,
    'T', 'Y', 'P', 'S', 164, 0, 0, 0, 4, 0, 0, 0,
    'G', 'L', 'O', 'B', 168, 0, 0, 0, 4, 0, 0, 0,
    'P', 'R', 'O', 'C', 172, 0, 0, 0, 35, 0, 0, 0,
    'D', 'A', 'T', 'A', 207, 0, 0, 0, 4, 0, 0, 0,
    'J', 'M', 'P', 'T', 211, 0, 0, 0, 4, 0, 0, 0,
    'O', 'B', 'J', 'S', 215, 0, 0, 0, 14, 0, 0, 0,
    // MODN
    4, 0, 0, 0, 'M', 'A', 'I', 'N', 0,
    // SRCS
    1, 0, 0, 0, 4, 0, 0, 0, 'M', 'A', 'I', 'N', 0, 1, 0, 0, 0, 0, 0, 8, 0, 0, 0,
    'm', 'a', 'i', 'n', '.', 'b', 'a', 's',
    // CONS, TYPS, GLOB
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // PROC: name, module, kind, params, has result, declared count, locals, count, length, End
    1, 0, 0, 0, 4, 0, 0, 0, 'm', 'a', 'i', 'n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 0, 0, 0, 1, 0, 0, 0, 0x02,
    // DATA, JMPT
    0, 0, 0, 0, 0, 0, 0, 0,
    // OBJS: objects, events, start form, property sets
    0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};

// The offsets follow from the sizes: 12 header bytes and nine entries of 12 put MODN at 120, its 9
// bytes put SRCS at 129, and so on to OBJS at 215, whose 14 bytes end the file at 229.
TEST(ImageWriter, MinimalImageByteForByte) {
  ImageWriter w;
  w.image = minimal_image();
  EXPECT_EQ(w.write(), kMinimal);
}

TEST(Code, OperandEncodings) {
  struct Case {
    Op op;
    std::vector<Arg> args;
    Bytes bytes;
  };
  // Each expected value is the opcode byte and then the operands at fixed widths. PushCur stores
  // 15000 (0x3A98) in eight bytes, kNoIndex becomes FF FF, and the type operand of LoadArr is code
  // 6 with the length 10 in four bytes.
  const std::vector<Case> cases = {
      {Op::Stmt, {0x01020304}, {0x00, 0x04, 0x03, 0x02, 0x01}},
      {Op::PushInt, {-2}, {0x10, 0xFE, 0xFF}},
      {Op::PushLng, {-1}, {0x11, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Op::PushSng, {1.5}, {0x12, 0x00, 0x00, 0xC0, 0x3F}},
      {Op::PushDbl, {1.0}, {0x13, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {Op::PushCur, {15000}, {0x14, 0x98, 0x3A, 0, 0, 0, 0, 0, 0}},
      {Op::CmpStr, {CmpOp::Ge}, {0x95, 0x05}},
      {Op::LoadArr, {1, 3, 2, TypeInit::fixed_str(10)}, {0x30, 0x01, 0x03, 0x00, 0x02, 0x06, 0x0A, 0, 0, 0}},
      {Op::Input, {2, 0, kNoIndex, 1}, {0xD2, 0x02, 0x00, 0xFF, 0xFF, 0x01}},
      {Op::Call, {5, 2}, {0xB0, 0x05, 0x00, 0x02}},
      {Op::TrapDefine, {1, 7}, {0xE0, 0x01, 0x07, 0, 0, 0}},
      {Op::GetPut, {1, 0, 7, 3}, {0xD4, 0x01, 0x00, 0x07, 0x03, 0x00}},
      {Op::ArrBound, {2}, {0x39, 0x02}},  // values are not range-checked
  };
  for (const Case& c : cases) {
    Code code;
    code.emit(c.op, c.args);
    EXPECT_EQ(code.bytes(), c.bytes) << op_info(c.op).name;
    EXPECT_EQ(code.instruction_count(), 1u);
  }
  Code raw;
  // raw() does not derive the instruction count from the bytes: it adds one by default and two in
  // the second call, three in total. 0x08 lies outside the opcode groups and is written all the
  // same.
  raw.raw(Bytes{0x08, 0x01}).raw(Bytes{0x17, 0x17}, 2);
  EXPECT_EQ(raw.instruction_count(), 3u);
  EXPECT_EQ(raw.bytes(), (Bytes{0x08, 0x01, 0x17, 0x17}));
}

TEST(ImageWriter, TypedCodesAndInitialValues) {
  Bytes out;
  // A udt index takes four bytes here (0x10002 gives 2, 0, 1, 0) but two in put_signature_type (2
  // gives 2, 0). Code 10 has no data after it.
  put_type_init(out, TypeInit::udt(0x10002));
  put_signature_type(out, SignatureType::fixed_str(3));
  put_signature_type(out, SignatureType::udt(2));
  put_signature_type(out, SignatureType(10, 0));
  EXPECT_EQ(out, (Bytes{7, 2, 0, 1, 0, 6, 3, 0, 0, 0, 7, 2, 0, 10}));

  // The first byte is the type. An object value continues with a presence flag, a two-byte index,
  // an element flag and, if that is 1, a four-byte element index, as of_element(3, 5) shows.
  // of_bool(2) and of_raw show that odd values pass through unchecked.
  const std::vector<std::pair<InitialValue, Bytes>> values = {
      {InitialValue::of_integer(-1), {0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {InitialValue::of_single(2.0f), {1, 0, 0, 0, 0x40}},
      {InitialValue::of_text("ab"), {2, 2, 0, 0, 0, 'a', 'b'}},
      {InitialValue::of_bool(2), {3, 2}},
      {InitialValue::no_object(), {4, 0}},
      {InitialValue::of_object(3), {4, 1, 3, 0, 0}},
      {InitialValue::of_element(3, 5), {4, 1, 3, 0, 1, 5, 0, 0, 0}},
      {InitialValue::of_list({1, -1}), {5, 2, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {InitialValue::of_raw(6, {}), {6}},
      {InitialValue::of_raw(4, {2}), {4, 2}},
  };
  for (const auto& [value, bytes] : values) {
    Bytes b;
    put_initial_value(b, value);
    EXPECT_EQ(b, bytes) << int(value.type);
  }
}

class WriterHooks : public ::testing::Test {
 protected:
  WriterHooks() { w.image = minimal_image(); }

  static uint32_t u32_at(const Bytes& b, size_t at) {
    // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  }
  // Table entry n: kind, offset, size.
  static std::tuple<std::string, uint32_t, uint32_t> entry(const Bytes& b, size_t n) {
    size_t at = 12 + 12 * n;
    return {std::string(b.begin() + at, b.begin() + at + 4), u32_at(b, at + 4), u32_at(b, at + 8)};
  }

  ImageWriter w;
};

TEST_F(WriterHooks, HeaderFields) {
  w.magic = {'K', 'Q', 'X', 0};
  w.version = 5;
  w.flags = 0x0102;
  // Only the number in the header changes; the nine table entries and their sections still follow,
  // as the second comparison shows.
  w.section_count = 8;
  Bytes b = w.write();
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), (Bytes{'K', 'Q', 'X', 0, 5, 0, 2, 1, 8, 0, 0, 0}));
  EXPECT_EQ(Bytes(b.begin() + 12, b.end()), Bytes(kMinimal.begin() + 12, kMinimal.end()));
}

TEST_F(WriterHooks, TableAndLayoutOrder) {
  w.table_order = {Section::OBJS, Section::MODN};
  w.layout_order = {Section::OBJS, Section::MODN};
  Bytes b = w.write();
  // Two entries, so the contents start at 12 + 24.
  EXPECT_EQ(entry(b, 0), std::make_tuple(std::string("OBJS"), 36u, 14u));
  // OBJS takes 14 bytes from 36, so MODN starts at 50 and ends the file at 59; sections named in
  // neither list are not written.
  EXPECT_EQ(entry(b, 1), std::make_tuple(std::string("MODN"), 50u, 9u));
  EXPECT_EQ(b.size(), 59u);
}

TEST_F(WriterHooks, EntryOverridesLeaveContentsInPlace) {
  w.section(Section::SRCS).kind = FourCC{'M', 'O', 'D', 'N'};
  // The table now claims offset 100 for CONS, while its four bytes stay at 160.
  w.section(Section::CONS).offset = 100;
  w.section(Section::TYPS).size = 999;
  Bytes b = w.write();
  EXPECT_EQ(entry(b, 1), std::make_tuple(std::string("MODN"), 129u, 31u));
  EXPECT_EQ(entry(b, 2), std::make_tuple(std::string("CONS"), 100u, 4u));
  EXPECT_EQ(entry(b, 3), std::make_tuple(std::string("TYPS"), 164u, 999u));
  EXPECT_EQ(Bytes(b.begin() + 120, b.end()), Bytes(kMinimal.begin() + 120, kMinimal.end()));
}

TEST_F(WriterHooks, PaddingRawContentsExtraTrailingAndTruncation) {
  w.section(Section::SRCS).padding_before = 3;
  w.section(Section::CONS).contents = Bytes{1, 2};
  w.section(Section::CONS).extra = Bytes{9};
  w.trailing = {0xEE, 0xEE};
  Bytes b = w.write();
  EXPECT_EQ(entry(b, 1), std::make_tuple(std::string("SRCS"), 132u, 31u));
  EXPECT_EQ(Bytes(b.begin() + 129, b.begin() + 132), (Bytes{0, 0, 0}));
  EXPECT_EQ(entry(b, 2), std::make_tuple(std::string("CONS"), 163u, 3u));
  EXPECT_EQ(Bytes(b.begin() + 163, b.begin() + 166), (Bytes{1, 2, 9}));
  // CONS shrinks from four bytes to three (two raw, one extra), hence the -1; with 3 bytes of
  // padding and 2 trailing ones the file has 233.
  EXPECT_EQ(b.size(), kMinimal.size() + 3 - 1 + 2);
  EXPECT_EQ(Bytes(b.end() - 2, b.end()), (Bytes{0xEE, 0xEE}));

  // The hooks set above are still active, but the first 7 bytes lie in the header, which they do
  // not alter, so the prefix of kMinimal still matches.
  w.truncate_to = 7;
  EXPECT_EQ(w.write(), Bytes(kMinimal.begin(), kMinimal.begin() + 7));
}

TEST_F(WriterHooks, ProcedureCountsOverridden) {
  Procedure& p = w.image.procedures[0];
  p.instruction_count = 2;
  p.code_length = 0x100;
  p.declared_param_count = 3;
  // The comparison skips 20 bytes: 4 of count, 8 of name, and 8 for module, kind, params and has
  // result. The false length 0x100 leaves the code at its single End byte.
  Bytes b = w.section_contents(Section::PROC);
  // count, name, module, kind, params, has result | declared count, locals, instruction count, length, code
  EXPECT_EQ(Bytes(b.begin() + 20, b.end()),
            (Bytes{3, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0x02}));
}

}  // namespace
}  // namespace kqasm
