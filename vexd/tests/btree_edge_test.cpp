// Splits and merges at their exact thresholds (a third of a page, a page, 65535 pairs, the
// one-pair leaf of a page or more), removal through a remove-on-drop guard, and the guard of a
// removal that failed further up.
#include <gtest/gtest.h>

#include "vexd/tests/tree_harness.h"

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

// (record id, value length) per pair, one list per leaf.
using LeafLayout = std::vector<std::pair<uint64_t, size_t>>;

// Writes the leaves and, for two or more, a root branch over them (separators: each leaf's
// last key) in one transaction and commits them; returns the root.
BtreeHeader build_record_tree(TestDb& db, const std::vector<LeafLayout>& leaves) {
  TestTxn txn(db);
  PageAllocator alloc = txn.allocator();
  std::vector<PageNumber> pages;
  std::vector<Bytes> separators;
  uint64_t count = 0;
  for (const LeafLayout& layout : leaves) {
    std::vector<Bytes> keys, values;
    for (const auto& [k, len] : layout) {
      keys.push_back(u64_key(k));
      values.emplace_back(len, static_cast<uint8_t>(k));
    }
    LeafBuilder builder(8, VARIABLE_WIDTH, layout.size());
    for (size_t i = 0; i < layout.size(); ++i) builder.push(keys[i], values[i]);
    pages.push_back(builder.build(alloc, nullptr).value().page);
    separators.push_back(keys.back());
    count += layout.size();
  }
  PageNumber root = pages[0];
  if (pages.size() > 1) {
    BranchBuilder branch(8, pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      branch.push_child(pages[i], DEFERRED_CHECKSUM);
      if (i + 1 < pages.size()) branch.push_key(separators[i]);
    }
    root = branch.build(alloc, nullptr).value().page;
  }
  auto tree = txn.tree<U64Type, BytesType>(BtreeHeader{root, DEFERRED_CHECKSUM, count});
  return *txn.commit(*tree).value();
}

struct PageShape {
  uint8_t type;
  uint32_t count;  // pairs of a leaf, keys of a branch
};
PageShape shape(PageManager& pm, PageNumber page) {
  auto p = pm.get_page(page).value();
  return {p.memory()[0], load_u16(p.memory().data() + 2)};
}
PageNumber child(PageManager& pm, PageNumber branch, uint32_t i) {
  auto p = pm.get_page(branch).value();
  return BranchAccessor(p.memory(), 8).child_page(i);
}

// Leaf A = {1: a bytes, 2: 10 bytes}, leaf B = {10: b bytes}; key 2 is removed from A.
struct MergeCase {
  const char* name;
  size_t a, b;
  bool root_stays_branch;  // else the two leaves became the root leaf
  bool sibling_kept;       // B's page is still child 1
};

TEST(BtreeThresholds, LeafMergeAtAThirdAndAtAPage) {
  // A leaf needs 4 + 12 per pair + its value bytes (8-byte keys, one value offset per pair).
  const MergeCase cases[] = {
      {"remainder of exactly a third stays alone", 1349, 100, true, true},
      {"remainder one byte under a third merges", 1348, 100, false, false},
      {"one-pair sibling ending at the page end is not merged", 100, 4080, true, true},
      {"one-pair sibling ending one byte earlier is merged, then split", 100, 4079, true, false},
      {"merged leaf of exactly a page is one page", 100, 3968, false, false},
      {"merged leaf one byte over a page is two leaves", 100, 3969, true, false},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db = TestDb::create(4096);
    const BtreeHeader root = build_record_tree(db, {{{1, c.a}, {2, 10}}, {{10, c.b}}});
    const PageNumber sibling = child(*db.pm, root.root, 1);
    TestTxn txn(db);
    auto tree = txn.tree<U64Type, BytesType>(root);
    auto removed = tree->remove(u64_key(2));
    ASSERT_TRUE(removed.ok() && removed.value().has_value());
    EXPECT_EQ(removed.value()->value().size(), 10u);
    removed = Result<std::optional<AccessGuard>>(std::optional<AccessGuard>());
    const BtreeHeader now = *tree->root();
    EXPECT_EQ(now.length, 2u);
    const PageShape top = shape(*db.pm, now.root);
    if (c.root_stays_branch) {
      ASSERT_EQ(top.type, BRANCH);
      EXPECT_EQ(top.count, 1u);
      EXPECT_EQ(child(*db.pm, now.root, 1) == sibling, c.sibling_kept);
      if (!c.sibling_kept) {
        // The split's separator is the last key of the first leaf.
        auto p = db.pm->get_page(now.root).value();
        EXPECT_EQ(Bytes(BranchAccessor(p.memory(), 8).key(0)->begin(), BranchAccessor(p.memory(), 8).key(0)->end()),
                  u64_key(1));
      }
    } else {
      EXPECT_EQ(top.type, LEAF);
      EXPECT_EQ(top.count, 2u);
    }
    auto committed = txn.commit(*tree);
    ASSERT_TRUE(committed.ok());
    auto walked = testing::walk_tree<U64Type, BytesType>(*db.pm, committed.value());
    ASSERT_TRUE(walked.ok()) << walked.error().to_string();
    ASSERT_EQ(walked.value().entries.size(), 2u);
    EXPECT_EQ(walked.value().entries[0].second.size(), c.a);
    EXPECT_EQ(walked.value().entries[1].second.size(), c.b);
    EXPECT_TRUE(testing::allocated_exactly(*db.pm, walked.value().pages));
  }
}

TEST(BtreeThresholds, BranchResultAtAThird) {
  TestDb db = TestDb::create(4096);
  TestTxn txn(db);
  PageAllocator alloc = txn.allocator();
  // A variable-key branch of one key needs the key bytes + 28 + 32.
  for (const auto& [key_len, kind] : {std::pair{size_t{1305}, DeletionResult::Kind::Subtree},
                                      std::pair{size_t{1304}, DeletionResult::Kind::PartialBranch}}) {
    const Bytes key(key_len, 'k');
    BranchBuilder builder(VARIABLE_WIDTH, 2);
    builder.push_child(PageNumber(0, 3, 0), 1);
    builder.push_key(key);
    builder.push_child(PageNumber(0, 4, 0), 2);
    auto r = builder.to_deletion_result(4096, alloc, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().kind(), kind);
  }
  BranchBuilder lone(VARIABLE_WIDTH, 1);
  lone.push_child(PageNumber(0, 3, 0), 77);
  auto r = lone.to_deletion_result(4096, alloc, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().kind(), DeletionResult::Kind::DeletedBranch);
  EXPECT_EQ(r.value().checksum(), 77u);
  txn.abort();
}

// 65535 pairs of 8-byte keys and empty values fill 786424 bytes, well inside a 1 MiB page:
// the pair count alone decides.
TEST(BtreeThresholds, LeafOf65535Pairs) {
  TestDb db = TestDb::create(1 << 20);
  std::vector<Bytes> keys;
  for (uint64_t i = 0; i < MAX_PAIRS; ++i) keys.push_back(u64_key(2 * i));
  const Bytes empty;
  auto build = [&](TestTxn& txn, size_t n) {
    PageAllocator alloc = txn.allocator();
    LeafBuilder builder(8, VARIABLE_WIDTH, n);
    for (size_t i = 0; i < n; ++i) builder.push(keys[i], empty);
    const PageNumber leaf = builder.build(alloc, nullptr).value().page;
    return txn.tree<U64Type, BytesType>(BtreeHeader{leaf, DEFERRED_CHECKSUM, n});
  };
  {
    // One pair short of the limit: the next pair goes into the leaf in place.
    TestTxn txn(db);
    auto tree = build(txn, MAX_PAIRS - 1);
    const PageNumber leaf = tree->root()->root;
    ASSERT_TRUE(tree->insert(u64_key(1), empty).ok());
    EXPECT_EQ(tree->root()->root, leaf);
    EXPECT_EQ(shape(*db.pm, leaf).count, MAX_PAIRS);
    txn.abort();
  }
  {
    // At the right edge a full leaf keeps its pairs and the new pair opens a leaf.
    TestTxn txn(db);
    auto tree = build(txn, MAX_PAIRS);
    const PageNumber leaf = tree->root()->root;
    ASSERT_TRUE(tree->insert(u64_key(2 * MAX_PAIRS), empty).ok());
    const PageNumber root = tree->root()->root;
    ASSERT_EQ(shape(*db.pm, root).type, BRANCH);
    EXPECT_EQ(child(*db.pm, root, 0), leaf);
    EXPECT_EQ(shape(*db.pm, leaf).count, MAX_PAIRS);
    EXPECT_EQ(shape(*db.pm, child(*db.pm, root, 1)).count, 1u);
    txn.abort();
  }
  {
    // Elsewhere the full leaf is rebuilt into two.
    TestTxn txn(db);
    auto tree = build(txn, MAX_PAIRS);
    ASSERT_TRUE(tree->insert(u64_key(7), empty).ok());
    const PageNumber root = tree->root()->root;
    ASSERT_EQ(shape(*db.pm, root).type, BRANCH);
    const uint32_t left = shape(*db.pm, child(*db.pm, root, 0)).count;
    const uint32_t right = shape(*db.pm, child(*db.pm, root, 1)).count;
    EXPECT_EQ(left + right, MAX_PAIRS + 1);
    EXPECT_LE(left, MAX_PAIRS);
    EXPECT_LE(right, MAX_PAIRS);
    EXPECT_EQ(tree->len(), MAX_PAIRS + 1u);
    txn.abort();
  }
  {
    // A split whose byte half lies at its last pair still leaves at most 65535 pairs per leaf.
    TestTxn txn(db);
    PageAllocator alloc = txn.allocator();
    LeafBuilder builder(8, VARIABLE_WIDTH, MAX_PAIRS + 2);
    for (size_t i = 0; i < MAX_PAIRS; ++i) builder.push(keys[i], empty);
    const Bytes k1 = u64_key(2 * MAX_PAIRS), k2 = u64_key(2 * MAX_PAIRS + 2);
    const Bytes big(3 << 20, 1);
    builder.push(k1, empty);
    builder.push(k2, big);
    auto split = builder.build_split(alloc, nullptr);
    ASSERT_TRUE(split.ok());
    EXPECT_EQ(split.value().first_count, MAX_PAIRS);
    EXPECT_EQ(load_u16(split.value().first.mem().data() + 2), MAX_PAIRS);
    EXPECT_EQ(load_u16(split.value().second.mem().data() + 2), 2u);
    EXPECT_EQ(split.value().separator, keys[MAX_PAIRS - 1]);
  }
}

// A removal from a leaf this transaction wrote keeps its page: the pair leaves the page when
// the returned guard is released, also when the caller ignores the guard.
TEST(BtreeRemoveOnDrop, PairLeavesWhenTheGuardGoes) {
  TestDb db = TestDb::create(4096);
  TestTxn txn(db);
  auto tree = txn.tree<U64Type, BytesType>(std::nullopt);
  for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(tree->insert(u64_key(i), Bytes(100, static_cast<uint8_t>(i))).ok());
  const PageNumber leaf = tree->root()->root;
  ASSERT_EQ(shape(*db.pm, leaf).type, LEAF);
  {
    auto removed = tree->remove(u64_key(5));
    ASSERT_TRUE(removed.ok() && removed.value().has_value());
    const AccessGuard& guard = *removed.value();
    EXPECT_TRUE(guard.removes_on_drop());
    EXPECT_EQ(Bytes(guard.value().begin(), guard.value().end()), Bytes(100, 5));
    EXPECT_EQ(tree->len(), 19u);
  }
  EXPECT_EQ(tree->root()->root, leaf);
  EXPECT_EQ(shape(*db.pm, leaf).count, 19u);
  (void)tree->remove(u64_key(6));  // the guard is dropped at once
  EXPECT_EQ(shape(*db.pm, leaf).count, 18u);
  for (uint64_t i = 0; i < 20; ++i) {
    auto got = tree->get(u64_key(i));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().has_value(), i != 5 && i != 6) << i;
  }
  // Without in-place removal the leaf is rebuilt and the guard removes nothing.
  auto copied = tree->remove(u64_key(7), false);
  ASSERT_TRUE(copied.ok() && copied.value().has_value());
  EXPECT_FALSE(copied.value()->removes_on_drop());
  EXPECT_NE(tree->root()->root, leaf);
}

// A committed root branch whose last key ends beyond its page (the search for the first key
// never reads it) over a leaf the transaction believes it wrote: the removal edits nothing until its guard
// goes, and the branch repair that follows fails. The failed removal must not take the pair out.
TEST(BtreeRemoveOnDrop, FailedRemovalLeavesThePair) {
  TestDb db = TestDb::create(4096);
  std::optional<BtreeHeader> root;
  {
    TestTxn txn(db);
    auto tree = txn.tree<StrType, BytesType>(std::nullopt);
    for (int i = 0; i < 400; ++i) {
      const std::string k = "key" + std::to_string(1000 + i);
      ASSERT_TRUE(tree->insert(Bytes(k.begin(), k.end()), Bytes(30, 1)).ok());
    }
    root = txn.commit(*tree).value();
  }
  auto root_page = db.pm->get_page(root->root).value();
  BranchAccessor branch(root_page.memory(), VARIABLE_WIDTH);
  ASSERT_EQ(root_page.memory()[0], BRANCH);
  ASSERT_GE(branch.num_keys(), 3u);
  const PageNumber leaf0 = branch.child_page(0);
  const uint32_t pairs = shape(*db.pm, leaf0).count;
  const uint64_t at = root->root.address_range_start(4096, db.pm->region_size(), db.pm->region_header_bytes());
  const uint32_t n = branch.num_keys();
  store_u32(db.file->data.data() + at + 24 * n + 32 + 4 * (n - 1), 0xFFFF);
  root_page = CachedPage{};
  db.pm->cache().invalidate_read_cache();

  TestTxn txn(db);
  txn.allocated->insert(leaf0);
  auto tree = txn.tree<StrType, BytesType>(root);
  const std::string first = "key1000";
  auto removed = tree->remove(Bytes(first.begin(), first.end()));
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().kind(), StorageError::Kind::Corrupted);
  EXPECT_TRUE(txn.guard->poisoned());
  EXPECT_EQ(shape(*db.pm, leaf0).count, pairs);
  (void)txn.allocated->remove(leaf0);
  txn.abort();
}

// The prefetches of a search and of a leaf edit read a page's header and its end offsets: over
// damaged or short pages every read stays inside the page (the sanitizer build checks each
// load against the exact-size buffer).
TEST(PagePrefetch, ReadsOnlyInsideDamagedPages) {
  struct Case {
    const char* name;
    size_t size;
    uint8_t type;
    uint16_t n;
    uint32_t key_width, value_width;
    size_t end_at;     // where a stored end offset goes (0: none)
    uint32_t end;
  };
  const Case cases[] = {
      {"short page", 6, LEAF, 1, VARIABLE_WIDTH, VARIABLE_WIDTH, 0, 0},
      {"no pairs", 64, LEAF, 0, VARIABLE_WIDTH, VARIABLE_WIDTH, 0, 0},
      {"leaf tables past the page", 4096, LEAF, 65535, VARIABLE_WIDTH, VARIABLE_WIDTH, 0, 0},
      {"leaf tables end at the page end", 28, LEAF, 3, VARIABLE_WIDTH, VARIABLE_WIDTH, 12, 28},
      {"leaf key end past the page", 4096, LEAF, 4, VARIABLE_WIDTH, VARIABLE_WIDTH, 16, 0xFFFFFFFF},
      {"leaf key end before the tables", 4096, LEAF, 4, VARIABLE_WIDTH, 8, 16, 2},
      {"fixed keys past the page", 64, LEAF, 10, 16, VARIABLE_WIDTH, 0, 0},
      {"leaf value end past the page", 4096, LEAF, 4, VARIABLE_WIDTH, VARIABLE_WIDTH, 20 + 12, 0xFFFFFFF0},
      {"fixed values past the page", 64, LEAF, 10, VARIABLE_WIDTH, 100, 4 + 36, 44},
      {"branch tables end at the page end", 60, BRANCH, 1, VARIABLE_WIDTH, VARIABLE_WIDTH, 56, 60},
      {"branch tables past the page", 4096, BRANCH, 200, VARIABLE_WIDTH, VARIABLE_WIDTH, 0, 0},
      {"branch fixed keys past the page", 90, BRANCH, 2, 8, VARIABLE_WIDTH, 0, 0},
      {"branch key end past the page", 4096, BRANCH, 10, VARIABLE_WIDTH, VARIABLE_WIDTH, 24 * 10 + 32 + 36, 0xFFFFFFF0},
      {"tables past the prefetch limit", 16384, LEAF, 1500, VARIABLE_WIDTH, VARIABLE_WIDTH, 4 + 4 * 1499, 16384},
      {"unknown type", 4096, 7, 10, VARIABLE_WIDTH, VARIABLE_WIDTH, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> page(c.size);
    page[0] = c.type;
    if (c.size >= 4) store_u16(page.data() + 2, c.n);
    if (c.end_at != 0) store_u32(page.data() + c.end_at, c.end);
    const std::span<const uint8_t> bytes(page.data(), page.size());
    prefetch_search(bytes, c.key_width, c.value_width);
    prefetch_leaf_edit(bytes, c.key_width, c.value_width, 124);
    EXPECT_EQ(page[0], c.type);
  }
}

}  // namespace
}  // namespace vexd
