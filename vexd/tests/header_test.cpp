/*
 * Checks the database header's byte image and what opening a file does with it. Most tests start
 * from sample_header, turn it into bytes, alter some of them and parse the result, which yields a
 * header plus a corruption flag for each commit slot. Recovery then picks the primary slot and
 * settles the layout against the file length. The two slots start at byte 64 and take 128 bytes
 * each, the last 16 being a checksum of the 112 before them. A test that edits a slot must
 * therefore redo its checksum, unless damage is what it wants to show.
 */
#include "vexd/tree_store/page_store/header.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vexd {
namespace {

constexpr uint32_t kPs = 4096;

DatabaseHeader sample_header() {
  // 300 data pages at 256 per region give one full region and a trailing one of 44 pages; later
  // tests rely on both numbers.
  DatabaseLayout layout = DatabaseLayout::calculate(uint64_t{300} * kPs, 256, 0, kPs);
  DatabaseHeader h = DatabaseHeader::new_header(layout);
  // The checksum has different values in its high half (5) and low half (9), so swapping the
  // halves or dropping one would show in the byte image.
  h.slots[0].user_root = BtreeHeader{PageNumber(0, 7, 1), (u128{5} << 64) | 9, 42};
  h.slots[0].transaction_id.value = 10;
  h.slots[1].system_root = BtreeHeader{PageNumber(1, 3, 0), 77, 1};
  h.slots[1].transaction_id.value = 9;
  return h;
}

// For images that must parse; tests that expect an error call from_bytes themselves.
DatabaseHeader::Parsed parse(const std::array<uint8_t, DB_HEADER_SIZE>& bytes) {
  auto r = DatabaseHeader::from_bytes(bytes, kPs);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

std::string corrupted_text(const Result<DatabaseHeader::Parsed, OpenError>& r) {
  // The placeholder turns an unexpected success or another kind of error into a readable text
  // mismatch, instead of reading a storage error that isn't there.
  if (r.ok() || r.error().kind() != OpenError::Kind::Storage) return "<not a storage error>";
  return r.error().storage_error()->message();
}

TEST(DatabaseHeader, ByteImage) {
  DatabaseHeader h = sample_header();
  h.primary_slot = 1;
  h.recovery_required = true;
  auto bytes = h.to_bytes(true);
  EXPECT_EQ(std::memcmp(bytes.data(), "vexd\x1A\x0A\xA9\x0D\x0A", 9), 0);
  // The test sets the bit for slot 1 and the bit for recovery (2); the remaining bit was already
  // set by new_header.
  EXPECT_EQ(bytes[9], 1 | 2 | 4);
  uint32_t words[5];
  // The geometry is five 32-bit words from byte 12, so words[2] is byte 20, words[3] byte 24 and
  // words[4] byte 28. ValidationTexts patches the same offsets.
  std::memcpy(words, &bytes[12], 20);
  EXPECT_EQ(words[0], kPs);
  EXPECT_EQ(words[2], 256u);
  EXPECT_EQ(words[3], 1u);
  EXPECT_EQ(words[4], 44u);
  // The slot opens with its version, then a presence byte for the user root (set) and one for the
  // system root (absent here). The user root follows at byte 8: page number first, checksum at 16.
  const uint8_t* slot0 = &bytes[64];
  EXPECT_EQ(slot0[0], 3);
  EXPECT_EQ(slot0[1], 1);
  EXPECT_EQ(slot0[2], 0);
  uint64_t packed;
  std::memcpy(&packed, slot0 + 8, 8);
  EXPECT_EQ(PageNumber::from_le(packed), PageNumber(0, 7, 1));
  EXPECT_EQ(load_u128(slot0 + 16), (u128{5} << 64) | 9);
  // The slot checksum is stored low half first.
  const u128 sum = xxh3_128(slot0, 112);
  uint64_t low, high;
  std::memcpy(&low, slot0 + 112, 8);
  std::memcpy(&high, slot0 + 120, 8);
  EXPECT_EQ(low, static_cast<uint64_t>(sum));
  EXPECT_EQ(high, static_cast<uint64_t>(sum >> 64));
  auto unmagic = h.to_bytes(false);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(unmagic[i], 0);

  auto parsed = parse(bytes);
  EXPECT_EQ(parsed.header.primary_slot, 1);
  EXPECT_TRUE(parsed.header.recovery_required);
  EXPECT_EQ(parsed.header.slots[0].user_root, h.slots[0].user_root);
  EXPECT_FALSE(parsed.header.slots[0].system_root);
  EXPECT_EQ(parsed.header.slots[1].system_root, h.slots[1].system_root);
  // Comparing the whole image again also catches fields that the expectations above don't name.
  EXPECT_EQ(parsed.header.to_bytes(true), bytes);
}

TEST(DatabaseHeader, IgnoredBitsAndBytes) {
  auto bytes = sample_header().to_bytes(true);
  // The upper five flag bits, the two bytes after them and bytes 32 to 63 carry no meaning:
  // filling them must neither fail the parse nor survive into the next write.
  bytes[9] |= 0xF8;
  bytes[10] = bytes[11] = 0xEE;
  for (int i = 32; i < 64; ++i) bytes[i] = 0x5A;
  auto parsed = parse(bytes);
  EXPECT_EQ(parsed.header.to_bytes(true), sample_header().to_bytes(true));
}

TEST(DatabaseHeader, ValidationTexts) {
  auto base = sample_header().to_bytes(true);
  // Patches one word in a fresh copy of the valid image, so a case fails for that word alone. No
  // checksum needs redoing, as these words lie before the slots.
  auto word = [&](size_t at, uint32_t v) {
    auto b = base;
    std::memcpy(&b[at], &v, 4);
    return b;
  };
  auto bad_magic = base;
  bad_magic[3] = 'x';
  // Values sit just past their limits: 0x100001 is 1048577, one above 1048576, and 257 trailing
  // pages is one above the region's 256. In the last case 1048576 full regions are within the
  // limit by themselves, but the 44-page trailing region makes one more.
  struct Case {
    std::array<uint8_t, DB_HEADER_SIZE> bytes;
    const char* text;
  } cases[] = {
      {bad_magic, "Invalid magic number"},
      {word(12, 8192), "Database page size 8192 does not match expected 4096"},
      {word(20, 0), "Invalid region data page count: 0"},
      {word(20, 0x100001), "Invalid region data page count: 1048577"},
      {word(16, 0x100001), "Invalid region header page count: 1048577"},
      {word(28, 257), "Trailing region data pages 257 exceed region max 256"},
      {word(24, 0x100000), "Invalid region count: full_regions=1048576, trailing_data_pages=44"},
  };
  for (const auto& c : cases) EXPECT_EQ(corrupted_text(DatabaseHeader::from_bytes(c.bytes, kPs)), c.text);
  // Both words must be zero to leave no region at all; with full_regions alone at zero, the 44
  // trailing pages would still form one.
  auto none = word(24, 0);
  std::memcpy(&none[28], "\0\0\0\0", 4);
  EXPECT_EQ(corrupted_text(DatabaseHeader::from_bytes(none, kPs)),
            "Invalid region count: full_regions=0, trailing_data_pages=0");
  // With recovery_required the trailing and region-count checks wait for the file length.
  auto recovering = word(24, 0x200000);
  recovering[9] |= 2;
  EXPECT_TRUE(DatabaseHeader::from_bytes(recovering, kPs).ok());
}

std::array<uint8_t, DB_HEADER_SIZE> with_slot_version(DatabaseHeader h, int slot, uint8_t version) {
  // A slot of another version with a valid checksum.
  auto bytes = h.to_bytes(true);
  uint8_t* s = &bytes[64 + 128 * slot];
  s[0] = version;
  // Done after the version is changed, since the checksum covers that byte too; otherwise the slot
  // would count as corrupted and its version would not be reported.
  store_u128(s + 112, xxh3_128(s, 112));
  return bytes;
}

TEST(CommitSlot, Versions) {
  for (uint8_t v : {0, 4}) {
    auto r = DatabaseHeader::from_bytes(with_slot_version(sample_header(), 1, v), kPs);
    EXPECT_EQ(corrupted_text(r), "Expected file format version <= 3, found " + std::to_string(v));
  }
  // Versions 1 and 2 get their own error kind carrying the number, so a caller can tell an old
  // file from a damaged one.
  for (uint8_t v : {1, 2}) {
    auto r = DatabaseHeader::from_bytes(with_slot_version(sample_header(), 0, v), kPs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OpenError::Kind::OldFormat);
    EXPECT_EQ(r.error().version(), v);
  }
}

TEST(CommitSlot, ChecksumIsCheckedBeforeVersion) {
  // A torn write into the slot being replaced leaves a bad checksum and any version byte.
  auto bytes = sample_header().to_bytes(true);
  // The checksum is left stale on purpose: 0x7F must mark slot 1 as corrupted, not fail the open
  // as an unknown version.
  bytes[64 + 128] = 0x7F;
  auto parsed = DatabaseHeader::from_bytes(bytes, kPs);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed.value().secondary_corrupted);
  EXPECT_FALSE(parsed.value().primary_corrupted);
  auto header = DatabaseHeader::recover(std::move(parsed).value(), sample_header().layout().len());
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header.value().primary_slot, 0);
}

TEST(CommitSlot, CorruptedSlotIsWrittenBackUnchanged) {
  auto bytes = sample_header().to_bytes(true);
  bytes[64 + 128 + 40] ^= 0x10;  // one flipped bit in slot 1
  auto parsed = parse(bytes);
  EXPECT_TRUE(parsed.header.slots[1].corrupted);
  auto again = parsed.header.to_bytes(true);
  // Byte 192 is where slot 1 starts (64 + 128). The comparison includes the old checksum:
  // computing a new one over the damaged bytes would make the slot look valid at the next open.
  EXPECT_EQ(std::memcmp(&again[192], &bytes[192], 128), 0);
}

TEST(CommitSlot, PresenceByteTwoReadsAsPresent) {
  auto bytes = sample_header().to_bytes(true);
  bytes[64 + 1] = 2;
  // Without a matching checksum the slot would be kept as corrupted and written back with its 2,
  // rather than normalised to 1 under a new checksum.
  store_u128(&bytes[64 + 112], xxh3_128(&bytes[64], 112));
  auto parsed = parse(bytes);
  ASSERT_TRUE(parsed.header.slots[0].user_root);
  auto written = parsed.header.to_bytes(true);
  EXPECT_EQ(written[64 + 1], 1);
  EXPECT_EQ(load_u128(&written[64 + 112]), xxh3_128(&written[64], 112));
}

struct SlotChoice {
  bool two_phase;
  bool primary_bad;
  bool secondary_bad;
  uint64_t primary_id;
  uint64_t secondary_id;
  int expected;  // chosen slot relative to the stored primary 0, or -1 with `error`
  const char* error;
};

TEST(DatabaseHeader, ChoosePrimarySlot) {
  // With two-phase commit an intact primary stays even if the other slot has a higher id (5
  // against 9), and a corrupted one is an error. Without it, the secondary takes over when the
  // primary is corrupted, even with the lower id 4, or when it is intact and newer. Equal ids keep
  // the primary.
  const SlotChoice cases[] = {
      {true, false, false, 5, 9, 0, nullptr},
      {true, false, true, 5, 9, 0, nullptr},
      {true, true, false, 5, 9, -1, "Primary is corrupted despite 2-phase commit"},
      {false, true, false, 5, 4, 1, nullptr},
      {false, true, true, 5, 4, -1, "Both commit slots are corrupted"},
      {false, false, false, 5, 9, 1, nullptr},
      {false, false, false, 5, 5, 0, nullptr},
      {false, false, true, 5, 9, 0, nullptr},
  };
  for (const auto& c : cases) {
    DatabaseHeader::Parsed p;
    p.header = sample_header();
    p.header.two_phase_commit = c.two_phase;
    p.header.slots[0].transaction_id.value = c.primary_id;
    p.header.slots[1].transaction_id.value = c.secondary_id;
    // The flags are set directly, so no bytes need damaging; the choice is made from them, the ids
    // and the commit mode, and lands in p.header.primary_slot.
    p.primary_corrupted = c.primary_bad;
    p.secondary_corrupted = c.secondary_bad;
    Status s = choose_primary_slot(p);
    if (c.expected < 0) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
    } else {
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(p.header.primary_slot, c.expected);
    }
  }
}

TEST(DatabaseHeader, RecoverSettlesLayout) {
  DatabaseHeader h = sample_header();  // 1 full region of 256 pages, trailing 44
  const uint64_t len = h.layout().len();
  const uint64_t region = 256ull * kPs;
  // Takes the header by value, so one recovery can't change the header the next one starts from.
  auto recover = [&](DatabaseHeader header, uint64_t file_len) {
    DatabaseHeader::Parsed p;
    p.header = std::move(header);
    return DatabaseHeader::recover(std::move(p), file_len);
  };
  EXPECT_FALSE(h.needs_repair(len));
  EXPECT_TRUE(h.needs_repair(len + kPs));
  auto shorter = recover(h, len - kPs);
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error().message(), "File truncated below stored layout: file_len=" +
                                           std::to_string(len - kPs) +
                                           ", layout_len=" + std::to_string(len));
  auto longer = recover(h, len + kPs);
  ASSERT_TRUE(longer.ok());
  // The extra page joins the trailing region, 44 becoming 45; a longer file is adopted, while a
  // shorter one is refused.
  EXPECT_EQ(longer.value().trailing_region_data_pages, 45u);

  // recovery_required with one more whole full region than stored, and stored geometry words
  // out of range: the layout is taken from the file length.
  DatabaseHeader r = h;
  r.recovery_required = true;
  r.full_regions = 0x300000;
  r.trailing_region_data_pages = 999;
  // The recovery flag alone calls for repair, even at a file length that matched before.
  EXPECT_TRUE(r.needs_repair(len));
  // One page for the database header, then two regions of 256 pages: 513 pages with nothing left
  // over, so the layout must have no trailing region rather than an empty one.
  const uint64_t two_full = kPs + 2 * region;
  auto recovered = recover(r, two_full);
  ASSERT_TRUE(recovered.ok());
  EXPECT_EQ(recovered.value().full_regions, 2u);
  EXPECT_EQ(recovered.value().trailing_region_data_pages, 0u);
  EXPECT_FALSE(recovered.value().layout().trailing_region);
}

TEST(DatabaseHeader, HugeStoredLayoutIsTruncationNotOverflow) {
  // The largest geometry a header can hold at 2 GiB pages: its length does not fit in 64 bits.
  DatabaseHeader h;
  // Each region has 2^20 header and 2^20 data pages of 2^31 bytes, or 2^52 bytes, and 2^20 regions
  // make 2^72. Wrapped to 64 bits that would look small enough to fit the file.
  h.page_size = 0x80000000u;
  h.region_header_pages = 0x100000;
  h.region_max_data_pages = 0x100000;
  h.full_regions = 0x100000;
  DatabaseHeader::Parsed p;
  p.header = h;
  auto r = DatabaseHeader::recover(std::move(p), UINT64_MAX);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("File truncated below stored layout: file_len=18446744073709551615, "
                                      "layout_len=",
                                      0),
            0u);
}

TEST(DatabaseHeaderDeathTest, SetLayoutGeometryMismatch) {
  DatabaseHeader h = sample_header();
  auto other = DatabaseLayout::calculate(kPs, 128, 0, kPs);
  // Regions of 128 pages can't replace the stored 256, so set_layout must end the process. The
  // text is a regular expression matched against stderr, hence the escaped brace.
  EXPECT_DEATH(h.set_layout(other), "RegionLayout \\{ num_pages: 128");
}

TEST(TransactionId, DebugForm) { EXPECT_EQ(TransactionId{7}.debug_string(), "TransactionId(7)"); }

}  // namespace
}  // namespace vexd
