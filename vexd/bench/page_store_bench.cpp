// XXH3-128 throughput on 4 KiB pages (against libxxhash when present) and the cost of a
// durable commit per dirty page.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "vexd/tree_store/page_store/page_manager.h"
#include "vexd/tree_store/page_store/xxh3.h"

#ifdef VEXD_HAVE_LIBXXHASH
#include <xxhash.h>
#endif

namespace {

using namespace vexd;

// Byte i is the low eight bits of i * 131 + 7, so the content is the same on every run: 7, 138,
// then 13 (269 - 256). As 131 is odd, each run of 256 bytes holds every byte value once.
std::vector<uint8_t> page_bytes(size_t n) {
  std::vector<uint8_t> page(n);
  for (size_t i = 0; i < n; ++i) page[i] = static_cast<uint8_t>(i * 131 + 7);
  return page;
}

void BM_Xxh3_Vexd(benchmark::State& state) {
  auto page = page_bytes(static_cast<size_t>(state.range(0)));
  // DoNotOptimize keeps the unused hash alive; without it the compiler could drop the call and
  // time an empty loop.
  for (auto _ : state) benchmark::DoNotOptimize(xxh3_128(page.data(), page.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Xxh3_Vexd)->Arg(4096);

// The argument is the numeric value of an Xxh3Path. The processor's own list is searched first, so
// a path it cannot execute is reported as skipped instead of being run.
void BM_Xxh3_VexdPath(benchmark::State& state) {
  const auto path = static_cast<Xxh3Path>(state.range(0));
  bool available = false;
  for (Xxh3Path p : xxh3_available_paths()) available |= p == path;
  if (!available) {
    state.SkipWithError("path not available on this processor");
    return;
  }
  auto page = page_bytes(4096);
  for (auto _ : state) benchmark::DoNotOptimize(xxh3_128_using(path, page.data(), page.size()));
  state.SetBytesProcessed(state.iterations() * 4096);
  // Any value other than Scalar and Sse2 gets the label avx2.
  state.SetLabel(path == Xxh3Path::Scalar ? "scalar" : path == Xxh3Path::Sse2 ? "sse2" : "avx2");
}
BENCHMARK(BM_Xxh3_VexdPath)->DenseRange(0, 2);

#ifdef VEXD_HAVE_LIBXXHASH
void BM_Xxh3_Libxxhash(benchmark::State& state) {
  auto page = page_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(XXH3_128bits(page.data(), page.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Xxh3_Libxxhash)->Arg(4096);
#endif

// A file in memory: the commit's own cost without the medium.
class MemoryFile final : public StorageBackend {
 public:
  std::string debug_string() const override { return "MemoryFile"; }
  Result<uint64_t, IoError> len() override { return data_.size(); }
  Result<void, IoError> read(uint64_t offset, std::span<uint8_t> out) override {
    // A read that would pass the end fails as a whole and leaves out untouched; there are no short
    // reads.
    if (offset + out.size() > data_.size())
      return IoError::with_message(IoError::Kind::UnexpectedEof, "failed to fill whole buffer");
    std::memcpy(out.data(), data_.data() + offset, out.size());
    return {};
  }
  Result<void, IoError> set_len(uint64_t len) override {
    // Growth is filled with zeros and shrinking drops the tail.
    data_.resize(len);
    return {};
  }
  Result<void, IoError> sync_data() override { return {}; }
  Result<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    // A write past the end extends the file, and any gap reads as zeros: 4096 bytes at offset 8192
    // of an empty file give a length of 12288.
    if (offset + data.size() > data_.size()) data_.resize(offset + data.size());
    std::memcpy(data_.data() + offset, data.data(), data.size());
    return {};
  }
  Result<void, IoError> close() override { return {}; }

 private:
  std::vector<uint8_t> data_;
};

// One durable one-phase commit of N freshly written pages, each checksummed as the commit
// of a tree does; reported per dirty page.
void commit_per_page(benchmark::State& state, std::unique_ptr<StorageBackend> backend) {
  const size_t pages = static_cast<size_t>(state.range(0));
  auto opened = PageManager::open(std::move(backend), {});
  if (!opened.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  auto pm = opened.value().manager;
  // The page store is driven here without Database::open, so the allocators are built by hand
  // before the first allocation. No page is marked afterwards, as the new file holds no tree.
  pm->rebuild_allocators();
  auto content = page_bytes(4096);
  // Pages of the previous commit, still allocated while the next one is written.
  std::vector<PageNumber> live;
  uint64_t txn = 1;
  u128 sink = 0;
  for (auto _ : state) {
    std::vector<PageNumber> written;
    for (size_t i = 0; i < pages; ++i) {
      auto page = pm->allocate_pages(4096, false);
      if (!page.ok()) {
        state.SkipWithError("allocation failed");
        return;
      }
      std::memcpy(page.value().mem_mut().data(), content.data(), content.size());
      sink ^= xxh3_128(page.value().mem().data(), page.value().mem().size());
      written.push_back(page.value().page);
    }
    // The pages hold the byte pattern and no tree, so sink and txn merely fill the checksum and
    // length fields. front() needs at least one page per commit.
    BtreeHeader root{written.front(), sink, txn};
    if (!pm->commit(root, std::nullopt, TransactionId{txn++}, false, ShrinkPolicy::Never).ok()) {
      state.SkipWithError("commit failed");
      return;
    }
    // The old pages are released only once the commit that replaces them has succeeded. With 16
    // pages per commit, up to 32 are therefore allocated at a time, and the file stops needing new
    // space for each round.
    for (PageNumber p : live) pm->free(p, nullptr);
    live = std::move(written);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pages));
  // The rate is pages per second and kInvert turns it into seconds per page: 100 iterations of 16
  // pages in 0.8 s are 2000 pages per second, shown as 0.0005 s.
  state.counters["per_page"] =
      benchmark::Counter(static_cast<double>(state.iterations() * pages),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CommitPerDirtyPage_Memory(benchmark::State& state) {
  commit_per_page(state, std::make_unique<MemoryFile>());
}
BENCHMARK(BM_CommitPerDirtyPage_Memory)->Arg(1)->Arg(16)->Arg(256);

void BM_CommitPerDirtyPage_File(benchmark::State& state) {
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vexd_bench_XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  {
    auto backend = FileBackend::open(std::string(tmpl) + "/bench.vexd");
    if (!backend.ok()) {
      state.SkipWithError("cannot open the file");
    } else {
      commit_per_page(state, std::move(backend).value());
    }
  }
  // Runs after the inner scope has ended, when the backend is gone, and also when opening the file
  // or a commit failed.
  std::filesystem::remove_all(tmpl);
}
// Waiting for the disk uses no CPU time, so both the timing and the per_page rate are taken from
// the wall clock.
BENCHMARK(BM_CommitPerDirtyPage_File)->Arg(16)->Arg(256)->UseRealTime();

}  // namespace
