/*
 * Checks how page numbers pack into 64 bits and how a database file's length turns into regions
 * and back. PageNumber is tested on its bit fields and byte offsets. DatabaseLayout is built in
 * two ways, from a wanted number of data bytes and from the length of an existing file, and both
 * must agree on the resulting length. Lengths that no layout can have come back as Corrupted
 * errors, while broken preconditions abort the process, so those run as death tests.
 */
#include "vexd/tree_store/page_store/layout.h"

#include <gtest/gtest.h>

namespace vexd {
namespace {

constexpr uint32_t kPs = 4096;
// 2^20 pages, which at 4096 bytes a page makes a region of 4 GiB.
constexpr uint32_t kFull = 0x100000;

TEST(PageNumber, PackUnpackAndText) {
  PageNumber p(3, 5, 2);
  uint64_t packed = p.to_le();
  // Index 5 sets bits 0 and 2, region 3 starts at bit 20 and sets bits 20 and 21, and the order
  // starts at bit 59, so order 2 sets bit 60.
  EXPECT_EQ(packed, (1ull << 0) | (1ull << 2) | (1ull << 20) | (1ull << 21) | (1ull << 60));
  EXPECT_EQ(PageNumber::from_le(packed), p);
  EXPECT_EQ(p.to_string(), "r3.5/2");
  // Index bits beyond the range of the order are dropped on unpacking.
  uint64_t wide_index = (2ull << 59) | 0xFFFFF;
  // A region of 2^20 pages holds only 2^18 blocks of order 2, so 18 index bits are kept.
  EXPECT_EQ(PageNumber::from_le(wide_index).page_index, 0x3FFFFu);
  // Packing masks region and index to 20 bits.
  EXPECT_EQ(PageNumber::from_le(PageNumber(0x100001, 0x100002, 0).to_le()), PageNumber(1, 2, 0));
}

TEST(PageNumber, FileOffset) {
  PageNumber p(1, 3, 1);
  // page size + region * region bytes + header bytes + index * (page size << order)
  EXPECT_EQ(p.address_range_start(4096, 1000 * 4096, 2 * 4096), 4096u + 1000u * 4096 + 8192 + 3 * 8192);
  EXPECT_EQ(p.byte_length(4096), 8192u);
}

TEST(DatabaseLayout, CalculateAtRegionCapacity) {
  auto exact = DatabaseLayout::calculate(uint64_t{256} * kPs, 256, 0, kPs);
  // Data that exactly fills a region still counts as a trailing region; only the next byte turns
  // the first region into a full one and starts another.
  EXPECT_EQ(exact.num_full_regions, 0u);
  ASSERT_TRUE(exact.trailing_region);
  EXPECT_EQ(exact.trailing_region->num_pages, 256u);
  auto plus_one = DatabaseLayout::calculate(uint64_t{256} * kPs + 1, 256, 0, kPs);
  EXPECT_EQ(plus_one.num_full_regions, 1u);
  ASSERT_TRUE(plus_one.trailing_region);
  EXPECT_EQ(plus_one.trailing_region->num_pages, 1u);
  EXPECT_EQ(plus_one.num_regions(), 2u);
  // One page for the database header, the full region, and one page for the single byte left over,
  // since a remainder is rounded up to whole pages.
  EXPECT_EQ(plus_one.len(), kPs + 256ull * kPs + kPs);
  EXPECT_EQ(plus_one.region_start(1), kPs + 256ull * kPs);
}

TEST(DatabaseLayout, FullTrailingRegionReadsBackAsFullRegion) {
  // A remainder within the last page of a region gives a trailing region as large as a full one.
  auto layout = DatabaseLayout::calculate(uint64_t{256} * kPs * 2 - 1, 256, 0, kPs);
  EXPECT_EQ(layout.num_full_regions, 1u);
  ASSERT_TRUE(layout.trailing_region);
  EXPECT_EQ(layout.trailing_region->num_pages, 256u);
  auto back = DatabaseLayout::from_file_length(kPs, 0, 256, layout.len());
  ASSERT_TRUE(back.ok());
  // The length alone cannot tell a full-sized trailing region from a full region, so reading it
  // back gives two full ones. The two layouts differ as values although they describe the same
  // bytes.
  EXPECT_EQ(back.value().num_full_regions, 2u);
  EXPECT_FALSE(back.value().trailing_region);
  EXPECT_EQ(back.value().len(), layout.len());
}

// The two region counts are compared only for accepted lengths.
struct LengthCase {
  uint32_t header_pages;
  uint32_t data_pages;
  uint64_t file_len;
  const char* error;  // nullptr: accepted
  uint32_t full;
  uint32_t trailing;  // 0: none
};

TEST(DatabaseLayout, FromFileLength) {
  const uint64_t rb = uint64_t{kPs} * kFull;
  // The database header page plus 2^20 regions of 2^32 bytes, 4503599627374592 in all; one byte
  // more needs another region.
  const uint64_t max_len = kPs + 0x100000ull * rb;
  // With two header pages a region takes 258 pages. Two pages left over would hold a header and no
  // data, so they are refused, while three give a trailing region of one data page.
  const LengthCase cases[] = {
      {0, kFull, 8192, nullptr, 0, 1},
      {0, kFull, 8191, "File truncated below the minimum layout: file_len=8191", 0, 0},
      {0, kFull, max_len, nullptr, 0x100000, 0},
      {0, kFull, max_len + 1,
       "File length requires more regions than are addressable: file_len=4503599627374593", 0, 0},
      {0, 256, kPs + 3ull * 256 * kPs, nullptr, 3, 0},
      {0, 256, kPs + 3ull * 256 * kPs + 100,
       "File length does not correspond to a valid region layout: file_len=3149924", 0, 0},
      {2, 256, kPs + 258ull * kPs + 2 * kPs, "File length does not correspond to a valid region "
                                             "layout: file_len=1069056", 0, 0},
      {2, 256, kPs + 258ull * kPs + 3 * kPs, nullptr, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_len);
    auto r = DatabaseLayout::from_file_length(kPs, c.header_pages, c.data_pages, c.file_len);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r.value().num_full_regions, c.full);
    EXPECT_EQ(r.value().trailing_region ? r.value().trailing_region->num_pages : 0u, c.trailing);
    // An accepted layout must account for every byte of the file.
    EXPECT_EQ(r.value().len(), c.file_len);
  }
}

TEST(DatabaseLayout, FromFileLengthNeverOverflows) {
  // Geometry words at their limits with the largest page size: 128-bit arithmetic.
  auto r = DatabaseLayout::from_file_length(0x80000000u, 0x100000, 0x100000, UINT64_MAX);
  // A region here spans 2^21 pages of 2^31 bytes, so 2^20 regions come to 2^72 bytes, which a
  // 64-bit product would wrap to zero.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "File length does not correspond to a valid region layout: "
            "file_len=18446744073709551615");
  auto wide = DatabaseLayout::from_file_length(0x80000000u, 0, 1, UINT64_MAX);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().kind(), StorageError::Kind::Corrupted);
  // Zero pages per region would make the region size zero, so it has to be refused before anything
  // is divided by it.
  EXPECT_FALSE(DatabaseLayout::from_file_length(4096, 0, 0, 1 << 20).ok());
}

TEST(RegionLayout, DebugForm) {
  EXPECT_EQ(RegionLayout::make(7, 1, 4096).debug_string(),
            "RegionLayout { num_pages: 7, header_pages: 1, page_size: 4096 }");
}

TEST(RegionLayoutDeathTest, ZeroDataPages) {
  EXPECT_DEATH(RegionLayout::make(0, 0, 4096), "assertion failed: num_pages > 0");
  // One page of data gives a single trailing region, so index 1 is the first one out of range.
  auto layout = DatabaseLayout::calculate(4096, 16, 0, kPs);
  EXPECT_DEATH(layout.region_layout(1), "assertion failed: region < self.num_regions\\(\\)");
}

}  // namespace
}  // namespace vexd
