// The record layout: typed values as bytes in random-access and binary files, FIELD areas and
// ISAM rows. Files written by one run are read by later runs; every byte is fixed.
//
//   Int       2 bytes   signed 16-bit two's complement, little-endian
//   Lng       4 bytes   signed 32-bit two's complement, little-endian
//   Sng       4 bytes   IEEE 754 binary32, little-endian
//   Dbl       8 bytes   IEEE 754 binary64, little-endian
//   Cur       8 bytes   signed 64-bit count of ten-thousandths, little-endian
//   FixedStr  4n bytes  n code points as unsigned 32-bit little-endian numbers (UTF-32LE), padded
//                       with U+0020 after the text (before it for RSET)
//   Udt       the fields of the record type in declaration order, one directly after the other
//   Str, Empty          no layout
//
// No padding, alignment, length prefix or type tag. A code point read back that is no Unicode
// scalar value becomes a blank; U+0000 and trailing blanks are kept. Every read and write is
// checked against the buffer's length before it touches a byte (error 59).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kq-base/result.h"
#include "kq-runtime/errors.h"
#include "kq-runtime/value.h"

namespace kqruntime {

// The size of a declared type: none for Str, Empty, a record type with a field without size, and
// a record-type index outside the list. Sizes beyond 2^64 saturate (callers bound them).
std::optional<std::uint64_t> record_field_size(const TypeInit& type, std::span<const RecordType> types);

// The number of values a decoded value of the type holds (itself, its fields, nested bodies);
// saturating. Callers bound it before decoding a Udt.
std::uint64_t record_value_count(const TypeInit& type, std::span<const RecordType> types);

struct DecodedField {
  Value value;
  std::uint64_t size = 0;
};

// One value of the type at the offset: 13 for a type without layout, 59 when it does not fit, 7
// for a record of more values than kMaxRecordValues.
kqbase::Result<DecodedField, RuntimeError> decode_record_field(std::span<const std::uint8_t> buffer,
                                                               std::uint64_t offset, const TypeInit& type,
                                                               std::span<const RecordType> types);

// The n code points at the offset as a text; one beyond the buffer's end ends it early.
std::string decode_fixed_text(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::uint64_t n);
// The same text as a Str value, made in one allocation.
Value decode_fixed_text_value(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::uint64_t n);

// Writes the value in the type's layout at the offset and returns the field's size: 13 for a type
// without layout or a value of the wrong kind, 59 when it does not fit, 6 for a currency amount
// beyond 64 bits. Bytes outside the field are not touched; a failing record leaves the fields
// before the failure written.
kqbase::Result<std::uint64_t, RuntimeError> encode_record_field(std::span<std::uint8_t> buffer, std::uint64_t offset,
                                                                const Value& value, const TypeInit& type,
                                                                std::span<const RecordType> types);

// The text as n code points at the offset, padded with blanks on the right (on the left when
// right_align); a code point whose four bytes would not fit inside the buffer is not written.
void encode_fixed_text(std::span<std::uint8_t> buffer, std::uint64_t offset, std::uint64_t n, std::string_view text,
                       bool right_align);

// The whole record in a new buffer of zero bytes: 13 for a type without size.
kqbase::Result<std::vector<std::uint8_t>, RuntimeError> encode_record(std::span<const RecordType> types,
                                                                      std::uint16_t record_type,
                                                                      const Value& record);

}  // namespace kqruntime
