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
//
// Also here: the lookup of a definition in a table tree with its type checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vexd/result.h"
#include "vexd/tree_store/btree.h"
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
  // The same bytes into `out`, reusing its storage.
  void to_bytes(std::vector<uint8_t>& out) const;
  // The length of to_bytes, and the same bytes into exactly that many.
  size_t stored_size() const;
  void write_to(std::span<uint8_t> out) const;
  static Result<TableDefinition> from_bytes(std::span<const uint8_t> bytes);
  friend bool operator==(const TableDefinition&, const TableDefinition&) = default;

  // A new, empty table of the key and value traits K and V.
  template <class K, class V>
  static TableDefinition empty_of() {
    TableDefinition d;
    if (K::width != VARIABLE_WIDTH) d.fixed_key_width = K::width;
    if (V::width != VARIABLE_WIDTH) d.fixed_value_width = V::width;
    d.key_type = K::type_name();
    d.value_type = V::type_name();
    return d;
  }

  // The kind asked for, then alignments of 1 (the first mismatch wins).
  Result<void, TableError> check_match(TableKind kind, std::string_view table) const;
  // The stored type names, then the fixed widths, against K and V (after check_match).
  template <class K, class V>
  Result<void, TableError> check_types(std::string_view table) const {
    // Each type's name built once (most are longer than a string holds without the heap) and
    // never destroyed: databases may still close while statics are destroyed at exit.
    static const TypeName& key_name = *new TypeName(K::type_name());
    static const TypeName& value_name = *new TypeName(V::type_name());
    if (key_type != key_name || value_type != value_name)
      return TableError::wrong_table_type(std::string(table), key_type.name, value_type.name);
    auto width = [](uint32_t w) { return w == VARIABLE_WIDTH ? std::optional<uint32_t>() : std::optional<uint32_t>(w); };
    if (fixed_key_width != width(K::width))
      return TableError::definition_changed(K::type_name().name, fixed_key_width, key_alignment);
    if (fixed_value_width != width(V::width))
      return TableError::definition_changed(V::type_name().name, fixed_value_width, value_alignment);
    return {};
  }
};

// The stored bytes of a definition, held on the stack when they fit (this system's type names
// do), else on the heap.
class DefinitionBytes {
 public:
  explicit DefinitionBytes(const TableDefinition& definition);
  DefinitionBytes(const DefinitionBytes&) = delete;
  DefinitionBytes& operator=(const DefinitionBytes&) = delete;
  std::span<const uint8_t> bytes() const {
    return heap_.empty() ? std::span<const uint8_t>(inline_.data(), size_) : std::span<const uint8_t>(heap_);
  }

 private:
  std::array<uint8_t, 256> inline_;
  std::vector<uint8_t> heap_;
  size_t size_;
};

using TableTreeReader = Btree<StrType, TableDefinitionType>;

// The definition stored under `table` in a read-only table tree, checked against the kind
// asked for; absent when no table has that name. A definition that does not decode is
// TableStorageError(Corrupted).
Result<std::optional<TableDefinition>, TableError> lookup_table(const TableTreeReader& tree, std::string_view table,
                                                                TableKind kind);
// lookup_table, then check_types<K, V>.
template <class K, class V>
Result<std::optional<TableDefinition>, TableError> lookup_typed_table(const TableTreeReader& tree,
                                                                      std::string_view table) {
  KQ_TRY_ASSIGN(std::optional<TableDefinition> definition, lookup_table(tree, table, TableKind::Normal));
  if (definition) KQ_TRY((definition->template check_types<K, V>(table)));
  return definition;
}

inline std::span<const uint8_t> name_bytes(std::string_view name) {
  return {reinterpret_cast<const uint8_t*>(name.data()), name.size()};
}

}  // namespace vexd
