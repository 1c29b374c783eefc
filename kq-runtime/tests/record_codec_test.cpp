// The record layout, byte for byte.
#include "kq-runtime/record_codec.h"

#include <gtest/gtest.h>

namespace kqruntime {
namespace {

using Bytes = std::vector<std::uint8_t>;

TypeInit T(ValueType kind, std::uint32_t extra = 0) { return {kind, extra}; }

Bytes encode(const Value& v, const TypeInit& t, std::span<const RecordType> types = {}) {
  auto size = record_field_size(t, types);
  EXPECT_TRUE(size);
  Bytes b(size ? *size : 0, 0);
  auto r = encode_record_field(b, 0, v, t, types);
  EXPECT_TRUE(r) << (r ? 0 : r.error().code);
  return b;
}

std::uint16_t encode_error(const Value& v, const TypeInit& t, std::size_t buffer = 16) {
  Bytes b(buffer, 0xAA);
  auto r = encode_record_field(b, 0, v, t, {});
  return r ? 0 : r.error().code;
}

TEST(RecordCodec, ScalarLayouts) {
  EXPECT_EQ(encode(Value::i2(-2), T(ValueType::Int)), (Bytes{0xFE, 0xFF}));
  EXPECT_EQ(encode(Value::i4(1), T(ValueType::Lng)), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(encode(Value::r8(1.0), T(ValueType::Dbl)), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(encode(Value::r4(1.0f), T(ValueType::Sng)), (Bytes{0, 0, 0x80, 0x3F}));
  // Cur from a non-Cur value: × 10000, half to even.
  EXPECT_EQ(encode(Value::r8(2.5), T(ValueType::Cur)), (Bytes{0xA8, 0x61, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(Value::r8(0.00005), T(ValueType::Cur)), (Bytes(8, 0)));
  EXPECT_EQ(encode(Value::r8(0.00025), T(ValueType::Cur)), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(Value::cy(-1), T(ValueType::Cur)), (Bytes(8, 0xFF)));
  EXPECT_EQ(encode_error(Value::r8(1e20), T(ValueType::Cur)), 6);
  // Integer fields truncate and saturate.
  EXPECT_EQ(encode(Value::r8(1e20), T(ValueType::Lng)), (Bytes{0xFF, 0xFF, 0xFF, 0x7F}));
  EXPECT_EQ(encode(Value::r8(-3.7), T(ValueType::Int)), (Bytes{0xFD, 0xFF}));
  EXPECT_EQ(encode(Value::str("x"), T(ValueType::Int)), (Bytes{0, 0}));  // other kinds count as 0
  // Fixed strings: the first n characters, blanks after (before for RSET).
  EXPECT_EQ(encode(Value::str("abcdefg"), T(ValueType::FixedStr, 2)), (Bytes{'a', 0, 0, 0, 'b', 0, 0, 0}));
  Bytes five(20, 0);
  encode_fixed_text(five, 0, 5, "ab", true);
  EXPECT_EQ(decode_fixed_text(five, 0, 5), "   ab");
  encode_fixed_text(five, 0, 5, "ab", false);
  EXPECT_EQ(decode_fixed_text(five, 0, 5), "ab   ");
  EXPECT_EQ(encode_error(Value::i2(1), T(ValueType::FixedStr, 2)), 13);
  EXPECT_EQ(encode_error(Value::str("x"), T(ValueType::Str)), 13);
  EXPECT_EQ(encode_error(Value::r8(1), T(ValueType::Dbl), 7), 59);
}

TEST(RecordCodec, NestedRecordsAndTheWorkedExample) {
  const std::vector<RecordType> types = {
      {"Inner", {T(ValueType::Int), T(ValueType::FixedStr, 3), T(ValueType::Cur)}},
      {"Outer", {T(ValueType::Lng), T(ValueType::Udt, 0)}},
      {"WithText", {T(ValueType::Int), T(ValueType::Str)}},
  };
  RecordBody inner;
  inner.fields = {Value::i2(-2), Value::str("H\xC3\xA9"), Value::cy(15000)};
  const Value inner_value = Value::record(RecordHandle::make(inner));
  const Bytes expected = {0xFE, 0xFF, 0x48, 0, 0, 0, 0xE9, 0, 0, 0, 0x20, 0, 0, 0, 0x98, 0x3A, 0, 0, 0, 0, 0, 0};
  auto whole = encode_record(types, 0, inner_value);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, expected);

  RecordBody outer;
  outer.fields = {Value::i4(7), inner_value};
  auto nested = encode_record(types, 1, Value::record(RecordHandle::make(outer)));
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 26u);
  auto back = decode_record_field(*nested, 0, T(ValueType::Udt, 1), types);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, 26u);
  auto o = back->value.as_record().read();
  EXPECT_EQ(o->fields[0].as_i4(), 7);
  auto i = o->fields[1].as_record().read();
  EXPECT_EQ(i->fields[1].as_str().view(), "H\xC3\xA9 ");  // trailing blanks are kept
  EXPECT_EQ(i->fields[2].as_cy(), 15000);

  // A record without size, and a record with fewer values than fields.
  EXPECT_FALSE(record_field_size(T(ValueType::Udt, 2), types));
  EXPECT_EQ(encode_record(types, 2, inner_value).error().code, 13);
  EXPECT_EQ(decode_record_field(expected, 0, T(ValueType::Udt, 2), types).error().code, 13);
  RecordBody partial;
  partial.fields = {Value::i2(1)};
  auto part = encode_record(types, 0, Value::record(RecordHandle::make(partial)));
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_record(types, 0, Value::i2(1)).error().code, 13);
}

TEST(RecordCodec, DecodingChecksEveryBound) {
  const Bytes surrogate = {0x00, 0xD8, 0x00, 0x00};
  auto blank = decode_record_field(surrogate, 0, T(ValueType::FixedStr, 1), {});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->value.as_str().view(), " ");
  const Bytes nul = {0, 0, 0, 0};
  EXPECT_EQ(decode_fixed_text(nul, 0, 1), std::string(1, '\0'));
  EXPECT_EQ(decode_fixed_text(nul, 0, 5), std::string(1, '\0'));  // ends at the buffer's end
  const Bytes ten(10, 0);
  EXPECT_EQ(decode_record_field(ten, 4, T(ValueType::Dbl), {}).error().code, 59);
  EXPECT_EQ(decode_record_field(ten, 11, T(ValueType::Int), {}).error().code, 59);
  EXPECT_EQ(decode_record_field(ten, 0, T(ValueType::Udt, 3), {}).error().code, 13);

  // Forty levels of a record of two empty records: 2^40 values, refused before any is made.
  std::vector<RecordType> deep = {{"E", {}}};
  for (std::uint32_t k = 1; k <= 40; ++k) deep.push_back({"L", {T(ValueType::Udt, k - 1), T(ValueType::Udt, k - 1)}});
  EXPECT_EQ(*record_field_size(T(ValueType::Udt, 40), deep), 0u);
  EXPECT_EQ(decode_record_field(ten, 0, T(ValueType::Udt, 40), deep).error().code, 7);
  // Sizes saturate instead of wrapping.
  std::vector<RecordType> wide = {{"W", {T(ValueType::FixedStr, 0xFFFFFFFF)}}};
  for (std::uint32_t k = 1; k <= 40; ++k) wide.push_back({"L", {T(ValueType::Udt, k - 1), T(ValueType::Udt, k - 1)}});
  EXPECT_EQ(*record_field_size(T(ValueType::Udt, 40), wide), UINT64_MAX);
  EXPECT_EQ(decode_record_field(ten, 0, T(ValueType::Udt, 40), wide).error().code, 59);
}

}  // namespace
}  // namespace kqruntime
