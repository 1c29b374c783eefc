// Range cursors against std::map ranges (random bounds of every kind, both ends, random
// interleavings, across transactions that insert and remove), the steps the cursor's rules
// fix, and damaged trees.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "vexd/tests/tree_harness.h"
#include "vexd/tree_store/btree_cursor_range.h"

namespace vexd {
namespace {

using testing::TestDb;
using testing::TestTxn;
using Bytes = std::vector<uint8_t>;

Bytes u64_key(uint64_t v) {
  Bytes b(8);
  store_u64(b.data(), v);
  return b;
}

// Orders the model map as the tree orders its keys; the plain byte order of the vectors need not
// agree with K::compare.
template <class K>
struct KeyLess {
  bool operator()(const Bytes& a, const Bytes& b) const { return K::compare(a, b) < 0; }
};

// A bound that can be copied and used repeatedly: make() builds a fresh RangeBound for each
// cursor, while within() applies the same bound to the model. The key is ignored when the kind is
// Unbounded.
struct Bound {
  RangeBound::Kind kind = RangeBound::Kind::Unbounded;
  Bytes key;
  RangeBound make() const {
    switch (kind) {
      case RangeBound::Kind::Included:
        return RangeBound::included(key);
      case RangeBound::Kind::Excluded:
        return RangeBound::excluded(key);
      case RangeBound::Kind::Unbounded:
        break;
    }
    return RangeBound::unbounded();
  }
};

// The reference for range membership, tested one key at a time. Inverted bounds need no special
// case: with start 4 and end 3, both included, no key passes both tests.
template <class K>
bool within(const Bytes& key, const Bound& start, const Bound& end) {
  if (start.kind != RangeBound::Kind::Unbounded) {
    const auto c = K::compare(key, start.key);
    if (c < 0 || (c == 0 && start.kind == RangeBound::Kind::Excluded)) return false;
  }
  if (end.kind != RangeBound::Kind::Unbounded) {
    const auto c = K::compare(key, end.key);
    if (c > 0 || (c == 0 && end.kind == RangeBound::Kind::Excluded)) return false;
  }
  return true;
}

// Copies the key so that it can be compared after the entry and its page reference are gone.
Bytes entry_key(const CursorEntry& e) { return Bytes(e.key().begin(), e.key().end()); }

// One step as copied bytes, through next() (entries with a page reference) or step() (views).
using Stepped = std::optional<std::pair<Bytes, Bytes>>;
// Gives both ways of stepping the same result type, so a single check covers them. An empty
// optional means the range is exhausted; an error is passed on to the caller, so the two cannot be
// confused.
template <class K, class V>
Result<Stepped> step_copy(RangeCursor<K, V>& cursor, CursorSide side, bool views) {
  if (views) {
    KQ_TRY_ASSIGN(std::optional<EntryView> e, cursor.step(side));
    if (!e) return Stepped();
    return Stepped(std::pair{Bytes(e->key.begin(), e->key.end()), Bytes(e->value.begin(), e->value.end())});
  }
  KQ_TRY_ASSIGN(std::optional<CursorEntry> e, cursor.next(side));
  if (!e) return Stepped();
  return Stepped(std::pair{entry_key(*e), Bytes(e->value().begin(), e->value().end())});
}

// Steps the range by `sides` (then front until exhausted) and checks the entries against the
// model's slice: fronts ascend from its start, backs descend from its end, nothing twice, and
// after the first nothing every step from either end gives nothing.
template <class K, class V, class Map>
void check_range(RangeCursor<K, V>& cursor, const Map& model, const Bound& start, const Bound& end,
                 std::mt19937_64& rng, bool views) {
  std::vector<std::pair<Bytes, Bytes>> expect;
  for (const auto& [k, v] : model)
    if (within<K>(k, start, end)) expect.emplace_back(k, v);
  // The half-open slice [lo, hi) holds the entries not yet yielded. With three entries and the
  // steps front, back, front, lo and hi go from 0 and 3 to 1 and 3, 1 and 2, then 2 and 2, where
  // the range must end.
  size_t lo = 0, hi = expect.size();
  // Drawn once per range, so a single end also runs alone through the whole slice; there the
  // cursor meets the far bound instead of the other end.
  const int mode = static_cast<int>(rng() % 3);  // front only, back only, mixed
  for (;;) {
    const CursorSide side = mode == 0 ? CursorSide::Front
                            : mode == 1 ? CursorSide::Back
                                        : (rng() % 2 ? CursorSide::Front : CursorSide::Back);
    auto step = step_copy(cursor, side, views);
    ASSERT_TRUE(step.ok()) << step.error().to_string();
    if (!step.value()) break;
    // Must come before the lookup, as an extra entry would otherwise index outside the slice. A
    // failed ASSERT leaves just this helper, and the calling test goes on with its next range.
    ASSERT_LT(lo, hi) << "entry yielded after the ends met";
    const auto& want = side == CursorSide::Front ? expect[lo++] : expect[--hi];
    ASSERT_EQ(step.value()->first, want.first);
    ASSERT_EQ(step.value()->second, want.second);
  }
  // Catches a cursor that stops too early, which the comparisons inside the loop cannot notice.
  EXPECT_EQ(lo, hi) << "range ended before its ends met";
  for (CursorSide side : {CursorSide::Front, CursorSide::Back, CursorSide::Front}) {
    auto again = step_copy(cursor, side, views);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value().has_value());
  }
}

// Bundles a key and a value type, because a typed test suite takes one type per instance.
template <class KT, class VT>
struct Kind {
  using K = KT;
  using V = VT;
};
using RecordKind = Kind<U64Type, BytesType>;
using MetaKind = Kind<StrType, BytesType>;
using FreedKind = Kind<TransactionIdWithPaginationType, PageListType>;
using IndexKind = Kind<BytesType, U64Type>;

template <class KindT>
Bytes make_key(std::mt19937_64& rng);
// 3000 possible keys against 250 operations a round over 12 rounds, so inserts also overwrite and
// removals also hit stored keys.
template <>
Bytes make_key<RecordKind>(std::mt19937_64& rng) {
  return u64_key(rng() % 3000);
}
// Three letters and mostly short lengths make equal keys and shared prefixes common; now and then
// a key may reach 90 bytes, which leaves room for few entries in a 512-byte page. These keys are
// never empty.
template <>
Bytes make_key<MetaKind>(std::mt19937_64& rng) {
  Bytes b(1 + rng() % (rng() % 6 == 0 ? 90 : 6));
  for (auto& c : b) c = static_cast<uint8_t>('a' + rng() % 3);
  return b;
}
// The second part takes five values, so keys that share a transaction id and differ just in the
// pagination occur.
template <>
Bytes make_key<FreedKind>(std::mt19937_64& rng) {
  const auto k = TransactionIdWithPagination{rng() % 600, rng() % 5}.to_bytes();
  return Bytes(k.begin(), k.end());
}
// Lengths run from 0 to 9, so the empty key is stored and used as a bound too. An entry with an
// empty key must stay distinct from an exhausted range.
template <>
Bytes make_key<IndexKind>(std::mt19937_64& rng) {
  Bytes b(rng() % 10);
  for (auto& c : b) c = static_cast<uint8_t>(rng() % 4);
  return b;
}
// A fixed-width value must have exactly the type's width. Of the variable ones about one in eight
// has 100 to 799 bytes, so some exceed the 512-byte page size; the rest have 0 to 29 bytes.
template <class KindT>
Bytes make_value(std::mt19937_64& rng) {
  if (KindT::V::width != VARIABLE_WIDTH) return Bytes(KindT::V::width, static_cast<uint8_t>(rng()));
  Bytes b(rng() % 8 == 0 ? 100 + rng() % 700 : rng() % 30);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

template <class KindT>
class RangeCursorModel : public ::testing::Test {};
using Kinds = ::testing::Types<RecordKind, MetaKind, FreedKind, IndexKind>;
TYPED_TEST_SUITE(RangeCursorModel, Kinds);

// The root of each commit feeds the next round, so the tree and the model grow and change together
// over 12 transactions. Small pages spread the entries over many leaves, which makes the cursors
// cross leaf borders often.
TYPED_TEST(RangeCursorModel, MatchesMapRanges) {
  using K = typename TypeParam::K;
  using V = typename TypeParam::V;
  std::mt19937_64 rng(4242);
  TestDb db = TestDb::create(512);
  std::map<Bytes, Bytes, KeyLess<K>> model;
  std::optional<BtreeHeader> root;
  auto random_bound = [&]() {
    Bound b;
    const int r = static_cast<int>(rng() % 5);
    // One in five bounds is open, two in five are included and two in five excluded.
    b.kind = r == 0 ? RangeBound::Kind::Unbounded : r < 3 ? RangeBound::Kind::Included : RangeBound::Kind::Excluded;
    if (b.kind != RangeBound::Kind::Unbounded) {
      // About half of the keyed bounds take a stored key, so that included and excluded differ in
      // their result; a random key would often fall between entries.
      if (!model.empty() && rng() % 2) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        b.key = it->first;
      } else {
        b.key = make_key<TypeParam>(rng);
      }
    }
    return b;
  };
  for (int round = 0; round < 12; ++round) {
    TestTxn txn(db);
    auto tree = txn.template tree<K, V>(root);
    for (int i = 0; i < 250; ++i) {
      Bytes key = make_key<TypeParam>(rng);
      if (rng() % 4 == 0) {
        // The key may be absent; remove() must then succeed as well, just as erase() does nothing.
        ASSERT_TRUE(tree->remove(key).ok());
        model.erase(key);
      } else {
        Bytes value = make_value<TypeParam>(rng);
        ASSERT_TRUE(tree->insert(key, value).ok());
        model[key] = value;
      }
    }
    // Ranges over the uncommitted tree, then over the committed one.
    for (int q = 0; q < 20; ++q) {
      // An emptied tree has no root, and the cursor takes that as an empty optional.
      std::optional<PageNumber> r;
      if (tree->root()) r = tree->root()->root;
      Bound start = random_bound(), end = random_bound();
      // Equal bounds give one entry or none when included, none when excluded, and the whole tree
      // when unbounded. Independent draws can also put the start above the end, which must give an
      // empty range.
      if (q % 5 == 0) end = start;
      for (bool views : {false, true}) {
        RangeCursor<K, V> cursor(start.make(), end.make(), r, db.pm, false);
        check_range(cursor, model, start, end, rng, views);
      }
    }
    root = txn.commit(*tree).value();
    // Here the cursors come from the reader's range() on the committed root, whereas the loop
    // above builds them directly on the transaction's root.
    auto reader = Btree<K, V>::make(root, txn.guard, db.pm).value();
    for (int q = 0; q < 40; ++q) {
      Bound start = random_bound(), end = random_bound();
      for (bool views : {false, true}) {
        auto range = reader.range(start.make(), end.make());
        check_range(range.cursor(), model, start, end, rng, views);
      }
    }
  }
}

// Takes one step per character, 'f' from the front and any other from the back, and lists the
// keys. An exhausted step adds an empty vector, which cannot be mistaken for a key as these have 8
// bytes.
std::vector<Bytes> steps(RangeCursor<U64Type, BytesType>& cursor, std::string_view sides, bool views = false) {
  std::vector<Bytes> out;
  for (char c : sides) {
    auto r = step_copy(cursor, c == 'f' ? CursorSide::Front : CursorSide::Back, views);
    EXPECT_TRUE(r.ok());
    out.push_back(r.ok() && r.value() ? r.value()->first : Bytes{});
  }
  return out;
}

TEST(RangeCursor, StepRules) {
  TestDb db = TestDb::create(4096);
  TestTxn txn(db);
  auto tree = txn.tree<U64Type, BytesType>(std::nullopt);
  for (uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(tree->insert(u64_key(i), Bytes{1}).ok());
  // Five tiny entries fit in one 4096-byte page, so the root is itself the leaf and both ends work
  // within the same page.
  const PageNumber leaf = tree->root()->root;
  auto all = [&] { return RangeCursor<U64Type, BytesType>(RangeBound::unbounded(), RangeBound::unbounded(), leaf, db.pm, false); };
  for (bool views : {false, true}) {
    auto c = all();
    // The ends take 1, 5, 2, 4 and 3; the sixth step is the back's, and it must not yield 3 again.
    EXPECT_EQ(steps(c, "fbfbfbff", views), (std::vector<Bytes>{u64_key(1), u64_key(5), u64_key(2), u64_key(4), u64_key(3), {}, {}, {}}));
    // An end that ran alone through its leaf stops at the other end once that one moved.
    auto front_first = all();
    EXPECT_EQ(steps(front_first, "ffbfff", views), (std::vector<Bytes>{u64_key(1), u64_key(2), u64_key(5), u64_key(3), u64_key(4), {}}));
    auto back_first = all();
    EXPECT_EQ(steps(back_first, "bbfbbb", views), (std::vector<Bytes>{u64_key(5), u64_key(4), u64_key(1), u64_key(3), u64_key(2), {}}));
    // Bounds stop the steps of one end at a key inside the leaf.
    RangeCursor<U64Type, BytesType> upto(RangeBound::unbounded(), RangeBound::included(u64_key(2)), leaf, db.pm, false);
    // The third front step meets key 3, beyond the bound. That finishes the range for the back
    // too, which would otherwise yield key 2 a second time.
    EXPECT_EQ(steps(upto, "fffb", views), (std::vector<Bytes>{u64_key(1), u64_key(2), {}, {}}));
    RangeCursor<U64Type, BytesType> from(RangeBound::excluded(u64_key(3)), RangeBound::unbounded(), leaf, db.pm, false);
    EXPECT_EQ(steps(from, "bbbf", views), (std::vector<Bytes>{u64_key(5), u64_key(4), {}, {}}));
  }
  {
    // Equal included bounds: the one key, from whichever end steps first.
    RangeCursor<U64Type, BytesType> c(RangeBound::included(u64_key(3)), RangeBound::included(u64_key(3)), leaf, db.pm, false);
    // The front step must find nothing after the back has taken key 3, although the key still
    // satisfies both bounds.
    EXPECT_EQ(steps(c, "bf"), (std::vector<Bytes>{u64_key(3), {}}));
    RangeCursor<U64Type, BytesType> absent(RangeBound::included(u64_key(9)), RangeBound::included(u64_key(9)), leaf, db.pm, false);
    EXPECT_EQ(steps(absent, "fb"), (std::vector<Bytes>{{}, {}}));
  }
  {
    // A start above every key: the front finds nothing, and then the back too.
    RangeCursor<U64Type, BytesType> c(RangeBound::excluded(u64_key(5)), RangeBound::unbounded(), leaf, db.pm, false);
    // The back must not yield key 5 either: it lies within the open end but is excluded by the
    // start.
    EXPECT_EQ(steps(c, "fb"), (std::vector<Bytes>{{}, {}}));
    // Stepping only the front tests each key against the end bound.
    RangeCursor<U64Type, BytesType> d(RangeBound::unbounded(), RangeBound::excluded(u64_key(3)), leaf, db.pm, false);
    EXPECT_EQ(steps(d, "fffb"), (std::vector<Bytes>{u64_key(1), u64_key(2), {}, {}}));
  }
  // Empty ranges read no page: a root that names no page of the file would fail.
  const PageNumber nowhere(7, 1, 0);
  // An inverted pair, and two pairs on the same key with one side excluded. Each is empty by its
  // bounds alone, so the result must come before the root is looked up.
  for (auto [s, e] : {std::pair{RangeBound::included(u64_key(4)), RangeBound::included(u64_key(3))},
                      std::pair{RangeBound::excluded(u64_key(3)), RangeBound::included(u64_key(3))},
                      std::pair{RangeBound::included(u64_key(3)), RangeBound::excluded(u64_key(3))}}) {
    RangeCursor<U64Type, BytesType> c(std::move(s), std::move(e), nowhere, db.pm, false);
    EXPECT_EQ(steps(c, "fb"), (std::vector<Bytes>{{}, {}}));
  }
  RangeCursor<U64Type, BytesType> empty_tree(RangeBound::unbounded(), RangeBound::unbounded(), std::nullopt, db.pm, false);
  EXPECT_EQ(steps(empty_tree, "bf"), (std::vector<Bytes>{{}, {}}));
  // The counterpart to the loop above: with bounds that are not empty the same root is read and
  // fails, which shows that the empty ranges really left it alone.
  RangeCursor<U64Type, BytesType> unread(RangeBound::unbounded(), RangeBound::unbounded(), nowhere, db.pm, false);
  EXPECT_EQ(unread.next(CursorSide::Back).error().kind(), StorageError::Kind::Corrupted);
  txn.abort();
}

// A front that took the last entry of one leaf and a back that took the first of the next
// meet without yielding anything twice.
TEST(RangeCursor, EndsMeetAcrossLeaves) {
  TestDb db = TestDb::create(4096);
  TestTxn txn(db);
  auto tree = txn.tree<U64Type, BytesType>(std::nullopt);
  // 60 entries of 108 bytes make 6480 bytes, more than one 4096-byte page holds, so the tree must
  // split.
  for (uint64_t i = 0; i < 60; ++i) ASSERT_TRUE(tree->insert(u64_key(i), Bytes(100, 1)).ok());
  auto root_page = db.pm->get_page(tree->root()->root).value();
  ASSERT_EQ(root_page.memory()[0], BRANCH);
  const PageNumber first_leaf = BranchAccessor(root_page.memory(), 8).child_page(0);
  // Bytes 2 and 3 of a leaf hold its entry count. The keys run from 0 without gaps, so the first
  // leaf holds 0 to left - 1 and the next one starts with key left.
  const uint32_t left = load_u16(db.pm->get_page(first_leaf).value().memory().data() + 2);
  // The included end bound places the back on the first entry of the second leaf, while the front
  // uses up the first leaf. The two ends then sit in different leaves with nothing between them.
  RangeCursor<U64Type, BytesType> c(RangeBound::unbounded(), RangeBound::included(u64_key(left)),
                                    tree->root()->root, db.pm, false);
  for (uint32_t i = 0; i < left; ++i) ASSERT_EQ(entry_key(*c.next(CursorSide::Front).value()), u64_key(i));
  ASSERT_EQ(entry_key(*c.next(CursorSide::Back).value()), u64_key(left));
  EXPECT_FALSE(c.next(CursorSide::Front).value().has_value());
  EXPECT_FALSE(c.next(CursorSide::Back).value().has_value());
  txn.abort();
}

// Pages built by hand: a chain of branches over one leaf, branches whose children repeat a
// leaf, and leaves at unequal depths.
class DamagedCursor : public ::testing::Test {
 protected:
  // The order of these members matters: the transaction is built on the database and the allocator
  // comes from the transaction.
  TestDb db = TestDb::create(4096);
  TestTxn txn{db};
  PageAllocator alloc = txn.allocator();
  // Builds a leaf with 8-byte keys and the same one-byte value for each. The key bytes stay in k
  // until build() has run, so the builder may hold views of them. Callers pass the keys in
  // ascending order.
  PageNumber leaf(std::vector<uint64_t> keys) {
    std::vector<Bytes> k;
    for (uint64_t v : keys) k.push_back(u64_key(v));
    const Bytes value{7};
    LeafBuilder b(8, VARIABLE_WIDTH, k.size());
    for (const auto& key : k) b.push(key, value);
    return b.build(alloc, nullptr).value().page;
  }
  // Takes one key fewer than children, and key i separates child i from child i + 1. Nothing here
  // checks that the children fit the keys, which is what lets the tests form damaged trees.
  PageNumber branch(std::vector<PageNumber> children, std::vector<uint64_t> keys) {
    std::vector<Bytes> k;
    for (uint64_t v : keys) k.push_back(u64_key(v));
    BranchBuilder b(8, children.size());
    for (size_t i = 0; i < children.size(); ++i) {
      b.push_child(children[i], DEFERRED_CHECKSUM);
      // The last child has no key after it.
      if (i < k.size()) b.push_key(k[i]);
    }
    return b.build(alloc, nullptr).value().page;
  }
  // Counts the entries from one end, stepped with next() and with step(); both must agree.
  Result<size_t> scan(PageNumber root, CursorSide side) {
    // Keeps the outcome of the first way of stepping, to be compared with the second: the same
    // count, or the same error text.
    std::optional<Result<size_t>> first;
    for (bool views : {false, true}) {
      RangeCursor<U64Type, BytesType> c(RangeBound::unbounded(), RangeBound::unbounded(), root, db.pm, false);
      // A lambda with its own Result, so that a failed step ends this count and not the whole
      // scan. The entries counted before an error are dropped.
      auto counted = [&]() -> Result<size_t> {
        for (size_t n = 0;; ++n) {
          KQ_TRY_ASSIGN(Stepped e, step_copy(c, side, views));
          if (!e) return n;
        }
      }();
      if (!first) {
        first = std::move(counted);
      } else {
        EXPECT_EQ(first->ok(), counted.ok());
        if (first->ok() && counted.ok()) {
          EXPECT_EQ(first->value(), counted.value());
        } else if (!first->ok() && !counted.ok()) {
          EXPECT_EQ(first->error().to_string(), counted.error().to_string());
        }
      }
    }
    return std::move(*first);
  }
  // The hand-built pages belong to an open transaction and are never committed.
  void TearDown() override { txn.abort(); }
};

TEST_F(DamagedCursor, DepthBound) {
  PageNumber below = leaf({5});
  std::vector<PageNumber> chain;
  // chain[i] has i + 1 branches above the leaf. Using the page below for both children keeps this
  // at one new page per level, where separate children would double the pages each time.
  for (int i = 0; i < 129; ++i) chain.push_back(below = branch({below, below}, {5}));
  // An end descends through 128 branches to its leaf, not through 129.
  for (CursorSide side : {CursorSide::Front, CursorSide::Back}) {
    // A single step follows one path down, so the repeated children do not matter here and depth
    // alone decides the result.
    RangeCursor<U64Type, BytesType> c(RangeBound::unbounded(), RangeBound::unbounded(), chain[127], db.pm, false);
    EXPECT_TRUE(c.next(side).value().has_value());
    RangeCursor<U64Type, BytesType> deep(RangeBound::unbounded(), RangeBound::unbounded(), chain[128], db.pm, false);
    EXPECT_EQ(deep.next(side).error().to_string(), "DB corrupted: Btree exceeded maximum depth");
  }
}

TEST_F(DamagedCursor, RepeatedLeavesAndUnequalDepths) {
  const PageNumber a = leaf({1, 2}), b = leaf({3, 4});
  // Both children of the root are the same leaf: its entries come once, then Corrupted.
  const PageNumber twice = branch({a, a}, {2});
  for (CursorSide side : {CursorSide::Front, CursorSide::Back}) {
    // scan() reports the error without the count, so this checks that the walk ends in Corrupted
    // but not how many entries came before.
    auto r = scan(twice, side);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
  }
  // Leaf a one level deeper than leaf b.
  const PageNumber lopsided = branch({branch({a, a}, {2}), b}, {2});
  RangeCursor<U64Type, BytesType> c(RangeBound::unbounded(), RangeBound::unbounded(), lopsided, db.pm, false);
  // The front descends through two branches to leaf a. The back then reaches leaf b through one,
  // and the mismatch shows as soon as both ends have a leaf.
  ASSERT_TRUE(c.next(CursorSide::Front).value().has_value());
  EXPECT_EQ(c.next(CursorSide::Back).error().to_string(), "DB corrupted: Btree leaves lie at unequal depths");
  // The control case: the same leaves and builders in a regular shape give all four entries from
  // either end, so the errors above come from the shape of the trees.
  const PageNumber sound = branch({a, b}, {2});
  EXPECT_EQ(scan(sound, CursorSide::Front).value(), 4u);
  EXPECT_EQ(scan(sound, CursorSide::Back).value(), 4u);
}

}  // namespace
}  // namespace vexd
