#include "vexd/tree_store/page_store/lru_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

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

// A hit's accessed flag shares a word with the entry's length: no length bit may be lost or
// gained as the flag is set by hits and cleared by second chances, replacements and removals.
TEST(LruCache, LengthsSurviveTheAccessedFlag) {
  const uint64_t lengths[] = {0, 1, 4096, uint64_t{4096} << 20, (uint64_t{1} << 62) | 5, (uint64_t{1} << 63) - 1};
  for (uint64_t len : lengths) {
    SCOPED_TRACE(len);
    LruCache<int> c;
    c.insert(1, 10, len);
    c.insert(2, 20, 3);
    ASSERT_NE(c.find(1), nullptr);  // flagged
    EXPECT_EQ(c.find(1)->len(), len);
    EXPECT_EQ(c.peek(1)->len(), len);
    EXPECT_EQ(*c.len_of(1), len);
    ASSERT_NE(c.get_mut(2), nullptr);  // both flagged: the first goes to the back, then is taken
    auto first = c.pop_lowest_priority();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->key, 1u);
    EXPECT_EQ(first->len, len);
    c.insert(1, 11, len);
    c.get(1);
    auto replaced = c.insert(1, 12, len ^ 1);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->len, len);
    EXPECT_EQ(*c.len_of(1), len ^ 1);
    c.get(1);
    auto removed = c.remove(1);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->len, len ^ 1);
    c.get(2);
    uint64_t seen = 0;
    c.for_each([&](uint64_t, int&, uint64_t l) { seen += l; });
    EXPECT_EQ(seen, 3u);
  }
}

// The open-addressing table against a map: inserts, replacements, removals (whose backward
// shifts must keep every probe run whole), evictions and growth, on keys shaped like page
// offsets of one stripe.
TEST(LruCache, TableMatchesMap) {
  std::mt19937_64 rng(7);
  LruCache<int> c;
  std::map<uint64_t, std::pair<int, uint64_t>> model;
  for (int step = 0; step < 20000; ++step) {
    const uint64_t key = 4096 * (131 * (rng() % 300) + 5);
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      const int v = static_cast<int>(rng());
      auto old = c.insert(key, v, key / 4096);
      auto it = model.find(key);
      ASSERT_EQ(old.has_value(), it != model.end());
      if (old) {
        EXPECT_EQ(old->value, it->second.first);
      }
      model[key] = {v, key / 4096};
    } else if (op < 8) {
      auto removed = c.remove(key);
      ASSERT_EQ(removed.has_value(), model.count(key) == 1);
      if (removed) {
        EXPECT_EQ(removed->value, model[key].first);
      }
      model.erase(key);
    } else if (op < 9) {
      auto victim = c.pop_lowest_priority();
      ASSERT_EQ(victim.has_value(), !model.empty());
      if (victim) {
        ASSERT_EQ(model.at(victim->key).first, victim->value);
        model.erase(victim->key);
      }
    } else {
      const int* v = c.get(key);
      ASSERT_EQ(v != nullptr, model.count(key) == 1);
      if (v) {
        EXPECT_EQ(*v, model[key].first);
      }
    }
    ASSERT_EQ(c.size(), model.size());
  }
  for (const auto& [key, entry] : model) {
    auto len = c.len_of(key);
    ASSERT_TRUE(len.has_value());
    EXPECT_EQ(*len, entry.second);
  }
  size_t seen = 0;
  c.for_each([&](uint64_t key, int& v, uint64_t) {
    EXPECT_EQ(model.at(key).first, v);
    ++seen;
  });
  EXPECT_EQ(seen, model.size());
  const uint64_t bytes = c.remove_if([](uint64_t key) { return key % 2 == 0; });
  uint64_t expect = 0;
  for (const auto& [key, entry] : model)
    if (key % 2 == 0) expect += entry.second;
  EXPECT_EQ(bytes, expect);
}

// A drain hands every live entry over once, with its length and value (which it may take),
// and leaves the cache empty, whether the table kept its first size or grew.
TEST(LruCache, DrainHandsOverEachEntryOnce) {
  for (uint64_t held : {0u, 1u, 8u, 9u, 40u}) {
    SCOPED_TRACE(held);
    LruCache<std::shared_ptr<int>> c;
    std::map<uint64_t, uint64_t> expect;  // key -> length
    for (uint64_t k = 0; k < held; ++k) {
      c.insert(k * 4096, std::make_shared<int>(static_cast<int>(k)), 4096 + k);
      expect[k * 4096] = 4096 + k;
    }
    if (held > 2) {
      c.remove(4096);
      expect.erase(4096);
    }
    if (held > 0) c.get(0);  // a flagged entry reports its plain length
    std::map<uint64_t, uint64_t> seen;
    std::vector<std::shared_ptr<int>> taken;
    c.drain([&](uint64_t key, std::shared_ptr<int>& value, uint64_t len) {
      EXPECT_TRUE(seen.emplace(key, len).second);
      EXPECT_EQ(*value, static_cast<int>(key / 4096));
      taken.push_back(std::move(value));
    });
    EXPECT_EQ(seen, expect);
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.queue_len(), 0u);
    for (const auto& v : taken) EXPECT_EQ(v.use_count(), 1);
    c.insert(5 * 4096, std::make_shared<int>(5), 4096);
    ASSERT_NE(c.get(5 * 4096), nullptr);
    EXPECT_EQ(**c.get(5 * 4096), 5);
  }
}

// A cleared cache, whatever it held and however large its table grew, holds nothing, lets go
// of its values and then fills, iterates and evicts exactly as a new one does.
TEST(LruCache, ClearedCacheActsAsNew) {
  for (uint64_t held : {0u, 1u, 5u, 8u, 9u, 40u}) {
    SCOPED_TRACE(held);
    LruCache<std::shared_ptr<int>> used;
    auto value = std::make_shared<int>(7);
    for (uint64_t k = 0; k < held; ++k) used.insert(k * 4096, value, 4096);
    for (uint64_t k = 0; k < held; k += 2) used.get(k * 4096);
    if (held > 2) used.remove(4096);
    used.clear();
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_TRUE(used.empty());
    EXPECT_EQ(used.queue_len(), 0u);
    for (uint64_t k = 0; k < held; ++k) EXPECT_EQ(used.get(k * 4096), nullptr);

    LruCache<std::shared_ptr<int>> fresh;
    // Keys the used cache held and new ones, some flagged.
    for (LruCache<std::shared_ptr<int>>* c : {&used, &fresh}) {
      for (uint64_t k : {2u, 0u, 13u, 1u, 7u, 30u, 4u})
        c->insert(k * 4096, std::make_shared<int>(static_cast<int>(k)), 4096);
      c->get(0);
      c->get(30 * 4096);
    }
    auto listed = [](LruCache<std::shared_ptr<int>>& c) {
      std::vector<uint64_t> keys;
      c.for_each([&](uint64_t key, std::shared_ptr<int>&, uint64_t) { keys.push_back(key); });
      return keys;
    };
    EXPECT_EQ(listed(used), listed(fresh));
    EXPECT_EQ(used.queue_len(), fresh.queue_len());
    for (;;) {
      auto a = used.pop_lowest_priority();
      auto b = fresh.pop_lowest_priority();
      ASSERT_EQ(a.has_value(), b.has_value());
      if (!a) break;
      EXPECT_EQ(a->key, b->key);
      EXPECT_EQ(*a->value, *b->value);
    }
  }
}

}  // namespace
}  // namespace vexd
