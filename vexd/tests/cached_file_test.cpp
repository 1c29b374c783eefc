#include "vexd/tree_store/page_store/cached_file.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

#include "vexd/tests/memory_backend.h"

namespace vexd {
namespace {

using testing::MemFile;
using testing::MemoryBackend;
using testing::Op;

constexpr uint64_t kPs = 4096;

struct Fixture {
  explicit Fixture(uint64_t budget_pages, uint64_t file_pages = 64) : file(std::make_shared<MemFile>()) {
    file->data.assign(file_pages * kPs, 0);
    for (size_t i = 0; i < file->data.size(); ++i) file->data[i] = static_cast<uint8_t>(i / kPs);
    cache = std::make_unique<CachedFile>(std::make_unique<MemoryBackend>(file), kPs, budget_pages * kPs);
  }
  Result<CachedPage> read(uint64_t page, bool committed = false) {
    return cache->read(PageNumber(0, static_cast<uint32_t>(page), 0), page * kPs, kPs, committed);
  }
  std::shared_ptr<MemFile> file;
  std::unique_ptr<CachedFile> cache;
};

TEST(CachedFile, WriteBufferOverHalfTheBudgetEvicts) {
  Fixture f(8);
  for (uint64_t p = 1; p <= 4; ++p) {
    auto w = f.cache->get_writable(p * kPs, kPs, true);
    ASSERT_TRUE(w.ok());
  }
  EXPECT_EQ(f.cache->write_bytes(), 4 * kPs);
  auto fifth = f.cache->get_writable(5 * kPs, kPs, true);
  ASSERT_TRUE(fifth.ok());
  ASSERT_EQ(f.file->count(Op::Write), 1);
  EXPECT_EQ(f.cache->write_bytes(), 4 * kPs);
  // The victim is the first of the other pages met from the fifth page's stripe onwards.
  const size_t s5 = (5 * kPs) % CACHE_STRIPES;
  uint64_t expected = 0;
  for (size_t i = 1; i < CACHE_STRIPES && !expected; ++i)
    for (uint64_t p = 1; p <= 4; ++p)
      if ((p * kPs) % CACHE_STRIPES == (s5 + i) % CACHE_STRIPES) expected = p;
  EXPECT_EQ(f.file->unsynced.back().offset, expected * kPs);
}

// Logs the writes that reach it (offset and piece lengths, gathered or not) and passes them on.
class WriteLog final : public StorageBackend {
 public:
  struct Call {
    bool gathered;
    uint64_t offset;
    std::vector<uint64_t> lengths;
    bool operator==(const Call&) const = default;
  };
  WriteLog(std::unique_ptr<StorageBackend> inner, std::vector<Call>* calls) : inner_(std::move(inner)), calls_(calls) {}
  std::string debug_string() const override { return inner_->debug_string(); }
  Result<uint64_t, IoError> len() override { return inner_->len(); }
  Result<void, IoError> read(uint64_t offset, std::span<uint8_t> out) override { return inner_->read(offset, out); }
  Result<void, IoError> set_len(uint64_t len) override { return inner_->set_len(len); }
  Result<void, IoError> sync_data() override { return inner_->sync_data(); }
  Result<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    calls_->push_back({false, offset, {data.size()}});
    return inner_->write(offset, data);
  }
  Result<void, IoError> write_gathered(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) override {
    Call c{true, offset, {}};
    for (const auto& p : pieces) c.lengths.push_back(p.size());
    calls_->push_back(std::move(c));
    return StorageBackend::write_gathered(offset, pieces);  // through write(), which logs each piece too
  }
  Result<void, IoError> close() override { return inner_->close(); }

 private:
  std::unique_ptr<StorageBackend> inner_;
  std::vector<Call>* calls_;
};

// A flush hands pages that lie back to back to one gathered write, at most 64 at a time and
// in file order, a lone page to write(), and the header (offset 0) alone after all of them.
TEST(CachedFile, FlushWritesBackToBackPagesInGatheredRuns) {
  auto file = std::make_shared<MemFile>();
  file->data.assign(80 * kPs, 0);
  std::vector<WriteLog::Call> calls;
  CachedFile cache(std::make_unique<WriteLog>(std::make_unique<MemoryBackend>(file), &calls), kPs, 1024 * kPs);
  // Pages 1-3, a gap, a block of two pages at 5, then pages 7..76; the header last of all.
  std::vector<std::pair<uint64_t, uint64_t>> pages = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {5, 2}};
  for (uint64_t p = 76; p >= 7; --p) pages.push_back({p, 1});
  for (const auto& [at, len] : pages) {
    auto w = cache.get_writable(at * kPs, len * kPs, true);
    ASSERT_TRUE(w.ok());
    std::fill_n(w.value().mem_mut().begin(), len * kPs, static_cast<uint8_t>(at + 1));
  }
  ASSERT_TRUE(cache.flush().ok());
  // Each gathered call is followed by the writes of its pieces (the default gathered write):
  // keep the flush's own calls.
  std::vector<WriteLog::Call> flushed;
  for (size_t i = 0; i < calls.size(); ++i) {
    flushed.push_back(calls[i]);
    if (calls[i].gathered) i += calls[i].lengths.size();
  }
  const std::vector<uint64_t> one(1, kPs);
  std::vector<uint64_t> second = {2 * kPs};
  second.insert(second.end(), 63, kPs);
  const std::vector<WriteLog::Call> expected = {
      {true, 1 * kPs, {kPs, kPs, kPs}},
      {true, 5 * kPs, second},
      {true, 70 * kPs, std::vector<uint64_t>(7, kPs)},
      {false, 0, one},
  };
  EXPECT_EQ(flushed, expected);
  for (const auto& [at, len] : pages)
    for (uint64_t b = 0; b < len * kPs; b += 512) ASSERT_EQ(file->data[at * kPs + b], at + 1) << at;
  EXPECT_EQ(file->data[4 * kPs], 0);
  EXPECT_EQ(cache.write_bytes(), 0u);
}

TEST(CachedFile, CheckedOutPagesAreNeverEvicted) {
  Fixture f(8);
  std::vector<WritableBuffer> held;
  for (uint64_t p = 1; p <= 5; ++p) {
    auto w = f.cache->get_writable(p * kPs, kPs, true);
    ASSERT_TRUE(w.ok());
    held.push_back(std::move(w).value());
  }
  EXPECT_EQ(f.file->count(Op::Write), 0);
  EXPECT_EQ(f.cache->write_bytes(), 5 * kPs);
}

TEST(CachedFile, ReadSeesReleasedWritableBytes) {
  Fixture f(16);
  ASSERT_EQ(f.read(3).value().memory()[0], 3);
  {
    auto w = f.cache->get_writable(3 * kPs, kPs, false);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value().mem()[0], 3);  // the read-cache copy was taken over
    w.value().mem_mut()[0] = 0xAB;
  }
  EXPECT_EQ(f.read(3).value().memory()[0], 0xAB);
  EXPECT_EQ(f.file->data[3 * kPs], 3);
  ASSERT_TRUE(f.cache->flush().ok());
  EXPECT_EQ(f.file->data[3 * kPs], 0xAB);
  EXPECT_EQ(f.cache->write_bytes(), 0u);
  const int reads = f.file->count(Op::Read);
  EXPECT_EQ(f.read(3, true).value().memory()[0], 0xAB);  // from the read cache
  EXPECT_EQ(f.file->count(Op::Read), reads);
}

TEST(CachedFile, LatchAfterFailedSync) {
  Fixture f(16);
  ASSERT_TRUE(f.read(1).ok());
  {
    auto w = f.cache->get_writable(2 * kPs, kPs, true);
    ASSERT_TRUE(w.ok());
  }
  f.file->fail_op = Op::Sync;
  f.file->fail_at = 1;
  auto flushed = f.cache->flush();
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error().kind(), StorageError::Kind::Io);
  EXPECT_TRUE(f.read(1).ok());
  auto uncached = f.read(7);
  ASSERT_FALSE(uncached.ok());
  EXPECT_EQ(uncached.error().to_string(),
            "Previous I/O error occurred. Please close and re-open the database.");
  {
    auto w = f.cache->get_writable(9 * kPs, kPs, true);  // in memory only
    ASSERT_TRUE(w.ok());
  }
  EXPECT_EQ(f.cache->flush().error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_EQ(f.cache->resize(kPs).error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_EQ(f.file->calls_after_failure, 0);
  ASSERT_TRUE(f.cache->close().ok());
  EXPECT_EQ(f.read(8).error().to_string(), "Database has been closed");
  EXPECT_EQ(f.cache->read_file_start(9).error().to_string(), "Database has been closed");
}

TEST(CachedFile, FailedReadLatches) {
  Fixture f(16);
  f.file->fail_op = Op::Read;
  f.file->fail_at = 1;
  EXPECT_EQ(f.read(1).error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(f.read(2).error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_EQ(f.file->calls_after_failure, 0);
}

TEST(CachedFile, FailedEvictionByAReadLatchesButTheReadGoesOn) {
  Fixture f(4);
  for (uint64_t p = 1; p <= 2; ++p) ASSERT_TRUE(f.cache->get_writable(p * kPs, kPs, true).ok());
  f.cache->mark_nondurable_if_dirty();  // as a non-durable commit leaves it
  ASSERT_TRUE(f.read(10, true).ok());
  ASSERT_TRUE(f.read(11, true).ok());
  f.file->fail_op = Op::Write;
  f.file->fail_at = 1;
  auto r = f.read(12, true);  // over budget: evicts a buffered page, whose write fails
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(f.file->failed);
  EXPECT_TRUE(f.cache->io_failed());
  EXPECT_EQ(f.cache->write_bytes(), 2 * kPs);  // the page stays buffered
  EXPECT_EQ(f.read(13).error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_EQ(f.file->calls_after_failure, 0);
}

TEST(CachedFile, ShrinkDropsReadCacheBeyondEnd) {
  Fixture f(16);
  ASSERT_TRUE(f.read(10).ok());
  ASSERT_TRUE(f.cache->resize(5 * kPs).ok());
  auto r = f.read(10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "I/O error: failed to fill whole buffer");
}

TEST(CachedFile, CachedCopyOfAnotherLengthIsAnError) {
  Fixture f(16);
  ASSERT_TRUE(f.read(4).ok());
  // The same offset named as an order-1 page, as a damaged page reference would.
  auto wide = f.cache->read(PageNumber(0, 2, 1), 4 * kPs, 2 * kPs, false);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(wide.error().message(), "Page r0.2/1 has length 8192 but its cached copy has length 4096");
}

// A damaged page number reads and caches a block of another order at a page's offset, or a
// block that is free: writers drop such a copy instead of trusting it.
TEST(CachedFile, ForeignReadCopiesAreDroppedByWriters) {
  Fixture f(16);
  ASSERT_TRUE(f.cache->read(PageNumber(0, 2, 1), 4 * kPs, 2 * kPs, false).ok());
  {
    auto w = f.cache->get_writable(4 * kPs, kPs, true);  // a new order-0 block at that offset
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value().mem()[0], 0);  // zero-filled, not the foreign image
  }
  EXPECT_EQ(f.cache->read_bytes(), 0u);
  ASSERT_TRUE(f.cache->read(PageNumber(0, 3, 1), 6 * kPs, 2 * kPs, false).ok());
  f.cache->invalidate(6 * kPs);
  EXPECT_EQ(f.cache->read_bytes(), 0u);
  // A page of the write buffer of another length is refused, not trusted.
  auto wide = f.cache->get_writable(4 * kPs, 2 * kPs, false);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().kind(), StorageError::Kind::Corrupted);
  EXPECT_FALSE(f.cache->can_invalidate(4 * kPs, 2 * kPs));
  EXPECT_TRUE(f.cache->can_invalidate(4 * kPs, kPs));
}

TEST(CachedFile, InvalidateDropsBothCopies) {
  Fixture f(16);
  {
    auto w = f.cache->get_writable(6 * kPs, kPs, false);
    w.value().mem_mut()[0] = 0xEE;
  }
  f.cache->invalidate(6 * kPs);
  EXPECT_EQ(f.cache->write_bytes(), 0u);
  ASSERT_TRUE(f.cache->flush().ok());
  EXPECT_EQ(f.file->data[6 * kPs], 6);  // freed contents never reach the file
  EXPECT_EQ(f.read(6).value().memory()[0], 6);
}

// Evictions empty stripes of the write buffer between flushes, and a flush passes an empty
// stripe by: every page still buffered, in whichever stripe, reaches the file at each flush,
// over rounds that refill the stripes emptied before. Page p + 15 lies in the stripe after
// page p's.
TEST(CachedFile, EveryFlushWritesEveryStripeThatHoldsPages) {
  constexpr uint64_t kPages = 40;
  Fixture f(6, kPages);
  ASSERT_EQ((16 * kPs) % CACHE_STRIPES, (kPs % CACHE_STRIPES + 1) % CACHE_STRIPES);
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint64_t> pages;
    for (uint64_t p = 1; p < kPages; p += static_cast<uint64_t>(round)) pages.push_back(p);
    for (uint64_t p = round; p <= 5; ++p) pages.push_back(p + 15);
    for (uint64_t p : pages) {
      auto w = f.cache->get_writable(p * kPs, kPs, false);
      ASSERT_TRUE(w.ok());
      w.value().mem_mut()[0] = static_cast<uint8_t>(0x40 * round + p);
    }
    ASSERT_TRUE(f.cache->flush().ok());
    EXPECT_EQ(f.cache->write_bytes(), 0u);
    for (uint64_t p : pages) ASSERT_EQ(f.file->data[p * kPs], static_cast<uint8_t>(0x40 * round + p)) << p;
  }
}

// Invalidation drops the copies at its offset from whichever side holds them, and nothing
// else: not another page of the same stripes (page 133 shares page 2's).
TEST(CachedFile, InvalidateDropsOnlyTheCopiesOfItsOffset) {
  struct Case {
    const char* name;
    bool read_copy;  // page 2 read into the read cache
    bool buffered;   // page 2 changed in the write buffer
    bool other;      // page 133 held too: changed when page 2 is, else read
  };
  const Case cases[] = {
      {"nothing cached", false, false, false}, {"read copy", true, false, false},
      {"read copy beside another", true, false, true}, {"buffered", false, true, false},
      {"buffered beside another", false, true, true}, {"only another", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(64, 140);
    if (c.read_copy) {
      ASSERT_TRUE(f.read(2).ok());
    }
    if (c.other) {
      ASSERT_TRUE(f.read(133).ok());
    }
    for (uint64_t p : {uint64_t{2}, uint64_t{133}}) {
      if (!c.buffered || (p == 133 && !c.other)) continue;
      auto w = f.cache->get_writable(p * kPs, kPs, false);
      ASSERT_TRUE(w.ok());
      w.value().mem_mut()[0] = 0xEE;
    }
    const uint64_t read_before = f.cache->read_bytes(), write_before = f.cache->write_bytes();
    f.file->data[2 * kPs] = 0x77;  // a copy that stayed would show the old byte
    f.cache->invalidate(2 * kPs);
    EXPECT_EQ(f.cache->read_bytes(), read_before - (c.read_copy && !c.buffered ? kPs : 0));
    EXPECT_EQ(f.cache->write_bytes(), write_before - (c.buffered ? kPs : 0));
    EXPECT_EQ(f.read(2).value().memory()[0], 0x77);
    ASSERT_TRUE(f.cache->flush().ok());
    EXPECT_EQ(f.file->data[2 * kPs], 0x77);
    const uint8_t other = c.other && c.buffered ? 0xEE : 133;
    EXPECT_EQ(f.read(133).value().memory()[0], other);
    EXPECT_EQ(f.file->data[133 * kPs], other);
  }
}

// The cache against a byte-overlay model: every read returns the last bytes written, under
// budgets small enough that evictions happen all the time.
TEST(CachedFile, MatchesOverlayModel) {
  std::mt19937 rng(3);
  for (uint64_t budget : {2u, 3u, 6u, 12u}) {
    constexpr uint64_t kPages = 40;
    Fixture f(budget, kPages);
    std::map<uint64_t, std::vector<uint8_t>> model;
    for (uint64_t p = 0; p < kPages; ++p)
      model[p] = std::vector<uint8_t>(f.file->data.begin() + p * kPs, f.file->data.begin() + (p + 1) * kPs);
    bool dirty = false;
    for (int step = 0; step < 1500; ++step) {
      const uint64_t p = 1 + rng() % (kPages - 1);
      const int op = static_cast<int>(rng() % 10);
      if (op < 4) {
        auto w = f.cache->get_writable(p * kPs, kPs, false);
        ASSERT_TRUE(w.ok()) << w.error().to_string();
        ASSERT_EQ(std::vector<uint8_t>(w.value().mem().begin(), w.value().mem().end()), model[p]);
        const size_t at = rng() % kPs;
        const uint8_t v = static_cast<uint8_t>(rng());
        w.value().mem_mut()[at] = v;
        model[p][at] = v;
        dirty = true;
      } else if (op < 9) {
        auto r = f.read(p, !dirty && rng() % 2 == 0);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(std::vector<uint8_t>(r.value().memory().begin(), r.value().memory().end()), model[p])
            << "page " << p << " step " << step;
      } else {
        ASSERT_TRUE(f.cache->flush().ok());
        dirty = false;
        for (uint64_t q = 1; q < kPages; ++q)
          ASSERT_TRUE(std::equal(model[q].begin(), model[q].end(), f.file->data.begin() + q * kPs));
      }
      ASSERT_LE(f.cache->write_bytes(), budget * kPs / 2 + kPs);
      ASSERT_LE(f.cache->read_bytes() + f.cache->write_bytes(), budget * kPs + kPs);
    }
  }
}

TEST(CachedFileDeathTest, WriterMustHoldTheOnlyReference) {
  Fixture f(16);
  auto page = f.read(2);
  ASSERT_TRUE(page.ok());
  auto w = f.cache->get_writable(2 * kPs, kPs, false);
  ASSERT_TRUE(w.ok());
  EXPECT_DEATH(w.value().mem_mut(), "still shared with a reader");
}

// take_buffered hands out only a page the write buffer holds at the asked length and that is not
// checked out, as get_writable would, and changes nothing otherwise: the page stays where it was
// (no file read, no read-cache copy dropped, no fault of the test seam used). Once a non-durable
// commit left pages in the write buffer it hands out nothing.
TEST(CachedFile, TakeBufferedChecksOutOnlyWhatTheWriteBufferHolds) {
  Fixture f(16);
  {
    auto w = f.cache->get_writable(3 * kPs, kPs, false);
    ASSERT_TRUE(w.ok());
    w.value().mem_mut()[0] = 0xAB;
  }
  ASSERT_TRUE(f.read(5).ok());  // a read-cache copy only
  f.cache->fail_page_write(1);
  const int reads = f.file->count(Op::Read);
  EXPECT_FALSE(f.cache->take_buffered(5 * kPs, kPs));      // read cache, not write buffer
  EXPECT_FALSE(f.cache->take_buffered(6 * kPs, kPs));      // in the file only
  EXPECT_FALSE(f.cache->take_buffered(3 * kPs, 2 * kPs));  // another length
  EXPECT_EQ(f.file->count(Op::Read), reads);
  EXPECT_TRUE(f.cache->page_write_fault_pending());
  EXPECT_EQ(f.read(5).value().memory()[0], 5);
  {
    auto taken = f.cache->take_buffered(3 * kPs, kPs);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->mem()[0], 0xAB);
    EXPECT_FALSE(f.cache->take_buffered(3 * kPs, kPs));  // checked out already
    EXPECT_FALSE(f.cache->buffered_bytes(3 * kPs));
    taken->mem_mut()[0] = 0xCD;
  }
  EXPECT_EQ(f.read(3).value().memory()[0], 0xCD);  // put back on release
  EXPECT_TRUE(f.cache->page_write_fault_pending());
  f.cache->fail_page_write(0);
  f.cache->mark_nondurable_if_dirty();
  EXPECT_FALSE(f.cache->take_buffered(3 * kPs, kPs));
  EXPECT_EQ(f.read(3).value().memory()[0], 0xCD);
}

}  // namespace
}  // namespace vexd

namespace vexd {
namespace {

// The stripes' lock: exclusive among threads that hammer it, and try_lock refuses a held one.
TEST(SpinLock, ExcludesOtherHoldersAndTryLockRefusesAHeldLock) {
  SpinLock lock;
  uint64_t counter = 0;  // plain: only the lock orders the threads' increments
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard guard(lock);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000u);
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  std::thread([&] { EXPECT_FALSE(lock.try_lock()); }).join();
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace vexd

namespace vexd {
namespace {

// The read stripes' lock: readers hold it together, a writer alone. A writer keeps two plain
// counters equal; a reader that ever sees them differ, or a writer that finds a reader (or
// another writer) inside, means the lock let the sides overlap.
TEST(SharedSpinLock, ReadersShareAndWritersExcludeEveryone) {
  SharedSpinLock lock;
  {
    std::shared_lock first(lock);
    std::shared_lock second(lock);  // a second reader does not wait
    EXPECT_FALSE(lock.try_lock());
    std::thread([&] { EXPECT_FALSE(lock.try_lock()); }).join();
  }
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();

  uint64_t a = 0, b = 0;  // plain: only the lock orders the threads
  std::atomic<int> readers_inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::unique_lock guard(lock);
        if (readers_inside.load() != 0) overlap = true;
        ++a;
        ++b;
      }
    });
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::shared_lock guard(lock);
        ++readers_inside;
        if (a != b) overlap = true;
        --readers_inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(a, 40000u);
  EXPECT_EQ(b, 40000u);
}

}  // namespace
}  // namespace vexd

namespace vexd {
namespace {

// visit() lends what read() hands out, from wherever the page lies, with read()'s errors, and
// keeps no reference of its own: a written page is writable again right after.
TEST(CachedFile, VisitLendsWhatReadGives) {
  Fixture f(16);
  auto first_byte = [&](uint64_t page, uint64_t len = kPs) {
    return f.cache->visit<int>(PageNumber(0, static_cast<uint32_t>(page), 0), page * kPs, len, false,
                               [](const PageBytes& bytes, uint64_t) -> Result<int> { return bytes[0]; });
  };
  EXPECT_EQ(first_byte(3).value(), 3);  // from the file, cached by the visit
  const int reads = f.file->count(Op::Read);
  EXPECT_EQ(first_byte(3).value(), 3);  // from the read cache
  EXPECT_EQ(f.file->count(Op::Read), reads);
  {
    auto w = f.cache->get_writable(3 * kPs, kPs, false);
    ASSERT_TRUE(w.ok());
    w.value().mem_mut()[0] = 0xAB;
  }
  EXPECT_EQ(first_byte(3).value(), 0xAB);  // from the write buffer
  auto again = f.cache->get_writable(3 * kPs, kPs, false);
  ASSERT_TRUE(again.ok());
  again.value().mem_mut()[0] = 0xCD;  // no reader holds the bytes
  again = f.cache->get_writable(4 * kPs, kPs, true);
  EXPECT_EQ(first_byte(3).value(), 0xCD);
  // Copies of another length are refused as read() refuses them.
  for (uint64_t page : {uint64_t{3}, uint64_t{5}}) {
    ASSERT_TRUE(f.read(5).ok());
    auto visited = first_byte(page, 2 * kPs);
    auto read = f.cache->read(PageNumber(0, static_cast<uint32_t>(page), 0), page * kPs, 2 * kPs, false);
    ASSERT_FALSE(read.ok());
    ASSERT_FALSE(visited.ok());
    EXPECT_EQ(visited.error().to_string(), read.error().to_string());
  }
}

}  // namespace
}  // namespace vexd
