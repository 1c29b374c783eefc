#include "kq-runtime/record_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "kq-runtime/memory_limits.h"
#include "kq-runtime/numconv.h"
#include "kq-runtime/utf8.h"

namespace kqruntime {
namespace {

constexpr std::uint64_t kSaturated = UINT64_MAX;
// Deeper nesting than any program declares; it keeps the recursion of decoding bounded.
constexpr std::uint32_t kMaxRecordDepth = 1000;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

// Size, value count and nesting depth of a type. Record types refer only to types before them
// (the validator keeps it; a field naming a later or the same type counts as having no size), so
// one pass over the list up to the type computes them, in time linear in the fields.
struct Shape {
  std::optional<std::uint64_t> size;
  std::uint64_t values = 1;
  std::uint32_t depth = 0;
};

Shape scalar_shape(const TypeInit& t) {
  switch (t.kind) {
    case ValueType::Int: return {2, 1, 0};
    case ValueType::Lng: case ValueType::Sng: return {4, 1, 0};
    case ValueType::Dbl: case ValueType::Cur: return {8, 1, 0};
    case ValueType::FixedStr: return {std::uint64_t{4} * t.fixed_length(), 1, 0};
    default: return {std::nullopt, 1, 0};
  }
}

// The shapes of the record types 0 to r (r inside the list), into the given vector.
void fill_record_shapes(std::vector<Shape>& shapes, std::uint32_t r, std::span<const RecordType> types) {
  shapes.assign(r + 1, Shape{});
  for (std::uint32_t j = 0; j <= r; ++j) {
    Shape s{std::uint64_t{0}, 1, 1};
    for (const TypeInit& f : types[j].field_types) {
      Shape fs = f.kind != ValueType::Udt ? scalar_shape(f) : f.extra < j ? shapes[f.extra] : Shape{};
      s.size = s.size && fs.size ? std::optional<std::uint64_t>(add_sat(*s.size, *fs.size)) : std::nullopt;
      s.values = add_sat(s.values, fs.values);
      s.depth = std::max(s.depth, fs.depth + 1);
    }
    shapes[j] = s;
  }
}

std::vector<Shape> record_shapes(std::uint32_t r, std::span<const RecordType> types) {
  std::vector<Shape> shapes;
  fill_record_shapes(shapes, r, types);
  return shapes;
}

Shape shape_of(const TypeInit& type, std::span<const RecordType> types) {
  if (type.kind != ValueType::Udt) return scalar_shape(type);
  if (type.extra >= types.size()) return {};
  return record_shapes(type.extra, types).back();
}

// Sizes of the types inside one top-level type; every Udt met below it has an index below it.
struct Sizes {
  std::vector<Shape> records;
  std::uint64_t of(const TypeInit& t) const {
    return t.kind == ValueType::Udt ? *records[t.extra].size : *scalar_shape(t).size;
  }
};

Sizes sizes_for(const TypeInit& type, std::span<const RecordType> types) {
  if (type.kind != ValueType::Udt) return {};
  return {record_shapes(type.extra, types)};
}

template <class T>
T read_le(std::span<const std::uint8_t> b, std::uint64_t o) {
  std::uint64_t x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&x, b.data() + o, sizeof(T));
  } else {
    for (std::size_t i = sizeof(T); i-- > 0;) x = (x << 8) | b[o + i];
  }
  if constexpr (sizeof(T) == 8) return std::bit_cast<T>(x);
  else if constexpr (sizeof(T) == 4) return std::bit_cast<T>(static_cast<std::uint32_t>(x));
  else return std::bit_cast<T>(static_cast<std::uint16_t>(x));
}

template <class T>
void write_le(std::span<std::uint8_t> b, std::uint64_t o, T v) {
  std::uint64_t x;
  if constexpr (sizeof(T) == 8) x = std::bit_cast<std::uint64_t>(v);
  else if constexpr (sizeof(T) == 4) x = std::bit_cast<std::uint32_t>(v);
  else x = std::bit_cast<std::uint16_t>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) b[o + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

double as_double(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.as_i2();
    case Value::Kind::Lng: return v.as_i4();
    case Value::Kind::Sng: return v.as_r4();
    case Value::Kind::Dbl: return v.as_r8();
    case Value::Kind::Cur: return static_cast<double>(v.as_cy()) / 10000.0;
    default: return 0.0;
  }
}

template <class I>
I truncate_saturate(double x) {
  if (x != x) return 0;
  const double t = std::trunc(x);
  if (t <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (t >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(t);
}

bool is_scalar_value(std::uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// The type has a size (checked by the caller), so every field below it has one too.
kqbase::Result<Value, RuntimeError> decode_at(std::span<const std::uint8_t> b, std::uint64_t o, const TypeInit& t,
                                              std::span<const RecordType> types, const Sizes& sizes) {
  switch (t.kind) {
    case ValueType::Int: return Value::i2(read_le<std::int16_t>(b, o));
    case ValueType::Lng: return Value::i4(read_le<std::int32_t>(b, o));
    case ValueType::Sng: return Value::r4(read_le<float>(b, o));
    case ValueType::Dbl: return Value::r8(read_le<double>(b, o));
    case ValueType::Cur: return Value::cy(read_le<std::int64_t>(b, o));
    case ValueType::FixedStr:
      return decode_fixed_text_value(b, o, t.fixed_length());
    case ValueType::Udt: {
      RecordBody body;
      const RecordType& rt = types[t.record_type()];
      body.fields.reserve(rt.field_types.size());
      for (const TypeInit& f : rt.field_types) {
        KQ_TRY_ASSIGN(Value v, decode_at(b, o, f, types, sizes));
        body.fields.push_back(std::move(v));
        o += sizes.of(f);
      }
      body.charge_fields();
      return Value::record(RecordHandle::make(std::move(body)));
    }
    default: break;
  }
  return RuntimeError{err::TypeMismatch};
}

kqbase::Result<void, RuntimeError> encode_at(std::span<std::uint8_t> b, std::uint64_t o, const Value& v,
                                             const TypeInit& t, std::span<const RecordType> types,
                                             const Sizes& sizes) {
  switch (t.kind) {
    case ValueType::Int: write_le(b, o, truncate_saturate<std::int16_t>(as_double(v))); return {};
    case ValueType::Lng: write_le(b, o, truncate_saturate<std::int32_t>(as_double(v))); return {};
    case ValueType::Sng: write_le(b, o, static_cast<float>(as_double(v))); return {};
    case ValueType::Dbl: write_le(b, o, as_double(v)); return {};
    case ValueType::Cur: {
      if (v.is(Value::Kind::Cur)) {
        write_le(b, o, v.as_cy());
        return {};
      }
      KQ_TRY_ASSIGN(const std::int64_t count, dbl_to_cur(as_double(v)));
      write_le(b, o, count);
      return {};
    }
    case ValueType::FixedStr:
      if (!v.is(Value::Kind::Str)) return RuntimeError{err::TypeMismatch};
      encode_fixed_text(b, o, t.fixed_length(), v.as_str().view(), false);
      return {};
    case ValueType::Udt: {
      if (!v.is(Value::Kind::Record) || t.record_type() >= types.size()) return RuntimeError{err::TypeMismatch};
      const RecordType& rt = types[t.record_type()];
      const bool nested = std::any_of(rt.field_types.begin(), rt.field_types.end(),
                                      [](const TypeInit& f) { return f.kind == ValueType::Udt; });
      if (!nested) {
        // Fields of no record type read no body: they are encoded under the one borrow.
        auto body = v.as_record().read();
        const std::size_t n = std::min(body->fields.size(), rt.field_types.size());
        for (std::size_t i = 0; i < n; ++i) {
          KQ_TRY(encode_at(b, o, body->fields[i], rt.field_types[i], types, sizes));
          o += sizes.of(rt.field_types[i]);
        }
        return {};
      }
      // A copy of the field list, so that no borrow of the body is held while nested bodies are
      // read (a record may share a body with one of its fields).
      std::vector<Value> fields = v.as_record().read()->fields;
      const std::size_t n = std::min(fields.size(), rt.field_types.size());
      for (std::size_t i = 0; i < n; ++i) {
        KQ_TRY(encode_at(b, o, fields[i], rt.field_types[i], types, sizes));
        o += sizes.of(rt.field_types[i]);
      }
      return {};
    }
    default: break;
  }
  return RuntimeError{err::TypeMismatch};
}

}  // namespace

std::optional<std::uint64_t> record_field_size(const TypeInit& type, std::span<const RecordType> types) {
  return shape_of(type, types).size;
}

std::uint64_t record_value_count(const TypeInit& type, std::span<const RecordType> types) {
  return shape_of(type, types).values;
}

kqbase::Result<DecodedField, RuntimeError> decode_record_field(std::span<const std::uint8_t> buffer,
                                                               std::uint64_t offset, const TypeInit& type,
                                                               std::span<const RecordType> types) {
  const Shape shape = shape_of(type, types);
  if (!shape.size) return RuntimeError{err::TypeMismatch};
  if (offset > buffer.size() || *shape.size > buffer.size() - offset) return RuntimeError{err::BadRecordLength};
  if (shape.values > kMaxRecordValues || shape.depth > kMaxRecordDepth) return RuntimeError{err::OutOfMemory};
  KQ_TRY_ASSIGN(Value v, decode_at(buffer, offset, type, types, sizes_for(type, types)));
  return DecodedField{std::move(v), *shape.size};
}

namespace {

// Replaces out by the text of decode_fixed_text.
void decode_fixed_text_into(std::string& out, std::span<const std::uint8_t> buffer, std::uint64_t offset,
                            std::uint64_t n) {
  out.clear();
  if (offset >= buffer.size()) return;
  n = std::min(n, (buffer.size() - offset) / 4);
  // Code points below 0x80 are one byte each: written in place until the first that is not.
  out.resize(n);
  char* const dst = out.data();  // a local pointer: stores of chars would make the compiler reload it
  std::uint64_t i = 0;
  // Two code points a step while both are below 0x80 (their high 25 bits clear).
  constexpr std::uint64_t kNotAscii = 0xFFFFFF80FFFFFF80ull;
  for (; i + 2 <= n; i += 2) {
    const std::uint64_t w = read_le<std::uint64_t>(buffer, offset + 4 * i);
    if (w & kNotAscii) break;
    dst[i] = static_cast<char>(w);
    dst[i + 1] = static_cast<char>(w >> 32);
  }
  for (; i < n; ++i) {
    const std::uint32_t c = read_le<std::uint32_t>(buffer, offset + 4 * i);
    if (c >= 0x80) break;
    dst[i] = static_cast<char>(c);
  }
  if (i == n) return;
  out.resize(i);
  for (; i < n; ++i) {
    const std::uint32_t c = read_le<std::uint32_t>(buffer, offset + 4 * i);
    append_scalar(out, is_scalar_value(c) ? c : U' ');
  }
}

}  // namespace

std::string decode_fixed_text(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::uint64_t n) {
  std::string out;
  decode_fixed_text_into(out, buffer, offset, n);
  return out;
}

Value decode_fixed_text_value(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::uint64_t n) {
  // Decoded in a buffer kept for the next text, unless it grew large.
  thread_local std::string scratch;
  decode_fixed_text_into(scratch, buffer, offset, n);
  Value v = Value::str(std::string_view(scratch));
  if (scratch.capacity() > (std::size_t{1} << 20)) std::string().swap(scratch);
  return v;
}

kqbase::Result<std::uint64_t, RuntimeError> encode_record_field(std::span<std::uint8_t> buffer, std::uint64_t offset,
                                                                const Value& value, const TypeInit& type,
                                                                std::span<const RecordType> types) {
  const std::optional<std::uint64_t> size = record_field_size(type, types);
  if (!size) return RuntimeError{err::TypeMismatch};
  if (offset > buffer.size() || *size > buffer.size() - offset) return RuntimeError{err::BadRecordLength};
  KQ_TRY(encode_at(buffer, offset, value, type, types, sizes_for(type, types)));
  return *size;
}

void encode_fixed_text(std::span<std::uint8_t> buffer, std::uint64_t offset, std::uint64_t n, std::string_view text,
                       bool right_align) {
  if (offset >= buffer.size()) return;
  // Code points whose four bytes do not fit are not written, so nothing beyond them is needed.
  const std::uint64_t fit = std::min(n, (buffer.size() - offset) / 4);
  // The text's first n characters, after `pad` blanks when right-aligned, then blanks.
  std::uint64_t pad = 0;
  if (right_align) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < text.size() && count < n; ++count) (void)next_scalar(text, i);
    pad = n - count;
  }
  std::size_t next = 0;
  for (std::uint64_t i = 0; i < fit; ++i) {
    char32_t c = U' ';
    if (i >= pad && next < text.size()) c = next_scalar(text, next);
    const auto u = static_cast<std::uint32_t>(c);
    std::uint8_t* const at = buffer.data() + offset + 4 * i;  // one store of four bytes
    at[0] = static_cast<std::uint8_t>(u);
    at[1] = static_cast<std::uint8_t>(u >> 8);
    at[2] = static_cast<std::uint8_t>(u >> 16);
    at[3] = static_cast<std::uint8_t>(u >> 24);
  }
}

kqbase::Result<std::vector<std::uint8_t>, RuntimeError> encode_record(std::span<const RecordType> types,
                                                                      std::uint16_t record_type,
                                                                      const Value& record) {
  const TypeInit type{ValueType::Udt, record_type};
  if (record_type >= types.size()) return RuntimeError{err::TypeMismatch};
  // The shapes once, for the size and for the encoding, in a vector kept for the next record
  // (nothing below calls back in here).
  thread_local Sizes sizes;
  if (sizes.records.capacity() > 1024) std::vector<Shape>().swap(sizes.records);  // not kept large
  fill_record_shapes(sizes.records, record_type, types);
  const std::optional<std::uint64_t> size = sizes.records.back().size;
  if (!size) return RuntimeError{err::TypeMismatch};
  if (*size > kMaxIoBufferBytes) return RuntimeError{err::OutOfMemory};
  std::vector<std::uint8_t> buffer(*size, 0);
  KQ_TRY(encode_at(buffer, 0, record, type, types, sizes));
  return buffer;
}

}  // namespace kqruntime
