// The index key encoding byte for byte, its order, and the metadata texts and names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "kq-runtime/isam.h"

namespace kqruntime {
namespace {

// Gives two uppercase digits per byte with one space between bytes, high nibble first, so 0x9E
// prints as 9E. An empty buffer gives an empty string, which the cases for kinds without a key
// encoding rely on.
std::string hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// Encodes one column into a fresh buffer, so the result holds that column's bytes alone, without
// the record id that isam_build_index_key adds. n matters to the FixedStr cases, where it is the
// length in characters.
std::string enc(const Value& v, ValueType kind, std::uint32_t n = 0, bool desc = false) {
  Bytes out;
  isam_encode_key_column(out, v, kind, n, desc);
  return hex(out);
}

// Integers are big-endian with the sign bit flipped, so -1 (FF FF) becomes 7F FF and sorts below
// 80 00. A non-negative float gets its sign bit set and a negative one has all its bits inverted:
// -1.0f is BF 80 00 00 and becomes 40 7F FF FF. A text ends with 00 00, and a NUL inside it is
// written 00 FF. A descending column is the complement of the ascending bytes, terminator
// included: 80 01 turns into 7F FE.
TEST(IsamKey, ColumnEncodingsByteForByte) {
  const double inf = std::numeric_limits<double>::infinity();
  // Values are converted to the column's kind before they are encoded. Halves round to even: 2.5
  // gives 2 as an Int, and as Cur, which counts in steps of 1/10000, 0.00025 is 2.5 steps and
  // gives 2 while 0.00075 is 7.5 steps and gives 8. Infinity, NaN and 1e30 do not fit a Cur and
  // take the key of zero. A fixed text is cut or padded with spaces to n characters before the
  // terminator.
  const struct {
    Value v;
    ValueType kind;
    std::uint32_t n;
    bool desc;
    // The expected key as hex prints it. Udt and Empty columns add no bytes, not even a
    // terminator, so their cases expect an empty string.
    const char* bytes;
  } cases[] = {
      {Value::i2(1), ValueType::Int, 0, false, "80 01"},
      {Value::i2(0), ValueType::Int, 0, false, "80 00"},
      {Value::i2(-1), ValueType::Int, 0, false, "7F FF"},
      {Value::i2(-32768), ValueType::Int, 0, false, "00 00"},
      {Value::i2(32767), ValueType::Int, 0, false, "FF FF"},
      {Value::i2(1), ValueType::Int, 0, true, "7F FE"},
      {Value::i4(70000), ValueType::Int, 0, false, "91 70"},  // wraps like 4464
      {Value::r8(2.5), ValueType::Int, 0, false, "80 02"},
      {Value::r8(-2.5), ValueType::Int, 0, false, "7F FE"},
      {Value::i4(1), ValueType::Lng, 0, false, "80 00 00 01"},
      {Value::i4(-1), ValueType::Lng, 0, false, "7F FF FF FF"},
      {Value::r4(1.0f), ValueType::Sng, 0, false, "BF 80 00 00"},
      {Value::r4(-1.0f), ValueType::Sng, 0, false, "40 7F FF FF"},
      {Value::r4(0.0f), ValueType::Sng, 0, false, "80 00 00 00"},
      {Value::r4(-0.0f), ValueType::Sng, 0, false, "7F FF FF FF"},
      {Value::r8(1.0), ValueType::Dbl, 0, false, "BF F0 00 00 00 00 00 00"},
      {Value::r8(-1.0), ValueType::Dbl, 0, false, "40 0F FF FF FF FF FF FF"},
      {Value::cy(10000), ValueType::Cur, 0, false, "80 00 00 00 00 00 27 10"},
      {Value::cy(-10000), ValueType::Cur, 0, false, "7F FF FF FF FF FF D8 F0"},
      {Value::r8(0.00025), ValueType::Cur, 0, false, "80 00 00 00 00 00 00 02"},
      {Value::r8(0.00075), ValueType::Cur, 0, false, "80 00 00 00 00 00 00 08"},
      {Value::r8(0.5), ValueType::Cur, 0, false, "80 00 00 00 00 00 13 88"},
      {Value::r8(inf), ValueType::Cur, 0, false, "80 00 00 00 00 00 00 00"},
      {Value::r8(std::nan("")), ValueType::Cur, 0, false, "80 00 00 00 00 00 00 00"},
      {Value::r8(1e30), ValueType::Cur, 0, false, "80 00 00 00 00 00 00 00"},
      {Value::str("ab"), ValueType::Str, 0, false, "61 62 00 00"},
      {Value::str("ab"), ValueType::Str, 0, true, "9E 9D FF FF"},
      {Value::str(""), ValueType::Str, 0, false, "00 00"},
      {Value::str(std::string_view("a\0b", 3)), ValueType::Str, 0, false, "61 00 FF 62 00 00"},
      {Value::str("ab"), ValueType::FixedStr, 4, false, "61 62 20 20 00 00"},
      {Value::str(std::string_view("a\0", 2)), ValueType::FixedStr, 4, false, "61 00 FF 20 20 00 00"},
      {Value::str(std::string_view("a\0", 2)), ValueType::FixedStr, 4, true, "9E FF 00 DF DF FF FF"},
      {Value::str("ab  "), ValueType::FixedStr, 4, false, "61 62 20 20 00 00"},
      {Value::str("abcdef"), ValueType::FixedStr, 4, false, "61 62 63 64 00 00"},
      {Value::str("xyz"), ValueType::FixedStr, 0, false, "00 00"},
      {Value::str("\xC3\xA4\xC3\xB6x"), ValueType::FixedStr, 2, false, "C3 A4 C3 B6 00 00"},  // characters, not bytes
      {Value::i2(5), ValueType::Str, 0, false, "20 35 00 00"},
      {Value::i2(-5), ValueType::Str, 0, false, "2D 35 00 00"},
      {Value::empty(), ValueType::Str, 0, false, "20 00 00"},
      {Value::str("7"), ValueType::Int, 0, false, "80 00"},  // a text counts as 0
      {Value::i2(3), ValueType::Udt, 0, false, ""},
      {Value::i2(3), ValueType::Empty, 0, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.v, c.kind, c.n, c.desc), c.bytes) << c.bytes;
}

// An index key is the encodings of its columns in index order followed by the record id as eight
// big-endian bytes. The id makes the keys of equal column values distinct and orders them by id.
TEST(IsamKey, IndexKeyEndsWithTheRecordIdAndSkipsMissingColumns) {
  const std::vector<IsamColumn> columns = {{"a", {ValueType::Int, 0}}, {"b", {ValueType::Str, 0}}};
  const std::vector<Value> values = {Value::i2(1), Value::str("x")};
  EXPECT_EQ(hex(isam_build_index_key(std::vector<IndexColumn>{{0, false}}, values, columns, 1)),
            "80 01 00 00 00 00 00 00 00 01");
  // Column 7 does not exist; descending b.
  EXPECT_EQ(hex(isam_build_index_key(std::vector<IndexColumn>{{7, false}, {1, true}}, values, columns, 0x0102)),
            "87 FF FF 00 00 00 00 00 00 01 02");
}

// Bytewise order of the encodings is the order of the values, for every kind, both directions.
TEST(IsamKey, ByteOrderFollowsValueOrder) {
  // The fixed seed gives the same integers on every run, so a failure can be repeated.
  std::mt19937_64 rng(17);
  // Expects strictly ascending input, because neighbours must compare strictly less; two equal
  // values would give equal keys and fail. Comparing neighbours is enough, since byte order is
  // transitive.
  const auto check = [](const std::vector<Value>& sorted, ValueType kind, std::uint32_t n) {
    for (const bool desc : {false, true}) {
      for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        Bytes a, b;
        isam_encode_key_column(a, sorted[i], kind, n, desc);
        isam_encode_key_column(b, sorted[i + 1], kind, n, desc);
        // With desc the comparison is turned round: the greater value must have the smaller key.
        EXPECT_EQ(desc ? b < a : a < b, true) << i << " kind " << static_cast<int>(kind);
      }
    }
  };
  std::vector<std::int16_t> ints;
  // The cast keeps the low 16 bits of each draw, so the sample spreads over the whole Int range,
  // negatives included.
  for (int i = 0; i < 200; ++i) ints.push_back(static_cast<std::int16_t>(rng()));
  ints.push_back(-32768);
  ints.push_back(32767);
  std::sort(ints.begin(), ints.end());
  // Random draws can repeat each other or hit the two limits added above, and a duplicate would
  // break the strict comparison in check.
  ints.erase(std::unique(ints.begin(), ints.end()), ints.end());
  std::vector<Value> v;
  for (auto i : ints) v.push_back(Value::i2(i));
  check(v, ValueType::Int, 0);

  // Negative zero stands before positive zero because their keys differ: 7F FF and so on against
  // 80 00 and so on. NaN is left out, as it has no place in the numeric order.
  std::vector<double> doubles = {-std::numeric_limits<double>::infinity(), -1e300, -1.0, -1e-300, -0.0, 0.0,
                                 1e-300, 1.0, 1e300, std::numeric_limits<double>::infinity()};
  v.clear();
  for (double d : doubles) v.push_back(Value::r8(d));
  check(v, ValueType::Dbl, 0);
  v.clear();
  // 1e-38f lies below the smallest normal float, so this list also covers subnormal values on both
  // sides of zero.
  for (float f : {-std::numeric_limits<float>::infinity(), -3e38f, -1.0f, -1e-38f, -0.0f, 0.0f, 1e-38f, 1.0f, 3e38f,
                  std::numeric_limits<float>::infinity()})
    v.push_back(Value::r4(f));
  check(v, ValueType::Sng, 0);

  v.clear();
  // These are the scaled integers of a Cur, where 10000 stands for 1. The 64-bit limits show that
  // flipping the sign bit needs no wider arithmetic.
  for (std::int64_t c : std::vector<std::int64_t>{INT64_MIN, -10001, -1, 0, 1, 99999999, INT64_MAX}) v.push_back(Value::cy(c));
  check(v, ValueType::Cur, 0);

  // A text before every longer text that begins with it; U+0000 after the end of a text.
  v.clear();
  // Texts order by their UTF-8 bytes, not by language rules: "B" (42) comes before "a" (61), and
  // the non-ASCII texts (C3, E4) after both.
  for (const char* s : {"", "B", "a", "ab", "b", "\xC3\xA9", "\xE4\xB8\xAD"}) v.push_back(Value::str(s));
  // Position 3 is between "a" and "ab". The keys are 61 00 00, then 61 00 FF 00 00, then 61 62 00
  // 00, so the FF after an inner NUL is what puts it above the terminator.
  v.insert(v.begin() + 3, Value::str(std::string_view("a\0", 2)));
  check(v, ValueType::Str, 0);
}

// In a record an Int is two little-endian bytes and a fixed text takes four bytes per character,
// so these two columns need 2 + 2 * 4 = 10 bytes.
TEST(IsamKey, DecodingFollowsTheRecordLayout) {
  const std::vector<IsamColumn> columns = {{"a", {ValueType::Int, 0}}, {"b", {ValueType::FixedStr, 2}}};
  // Eleven bytes: the last one lies past the columns and must not disturb decoding.
  const Bytes record = {0x05, 0x00, 'h', 0, 0, 0, 'i', 0, 0, 0, 0xEE};
  auto values = isam_decode_record_columns(record, columns, {});
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values->at(0).as_i2(), 5);
  EXPECT_EQ(values->at(1).as_str().view(), "hi");
  // Nine bytes end inside the last character, which must give error 59 instead of a shortened
  // text.
  auto short_record = isam_decode_record_columns(std::span(record).first(9), columns, {});
  ASSERT_FALSE(short_record.ok());
  EXPECT_EQ(short_record.error().code, 59);
  // A Str column cannot be decoded from a record and is refused with error 13, even though there
  // are bytes enough.
  const std::vector<IsamColumn> text = {{"s", {ValueType::Str, 0}}};
  EXPECT_EQ(isam_decode_record_columns(record, text, {}).error().code, 13);
}

// Keys of records whose columns are all scalars are read from the bytes: they must be the keys
// of the decoded values, for every bit pattern the record layout can hold.
TEST(IsamKey, KeysFromRecordBytesEqualKeysFromDecodedValues) {
  // The columns take 2 + 4 + 4 + 8 + 8 + 12 = 38 bytes, the limit tested at the end of this test.
  const std::vector<IsamColumn> columns = {{"i", {ValueType::Int, 0}}, {"l", {ValueType::Lng, 0}},
                                           {"s", {ValueType::Sng, 0}}, {"d", {ValueType::Dbl, 0}},
                                           {"c", {ValueType::Cur, 0}}, {"t", {ValueType::FixedStr, 3}}};
  // Uses all six columns out of record order and in mixed directions, so an offset taken by index
  // position instead of column number would show. Column 8 does not exist, and both ways of
  // building the key must skip it.
  const std::vector<IndexColumn> index = {{5, false}, {0, true}, {2, false}, {3, true}, {1, false}, {4, true}, {8, false}};
  // Appends the low n bytes of v, lowest first, as the record layout stores numbers.
  const auto le = [](Bytes& out, std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  // Fields are raw bit patterns, not values, so that NaNs, negative zero and code points outside
  // Unicode (0xD800, 0x110000) can be put in a record. The test asks only that both paths agree on
  // them, not what either makes of them.
  struct Case {
    std::uint16_t i;
    std::uint32_t l, s;
    std::uint64_t d, c;
    std::uint32_t t[3];
  } cases[] = {
      {0, 0, 0, 0, 0, {'a', 'b', 'c'}},
      {0x8000, 0x80000000, 0x80000000, 0x8000000000000000ull, 0x8000000000000000ull, {0, 'x', 0}},  // -0, NUL
      {0xFFFF, 1, 0x7F800001, 0x7FF0000000000001ull, 0x7FFFFFFFFFFFFFFFull, {0xD800, 0x110000, 0xFFFFFFFF}},
      {1, 0xFFFFFFFF, 0xFF800000, 0xFFF8000000000000ull, 1, {0xE9, 0x4E2D, 0x1F600}},  // -inf, NaN, é 中 😀
      {0x7FFF, 0x7FFFFFFF, 0x7F7FFFFF, 0x0000000000000001ull, 0xFFFFFFFFFFFFFFFFull, {' ', ' ', ' '}},
  };
  for (const Case& c : cases) {
    Bytes record;
    le(record, c.i, 2);
    le(record, c.l, 4);
    le(record, c.s, 4);
    le(record, c.d, 8);
    le(record, c.c, 8);
    for (const std::uint32_t ch : c.t) le(record, ch, 4);
    record.push_back(0xEE);  // bytes past the columns are not read
    std::vector<std::uint64_t> offsets;
    // The offsets must come from this call before the direct path can run; it succeeds only if the
    // columns have fixed widths and fit in the record size.
    ASSERT_TRUE(isam_scalar_column_offsets(columns, record.size(), offsets));
    auto values = isam_decode_record_columns(record, columns, {});
    ASSERT_TRUE(values.ok());
    Bytes direct;
    isam_build_index_key_from_record(direct, index, record, columns, offsets, 77);
    EXPECT_EQ(hex(direct), hex(isam_build_index_key(index, *values, columns, 77))) << hex(record);
  }
  std::vector<std::uint64_t> offsets;
  // The size limit is exact: 37 bytes cannot hold the columns and 38 can.
  EXPECT_FALSE(isam_scalar_column_offsets(columns, 37, offsets));  // one byte short
  EXPECT_TRUE(isam_scalar_column_offsets(columns, 38, offsets));
  const std::vector<IsamColumn> text = {{"s", {ValueType::Str, 0}}};
  // A Str column has no fixed width in the record, so no offsets exist for it even with 100 bytes
  // available.
  EXPECT_FALSE(isam_scalar_column_offsets(text, 100, offsets));
}

// A name has 1 to 31 characters, begins with a letter or an underscore, and may go on with digits
// and other numeric characters such as the superscript two. Bytes that are not valid UTF-8 are
// refused.
TEST(IsamMeta, NameRule) {
  const struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"_x", true},
      {"\xC3\xA9" "1", true},          // é1
      {"x\xC2\xB2", true},             // x followed by superscript two
      {"\xC2\xAA", true},              // the first Alphabetic character above ASCII
      {"abcdefghijklmnopqrstuvwxyz01234", true},   // 31
      {"abcdefghijklmnopqrstuvwxyz012345", false}, // 32
      {"", false},
      {"1a", false},
      {"a-b", false},
      {"a b", false},
      {"\xC2\xB2x", false},  // a numeric character first
      {"a\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isam_validate_name(c.name), c.valid) << c.name;
  // Shows that the limit counts characters: 62 bytes pass, and one more two-byte character makes
  // 32 and fails.
  std::string wide;
  for (int i = 0; i < 31; ++i) wide += "\xC3\xA4";  // 31 characters, 62 bytes
  EXPECT_TRUE(isam_validate_name(wide));
  EXPECT_FALSE(isam_validate_name(wide + "\xC3\xA4"));
}

// Each column is its name, a colon and a two-character code, joined by semicolons. For FixedStr
// the digit is the length and for Udt the type number, so T5 and U2 carry the second member of the
// column type.
TEST(IsamMeta, SchemaText) {
  const std::vector<IsamColumn> columns = {{"a", {ValueType::Int, 0}},      {"b", {ValueType::Str, 0}},
                                           {"c", {ValueType::FixedStr, 5}}, {"d", {ValueType::Udt, 2}},
                                           {"e", {ValueType::Empty, 0}},    {"f", {ValueType::Cur, 0}}};
  EXPECT_EQ(isam_schema_text(columns), "a:I2;b:VS;c:T5;d:U2;e:--;f:CY");
  EXPECT_EQ(isam_schema_text({}), "");
}

TEST(IsamMeta, IndexListTextRoundTripsAndRefusesBadForms) {
  // One index per line: name, 1 or 0 for unique, and column numbers separated by commas, with a
  // minus for descending. The three parts are separated by tabs.
  const std::vector<IndexDescriptor> list = {{"ByName", {{1, true}, {0, false}}, true}, {"k", {{2, false}}, false}};
  EXPECT_EQ(isam_index_list_text(list), "ByName\t1\t-1,0\nk\t0\t2");
  EXPECT_EQ(*isam_parse_index_list(isam_index_list_text(list)), list);
  EXPECT_TRUE(isam_parse_index_list("")->empty());

  // The parser takes more than the writer produces: leading zeros, an optional plus after an
  // optional minus, empty items between commas, and blank lines. The word "true" in the unique
  // field is accepted but reads as not unique. A number above UINT64_MAX, a second minus, a
  // carriage return or a wrong count of tabs fails the whole text.
  const struct {
    const char* text;
    bool ok;
    std::vector<IndexColumn> columns;
    bool unique;
  } cases[] = {
      {"i\t1\t007", true, {{7, false}}, true},
      {"i\ttrue\t1", true, {{1, false}}, false},
      {"i\t1\t-+5,+5,,", true, {{5, true}, {5, false}}, true},
      {"i\t1\t18446744073709551615", true, {{UINT64_MAX, false}}, true},
      {"\n\ni\t0\t1\n", true, {{1, false}}, false},
      {"i\t1\t18446744073709551616", false, {}, false},
      {"i\t1\t--5", false, {}, false},
      {"i\t1\t+-5", false, {}, false},
      {"i\t1\t-", false, {}, false},
      {"i\t1\t+", false, {}, false},
      {"i\t1\t1x", false, {}, false},
      {"i\t1\t1\r\nj\t0\t2", false, {}, false},  // CR LF line ends
      {"i\t1", false, {}, false},
      {"i\t1\t2\t3", false, {}, false},
      {"i\xFF\t1\t2", false, {}, false},
  };
  for (const auto& c : cases) {
    auto parsed = isam_parse_index_list(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    // A refused text carries an error and no list, so the checks below must not be reached.
    if (!c.ok) {
      EXPECT_EQ(parsed.error().code, 88);
      continue;
    }
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(parsed->at(0).columns, c.columns) << c.text;
    EXPECT_EQ(parsed->at(0).unique, c.unique) << c.text;
  }
}

// The size of an entry is the sum of the bytes it saved. An index entry counts its key plus eight
// bytes for the record id, and a saved record its contents plus eight.
TEST(IsamMeta, JournalEntrySizes) {
  JournalEntry inserted;
  EXPECT_EQ(inserted.size(), 0u);
  JournalEntry changed;
  changed.kind = JournalEntry::Kind::RecordChanged;
  changed.old_record = Bytes(60);
  EXPECT_EQ(changed.size(), 60u);
  JournalEntry index;
  index.kind = JournalEntry::Kind::IndexChanged;
  EXPECT_EQ(index.size(), 0u);
  index.saved().old_index_list = Bytes(12);
  EXPECT_EQ(index.size(), 12u);
  index.saved().saved_entries = IndexEntries{{Bytes(10), 1}, {Bytes(10), 2}, {Bytes(10), 3}};
  // 12 bytes of old list plus three entries of 10 + 8 each give 12 + 54 = 66.
  EXPECT_EQ(index.size(), 66u);
  JournalEntry table;
  table.kind = JournalEntry::Kind::TableReplaced;
  EXPECT_EQ(table.size(), 0u);
  table.saved().old_tab = Bytes(5);
  table.saved().old_seq = Bytes(8);
  table.saved().saved_records = {{1, Bytes(20)}};
  table.saved().saved_indexes = {{"i", {{Bytes(10), 1}}}};
  // The record counts 8 + 20 = 28 and the index entry 10 + 8 = 18, for 59 in total; the index name
  // "i" adds nothing.
  EXPECT_EQ(table.size(), 5u + 8 + 28 + 18);
}

TEST(IsamMeta, PathsOrderComponentByComponent) {
  PathOrder less;
  // A plain byte comparison would put "/a-b" first, as the hyphen (2D) is below the slash (2F). By
  // components "a" comes before "a-b", so a directory's contents are not split by such siblings.
  EXPECT_TRUE(less("/a/b", "/a-b"));
  EXPECT_TRUE(less("/a", "/a/b"));
  EXPECT_TRUE(less("/a/z", "/ab"));
  EXPECT_FALSE(less("/a-b", "/a/b"));
}

}  // namespace
}  // namespace kqruntime
