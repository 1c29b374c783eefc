// The key and value types stored in the engine's trees: their fixed widths, their key orders
// and their persisted type names. The tree code sees a type only through these traits:
//
//   static constexpr uint32_t width;   // bytes of every item, or VARIABLE_WIDTH
//   static TypeName type_name();       // absent for a table definition (has_type_name)
//   static std::strong_ordering compare(a, b);  // key types only: order of two byte forms
//
// Orders are total over any bytes: a damaged key read from a file gives a wrong position,
// never a process end.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "vexd/endian.h"
#include "vexd/result.h"
#include "vexd/tree_store/page_store/header.h"
#include "vexd/tree_store/page_store/region.h"

namespace vexd {

inline constexpr uint32_t VARIABLE_WIDTH = UINT32_MAX;

// Persisted as one byte (classification + 1, so 1..4) and the UTF-8 name, no terminator.
struct TypeName {
  uint8_t classification = 0;  // 0..3; every type of this system has 0
  std::string name;

  std::vector<uint8_t> to_bytes() const;
  // Corrupted for an empty record, a first byte outside 1..4 or a name that is not UTF-8.
  static Result<TypeName> from_bytes(std::span<const uint8_t> bytes);
  friend bool operator==(const TypeName&, const TypeName&) = default;
};

TypeName type_name_of_str();
TypeName type_name_of_u64();
TypeName type_name_of_bytes();

bool is_valid_utf8(std::span<const uint8_t> bytes);

// Unsigned bytewise over the common prefix, then the shorter first. For UTF-8 text this is
// the order of the Unicode scalar values. Eight bytes at a time, read big-endian so that the
// numeric order of the words is the byte order.
inline std::strong_ordering compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = byte_swap(x);
        y = byte_swap(y);
      }
      return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

// Text keys (table names, "kq_meta"). The bytes are compared as they are: a stored key that
// is not UTF-8 only comes from a damaged file and still orders consistently.
inline std::strong_ordering compare_str_key(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return compare_bytes(a, b);
}

// Both operands are exactly 8 bytes (fixed width; a caller's key of another length is a
// violated invariant). Inline: the tree searches call it on every step.
[[noreturn]] void u64_key_length_violated();
inline std::strong_ordering compare_u64_key(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != 8 || b.size() != 8) [[unlikely]]
    u64_key_length_violated();
  return load_u64(a.data()) <=> load_u64(b.data());
}

// Key of the freed-page tables: transaction id (u64 LE), then pagination (u64 LE).
struct TransactionIdWithPagination {
  static constexpr uint32_t WIDTH = 16;
  uint64_t transaction_id = 0;
  uint64_t pagination = 0;

  std::array<uint8_t, WIDTH> to_bytes() const;
  static TransactionIdWithPagination from_bytes(std::span<const uint8_t> bytes);
  static std::strong_ordering compare(std::span<const uint8_t> a, std::span<const uint8_t> b);
};

// ---- traits ----

// The key order of traits K as a function object, so that the searches inline it.
template <class K>
struct KeyOrder {
  std::strong_ordering operator()(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
    return K::compare(a, b);
  }
};

struct StrType {
  static constexpr uint32_t width = VARIABLE_WIDTH;
  static TypeName type_name() { return type_name_of_str(); }
  static std::strong_ordering compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return compare_str_key(a, b);
  }
};

struct U64Type {
  static constexpr uint32_t width = 8;
  static TypeName type_name() { return type_name_of_u64(); }
  static std::strong_ordering compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return compare_u64_key(a, b);
  }
};

struct BytesType {
  static constexpr uint32_t width = VARIABLE_WIDTH;
  static TypeName type_name() { return type_name_of_bytes(); }
  static std::strong_ordering compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return compare_bytes(a, b);
  }
};

struct TransactionIdWithPaginationType {
  static constexpr uint32_t width = TransactionIdWithPagination::WIDTH;
  static TypeName type_name() { return {0, "vexd::TransactionIdWithPagination"}; }
  static std::strong_ordering compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return TransactionIdWithPagination::compare(a, b);
  }
};

struct AllocatorStateKeyType {
  static constexpr uint32_t width = AllocatorStateKey::WIDTH;
  static TypeName type_name() { return {0, AllocatorStateKey::TYPE_NAME}; }
  static std::strong_ordering compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return AllocatorStateKey::compare(a, b);
  }
};

// Value of the freed-page tables: u16 LE count, then that many packed page numbers (u64 LE).
struct PageListType {
  static constexpr uint32_t width = VARIABLE_WIDTH;
  static TypeName type_name() { return {0, "vexd::PageList"}; }
};

struct SavepointIdType {
  static constexpr uint32_t width = 8;
  static TypeName type_name() { return {0, "vexd::SavepointId"}; }
  static std::strong_ordering compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return compare_u64_key(a, b);
  }
};

struct SerializedSavepointType {
  static constexpr uint32_t width = VARIABLE_WIDTH;
  static TypeName type_name() { return {0, "vexd::SerializedSavepoint"}; }
};

// The empty key of the one-entry table "next_savepoint_id".
struct UnitType {
  static constexpr uint32_t width = 0;
  static TypeName type_name() { return {0, "()"}; }
  static std::strong_ordering compare(std::span<const uint8_t>, std::span<const uint8_t>) {
    return std::strong_ordering::equal;
  }
};

// The value of a table tree: TableDefinition::to_bytes. It has no type name of its own.
struct TableDefinitionType {
  static constexpr uint32_t width = VARIABLE_WIDTH;
};

// ---- multimap entry values ----

inline constexpr uint8_t MULTIMAP_INLINE = 1;
inline constexpr uint8_t MULTIMAP_SUBTREE = 3;
inline constexpr size_t MULTIMAP_SUBTREE_VALUE_SIZE = 33;

// 03, then the subtree's BtreeHeader in its 32-byte form (root, checksum, length).
std::vector<uint8_t> serialize_subtree_value(const BtreeHeader& header);

// The subtree a multimap entry value names: none for the inline form (tag 1), the header of
// the subtree form (tag 3, at least 33 bytes). Any other value comes from a damaged file and
// is Corrupted.
Result<std::optional<BtreeHeader>> parse_multimap_value(std::span<const uint8_t> value);

}  // namespace vexd
