// Fault injection and crash simulation over a scripted workload: create, commits of small
// and large pages, growth by whole regions, shrink, close.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>

#include "vexd/tests/memory_backend.h"
#include "vexd/tree_store/page_store/page_manager.h"

namespace vexd {
namespace {

using testing::MemFile;
using testing::MemoryBackend;
using testing::Op;

// Runs one scripted workload on a page manager over an in-memory file, then checks the bytes it
// leaves by reopening a copy. A clean run counts file calls by kind, and those counts bound the
// loops that replay the script with the k-th call failing or a crash at the k-th sync. The
// verifier follows commit slot, root page and data pages by checksum to a state number, which must
// be the last successful commit or the one under way. The script has to stay deterministic, or the
// counts stop matching the replays.
constexpr uint32_t kPs = 512;
// A region_size of 512 * 1024 is 524288 bytes, as long as one order-10 block (512 << 10), so a few
// such blocks force growth by regions. The cache is 32 times smaller than one block.
const PageStoreOptions kOptions{.page_size = kPs, .region_size = kPs * 1024, .cache_size = 16 * 1024};
constexpr int kCommits = 7;

// The sum wraps to one byte: state 2, page 1, offset 3 gives 62 + 7 + 3 = 72.
uint8_t pattern(uint64_t state, size_t page, size_t i) {
  return static_cast<uint8_t>(state * 31 + page * 7 + i);
}

// Committed state i: a root page listing i's data pages and their checksums; the slot's user
// root names the root page, its checksum and i. The pages of the last two states are kept,
// so the slot a one-phase commit falls back to still names intact pages.
struct Workload {
  explicit Workload(bool two_phase_) : two_phase(two_phase_) {}
  bool two_phase;
  std::vector<uint64_t> lengths;  // layout length after each commit
  std::shared_ptr<PageManager> pm;
  bool opened = false;
  uint64_t last_committed = 0;
  // Set when a commit starts, while last_committed moves once pm->commit has succeeded. If commit
  // 4 fails they hold 4 and 3, and the file may show either state.
  uint64_t in_flight = 0;
  std::deque<std::vector<PageNumber>> kept;

  Status write_page(uint64_t state, size_t index, WritablePage page) {
    auto mem = page.mem_mut();
    for (size_t i = 0; i < mem.size(); ++i) mem[i] = pattern(state, index, i);
    return {};
  }

  Status commit(uint64_t i, const std::vector<uint8_t>& orders, ShrinkPolicy policy) {
    in_flight = i;
    std::vector<PageNumber> pages;
    // Layout: state number at byte 0, entry count at 8, then 24-byte entries of packed page number
    // and 16-byte checksum. Entry 1 starts at 40, its checksum at 48. One 512-byte page has room
    // for (512 - 16) / 24 = 20 entries; a longer orders list would write past the vector.
    std::vector<uint8_t> root_bytes(kPs);
    uint64_t count = orders.size();
    std::memcpy(&root_bytes[0], &i, 8);
    std::memcpy(&root_bytes[8], &count, 8);
    for (size_t k = 0; k < orders.size(); ++k) {
      KQ_TRY_ASSIGN(WritablePage page, pm->allocate_pages(uint64_t{kPs} << orders[k], false));
      const PageNumber p = page.page;
      KQ_TRY(write_page(i, k, std::move(page)));
      // The checksum is taken over regenerated bytes, not the page's memory, so a page filled or
      // stored wrongly shows up as a mismatch in verify_image.
      std::vector<uint8_t> expect(uint64_t{kPs} << orders[k]);
      for (size_t b = 0; b < expect.size(); ++b) expect[b] = pattern(i, k, b);
      const uint64_t packed = p.to_le();
      std::memcpy(&root_bytes[16 + 24 * k], &packed, 8);
      store_u128(&root_bytes[24 + 24 * k], xxh3_128(expect.data(), expect.size()));
      pages.push_back(p);
    }
    KQ_TRY_ASSIGN(WritablePage root, pm->allocate_pages(kPs, false));
    const PageNumber root_page = root.page;
    std::memcpy(root.mem_mut().data(), root_bytes.data(), kPs);
    { WritablePage released = std::move(root); }
    pages.push_back(root_page);
    // The third field carries the state number instead of an entry count; verify_image compares it
    // with the id in the root page.
    const BtreeHeader header{root_page, xxh3_128(root_bytes.data(), kPs), i};
    KQ_TRY(pm->commit(header, std::nullopt, TransactionId{i}, two_phase, policy));
    last_committed = i;
    lengths.push_back(pm->header().layout().len());
    kept.push_back(pages);
    // Commit i frees the pages of state i - 2, and does so after pm->commit has succeeded. Keeping
    // a single state would free pages the secondary slot still names.
    if (kept.size() > 2) {
      for (PageNumber p : kept.front()) pm->free(p, nullptr);
      kept.pop_front();
    }
    return {};
  }

  Status run(std::shared_ptr<MemFile> file) {
    auto r = PageManager::open(std::make_unique<MemoryBackend>(file), kOptions);
    if (!r.ok())
      return r.error().storage_error() ? *r.error().storage_error() : StorageError::corrupted("open");
    // Kept in a member so a test can still probe the manager after run has returned an error.
    pm = r.value().manager;
    opened = true;
    pm->rebuild_allocators();
    KQ_TRY(pm->mark_in_use());
    KQ_TRY(commit(1, {0, 0, 1, 0}, ShrinkPolicy::Never));
    KQ_TRY(commit(2, {10, 10, 0}, ShrinkPolicy::Never));  // grows by whole regions
    KQ_TRY(commit(3, {0, 2}, ShrinkPolicy::Never));
    KQ_TRY(commit(4, {0}, ShrinkPolicy::Never));  // frees the large blocks of state 2
    KQ_TRY(commit(5, {1}, ShrinkPolicy::Maximum));  // shrinks the file
    KQ_TRY(commit(6, {0, 0}, ShrinkPolicy::Default));
    KQ_TRY(commit(kCommits, {3}, ShrinkPolicy::Never));
    return pm->close();
  }
};

// Opens an image and returns the committed state it holds: the primary slot's, or, for a
// one-phase header whose primary names damaged pages, the secondary's. Fails the test on a
// mix, an unreadable header, or pages the repair marking refuses.
std::optional<uint64_t> verify_image(const std::vector<uint8_t>& image, bool creation_done) {
  auto file = std::make_shared<MemFile>();
  file->data = image;
  auto opened = PageManager::open(std::make_unique<MemoryBackend>(file), kOptions);
  if (!opened.ok()) {
    EXPECT_FALSE(creation_done) << opened.error().storage_error()->to_string();
    return std::nullopt;
  }
  auto pm = opened.value().manager;
  const DatabaseHeader h = pm->header();
  auto page_ok = [&](PageNumber p, u128 sum, std::vector<uint8_t>* out) {
    // Pages are read from the image itself, not through pm, so nothing that opening does to its
    // own copy can hide damage. The range test must precede the hash, which would otherwise read
    // past the end.
    const uint64_t off = p.address_range_start(kPs, pm->region_size(), pm->region_header_bytes());
    const uint64_t len = p.byte_length(kPs);
    if (p.page_order > MAX_PAGE_ORDER || off + len > image.size()) return false;
    if (xxh3_128(image.data() + off, len) != sum) return false;
    if (out) out->assign(image.begin() + off, image.begin() + off + len);
    return true;
  };
  auto state_of = [&](const CommitSlot& slot, std::vector<PageNumber>* pages) -> std::optional<uint64_t> {
    if (slot.corrupted) return std::nullopt;
    // No user root means nothing was committed yet, which counts as state 0 with no pages to mark.
    if (!slot.user_root) return 0;
    std::vector<uint8_t> root;
    if (!page_ok(slot.user_root->root, slot.user_root->checksum, &root)) return std::nullopt;
    uint64_t id, count;
    std::memcpy(&id, &root[0], 8);
    std::memcpy(&count, &root[8], 8);
    // An intact root page of state 3 under a slot for transaction 4 is a mix of two commits and is
    // rejected here.
    if (id != slot.user_root->length || id != slot.transaction_id.value) return std::nullopt;
    for (uint64_t k = 0; k < count; ++k) {
      uint64_t packed;
      std::memcpy(&packed, &root[16 + 24 * k], 8);
      const PageNumber p = PageNumber::from_le(packed);
      if (!page_ok(p, load_u128(&root[24 + 24 * k]), nullptr)) return std::nullopt;
      pages->push_back(p);
    }
    pages->push_back(slot.user_root->root);
    return id;
  };
  std::vector<PageNumber> pages;
  auto state = state_of(h.primary(), &pages);
  // A failed primary may have left some of its pages in the list, so it is cleared before the
  // secondary is tried. A two-phase header gets no fallback: a damaged primary fails the test.
  if (!state && !h.two_phase_commit) {
    pages.clear();
    state = state_of(h.secondary(), &pages);
  }
  EXPECT_TRUE(state.has_value()) << "no consistent commit slot";
  if (!state) return std::nullopt;
  pm->rebuild_allocators();
  for (PageNumber p : pages) EXPECT_TRUE(pm->mark_page_allocated(p).ok()) << p;
  return state;
}

struct Totals {
  int calls[testing::kOps];
};

// The returned counts cover the workload alone, since verify_image reopens the bytes in a MemFile
// of its own.
Totals clean_run(bool two_phase) {
  auto file = std::make_shared<MemFile>();
  Workload w(two_phase);
  Status s = w.run(file);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(w.last_committed, uint64_t{kCommits});
  // The script grows the file by whole regions and shrinks it again.
  EXPECT_GT(w.lengths[1], w.lengths[0] + kPs * 1024);
  // The index is the commit number minus one: lengths[4] follows commit 5, which shrinks after
  // commit 4 has freed the two order-10 blocks.
  EXPECT_LT(w.lengths[4], w.lengths[3]);
  EXPECT_EQ(verify_image(file->data, true), uint64_t{kCommits});
  Totals t;
  std::memcpy(t.calls, file->calls, sizeof t.calls);
  return t;
}

TEST(Durability, CleanRunSurvivesReopen) {
  for (bool two_phase : {false, true}) clean_run(two_phase);
}

TEST(Durability, FaultInjectionLatchesAndKeepsACommittedState) {
  for (bool two_phase : {false, true}) {
    const Totals totals = clean_run(two_phase);
    for (Op op : {Op::Write, Op::Sync, Op::SetLen, Op::Read}) {
      const int n = totals.calls[static_cast<int>(op)];
      // With a count of zero the loop below would pass without testing anything.
      ASSERT_GT(n, 0);
      for (int k = 1; k <= n; ++k) {
        SCOPED_TRACE(::testing::Message() << "two_phase " << two_phase << " op " << int(op) << " k " << k);
        auto file = std::make_shared<MemFile>();
        file->fail_op = op;
        file->fail_at = k;
        Workload w(two_phase);
        Status s = w.run(file);
        ASSERT_FALSE(s.ok());
        ASSERT_TRUE(file->failed);
        // When the fault strikes inside open, pm is still null.
        if (w.opened) {
          // The latch holds: everything that needs the file refuses, nothing reaches it.
          auto again = w.pm->commit(std::nullopt, std::nullopt, TransactionId{99}, two_phase,
                                    ShrinkPolicy::Never);
          ASSERT_FALSE(again.ok());
          EXPECT_TRUE(again.error().kind() == StorageError::Kind::PreviousIo ||
                      again.error().kind() == StorageError::Kind::DatabaseClosed);
          EXPECT_FALSE(w.pm->allocate_pages(uint64_t{kPs} << 12, false).ok());
          (void)w.pm->close();
        }
        // Checked after the refused commit, allocation and close, so file calls made by those
        // would count too.
        EXPECT_EQ(file->calls_after_failure, 0);
        auto state = verify_image(file->data, w.opened);
        if (state) {
          EXPECT_TRUE(*state == w.last_committed || *state == w.in_flight) << *state;
        }
      }
    }
  }
}

TEST(Durability, CrashImagesHoldAConsistentCommit) {
  // The fixed seed makes the images repeatable. The generator is shared by all iterations, so an
  // added draw changes every later image.
  std::mt19937 rng(5);
  for (bool two_phase : {false, true}) {
    const Totals totals = clean_run(two_phase);
    const int syncs = totals.calls[static_cast<int>(Op::Sync)];
    for (int k = 1; k <= syncs; ++k) {
      SCOPED_TRACE(::testing::Message() << "two_phase " << two_phase << " crash at sync " << k);
      auto file = std::make_shared<MemFile>();
      file->fail_op = Op::Sync;
      file->fail_at = k;
      file->crash_on_fail = true;
      Workload w(two_phase);
      ASSERT_FALSE(w.run(file).ok());
      const auto& events = file->crash_events;
      const size_t n = events.size();
      auto check = [&](const std::vector<bool>& take, std::optional<size_t> torn = {}, size_t cut = 0) {
        auto image = MemFile::image(file->crash_base, events, take, torn, cut);
        // An image that cannot be opened is tolerated for the first two syncs, or if open itself
        // failed.
        auto state = verify_image(image, w.opened && k > 2);
        if (state) {
          EXPECT_TRUE(*state == w.last_committed || *state == w.in_flight) << *state;
        }
        return state;
      };
      check(std::vector<bool>(n, false));
      auto all = check(std::vector<bool>(n, true));
      if (two_phase && all && w.in_flight > 0) {
        // Two phases: everything synced so far never loses the last committed state.
        EXPECT_GE(*all, w.last_committed);
      }
      for (int trial = 0; trial < 6; ++trial) {
        std::vector<bool> take(n);
        for (size_t i = 0; i < n; ++i) take[i] = rng() % 2;
        check(take);
      }
      // With no events there is no victim to pick, and rng() % n would divide by zero.
      for (int trial = 0; trial < 3 && n > 0; ++trial) {
        const size_t victim = rng() % n;
        // A length change has no bytes to tear and a one-byte write has no inner cut point.
        // Skipping uses up the trial.
        if (events[victim].is_set_len || events[victim].bytes.size() < 2) continue;
        std::vector<bool> take(n);
        // Trial 0 applies all events, leaving the torn write as the sole damage; later trials also
        // drop events at random.
        for (size_t i = 0; i < n; ++i) take[i] = trial == 0 || rng() % 2;
        take[victim] = true;
        // The cut lies strictly inside the write: for 512 bytes it is 1 to 511.
        check(take, victim, 1 + rng() % (events[victim].bytes.size() - 1));
      }
    }
  }
}

}  // namespace
}  // namespace vexd
