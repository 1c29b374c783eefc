// Table definitions, table-tree listing and counting, whole-tree page walks (ordinary and
// multimap, the dirty-leaf walk and the subtree finalisation) and tree verification, on sound
// trees and on trees damaged by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "vexd/tests/tree_harness.h"
#include "vexd/tree_store/btree_iters.h"
#include "vexd/tree_store/multimap_btree.h"

namespace vexd {
namespace {

using testing::TestDb;
using testing::TestTxn;
using Bytes = std::vector<uint8_t>;

// The eight bytes written by store_u64 match the fixed key width of 8 that the builders and walk
// contexts below are given, so hand-built pages and inserted records share one key form.
Bytes u64_key(uint64_t v) {
  Bytes b(8);
  store_u64(b.data(), v);
  return b;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The definition's length is copied from the root header and is 0 without a root, so the two never
// disagree in a definition as it leaves here.
TableDefinition record_table(std::optional<BtreeHeader> root) {
  TableDefinition d;
  d.root = root;
  d.length = root ? root->length : 0;
  d.fixed_key_width = 8;
  d.key_type = type_name_of_u64();
  d.value_type = type_name_of_bytes();
  return d;
}

TEST(TableDefinition, StoredForm) {
  const Bytes stored = record_table(std::nullopt).to_bytes();
  // Byte 0 is the table kind and the bytes up to 42 are zero, because length and root are absent.
  // The tail then holds a flag and the key width 8, a zero flag with four zero bytes for the value
  // width, two 32-bit ones, the key type's encoded length 4, and the two type names, each behind a
  // byte 1. That makes 42 + 32 = 74 bytes.
  Bytes expect = {3};
  expect.resize(42, 0);
  for (uint8_t b : {1, 8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 1, 0x75, 0x36, 0x34, 1, 0x26,
                    0x5B, 0x75, 0x38, 0x5D})
    expect.push_back(b);
  ASSERT_EQ(stored.size(), 74u);
  EXPECT_EQ(stored, expect);
  EXPECT_EQ(TableDefinition::from_bytes(stored).value(), record_table(std::nullopt));
  const TableDefinition rooted = record_table(BtreeHeader{PageNumber(1, 9, 2), 12345, 77});
  EXPECT_EQ(TableDefinition::from_bytes(rooted.to_bytes()).value(), rooted);
  // An absent root reads as absent whatever bytes 10 to 41 hold.
  Bytes junk = stored;
  // Byte 20 lies inside the space reserved for the root header: 8 bytes of page number, 16 of
  // checksum and 8 of length fill bytes 10 to 41.
  junk[20] = 0xEE;
  EXPECT_FALSE(TableDefinition::from_bytes(junk).value().root.has_value());
  auto damaged = [&](size_t at, uint8_t v) {
    Bytes b = stored;
    b[at] = v;
    return b;
  };
  // The cases are a buffer one byte short of the 64-byte fixed part, three wrong kind bytes, a key
  // type length of 200 that runs past the 74 bytes, a wrong leading byte in the key type, and 0xFF
  // as the first character of the value type's name, which no UTF-8 text can contain.
  for (const Bytes& bad : {Bytes(stored.begin(), stored.begin() + 63), damaged(0, 1), damaged(0, 2), damaged(0, 9),
                           damaged(60, 200), damaged(64, 7), damaged(69, 0xFF)})
    EXPECT_EQ(TableDefinition::from_bytes(bad).error().kind(), StorageError::Kind::Corrupted);
}

// Every way of encoding a definition gives the same stored bytes: to_bytes, to_bytes into a
// buffer that held other bytes (longer or shorter), and DefinitionBytes, on the stack or, past
// 256 bytes, on the heap.
TEST(TableDefinition, EveryEncodingGivesTheStoredForm) {
  // Pads the value type's name until the stored form has exactly the wanted size. The 66 is the
  // 64-byte fixed part plus the byte before each type name. For 256 and the key name "u64" the
  // padding is 256 - 66 - 3 = 187 characters.
  const auto named = [](std::optional<BtreeHeader> root, size_t stored) {
    TableDefinition d = record_table(root);
    d.value_type.name.assign(stored - 66 - d.key_type.name.size(), 'v');
    return d;
  };
  const BtreeHeader root{PageNumber(1, 9, 2), 12345, 77};
  // Sizes 255, 256 and 257 straddle the limit at which DefinitionBytes moves to the heap, so an
  // off-by-one there shows up as wrong bytes.
  const TableDefinition cases[] = {record_table(std::nullopt), record_table(root), named(std::nullopt, 255),
                                   named(root, 256), named(std::nullopt, 257), named(root, 400)};
  for (const TableDefinition& d : cases) {
    const Bytes stored = d.to_bytes();
    SCOPED_TRACE(stored.size());
    EXPECT_EQ(d.stored_size(), stored.size());
    EXPECT_EQ(TableDefinition::from_bytes(stored).value(), d);
    // The sizes 3 and 500 are below and above that of each case, so the reused buffer has to grow
    // once and shrink once, and no 0xEE may survive in either.
    for (size_t held : {size_t{3}, size_t{500}}) {
      Bytes reused(held, 0xEE);
      d.to_bytes(reused);
      EXPECT_EQ(reused, stored);
    }
    const DefinitionBytes encoded(d);
    EXPECT_EQ(Bytes(encoded.bytes().begin(), encoded.bytes().end()), stored);
  }
}

// Hand-built pages in one transaction.
class Pages : public ::testing::Test {
 protected:
  // Declared before `txn`, so that the transaction is destroyed first and the database outlives
  // it.
  TestDb db = TestDb::create(4096);
  std::unique_ptr<TestTxn> txn = std::make_unique<TestTxn>(db);
  // Builds a leaf where each key has the same value: three bytes of 7 for variable width,
  // otherwise `value_width` bytes. A width of 0 gives empty values, which is the form of a
  // multimap subtree.
  PageNumber leaf(std::vector<uint64_t> keys, uint32_t value_width = VARIABLE_WIDTH) {
    std::vector<Bytes> k;
    for (uint64_t v : keys) k.push_back(u64_key(v));
    const Bytes value(value_width == VARIABLE_WIDTH ? 3 : value_width, 7);
    LeafBuilder b(8, value_width, k.size());
    for (const auto& key : k) b.push(key, value);
    PageAllocator alloc = txn->allocator();
    return b.build(alloc, nullptr).value().page;
  }
  // Separator keys are 10, 20, 30 and so on by position, whatever the children hold, so n children
  // get n - 1 keys. Children past the end of `checksums` get DEFERRED_CHECKSUM; only the
  // verification tests need real ones.
  PageNumber branch(std::vector<PageNumber> children, std::vector<u128> checksums = {}) {
    BranchBuilder b(8, children.size());
    std::vector<Bytes> keys;
    for (size_t i = 0; i + 1 < children.size(); ++i) keys.push_back(u64_key(10 * (i + 1)));
    for (size_t i = 0; i < children.size(); ++i) {
      b.push_child(children[i], i < checksums.size() ? checksums[i] : DEFERRED_CHECKSUM);
      if (i < keys.size()) b.push_key(keys[i]);
    }
    PageAllocator alloc = txn->allocator();
    return b.build(alloc, nullptr).value().page;
  }
  WalkContext ctx(uint32_t kw = 8, uint32_t vw = VARIABLE_WIDTH) { return {db.pm.get(), false, kw, vw}; }
  // Decodes the branch with key width 8, so it suits pages made by `branch` and not branches with
  // text keys.
  PageNumber child_of(PageNumber branch_page, uint32_t i) {
    auto p = db.pm->get_page(branch_page).value();
    return BranchAccessor(p.memory(), 8).child_page(i);
  }
  // Writes the transaction's pages to the file and reopens it with every page free, as the
  // repair at open sees it.
  std::shared_ptr<PageManager> reopen_for_repair() {
    // The transaction can be committed only once per fixture, so later calls reuse the file as it
    // was written. The committed tree is empty and does not reach the hand-built pages; callers
    // pass their page numbers to the walks directly.
    if (!flushed_) {
      auto tree = txn->tree<U64Type, BytesType>(std::nullopt);
      EXPECT_TRUE(txn->commit(*tree).ok());
      flushed_ = true;
    }
    // Each call works on its own copy of the file, so pages marked through one returned manager
    // stay free in the next one.
    auto copy = std::make_shared<testing::MemFile>();
    copy->data = db.file->data;
    auto pm = PageManager::open(std::make_unique<testing::MemoryBackend>(copy), PageStoreOptions{}).value().manager;
    pm->rebuild_allocators();
    return pm;
  }
  bool flushed_ = false;
  std::vector<PageNumber> free_walk(PageNumber root) {
    std::vector<PageNumber> pages;
    EXPECT_TRUE(btree_visit_pages_free(ctx(), root, pages).ok());
    return pages;
  }
};

TEST_F(Pages, WalkOrderCyclesAndDepth) {
  const PageNumber a = leaf({1}), b = leaf({11}), c = leaf({21});
  EXPECT_EQ(free_walk(a), std::vector<PageNumber>{a});
  const PageNumber left = branch({a, b}), right = branch({c, leaf({31})});
  const PageNumber root = branch({left, right});
  // A page comes before its children, and one child's whole subtree comes before the next child.
  // The last leaf was built inside the call that made `right`, so its number is read back from
  // there.
  EXPECT_EQ(free_walk(root), (std::vector<PageNumber>{root, left, a, b, right, c, child_of(right, 1)}));

  // Child 1 of a branch is the branch itself: child 0 was visited first.
  const PageNumber self = branch({a, a});
  {
    auto w = txn->pm->get_page_mut(self).value();
    // Redirects the child pointer after the build, since the page's own number is unknown until
    // then. The enclosing block ends the write access before the walk reads the page.
    BranchMutator(w.mem_mut()).write_child_page(1, self, 0);
  }
  std::vector<PageNumber> seen;
  // The walk takes a path that already holds its starting page, and the visitor finds the current
  // page at the back of it.
  std::vector<PageNumber> path{self};
  auto r = btree_visit_pages(ctx(), path, [&](const std::vector<PageNumber>& p) -> Result<bool> {
    seen.push_back(p.back());
    return true;
  });
  EXPECT_EQ(r.error().to_string(), "DB corrupted: Cycle detected in Btree pages");
  // The repeated page is refused before the visitor is called for it, so `self` is seen once.
  EXPECT_EQ(seen, (std::vector<PageNumber>{self, a}));

  // 128 pages on a path are walked; a 129th is past the bound.
  PageNumber below = leaf({5});
  std::vector<PageNumber> chain;
  // chain[i] stands on i + 1 branches and the leaf, so a path from it has i + 2 pages: 128 from
  // chain[126] and 129 from chain[127]. Both children of each branch are the same page, giving
  // 2^127 routes to the leaf from chain[126], so the walk can finish only by entering a shared
  // page once.
  for (int i = 0; i < 128; ++i) chain.push_back(below = branch({below, below}));
  std::vector<PageNumber> pages;
  EXPECT_TRUE(btree_visit_pages_free(ctx(), chain[126], pages).ok());
  EXPECT_EQ(pages.size(), 128u);
  pages.clear();
  EXPECT_EQ(btree_visit_pages_free(ctx(), chain[127], pages).error().to_string(),
            "DB corrupted: Btree exceeded maximum depth");
  // Leaves at unequal depths.
  pages.clear();
  // The leaves under `left` are on the third level, while `c` is on the second.
  EXPECT_EQ(btree_visit_pages_free(ctx(), branch({left, c}), pages).error().to_string(),
            "DB corrupted: Btree leaves lie at unequal depths");
}

TEST_F(Pages, SharedPagesAreListedOnceAndMarkedOnce) {
  const PageNumber a = leaf({1}), b = leaf({11});
  const PageNumber left = branch({a, b});
  const PageNumber root = branch({left, left});  // damaged: one subtree under both children
  // The free walk drops repeats, so a page shared by two parents is not listed, and later freed,
  // twice.
  EXPECT_EQ(free_walk(root), (std::vector<PageNumber>{root, left, a, b}));
  auto pm = reopen_for_repair();
  const WalkContext repair{pm.get(), false, 8, VARIABLE_WIDTH};
  // The marking walk does not skip the repeat as the free walk does: the second arrival at `left`
  // finds it allocated and reports the damage.
  EXPECT_EQ(btree_visit_pages_mark(repair, root).error().to_string(),
            "DB corrupted: Page " + left.to_string() + " overlaps a page that is already allocated");
  // A sound tree marks every page once.
  auto pm2 = reopen_for_repair();
  EXPECT_TRUE(btree_visit_pages_mark({pm2.get(), false, 8, VARIABLE_WIDTH}, left).ok());
  // The walk has already marked `a`, so marking it again must fail.
  EXPECT_FALSE(pm2->mark_page_allocated(a).ok());
}

TEST_F(Pages, DamagedPagesStopTheWalks) {
  const PageNumber a = leaf({1});
  // The parent is built while `a` is still a sound leaf; the type byte, byte 0, is overwritten
  // afterwards.
  const PageNumber bad_type = branch({a, a});
  {
    auto w = txn->pm->get_page_mut(a).value();
    w.mem_mut()[0] = 9;
  }
  std::vector<PageNumber> pages;
  EXPECT_EQ(btree_visit_pages_free(ctx(), bad_type, pages).error().kind(), StorageError::Kind::Corrupted);
  // Both children are unreadable, the first by its region and the second by its order. The error
  // names the first, since children are taken from left to right.
  const PageNumber far = branch({PageNumber(9, 0, 0), PageNumber(0, 0, 21)});
  EXPECT_EQ(btree_visit_pages_free(ctx(), far, pages).error().to_string(),
            "DB corrupted: Page r9.0/0 is in region 9, but the database has 1 region(s)");
}

// A multimap main tree (text keys) whose leaves hold inline values and subtree values; the
// subtrees are u64 leaves with empty values.
TEST_F(Pages, MultimapWalksAndFinalisation) {
  auto main = txn->tree<StrType, BytesType>(std::nullopt);
  std::vector<PageNumber> subtrees;
  for (int i = 0; i < 100; ++i) {
    const std::string key = "k" + std::to_string(100 + i);
    Bytes value;
    // Holds for i = 2, 5, ..., 98, which is 33 subtrees. The other 67 values of 60 bytes with
    // 4-byte keys need 67 * 64 = 4288 bytes, more than one 4096-byte page, so the root has to be a
    // branch. Keys k100 to k199 sort in insertion order, so `subtrees` is in key order too.
    if (i % 3 == 2) {
      subtrees.push_back(leaf({uint64_t(i), uint64_t(i) + 1}, 0));
      value = serialize_subtree_value(BtreeHeader{subtrees.back(), DEFERRED_CHECKSUM, 2});
    } else {
      value = Bytes(60, MULTIMAP_INLINE);
    }
    ASSERT_TRUE(main->insert(text(key), value).ok());
  }
  const BtreeHeader root = *main->root();
  ASSERT_EQ(db.pm->get_page(root.root).value().memory()[0], BRANCH);
  std::vector<PageNumber> pages;
  // The 8 is the width of the multimap's values, which are the keys of its subtrees. The values
  // held in the main tree's leaves are inline lists or subtree headers of varying length.
  const WalkContext mm{db.pm.get(), false, VARIABLE_WIDTH, 8};
  ASSERT_TRUE(btree_visit_pages_free_multimap(mm, root.root, pages).ok());
  // Each leaf is followed by the subtrees of its entries, in entry order.
  std::vector<PageNumber> expect{root.root};
  auto root_page = db.pm->get_page(root.root).value();
  // The 16-bit count at byte 2 of a branch is its number of keys. It has one child more, hence the
  // `<=` in the loop below.
  const uint32_t num_keys = load_u16(root_page.memory().data() + 2);
  size_t next_subtree = 0;
  for (uint32_t i = 0; i <= num_keys; ++i) {
    const PageNumber leaf_number = BranchAccessor(root_page.memory(), VARIABLE_WIDTH).child_page(i);
    expect.push_back(leaf_number);
    auto leaf_page = db.pm->get_page(leaf_number).value();
    auto listed = multimap_leaf_subtrees(leaf_page.memory(), leaf_page.page, VARIABLE_WIDTH);
    ASSERT_TRUE(listed.ok());
    for (const BtreeHeader& h : listed.value()) {
      EXPECT_EQ(h.root, subtrees[next_subtree++]);
      expect.push_back(h.root);
    }
  }
  EXPECT_EQ(next_subtree, subtrees.size());
  EXPECT_EQ(pages, expect);

  // The commit's order: subtree checksums into the values, then the main tree's own.
  PageAllocator alloc = txn->allocator();
  size_t leaves = 0;
  // Lets go of the read handle on the root before the steps below take pages of this tree for
  // writing.
  root_page = CachedPage{};
  ASSERT_TRUE(visit_dirty_leaves(alloc, root.root, VARIABLE_WIDTH, [&](WritablePage l) {
                ++leaves;
                return multimap_finalize_checksums(alloc, VARIABLE_WIDTH, 8, std::move(l));
              }).ok());
  EXPECT_EQ(leaves, size_t{num_keys} + 1);
  // Has to follow the subtree pass: a main leaf's checksum covers the subtree checksums stored in
  // its values, so computing it first would leave it stale.
  auto finalized = main->finalize_dirty_checksums().value();
  auto got = main->get(text("k102")).value();
  auto header = parse_multimap_value(got->value()).value();
  ASSERT_TRUE(header.has_value());
  auto sub = db.pm->get_page(header->root).value();
  // The subtree leaf has fixed-width keys and empty values, so its checksum covers only the 4-byte
  // header and two 8-byte keys, 20 bytes, not the rest of the page.
  EXPECT_EQ(header->checksum, xxh3_128(sub.memory().data(), 4 + 2 * 8));
  got.reset();
  sub = CachedPage{};

  TableDefinition def;
  def.table_kind = TableKind::Multimap;
  def.root = finalized;
  def.length = finalized->length;
  def.fixed_value_width = 8;
  def.key_type = type_name_of_str();
  def.value_type = type_name_of_u64();
  auto table_tree = txn->tree<StrType, TableDefinitionType>(std::nullopt);
  ASSERT_TRUE(table_tree->insert(text("mm"), def.to_bytes()).ok());
  auto tt = txn->commit(*table_tree).value();
  EXPECT_TRUE(verify_tree_checksums({tt, db.pm, false}).value());
  // One subtree checksum off: false.
  {
    auto w = db.pm->get_page_mut(subtrees[3]).value();
    // Byte 4 is the first byte of the leaf's first key, right after the header, and so inside the
    // checksummed range.
    w.mem_mut()[4] ^= 1;
  }
  EXPECT_FALSE(verify_tree_checksums({tt, db.pm, false}).value());
  // Listing reads the table tree alone, so damage in a table's own pages does not disturb it.
  EXPECT_EQ(list_tables({tt, db.pm, false}, TableKind::Multimap).value(), std::vector<std::string>{"mm"});
}

TEST_F(Pages, FinalisationFailureLeavesTheLeaf) {
  const PageNumber good = leaf({1}, 0), bad = leaf({2}, 0);
  {
    auto w = txn->pm->get_page_mut(bad).value();
    // Without pairs the leaf has no computable checksum, so finalisation fails at key "b", after
    // it has already dealt with "a".
    store_u16(w.mem_mut().data() + 2, 0);  // no pairs
  }
  auto main = txn->tree<StrType, BytesType>(std::nullopt);
  ASSERT_TRUE(main->insert(text("a"), serialize_subtree_value({good, DEFERRED_CHECKSUM, 1})).ok());
  ASSERT_TRUE(main->insert(text("b"), serialize_subtree_value({bad, DEFERRED_CHECKSUM, 1})).ok());
  const PageNumber root = main->root()->root;
  PageAllocator alloc = txn->allocator();
  auto r = visit_dirty_leaves(alloc, root, VARIABLE_WIDTH, [&](WritablePage l) {
    return multimap_finalize_checksums(alloc, VARIABLE_WIDTH, 8, std::move(l));
  });
  EXPECT_EQ(r.error().to_string(), "DB corrupted: Leaf page " + bad.to_string() + " corrupted. Number of pairs is zero");
  auto first = main->get(text("a")).value();
  // The sound subtree's entry still has the deferred checksum: new checksums are not written to
  // the leaf until those of all its entries are known.
  EXPECT_EQ(parse_multimap_value(first->value()).value()->checksum, DEFERRED_CHECKSUM);
}

// The dirty-leaf walk reads only what the running transaction wrote.
TEST_F(Pages, DirtyLeafWalkSkipsCommittedChildren) {
  auto tree = txn->tree<U64Type, BytesType>(std::nullopt);
  // At 68 bytes a record, 200 records take 13,600 bytes, more than three pages, so there are
  // several committed leaves for the later walk to pass over.
  for (uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(tree->insert(u64_key(i), Bytes(60, 1)).ok());
  auto committed = txn->commit(*tree).value();
  txn = std::make_unique<TestTxn>(db);
  tree = txn->tree<U64Type, BytesType>(committed);
  ASSERT_TRUE(tree->insert(u64_key(77), Bytes(61, 2)).ok());
  PageAllocator alloc = txn->allocator();
  std::vector<PageNumber> visited;
  ASSERT_TRUE(visit_dirty_leaves(alloc, tree->root()->root, 8, [&](WritablePage l) -> Status {
                visited.push_back(l.page);
                return {};
              }).ok());
  // The one insert rewrote only the path down to key 77, so a single leaf belongs to this
  // transaction.
  ASSERT_EQ(visited.size(), 1u);
  EXPECT_TRUE(alloc.uncommitted(visited[0]));
  txn->abort();
}

// ---- table trees ----

class TableTrees : public ::testing::Test {
 protected:
  TestDb db = TestDb::create(4096);
  std::optional<BtreeHeader> records;  // a committed record table
  // Commits a table tree holding a record table under each name (multimap kind for names in
  // `multimaps`); `records` is the table's tree.
  TableTreeView make(const std::vector<std::string>& names, const std::vector<std::string>& multimaps = {}) {
    TestTxn txn(db);
    auto rec = txn.tree<U64Type, BytesType>(std::nullopt);
    // 300 records of 58 bytes are 17,400 bytes, over four pages, so the record tree has a branch
    // root. The damage cases rely on this.
    for (uint64_t i = 0; i < 300; ++i) EXPECT_TRUE(rec->insert(u64_key(i), Bytes(50, 3)).ok());
    // Finalised before the definitions are encoded, because each of them stores the root's
    // checksum.
    records = rec->finalize_dirty_checksums().value();
    auto tables = txn.tree<StrType, TableDefinitionType>(std::nullopt);
    for (const std::string& name : names) {
      TableDefinition d = record_table(records);
      if (std::ranges::find(multimaps, name) != multimaps.end()) {
        d.table_kind = TableKind::Multimap;
        d.root.reset();
      }
      EXPECT_TRUE(tables->insert(text(name), d.to_bytes()).ok());
    }
    return {txn.commit(*tables).value(), db.pm, false};
  }
};

TEST_F(TableTrees, ListingAndCounting) {
  const TableTreeView empty{std::nullopt, db.pm, false};
  EXPECT_TRUE(list_tables(empty, TableKind::Normal).value().empty());
  EXPECT_TRUE(list_tables(empty, TableKind::Multimap).value().empty());
  EXPECT_EQ(count_tables(empty).value(), 0u);
  EXPECT_TRUE(verify_tree_checksums(empty).value());
  const TableTreeView tree = make({"a", "c", "b"}, {"b"});
  // Names come back in key order, not in the order of insertion, which was a, c, b as "a", "c",
  // "b" were given.
  EXPECT_EQ(list_tables(tree, TableKind::Normal).value(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(list_tables(tree, TableKind::Multimap).value(), std::vector<std::string>{"b"});
  EXPECT_EQ(count_tables(tree).value(), 3u);
  EXPECT_TRUE(verify_tree_checksums(tree).value());
}

TEST_F(TableTrees, ReadFailureOnTheSecondLeaf) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("table" + std::to_string(1000 + i));
  const TableTreeView tree = make(names);
  auto root = db.pm->get_page(tree.root->root).value();
  ASSERT_EQ(root.memory()[0], BRANCH);
  const uint64_t at = tree.root->root.address_range_start(4096, db.pm->region_size(), db.pm->region_header_bytes());
  const uint32_t n = load_u16(root.memory().data() + 2);
  // A branch holds an 8-byte header, then n + 1 checksums of 16 bytes, then n + 1 page numbers of
  // 8 bytes. The final + 8 picks child 1; with n = 5 that is offset 8 + 96 + 8 = 112.
  store_u64(db.file->data.data() + at + 8 + 16 * (n + 1) + 8, PageNumber(0, 0, 21).to_le());
  root = CachedPage{};
  // Without this the page cache could go on serving the bytes from before the change to the file.
  db.pm->cache().invalidate_read_cache();
  EXPECT_EQ(count_tables(tree).error().to_string(),
            "DB corrupted: Page r0.0/21 has order greater than the maximum of 20");
  EXPECT_EQ(list_tables(tree, TableKind::Normal).error().kind(), StorageError::Kind::Corrupted);
  // A child pointer that cannot be read is an error of the verification too, not a verdict;
  // its stored checksum no longer matches the branch, so the branch itself is false first.
  EXPECT_FALSE(verify_tree_checksums(tree).value());
}

// Damage found by verification: each gives false, never an error or a crash.
TEST_F(TableTrees, VerificationVerdicts) {
  const TableTreeView tree = make({"t"});
  ASSERT_TRUE(verify_tree_checksums(tree).value());
  const WalkContext rec{db.pm.get(), false, 8, VARIABLE_WIDTH};
  EXPECT_TRUE(verify_checksum_recursive(rec, records->root, records->checksum).value());
  EXPECT_FALSE(verify_checksum_recursive(rec, records->root, records->checksum + 1).value());
  // The table tree names the table with another checksum.
  {
    TestTxn txn(db);
    auto tables = txn.tree<StrType, TableDefinitionType>(tree.root);
    BtreeHeader off = *records;
    off.checksum ^= 1;
    ASSERT_TRUE(tables->insert(text("t"), record_table(off).to_bytes()).ok());
    // A table without a root has nothing to check beyond its definition. The new table tree gets
    // correct checksums at commit, so the false comes from the record tree's altered checksum
    // alone.
    ASSERT_TRUE(tables->insert(text("u"), record_table(std::nullopt).to_bytes()).ok());
    EXPECT_FALSE(verify_tree_checksums({txn.commit(*tables).value(), db.pm, false}).value());
  }
  auto root = db.pm->get_page(records->root).value();
  ASSERT_EQ(root.memory()[0], BRANCH);
  const uint32_t n = load_u16(root.memory().data() + 2);
  const PageNumber leaf1 = BranchAccessor(root.memory(), 8).child_page(1);
  // Only numbers are kept from here on, so no page handle outlives the edits made straight to the
  // file.
  root = CachedPage{};
  const uint32_t pairs = load_u16(db.pm->get_page(leaf1).value().memory().data() + 2);
  const uint64_t root_at = records->root.address_range_start(4096, db.pm->region_size(), db.pm->region_header_bytes());
  const uint64_t leaf_at = leaf1.address_range_start(4096, db.pm->region_size(), db.pm->region_header_bytes());
  // Set anew for each case. The lambdas capture it by reference and so use the pointer of the
  // current round, not the null it starts with.
  uint8_t* file = nullptr;
  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  // In a leaf, the pair count is at byte 2 and the 4-byte value ends start at byte 4, so the last
  // one is at 4 + 4 * (pairs - 1); 4097 is one past the 4096-byte page. In the root, 8 + 16 skips
  // the header and the checksum of child 0 and lands on that of child 1.
  const Damage cases[] = {
      {"a flipped value byte", [&] { file[leaf_at + 3000] ^= 0x5A; }},
      {"a leaf without pairs", [&] { store_u16(file + leaf_at + 2, 0); }},
      {"a last value end beyond the page", [&] { store_u32(file + leaf_at + 4 + 4 * (pairs - 1), 4097); }},
      {"a page type that is neither", [&] { file[leaf_at] = 7; }},
      {"a child checksum off", [&] { file[root_at + 8 + 16] ^= 1; }},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    auto saved = db.file->data;
    file = db.file->data.data();
    d.apply();
    db.pm->cache().invalidate_read_cache();
    auto verdict = verify_tree_checksums(tree);
    ASSERT_TRUE(verdict.ok()) << verdict.error().to_string();
    EXPECT_FALSE(verdict.value());
    db.file->data = saved;
    // Drops the damaged pages from the cache along with the file's restore, or they would leak
    // into the next case.
    db.pm->cache().invalidate_read_cache();
  }
  // A branch that lists itself, checked against its own checksum so that only the cycle is
  // wrong: false, not the cycle error of the walks.
  {
    auto saved = db.file->data;
    // Overwrites the last child's number: n entries of 8 bytes lie before it in the page-number
    // array.
    store_u64(db.file->data.data() + root_at + 8 + 16 * (n + 1) + 8 * n, records->root.to_le());
    db.pm->cache().invalidate_read_cache();
    auto page = db.pm->get_page(records->root).value();
    // Taken over the page as damaged, so the root passes its own check and verification goes on to
    // the children.
    const u128 sum = xxh3_128(page.memory().data(), page_checksum_end(page.memory(), page.page, 8, VARIABLE_WIDTH).value());
    page = CachedPage{};
    EXPECT_FALSE(verify_checksum_recursive(rec, records->root, sum).value());
    db.file->data = saved;
    db.pm->cache().invalidate_read_cache();
  }
  EXPECT_TRUE(verify_tree_checksums(tree).value());
  // An I/O failure is an error, not a verdict.
  db.file->fail_op = testing::Op::Read;
  // Makes the very next read fail, counted from the reads done so far.
  db.file->fail_at = db.file->count(testing::Op::Read) + 1;
  // Empties the read cache so that verification has to go to the file and meets the failure.
  db.pm->cache().invalidate_read_cache();
  EXPECT_EQ(verify_tree_checksums(tree).error().kind(), StorageError::Kind::Io);
}

// A path of 128 pages verifies; one more page is false.
TEST_F(Pages, VerificationDepthBound) {
  PageNumber below = leaf({5});
  u128 below_sum = 0;
  std::vector<std::pair<PageNumber, u128>> chain;
  auto sum_of = [&](PageNumber p) {
    auto page = db.pm->get_page(p).value();
    return xxh3_128(page.memory().data(), page_checksum_end(page.memory(), p, 8, VARIABLE_WIDTH).value());
  };
  // Sums are built from the bottom up: a branch stores its children's checksums, so its own can be
  // taken only once they are in place.
  below_sum = sum_of(below);
  for (int i = 0; i < 128; ++i) {
    below = branch({below, below}, {below_sum, below_sum});
    below_sum = sum_of(below);
    chain.emplace_back(below, below_sum);
  }
  // As in the walk test, chain[126] begins a path of 128 pages and chain[127] one of 129. Going
  // too deep is an error for the walks but a false verdict here.
  EXPECT_TRUE(verify_checksum_recursive(ctx(), chain[126].first, chain[126].second).value());
  EXPECT_FALSE(verify_checksum_recursive(ctx(), chain[127].first, chain[127].second).value());
  // A child whose order cannot be read is the page store's error.
  const PageNumber far = branch({PageNumber(0, 0, 21), leaf({99})});
  // The branch is checked against its true checksum, so verification gets as far as reading child
  // 0, whose order of 21 makes the read itself fail.
  EXPECT_EQ(verify_checksum_recursive(ctx(), far, sum_of(far)).error().to_string(),
            "DB corrupted: Page r0.0/21 has order greater than the maximum of 20");
}

}  // namespace
}  // namespace vexd
