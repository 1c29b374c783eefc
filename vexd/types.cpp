/*
 * Encodes and decodes small values that the trees store: type names, freed-page keys and the
 * tagged values of multimap entries. Decoding a type name or multimap value returns Corrupted for
 * bad input, while a freed-page key of the wrong length fails a VEXD_CHECK. Freed-page keys are
 * loaded as integers before they are compared, so they sort by number and not by byte.
 */
#include "vexd/types.h"

#include "vexd/assert.h"

namespace vexd {

std::vector<uint8_t> TypeName::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(1 + name.size());
  // TableDefinition::write_to lays out the same form by hand and from_bytes reads it, so the three
  // must change together.
  out.push_back(static_cast<uint8_t>(classification + 1));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

Result<TypeName> TypeName::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return StorageError::corrupted("Type name is empty");
  if (bytes[0] < 1 || bytes[0] > 4)
    return StorageError::corrupted(str_cat("Type name has invalid classification ", unsigned{bytes[0]}));
  if (!is_valid_utf8(bytes.subspan(1))) return StorageError::corrupted("Type name is not valid UTF-8");
  return TypeName{static_cast<uint8_t>(bytes[0] - 1), std::string(bytes.begin() + 1, bytes.end())};
}

TypeName type_name_of_str() { return {0, "&str"}; }
TypeName type_name_of_u64() { return {0, "u64"}; }
TypeName type_name_of_bytes() { return {0, "&[u8]"}; }

bool is_valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte needs n more bytes: a final E2 82 has 2 left and n = 2, so it is cut short.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // Smallest code point for each n, to refuse overlong forms: C0 80 decodes to 0, below 0x80. E2
    // 82 AC gives 0x20AC, above 0x800, and passes.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

void u64_key_length_violated() { VEXD_FAIL("u64 key must be 8 bytes"); }

std::array<uint8_t, TransactionIdWithPagination::WIDTH> TransactionIdWithPagination::to_bytes() const {
  std::array<uint8_t, WIDTH> out;
  store_u64(&out[0], transaction_id);
  store_u64(&out[8], pagination);
  return out;
}

TransactionIdWithPagination TransactionIdWithPagination::from_bytes(std::span<const uint8_t> bytes) {
  VEXD_CHECK(bytes.size() == WIDTH, "TransactionIdWithPagination must be 16 bytes");
  return {load_u64(bytes.data()), load_u64(bytes.data() + 8)};
}

std::strong_ordering TransactionIdWithPagination::compare(std::span<const uint8_t> a,
                                                          std::span<const uint8_t> b) {
  VEXD_CHECK(a.size() == WIDTH && b.size() == WIDTH, "TransactionIdWithPagination must be 16 bytes");
  // Pagination decides only on a tie. Bytewise order would misplace little-endian numbers: 256 (00
  // 01 ...) would sort before 1 (01 00 ...).
  if (auto c = load_u64(a.data()) <=> load_u64(b.data()); c != 0) return c;
  return load_u64(a.data() + 8) <=> load_u64(b.data() + 8);
}

std::vector<uint8_t> serialize_subtree_value(const BtreeHeader& header) {
  std::vector<uint8_t> out(MULTIMAP_SUBTREE_VALUE_SIZE);
  out[0] = MULTIMAP_SUBTREE;
  auto bytes = header.to_bytes();
  std::memcpy(&out[1], bytes.data(), bytes.size());
  return out;
}

Result<std::optional<BtreeHeader>> parse_multimap_value(std::span<const uint8_t> value) {
  if (value.empty()) return StorageError::corrupted("Multimap value is empty");
  // Returns before the length check, since no header is read for the inline form.
  if (value[0] == MULTIMAP_INLINE) return std::optional<BtreeHeader>();
  if (value[0] != MULTIMAP_SUBTREE)
    return StorageError::corrupted(str_cat("Multimap value has unknown tag ", unsigned{value[0]}));
  // One tag byte and the 32-byte header; bytes after these are ignored.
  if (value.size() < MULTIMAP_SUBTREE_VALUE_SIZE)
    return StorageError::corrupted(str_cat("Multimap subtree value of ", value.size(), " bytes"));
  return std::optional<BtreeHeader>(
      BtreeHeader::from_bytes(value.subspan(1).first<BtreeHeader::SERIALIZED_SIZE>()));
}

}  // namespace vexd
