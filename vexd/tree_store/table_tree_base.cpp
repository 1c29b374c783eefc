/*
 * Converts a table's definition to and from its stored record and looks one up by table name.
 * Writing measures the record first, then fills a buffer of exactly that length, either a vector
 * or the inline array of DefinitionBytes. Reading returns Corrupted for a record it can't decode.
 * A lookup fetches the record, decodes it, then checks kind and alignments, turning storage errors
 * into table errors on the way.
 */
#include "vexd/tree_store/table_tree_base.h"

#include <algorithm>

#include "vexd/assert.h"
#include "vexd/endian.h"

namespace vexd {
namespace {

constexpr size_t FIXED_PART = 64;
constexpr uint8_t KIND_BASE = 3;

// The flag byte keeps an absent width apart from a fixed width of 0, which UnitType has.
void put_width(std::span<uint8_t> out, size_t at, const std::optional<uint32_t>& width) {
  out[at] = width ? 1 : 0;
  store_u32(&out[at + 1], width.value_or(0));
}

std::optional<uint32_t> get_width(std::span<const uint8_t> bytes, size_t at) {
  if (bytes[at] == 0) return std::nullopt;
  return load_u32(&bytes[at + 1]);
}

}  // namespace

std::vector<uint8_t> TableDefinition::to_bytes() const {
  std::vector<uint8_t> out;
  to_bytes(out);
  return out;
}

// The 2 is one classification byte for each type name: key "u64" and value "&str" give 64 + 2 + 3
// + 4 = 73.
size_t TableDefinition::stored_size() const { return FIXED_PART + 2 + key_type.name.size() + value_type.name.size(); }

void TableDefinition::to_bytes(std::vector<uint8_t>& out) const {
  out.resize(stored_size());
  write_to(out);
}

void TableDefinition::write_to(std::span<uint8_t> out) const {
  VEXD_CHECK(out.size() == stored_size(), "table definition written into a buffer of another length");
  // A reused vector keeps old bytes through resize, so they are cleared here; the 32 root bytes
  // then stay zero when there is no root.
  std::fill(out.begin(), out.end(), uint8_t{0});
  out[0] = static_cast<uint8_t>(static_cast<uint8_t>(table_kind) + KIND_BASE);
  store_u64(&out[1], length);
  out[9] = root ? 1 : 0;
  if (root) {
    const auto header = root->to_bytes();
    std::copy(header.begin(), header.end(), out.begin() + 10);
  }
  put_width(out, 42, fixed_key_width);
  put_width(out, 47, fixed_value_width);
  store_u32(&out[52], key_alignment);
  store_u32(&out[56], value_alignment);
  // Counts the classification byte too: "u64" stores 4, so the value type starts at 64 + 4 = 68.
  store_u32(&out[60], static_cast<uint32_t>(1 + key_type.name.size()));
  // Each type name: its classification byte, then the name.
  uint8_t* at = out.data() + FIXED_PART;
  for (const TypeName* type : {&key_type, &value_type}) {
    *at++ = static_cast<uint8_t>(type->classification + 1);
    at = std::copy(type->name.begin(), type->name.end(), at);
  }
}

DefinitionBytes::DefinitionBytes(const TableDefinition& definition) : size_(definition.stored_size()) {
  // Names totalling up to 190 bytes fit inline (66 + 190 = 256). A longer record is never empty,
  // so a non-empty heap_ tells bytes() which buffer to return.
  if (size_ <= inline_.size()) {
    definition.write_to(std::span<uint8_t>(inline_.data(), size_));
  } else {
    definition.to_bytes(heap_);
  }
}

Result<TableDefinition> TableDefinition::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < FIXED_PART)
    return StorageError::corrupted(str_cat("Table definition of ", bytes.size(), " bytes is too short"));
  TableDefinition d;
  if (bytes[0] == 1 || bytes[0] == 2)
    return StorageError::corrupted(str_cat("Table definition has the legacy kind ", unsigned{bytes[0]}));
  if (bytes[0] != 3 && bytes[0] != 4)
    return StorageError::corrupted(str_cat("Table definition has invalid kind ", unsigned{bytes[0]}));
  d.table_kind = static_cast<TableKind>(bytes[0] - KIND_BASE);
  d.length = load_u64(&bytes[1]);
  if (bytes[9] != 0) d.root = BtreeHeader::from_bytes(bytes.subspan(10).first<BtreeHeader::SERIALIZED_SIZE>());
  d.fixed_key_width = get_width(bytes, 42);
  d.fixed_value_width = get_width(bytes, 47);
  d.key_alignment = load_u32(&bytes[52]);
  d.value_alignment = load_u32(&bytes[56]);
  const uint64_t key_name_len = load_u32(&bytes[60]);
  // The length check at the top keeps this subtraction from wrapping. A length equal to the
  // remainder passes here but leaves the value type empty, which TypeName::from_bytes refuses.
  if (key_name_len > bytes.size() - FIXED_PART)
    return StorageError::corrupted("Table definition's key type name lies beyond the record");
  KQ_TRY_ASSIGN(d.key_type, TypeName::from_bytes(bytes.subspan(FIXED_PART, key_name_len)));
  KQ_TRY_ASSIGN(d.value_type, TypeName::from_bytes(bytes.subspan(FIXED_PART + key_name_len)));
  return d;
}

Result<void, TableError> TableDefinition::check_match(TableKind kind, std::string_view table) const {
  if (table_kind != kind) {
    if (table_kind == TableKind::Multimap) return TableError::is_multimap_table(std::string(table));
    return TableError::not_multimap_table(std::string(table));
  }
  // from_bytes accepts any alignment; one other than 1 is refused here, the key's first.
  if (key_alignment != 1) return TableError::definition_changed(key_type.name, fixed_key_width, key_alignment);
  if (value_alignment != 1) return TableError::definition_changed(value_type.name, fixed_value_width, value_alignment);
  return {};
}

Result<std::optional<TableDefinition>, TableError> lookup_table(const TableTreeReader& tree, std::string_view table,
                                                                TableKind kind) {
  auto found = tree.get(name_bytes(table));
  if (!found.ok()) return TableError::storage(std::move(found).error());
  // A missing table is a success with an empty optional, not an error.
  if (!found.value()) return std::optional<TableDefinition>();
  auto definition = TableDefinition::from_bytes(found.value()->value());
  if (!definition.ok()) return TableError::storage(std::move(definition).error());
  KQ_TRY(definition.value().check_match(kind, table));
  return std::optional<TableDefinition>(std::move(definition).value());
}

}  // namespace vexd
