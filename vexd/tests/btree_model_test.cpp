// Random inserts, removals, overwrites and lookups against a std::map, across commits, aborts
// and reopens, for trees of fixed and variable key and value widths. Small pages make the
// trees several levels deep; some values are larger than a page.
#include <gtest/gtest.h>

#include <random>

#include "vexd/tests/tree_harness.h"

namespace vexd {
namespace {

using testing::TestDb;
using testing::TestTxn;
using Bytes = std::vector<uint8_t>;

// Orders the model's map by K::compare, so the map iterates in the tree's key order and the two
// can be compared position by position. Keys that compare equal are one entry.
template <class K>
struct KeyLess {
  bool operator()(const Bytes& a, const Bytes& b) const { return K::compare(a, b) < 0; }
};

Bytes random_bytes(std::mt19937_64& rng, size_t n, int alphabet = 256) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng() % alphabet);
  return b;
}

// Draws 0 to 39 bytes in 70 of 100 cases, 60 to 259 in 27, and 600 to 2099 in the other 3. Zero
// length is possible, so empty values are covered too.
size_t value_length(std::mt19937_64& rng) {
  const int r = static_cast<int>(rng() % 100);
  if (r < 70) return rng() % 40;
  if (r < 97) return 60 + rng() % 200;
  return 600 + rng() % 1500;  // larger than a 512-byte page
}

// Joins a key type and a value type, because a typed test gets a single type parameter.
template <class KT, class VT>
struct Kind {
  using K = KT;
  using V = VT;
};

// Declared without a body: a kind added to the list needs its own specialization of both
// generators.
template <class KindT>
Bytes make_key(std::mt19937_64& rng, uint64_t space);
template <class KindT>
Bytes make_value(std::mt19937_64& rng);

using RecordKind = Kind<U64Type, BytesType>;
using IndexKind = Kind<BytesType, U64Type>;
using MetaKind = Kind<StrType, BytesType>;
using FreedKind = Kind<TransactionIdWithPaginationType, PageListType>;

template <>
Bytes make_key<RecordKind>(std::mt19937_64& rng, uint64_t space) {
  // A small space makes keys repeat, so inserts also replace and lookups also hit.
  Bytes b(8);
  store_u64(b.data(), rng() % space);
  return b;
}
template <>
Bytes make_value<RecordKind>(std::mt19937_64& rng) {
  return random_bytes(rng, value_length(rng));
}
template <>
Bytes make_key<IndexKind>(std::mt19937_64& rng, uint64_t) {
  // Three byte values and lengths 0 to 23 give many shared prefixes, repeats among the short keys,
  // and the empty key.
  return random_bytes(rng, rng() % 24, 3);
}
template <>
Bytes make_value<IndexKind>(std::mt19937_64& rng) {
  return random_bytes(rng, 8);
}
template <>
Bytes make_key<MetaKind>(std::mt19937_64& rng, uint64_t) {
  // One key in eight is 100 to 299 bytes long, the others 1 to 12, so a 512-byte page holds few of
  // the long ones.
  const size_t n = rng() % 8 == 0 ? 100 + rng() % 200 : 1 + rng() % 12;
  Bytes b = random_bytes(rng, n, 4);
  // Maps 0..3 to 'a'..'d', which keeps every key valid text.
  for (auto& c : b) c = static_cast<uint8_t>('a' + c);
  return b;
}
template <>
Bytes make_value<MetaKind>(std::mt19937_64& rng) {
  return random_bytes(rng, value_length(rng));
}
template <>
Bytes make_key<FreedKind>(std::mt19937_64& rng, uint64_t space) {
  // Four paginations per id keep the key count near space: 200 gives 51 ids and so 204 possible
  // keys.
  const auto key = TransactionIdWithPagination{rng() % (space / 4 + 1), rng() % 4}.to_bytes();
  return Bytes(key.begin(), key.end());
}
template <>
Bytes make_value<FreedKind>(std::mt19937_64& rng) {
  return random_bytes(rng, value_length(rng));
}

template <class KindT>
class BtreeModel : public ::testing::Test {};
using Kinds = ::testing::Types<RecordKind, IndexKind, MetaKind, FreedKind>;
TYPED_TEST_SUITE(BtreeModel, Kinds);

TYPED_TEST(BtreeModel, MatchesMapAcrossCommitsAbortsAndReopen) {
  using K = typename TypeParam::K;
  using V = typename TypeParam::V;
  using Map = std::map<Bytes, Bytes, KeyLess<K>>;
  // The fixed seed makes each run repeat the same operations.
  std::mt19937_64 rng(12345);
  TestDb db = TestDb::create(512);
  Map model;
  std::optional<BtreeHeader> root;
  uint32_t max_depth = 0;

  auto check_committed = [&](PageManager& pm) {
    auto walked = testing::walk_tree<K, V>(pm, root);
    ASSERT_TRUE(walked.ok()) << walked.error().to_string();
    // Equal sizes are required first, since the loop below indexes entries by the model's
    // position.
    ASSERT_EQ(walked.value().entries.size(), model.size());
    size_t i = 0;
    for (const auto& [k, v] : model) {
      ASSERT_EQ(walked.value().entries[i].first, k);
      ASSERT_EQ(walked.value().entries[i].second, v);
      ++i;
    }
    EXPECT_EQ(root ? root->length : 0, model.size());
    // Also run after an abort, where a page left allocated by the dropped transaction would show
    // up.
    EXPECT_TRUE(testing::allocated_exactly(pm, walked.value().pages));
    max_depth = std::max(max_depth, walked.value().depth);
  };

  for (int round = 0; round < 24; ++round) {
    // Rounds 4, 9, 14 and 19 abort.
    const bool abort = round % 5 == 4;
    TestTxn txn(db);
    auto tree = txn.template tree<K, V>(root);
    // Changes go to a copy, so model keeps matching the committed root until the commit succeeds.
    Map working = model;
    // Grows from 200 in the first round to 3650 in the last.
    const uint64_t space = 200 + 150 * round;
    for (int step = 0; step < 400; ++step) {
      // Of ten draws, five insert, two remove, one overwrites and two look up; an overwrite drawn
      // on an empty map becomes a lookup.
      const int op = static_cast<int>(rng() % 10);
      Bytes key = make_key<TypeParam>(rng, space);
      if (op < 5) {
        Bytes value = make_value<TypeParam>(rng);
        auto old = tree->insert(key, value);
        ASSERT_TRUE(old.ok()) << old.error().to_string();
        auto it = working.find(key);
        ASSERT_EQ(old.value().has_value(), it != working.end());
        if (it != working.end()) {
          EXPECT_TRUE(std::ranges::equal(old.value()->value(), it->second));
        }
        working[key] = value;
      } else if (op < 7) {
        // Half of the removals take a present key, because a random one often misses in a wide key
        // space.
        if (!working.empty() && rng() % 2) {
          auto it = working.begin();
          std::advance(it, rng() % working.size());
          key = it->first;
        }
        // The second argument is true in three of four calls; the result must be the same either
        // way.
        auto removed = tree->remove(key, rng() % 4 != 0);
        ASSERT_TRUE(removed.ok()) << removed.error().to_string();
        auto it = working.find(key);
        ASSERT_EQ(removed.value().has_value(), it != working.end());
        if (it != working.end()) {
          EXPECT_TRUE(std::ranges::equal(removed.value()->value(), it->second));
          working.erase(it);
        }
      } else if (op < 8 && !working.empty()) {
        // Same-length overwrite of a present key.
        auto it = working.begin();
        std::advance(it, rng() % working.size());
        Bytes value = random_bytes(rng, it->second.size());
        auto old = tree->insert(it->first, value);
        ASSERT_TRUE(old.ok() && old.value().has_value());
        it->second = value;
      } else {
        auto got = tree->get(key);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        auto it = working.find(key);
        ASSERT_EQ(got.value().has_value(), it != working.end());
        if (it != working.end()) {
          EXPECT_TRUE(std::ranges::equal(got.value()->value(), it->second));
        }
      }
      ASSERT_EQ(tree->len(), working.size());
    }
    auto first = tree->first();
    auto last = tree->last();
    ASSERT_TRUE(first.ok() && last.ok());
    ASSERT_EQ(first.value().has_value(), !working.empty());
    if (!working.empty()) {
      EXPECT_TRUE(std::ranges::equal(first.value()->key.value(), working.begin()->first));
      EXPECT_TRUE(std::ranges::equal(last.value()->key.value(), working.rbegin()->first));
      EXPECT_TRUE(std::ranges::equal(last.value()->value.value(), working.rbegin()->second));
    }
    // Releases the entries held by first and last before the transaction ends.
    first = Result<std::optional<EntryGuards>>(std::optional<EntryGuards>());
    last = Result<std::optional<EntryGuards>>(std::optional<EntryGuards>());
    if (abort) {
      txn.abort();
    } else {
      auto committed = txn.commit(*tree);
      ASSERT_TRUE(committed.ok()) << committed.error().to_string();
      // Root and model advance together; after an abort both stay, and the next round starts from
      // the old tree.
      root = committed.value();
      model = std::move(working);
    }
    check_committed(*db.pm);

    // Rounds 5, 11, 17 and 23, none of which aborts, so a reopen always follows a fresh commit.
    if (round % 6 == 5) {
      // Reopen over the file: a fresh page manager whose allocators are rebuilt from the roots.
      auto copy = std::make_shared<testing::MemFile>();
      copy->data = db.file->data;
      // The page size must be the 512 the database was created with.
      auto opened = PageManager::open(std::make_unique<testing::MemoryBackend>(copy), PageStoreOptions{512, {}, 1 << 24});
      ASSERT_TRUE(opened.ok());
      db.file = copy;
      db.pm = opened.value().manager;
      db.pm->rebuild_allocators();
      ASSERT_EQ(db.pm->get_data_root(), root);
      auto walked = testing::walk_tree<K, V>(*db.pm, root);
      ASSERT_TRUE(walked.ok());
      // Marks the tree's pages in the rebuilt allocators before check_committed compares the
      // allocated pages with the walked ones.
      for (PageNumber p : walked.value().pages) ASSERT_TRUE(db.pm->mark_page_allocated(p).ok());
      check_committed(*db.pm);
      // Looks up every key by descent from the root, which the walk alone does not exercise.
      auto reader = Btree<K, V>::make(root, TransactionGuard::untracked(), db.pm);
      ASSERT_TRUE(reader.ok());
      for (const auto& [k, v] : model) {
        auto got = reader.value().get(k);
        ASSERT_TRUE(got.ok() && got.value().has_value());
        ASSERT_TRUE(std::ranges::equal(got.value()->value(), v));
      }
    }
  }
  // Checks the workload itself: with shallower trees, the test would miss changes that pass
  // through several branch levels.
  EXPECT_GE(max_depth, 3u);
}

}  // namespace
}  // namespace vexd
