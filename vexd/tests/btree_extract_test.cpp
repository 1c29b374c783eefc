// Removal while iterating against a model: every k-th entry of random ranges removed, walks
// stopped part-way and dropped early, across transactions, with the tree after commit equal to
// the model and the pages in use exactly those reachable. Then the leaf-run rules on trees
// built by hand, and failures that must poison the transaction.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "vexd/tests/tree_harness.h"
#include "vexd/tree_store/extract_if.h"

namespace vexd {
namespace {

using testing::TestDb;
using testing::TestTxn;
using Bytes = std::vector<uint8_t>;

Bytes freed_key(uint64_t txn, uint64_t page) {
  const auto k = TransactionIdWithPagination{txn, page}.to_bytes();
  return Bytes(k.begin(), k.end());
}

template <class K>
struct KeyLess {
  bool operator()(const Bytes& a, const Bytes& b) const { return K::compare(a, b) < 0; }
};

template <class KT, class VT>
struct Kind {
  using K = KT;
  using V = VT;
};
using FreedKind = Kind<TransactionIdWithPaginationType, PageListType>;
using MetaKind = Kind<StrType, BytesType>;

template <class KindT>
Bytes make_key(std::mt19937_64& rng);
template <>
Bytes make_key<FreedKind>(std::mt19937_64& rng) {
  return freed_key(rng() % 400, rng() % 6);
}
template <>
Bytes make_key<MetaKind>(std::mt19937_64& rng) {
  Bytes b(1 + rng() % 8);
  for (auto& c : b) c = static_cast<uint8_t>('a' + rng() % 4);
  return b;
}

template <class KindT>
class ExtractIfModel : public ::testing::Test {};
using Kinds = ::testing::Types<FreedKind, MetaKind>;
TYPED_TEST_SUITE(ExtractIfModel, Kinds);

TYPED_TEST(ExtractIfModel, RemovesWhatItYields) {
  using K = typename TypeParam::K;
  using V = typename TypeParam::V;
  std::mt19937_64 rng(777);
  TestDb db = TestDb::create(512);
  std::map<Bytes, Bytes, KeyLess<K>> model;
  std::optional<BtreeHeader> root;
  for (int round = 0; round < 30; ++round) {
    TestTxn txn(db);
    auto tree = txn.template tree<K, V>(root);
    const int inserts = round < 3 ? 600 : 150;
    for (int i = 0; i < inserts; ++i) {
      Bytes key = make_key<TypeParam>(rng);
      Bytes value(rng() % 10 == 0 ? 200 + rng() % 500 : rng() % 60, static_cast<uint8_t>(rng()));
      ASSERT_TRUE(tree->insert(key, value).ok());
      model[key] = value;
    }
    for (int pass = 0; pass < 2; ++pass) {
      // A range, every k-th of its entries removed, the walk possibly stopped after `stop` yields.
      Bytes lo = make_key<TypeParam>(rng), hi = make_key<TypeParam>(rng);
      if (K::compare(hi, lo) < 0) std::swap(lo, hi);
      const int shape = static_cast<int>(rng() % 4);
      RangeBound start = shape == 0 ? RangeBound::unbounded() : RangeBound::included(lo);
      RangeBound end = shape == 1 ? RangeBound::unbounded() : RangeBound::excluded(hi);
      const uint64_t k = 1 + rng() % 4;
      const size_t stop = rng() % 3 == 0 ? rng() % 40 : SIZE_MAX;
      std::vector<Bytes> expect;
      {
        uint64_t seen = 0;
        for (const auto& [key, value] : model) {
          if (shape != 0 && K::compare(key, lo) < 0) continue;
          if (shape != 1 && K::compare(key, hi) >= 0) continue;
          if (seen++ % k == 0) expect.push_back(key);
        }
      }
      std::vector<EntryGuards> yielded;
      {
        uint64_t seen = 0;
        ExtractIf<K, V> extract(*tree, std::move(start), std::move(end),
                                [&](std::span<const uint8_t>, std::span<const uint8_t>) { return seen++ % k == 0; });
        while (yielded.size() < stop) {
          auto item = extract.next();
          ASSERT_TRUE(item.ok()) << item.error().to_string();
          if (!item.value()) {
            EXPECT_FALSE(extract.next().value().has_value());
            break;
          }
          yielded.push_back(std::move(*item.value()));
        }
      }
      // The guards still read what was removed, after the leaves were rewritten and freed.
      ASSERT_LE(yielded.size(), expect.size());
      if (stop == SIZE_MAX) {
        ASSERT_EQ(yielded.size(), expect.size());
      }
      for (size_t i = 0; i < yielded.size(); ++i) {
        ASSERT_TRUE(std::ranges::equal(yielded[i].key.value(), expect[i]));
        ASSERT_TRUE(std::ranges::equal(yielded[i].value.value(), model.at(expect[i])));
      }
      for (size_t i = 0; i < yielded.size(); ++i) model.erase(expect[i]);
      yielded.clear();
      ASSERT_EQ(tree->len(), model.size());
    }
    if (round % 7 == 6) {
      txn.abort();
      // The model follows the committed state again.
      model.clear();
      auto walked = testing::walk_tree<K, V>(*db.pm, root);
      ASSERT_TRUE(walked.ok());
      for (auto& [key, value] : walked.value().entries) model[key] = value;
      continue;
    }
    auto committed = txn.commit(*tree);
    ASSERT_TRUE(committed.ok()) << committed.error().to_string();
    root = committed.value();
    auto walked = testing::walk_tree<K, V>(*db.pm, root);
    ASSERT_TRUE(walked.ok()) << walked.error().to_string();
    ASSERT_EQ(walked.value().entries.size(), model.size());
    size_t i = 0;
    for (const auto& [key, value] : model) {
      ASSERT_EQ(walked.value().entries[i].first, key);
      ASSERT_EQ(walked.value().entries[i].second, value);
      ++i;
    }
    EXPECT_TRUE(testing::allocated_exactly(*db.pm, walked.value().pages));
  }
}

// Freed-page entries (key: transaction, pagination) with 500-byte values, four to a leaf.
class LeafRuns : public ::testing::Test {
 protected:
  TestDb db = TestDb::create(4096);
  std::optional<BtreeHeader> root;
  std::vector<PageNumber> leaves;
  // One leaf per list of (transaction, value length); a root branch over them; committed.
  void build(const std::vector<std::vector<std::pair<uint64_t, size_t>>>& layout) {
    TestTxn txn(db);
    PageAllocator alloc = txn.allocator();
    std::vector<Bytes> separators;
    uint64_t count = 0, pagination = 0;
    for (const auto& leaf : layout) {
      std::vector<Bytes> keys, values;
      for (const auto& [t, len] : leaf) {
        keys.push_back(freed_key(t, pagination++));
        values.emplace_back(len, static_cast<uint8_t>(t));
      }
      LeafBuilder b(16, VARIABLE_WIDTH, keys.size());
      for (size_t i = 0; i < keys.size(); ++i) b.push(keys[i], values[i]);
      leaves.push_back(b.build(alloc, nullptr).value().page);
      separators.push_back(keys.back());
      count += keys.size();
    }
    BranchBuilder b(16, leaves.size());
    for (size_t i = 0; i < leaves.size(); ++i) {
      b.push_child(leaves[i], DEFERRED_CHECKSUM);
      if (i + 1 < leaves.size()) b.push_key(separators[i]);
    }
    const PageNumber r = b.build(alloc, nullptr).value().page;
    auto tree = txn.tree<TransactionIdWithPaginationType, PageListType>(BtreeHeader{r, DEFERRED_CHECKSUM, count});
    root = txn.commit(*tree).value();
  }
  // Removes every entry below transaction n and commits; returns the remaining transactions.
  std::vector<uint64_t> remove_below(uint64_t n) {
    TestTxn txn(db);
    auto tree = txn.tree<TransactionIdWithPaginationType, PageListType>(root);
    {
      ExtractIf<TransactionIdWithPaginationType, PageListType> extract(
          *tree, RangeBound::unbounded(), RangeBound::excluded(freed_key(n, 0)),
          [](std::span<const uint8_t>, std::span<const uint8_t>) { return true; });
      for (;;) {
        auto item = extract.next();
        EXPECT_TRUE(item.ok());
        if (!item.ok() || !item.value()) break;
        EXPECT_LT(load_u64(item.value()->key.value().data()), n);
      }
    }
    root = txn.commit(*tree).value();
    auto walked = testing::walk_tree<TransactionIdWithPaginationType, PageListType>(*db.pm, root).value();
    EXPECT_TRUE(testing::allocated_exactly(*db.pm, walked.pages));
    std::vector<uint64_t> out;
    for (const auto& [k, v] : walked.entries) out.push_back(load_u64(k.data()));
    return out;
  }
  uint8_t type_of(PageNumber p) { return db.pm->get_page(p).value().memory()[0]; }
  uint32_t count_of(PageNumber p) { return load_u16(db.pm->get_page(p).value().memory().data() + 2); }
};

// Leaves L0 (transaction 1), L1 (2), L2 (3 and 5), L3 (6 and 7) under one root: removing the
// transactions below 5 empties L0 and L1 into one run, which takes in what is left of L2 and,
// its survivors being thin at the first child, the right neighbour L3; all of it fits one leaf,
// which becomes the root.
TEST_F(LeafRuns, RunOfEmptiedLeavesTakesItsRightNeighbour) {
  build({{{1, 500}, {1, 500}, {1, 500}, {1, 500}},
         {{2, 500}, {2, 500}, {2, 500}, {2, 500}},
         {{3, 500}, {3, 500}, {5, 500}, {5, 500}},
         {{6, 500}, {6, 500}, {7, 500}, {7, 500}}});
  EXPECT_EQ(remove_below(5), (std::vector<uint64_t>{5, 5, 6, 6, 7, 7}));
  EXPECT_EQ(type_of(root->root), LEAF);
  EXPECT_EQ(root->length, 6u);
}

// A neighbour holding one pair of a page or more is not absorbed.
TEST_F(LeafRuns, OversizedNeighbourStays) {
  build({{{1, 500}, {1, 500}, {3, 500}}, {{4, 4100}}});
  const PageNumber big = leaves[1];
  EXPECT_EQ(remove_below(2), (std::vector<uint64_t>{3, 4}));
  ASSERT_EQ(type_of(root->root), BRANCH);
  auto page = db.pm->get_page(root->root).value();
  const BranchAccessor branch(page.memory(), 16);
  EXPECT_EQ(branch.num_keys(), 1u);
  EXPECT_EQ(branch.child_page(1), big);
  EXPECT_EQ(count_of(branch.child_page(0)), 1u);
}

// A leaf that keeps a third of a page, with no run open, is rewritten alone; emptying a whole
// tree leaves no root.
TEST_F(LeafRuns, LeafKeptAloneAndTreeEmptied) {
  build({{{1, 500}, {3, 500}, {3, 500}, {3, 500}}, {{4, 500}, {4, 500}, {4, 500}, {4, 500}}});
  const PageNumber second = leaves[1];
  EXPECT_EQ(remove_below(2), (std::vector<uint64_t>{3, 3, 3, 4, 4, 4, 4}));
  ASSERT_EQ(type_of(root->root), BRANCH);
  auto page = db.pm->get_page(root->root).value();
  EXPECT_EQ(BranchAccessor(page.memory(), 16).child_page(1), second);
  EXPECT_EQ(count_of(BranchAccessor(page.memory(), 16).child_page(0)), 3u);
  page = CachedPage{};
  EXPECT_TRUE(remove_below(9).empty());
  EXPECT_FALSE(root.has_value());
}

TEST_F(LeafRuns, EmptyTreeAndEmptyRange) {
  TestTxn txn(db);
  auto tree = txn.tree<TransactionIdWithPaginationType, PageListType>(std::nullopt);
  {
    ExtractIf<TransactionIdWithPaginationType, PageListType> extract(
        *tree, RangeBound::unbounded(), RangeBound::unbounded(), [](auto, auto) { return true; });
    EXPECT_FALSE(extract.next().value().has_value());
    EXPECT_FALSE(extract.next().value().has_value());
  }
  txn.abort();
  build({{{5, 10}, {6, 10}}, {{7, 10}, {8, 10}}});
  const BtreeHeader before = *root;
  EXPECT_EQ(remove_below(5), (std::vector<uint64_t>{5, 6, 7, 8}));
  EXPECT_EQ(root->root, before.root);
}

// Failures: L1, the right neighbour of an emptied first leaf, is damaged.
class ExtractFailures : public LeafRuns {
 protected:
  void SetUp() override {
    build({{{1, 500}, {1, 500}}, {{2, 500}, {2, 500}, {2, 500}, {2, 500}}});
    const uint64_t at = leaves[1].address_range_start(4096, db.pm->region_size(), db.pm->region_header_bytes());
    db.file->data[at] = 9;
    db.pm->cache().invalidate_read_cache();
  }
  using Extract = ExtractIf<TransactionIdWithPaginationType, PageListType>;
  static bool all(std::span<const uint8_t>, std::span<const uint8_t>) { return true; }
};

// The run opened by the emptied leaf moves on to the damaged one: the error is yielded once,
// then PreviousIo, and the transaction is poisoned.
TEST_F(ExtractFailures, ErrorWhileARunIsOpen) {
  TestTxn txn(db);
  auto tree = txn.tree<TransactionIdWithPaginationType, PageListType>(root);
  {
    Extract extract(*tree, RangeBound::unbounded(), RangeBound::unbounded(), all);
    ASSERT_TRUE(extract.next().value().has_value());
    ASSERT_TRUE(extract.next().value().has_value());
    auto failed = extract.next();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_EQ(extract.next().error().kind(), StorageError::Kind::PreviousIo);
  }
  EXPECT_TRUE(txn.guard->poisoned());
  EXPECT_FALSE(tree->insert(freed_key(9, 0), Bytes{1}).ok());
  txn.abort();
}

// Dropped after one entry: finishing reads the damaged neighbour to merge the thin survivor
// and fails; the drop cannot report it, so the transaction is poisoned.
TEST_F(ExtractFailures, DropWhoseFinishingFails) {
  TestTxn txn(db);
  auto tree = txn.tree<TransactionIdWithPaginationType, PageListType>(root);
  {
    Extract extract(*tree, RangeBound::unbounded(), RangeBound::unbounded(), all);
    ASSERT_TRUE(extract.next().value().has_value());
  }
  EXPECT_TRUE(txn.guard->poisoned());
  EXPECT_FALSE(tree->remove(freed_key(2, 3)).ok());
  txn.abort();
}

// Dropped after one entry of a sound tree: that removal is applied, nothing else.
TEST_F(LeafRuns, DropAppliesWhatWasRecorded) {
  build({{{1, 500}, {1, 500}, {1, 500}, {1, 500}}, {{2, 500}, {2, 500}, {2, 500}, {2, 500}}});
  TestTxn txn(db);
  auto tree = txn.tree<TransactionIdWithPaginationType, PageListType>(root);
  std::optional<EntryGuards> first;
  {
    ExtractIf<TransactionIdWithPaginationType, PageListType> extract(
        *tree, RangeBound::unbounded(), RangeBound::unbounded(), [](auto, auto) { return true; });
    first = std::move(extract.next().value());
  }
  EXPECT_EQ(tree->len(), 7u);
  EXPECT_FALSE(tree->get(freed_key(1, 0)).value().has_value());
  EXPECT_TRUE(tree->get(freed_key(1, 1)).value().has_value());
  EXPECT_EQ(first->value.value().size(), 500u);
  first.reset();
  root = txn.commit(*tree).value();
  auto walked = testing::walk_tree<TransactionIdWithPaginationType, PageListType>(*db.pm, root).value();
  EXPECT_EQ(walked.entries.size(), 7u);
  EXPECT_TRUE(testing::allocated_exactly(*db.pm, walked.pages));
}

}  // namespace
}  // namespace vexd
