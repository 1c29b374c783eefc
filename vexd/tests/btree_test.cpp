// Page formats against byte fixtures, the right-edge rule, the depth bound, poisoning after a
// failed mutation, damaged pages, and the allocator-state seams through a real tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "vexd/tests/tree_harness.h"
#include "vexd/tree_store/allocator_state_tree.h"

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

Bytes page_prefix(const WritablePage& page, size_t n) { return Bytes(page.mem().begin(), page.mem().begin() + n); }

TEST(BtreePages, LeafAndBranchBytes) {
  TestDb db = TestDb::create();
  TestTxn txn(db);
  PageAllocator alloc = txn.allocator();
  {
  const Bytes ab = {0x61, 0x62}, c = {0x63}, v1 = {1, 2, 3}, v2 = {4, 5};
  LeafBuilder var(VARIABLE_WIDTH, VARIABLE_WIDTH, 2);
  var.push(ab, v1);
  var.push(c, v2);
  auto leaf = var.build(alloc, nullptr);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(page_prefix(leaf.value(), 28),
            (Bytes{1, 0, 2, 0, 0x16, 0, 0, 0, 0x17, 0, 0, 0, 0x1a, 0, 0, 0, 0x1c, 0, 0, 0, 0x61, 0x62, 0x63, 1, 2, 3, 4, 5}));

  const Bytes k7 = u64_key(7), k9 = u64_key(9), aa = {0xaa}, bbcc = {0xbb, 0xcc};
  LeafBuilder fixed(8, VARIABLE_WIDTH, 2);
  fixed.push(k7, aa);
  fixed.push(k9, bbcc);
  auto leaf2 = fixed.build(alloc, nullptr);
  ASSERT_TRUE(leaf2.ok());
  Bytes expect = {1, 0, 2, 0, 0x1d, 0, 0, 0, 0x1f, 0, 0, 0};
  expect.insert(expect.end(), k7.begin(), k7.end());
  expect.insert(expect.end(), k9.begin(), k9.end());
  expect.insert(expect.end(), {0xaa, 0xbb, 0xcc});
  EXPECT_EQ(page_prefix(leaf2.value(), 31), expect);
  LeafAccessor view(leaf2.value().mem(), 8, VARIABLE_WIDTH);
  EXPECT_EQ(view.length_of_pairs(0, 0), 0u);
  EXPECT_EQ(view.length_of_pairs(0, 2), 19u);
  EXPECT_EQ(view.total_length(), 31u);
  EXPECT_EQ(view.value_start(2), 31u);
  EXPECT_FALSE(view.value_start(3).has_value());

  // A branch of one key: variable keys end at 56 and start at 60; 8-byte keys lie at 56..64.
  BranchBuilder vb(VARIABLE_WIDTH, 2);
  vb.push_child(PageNumber(0, 5, 0), 11);
  vb.push_key(c);
  vb.push_child(PageNumber(1, 6, 2), DEFERRED_CHECKSUM);
  auto branch = vb.build(alloc, nullptr);
  ASSERT_TRUE(branch.ok());
  const auto b = branch.value().mem();
  EXPECT_EQ(load_u32(b.data() + 56), 61u);
  EXPECT_EQ(b[60], 0x63);
  BranchAccessor ba(b, VARIABLE_WIDTH);
  EXPECT_EQ(ba.child_page(1), PageNumber(1, 6, 2));
  EXPECT_EQ(ba.child_checksum(0), 11u);
  EXPECT_EQ(ba.child_for_key(c, StrType::compare), 0u);  // equal to a separator goes left
  const Bytes d = {0x64};
  EXPECT_EQ(ba.child_for_key(d, StrType::compare), 1u);
  BranchBuilder fb(8, 2);
  fb.push_child(PageNumber(0, 5, 0), 1);
  fb.push_key(k9);
  fb.push_child(PageNumber(0, 6, 0), 2);
  auto fbranch = fb.build(alloc, nullptr);
  ASSERT_TRUE(fbranch.ok());
  EXPECT_EQ(Bytes(fbranch.value().mem().begin() + 56, fbranch.value().mem().begin() + 64), k9);
  }  // the pages go back to the write buffer before the abort frees them
  txn.abort();
}

TEST(BtreePages, KeyOrders) {
  auto b = [](std::string s) { return Bytes(s.begin(), s.end()); };
  EXPECT_TRUE(compare_str_key(b("ab"), b("abc")) < 0);
  EXPECT_TRUE(compare_str_key(b("abc"), b("b")) < 0);
  EXPECT_TRUE(compare_str_key(b("Z"), b("a")) < 0);
  EXPECT_TRUE(compare_str_key(b("\xc3\xa9"), b("z")) > 0);
  EXPECT_TRUE(compare_u64_key(u64_key(256), u64_key(255)) > 0);
  EXPECT_TRUE(compare_bytes(Bytes{}, Bytes{0}) < 0);
  EXPECT_TRUE(compare_bytes(Bytes{0}, Bytes{0, 0}) < 0);
  EXPECT_TRUE(compare_bytes(Bytes{0x80}, Bytes{0x7f}) > 0);
  const auto t59 = TransactionIdWithPagination{5, 9}.to_bytes(), t60 = TransactionIdWithPagination{6, 0}.to_bytes();
  EXPECT_TRUE(TransactionIdWithPagination::compare(t59, t60) < 0);
  const auto r2 = AllocatorStateKey::region_key(2).to_bytes(), r10 = AllocatorStateKey::region_key(10).to_bytes();
  EXPECT_TRUE(AllocatorStateKey::compare(r2, r10) < 0);
  const Bytes damaged = {9, 0, 0, 0, 0};
  EXPECT_TRUE(AllocatorStateKey::compare(damaged, AllocatorStateKey::transaction_id_key().to_bytes()) > 0);
  EXPECT_EQ(TypeName::from_bytes(Bytes{1, 'u', '6', '4'}).value(), type_name_of_u64());
  EXPECT_NE(TypeName::from_bytes(Bytes{2, 'u', '6', '4'}).value(), type_name_of_u64());
  EXPECT_EQ(type_name_of_u64().to_bytes(), (Bytes{1, 'u', '6', '4'}));
  for (const Bytes& bad : {Bytes{}, Bytes{0, 'a'}, Bytes{5, 'a'}, Bytes{1, 0xff}})
    EXPECT_EQ(TypeName::from_bytes(bad).error().kind(), StorageError::Kind::Corrupted);
  const Bytes subtree = serialize_subtree_value(BtreeHeader{PageNumber(0, 5, 0), 0, 7});
  Bytes expect(33, 0);
  expect[0] = 3;
  expect[1] = 5;
  expect[25] = 7;
  EXPECT_EQ(subtree, expect);
  EXPECT_EQ(parse_multimap_value(subtree).value(), (BtreeHeader{PageNumber(0, 5, 0), 0, 7}));
  EXPECT_FALSE(parse_multimap_value(Bytes{1, 9, 9}).value().has_value());
  for (const Bytes& bad : {Bytes{}, Bytes{2, 0}, Bytes(32, 3)})
    EXPECT_EQ(parse_multimap_value(bad).error().kind(), StorageError::Kind::Corrupted);
}

// Ascending keys leave full leaves behind: every leaf but the last holds as many 100-byte
// records as fit in a page (36), and the tree checksums verify after the commit.
TEST(BtreeInsert, AscendingKeysFillLeaves) {
  TestDb db = TestDb::create();
  TestTxn txn(db);
  auto tree = txn.tree<U64Type, BytesType>(std::nullopt);
  const Bytes value(100, 7);
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(tree->insert(u64_key(i), value).ok());
  auto root = txn.commit(*tree);
  ASSERT_TRUE(root.ok());
  auto walked = testing::walk_tree<U64Type, BytesType>(*db.pm, root.value());
  ASSERT_TRUE(walked.ok()) << walked.error().to_string();
  std::vector<uint32_t> leaf_sizes;
  for (PageNumber p : walked.value().pages) {
    auto page = db.pm->get_page(p).value();
    if (page.memory()[0] == LEAF) leaf_sizes.push_back(load_u16(page.memory().data() + 2));
  }
  // walk_tree visits the leaves from left to right.
  ASSERT_EQ(leaf_sizes.size(), 28u);
  for (size_t i = 0; i + 1 < leaf_sizes.size(); ++i) EXPECT_EQ(leaf_sizes[i], 36u);
  EXPECT_EQ(leaf_sizes.back(), 1000u - 27 * 36);
  EXPECT_TRUE(testing::allocated_exactly(*db.pm, walked.value().pages));
}

// put() stores what insert() stores and counts the entries alike, on every path a replacement
// or an addition takes: the file after the commit is byte for byte the same.
TEST(BtreeInsert, PutStoresWhatInsertStores) {
  struct Case {
    const char* name;
    uint64_t committed;  // entries 0..committed-1 of 100 bytes, committed first
    bool touched;        // the key's leaf is written in the transaction before the change
    uint64_t key;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"into an empty tree", 0, false, 5, 100},
      {"new key, committed leaf", 10, false, 50, 100},
      {"new key, own leaf", 10, true, 50, 100},
      {"same length, committed leaf", 10, false, 3, 100},
      {"same length, own leaf", 10, true, 3, 100},
      {"shorter, committed leaf", 10, false, 3, 10},
      {"longer, own leaf", 10, true, 3, 300},
      {"longer, committed leaf of a deep tree", 2000, false, 1000, 3000},
      {"new key splitting a full own leaf", 36, true, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> files[2];
    uint64_t lengths[2];
    for (int use_put = 0; use_put < 2; ++use_put) {
      TestDb db = TestDb::create();
      std::optional<BtreeHeader> root;
      if (c.committed) {
        TestTxn base(db);
        auto tree = base.tree<U64Type, BytesType>(std::nullopt);
        for (uint64_t i = 0; i < c.committed; ++i) ASSERT_TRUE(tree->insert(u64_key(i), Bytes(100, 1)).ok());
        root = base.commit(*tree).value();
      }
      TestTxn txn(db);
      auto tree = txn.tree<U64Type, BytesType>(root);
      if (c.touched) {
        ASSERT_TRUE(tree->insert(u64_key(c.key ^ 1), Bytes(100, 2)).ok());
      }
      const Bytes value(c.length, 9);
      if (use_put) {
        ASSERT_TRUE(tree->put(u64_key(c.key), value).ok());
      } else {
        ASSERT_TRUE(tree->insert(u64_key(c.key), value).ok());
      }
      lengths[use_put] = tree->len();
      auto found = tree->get(u64_key(c.key)).value();
      ASSERT_TRUE(found);
      EXPECT_EQ(Bytes(found->value().begin(), found->value().end()), value);
      found.reset();
      ASSERT_TRUE(txn.commit(*tree).ok());
      files[use_put] = db.file->data;
    }
    EXPECT_EQ(lengths[1], lengths[0]);
    EXPECT_TRUE(files[1] == files[0]);
  }
}

// First and last entries of record and index tables, read as record ids.
TEST(BtreeEnds, FirstAndLastRecordIds) {
  TestDb db = TestDb::create();
  TestTxn txn(db);
  auto records = txn.tree<U64Type, BytesType>(std::nullopt);
  EXPECT_FALSE(records->first().value().has_value());
  EXPECT_FALSE(records->last().value().has_value());
  ASSERT_TRUE(records->insert(u64_key(1), Bytes(100, 1)).ok());
  EXPECT_EQ(records->first().value()->key.value_u64(), 1u);
  EXPECT_EQ(std::move(*records->last().value()).take_key_u64(), 1u);
  for (uint64_t id = 2; id <= 300; ++id) ASSERT_TRUE(records->insert(u64_key(id), Bytes(100, 1)).ok());
  EXPECT_EQ(std::move(*records->first().value()).take_key_u64(), 1u);
  EXPECT_EQ(std::move(*records->last().value()).take_key_u64(), 300u);
  auto index = txn.tree<BytesType, U64Type>(std::nullopt);
  ASSERT_TRUE(index->insert(Bytes{'m'}, u64_key(7)).ok());
  ASSERT_TRUE(index->insert(Bytes{'a', 'b'}, u64_key(1)).ok());
  ASSERT_TRUE(index->insert(Bytes{'z'}, u64_key(9)).ok());
  auto first = index->first().value();
  EXPECT_EQ(Bytes(first->value.value().begin(), first->value.value().end()), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::move(*first).take_value_u64(), 1u);
  EXPECT_EQ(std::move(*index->last().value()).take_value_u64(), 9u);
  txn.abort();
}

// A path of 128 pages is the most any descent follows; a cycle ends the same way.
TEST(BtreeDepth, ChainsAndCyclesStopAtTheBound) {
  TestDb db = TestDb::create();
  TestTxn txn(db);
  PageAllocator alloc = txn.allocator();
  const Bytes key = u64_key(5), value = {1};
  LeafBuilder lb(8, VARIABLE_WIDTH, 1);
  lb.push(key, value);
  PageNumber below = lb.build(alloc, nullptr).value().page;
  std::vector<PageNumber> chain;  // chain[i]: i + 1 branches above the leaf
  for (int i = 0; i < 128; ++i) {
    BranchBuilder bb(8, 2);
    bb.push_child(below, DEFERRED_CHECKSUM);
    bb.push_key(key);
    bb.push_child(below, DEFERRED_CHECKSUM);
    below = bb.build(alloc, nullptr).value().page;
    chain.push_back(below);
  }
  auto header = [&](PageNumber root) { return BtreeHeader{root, DEFERRED_CHECKSUM, 1}; };
  auto ok = Btree<U64Type, BytesType>::make(header(chain[126]), txn.guard, db.pm).value();
  auto found = ok.get(key);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found.value().has_value());
  auto deep = Btree<U64Type, BytesType>::make(header(chain[127]), txn.guard, db.pm).value();
  EXPECT_EQ(deep.get(key).error().to_string(), "DB corrupted: Btree exceeded maximum depth");
  EXPECT_TRUE(deep.first().ok());  // first and last walk one level more

  // A branch whose children are itself.
  BranchBuilder bb(8, 2);
  bb.push_child(PageNumber(), 0);
  bb.push_key(key);
  bb.push_child(PageNumber(), 0);
  WritablePage self = bb.build(alloc, nullptr).value();
  BranchMutator(self.mem_mut()).write_child_page(0, self.page, 0);
  BranchMutator(self.mem_mut()).write_child_page(1, self.page, 0);
  const PageNumber cycle = self.page;
  { WritablePage drop = std::move(self); }
  TestTxn other(db);  // a transaction for which these pages are committed
  auto tree = other.tree<U64Type, BytesType>(header(cycle));
  EXPECT_EQ(tree->get(key).error().to_string(), "DB corrupted: Btree exceeded maximum depth");
  EXPECT_EQ(tree->insert(u64_key(9), value).error().to_string(), "DB corrupted: Btree exceeded maximum depth");
  // The failed insert poisoned the transaction: every later operation answers its error.
  EXPECT_EQ(tree->remove(key).error().to_string(), "DB corrupted: Btree exceeded maximum depth");
  EXPECT_TRUE(other.guard->poisoned());
  auto chained = other.tree<U64Type, BytesType>(header(chain[127]));
  EXPECT_EQ(chained->insert(key, value).error().to_string(), "DB corrupted: Btree exceeded maximum depth");
  other.abort();
  txn.abort();
}

// Committed trees with flipped bytes: every lookup, insert and removal gives a value or an
// error, never a crash or a read outside a page (run under the sanitizers).
TEST(BtreeDamage, FlippedBytesGiveValuesOrErrors) {
  std::mt19937_64 rng(99);
  TestDb db = TestDb::create();
  std::optional<BtreeHeader> root;
  std::vector<PageNumber> pages;
  {
    TestTxn txn(db);
    auto tree = txn.tree<StrType, BytesType>(std::nullopt);
    for (int i = 0; i < 3000; ++i) {
      Bytes k(4 + rng() % 20), v(rng() % 120);
      for (auto& c : k) c = static_cast<uint8_t>(rng());
      ASSERT_TRUE(tree->insert(k, v).ok());
    }
    root = txn.commit(*tree).value();
    pages = testing::walk_tree<StrType, BytesType>(*db.pm, root).value().pages;
  }
  const uint64_t page_size = db.pm->get_page_size();
  for (int trial = 0; trial < 40; ++trial) {
    auto copy = std::make_shared<testing::MemFile>();
    copy->data = db.file->data;
    for (int f = 0; f < 1 + trial % 8; ++f) {
      const PageNumber p = pages[rng() % pages.size()];
      const uint64_t at = page_size * (1 + p.page_index) + rng() % 64 + (rng() % 4 == 0 ? rng() % page_size : 0);
      copy->data[std::min<uint64_t>(at, copy->data.size() - 1)] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    auto opened = PageManager::open(std::make_unique<testing::MemoryBackend>(copy), PageStoreOptions{});
    ASSERT_TRUE(opened.ok());
    auto pm = opened.value().manager;
    pm->rebuild_allocators();
    for (PageNumber p : pages) (void)pm->mark_page_allocated(p);
    auto reader = Btree<StrType, BytesType>::make(root, TransactionGuard::untracked(), pm);
    for (int q = 0; q < 200 && reader.ok(); ++q) {
      Bytes k(4 + rng() % 20);
      for (auto& c : k) c = static_cast<uint8_t>(rng());
      auto got = reader.value().get(k);
      if (!got.ok()) {
        EXPECT_EQ(got.error().kind(), StorageError::Kind::Corrupted);
      }
    }
    TestDb damaged{copy, pm, 10};
    TestTxn txn(damaged);
    auto tree = txn.tree<StrType, BytesType>(root);
    for (int q = 0; q < 100; ++q) {
      Bytes k(4 + rng() % 20), v(rng() % 200);
      for (auto& c : k) c = static_cast<uint8_t>(rng());
      auto r = q % 2 ? tree->insert(k, v) : tree->remove(k);
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
        break;
      }
    }
    txn.abort();
  }
}

// The page store reserves the allocator state through an insert into "allocator_state", the
// commit overwrites the records in place, and the open checks the stamp through a lookup.
TEST(AllocatorStateTree, SeamsThroughARealTree) {
  TestDb db = TestDb::create();
  TestTxn txn(db);
  auto tree = txn.tree<AllocatorStateKeyType, BytesType>(std::nullopt);
  AllocatorStateTreeInserter inserter(*tree);
  auto regions = db.pm->reserve_allocator_state(inserter, txn.id);
  ASSERT_TRUE(regions.ok());
  AllocatorStateRecords records = db.pm->allocator_state_records();
  ASSERT_EQ(records.regions.size(), regions.value());
  for (uint32_t r = 0; r < regions.value(); ++r)
    ASSERT_TRUE(tree->insert_inplace(AllocatorStateKey::region_key(r).to_bytes(), records.regions[r]).ok());
  ASSERT_TRUE(tree->insert_inplace(AllocatorStateKey::tracker_key().to_bytes(), records.tracker).ok());
  EXPECT_EQ(tree->root()->checksum, DEFERRED_CHECKSUM);
  auto root = txn.commit(*tree);
  ASSERT_TRUE(root.ok());
  AllocatorStateTreeReader reader(Btree<AllocatorStateKeyType, BytesType>::make(root.value(), txn.guard, db.pm).value());
  EXPECT_TRUE(db.pm->is_valid_allocator_state(reader).value());
  auto stored = reader.get(AllocatorStateKey::tracker_key());
  ASSERT_TRUE(stored.ok() && stored.value().has_value());
  EXPECT_EQ(*stored.value(), records.tracker);
  auto last = Btree<AllocatorStateKeyType, BytesType>::make(root.value(), txn.guard, db.pm).value().last();
  ASSERT_TRUE(last.ok() && last.value().has_value());
  EXPECT_TRUE(std::ranges::equal(last.value()->key.value(), AllocatorStateKey::transaction_id_key().to_bytes()));
}

}  // namespace
}  // namespace vexd

namespace vexd {
namespace {

// New pages are not zero-filled before the tree writes them: the bytes past a built page's
// used length must still be zero, in the pages as cached and in the file after the commit.
// The heap is primed with freed blocks of garbage of the pages' sizes first; the workload
// inserts new keys over three transactions, so that committed pages are copied and pages are
// rebuilt, split and grown in place. (Removals and shrinking replacements in place leave the
// old bytes past the end, as they always did: not part of this workload.)
TEST(BtreePages, BytesPastTheUsedLengthOfNewPagesAreZero) {
  for (int i = 0; i < 256; ++i) {
    auto junk = std::make_shared_for_overwrite<uint8_t[]>(size_t{4096} << (i % 3));
    std::memset(junk.get(), 0xA5, size_t{4096} << (i % 3));
  }
  TestDb db = TestDb::create();
  std::optional<BtreeHeader> root;
  std::vector<uint64_t> keys(9000);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = i;
  std::mt19937_64 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t round = 0; round < 3; ++round) {
    TestTxn txn(db);
    auto tree = txn.tree<StrType, BytesType>(root);
    for (size_t i = round * 3000; i < (round + 1) * 3000; ++i) {
      const size_t size = rng() % 16 == 0 ? 3000 + rng() % 6000 : rng() % 200;
      ASSERT_TRUE(tree->insert(u64_key(keys[i]), Bytes(size, static_cast<uint8_t>(1 + rng() % 255))).ok());
    }
    auto committed = txn.commit(*tree);
    ASSERT_TRUE(committed.ok());
    root = committed.value();
  }
  auto walked = testing::walk_tree<StrType, BytesType>(*db.pm, root);
  ASSERT_TRUE(walked.ok());
  ASSERT_GT(walked.value().pages.size(), 10u);
  for (PageNumber p : walked.value().pages) {
    const CachedPage page = db.pm->get_page(p).value();
    const auto bytes = page.memory();
    const std::optional<uint64_t> used = bytes[0] == LEAF
                                             ? LeafAccessor(bytes, VARIABLE_WIDTH, VARIABLE_WIDTH).total_length()
                                             : BranchAccessor(bytes, VARIABLE_WIDTH).used_length();
    ASSERT_TRUE(used.has_value());
    const uint64_t offset = p.address_range_start(4096, db.pm->region_size(), db.pm->region_header_bytes());
    for (uint64_t at = *used; at < bytes.size(); ++at) {
      ASSERT_EQ(bytes[at], 0) << p.to_string() << " at " << at;
      ASSERT_EQ(db.file->data[offset + at], 0) << "file, " << p.to_string() << " at " << at;
    }
  }
}

// A branch whose child split is written straight from the old page: byte for byte the page a
// builder makes of the same children and keys, wherever the split child lies, for both key
// kinds, and with a stored page number carrying bits that its decoding drops.
TEST(BtreePages, BranchWithASplitChildIsTheBuiltBranch) {
  struct Case {
    uint32_t kw;
    uint32_t keys;
    uint32_t at;  // the split child
    size_t separator;
  };
  const Case cases[] = {{VARIABLE_WIDTH, 1, 0, 3}, {VARIABLE_WIDTH, 1, 1, 0},  {VARIABLE_WIDTH, 7, 0, 5},
                        {VARIABLE_WIDTH, 7, 3, 1}, {VARIABLE_WIDTH, 7, 7, 40}, {8, 1, 0, 8},
                        {8, 5, 2, 8},              {8, 5, 5, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.kw << ", " << c.keys << " keys, child " << c.at);
    TestDb db = TestDb::create();
    TestTxn txn(db);
    PageAllocator alloc = txn.allocator();
    std::mt19937_64 rng(c.keys * 31 + c.at);
    std::vector<Bytes> keys;
    std::vector<std::pair<PageNumber, u128>> children;
    for (uint32_t j = 0; j <= c.keys; ++j)
      children.emplace_back(PageNumber(0, 100 + j, 0), (u128{rng()} << 64) | rng());
    for (uint32_t j = 0; j < c.keys; ++j) {
      Bytes k(c.kw == VARIABLE_WIDTH ? 1 + rng() % 20 : c.kw);
      for (auto& b : k) b = static_cast<uint8_t>(rng());
      keys.push_back(k);
    }
    BranchBuilder old_builder(c.kw, children.size());
    for (const auto& [page, sum] : children) old_builder.push_child(page, sum);
    for (const Bytes& k : keys) old_builder.push_key(k);
    auto old_page = old_builder.build(alloc, nullptr);
    ASSERT_TRUE(old_page.ok());
    uint8_t* stored = old_page.value().mem_mut().data() + 16 * size_t{c.keys} + 24;
    store_u64(stored, load_u64(stored) | uint64_t{1} << 45);
    const BranchAccessor branch(old_page.value().mem(), c.kw);
    ASSERT_TRUE(branch.fully_valid());

    const Bytes separator(c.separator, 0x5a);
    const PageNumber left(1, 7, 0), right(2, 9, 1);
    const u128 left_sum = 0x1111, right_sum = DEFERRED_CHECKSUM;
    auto spliced = build_branch_with_split_child(branch, c.kw, c.at, left, left_sum, separator, right, right_sum,
                                                 alloc, nullptr);
    ASSERT_TRUE(spliced.ok());

    BranchBuilder expected_builder(c.kw, children.size() + 1);
    for (uint32_t j = 0; j <= c.keys; ++j) {
      if (j == c.at) {
        expected_builder.push_child(left, left_sum);
        expected_builder.push_child(right, right_sum);
      } else {
        expected_builder.push_child(branch.child_page(j), branch.child_checksum(j));
      }
    }
    for (uint32_t j = 0; j <= c.keys; ++j) {
      if (j == c.at) expected_builder.push_key(separator);
      if (j < c.keys) expected_builder.push_key(keys[j]);
    }
    auto expected = expected_builder.build(alloc, nullptr);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(Bytes(spliced.value().mem().begin(), spliced.value().mem().end()),
              Bytes(expected.value().mem().begin(), expected.value().mem().end()));
  }
}

// A leaf with a new pair written straight from the old page's blocks: byte for byte the pages,
// the separator and the split point a builder of the same pairs gives, whole and split, for
// every mix of key and value kinds, wherever the new pair goes, with empty items, and for a
// leaf of the most pairs there are (split only: the whole would hold one too many).
TEST(BtreePages, LeafWithANewPairIsTheBuiltLeaf) {
  struct Case {
    uint32_t kw, vw;
    uint32_t pairs;  // in the old leaf
    uint32_t pos;
    size_t max_item;  // variable items are 0 .. max_item bytes
  };
  constexpr uint32_t V = VARIABLE_WIDTH;
  const Case cases[] = {{V, V, 1, 0, 30},    {V, V, 1, 1, 30},       {V, V, 33, 0, 200},  {V, V, 33, 17, 200},
                        {V, V, 33, 33, 200}, {V, V, 9, 4, 1},        {V, V, 12, 6, 3000}, {8, V, 20, 10, 150},
                        {8, V, 20, 20, 0},   {V, 8, 20, 0, 40},      {8, 8, 40, 13, 0},   {8, 8, 1, 0, 0},
                        {8, 8, MAX_PAIRS, 0, 0},                     {8, V, MAX_PAIRS - 1, 70, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "widths " << c.kw << "/" << c.vw << ", " << c.pairs << " pairs, at "
                                      << c.pos);
    TestDb db = TestDb::create();
    TestTxn txn(db);
    PageAllocator alloc = txn.allocator();
    std::mt19937_64 rng(c.pairs * 131 + c.pos);
    auto item = [&](uint32_t width) {
      Bytes b(width == V ? rng() % (c.max_item + 1) : width);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      return b;
    };
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (uint32_t j = 0; j < c.pairs; ++j) pairs.emplace_back(item(c.kw), item(c.vw));
    const Bytes key = item(c.kw), value = item(c.vw);
    LeafBuilder old_builder(c.kw, c.vw, pairs.size());
    for (const auto& [k, v] : pairs) old_builder.push(k, v);
    auto old_page = old_builder.build(alloc, nullptr);
    ASSERT_TRUE(old_page.ok());
    const LeafAccessor leaf(old_page.value().mem(), c.kw, c.vw);
    ASSERT_TRUE(leaf.fully_valid());

    LeafBuilder expected(c.kw, c.vw, pairs.size() + 1);
    for (uint32_t j = 0; j <= c.pairs; ++j) {
      if (j == c.pos) expected.push(key, value);
      if (j < c.pairs) expected.push(pairs[j].first, pairs[j].second);
    }
    const LeafWithNewPair direct(leaf, c.kw, c.vw, c.pos, key, value);
    ASSERT_EQ(direct.len(), expected.len());
    ASSERT_EQ(direct.required_bytes(), expected.required_bytes());
    auto bytes = [](const WritablePage& p) { return Bytes(p.mem().begin(), p.mem().end()); };
    if (expected.len() <= MAX_PAIRS) {
      auto got = direct.build(alloc, nullptr);
      auto want = expected.build(alloc, nullptr);
      ASSERT_TRUE(got.ok() && want.ok());
      EXPECT_EQ(bytes(got.value()), bytes(want.value()));
    }
    auto got = direct.build_split(alloc, nullptr);
    auto want = expected.build_split(alloc, nullptr);
    ASSERT_TRUE(got.ok() && want.ok());
    EXPECT_EQ(got.value().first_count, want.value().first_count);
    EXPECT_EQ(got.value().separator, want.value().separator);
    EXPECT_EQ(bytes(got.value().first), bytes(want.value().first));
    EXPECT_EQ(bytes(got.value().second), bytes(want.value().second));
  }
}

// A pair inserted in place leaves the used bytes of the leaf a builder of the same pairs writes,
// for every mix of key and value kinds and wherever the pair goes (first, inside, last), with
// empty items.
TEST(BtreePages, InPlaceInsertGivesTheBuiltLeaf) {
  struct Case {
    uint32_t kw, vw;
    uint32_t pairs;
    uint32_t pos;
    size_t max_item;
  };
  constexpr uint32_t V = VARIABLE_WIDTH;
  const Case cases[] = {{V, V, 1, 0, 20},  {V, V, 1, 1, 20}, {V, V, 20, 0, 60}, {V, V, 20, 9, 60}, {V, V, 20, 20, 60},
                        {V, V, 6, 3, 1},   {8, V, 15, 0, 90}, {8, V, 15, 7, 0}, {8, V, 15, 15, 90}, {V, 8, 15, 0, 30},
                        {V, 8, 15, 8, 30}, {V, 8, 15, 15, 0}, {8, 8, 30, 0, 0}, {8, 8, 30, 11, 0}, {8, 8, 30, 30, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "widths " << c.kw << "/" << c.vw << ", " << c.pairs << " pairs, at "
                                      << c.pos);
    TestDb db = TestDb::create();
    TestTxn txn(db);
    PageAllocator alloc = txn.allocator();
    std::mt19937_64 rng(c.pairs * 17 + c.pos + c.kw);
    auto item = [&](uint32_t width) {
      Bytes b(width == V ? rng() % (c.max_item + 1) : width);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      return b;
    };
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (uint32_t j = 0; j < c.pairs; ++j) pairs.emplace_back(item(c.kw), item(c.vw));
    const Bytes key = item(c.kw), value = item(c.vw);
    LeafBuilder old_builder(c.kw, c.vw, pairs.size());
    for (const auto& [k, v] : pairs) old_builder.push(k, v);
    ASSERT_LT(old_builder.required_bytes() + key.size() + value.size() + 8, 4096u);
    auto page = old_builder.build(alloc, nullptr);
    ASSERT_TRUE(page.ok());
    LeafMutator(page.value().mem_mut(), c.kw, c.vw).insert(c.pos, key, value);

    LeafBuilder expected(c.kw, c.vw, pairs.size() + 1);
    for (uint32_t j = 0; j <= c.pairs; ++j) {
      if (j == c.pos) expected.push(key, value);
      if (j < c.pairs) expected.push(pairs[j].first, pairs[j].second);
    }
    auto want = expected.build(alloc, nullptr);
    ASSERT_TRUE(want.ok());
    const size_t used = static_cast<size_t>(expected.required_bytes());
    const auto got = page.value().mem();
    EXPECT_EQ(Bytes(got.begin(), got.begin() + used), Bytes(want.value().mem().begin(), want.value().mem().begin() + used));
  }
}

// Long write transactions over a page cache far too small for them, so that the write buffer
// evicts pages the writer's own page table names, with removals and replacements that free and
// rebuild such pages: every lookup inside the transaction and the committed tree agree with a
// model (and with the same work under the default cache).
TEST(BtreeWriterPages, PagesThatLeftTheWriteBufferOrWereFreedAreReadAgain) {
  for (const uint64_t cache : {uint64_t{64} << 10, uint64_t{1} << 20, uint64_t{1} << 30}) {
    SCOPED_TRACE(::testing::Message() << "cache " << cache);
    TestDb db = TestDb::create(4096, cache);
    std::map<uint64_t, Bytes> model;  // big-endian keys: the tree's order is the integers'
    auto key_of = [](uint64_t v) {
      Bytes b(8);
      for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
      return b;
    };
    std::optional<BtreeHeader> root;
    std::mt19937_64 rng(11);
    for (int round = 0; round < 2; ++round) {
      TestTxn txn(db);
      auto tree = txn.tree<StrType, BytesType>(root);
      for (int op = 0; op < 12000; ++op) {
        const uint64_t r = rng();
        const uint64_t n = r % 20000;
        if (r % 5 == 0) {
          auto removed = tree->remove(key_of(n));
          ASSERT_TRUE(removed.ok());
          ASSERT_EQ(removed.value().has_value(), model.erase(n) == 1);
        } else {
          const Bytes value(20 + (r >> 20) % 150, static_cast<uint8_t>(r >> 8));
          ASSERT_TRUE(tree->insert(key_of(n), value).ok());
          model[n] = value;
        }
        if (op % 3000 != 2999) continue;
        for (const auto& [k, v] : model) {
          auto got = tree->get(key_of(k));
          ASSERT_TRUE(got.ok());
          ASSERT_TRUE(got.value().has_value());
          ASSERT_EQ(Bytes(got.value()->value().begin(), got.value()->value().end()), v);
        }
      }
      auto committed = txn.commit(*tree);
      ASSERT_TRUE(committed.ok());
      root = committed.value();
      auto walked = testing::walk_tree<StrType, BytesType>(*db.pm, root);
      ASSERT_TRUE(walked.ok());
      ASSERT_EQ(walked.value().entries.size(), model.size());
      size_t i = 0;
      for (const auto& [k, v] : model) {
        ASSERT_EQ(walked.value().entries[i].first, key_of(k));
        ASSERT_EQ(walked.value().entries[i].second, v);
        ++i;
      }
    }
  }
}

// Opening a page as a leaf or a branch: each check's own message, in the order the checks
// run, and the smallest pages that pass. Pages: type byte, a byte, a 16-bit count, zeros.
TEST(BtreePages, OpeningADamagedPageNamesTheFirstCheckItFails) {
  constexpr uint32_t V = VARIABLE_WIDTH;
  const PageNumber at = PageNumber::from_le(0x0000000000000007ull);
  const std::string page = "Page " + at.to_string() + " corrupted. ";
  auto bytes = [](size_t len, uint8_t type, uint16_t count) {
    Bytes b(len);
    if (len > 0) b[0] = type;
    if (len >= 4) store_u16(b.data() + 2, count);
    return b;
  };
  struct Case {
    Bytes page;
    uint32_t kw, vw;
    const char* error;  // null: opens
  };
  const Case leaves[] = {
      {bytes(3, LEAF, 0), V, V, "Not a leaf page"},
      {bytes(64, BRANCH, 1), V, V, "Not a leaf page"},
      {bytes(64, LEAF, 0), V, V, "zero"},
      {bytes(11, LEAF, 1), V, V, "Leaf offsets lie beyond the page"},   // 4 + 8 offset bytes
      {bytes(12, LEAF, 1), V, V, nullptr},
      {bytes(27, LEAF, 2), 8, V, "Leaf offsets lie beyond the page"},   // 4 + 2 * 4 + 2 * 8
      {bytes(28, LEAF, 2), 8, V, nullptr},
      {bytes(4, LEAF, 2), 0, 0, nullptr},
  };
  for (const Case& c : leaves) {
    SCOPED_TRACE(::testing::Message() << "leaf of " << c.page.size() << " bytes, widths " << c.kw << "/" << c.vw);
    auto r = LeafAccessor::open(c.page, c.kw, c.vw, at);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r.value().num_pairs(), load_u16(c.page.data() + 2));
    } else if (std::string(c.error) == "zero") {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "DB corrupted: Leaf page " + at.to_string() + " corrupted. Number of pairs is zero");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "DB corrupted: " + page + c.error);
    }
  }
  const Case branches[] = {
      {bytes(7, BRANCH, 1), V, 0, "Not a branch page"},
      {bytes(64, LEAF, 1), V, 0, "Not a branch page"},
      {bytes(64, BRANCH, 0), V, 0, "zero"},
      {bytes(59, BRANCH, 1), V, 0, "Branch offsets lie beyond the page"},  // 32 + 24 + 4
      {bytes(60, BRANCH, 1), V, 0, nullptr},
      {bytes(87, BRANCH, 2), 4, 0, "Branch offsets lie beyond the page"},  // 32 + 2 * 24 + 2 * 4
      {bytes(88, BRANCH, 2), 4, 0, nullptr},
  };
  for (const Case& c : branches) {
    SCOPED_TRACE(::testing::Message() << "branch of " << c.page.size() << " bytes, key width " << c.kw);
    auto r = BranchAccessor::open(c.page, c.kw, at);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r.value().num_keys(), load_u16(c.page.data() + 2));
    } else if (std::string(c.error) == "zero") {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "DB corrupted: Branch page " + at.to_string() + " corrupted. Number of keys is zero");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "DB corrupted: " + page + c.error);
    }
  }
}

}  // namespace
}  // namespace vexd
