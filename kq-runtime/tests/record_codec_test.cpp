// The record layout, byte for byte.
#include "kq-runtime/record_codec.h"

#include <gtest/gtest.h>

namespace kqruntime {
namespace {

using Bytes = std::vector<std::uint8_t>;

// extra is the number of characters for a FixedStr and the index into the list of record types for
// a Udt; the other kinds used here leave it 0.
TypeInit T(ValueType kind, std::uint32_t extra = 0) { return {kind, extra}; }

// The buffer is exactly as large as record_field_size reports, so a codec that wrote more than the
// announced size would fail here. If no size is available the test is marked failed and encoding
// goes on with an empty buffer.
Bytes encode(const Value& v, const TypeInit& t, std::span<const RecordType> types = {}) {
  auto size = record_field_size(t, types);
  EXPECT_TRUE(size);
  Bytes b(size ? *size : 0, 0);
  auto r = encode_record_field(b, 0, v, t, types);
  EXPECT_TRUE(r) << (r ? 0 : r.error().code);
  return b;
}

// Returns 0 when encoding succeeds. A buffer smaller than the field provokes the bounds error, and
// no record types are passed, so it suits plain fields only.
std::uint16_t encode_error(const Value& v, const TypeInit& t, std::size_t buffer = 16) {
  Bytes b(buffer, 0xAA);
  auto r = encode_record_field(b, 0, v, t, {});
  return r ? 0 : r.error().code;
}

TEST(RecordCodec, ScalarLayouts) {
  // Numbers are stored low byte first, integers in two's complement: -2 is FFFE and becomes FE FF.
  EXPECT_EQ(encode(Value::i2(-2), T(ValueType::Int)), (Bytes{0xFE, 0xFF}));
  EXPECT_EQ(encode(Value::i4(1), T(ValueType::Lng)), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(encode(Value::r8(1.0), T(ValueType::Dbl)), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(encode(Value::r4(1.0f), T(ValueType::Sng)), (Bytes{0, 0, 0x80, 0x3F}));
  // Cur from a non-Cur value: × 10000, half to even.
  EXPECT_EQ(encode(Value::r8(2.5), T(ValueType::Cur)), (Bytes{0xA8, 0x61, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(Value::r8(0.00005), T(ValueType::Cur)), (Bytes(8, 0)));
  // 0.00025 scales to 2.5, a tie that goes to the even 2; the line above scales to 0.5 and goes to
  // 0.
  EXPECT_EQ(encode(Value::r8(0.00025), T(ValueType::Cur)), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(Value::cy(-1), T(ValueType::Cur)), (Bytes(8, 0xFF)));
  // Too large a value is an error for a Cur field, while the integer fields below clamp it to
  // their limit.
  EXPECT_EQ(encode_error(Value::r8(1e20), T(ValueType::Cur)), 6);
  // Integer fields truncate and saturate.
  EXPECT_EQ(encode(Value::r8(1e20), T(ValueType::Lng)), (Bytes{0xFF, 0xFF, 0xFF, 0x7F}));
  // Truncation gives -3, which is FFFD; rounding to nearest would have given -4.
  EXPECT_EQ(encode(Value::r8(-3.7), T(ValueType::Int)), (Bytes{0xFD, 0xFF}));
  EXPECT_EQ(encode(Value::str("x"), T(ValueType::Int)), (Bytes{0, 0}));  // other kinds count as 0
  // Fixed strings: the first n characters, blanks after (before for RSET).
  EXPECT_EQ(encode(Value::str("abcdefg"), T(ValueType::FixedStr, 2)), (Bytes{'a', 0, 0, 0, 'b', 0, 0, 0}));
  // Each character takes four bytes, so five of them need 20.
  Bytes five(20, 0);
  encode_fixed_text(five, 0, 5, "ab", true);
  EXPECT_EQ(decode_fixed_text(five, 0, 5), "   ab");
  encode_fixed_text(five, 0, 5, "ab", false);
  EXPECT_EQ(decode_fixed_text(five, 0, 5), "ab   ");
  EXPECT_EQ(encode_error(Value::i2(1), T(ValueType::FixedStr, 2)), 13);
  // A Str field has no fixed length and cannot be laid out in a record, so it fails with 13 even
  // for a text.
  EXPECT_EQ(encode_error(Value::str("x"), T(ValueType::Str)), 13);
  EXPECT_EQ(encode_error(Value::r8(1), T(ValueType::Dbl), 7), 59);
}

// A Cur field keeps every count, the extremes included; a value of another kind goes in and out
// of a field of another kind by the conversion rules.
TEST(RecordCodec, CurrencyFieldsAcrossKindsAndAtTheirExtremes) {
  // back is what decoding must return. Its kind follows the field and not the value put in, so a
  // Cur written to a Dbl field comes back as a Dbl.
  struct Case {
    const char* what;
    Value value;
    TypeInit field;
    Value back;
  };
  const Case cases[] = {
      {"largest Cur", Value::cy(INT64_MAX), T(ValueType::Cur), Value::cy(INT64_MAX)},  // 922337203685477.5807
      {"smallest Cur", Value::cy(INT64_MIN), T(ValueType::Cur), Value::cy(INT64_MIN)},
      {"Lng into Cur", Value::i4(-7), T(ValueType::Cur), Value::cy(-70000)},
      {"Int into Cur", Value::i2(32767), T(ValueType::Cur), Value::cy(327670000)},
      {"Sng into Cur", Value::r4(0.5f), T(ValueType::Cur), Value::cy(5000)},
      {"Cur into Dbl", Value::cy(-15000), T(ValueType::Dbl), Value::r8(-1.5)},
      {"Cur into Sng", Value::cy(25000), T(ValueType::Sng), Value::r4(2.5f)},
      {"Cur into Int", Value::cy(-15000), T(ValueType::Int), Value::i2(-1)},
      {"largest Cur into Lng", Value::cy(INT64_MAX), T(ValueType::Lng), Value::i4(INT32_MAX)},
      {"smallest Cur into Int", Value::cy(INT64_MIN), T(ValueType::Int), Value::i2(INT16_MIN)},
  };
  for (const Case& c : cases) {
    const Bytes bytes = encode(c.value, c.field);
    auto back = decode_record_field(bytes, 0, c.field, {});
    ASSERT_TRUE(back) << c.what;
    const Value& v = back->value;
    ASSERT_EQ(v.kind(), c.back.kind()) << c.what;
    // The kinds were asserted equal above, so one switch can choose the matching accessor for both
    // values. A kind without a case is reported as a failure instead of passing unchecked.
    switch (v.kind()) {
      case Value::Kind::Int: EXPECT_EQ(v.as_i2(), c.back.as_i2()) << c.what; break;
      case Value::Kind::Lng: EXPECT_EQ(v.as_i4(), c.back.as_i4()) << c.what; break;
      case Value::Kind::Sng: EXPECT_EQ(v.as_r4(), c.back.as_r4()) << c.what; break;
      case Value::Kind::Dbl: EXPECT_EQ(v.as_r8(), c.back.as_r8()) << c.what; break;
      case Value::Kind::Cur: EXPECT_EQ(v.as_cy(), c.back.as_cy()) << c.what; break;
      default: ADD_FAILURE() << c.what;
    }
  }
  EXPECT_EQ(encode(Value::cy(INT64_MAX), T(ValueType::Cur)), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
  // The largest amount as a Dbl rounds up to 2^63 ten-thousandths: past the field.
  EXPECT_EQ(encode_error(Value::r8(922337203685477.5807), T(ValueType::Cur)), 6);
  // The lowest amount is refused when it arrives as a Dbl, because its scaled value reaches -2^63.
  // The same amount given as a Cur needs no scaling and is stored, as the table shows.
  EXPECT_EQ(encode_error(Value::r8(-922337203685477.5808), T(ValueType::Cur)), 6);
}

// RSET of a text longer than its field keeps its first characters, as LSET does, and writes nothing
// outside the field.
TEST(RecordCodec, TextsLongerThanTheirFieldAreCut) {
  for (const bool right : {false, true}) {
    // The field of two characters covers bytes 4 to 11. The AA bytes on both sides show any write
    // outside it.
    Bytes b(16, 0xAA);
    encode_fixed_text(b, 4, 2, "abcdef", right);
    EXPECT_EQ(decode_fixed_text(b, 4, 2), "ab") << right;
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), Bytes(4, 0xAA)) << right;
    EXPECT_EQ(Bytes(b.begin() + 12, b.end()), Bytes(4, 0xAA)) << right;
  }
}

// Code points at the edges of the ranges UTF-8 encodes come back as they were stored.
TEST(RecordCodec, FixedTextCodePointsAtTheEdges) {
  struct Case {
    std::uint32_t code_point;
    std::string text;
  };
  const Case cases[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, " "},  // no scalar value
      {0xD800, " "},
  };
  for (const Case& c : cases) {
    // The code point is laid out by hand, low byte first, so decoding is tested independently of
    // the encoder.
    Bytes b = {static_cast<std::uint8_t>(c.code_point), static_cast<std::uint8_t>(c.code_point >> 8),
               static_cast<std::uint8_t>(c.code_point >> 16), static_cast<std::uint8_t>(c.code_point >> 24)};
    EXPECT_EQ(decode_fixed_text(b, 0, 1), c.text) << std::hex << c.code_point;
    EXPECT_EQ(decode_fixed_text_value(b, 0, 1).as_str().view(), c.text) << std::hex << c.code_point;
    // Values that are not Unicode scalars decode to a blank and cannot make the round trip:
    // encoding that blank would store 0x20, not the original number.
    if (c.text != " ") {
      Bytes written(4, 0);
      encode_fixed_text(written, 0, 1, c.text, false);
      EXPECT_EQ(written, b) << std::hex << c.code_point;
    }
  }
}

TEST(RecordCodec, NestedRecordsAndTheWorkedExample) {
  // A Udt refers to its type by position in this list. Inner takes 2 + 3 * 4 + 8 = 22 bytes, Outer
  // 4 + 22 = 26, and WithText has no size because of its Str field.
  const std::vector<RecordType> types = {
      {"Inner", {T(ValueType::Int), T(ValueType::FixedStr, 3), T(ValueType::Cur)}},
      {"Outer", {T(ValueType::Lng), T(ValueType::Udt, 0)}},
      {"WithText", {T(ValueType::Int), T(ValueType::Str)}},
  };
  RecordBody inner;
  inner.fields = {Value::i2(-2), Value::str("H\xC3\xA9"), Value::cy(15000)};
  const Value inner_value = Value::record(RecordHandle::make(inner));
  // In order: -2, then H, é and a padding blank as four-byte code points, then 15000, which is
  // 3A98. The é takes two bytes in UTF-8 but only one character of the field, and nothing is
  // inserted to align the fields.
  const Bytes expected = {0xFE, 0xFF, 0x48, 0, 0, 0, 0xE9, 0, 0, 0, 0x20, 0, 0, 0, 0x98, 0x3A, 0, 0, 0, 0, 0, 0};
  auto whole = encode_record(types, 0, inner_value);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, expected);

  RecordBody outer;
  outer.fields = {Value::i4(7), inner_value};
  auto nested = encode_record(types, 1, Value::record(RecordHandle::make(outer)));
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 26u);
  // Decoding also returns the number of bytes the field covered; for a nested record that includes
  // the inner one.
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
  // Fields without a value are filled with zero bytes. That holds for the fixed string as well,
  // which here gets zero code points and not blanks.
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
  // The offset itself lies past the end. A check that computed the remaining bytes as 10 - 11 in
  // unsigned arithmetic would wrap and let this through.
  EXPECT_EQ(decode_record_field(ten, 11, T(ValueType::Int), {}).error().code, 59);
  EXPECT_EQ(decode_record_field(ten, 0, T(ValueType::Udt, 3), {}).error().code, 13);

  // Forty levels of a record of two empty records: 2^40 values, refused before any is made.
  std::vector<RecordType> deep = {{"E", {}}};
  // Type k holds two fields of type k - 1, so the number of values doubles at each level while the
  // list grows by only one entry.
  for (std::uint32_t k = 1; k <= 40; ++k) deep.push_back({"L", {T(ValueType::Udt, k - 1), T(ValueType::Udt, k - 1)}});
  // The size is 0, so a bounds check can never stop this record; only the limit on the number of
  // values does, with error 7.
  EXPECT_EQ(*record_field_size(T(ValueType::Udt, 40), deep), 0u);
  EXPECT_EQ(decode_record_field(ten, 0, T(ValueType::Udt, 40), deep).error().code, 7);
  // Sizes saturate instead of wrapping.
  std::vector<RecordType> wide = {{"W", {T(ValueType::FixedStr, 0xFFFFFFFF)}}};
  // The innermost text takes 4 * (2^32 - 1) bytes, nearly 2^34. Doubled forty times that is about
  // 2^74, far beyond 64 bits; a wrapped sum could look small enough to fit the buffer.
  for (std::uint32_t k = 1; k <= 40; ++k) wide.push_back({"L", {T(ValueType::Udt, k - 1), T(ValueType::Udt, k - 1)}});
  EXPECT_EQ(*record_field_size(T(ValueType::Udt, 40), wide), UINT64_MAX);
  // This record also holds 2^40 values, yet the error is 59 and not 7: the size is compared with
  // the buffer before the number of values matters.
  EXPECT_EQ(decode_record_field(ten, 0, T(ValueType::Udt, 40), wide).error().code, 59);
}

}  // namespace
}  // namespace kqruntime
