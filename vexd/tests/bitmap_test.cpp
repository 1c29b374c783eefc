/*
 * Tests the hierarchical bitmap's shape and search, its stored bytes, the refusal of damaged
 * records, and agreement with a plain std::vector<bool>. Elements start out set and a search
 * returns the lowest clear one; the last level holds the elements, and each bit of a level above
 * sums up one 64-bit word of the level below. Reading and validating are separate steps:
 * from_bytes() rejects bytes that cannot be laid out as levels, while validate() checks the bits
 * and the height against a capacity. The last case pins the assertion messages for misuse.
 */
#include "vexd/tree_store/page_store/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace vexd {
namespace {

// The memcpy lets the offset be unaligned; at + 4 must not pass the end of the record.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

TEST(HierarchicalBitmap, EmptyBitmapFindsNothing) {
  auto b = HierarchicalBitmap::make(0, 1 << 20);
  EXPECT_EQ(b.get_height(), 4u);
  for (uint32_t i = 0; i < b.get_height(); ++i) {
    EXPECT_EQ(b.get_level(i).len, 0u);
    EXPECT_TRUE(b.get_level(i).words.empty());
  }
  EXPECT_FALSE(b.find_first_unset());
}

TEST(HierarchicalBitmap, ShapeAndSearch) {
  auto b = HierarchicalBitmap::make(1000, 1 << 20);
  ASSERT_EQ(b.get_height(), 4u);
  // Each length is the one below it divided by 64 and rounded up: 1000 gives 16, then 1, then 1.
  // The height follows the capacity instead: 64^3 = 262144 is less than 2^20, so a fourth level is
  // needed.
  const uint32_t lens[] = {1, 1, 16, 1000};
  const size_t words[] = {1, 1, 1, 16};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b.get_level(i).len, lens[i]);
    EXPECT_EQ(b.get_level(i).words.size(), words[i]);
  }
  EXPECT_FALSE(b.find_first_unset());
  b.clear(999);
  EXPECT_EQ(b.find_first_unset(), 999u);
  b.set(999);
  EXPECT_FALSE(b.find_first_unset());
  // Filling the last gap must carry up to the top, and the unused tail bits of a word count as
  // set, so whole words compare equal to all ones.
  for (uint32_t i = 0; i < 3; ++i)
    for (uint64_t w : b.get_level(i).words) EXPECT_EQ(w, ~uint64_t{0});
  b.clear(700);
  b.clear(5);
  EXPECT_EQ(b.find_first_unset(), 5u);
  EXPECT_TRUE(b.validate(1 << 20).ok());

  EXPECT_EQ(HierarchicalBitmap::make(64, 64).get_height(), 1u);
  auto two = HierarchicalBitmap::make(65, 65);
  ASSERT_EQ(two.get_height(), 2u);
  EXPECT_EQ(two.get_level(0).len, 2u);
  auto hundred = HierarchicalBitmap::make(100, 100);
  EXPECT_EQ(hundred.get_level(0).len, 2u);
  EXPECT_EQ(hundred.get_level(1).len, 100u);
}

TEST(HierarchicalBitmap, ResizeKeepsCutBitsAndSetsNewOnes) {
  auto b = HierarchicalBitmap::make(10, 1000);
  for (uint32_t i = 0; i < 10; ++i) b.clear(i);
  b.resize(100);
  for (uint32_t i = 10; i < 100; ++i) EXPECT_TRUE(b.get(i));
  // Bit 50 lies in the first leaf word, which survives the shrink to 10; growing again must set it
  // afresh instead of bringing the old clear bit back.
  b.clear(50);
  b.resize(10);
  EXPECT_EQ(b.len(), 10u);
  EXPECT_EQ(b.get_level(b.get_height() - 1).words.size(), 2u);  // never shortened
  b.resize(100);
  EXPECT_TRUE(b.get(50));
  EXPECT_EQ(b.find_first_unset(), 0u);
}

TEST(HierarchicalBitmap, StoredForm) {
  auto b = HierarchicalBitmap::make(1000, 1 << 20);
  b.clear(3);
  auto bytes = b.to_bytes();
  ASSERT_EQ(bytes.size(), 188u);
  EXPECT_EQ(u32_at(bytes, 0), 4u);
  // The four level ends follow the height, so level data starts at byte 20. A level is a 4-byte
  // length and its words: 20 + 4 + 8 = 32 for the first, and 56 + 4 + 16 * 8 = 188 for the last.
  EXPECT_EQ(u32_at(bytes, 4), 32u);
  EXPECT_EQ(u32_at(bytes, 8), 44u);
  EXPECT_EQ(u32_at(bytes, 12), 56u);
  EXPECT_EQ(u32_at(bytes, 16), 188u);
  auto back = HierarchicalBitmap::from_bytes(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().to_bytes(), bytes);
  EXPECT_EQ(back.value().find_first_unset(), 3u);

  // Surplus words of a shrunk level are not stored.
  auto shrunk = HierarchicalBitmap::make(1000, 1 << 20);
  shrunk.resize(100);
  auto small = shrunk.to_bytes();
  auto again = HierarchicalBitmap::from_bytes(small);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().len(), 100u);
  EXPECT_EQ(again.value().get_level(3).words.size(), 2u);
  EXPECT_TRUE(again.value().validate(1 << 20).ok());
}

TEST(HierarchicalBitmap, DamagedRecordsAreRefused) {
  auto good = HierarchicalBitmap::make(1000, 1 << 20).to_bytes();
  auto with = [&](size_t at, uint32_t v) {
    auto b = good;
    std::memcpy(&b[at], &v, 4);
    return b;
  };
  // Offsets refer to the layout checked in StoredForm: 0 is the height, 4 to 19 the level ends,
  // and 44 the length field of the third level.
  const std::vector<std::vector<uint8_t>> bad_records = {
      {},
      {1, 0},
      with(0, 0),
      with(0, 1000000),                   // level table beyond the record
      with(4, 2),                         // end before start
      with(16, 189),                      // end beyond the record
      with(8, 43),                        // not a whole number of words
      std::vector<uint8_t>(good.begin(), good.begin() + 100),
      with(44, 1001),                     // a length of 16 words over a level of one word
  };
  for (const auto& r : bad_records) EXPECT_FALSE(HierarchicalBitmap::from_bytes(r).ok());

  // Well-formed records that break an invariant: the reader restores them, validation refuses.
  auto clear_summary = with(56 + 4, 0);     // leaf word 0 cleared, summary still says full
  auto tail = good;
  tail[188 - 1] = 0;                         // clear bits beyond the length
  for (const auto& r : {clear_summary, tail}) {
    auto parsed = HierarchicalBitmap::from_bytes(r);
    ASSERT_TRUE(parsed.ok());
    EXPECT_FALSE(parsed.value().validate(1 << 20).ok());
  }
  EXPECT_FALSE(HierarchicalBitmap::from_bytes(good).value().validate(64).ok());  // wrong height
}

TEST(HierarchicalBitmap, MatchesPlainBitModel) {
  std::mt19937 rng(7);
  // These capacities need one, two and three levels, since 64 * 64 = 4096 is less than 5000.
  for (uint32_t capacity : {64u, 200u, 5000u}) {
    uint32_t len = capacity / 2;
    auto b = HierarchicalBitmap::make(len, capacity);
    std::vector<bool> model(len, true);
    for (int step = 0; step < 4000; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op == 0) {
        uint32_t n = rng() % (capacity + 1);
        // Shrinking requires the cut elements to be set.
        for (uint32_t i = n; i < len; ++i)
          if (!model[i]) {
            b.set(i);
            model[i] = true;
          }
        b.resize(n);
        model.resize(n, true);
        len = n;
      } else if (len > 0 && op < 5) {
        uint32_t i = rng() % len;
        b.clear(i);
        model[i] = false;
      } else if (len > 0) {
        uint32_t i = rng() % len;
        b.set(i);
        model[i] = true;
      }
      std::optional<uint32_t> expected;
      for (uint32_t i = 0; i < len; ++i)
        if (!model[i]) {
          expected = i;
          break;
        }
      ASSERT_EQ(b.find_first_unset(), expected);
      ASSERT_EQ(b.len(), len);
    }
    for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(b.get(i), model[i]);
  }
}

TEST(HierarchicalBitmapDeathTest, OutOfRange) {
  // Capacity 100 gives two levels. Resizing to 5000 would need 79 bits in the top level, more than
  // its single word holds.
  auto b = HierarchicalBitmap::make(10, 100);
  EXPECT_DEATH(b.set(10), "assertion failed: bit < self.len");
  EXPECT_DEATH(b.clear(10), "10 must be less than 10");
  EXPECT_DEATH(b.get_level(5), "assertion failed: i < self.get_height\\(\\)");
  EXPECT_DEATH(b.resize(5000), "assertion failed: self.get_level\\(0\\).len\\(\\) <= 64");
}

}  // namespace
}  // namespace vexd
