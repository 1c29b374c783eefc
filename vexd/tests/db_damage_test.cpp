// Damaged database files: flipped bytes in the header, the commit slots, the system-table
// pages and the data pages give Corrupted or a working database, never a crash or a hang.
#include <gtest/gtest.h>

#include <random>

#include "vexd/tests/db_damage.h"

namespace vexd {
namespace {

using testing::damage_base;
using testing::exercise_damaged;

TEST(Damage, BaseImagesOpen) {
  const auto& base = damage_base();
  for (const auto* image : {&base.clean, &base.abandoned}) {
    testing::DbFile f;
    f.file->data = *image;
    auto db = f.open_ok();
    auto contents = testing::read_contents(*db);
    ASSERT_TRUE(contents.ok());
    EXPECT_EQ(testing::without_empty_tables(contents.value()), testing::without_empty_tables(base.models.back()));
  }
}

TEST(Damage, FlippedHeaderAndSlotBytes) {
  const auto& base = damage_base();
  for (const auto* image : {&base.clean, &base.abandoned}) {
    for (size_t at = 0; at < DB_HEADER_SIZE; ++at) {
      for (uint8_t flip : {0x01, 0xFE}) {
        std::vector<uint8_t> data = *image;
        data[at] ^= flip;
        exercise_damaged(std::move(data));
      }
    }
  }
}

TEST(Damage, FlippedPageBytes) {
  const auto& base = damage_base();
  std::mt19937 rng(11);
  const size_t page = 4096;
  for (const auto* image : {&base.clean, &base.abandoned}) {
    for (size_t start = page; start < base.used_end && start + page <= image->size(); start += page) {
      if (std::all_of(image->begin() + start, image->begin() + start + page, [](uint8_t c) { return c == 0; })) continue;
      for (int i = 0; i < 12; ++i) {
        std::vector<uint8_t> data = *image;
        // Mostly the page's first bytes (type, counts, offsets, child numbers), else anywhere.
        const size_t at = start + (i < 8 ? rng() % 64 : rng() % page);
        data[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        exercise_damaged(std::move(data));
      }
    }
  }
}

TEST(Damage, TruncatedAndExtendedFiles) {
  const auto& base = damage_base();
  for (const auto* image : {&base.clean, &base.abandoned}) {
    for (size_t len : {size_t{0}, size_t{9}, size_t{320}, size_t{4096}, base.used_end / 2, image->size() - 4096,
                       image->size() + 4096, image->size() + 1}) {
      std::vector<uint8_t> data = *image;
      data.resize(len, 0);
      exercise_damaged(std::move(data));
    }
  }
}

}  // namespace
}  // namespace vexd
