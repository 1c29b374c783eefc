// The stored definition of one table: the value of a table tree under the table's name.
//
// Stored form (little-endian):
//   0   1  kind: 3 ordinary, 4 multimap (1 and 2, an older layout, are refused)
//   1   8  length (entry count)
//   9   1  root present (0 or 1)
//   10 32  root BtreeHeader: packed root page, checksum (u128), entry count; zeros when absent
//   42  1  fixed key width present;   43 4 the width (0 when absent)
//   47  1  fixed value width present; 48 4 the width (0 when absent)
//   52  4  key alignment; 56 4 value alignment
//   60  4  L = stored length of the key type name
//   64  L  key TypeName (classification + 1, UTF-8 name)
//   64+L   value TypeName, to the end of the record
// A record too short for its fields, another kind byte or a bad type name is Corrupted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexd/result.h"
#include "vexd/tree_store/page_store/header.h"
#include "vexd/types.h"

namespace vexd {

enum class TableKind : uint8_t { Normal = 0, Multimap = 1 };

struct TableDefinition {
  TableKind table_kind = TableKind::Normal;
  uint64_t length = 0;
  std::optional<BtreeHeader> root;
  std::optional<uint32_t> fixed_key_width;
  std::optional<uint32_t> fixed_value_width;
  uint32_t key_alignment = 1;
  uint32_t value_alignment = 1;
  TypeName key_type;
  TypeName value_type;

  std::vector<uint8_t> to_bytes() const;
  static Result<TableDefinition> from_bytes(std::span<const uint8_t> bytes);
  friend bool operator==(const TableDefinition&, const TableDefinition&) = default;
};

}  // namespace vexd
