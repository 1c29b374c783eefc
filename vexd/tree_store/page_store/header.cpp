/*
 * Converts the database header and its two commit slots to and from their stored bytes, and
 * settles at open which slot and which layout are used. Loading goes through
 * DatabaseHeader::from_bytes, which checks the fields and notes damaged slots in Parsed, and then
 * recover, which fixes the region counts against the file length before choosing the primary slot.
 * Saving runs the other way, with each slot producing its own checksummed bytes. The region sizes
 * are fixed first and set_layout insists that they match, so later layout changes alter only the
 * region counts.
 */
#include "vexd/tree_store/page_store/header.h"

#include <cstring>

#include "vexd/assert.h"
#include "vexd/endian.h"

namespace vexd {
namespace {

// Slot offsets.
constexpr size_t USER_PRESENT = 1;
constexpr size_t SYSTEM_PRESENT = 2;
constexpr size_t USER_ROOT = 8;
constexpr size_t SYSTEM_ROOT = 40;
constexpr size_t TRANSACTION_ID = 104;
// Doubles as the number of bytes hashed, so a field placed at or after this offset would not be
// covered by the checksum.
constexpr size_t SLOT_CHECKSUM = 112;

// Header offsets.
constexpr size_t FLAGS = 9;
constexpr size_t PAGE_SIZE = 12;
constexpr size_t REGION_HEADER_PAGES = 16;
constexpr size_t REGION_MAX_DATA_PAGES = 20;
constexpr size_t FULL_REGIONS = 24;
constexpr size_t TRAILING_DATA_PAGES = 28;
// Two slots of 128 bytes from here end at 64 + 256 = 320, which is DB_HEADER_SIZE.
constexpr size_t SLOT0 = 64;

constexpr uint8_t PRIMARY_BIT = 1;
constexpr uint8_t RECOVERY_BIT = 2;
constexpr uint8_t TWO_PHASE_BIT = 4;

// Bounds the header pages and the data pages of a region separately, so together they may reach
// twice this number.
constexpr uint32_t MAX_PAGES_PER_REGION = 0x100000;

}  // namespace

std::string TransactionId::debug_string() const { return str_cat("TransactionId(", value, ")"); }

std::array<uint8_t, BtreeHeader::SERIALIZED_SIZE> BtreeHeader::to_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  store_u64(&out[0], root.to_le());
  store_u128(&out[8], checksum);
  store_u64(&out[24], length);
  return out;
}

// Checks nothing and accepts whatever the bytes say; the slot checksum has already been matched
// when CommitSlot::from_bytes calls it.
BtreeHeader BtreeHeader::from_bytes(std::span<const uint8_t, SERIALIZED_SIZE> bytes) {
  BtreeHeader h;
  h.root = PageNumber::from_le(load_u64(&bytes[0]));
  h.checksum = load_u128(&bytes[8]);
  h.length = load_u64(&bytes[24]);
  return h;
}

std::array<uint8_t, COMMIT_SLOT_SIZE> CommitSlot::to_bytes() const {
  // Writing the raw bytes keeps the mismatched checksum, so the slot still reads as corrupted next
  // time. While the flag is set, changes to the other fields are not written; a new commit in this
  // slot must clear it.
  if (corrupted) return raw;
  VEXD_CHECK(version == FILE_FORMAT_VERSION, "commit slot to write has an unknown version");
  std::array<uint8_t, COMMIT_SLOT_SIZE> out{};
  out[0] = FILE_FORMAT_VERSION;
  // An absent root leaves its flag and its 32 bytes at zero, so equal slots give equal bytes and
  // equal checksums.
  if (user_root) {
    out[USER_PRESENT] = 1;
    auto b = user_root->to_bytes();
    std::memcpy(&out[USER_ROOT], b.data(), b.size());
  }
  if (system_root) {
    out[SYSTEM_PRESENT] = 1;
    auto b = system_root->to_bytes();
    std::memcpy(&out[SYSTEM_ROOT], b.data(), b.size());
  }
  store_u64(&out[TRANSACTION_ID], transaction_id.value);
  // Must come last, as it hashes the fields stored above.
  store_u128(&out[SLOT_CHECKSUM], xxh3_128(out.data(), SLOT_CHECKSUM));
  return out;
}

Result<CommitSlot, OpenError> CommitSlot::from_bytes(std::span<const uint8_t, COMMIT_SLOT_SIZE> bytes) {
  CommitSlot slot;
  std::memcpy(slot.raw.data(), bytes.data(), COMMIT_SLOT_SIZE);
  slot.version = bytes[0];
  // Checksum first: a torn write into the slot being replaced only marks it corrupted.
  if (xxh3_128(bytes.data(), SLOT_CHECKSUM) != load_u128(&bytes[SLOT_CHECKSUM])) {
    slot.corrupted = true;
    return slot;
  }
  // The checksum has matched by now, so the version byte is what was written and not the result of
  // damage.
  if (slot.version == 1 || slot.version == 2) return OpenError::old_format(slot.version);
  if (slot.version != FILE_FORMAT_VERSION)
    return OpenError(StorageError::corrupted(str_cat("Expected file format version <= ",
                                                     unsigned{FILE_FORMAT_VERSION}, ", found ",
                                                     unsigned{slot.version})));
  if (bytes[USER_PRESENT] != 0)
    slot.user_root = BtreeHeader::from_bytes(bytes.subspan<USER_ROOT, BtreeHeader::SERIALIZED_SIZE>());
  if (bytes[SYSTEM_PRESENT] != 0)
    slot.system_root = BtreeHeader::from_bytes(bytes.subspan<SYSTEM_ROOT, BtreeHeader::SERIALIZED_SIZE>());
  slot.transaction_id.value = load_u64(&bytes[TRANSACTION_ID]);
  // An id of 2^63 - 1 passes and 2^63 is refused. This is an error for the whole header, unlike a
  // bad checksum, which only marks the slot.
  if (slot.transaction_id.value >= TRANSACTION_ID_LIMIT)
    return OpenError(StorageError::corrupted(
        str_cat("Invalid transaction id in commit slot: ", slot.transaction_id.value)));
  return slot;
}

DatabaseHeader DatabaseHeader::new_header(const DatabaseLayout& layout) {
  DatabaseHeader h;
  // The three region sizes must be in place before set_layout, which compares them with the layout
  // it is given.
  h.page_size = layout.full_region_layout.page_size;
  h.region_header_pages = layout.full_region_layout.header_pages;
  h.region_max_data_pages = layout.full_region_layout.num_pages;
  h.two_phase_commit = true;
  h.set_layout(layout);
  return h;
}

std::array<uint8_t, DB_HEADER_SIZE> DatabaseHeader::to_bytes(bool with_magic) const {
  std::array<uint8_t, DB_HEADER_SIZE> out{};
  // Without the magic the first nine bytes stay zero, and from_bytes refuses such an image. A file
  // whose creation stopped before the final header write is therefore not opened as a database.
  if (with_magic) std::memcpy(out.data(), DB_MAGIC.data(), DB_MAGIC.size());
  VEXD_CHECK(primary_slot <= 1, "primary slot must be 0 or 1");
  // Primary slot 1 with two-phase commit and no recovery gives 1 | 4 = 5.
  out[FLAGS] = static_cast<uint8_t>((primary_slot ? PRIMARY_BIT : 0) |
                                    (recovery_required ? RECOVERY_BIT : 0) |
                                    (two_phase_commit ? TWO_PHASE_BIT : 0));
  store_u32(&out[PAGE_SIZE], page_size);
  store_u32(&out[REGION_HEADER_PAGES], region_header_pages);
  store_u32(&out[REGION_MAX_DATA_PAGES], region_max_data_pages);
  store_u32(&out[FULL_REGIONS], full_regions);
  store_u32(&out[TRAILING_DATA_PAGES], trailing_region_data_pages);
  for (size_t i = 0; i < 2; ++i) {
    auto slot = slots[i].to_bytes();
    std::memcpy(&out[SLOT0 + i * COMMIT_SLOT_SIZE], slot.data(), COMMIT_SLOT_SIZE);
  }
  return out;
}

Result<DatabaseHeader::Parsed, OpenError> DatabaseHeader::from_bytes(std::span<const uint8_t> bytes,
                                                                     uint32_t expected_page_size) {
  // A short buffer is a caller's mistake and fails the check, while bad content comes back as an
  // error. The caller must have read the full header size first.
  VEXD_CHECK(bytes.size() >= DB_HEADER_SIZE, "header image is shorter than DB_HEADER_SIZE");
  auto corrupted = [](std::string text) { return OpenError(StorageError::corrupted(std::move(text))); };
  if (std::memcmp(bytes.data(), DB_MAGIC.data(), DB_MAGIC.size()) != 0)
    return corrupted("Invalid magic number");
  DatabaseHeader h;
  const uint8_t flags = bytes[FLAGS];
  h.primary_slot = flags & PRIMARY_BIT;
  h.recovery_required = (flags & RECOVERY_BIT) != 0;
  h.two_phase_commit = (flags & TWO_PHASE_BIT) != 0;
  h.page_size = load_u32(&bytes[PAGE_SIZE]);
  h.region_header_pages = load_u32(&bytes[REGION_HEADER_PAGES]);
  h.region_max_data_pages = load_u32(&bytes[REGION_MAX_DATA_PAGES]);
  h.full_regions = load_u32(&bytes[FULL_REGIONS]);
  h.trailing_region_data_pages = load_u32(&bytes[TRAILING_DATA_PAGES]);
  if (h.page_size != expected_page_size)
    return corrupted(str_cat("Database page size ", h.page_size, " does not match expected ",
                             expected_page_size));
  if (h.region_max_data_pages == 0 || h.region_max_data_pages > MAX_PAGES_PER_REGION)
    return corrupted(str_cat("Invalid region data page count: ", h.region_max_data_pages));
  if (h.region_header_pages > MAX_PAGES_PER_REGION)
    return corrupted(str_cat("Invalid region header page count: ", h.region_header_pages));
  // The region counts may be stale when recovery is required, and recover then replaces them from
  // the file length, so they are tested only otherwise. The sizes above are tested either way
  // because that computation uses them.
  if (!h.recovery_required) {
    if (h.trailing_region_data_pages > h.region_max_data_pages)
      return corrupted(str_cat("Trailing region data pages ", h.trailing_region_data_pages,
                               " exceed region max ", h.region_max_data_pages));
    // Widened before adding, since 0xFFFFFFFF full regions plus a trailing one would wrap to 0 in
    // 32 bits.
    const uint64_t regions = uint64_t{h.full_regions} + (h.trailing_region_data_pages != 0 ? 1 : 0);
    if (regions == 0 || regions > 0x100000)
      return corrupted(str_cat("Invalid region count: full_regions=", h.full_regions,
                               ", trailing_data_pages=", h.trailing_region_data_pages));
  }
  Parsed parsed;
  for (size_t i = 0; i < 2; ++i) {
    // A slot error other than a checksum mismatch ends the parse, even when it comes from the
    // secondary slot.
    KQ_TRY_ASSIGN(h.slots[i], CommitSlot::from_bytes(
                                    bytes.subspan(SLOT0 + i * COMMIT_SLOT_SIZE).first<COMMIT_SLOT_SIZE>()));
  }
  // These flags follow the role of a slot and not its index, so whoever changes primary_slot must
  // swap them.
  parsed.primary_corrupted = h.primary().corrupted;
  parsed.secondary_corrupted = h.secondary().corrupted;
  parsed.header = std::move(h);
  return parsed;
}

// True for a file longer or shorter than the stored layout. A longer one can be repaired by
// recover, while a shorter one is refused there.
bool DatabaseHeader::needs_repair(uint64_t file_len) const {
  return recovery_required || layout().len_wide() != file_len;
}

Status choose_primary_slot(DatabaseHeader::Parsed& parsed) {
  DatabaseHeader& h = parsed.header;
  // With two-phase commit the primary bit is final: a newer secondary is ignored, and an intact
  // secondary does not stand in for a corrupted primary.
  if (h.two_phase_commit) {
    if (parsed.primary_corrupted)
      return StorageError::corrupted("Primary is corrupted despite 2-phase commit");
    return {};
  }
  // The intact secondary is taken whatever its id, even if it is the older commit.
  if (parsed.primary_corrupted) {
    if (parsed.secondary_corrupted) return StorageError::corrupted("Both commit slots are corrupted");
    h.primary_slot = h.secondary_slot();
    std::swap(parsed.primary_corrupted, parsed.secondary_corrupted);
    return {};
  }
  // With both slots intact, the greater id wins: primary 7 and secondary 8 switch to the
  // secondary. Equal ids keep the current primary.
  if (!parsed.secondary_corrupted && h.secondary().transaction_id > h.primary().transaction_id) {
    h.primary_slot = h.secondary_slot();
    std::swap(parsed.primary_corrupted, parsed.secondary_corrupted);
  }
  return {};
}

Result<DatabaseHeader> DatabaseHeader::recover(Parsed parsed, uint64_t file_len) {
  DatabaseHeader& h = parsed.header;
  // Keeps the stored page and region sizes and recomputes only how many regions the file holds.
  auto from_length = [&]() -> Status {
    KQ_TRY_ASSIGN(DatabaseLayout layout,
                    DatabaseLayout::from_file_length(h.page_size, h.region_header_pages,
                                                     h.region_max_data_pages, file_len));
    h.set_layout(layout);
    return {};
  };
  if (h.recovery_required) {
    KQ_TRY(from_length());
  } else {
    // Held in 128 bits because counts that each pass their own bound can still multiply past 64
    // bits with a large page size.
    const unsigned __int128 stored = h.layout().len_wide();
    if (file_len < stored)
      return StorageError::corrupted(str_cat("File truncated below stored layout: file_len=", file_len,
                                             ", layout_len=", u128_to_string(stored)));
    if (file_len > stored) KQ_TRY(from_length());
  }
  // Runs after the layout is settled and may change primary_slot. recovery_required is returned as
  // it was read, so the caller still sees whether recovery is due.
  KQ_TRY(choose_primary_slot(parsed));
  return std::move(parsed.header);
}

void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  const RegionLayout mine{region_max_data_pages, region_header_pages, page_size};
  VEXD_CHECK(layout.full_region_layout == mine,
             str_cat("assertion `left == right` failed\n  left: ", layout.full_region_layout.debug_string(),
                     "\n right: ", mine.debug_string()));
  // Only the page count of the trailing region is stored. Its other two sizes must equal those of
  // the full regions, or layout() would rebuild a different region.
  if (layout.trailing_region) {
    VEXD_CHECK(layout.trailing_region->header_pages == region_header_pages,
               str_cat("assertion `left == right` failed\n  left: ", layout.trailing_region->header_pages,
                       "\n right: ", region_header_pages));
    VEXD_CHECK(layout.trailing_region->page_size == page_size,
               str_cat("assertion `left == right` failed\n  left: ", layout.trailing_region->page_size,
                       "\n right: ", page_size));
  }
  full_regions = layout.num_full_regions;
  trailing_region_data_pages = layout.trailing_region ? layout.trailing_region->num_pages : 0;
}

// Reverses set_layout: full_regions 2 with 10 trailing pages gives two full regions and one of 10
// pages, while 0 trailing pages leaves trailing_region empty.
DatabaseLayout DatabaseHeader::layout() const {
  DatabaseLayout l;
  l.full_region_layout = RegionLayout{region_max_data_pages, region_header_pages, page_size};
  l.num_full_regions = full_regions;
  if (trailing_region_data_pages != 0)
    l.trailing_region = RegionLayout{trailing_region_data_pages, region_header_pages, page_size};
  return l;
}

}  // namespace vexd
