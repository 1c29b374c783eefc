#include "vexd/tree_store/page_store/lru_cache.h"

#include <gtest/gtest.h>

namespace vexd {
namespace {

TEST(LruCache, SecondChance) {
  LruCache<int> c;
  c.insert(1, 10, 1);
  c.insert(2, 20, 1);
  c.insert(3, 30, 1);
  ASSERT_NE(c.get(1), nullptr);
  EXPECT_EQ(c.pop_lowest_priority()->key, 2u);
  EXPECT_EQ(c.pop_lowest_priority()->key, 3u);
  EXPECT_EQ(c.pop_lowest_priority()->key, 1u);
  EXPECT_FALSE(c.pop_lowest_priority());
}

TEST(LruCache, AllFlaggedEvictsOldest) {
  LruCache<int> c;
  for (uint64_t k = 1; k <= 3; ++k) c.insert(k, 0, 1);
  for (uint64_t k = 1; k <= 3; ++k) c.get(k);
  EXPECT_EQ(c.pop_lowest_priority()->key, 1u);
  EXPECT_EQ(c.pop_lowest_priority()->key, 2u);
}

TEST(LruCache, InsertExistingKeepsPlace) {
  LruCache<int> c;
  c.insert(1, 10, 1);
  c.insert(2, 20, 1);
  c.get(1);
  auto old = c.insert(1, 11, 5);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->value, 10);
  EXPECT_EQ(old->len, 1u);
  auto first = c.pop_lowest_priority();  // flag cleared by the insert
  EXPECT_EQ(first->key, 1u);
  EXPECT_EQ(first->value, 11);
  EXPECT_EQ(first->len, 5u);
}

TEST(LruCache, RemoveTrimsStaleKeys) {
  LruCache<int> c;
  for (uint64_t k = 1; k <= 4; ++k) c.insert(k, 0, 1);
  c.remove(1);
  c.remove(2);
  EXPECT_EQ(c.queue_len(), 4u);
  c.remove(3);
  EXPECT_EQ(c.queue_len(), 2u);  // stale 1 and 2 dropped; stale 3 and live 4 remain
  EXPECT_EQ(c.pop_lowest_priority()->key, 4u);
  c.insert(5, 0, 1);
  c.remove(5);
  EXPECT_FALSE(c.remove(5));
  EXPECT_FALSE(c.pop_lowest_priority());
  EXPECT_EQ(c.queue_len(), 0u);
}

}  // namespace
}  // namespace vexd
