// The database header: magic, flags, region geometry and the two commit slots
// (DB_HEADER_SIZE bytes at the start of the file). All integers are little-endian.
//
// Header (320 bytes at file offset 0; the rest of the first page is never written):
//   0    9  magic "vexd" 1A 0A A9 0D 0A (written last when a file is created)
//   9    1  flags: bit 0 primary slot, bit 1 recovery_required, bit 2 two_phase_commit;
//           other bits written 0, ignored when read
//   10   2  0
//   12   4  page_size                  (must equal the page size the open expects)
//   16   4  region_header_pages        (at most 2^20)
//   20   4  region_max_data_pages      (1 .. 2^20)
//   24   4  full_regions               } unless recovery_required: trailing <= max data
//   28   4  trailing_region_data_pages } pages, 1 .. 2^20 regions; 0 = no trailing region
//   32  32  0
//   64 128  commit slot 0
//   192 128 commit slot 1
// The layout these words describe must match the file length; a longer file (growth cut
// short) is repaired from the length, a shorter one is Corrupted.
//
// Commit slot (128 bytes):
//   0    1  version: 3 (1 and 2 are OldFormat, others Corrupted)
//   1    1  user root present (nonzero)
//   2    1  system root present (nonzero)
//   3    5  0
//   8   32  user root BtreeHeader: packed root page (8), checksum (16), entry count (8)
//   40  32  system root BtreeHeader, the same form
//   72  32  0
//   104  8  transaction id (below 2^63 in an intact slot)
//   112 16  XXH3-128 of bytes 0..111, low half first
// The checksum is tested before anything else: a slot that fails it is kept raw and marked
// corrupted (a torn write of the slot being replaced); choose_primary_slot decides whether
// the other slot serves. Root page numbers are not trusted here: PageManager::check_page
// refuses any page outside the layout when it is read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vexd/result.h"
#include "vexd/tree_store/page_store/layout.h"
#include "vexd/tree_store/page_store/xxh3.h"

namespace vexd {

inline constexpr size_t DB_HEADER_SIZE = 320;
inline constexpr std::array<uint8_t, 9> DB_MAGIC = {'v', 'e', 'x', 'd', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
inline constexpr uint8_t FILE_FORMAT_VERSION = 3;
inline constexpr size_t COMMIT_SLOT_SIZE = 128;

// Transaction ids read from a file lie below this bound: the ids issued after them and the
// bounds one past them then never wrap in any run.
inline constexpr uint64_t TRANSACTION_ID_LIMIT = uint64_t{1} << 63;

// Issued by the transaction layer; a later commit has a greater id.
struct TransactionId {
  uint64_t value = 0;
  std::string debug_string() const;  // TransactionId(n)
  friend auto operator<=>(const TransactionId&, const TransactionId&) = default;
};

// The root record of one tree; 32 bytes when stored.
struct BtreeHeader {
  static constexpr size_t SERIALIZED_SIZE = 32;
  PageNumber root;
  u128 checksum = 0;
  uint64_t length = 0;

  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  static BtreeHeader from_bytes(std::span<const uint8_t, SERIALIZED_SIZE> bytes);
  friend bool operator==(const BtreeHeader&, const BtreeHeader&) = default;
};

struct CommitSlot {
  uint8_t version = FILE_FORMAT_VERSION;
  std::optional<BtreeHeader> user_root;
  std::optional<BtreeHeader> system_root;
  TransactionId transaction_id;
  bool corrupted = false;  // its checksum did not match when read
  std::array<uint8_t, COMMIT_SLOT_SIZE> raw{};  // the slot as read; written back while corrupted

  // A corrupted slot is written back byte for byte.
  std::array<uint8_t, COMMIT_SLOT_SIZE> to_bytes() const;
  // The checksum is checked first: a slot that fails it is returned marked corrupted,
  // whatever its version byte. Intact slots of version 1 or 2 are OldFormat; other versions
  // except 3 are Corrupted, and so is an intact slot whose transaction id is not below
  // TRANSACTION_ID_LIMIT.
  static Result<CommitSlot, OpenError> from_bytes(std::span<const uint8_t, COMMIT_SLOT_SIZE> bytes);
};

struct DatabaseHeader {
  std::array<CommitSlot, 2> slots;
  uint8_t primary_slot = 0;
  uint32_t page_size = 0;
  uint32_t region_header_pages = 0;
  uint32_t region_max_data_pages = 0;
  uint32_t full_regions = 0;
  uint32_t trailing_region_data_pages = 0;  // 0: no trailing region
  bool recovery_required = false;
  bool two_phase_commit = false;

  struct Parsed;

  // The header of a new file: both slots empty, primary 0, two-phase commit set.
  static DatabaseHeader new_header(const DatabaseLayout& layout);
  std::array<uint8_t, DB_HEADER_SIZE> to_bytes(bool with_magic) const;
  static Result<Parsed, OpenError> from_bytes(std::span<const uint8_t> bytes, uint32_t expected_page_size);

  bool needs_repair(uint64_t file_len) const;
  // Settles the layout against the file length and chooses the primary slot.
  static Result<DatabaseHeader> recover(Parsed parsed, uint64_t file_len);

  void set_layout(const DatabaseLayout& layout);
  DatabaseLayout layout() const;

  uint8_t secondary_slot() const { return primary_slot ^ 1; }
  CommitSlot& primary() { return slots[primary_slot]; }
  const CommitSlot& primary() const { return slots[primary_slot]; }
  CommitSlot& secondary() { return slots[secondary_slot()]; }
  const CommitSlot& secondary() const { return slots[secondary_slot()]; }
};

struct DatabaseHeader::Parsed {
  DatabaseHeader header;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;
};

Status choose_primary_slot(DatabaseHeader::Parsed& parsed);

}  // namespace vexd
