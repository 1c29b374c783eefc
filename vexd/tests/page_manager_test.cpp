/*
 * Drives the page manager over an in-memory file and checks both its own state and what reaches
 * the file. A Store joins the manager to that file, either through a normal open or over a
 * hand-picked layout, and can reopen a copy of the bytes to show what a later process would find.
 * Tests then allocate, free and commit, and compare headers, allocator records, file lengths and
 * call counts. The later tests cover the page trackers and sharded page sets that record pages not
 * yet committed, and end with allocation order and injected write failures.
 */
#include "vexd/tree_store/page_store/page_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "vexd/tests/memory_backend.h"

namespace vexd {
namespace {

using testing::MemFile;
using testing::MemoryBackend;
using testing::Op;

// The file is shared with the backend, so a test can still read its bytes and counters, or arm a
// failure, after the manager has taken the backend over.
struct Store {
  std::shared_ptr<MemFile> file = std::make_shared<MemFile>();
  std::shared_ptr<PageManager> pm;

  static Store create(PageStoreOptions options = {}) {
    Store s;
    auto opened = PageManager::open(std::make_unique<MemoryBackend>(s.file), options);
    // ASSERT macros return without a value, so they cannot be used in a function that returns a
    // Store.
    EXPECT_TRUE(opened.ok());
    s.pm = opened.value().manager;
    s.pm->rebuild_allocators();
    return s;
  }
  // A page manager over a file of exactly this layout, with every page free.
  static Store with_layout(const DatabaseLayout& layout, uint64_t cache = 1 << 22) {
    Store s;
    // PageManager::open is not involved: the file holds zeros and the header is handed over in
    // memory. A test can therefore start from a layout that open would not choose for a new file.
    s.file->data.assign(layout.len(), 0);
    auto header = DatabaseHeader::new_header(layout);
    s.pm = std::make_shared<PageManager>(
        header, std::make_unique<CachedFile>(std::make_unique<MemoryBackend>(s.file), layout.page_size(), cache));
    s.pm->rebuild_allocators();
    return s;
  }
  Result<PageManager::Opened, OpenError> reopen(PageStoreOptions options = {}) {
    // Copies what the OS sees, including writes not yet synced, so this shows the state after a
    // process ends rather than after a power loss. The original store and its call counters stay
    // untouched.
    auto copy = std::make_shared<MemFile>();
    copy->data = file->data;
    return PageManager::open(std::make_unique<MemoryBackend>(copy), options);
  }
  // Marks the largest aligned blocks of pages [0, n) of a region allocated.
  void fill(uint32_t region, uint32_t n) {
    uint32_t p = 0;
    // One pass from the largest order down is enough, because the pages already covered end on a
    // multiple of every smaller block. For n = 600 it marks 512, 64, 16 and 8 pages, starting at
    // pages 0, 512, 576 and 592. With n = 0 nothing is marked.
    for (int k = MAX_PAGE_ORDER; k >= 0; --k)
      while (p + (1u << k) <= n && p % (1u << k) == 0) {
        // A page index counts blocks of its own order, so the start page is shifted down: page 576
        // at order 4 has index 36.
        ASSERT_TRUE(pm->mark_page_allocated(PageNumber(region, p >> k, static_cast<uint8_t>(k))).ok());
        p += 1u << k;
      }
  }
  DatabaseLayout layout() { return pm->header().layout(); }
};

DatabaseLayout layout_of(uint32_t page_size, uint32_t capacity, uint32_t full, uint32_t trailing) {
  DatabaseLayout l;
  l.full_region_layout = RegionLayout::make(capacity, 0, page_size);
  l.num_full_regions = full;
  // A count of zero leaves the trailing region absent, since RegionLayout::make aborts on zero
  // pages.
  if (trailing) l.trailing_region = RegionLayout::make(trailing, 0, page_size);
  return l;
}

// Gives 0 when there is no trailing region, so one number covers both cases in a comparison.
uint32_t trailing_pages(const DatabaseLayout& l) { return l.trailing_region ? l.trailing_region->num_pages : 0; }

TEST(PageManager, CreateAndReopen) {
  Store s = Store::create();
  DatabaseHeader h = s.pm->header();
  EXPECT_EQ(h.page_size, 4096u);
  EXPECT_EQ(h.region_max_data_pages, 0x100000u);
  // The new file is far smaller than one region of 2^20 pages, so it consists of a trailing region
  // alone.
  EXPECT_EQ(h.full_regions, 0u);
  EXPECT_EQ(h.trailing_region_data_pages, 257u);  // 1 MiB plus an empty tracker record, in pages
  EXPECT_TRUE(h.two_phase_commit);
  EXPECT_FALSE(h.recovery_required);
  EXPECT_EQ(s.file->data.size(), h.layout().len());
  EXPECT_EQ(std::memcmp(s.file->data.data(), DB_MAGIC.data(), 9), 0);
  auto again = s.reopen();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value().created);
  EXPECT_FALSE(again.value().repaired);
  // Opening an intact file must not change a byte of its header.
  EXPECT_EQ(again.value().manager->header().to_bytes(true), h.to_bytes(true));
}

TEST(PageManager, OpenRefusesNonDatabases) {
  // Lengths 1 and 8 are shorter than the nine magic bytes, 9 is just long enough to compare them
  // and 400 has bytes to spare. All of them must get the same answer, not a read error for the
  // short ones.
  for (size_t len : {1u, 8u, 9u, 400u}) {
    auto file = std::make_shared<MemFile>();
    file->data.assign(len, 'x');
    auto r = PageManager::open(std::make_unique<MemoryBackend>(file), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().storage_error()->to_string(), "I/O error: Not a vexd database: magic number mismatch");
  }
  auto file = std::make_shared<MemFile>();
  file->data.assign(100, 0);
  // With the right magic the file passes as a database, and the failure moves on to reading the
  // rest of a header that 100 bytes cannot hold. The text is the backend's own end-of-file
  // message.
  std::memcpy(file->data.data(), DB_MAGIC.data(), 9);
  auto r = PageManager::open(std::make_unique<MemoryBackend>(file), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().storage_error()->to_string(), "I/O error: failed to fill whole buffer");
}

TEST(PageManager, OpenRepairsHeaderOfLongerFile) {
  Store s = Store::create({.page_size = 512, .region_size = 512 * 1024, .cache_size = 1 << 20});
  const DatabaseLayout before = s.layout();
  // Adds three pages that the stored header knows nothing about, as when a file has grown but its
  // header was never updated.
  s.file->data.resize(s.file->data.size() + 3 * 512);
  auto again = s.reopen({.page_size = 512, .region_size = 512 * 1024, .cache_size = 1 << 20});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value().repaired);
  // The added pages are taken into the layout rather than cut off.
  EXPECT_EQ(again.value().manager->header().layout().len(), before.len() + 3 * 512);
}

TEST(PageManager, AllocateAndFreeInOneTransaction) {
  Store s = Store::create();
  auto before = s.pm->allocator_state_records();
  auto set = std::make_shared<ShardedPageSet>();
  PageAllocator alloc(s.pm, set, false);
  auto tracker = PageTracker::new_tracking();
  // Three pages are rounded up to the next power of two, so the block has order 2 and 16384 bytes.
  auto page = alloc.allocate(3 * 4096, tracker.get());
  ASSERT_TRUE(page.ok());
  const PageNumber p = page.value().page;
  EXPECT_EQ(p.page_order, 2);
  EXPECT_EQ(page.value().mem().size(), 4 * 4096u);
  EXPECT_TRUE(alloc.uncommitted(p));
  page.value().mem_mut()[0] = 0x42;
  page = StorageError::previous_io();  // releases the buffer into the write buffer
  EXPECT_EQ(s.pm->get_page(p).value().memory()[0], 0x42);
  EXPECT_TRUE(alloc.take_uncommitted(p));
  // Taking a page also forgets it, so only the first caller is told that it may free the page at
  // once.
  EXPECT_FALSE(alloc.take_uncommitted(p));
  s.pm->free(p, tracker.get());
  // Freeing has to merge the block with its buddies again, so the records match byte for byte
  // those from before the allocation.
  EXPECT_EQ(s.pm->allocator_state_records().regions, before.regions);
  // The buffer of the freed page is thrown away; otherwise a later flush would write a page that
  // nobody owns.
  EXPECT_EQ(s.pm->cache().write_bytes(), 0u);
  EXPECT_EQ(s.pm->get_page(p).value().memory()[0], 0);  // the file's bytes, not the freed buffer
  // The tracker was passed to both the allocation and the free, so the two cancel out.
  EXPECT_TRUE(tracker->close().value().empty());
  EXPECT_FALSE(alloc.take_uncommitted(PageNumber(0, 100, 0)));  // a committed page
}

TEST(PageManager, GetPageRefusesLargeOrder) {
  Store s = Store::create();
  auto r = s.pm->get_page(PageNumber(0, 0, 21));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Page r0.0/21 has order greater than the maximum of 20");
  // The mutable path has to apply the same limit as the read path.
  EXPECT_EQ(s.pm->get_page_mut(PageNumber(0, 0, 22)).error().kind(), StorageError::Kind::Corrupted);
}

// A damaged root naming an order-20 page of a 1 MiB file: refused before 4 GiB are
// allocated or anything is read, and the cache is not latched.
TEST(PageManager, GetPageRefusesBlocksOutsideTheLayout) {
  Store s = Store::create();
  BtreeHeader root{PageNumber(0, 0, 20), 0, 1};
  // Neither the commit nor the reopening looks at the page a root names, so the bad root gets
  // through and is refused only when the page is fetched.
  ASSERT_TRUE(s.pm->commit(root, std::nullopt, TransactionId{1}, false, ShrinkPolicy::Never).ok());
  auto opened = s.reopen();
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<PageManager> pm = opened.value().manager;
  ASSERT_EQ(pm->get_data_root(), root);
  const uint64_t read_before = pm->cache().read_bytes();
  auto r = pm->get_page(root.root);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "DB corrupted: Page r0.0/20 extends past the end of its region, which has 257 pages");
  // Order 8, index 1 covers pages 256 to 511. It starts on the last page of the 257-page region
  // but ends beyond it, so checking the start alone would let it through.
  EXPECT_EQ(pm->get_page_mut(PageNumber(0, 1, 8)).error().kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(pm->get_page(PageNumber(1, 0, 0)).error().to_string(),
            "DB corrupted: Page r1.0/0 is in region 1, but the database has 1 region(s)");
  EXPECT_EQ(pm->cache().read_bytes(), read_before);
  EXPECT_FALSE(pm->cache().io_failed());
  EXPECT_TRUE(pm->get_page(PageNumber(0, 256, 0)).ok());  // the last page of the region
}

TEST(PageManager, GrowthOfASmallTrailingRegion) {
  Store s = Store::with_layout(layout_of(4096, 1 << 20, 0, 256));
  // With every page taken, the next allocation can succeed only by growing the file.
  s.fill(0, 256);
  auto page = s.pm->allocate_pages(4096, false);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page.value().page, PageNumber(0, 256, 0));
  // A one-page request doubles the 256-page region, and the new page is the first one added.
  EXPECT_EQ(trailing_pages(s.layout()), 512u);
  EXPECT_EQ(s.file->data.size(), s.layout().len());
  // The layout was set up without a sync, so this one belongs to the growth.
  EXPECT_EQ(s.file->count(Op::Sync), 1);
  auto records = s.pm->allocator_state_records();
  auto a = BuddyAllocator::from_bytes(records.regions[0]).value();
  // Taking page 256 splits the new half down to one free block per order: page 257 at order 0, 258
  // to 259 at order 1, up to 384 to 511 at order 7.
  for (uint8_t k = 0; k <= 7; ++k) EXPECT_TRUE(a.is_free_block((256 >> k) + 1, k)) << int(k);

  Store big = Store::with_layout(layout_of(4096, 1 << 20, 0, 256));
  big.fill(0, 256);
  ASSERT_TRUE(big.pm->allocate_pages(512 * 4096, false).ok());
  // Grows by 1024 pages, twice the request. With only 512 more, the region would end at page 768,
  // and the first free aligned block of 512 pages, 512 to 1023, would not fit.
  EXPECT_EQ(trailing_pages(big.layout()), 1280u);
}

// The request is counted in pages of 512 bytes.
struct GrowthCase {
  uint32_t full, trailing;
  uint64_t request_pages;
  uint32_t want_full, want_trailing;
};

TEST(PageManager, GrowthByRegions) {
  // The growth rule with 1024-page regions (the same arithmetic as with 2^20-page regions).
  const GrowthCase cases[] = {
      {0, 586, 1, 1, 148},      // doubles: one full region plus the rest
      {2, 448, 512, 4, 0},      // 576 short of a full region, a large request
      {2, 448, 1, 3, 0},        // the trailing region is filled up
      {1, 0, 1, 2, 0},          // a second full region
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.full << "+" << c.trailing << " req " << c.request_pages);
    Store s = Store::with_layout(layout_of(512, 1024, c.full, c.trailing));
    // Any page left free could satisfy the small requests without growth.
    for (uint32_t r = 0; r < c.full; ++r) s.fill(r, 1024);
    if (c.trailing) s.fill(c.full, c.trailing);
    ASSERT_TRUE(s.pm->allocate_pages(c.request_pages * 512, false).ok());
    // For 586 trailing pages, doubling gives 1172, which is one full region and 148 pages. For
    // 448, filling the region adds 576 pages; that is enough for a one-page request, while the
    // 512-page request gets another whole region on top.
    EXPECT_EQ(s.layout().num_full_regions, c.want_full);
    EXPECT_EQ(trailing_pages(s.layout()), c.want_trailing);
  }
}

struct ShrinkCase {
  uint32_t full, trailing;  // layout; every region but the last is full and allocated
  uint32_t allocated;       // allocated pages at the start of the last region
  ShrinkPolicy policy;
  uint32_t want_full, want_trailing;
};

// Covers how far a durable commit cuts the end of the file. Of 1000 trailing pages with 400 in
// use, Default gives back half of the 600 free ones and leaves 700, while Maximum cuts to the last
// used page. With 600 in use, Default keeps all 1000. A lone region never drops below one page,
// but a free last region behind another one goes entirely.
TEST(PageManager, ShrinkOnCommit) {
  const ShrinkCase cases[] = {
      {0, 1000, 400, ShrinkPolicy::Default, 0, 700},
      {0, 1000, 400, ShrinkPolicy::Maximum, 0, 400},
      {0, 1000, 600, ShrinkPolicy::Default, 0, 1000},
      {0, 1000, 600, ShrinkPolicy::Maximum, 0, 600},
      {0, 1000, 0, ShrinkPolicy::Default, 0, 500},
      {0, 1000, 0, ShrinkPolicy::Maximum, 0, 1},
      {1, 1000, 0, ShrinkPolicy::Default, 1, 0},
      {1, 1000, 0, ShrinkPolicy::Maximum, 1, 0},
      {1, 1000, 0, ShrinkPolicy::Never, 1, 1000},
      {2, 0, 0, ShrinkPolicy::Default, 1, 0},    // a wholly free last full region goes
      {2, 0, 1, ShrinkPolicy::Maximum, 1, 1},    // a last full region becomes a trailing one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.full << "+" << c.trailing << " alloc " << c.allocated
                                    << " policy " << int(c.policy));
    Store s = Store::with_layout(layout_of(512, 1024, c.full, c.trailing));
    // Index of the last region, whether trailing or full; the layout must have at least one, or
    // the subtraction wraps around.
    const uint32_t last = c.full + (c.trailing ? 1 : 0) - 1;
    // Only the last region may have free pages, so each case shows the effect on that region
    // alone.
    for (uint32_t r = 0; r < last; ++r) s.fill(r, 1024);
    s.fill(last, c.allocated);
    ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, TransactionId{1}, false, c.policy).ok());
    EXPECT_EQ(s.layout().num_full_regions, c.want_full);
    EXPECT_EQ(trailing_pages(s.layout()), c.want_trailing);
    // The file itself has to be cut, not just the layout in the header.
    EXPECT_EQ(s.file->data.size(), s.layout().len());
    auto reopened = s.reopen({.page_size = 512, .region_size = 512 * 1024});
    ASSERT_TRUE(reopened.ok());
    // The written header and the shortened file must describe the same layout when read afresh.
    EXPECT_EQ(reopened.value().manager->header().layout(), s.layout());
  }
}

TEST(PageManager, DurableCommitsAlternateSlots) {
  Store s = Store::create();
  const BtreeHeader a{PageNumber(0, 1, 0), 11, 1}, b{PageNumber(0, 2, 0), 22, 2};
  ASSERT_TRUE(s.pm->commit(a, std::nullopt, TransactionId{1}, false, ShrinkPolicy::Never).ok());
  DatabaseHeader h1 = s.pm->header();
  // A commit fills the slot that is not primary and then makes it the primary one, so the slot
  // number goes to 1 here and back to 0 with the second commit.
  EXPECT_EQ(h1.primary_slot, 1);
  EXPECT_EQ(h1.primary().user_root, a);
  EXPECT_FALSE(h1.two_phase_commit);
  ASSERT_TRUE(s.pm->commit(b, a, TransactionId{2}, true, ShrinkPolicy::Never).ok());
  DatabaseHeader h2 = s.pm->header();
  EXPECT_EQ(h2.primary_slot, 0);
  EXPECT_EQ(h2.primary().user_root, b);
  EXPECT_EQ(h2.primary().system_root, a);
  // The previous commit stays whole in the other slot as the state to fall back on.
  EXPECT_EQ(h2.secondary().transaction_id.value, 1u);
  EXPECT_TRUE(h2.two_phase_commit);
  auto reopened = s.reopen();
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened.value().manager->get_data_root(), b);
  EXPECT_EQ(reopened.value().manager->get_last_committed_transaction_id().value().value, 2u);
}

TEST(PageManager, NonDurableCommit) {
  Store s = Store::create();
  const BtreeHeader a{PageNumber(0, 1, 0), 11, 1}, b{PageNumber(0, 2, 0), 22, 2};
  ASSERT_TRUE(s.pm->commit(a, std::nullopt, TransactionId{1}, false, ShrinkPolicy::Never).ok());
  int calls[testing::kOps];
  // Taken after the durable commit, so only calls made by the allocation and the non-durable
  // commit can change the counters.
  std::memcpy(calls, s.file->calls, sizeof calls);
  auto page = s.pm->allocate_pages(4096, false);
  const PageNumber p = page.value().page;
  page = StorageError::previous_io();
  ASSERT_TRUE(s.pm->non_durable_commit(b, std::nullopt, TransactionId{2}, {p}).ok());
  EXPECT_EQ(std::memcmp(calls, s.file->calls, sizeof calls), 0);  // no I/O at all
  EXPECT_EQ(s.pm->get_data_root(), b);
  EXPECT_EQ(s.pm->get_last_committed_transaction_id().value().value, 2u);
  // The non-durable commit moves the visible state to transaction 2, but transaction 1 is still
  // what the file would give back.
  EXPECT_EQ(s.pm->get_durable_transaction_id().value().value, 1u);
  EXPECT_TRUE(s.pm->is_unpersisted(p));
  // A committed reader sees the page from the write buffer.
  EXPECT_TRUE(s.pm->get_page(p, true).ok());
  const uint8_t slot_before = s.pm->header().primary_slot;
  ASSERT_TRUE(s.pm->commit(b, std::nullopt, TransactionId{3}, false, ShrinkPolicy::Never).ok());
  // The durable commit switches slots as usual, whatever non-durable commits came before it.
  EXPECT_NE(s.pm->header().primary_slot, slot_before);
  EXPECT_EQ(s.pm->get_durable_transaction_id().value().value, 3u);
  // The page reached the file with this commit, so from now on it has to be freed like any other
  // persisted page.
  EXPECT_FALSE(s.pm->is_unpersisted(p));
}

TEST(PageManager, DurableCommitSyncsOnceOrTwice) {
  for (bool two_phase : {false, true}) {
    Store s = Store::create();
    auto page = s.pm->allocate_pages(4096, false);
    page = StorageError::previous_io();
    // Only the difference counts, which leaves out syncs made while the store was created.
    const int syncs = s.file->count(Op::Sync);
    ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, TransactionId{1}, two_phase, ShrinkPolicy::Never).ok());
    EXPECT_EQ(s.file->count(Op::Sync) - syncs, two_phase ? 2 : 1);
  }
}

TEST(PageManager, CloseClearsRecoveryFlagAndAfterFailureWritesNothing) {
  Store s = Store::create();
  ASSERT_TRUE(s.pm->mark_in_use().ok());
  // The flag must already be in the file while the store is open, so that a process that dies here
  // leaves it set for the next open.
  EXPECT_TRUE(s.reopen().value().manager->header().recovery_required);
  ASSERT_TRUE(s.pm->close().ok());
  EXPECT_EQ(s.file->count(Op::Close), 1);
  EXPECT_FALSE(s.reopen().value().manager->header().recovery_required);
  // After a close, a commit is answered with an error of its own kind instead of reaching the
  // closed backend.
  EXPECT_EQ(s.pm->commit(std::nullopt, std::nullopt, TransactionId{5}, false, ShrinkPolicy::Never)
                .error().kind(),
            StorageError::Kind::DatabaseClosed);

  Store t = Store::create();
  ASSERT_TRUE(t.pm->mark_in_use().ok());
  t.file->fail_op = Op::Sync;
  // Call numbers start at 1, so the count so far plus one picks the very next sync.
  t.file->fail_at = t.file->count(Op::Sync) + 1;
  EXPECT_FALSE(t.pm->commit(std::nullopt, std::nullopt, TransactionId{1}, false, ShrinkPolicy::Never).ok());
  const int writes = t.file->count(Op::Write);
  ASSERT_TRUE(t.pm->close().ok());
  // After a failed sync the state of the file is unknown. Writing a header with the recovery flag
  // cleared would hide that from the next open, so close only releases the backend.
  EXPECT_EQ(t.file->count(Op::Write), writes);
  EXPECT_EQ(t.file->count(Op::Close), 1);
  // This counter covers every backend call except close, which the backend counts separately.
  EXPECT_EQ(t.file->calls_after_failure, 0);
}

// A map in place of the tree that stores the allocator state. Its entries are public so that a
// test can read and damage them.
class MapTree : public AllocatorStateInserter, public AllocatorStateReader {
 public:
  Status insert(const AllocatorStateKey& key, std::span<const uint8_t> value) override {
    entries[key.to_bytes()] = std::vector<uint8_t>(value.begin(), value.end());
    return {};
  }
  Result<std::optional<std::vector<uint8_t>>> get(const AllocatorStateKey& key) override {
    auto it = entries.find(key.to_bytes());
    // A missing key is a successful read with no value, distinct from a failed read.
    if (it == entries.end()) return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(it->second);
  }
  std::map<std::array<uint8_t, 5>, std::vector<uint8_t>> entries;
};

TEST(PageManager, AllocatorStateReservationAndStamp) {
  Store s = Store::with_layout(layout_of(512, 64, 2, 10));
  MapTree tree;
  // A tree without a stamp is simply not valid; it is not reported as an error.
  EXPECT_FALSE(s.pm->is_valid_allocator_state(tree).value());
  auto regions = s.pm->reserve_allocator_state(tree, TransactionId{0});
  ASSERT_TRUE(regions.ok());
  // Two full regions and the trailing one each get a record.
  EXPECT_EQ(regions.value(), 3u);
  auto records = s.pm->allocator_state_records();
  for (uint32_t r = 0; r < 3; ++r) {
    auto& v = tree.entries[AllocatorStateKey::region_key(r).to_bytes()];
    EXPECT_EQ(v.size(), records.regions[r].size());
    // The reservation stores zeros of exactly the final size, so the real records can replace them
    // later without changing the length of any value.
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(tree.entries[AllocatorStateKey::tracker_key().to_bytes()].size(), records.tracker.size());
  EXPECT_TRUE(s.pm->is_valid_allocator_state(tree).value());  // id 0 is the last commit
  ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, TransactionId{4}, false, ShrinkPolicy::Never).ok());
  // The stamp still says 0 while the last commit is now 4, so pages allocated in between would be
  // missing from this state.
  EXPECT_FALSE(s.pm->is_valid_allocator_state(tree).value());  // an older commit's state
  // The stamp begins with the id of the last commit but has only four bytes, and the answer has to
  // be false rather than an error.
  tree.entries[AllocatorStateKey::transaction_id_key().to_bytes()] = {4, 0, 0, 0};
  EXPECT_FALSE(s.pm->is_valid_allocator_state(tree).value());  // damaged stamp
}

TEST(PageManager, MarkPageAllocatedChecks) {
  Store s = Store::with_layout(layout_of(512, 64, 1, 15));
  struct Case {
    PageNumber page;
    const char* text;
  } cases[] = {
      {PageNumber(0, 0, 21), "Page r0.0/21 has order greater than the maximum of 20"},
      {PageNumber(2, 0, 0), "Page r2.0/0 is in region 2, but the database has 2 region(s)"},
      {PageNumber(1, 3, 2), "Page r1.3/2 extends past the end of its region, which has 15 pages"},
  };
  // The third case is off by a single page: index 3 at order 2 covers pages 12 to 15, and a region
  // of 15 pages ends at 14.
  for (const auto& c : cases) EXPECT_EQ(s.pm->mark_page_allocated(c.page).error().message(), c.text);
  ASSERT_TRUE(s.pm->mark_page_allocated(PageNumber(1, 2, 2)).ok());
  EXPECT_EQ(s.pm->mark_page_allocated(PageNumber(1, 2, 2)).error().message(),
            "Page r1.2/2 overlaps a page that is already allocated");
  // Index 2 at order 2 took pages 8 to 11, so page 9 is found occupied although it was never
  // marked at its own order.
  EXPECT_EQ(s.pm->mark_page_allocated(PageNumber(1, 9, 0)).error().message(),
            "Page r1.9/0 overlaps a page that is already allocated");
}

TEST(PageManager, FreeCheckedRefusesDoubleFree) {
  Store s = Store::with_layout(layout_of(512, 64, 1, 0));
  ASSERT_TRUE(s.pm->mark_page_allocated(PageNumber(0, 1, 1)).ok());
  ASSERT_TRUE(s.pm->free_checked(PageNumber(0, 1, 1), nullptr).ok());
  // A double free comes back as an error and does not abort, so damaged data naming a page twice
  // can be reported.
  auto twice = s.pm->free_checked(PageNumber(0, 1, 1), nullptr);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "Page r0.1/1 is freed but is not allocated");
  EXPECT_EQ(s.pm->free_checked(PageNumber(3, 0, 0), nullptr).error().kind(), StorageError::Kind::Corrupted);
  // Page 100 lies outside the 64-page region and has to be caught before the allocator is asked
  // about it.
  EXPECT_EQ(s.pm->free_checked(PageNumber(0, 100, 0), nullptr).error().kind(), StorageError::Kind::Corrupted);
}

TEST(PageBookkeeping, ClaimAndRecord) {
  PageBookkeeping bk;
  const PageNumber a(0, 1, 0), b(0, 2, 0);
  bk.nondurable_allocated.insert(b);
  // The page is listed as a non-durable allocation but not as unpersisted. The claim fails and
  // must leave that list as it was.
  EXPECT_FALSE(PageManager::claim_unpersisted(bk, b));
  EXPECT_TRUE(bk.nondurable_allocated.contains(b));

  Store s = Store::create();
  s.pm->record_allocations(TransactionId{3}, {});
  // An empty list creates no entry for its transaction.
  EXPECT_TRUE(s.pm->bookkeeping().unpersisted_by_txn.empty());
  // This commit is what makes both pages unpersisted; the calls after it only record who allocated
  // them.
  ASSERT_TRUE(s.pm->non_durable_commit(std::nullopt, std::nullopt, TransactionId{3}, {a, b}).ok());
  s.pm->record_allocations(TransactionId{3}, {a, b});
  s.pm->add_nondurable_allocations({b});
  auto claimed = s.pm->claim_nondurable_allocations();
  EXPECT_EQ(claimed, std::vector<PageNumber>{b});
  // Claiming the page also removes it from the list of transaction 3, which leaves the other page
  // there.
  EXPECT_EQ(s.pm->bookkeeping().unpersisted_by_txn.at(TransactionId{3}).size(), 1u);
  // The allocator has to hold the page before it can be freed below.
  ASSERT_TRUE(s.pm->mark_page_allocated(a).ok());
  EXPECT_TRUE(s.pm->free_if_unpersisted(a, nullptr));
  auto after = s.pm->bookkeeping();
  // With its last page gone, the entry for transaction 3 is removed rather than kept as an empty
  // set.
  EXPECT_TRUE(after.unpersisted_by_txn.empty());
  EXPECT_TRUE(after.allocation_txn.empty());
  // The page is no longer unpersisted, so a second attempt is turned down and frees nothing.
  EXPECT_FALSE(s.pm->free_if_unpersisted(a, nullptr));
  s.pm->add_nondurable_freed(TransactionId{5}, {b});
  s.pm->add_nondurable_freed(TransactionId{4}, {a});
  // Pages freed by non-durable transactions still count as allocated. The result does not follow
  // the order of the calls: the page of transaction 4 comes first although it was added last.
  EXPECT_EQ(s.pm->pending_allocated_pages(), (std::vector<PageNumber>{a, b}));
}

TEST(PageTracker, Lifecycle) {
  auto idle = PageTracker::new_idle();
  idle->insert(PageNumber(0, 1, 0));  // no effect
  EXPECT_TRUE(idle->close().value().empty());
  // Closing ends an idle tracker too: the insert that was ignored before now aborts.
  EXPECT_DEATH(idle->insert(PageNumber(0, 1, 0)), "Page tracker is closed");
  auto tracking = PageTracker::new_tracking();
  tracking->insert(PageNumber(0, 1, 0));
  tracking->insert(PageNumber(0, 2, 0));
  tracking->remove(PageNumber(0, 1, 0));
  EXPECT_EQ(tracking->close().value(), PageSet{PageNumber(0, 2, 0)});
  // A tracker gives up its pages once; the cast only discards the unused result.
  EXPECT_DEATH((void)tracking->close(), "Page tracker is closed");
  auto off = PageTracker::new_tracking();
  off->insert(PageNumber(0, 1, 0));
  // Switching off drops what was tracked so far but does not close the tracker, so close still
  // succeeds and returns an empty set.
  off->switch_off();
  EXPECT_FALSE(off->active());
  EXPECT_TRUE(off->close().value().empty());
}

TEST(ShardedPageSet, InsertTwiceIsAnInvariant) {
  ShardedPageSet set;
  // Indexes 65 and 1 fall into the same shard, as both leave 1 modulo 64, so the set has to tell
  // them apart by the whole page number.
  set.insert(PageNumber(0, 65, 0));
  set.insert(PageNumber(1, 1, 0));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_DEATH(set.insert(PageNumber(0, 65, 0)), "insert\\(page\\)");
  // The death test runs in a child process, so the set here still holds its two pages.
  EXPECT_EQ(set.drain_all().size(), 2u);
  EXPECT_EQ(set.size(), 0u);
}

// Removals, failed ones too, keep the count a drain relies on: an emptied set drains nothing,
// and what is inserted afterwards is drained.
TEST(ShardedPageSet, DrainsExactlyWhatRemovalsLeft) {
  ShardedPageSet set;
  const std::vector<PageNumber> pages = {PageNumber(0, 1, 0), PageNumber(0, 65, 0), PageNumber(2, 3, 1)};
  for (const PageNumber& p : pages) set.insert(p);
  // Index 129 belongs to a shard that holds other pages, and index 2 to an empty one, so both ways
  // of not finding a page are tried.
  EXPECT_FALSE(set.remove(PageNumber(0, 129, 0)));
  EXPECT_FALSE(set.remove(PageNumber(0, 2, 0)));
  for (const PageNumber& p : pages) EXPECT_TRUE(set.remove(p));
  EXPECT_FALSE(set.remove(pages[0]));
  EXPECT_TRUE(set.drain_all().empty());
  set.insert(pages[1]);
  EXPECT_EQ(set.drain_all(), PageSet{pages[1]});
  EXPECT_TRUE(set.drain_all().empty());
  set.insert(pages[2]);
  set.insert(pages[0]);
  EXPECT_TRUE(set.remove(pages[2]));
  EXPECT_EQ(set.drain_all(), PageSet{pages[0]});
  EXPECT_EQ(set.size(), 0u);
}

// Pages crowded into one shard (equal index mod 64) and across regions and orders, so that
// probe runs wrap around and removals shift their neighbours back; checked against std::set.
TEST(ShardedPageSet, MatchesASetUnderRandomInsertsAndRemovals) {
  ShardedPageSet set;
  std::set<std::tuple<uint32_t, uint32_t, uint8_t>> model;
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(7);
  auto random_page = [&] {
    // Every index is a multiple of 64, or one more in about a quarter of the draws, so all pages
    // land in shards 0 and 1.
    const uint32_t index = (rng() % 300) * 64 + (rng() % 4 == 0 ? 1 : 0);
    return PageNumber(rng() % 3, index, static_cast<uint8_t>(rng() % 3));
  };
  for (int step = 0; step < 20000; ++step) {
    const PageNumber p = random_page();
    const auto key = std::tuple(p.region, p.page_index, p.page_order);
    switch (rng() % 3) {
      case 0:
        // The model decides first, because inserting a page that the set already holds aborts.
        if (model.insert(key).second) set.insert(p);
        break;
      case 1:
        EXPECT_EQ(set.remove(p), model.erase(key) == 1);
        break;
      default:
        EXPECT_EQ(set.contains(p), model.contains(key));
    }
    // The last step, 19999, also meets this condition, so the size is checked just before the
    // drain.
    if (step % 5000 == 4999) {
      ASSERT_EQ(set.size(), model.size());
    }
  }
  // A page number named by damaged data, with an order no allocation has, is never present.
  EXPECT_FALSE(set.contains(PageNumber(0, 0, 0xFF)));
  const PageSet drained = set.drain_all();
  ASSERT_EQ(drained.size(), model.size());
  for (const PageNumber& p : drained) EXPECT_TRUE(model.contains(std::tuple(p.region, p.page_index, p.page_order)));
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.contains(*drained.begin()));
}

// A set used, cleared and drained, then reset, hands out its pages in exactly the order of a
// new set: the page lists stored from a drain depend on that order. The uses below grow shards
// past their first size, empty some by removals (which a clear of an empty set leaves alone)
// and leave pages behind.
TEST(ShardedPageSet, AResetSetDrainsInTheOrderOfANewOne) {
  // Returns the order in which a drain yields the pages; the set is empty again afterwards.
  auto drained_order = [](ShardedPageSet& set, const std::vector<PageNumber>& pages) {
    for (const PageNumber& p : pages) set.insert(p);
    const PageSet drained = set.drain_all();
    return std::vector<PageNumber>(drained.begin(), drained.end());
  };
  std::vector<PageNumber> crowded;  // 40 pages in shard 5, 24 in others
  for (uint32_t i = 0; i < 40; ++i) crowded.push_back(PageNumber(0, 5 + 64 * i, 0));
  for (uint32_t i = 0; i < 24; ++i) crowded.push_back(PageNumber(1, i * 3, static_cast<uint8_t>(i % 2)));
  std::vector<PageNumber> later;  // a few pages in shard 5, some in shards nothing used before
  for (uint32_t i = 0; i < 6; ++i) later.push_back(PageNumber(0, 5 + 64 * (100 + i), 0));
  for (uint32_t i = 0; i < 6; ++i) later.push_back(PageNumber(2, 64 * i + 40 + i, 0));

  struct Use {
    const char* name;
    std::function<void(ShardedPageSet&)> run;
  };
  const std::vector<Use> uses = {
      {"grown and emptied by removals", [&](ShardedPageSet& set) {
         for (const PageNumber& p : crowded) set.insert(p);
         for (const PageNumber& p : crowded) ASSERT_TRUE(set.remove(p));
         set.clear();  // nothing held: leaves the storage alone
       }},
      {"grown and cleared", [&](ShardedPageSet& set) {
         for (const PageNumber& p : crowded) set.insert(p);
         set.clear();
         // One page is left behind, so the reset also has to discard something.
         set.insert(crowded[3]);
       }},
      {"drained, then used again", [&](ShardedPageSet& set) {
         (void)drained_order(set, crowded);
         for (const PageNumber& p : later) set.insert(p);
         ASSERT_TRUE(set.remove(later[0]));
       }},
  };
  ShardedPageSet fresh;
  // The reference comes from a set that was never used before, so any storage an earlier use left
  // enlarged would show up as a different order.
  const std::vector<PageNumber> expected = drained_order(fresh, later);
  for (const Use& use : uses) {
    SCOPED_TRACE(use.name);
    ShardedPageSet set;
    use.run(set);
    set.reset();
    EXPECT_EQ(set.size(), 0u);
    for (const PageNumber& p : crowded) EXPECT_FALSE(set.contains(p));
    EXPECT_EQ(drained_order(set, later), expected);
    // And so on the next round.
    set.insert(crowded[0]);
    set.reset();
    EXPECT_EQ(drained_order(set, later), expected);
  }
}

// contains in every shard, for pages held, removed, drained, cleared or reset away, and for
// pages of shards that took nothing since (index mod 64 picks the shard).
TEST(ShardedPageSet, ContainsAnswersInEveryShardThroughEachWayOfEmptying) {
  // The second argument picks different pages of one shard: for shard 7, values 0, 1 and 2 give
  // indexes 7, 71 and 135.
  auto in_shard = [](uint32_t shard, uint32_t k) { return PageNumber(k % 2, shard + 64 * k, 0); };
  struct Way {
    const char* name;
    std::function<void(ShardedPageSet&)> empty;
  };
  const std::vector<Way> ways = {
      {"drain", [](ShardedPageSet& set) { (void)set.drain_all(); }},
      {"clear", [](ShardedPageSet& set) { set.clear(); }},
      {"reset", [](ShardedPageSet& set) { set.reset(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ShardedPageSet set;
    // A set that has never held anything must answer for every shard as well.
    for (uint32_t s = 0; s < ShardedPageSet::SHARDS; ++s) EXPECT_FALSE(set.contains(in_shard(s, 0)));
    // Odd shards take two pages, even ones one; the second of each odd shard is removed.
    for (uint32_t s = 0; s < ShardedPageSet::SHARDS; ++s) {
      set.insert(in_shard(s, 0));
      if (s % 2) set.insert(in_shard(s, 1));
    }
    // Leaves odd shards with one page and the trace of a removal, while even shards have only seen
    // an insert.
    for (uint32_t s = 1; s < ShardedPageSet::SHARDS; s += 2) ASSERT_TRUE(set.remove(in_shard(s, 1)));
    for (uint32_t s = 0; s < ShardedPageSet::SHARDS; ++s) {
      EXPECT_TRUE(set.contains(in_shard(s, 0))) << s;
      EXPECT_FALSE(set.contains(in_shard(s, 1))) << s;
    }
    way.empty(set);
    for (uint32_t s = 0; s < ShardedPageSet::SHARDS; ++s) EXPECT_FALSE(set.contains(in_shard(s, 0))) << s;
    // After emptying, a few shards take pages again; the others stay empty.
    for (uint32_t s : {0u, 7u, 63u}) set.insert(in_shard(s, 2));
    for (uint32_t s = 0; s < ShardedPageSet::SHARDS; ++s) {
      const bool used = s == 0 || s == 7 || s == 63;
      EXPECT_EQ(set.contains(in_shard(s, 2)), used) << s;
      // The three shards in use again matter most here: taking a new page must not bring the old
      // ones back.
      EXPECT_FALSE(set.contains(in_shard(s, 0))) << s;
    }
    EXPECT_EQ(set.size(), 3u);
  }
}

TEST(PageAllocator, LowestModeThroughTheManager) {
  auto build = [] {
    Store s = Store::with_layout(layout_of(512, 16, 0, 16));
    s.fill(0, 16);
    // After the two frees, page 9 is free by itself and pages 0 to 7 form a free block of order 3.
    s.pm->free(PageNumber(0, 9, 0), nullptr);
    s.pm->free(PageNumber(0, 0, 3), nullptr);
    return s;
  };
  // Two equal stores, since each allocation changes the free space the other mode has to choose
  // from.
  Store a = build(), b = build();
  PageAllocator lowest(a.pm, std::make_shared<ShardedPageSet>(), true);
  EXPECT_EQ(lowest.allocate(512, nullptr).value().page, PageNumber(0, 0, 0));
  PageAllocator normal(b.pm, std::make_shared<ShardedPageSet>(), false);
  // Normal placement takes the single free page and keeps the larger block whole, while the lowest
  // mode splits that block to get page 0.
  EXPECT_EQ(normal.allocate(512, nullptr).value().page, PageNumber(0, 9, 0));
}


// The test seam of the page cache fails exactly the n-th page after it is armed that enters the
// write buffer: a new page, or a page taken for a change once a flush moved it out. A page still
// in the write buffer is never counted and never fails; a failed allocation takes no block,
// nothing is latched, and the pages before and after are had as usual. Disarmed, nothing fails.
TEST(PageManager, AnArmedPageWriteFailsOnceAtItsCount) {
  for (uint64_t n = 0; n <= 5; ++n) {
    SCOPED_TRACE(n);
    Store s = Store::create();
    PageAllocator alloc(s.pm, std::make_shared<ShardedPageSet>(), false);
    // Taken before the fault is armed, so this page is not part of the count.
    auto first = alloc.allocate(4096, nullptr);
    ASSERT_TRUE(first.ok());
    const PageNumber p = first.value().page;
    first = StorageError::previous_io();  // back into the write buffer
    s.pm->cache().fail_page_write(n == 0 ? 2 : n);
    // Arming with zero disarms, so in this round the fault set for the second page must never
    // fire.
    if (n == 0) s.pm->cache().fail_page_write(0);
    // The pages taken in turn, and their count: the second is p, still in the write buffer; the
    // fourth is p again after a flush.
    uint64_t counted = 0;
    // Steps 1, 3, 4 and 5 count and step 2 does not. For n = 3 the failure therefore comes at step
    // 4, on the existing page, and for n = 5 it is never reached and stays pending.
    for (uint64_t k = 1; k <= 5; ++k) {
      if (k == 4) {
        // Moves the page out of the write buffer, so taking it for a change puts it back in and is
        // counted.
        ASSERT_TRUE(s.pm->cache().flush().ok());
      }
      // Taken before each step, to show that a failed one leaves the allocator records unchanged.
      const auto regions = s.pm->allocator_state_records().regions;
      std::optional<StorageError> failed;
      if (k % 2) {
        auto page = alloc.allocate(4096, nullptr);
        if (!page.ok()) failed = page.error();
      } else {
        auto page = s.pm->get_page_mut(p);
        if (!page.ok()) failed = page.error();
      }
      if (k != 2) ++counted;
      EXPECT_EQ(failed.has_value(), k != 2 && counted == n) << k;
      if (failed) {
        EXPECT_EQ(failed->kind(), StorageError::Kind::Io);
        EXPECT_EQ(s.pm->allocator_state_records().regions, regions);
      }
      // The fault is used up the moment its count is reached; with n = 0 there is none pending at
      // any step.
      EXPECT_EQ(s.pm->cache().page_write_fault_pending(), counted < n) << k;
    }
    // The injected error looks like an I/O error to the caller, but the cache must not treat its
    // file as failed.
    EXPECT_FALSE(s.pm->cache().io_failed());
  }
}

}  // namespace
}  // namespace vexd
