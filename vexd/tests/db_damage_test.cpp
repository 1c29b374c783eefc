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

// A damaged file can hold the step counter as a value of another size: the exercise reads it
// as no step (never past the value) and goes on from there.
TEST(Damage, StepCounterOfAnotherSizeIsNoStep) {
  for (size_t size : {size_t{0}, size_t{5}, size_t{7}, size_t{9}}) {
    SCOPED_TRACE(size);
    testing::DbFile f;
    {
      auto db = f.open_ok();
      auto txn = db->begin_write().value();
      ASSERT_TRUE(txn->open_table_meta().value().insert(testing::bytes_of("n"), testing::Bytes(size, 0xFF)).ok());
      ASSERT_TRUE(txn->commit().ok());
      auto contents = testing::read_contents(*db);
      ASSERT_TRUE(contents.ok());
      EXPECT_EQ(testing::committed_step(contents.value()), 0u);
    }
    exercise_damaged(f.file->data);
  }
}

// A crafted commit slot with an intact checksum and a transaction id near the top of the
// range: the ids issued after it would wrap, so the open refuses it. An id well below the
// bound opens, and later commits go on counting up from it.
TEST(Damage, TransactionIdsNearTheTopAreRefused) {
  const auto& base = damage_base();
  const uint64_t top = uint64_t{1} << 63;
  const struct {
    bool primary;
    uint64_t id;
    bool opens;
  } cases[] = {
      {true, top, false}, {true, UINT64_MAX, false}, {false, UINT64_MAX, false}, {true, top >> 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    testing::DbFile f;
    f.file->data = base.clean;
    const size_t primary = f.file->data[9] & 1;
    uint8_t* slot = &f.file->data[64 + 128 * (c.primary ? primary : primary ^ 1)];
    store_u64(slot + 104, c.id);
    store_u128(slot + 112, xxh3_128(slot, 112));
    const std::vector<uint8_t> crafted = f.file->data;
    auto db = f.open();
    if (!c.opens) {
      ASSERT_FALSE(db.ok());
      ASSERT_TRUE(db.error().storage_error().has_value());
      EXPECT_EQ(db.error().storage_error()->to_string(),
                "DB corrupted: Invalid transaction id in commit slot: " + std::to_string(c.id));
      EXPECT_EQ(f.file->data, crafted) << "a refused file is left as it was";
      continue;
    }
    ASSERT_TRUE(db.ok());
    auto contents = testing::read_contents(*db.value());
    ASSERT_TRUE(contents.ok());
    const uint64_t n = testing::committed_step(contents.value());
    ASSERT_TRUE(testing::run_workload_step(*db.value(), n + 1, contents.value()).ok());
    auto latest = db.value()->page_manager()->get_last_committed_transaction_id();
    ASSERT_TRUE(latest.ok());
    EXPECT_GT(latest.value().value, c.id);
    db.value().reset();
    EXPECT_TRUE(f.open().ok());
  }
}

}  // namespace
}  // namespace vexd
