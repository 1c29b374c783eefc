// Commit: its kinds and their syncs, the write order within a flush, the system tables it
// keeps, the allocator state a clean close stores (against the state a repair rebuilds), and
// the reuse of replaced pages.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "vexd/tests/db_harness.h"
#include "vexd/tree_store/allocator_state_tree.h"

namespace vexd {
namespace {

using testing::Bytes;
using testing::DbFile;
using testing::key64;
using testing::MemFile;
using testing::Op;

Status put(Database& db, std::string_view table, uint64_t key, size_t size, bool two_phase = false) {
  KQ_TRY_ASSIGN(std::unique_ptr<WriteTransaction> txn, db.begin_write());
  txn->set_two_phase_commit(two_phase);
  {
    auto t = txn->open_table_record(table);
    if (!t.ok()) return t.error().into_storage_error_unexpected();
    KQ_TRY(t.value().insert(key64(key), Bytes(size, static_cast<uint8_t>(key))));
  }
  return txn->commit();
}

Result<std::optional<TableDefinition>, TableError> system_table(Database& db, std::string_view name) {
  auto reader = TableTreeReader::make(db.page_manager()->get_system_root(), TransactionGuard::untracked(),
                                      db.page_manager());
  if (!reader.ok()) return TableError::storage(std::move(reader).error());
  return lookup_table(reader.value(), name, TableKind::Normal);
}

TEST(Commit, SyncsPerCommitKind) {
  DbFile f;
  auto db = f.open_ok();
  for (uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(put(*db, "satz/t", i, 100).ok());
  // Steady state: the file neither grows nor shrinks during the counted commits.
  for (uint64_t i = 0; i < 50; ++i) {
    const int syncs = f.file->count(Op::Sync), lens = f.file->count(Op::SetLen);
    ASSERT_TRUE(put(*db, "satz/t", i, 100).ok());
    if (f.file->count(Op::SetLen) != lens) continue;
    EXPECT_EQ(f.file->count(Op::Sync) - syncs, 1) << "one-phase durable commit " << i;
    const int before = f.file->count(Op::Sync);
    ASSERT_TRUE(put(*db, "satz/t", i, 100, true).ok());
    if (f.file->count(Op::SetLen) != lens) continue;
    EXPECT_EQ(f.file->count(Op::Sync) - before, 2) << "two-phase durable commit " << i;
  }
  // The close: the quick-repair commit (two-phase) and the close's two flushes.
  const int syncs = f.file->count(Op::Sync);
  db.reset();
  EXPECT_EQ(f.file->count(Op::Sync) - syncs, 4);
  const int reopen = f.file->count(Op::Sync);
  db = f.open_ok();
  EXPECT_EQ(f.file->count(Op::Sync) - reopen, 1);
}

// Within the single flush of a one-phase commit the header is written last, so a process
// that dies at any point of the flush leaves a file whose primary slot verifies.
TEST(Commit, ProcessDeathDuringAFlushNeverNeedsTheFallback) {
  for (int round = 0; round < 4; ++round) {
    DbFile f;
    auto db = f.open_ok();
    for (uint64_t i = 0; i < 40 * uint64_t(round) + 5; ++i) ASSERT_TRUE(put(*db, "satz/t", i, 300).ok());
    f.file->fail_op = Op::Sync;
    f.file->fail_at = f.file->count(Op::Sync) + 1;
    f.file->crash_on_fail = true;
    ASSERT_FALSE(put(*db, "satz/t", 1000, 300).ok());
    const std::vector<MemFile::Event> events = f.file->crash_events;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().offset, 0u);  // the header
    const size_t entries = 40 * size_t(round) + 5;
    for (size_t prefix = 0; prefix <= events.size(); ++prefix) {
      std::vector<bool> take(events.size(), false);
      for (size_t i = 0; i < prefix; ++i) take[i] = true;
      DbFile image;
      image.file->data = MemFile::image(f.file->crash_base, events, take);
      auto reopened = image.open_ok();
      EXPECT_EQ(std::count(image.progress.begin(), image.progress.end(), 0.3), 0) << prefix;
      auto contents = testing::read_contents(*reopened);
      ASSERT_TRUE(contents.ok());
      EXPECT_EQ(contents.value()["satz/t"].size(), prefix == events.size() ? entries + 1 : entries) << prefix;
    }
    f.file->fail_op.reset();
    f.file->crash_on_fail = false;
  }
}

TEST(Commit, SystemTablesAfterAnOrdinaryCommit) {
  DbFile f;
  auto db = f.open_ok();
  ASSERT_TRUE(put(*db, "satz/t", 1, 10).ok());
  ASSERT_TRUE(put(*db, "satz/t", 2, 10).ok());
  EXPECT_FALSE(system_table(*db, ALLOCATOR_STATE).value().has_value());
  auto allocated = system_table(*db, DATA_PAGES_ALLOCATED).value();
  ASSERT_TRUE(allocated.has_value());
  EXPECT_EQ(allocated->length, 0u);
  EXPECT_TRUE(system_table(*db, DATA_PAGES_UNREACHABLE).value().has_value());
  EXPECT_FALSE(db->page_manager()->used_two_phase_commit());
}

TEST(Commit, CloseStoresTheAllocatorStateStampedWithItsId) {
  DbFile f;
  f.page_size = 4096;
  {
    auto db = f.open_ok();
    ASSERT_TRUE(put(*db, "satz/t", 1, 10).ok());
  }
  // Open the closed file's page store alone and look at the stored state.
  auto opened = PageManager::open(std::make_unique<testing::MemoryBackend>(f.file), PageStoreOptions{});
  ASSERT_TRUE(opened.ok());
  auto pm = opened.value().manager;
  auto reader = TableTreeReader::make(pm->get_system_root(), TransactionGuard::untracked(), pm).value();
  auto definition = lookup_typed_table<AllocatorStateKeyType, BytesType>(reader, ALLOCATOR_STATE).value();
  ASSERT_TRUE(definition.has_value());
  auto tree = Btree<AllocatorStateKeyType, BytesType>::make(definition->root, TransactionGuard::untracked(), pm).value();
  std::vector<Bytes> keys;
  auto range = tree.range(RangeBound::unbounded(), RangeBound::unbounded());
  for (;;) {
    auto e = range.next(CursorSide::Front).value();
    if (!e) break;
    keys.emplace_back(e->key().begin(), e->key().end());
  }
  EXPECT_EQ(keys, (std::vector<Bytes>{{3, 0, 0, 0, 0}, {4, 0, 0, 0, 0}, {5, 0, 0, 0, 0}}));
  const uint64_t last = pm->get_last_committed_transaction_id().value().value;
  auto stamp = tree.get(AllocatorStateKey::transaction_id_key().to_bytes()).value();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->value_u64(), last);
  AllocatorStateTreeReader valid(std::move(tree));
  EXPECT_TRUE(pm->is_valid_allocator_state(valid).value());
  EXPECT_TRUE(pm->used_two_phase_commit());
}

// The allocator state a clean close stores, as the next open loads it, equals the state a
// repair rebuilds from the same file.
TEST(Commit, StoredAllocatorStateEqualsTheRepairedOne) {
  for (uint64_t region_pages : {0u, 64u}) {
    DbFile f;
    std::mt19937 rng(static_cast<uint32_t>(region_pages));
    {
      DatabaseOptions o = f.options();
      if (region_pages) o.region_size = region_pages * 4096;
      auto db = Database::open(std::make_unique<testing::MemoryBackend>(f.file), o).value();
      for (int i = 0; i < 300; ++i) {
        auto txn = db->begin_write().value();
        {
          auto t = txn->open_table_record("satz/" + std::to_string(rng() % 3)).value();
          for (int k = 0; k < 10; ++k) {
            const uint64_t key = rng() % 400;
            if (rng() % 3 == 0) {
              ASSERT_TRUE(t.remove(key64(key)).ok());
            } else {
              ASSERT_TRUE(t.insert(key64(key), Bytes(rng() % 3000, 1)).ok());
            }
          }
        }
        ASSERT_TRUE(txn->commit().ok());
      }
    }
    DbFile copy = f.snapshot();
    auto loaded = f.open_ok();
    ASSERT_TRUE(f.progress.empty());
    auto opened = PageManager::open(std::make_unique<testing::MemoryBackend>(copy.file), PageStoreOptions{});
    ASSERT_TRUE(opened.ok());
    auto pm = opened.value().manager;
    ASSERT_TRUE(Database::repair(pm, {}).ok());
    EXPECT_EQ(testing::free_blocks(*loaded->page_manager()), testing::free_blocks(*pm)) << region_pages;
    if (region_pages) {
      EXPECT_GT(pm->header().layout().num_regions(), 1u);
    }
  }
}

// Commits hand their system tables' definitions to the next transaction. Whatever comes
// between (commits that skip the post-commit pass or store the allocator state, two-phase
// commits, aborted and dropped transactions, table deletions), the next transaction knows the
// freed-page tables as they are stored, and every replaced page comes back: the allocator
// state the clean close stores equals the one a repair rebuilds, and a later run of commits
// does not grow the file.
TEST(Commit, ReplacedPagesComeBackAcrossHandedOnSystemDefinitions) {
  DbFile f;
  std::mt19937 rng(29);
  {
    auto db = f.open_ok();
    int plain_commits = 0;
    for (int i = 0; i < 400; ++i) {
      SCOPED_TRACE(i);
      const unsigned what = rng() % 10;
      auto txn = db->begin_write().value();
      for (std::string_view name : {DATA_PAGES_UNREACHABLE, SYSTEM_PAGES_UNREACHABLE, DATA_PAGES_ALLOCATED}) {
        TableTree& system = txn->system_table_tree();
        const TableDefinition* known = system.current_known_definition(name);
        auto stored = system.get_stored_definition(name).value();
        // Ordinary commits in a row hand every stored freed-page table on.
        if (plain_commits >= 2 && stored) {
          EXPECT_NE(known, nullptr) << name;
        }
        if (!known) continue;
        ASSERT_TRUE(stored) << name;
        EXPECT_EQ(*known, TableDefinition::from_bytes(*stored).value()) << name;
      }
      plain_commits = what >= 6 ? plain_commits + 1 : 0;
      txn->set_skip_post_commit(what == 0);
      txn->set_quick_repair(what == 1);
      txn->set_two_phase_commit(what == 3);
      if (what == 2) {
        ASSERT_TRUE(txn->delete_table("satz/" + std::to_string(rng() % 3)).ok());
      } else {
        auto t = txn->open_table_record("satz/" + std::to_string(rng() % 3)).value();
        for (int k = 0; k < 8; ++k) {
          const uint64_t key = rng() % 300;
          if (rng() % 3 == 0) {
            ASSERT_TRUE(t.remove(key64(key)).ok());
          } else {
            ASSERT_TRUE(t.insert(key64(key), Bytes(rng() % 2500, 1)).ok());
          }
        }
      }
      if (what == 4) {
        ASSERT_TRUE(txn->abort().ok());
      } else if (what == 5) {
        txn.reset();
      } else {
        ASSERT_TRUE(txn->commit().ok());
      }
    }
    for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(put(*db, "satz/z", i, 2000).ok());
    const uint64_t len = f.file->data.size();
    for (int round = 0; round < 200; ++round) ASSERT_TRUE(put(*db, "satz/z", round % 20, 2000).ok());
    EXPECT_EQ(f.file->data.size(), len);
  }
  DbFile copy = f.snapshot();
  auto loaded = f.open_ok();
  auto opened = PageManager::open(std::make_unique<testing::MemoryBackend>(copy.file), PageStoreOptions{});
  ASSERT_TRUE(opened.ok());
  auto pm = opened.value().manager;
  ASSERT_TRUE(Database::repair(pm, {}).ok());
  EXPECT_EQ(testing::free_blocks(*loaded->page_manager()), testing::free_blocks(*pm));
}

TEST(Commit, ReplacedPagesAreReused) {
  DbFile f;
  auto db = f.open_ok();
  for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(put(*db, "satz/t", i, 2000).ok());
  const uint64_t len = f.file->data.size();
  for (int round = 0; round < 300; ++round) ASSERT_TRUE(put(*db, "satz/t", round % 100, 2000).ok());
  EXPECT_EQ(f.file->data.size(), len);
}

TEST(FreedPageTable, ListsAreStoredInChunksFromTheirEnd) {
  DbFile f;
  auto db = f.open_ok();
  auto txn = db->begin_write().value();
  TableTree& system = txn->system_table_tree();
  auto table = FreedPageTable::open(system, DATA_PAGES_UNREACHABLE).value();
  std::vector<PageNumber> pages;
  for (uint32_t i = 0; i < 401; ++i) pages.push_back(PageNumber(0, i, 0));
  ASSERT_TRUE(table.store_page_list(TransactionId{12}, pages).ok());
  std::vector<std::pair<TransactionIdWithPagination, Bytes>> entries;
  {
    auto range = FreedRange::open(table.tree().root(), TransactionGuard::untracked(), db->page_manager(),
                                  RangeBound::unbounded(), RangeBound::unbounded())
                     .value();
    for (;;) {
      auto e = range.next(CursorSide::Front).value();
      if (!e) break;
      entries.emplace_back(TransactionIdWithPagination::from_bytes(e->key()), Bytes(e->value().begin(), e->value().end()));
    }
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first.transaction_id, 12u);
  EXPECT_EQ(entries[0].first.pagination, 0u);
  EXPECT_EQ(entries[1].first.pagination, 1u);
  for (auto& [key, value] : entries) EXPECT_EQ(value.size(), 3202u);
  const auto first = decode_page_list(entries[0].second).value();
  ASSERT_EQ(first.size(), 400u);
  EXPECT_EQ(first.front(), PageNumber(0, 1, 0));
  EXPECT_EQ(first.back(), PageNumber(0, 400, 0));
  EXPECT_EQ(decode_page_list(entries[1].second).value(), std::vector<PageNumber>{PageNumber(0, 0, 0)});
  EXPECT_EQ(Bytes(entries[1].second.begin() + 10, entries[1].second.end()), Bytes(3192, 0));
  table.close();
  // Damaged page lists are refused without reading past the value.
  EXPECT_FALSE(decode_page_list(Bytes{1}).ok());
  EXPECT_FALSE(decode_page_list(Bytes{2, 0, 1, 2, 3, 4, 5, 6, 7, 8}).ok());
  ASSERT_TRUE(txn->abort().ok());
}

// Lists appended one after another keep their order after what the vector held; a damaged
// list leaves the vector as it was.
TEST(FreedPageLists, AppendedListsFollowWhatWasThere) {
  auto list = [](std::initializer_list<PageNumber> pages) {
    std::vector<PageNumber> v(pages);
    Bytes value(page_list_length(v.size()) + 5, 0xEE);  // a stored chunk is longer than its list
    std::vector<PageNumber> copy = v;
    fill_page_list(value, copy, v.size());
    return value;
  };
  std::vector<PageNumber> out = {PageNumber(3, 3, 3)};
  ASSERT_TRUE(append_page_list(list({PageNumber(0, 1, 0), PageNumber(0, 9, 2)}), out).ok());
  ASSERT_TRUE(append_page_list(list({}), out).ok());
  std::vector<PageNumber> many;
  for (uint32_t i = 0; i < 70; ++i) many.push_back(PageNumber(1, 100 + i, 0));
  Bytes big(page_list_length(many.size()), 0);
  std::vector<PageNumber> copy = many;
  fill_page_list(big, copy, many.size());
  ASSERT_TRUE(append_page_list(big, out).ok());
  std::vector<PageNumber> expected = {PageNumber(3, 3, 3), PageNumber(0, 1, 0), PageNumber(0, 9, 2)};
  expected.insert(expected.end(), many.begin(), many.end());
  EXPECT_EQ(out, expected);
  for (const Bytes& damaged : {Bytes{1}, Bytes{2, 0, 1, 2, 3, 4, 5, 6, 7, 8}}) {
    EXPECT_FALSE(append_page_list(damaged, out).ok());
    EXPECT_EQ(out, expected);
  }
}

// A damaged file in which the freed-system-page lists of the coming transactions already hold
// the highest chunk number: storing under such a transaction (a post-commit pass, or the
// quick-repair commit of an open or close) fails as corrupted instead of wrapping to chunk 0.
TEST(FreedPageTable, ChunkNumberAtItsTopIsDamage) {
  DbFile f;
  DbFile crafted;
  {
    auto db = f.open_ok();
    ASSERT_TRUE(put(*db, "satz/t", 1, 10).ok());
    auto txn = db->begin_write().value();
    const uint64_t first = txn->transaction_id().value + 2;
    {
      auto table = FreedPageTable::open(txn->system_table_tree(), SYSTEM_PAGES_UNREACHABLE).value();
      for (uint64_t t = first; t < first + 40; ++t) {
        for (uint64_t p : {uint64_t{0}, UINT64_MAX}) {
          const auto key = TransactionIdWithPagination{t, p}.to_bytes();
          ASSERT_TRUE(table.tree().insert_reserve(key, page_list_length(SYSTEM_CHUNK_PAGES)).ok());
        }
      }
      table.close();
    }
    ASSERT_TRUE(txn->commit().ok());
    crafted = f.snapshot();
  }
  std::optional<StorageError> failure;
  auto db = crafted.open();
  if (!db.ok()) {
    ASSERT_TRUE(db.error().storage_error());
    failure = *db.error().storage_error();
  }
  for (uint64_t i = 0; i < 20 && !failure; ++i) {
    Status s = put(*db.value(), "satz/t", 1, 10);
    if (!s.ok()) failure = s.error();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), StorageError::Kind::Corrupted);
  EXPECT_NE(failure->to_string().find("have no chunk number left"), std::string::npos) << failure->to_string();
}

TEST(FreedPageTable, KeyOrderAndBytes) {
  auto k = [](uint64_t t, uint64_t p) { return TransactionIdWithPagination{t, p}.to_bytes(); };
  EXPECT_TRUE(TransactionIdWithPagination::compare(k(5, 7), k(6, 0)) < 0);
  EXPECT_TRUE(TransactionIdWithPagination::compare(k(6, 0), k(6, 1)) < 0);
  const auto bytes = k(1, 2);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vexd
