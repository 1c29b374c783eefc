// The order-preserving key of index entries: bytewise order of the keys is the order of the
// indexed values, column by column, then ascending record id.
#include <bit>
#include <cmath>
#include <cstring>

#include "kq-runtime/builtins.h"
#include "kq-runtime/format.h"
#include "kq-runtime/isam.h"
#include "kq-runtime/record_codec.h"
#include "kq-runtime/utf8.h"
#include "vexd/endian.h"

namespace kqruntime {
namespace {

// Turns column values into bytes that compare in index order, and record bytes back into values. A
// key is built either from decoded values by isam_build_index_key or straight from the record by
// isam_build_index_key_from_record, and both routes have to give the same bytes for the same
// record. The second needs offsets that isam_scalar_column_offsets has filled and accepted
// beforehand. Each column is appended to the key in turn, and the record id closes it. Nothing is
// kept between calls except what the caller passes in.
void put_be(Bytes& out, std::uint64_t v, int bytes) {
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(bytes));
  std::uint8_t* const p = out.data() + at;
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// Other numbers are cut toward zero, so -2.7 gives -2. NaN becomes 0 and values beyond 64 bits
// stop at the nearest limit, because converting them directly is undefined in C++.
std::int64_t as_integer(const Value& v) {
  if (v.is(Value::Kind::Int)) return v.as_i2();
  if (v.is(Value::Kind::Lng)) return v.as_i4();
  const double x = std::trunc(arg_as_number(v));
  if (std::isnan(x)) return 0;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  if (x >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<std::int64_t>(x);
}

// Currency is an integer count of ten-thousandths: 1.25 becomes 12500. Unlike as_integer, a value
// out of range gives 0 rather than the limit.
std::int64_t as_currency(const Value& v) {
  if (v.is(Value::Kind::Cur)) return v.as_cy();
  const double y = std::nearbyint(arg_as_number(v) * 10000.0);  // the default rounding: half to even
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends up
  // here.
  if (!(std::fabs(y) < 9223372036854775808.0)) return 0;
  return static_cast<std::int64_t>(y);
}

// A number that is not negative gets a leading blank in the sign's place: 5 becomes " 5", -5 stays
// "-5".
std::string as_text(const Value& v) {
  if (v.is(Value::Kind::Str)) return v.as_str().to_text();
  std::string t = format_number(v);
  if (t.empty() || t[0] != '-') t.insert(t.begin(), ' ');
  return t;
}

// The text's bytes (a NUL followed by 0xFF), `pad` blanks, then the terminator 00 00.
void put_text(Bytes& out, std::string_view text, std::size_t pad = 0) {
  out.reserve(out.size() + text.size() + pad + 2);
  if (text.find('\0') == std::string_view::npos) {
    out.insert(out.end(), text.begin(), text.end());
  } else {
    for (const char c : text) {
      out.push_back(static_cast<std::uint8_t>(c));
      // The FF keeps a NUL in the text above the terminator: "a" gives 61 00 00 and sorts before
      // "a" plus NUL, which gives 61 00 FF 00 00.
      if (c == '\0') out.push_back(0xFF);
    }
  }
  out.insert(out.end(), pad, static_cast<std::uint8_t>(' '));
  // The terminator puts a text before any longer one that begins with it, and keeps the bytes of
  // the next column from being compared with the rest of a longer text.
  out.push_back(0);
  out.push_back(0);
}

// The text cut to n characters, padded with blanks to n.
void put_fixed_text(Bytes& out, std::string_view text, std::uint32_t n) {
  // The length counts characters, not bytes. With n = 5, "abc" gets two blanks, so a short text
  // and the same text already padded give equal keys.
  text = text.substr(0, char_prefix_bytes(text, n));
  const std::size_t have = count_chars(text);
  put_text(out, text, have < n ? n - have : 0);
}

// These kinds must match the cases in isam_build_index_key_from_record; one accepted only here
// would silently add nothing to the key there.
bool fixed_scalar(ValueType kind) {
  switch (kind) {
    case ValueType::Int:
    case ValueType::Lng:
    case ValueType::Sng:
    case ValueType::Dbl:
    case ValueType::Cur:
    case ValueType::FixedStr: return true;
    default: return false;
  }
}

}  // namespace

void isam_encode_key_column(Bytes& out, const Value& value, ValueType kind, std::uint32_t fixed_length,
                            bool descending) {
  const std::size_t start = out.size();
  switch (kind) {
    case ValueType::Int:
      // Flipping the sign bit puts negative numbers first: -1 becomes 7F FF, 0 becomes 80 00 and 1
      // becomes 80 01. Lng and Cur work the same way at their widths.
      put_be(out, (static_cast<std::uint64_t>(as_integer(value)) & 0xFFFF) ^ 0x8000, 2);
      break;
    case ValueType::Lng:
      put_be(out, (static_cast<std::uint64_t>(as_integer(value)) & 0xFFFFFFFF) ^ 0x80000000, 4);
      break;
    case ValueType::Sng: {
      const auto b = std::bit_cast<std::uint32_t>(static_cast<float>(arg_as_number(value)));
      // Positive numbers only need the sign bit flipped, but negative ones are inverted whole,
      // since a larger magnitude must sort lower: -2.0 gives 3FFFFFFF, -1.0 gives 407FFFFF and 1.0
      // gives BF800000. Dbl does the same with 64 bits.
      put_be(out, (b & 0x80000000u) ? ~b : (b ^ 0x80000000u), 4);
      break;
    }
    case ValueType::Dbl: {
      const auto b = std::bit_cast<std::uint64_t>(arg_as_number(value));
      put_be(out, (b >> 63) ? ~b : (b ^ (1ull << 63)), 8);
      break;
    }
    case ValueType::Cur:
      put_be(out, static_cast<std::uint64_t>(as_currency(value)) ^ (1ull << 63), 8);
      break;
    case ValueType::Str: put_text(out, as_text(value)); break;
    case ValueType::FixedStr: put_fixed_text(out, as_text(value), fixed_length); break;
    case ValueType::Udt:
    case ValueType::Empty: break;
  }
  // Inverts only the bytes this column added, terminator included. "ab" then gives 9E 9D FF FF and
  // sorts before "a" with 9E FF FF.
  if (descending)
    for (std::size_t i = start; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(~out[i]);
}

void isam_build_index_key(Bytes& key, std::span<const IndexColumn> index, std::span<const Value> values,
                          std::span<const IsamColumn> columns, std::uint64_t record_id) {
  key.clear();
  const Value empty;
  for (const IndexColumn& c : index) {
    // A column without a value is encoded from an empty Value under the column's own kind.
    const Value& v = c.column < values.size() ? values[c.column] : empty;
    if (c.column >= columns.size()) continue;
    const TypeInit& t = columns[c.column].type;
    isam_encode_key_column(key, v, t.kind, t.fixed_length(), c.descending);
  }
  // Big-endian, so 255 sorts before 256. The id is not inverted for descending columns, and the
  // unique check in create_index_core relies on it being exactly the last 8 bytes.
  put_be(key, record_id, 8);
}

Bytes isam_build_index_key(std::span<const IndexColumn> index, std::span<const Value> values,
                           std::span<const IsamColumn> columns, std::uint64_t record_id) {
  Bytes key;
  key.reserve(64);  // most keys in one allocation
  isam_build_index_key(key, index, values, columns, record_id);
  return key;
}

// One column of another kind rules out the direct route even if no index uses it, because the
// offsets behind it would vary. Int, Lng and Dbl of 2, 4 and 8 bytes give offsets 0, 2 and 6.
// After false, offsets may be partly filled and must not be used.
bool isam_scalar_column_offsets(std::span<const IsamColumn> columns, std::size_t record_size,
                                std::vector<std::uint64_t>& offsets) {
  offsets.clear();
  std::uint64_t at = 0;
  for (const IsamColumn& c : columns) {
    if (!fixed_scalar(c.type.kind)) return false;
    offsets.push_back(at);
    at += *record_field_size(c.type, {});  // every fixed scalar has a size
  }
  return at <= record_size;
}

// Reads without bounds checks: offsets must come from a successful isam_scalar_column_offsets for
// the same columns, and the record must be at least as long as the size given there.
void isam_build_index_key_from_record(Bytes& key, std::span<const IndexColumn> index,
                                      std::span<const std::uint8_t> record, std::span<const IsamColumn> columns,
                                      std::span<const std::uint64_t> offsets, std::uint64_t record_id) {
  key.clear();
  for (const IndexColumn& c : index) {
    if (c.column >= columns.size()) continue;
    const TypeInit& t = columns[c.column].type;
    const std::uint8_t* p = record.data() + offsets[c.column];
    // The values the record layout decodes, encoded as isam_encode_key_column does.
    switch (t.kind) {
      // Records store numbers low byte first and keys high byte first: an Int 1 stored as 01 00
      // becomes 80 01.
      case ValueType::Int: isam_encode_key_column(key, Value::i2(static_cast<std::int16_t>(vexd::load_u16(p))), t.kind, 0, c.descending); break;
      case ValueType::Lng: isam_encode_key_column(key, Value::i4(static_cast<std::int32_t>(vexd::load_u32(p))), t.kind, 0, c.descending); break;
      case ValueType::Sng: isam_encode_key_column(key, Value::r4(std::bit_cast<float>(vexd::load_u32(p))), t.kind, 0, c.descending); break;
      case ValueType::Dbl: isam_encode_key_column(key, Value::r8(std::bit_cast<double>(vexd::load_u64(p))), t.kind, 0, c.descending); break;
      case ValueType::Cur: isam_encode_key_column(key, Value::cy(static_cast<std::int64_t>(vexd::load_u64(p))), t.kind, 0, c.descending); break;
      case ValueType::FixedStr: {
        const std::size_t start = key.size();
        put_fixed_text(key, decode_fixed_text(record, offsets[c.column], t.fixed_length()), t.fixed_length());
        // Fixed text does not pass through isam_encode_key_column, so the inversion for descending
        // order is repeated here.
        if (c.descending)
          for (std::size_t i = start; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(~key[i]);
        break;
      }
      default: break;
    }
  }
  put_be(key, record_id, 8);
}

// Fields lie back to back, so each one is found by adding up the sizes before it. The vector is
// cleared first and can be reused from record to record; after an error it holds only the columns
// decoded so far.
IsamStatus isam_decode_record_columns(std::vector<Value>& values, std::span<const std::uint8_t> record,
                                      std::span<const IsamColumn> columns, std::span<const RecordType> types) {
  values.clear();
  values.reserve(columns.size());
  std::uint64_t offset = 0;
  for (const IsamColumn& c : columns) {
    auto field = decode_record_field(record, offset, c.type, types);
    if (!field) return kqbase::Err(field.error());
    offset += field->size;
    values.push_back(std::move(field->value));
  }
  return {};
}

IsamResult<std::vector<Value>> isam_decode_record_columns(std::span<const std::uint8_t> record,
                                                          std::span<const IsamColumn> columns,
                                                          std::span<const RecordType> types) {
  std::vector<Value> values;
  KQ_TRY(isam_decode_record_columns(values, record, columns, types));
  return values;
}

}  // namespace kqruntime
