// Point lookups on reader threads while a writer commits, through a page cache smaller than the
// pages written, so that pages enter and leave the cache under the readers (a small cache) and
// the cache's stripe tables grow under them (a larger one). Run under ThreadSanitizer as well: the readers' unlocked requests for cache
// lines must not race with the writer's changes of the tables.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "vexd/endian.h"
#include "vexd/tests/tree_harness.h"

namespace vexd {
namespace {

using testing::TestDb;
using testing::TestTxn;

constexpr uint32_t kKeys = 6000;

std::vector<uint8_t> key_of(uint32_t k) {
  std::vector<uint8_t> key(16, 0);
  store_u32(key.data(), k * 2654435761u);
  store_u32(key.data() + 4, k);
  return key;
}

// The value of key k in version v: the version, the key's number, filler.
std::vector<uint8_t> value_of(uint32_t k, uint64_t v) {
  std::vector<uint8_t> value(100, static_cast<uint8_t>(k + v));
  store_u64(value.data(), v);
  store_u32(value.data() + 8, k);
  return value;
}

struct Snapshot {
  std::optional<BtreeHeader> root;
  uint64_t version = 0;
};

void run_readers_against_writer(uint64_t cache_size) {
  char dir[] = "/tmp/vexd_readers_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/t.db";
  {
    auto backend = FileBackend::open(path);
    ASSERT_TRUE(backend.ok());
    PageStoreOptions options;
    options.cache_size = cache_size;
    auto opened = PageManager::open(std::move(backend).value(), options);
    ASSERT_TRUE(opened.ok());
    TestDb db;
    db.pm = opened.value().manager;
    db.pm->rebuild_allocators();

    // Commits version v of every key; the pages it replaces are never freed, so the older
    // snapshots the readers still search stay intact.
    const auto commit_version = [&](std::optional<BtreeHeader> root, uint64_t v) {
      TestTxn txn(db);
      auto tree = txn.tree<StrType, BytesType>(root);
      for (uint32_t k = 0; k < kKeys; ++k) EXPECT_TRUE(tree->insert(key_of(k), value_of(k, v)).ok());
      auto done = tree->finalize_dirty_checksums();
      EXPECT_TRUE(done.ok());
      EXPECT_TRUE(db.pm->commit(done.value(), std::nullopt, txn.id, false, ShrinkPolicy::Never).ok());
      (void)txn.freed->take();
      (void)txn.allocated->drain_all();
      return done.value();
    };

    std::mutex published_lock;
    Snapshot published{commit_version(std::nullopt, 0), 0};
    std::atomic<bool> writing{true};
    std::atomic<uint64_t> lookups{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&, r] {
        std::mt19937 rng(r);
        const bool read_hint = r % 2 == 0;
        while (writing.load()) {
          Snapshot s;
          {
            std::lock_guard guard(published_lock);
            s = published;
          }
          auto tree = Btree<StrType, BytesType>::make(s.root, TransactionGuard::untracked(), db.pm, read_hint);
          if (!tree.ok()) {
            ++wrong;
            continue;
          }
          for (int i = 0; i < 200; ++i) {
            const uint32_t k = rng() % kKeys;
            auto got = tree.value().get(key_of(k));
            if (!got.ok() || !got.value() || !std::ranges::equal(got.value()->value(), value_of(k, s.version))) ++wrong;
            ++lookups;
          }
        }
      });
    }
    for (uint64_t v = 1; v <= 12; ++v) {
      std::optional<BtreeHeader> root;
      {
        std::lock_guard guard(published_lock);
        root = published.root;
      }
      root = commit_version(root, v);
      std::lock_guard guard(published_lock);
      published = {root, v};
    }
    writing.store(false);
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(lookups.load(), 0u);
  }
  std::filesystem::remove_all(dir);
}

TEST(BtreeReaders, LookupsSeeTheirSnapshotWhileAWriterCommits) {
  // The versions take about 10 MB of pages in all.
  for (const uint64_t cache_size : {uint64_t{1} << 20, uint64_t{8} << 20}) {
    SCOPED_TRACE(cache_size);
    run_readers_against_writer(cache_size);
  }
}

}  // namespace
}  // namespace vexd
