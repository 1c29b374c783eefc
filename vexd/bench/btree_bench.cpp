// The B-tree against LMDB and SQLite in one run: 1M random 16-byte keys with 100-byte values
// inserted in one transaction and committed durably, then 1M random point lookups, then a
// full ordered scan. Then the cursors against LMDB's cursor: a forward and a backward scan of
// all entries and 1000 ranges of 1000 entries from random start keys; last, 100k removals of
// random keys in one write transaction, which is then aborted. Each engine works on its
// own file in one fresh directory (BENCH_DIR or the system's temporary directory). LMDB runs
// with default flags; SQLite with a WITHOUT ROWID table keyed by a BLOB and its default
// settings. The vexd scans and ranges step range cursors over a read-only handle.
//
// The keys, values and probe orders are built before any case runs. Each case lets the engines
// take turns for some rounds (3 for the inserts and the lookups, 5 for the rest), so that load from elsewhere
// falls on all of them alike; the counters give each engine's best wall-clock time per entry
// and vexd's time over LMDB's. BENCH_ENGINES (e.g. "vexd", for a profile) names the engines to
// run, all three by default; BENCH_ROUNDS overrides the rounds of every case. Each engine's timed work is a function of its own (vexd_insert_all,
// lmdb_lookups, ...), so that callgrind can count exactly it (--toggle-collect).
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string_view>

#include "vexd/tests/tree_harness.h"
#include "vexd/tree_store/btree_cursor_range.h"

namespace {

using namespace vexd;
namespace fs = std::filesystem;

constexpr size_t kEntries = 1'000'000;
constexpr size_t kKey = 16;
constexpr size_t kValue = 100;
constexpr size_t kRanges = 1000;
constexpr size_t kRangeLength = 1000;
constexpr size_t kRemovals = 100'000;

struct Data {
  std::vector<uint8_t> keys;    // kEntries * kKey
  std::vector<uint8_t> values;  // kEntries * kValue
  std::vector<uint32_t> probe;  // lookup order
  std::vector<uint32_t> starts;  // range start keys
  fs::path dir;
  Data() : keys(kEntries * kKey), values(kEntries * kValue), probe(kEntries), starts(kRanges) {
    std::mt19937_64 rng(2024);
    for (auto& b : keys) b = static_cast<uint8_t>(rng());
    for (auto& b : values) b = static_cast<uint8_t>(rng());
    for (uint32_t i = 0; i < kEntries; ++i) probe[i] = i;
    std::shuffle(probe.begin(), probe.end(), rng);
    for (auto& s : starts) s = static_cast<uint32_t>(rng() % kEntries);
    const char* base = std::getenv("BENCH_DIR");
    dir = fs::path(base ? base : fs::temp_directory_path().string()) / ("vexd_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Data() { fs::remove_all(dir); }
  std::span<const uint8_t> key(size_t i) const { return {keys.data() + i * kKey, kKey}; }
  std::span<const uint8_t> value(size_t i) const { return {values.data() + i * kValue, kValue}; }
};

// Built by main() before the first case.
const Data* g_data = nullptr;
const Data& data() { return *g_data; }

// ---- vexd ----

using VexdTree = Btree<StrType, BytesType>;

struct VexdDb {
  std::shared_ptr<PageManager> pm;
  std::optional<BtreeHeader> root;
};
VexdDb g_vexd;

// A new file, 1M inserts in one transaction, a durable commit. False on failure.
[[gnu::noinline]] bool vexd_insert_all(const fs::path& file) {
  auto backend = FileBackend::open(file.string());
  if (!backend.ok()) return false;
  auto opened = PageManager::open(std::move(backend).value(), PageStoreOptions{});
  if (!opened.ok()) return false;
  testing::TestDb db{nullptr, opened.value().manager, 1};
  db.pm->rebuild_allocators();
  testing::TestTxn txn(db);
  auto tree = txn.tree<StrType, BytesType>(std::nullopt);
  for (size_t i = 0; i < kEntries; ++i)
    if (!tree->insert(data().key(i), data().value(i)).ok()) return false;
  auto root = txn.commit(*tree);
  if (!root.ok()) return false;
  g_vexd = {db.pm, root.value()};
  return true;
}

[[gnu::noinline]] bool vexd_lookups(uint64_t& sum) {
  auto tree = VexdTree::make(g_vexd.root, TransactionGuard::untracked(), g_vexd.pm);
  if (!tree.ok()) return false;
  for (uint32_t i : data().probe) {
    auto got = tree.value().get(data().key(i));
    if (!got.ok() || !got.value()) return false;
    sum += got.value()->value()[0];
  }
  return true;
}

// Steps a range from one end; returns the entries seen (and sums a byte of each). The entries
// are views valid until the next step, as LMDB's cursor gives them.
size_t step_range(TableRange<StrType, BytesType>& range, CursorSide side, size_t limit, uint64_t& sum) {
  size_t count = 0;
  while (count < limit) {
    auto e = range.step(side);
    if (!e.ok() || !e.value()) break;
    sum += e.value()->key[0] + e.value()->value[0];
    ++count;
  }
  return count;
}

[[gnu::noinline]] bool vexd_scan(CursorSide side, uint64_t& sum) {
  auto tree = VexdTree::make(g_vexd.root, TransactionGuard::untracked(), g_vexd.pm);
  if (!tree.ok()) return false;
  auto range = tree.value().range(RangeBound::unbounded(), RangeBound::unbounded());
  return step_range(range, side, SIZE_MAX, sum) == kEntries;
}
[[gnu::noinline]] bool vexd_scan_forward(uint64_t& sum) { return vexd_scan(CursorSide::Front, sum); }
[[gnu::noinline]] bool vexd_scan_backward(uint64_t& sum) { return vexd_scan(CursorSide::Back, sum); }

[[gnu::noinline]] bool vexd_ranges(uint64_t& sum) {
  auto tree = VexdTree::make(g_vexd.root, TransactionGuard::untracked(), g_vexd.pm);
  if (!tree.ok()) return false;
  uint64_t count = 0;
  for (uint32_t s : data().starts) {
    auto range = tree.value().range(RangeBound::included(data().key(s)), RangeBound::unbounded());
    count += step_range(range, CursorSide::Front, kRangeLength, sum);
  }
  return count >= kRanges * kRangeLength / 2;
}

// Removes the first kRemovals keys of the lookup order in one write transaction, then aborts
// it: the committed tree is the same for the next round.
[[gnu::noinline]] bool vexd_removals(uint64_t& sum) {
  testing::TestDb db{nullptr, g_vexd.pm, 1};
  testing::TestTxn txn(db);
  auto tree = txn.tree<StrType, BytesType>(g_vexd.root);
  bool ok = true;
  for (size_t i = 0; i < kRemovals && ok; ++i) {
    auto removed = tree->remove(data().key(data().probe[i]));
    ok = removed.ok() && removed.value().has_value();
    if (ok) sum += removed.value()->value()[0];
  }
  tree.reset();
  txn.abort();
  return ok;
}

// ---- LMDB ----

MDB_env* g_env = nullptr;
MDB_dbi g_dbi;

[[gnu::noinline]] bool lmdb_insert_all(const fs::path& dir) {
  if (g_env) mdb_env_close(g_env);
  g_env = nullptr;
  fs::create_directories(dir);
  if (mdb_env_create(&g_env) || mdb_env_set_mapsize(g_env, size_t{4} << 30) ||
      mdb_env_open(g_env, dir.c_str(), 0, 0644))
    return false;
  MDB_txn* txn;
  if (mdb_txn_begin(g_env, nullptr, 0, &txn) || mdb_dbi_open(txn, nullptr, 0, &g_dbi)) return false;
  for (size_t i = 0; i < kEntries; ++i) {
    MDB_val k{kKey, const_cast<uint8_t*>(data().key(i).data())};
    MDB_val v{kValue, const_cast<uint8_t*>(data().value(i).data())};
    if (mdb_put(txn, g_dbi, &k, &v, 0)) return false;
  }
  return mdb_txn_commit(txn) == 0;
}

[[gnu::noinline]] bool lmdb_lookups(uint64_t& sum) {
  MDB_txn* txn;
  if (mdb_txn_begin(g_env, nullptr, MDB_RDONLY, &txn)) return false;
  bool ok = true;
  for (uint32_t i : data().probe) {
    MDB_val k{kKey, const_cast<uint8_t*>(data().key(i).data())}, v;
    if (mdb_get(txn, g_dbi, &k, &v)) {
      ok = false;
      break;
    }
    sum += static_cast<const uint8_t*>(v.mv_data)[0];
  }
  mdb_txn_abort(txn);
  return ok;
}

bool lmdb_scan(MDB_cursor_op first, MDB_cursor_op next, uint64_t& sum) {
  MDB_txn* txn;
  if (mdb_txn_begin(g_env, nullptr, MDB_RDONLY, &txn)) return false;
  MDB_cursor* cur;
  mdb_cursor_open(txn, g_dbi, &cur);
  MDB_val k, v;
  uint64_t count = 0;
  for (int rc = mdb_cursor_get(cur, &k, &v, first); rc == 0; rc = mdb_cursor_get(cur, &k, &v, next)) {
    sum += static_cast<const uint8_t*>(k.mv_data)[0] + static_cast<const uint8_t*>(v.mv_data)[0];
    ++count;
  }
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  return count == kEntries;
}
[[gnu::noinline]] bool lmdb_scan_forward(uint64_t& sum) { return lmdb_scan(MDB_FIRST, MDB_NEXT, sum); }
[[gnu::noinline]] bool lmdb_scan_backward(uint64_t& sum) { return lmdb_scan(MDB_LAST, MDB_PREV, sum); }

[[gnu::noinline]] bool lmdb_ranges(uint64_t& sum) {
  MDB_txn* txn;
  if (mdb_txn_begin(g_env, nullptr, MDB_RDONLY, &txn)) return false;
  MDB_cursor* cur;
  mdb_cursor_open(txn, g_dbi, &cur);
  uint64_t count = 0;
  for (uint32_t s : data().starts) {
    MDB_val k{kKey, const_cast<uint8_t*>(data().key(s).data())}, v;
    size_t n = 0;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE); rc == 0 && n < kRangeLength;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT), ++n)
      sum += static_cast<const uint8_t*>(k.mv_data)[0] + static_cast<const uint8_t*>(v.mv_data)[0];
    count += n;
  }
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  return count >= kRanges * kRangeLength / 2;
}

[[gnu::noinline]] bool lmdb_removals(uint64_t& sum) {
  MDB_txn* txn;
  if (mdb_txn_begin(g_env, nullptr, 0, &txn)) return false;
  bool ok = true;
  for (size_t i = 0; i < kRemovals && ok; ++i) {
    MDB_val k{kKey, const_cast<uint8_t*>(data().key(data().probe[i]).data())};
    ok = mdb_del(txn, g_dbi, &k, nullptr) == 0;
    sum += i;
  }
  mdb_txn_abort(txn);
  return ok;
}

// ---- SQLite ----

sqlite3* g_db = nullptr;

[[gnu::noinline]] bool sqlite_insert_all(const fs::path& file) {
  if (g_db) sqlite3_close(g_db);
  g_db = nullptr;
  if (sqlite3_open(file.c_str(), &g_db) != SQLITE_OK) return false;
  sqlite3_exec(g_db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st;
  sqlite3_prepare_v2(g_db, "INSERT INTO t VALUES (?, ?)", -1, &st, nullptr);
  bool ok = true;
  for (size_t i = 0; i < kEntries && ok; ++i) {
    sqlite3_bind_blob(st, 1, data().key(i).data(), kKey, SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, data().value(i).data(), kValue, SQLITE_STATIC);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return ok && sqlite3_exec(g_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

[[gnu::noinline]] bool sqlite_lookups(uint64_t& sum) {
  sqlite3_stmt* st;
  sqlite3_prepare_v2(g_db, "SELECT v FROM t WHERE k = ?", -1, &st, nullptr);
  bool ok = true;
  for (uint32_t i : data().probe) {
    sqlite3_bind_blob(st, 1, data().key(i).data(), kKey, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_ROW) {
      ok = false;
      break;
    }
    sum += static_cast<const uint8_t*>(sqlite3_column_blob(st, 0))[0];
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return ok;
}

[[gnu::noinline]] bool sqlite_scan_forward(uint64_t& sum) {
  sqlite3_stmt* st;
  sqlite3_prepare_v2(g_db, "SELECT k, v FROM t ORDER BY k", -1, &st, nullptr);
  uint64_t count = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    sum += static_cast<const uint8_t*>(sqlite3_column_blob(st, 0))[0] +
           static_cast<const uint8_t*>(sqlite3_column_blob(st, 1))[0];
    ++count;
  }
  sqlite3_finalize(st);
  return count == kEntries;
}

// ---- the cases ----

struct Engine {
  const char* name;
  bool (*insert_all)(const fs::path& where);
  const char* file;  // under the bench directory
  bool (*lookups)(uint64_t&);
  bool (*scan_forward)(uint64_t&);
  bool (*scan_backward)(uint64_t&);
  bool (*ranges)(uint64_t&);
  bool (*removals)(uint64_t&);
};

const Engine kEngines[] = {
    {"lmdb", lmdb_insert_all, "lmdb", lmdb_lookups, lmdb_scan_forward, lmdb_scan_backward, lmdb_ranges,
     lmdb_removals},
    {"vexd", vexd_insert_all, "vexd.db", vexd_lookups, vexd_scan_forward, vexd_scan_backward, vexd_ranges,
     vexd_removals},
    {"sqlite", sqlite_insert_all, "sqlite.db", sqlite_lookups, sqlite_scan_forward, nullptr, nullptr, nullptr},
};

bool selected(const Engine& e) {
  const char* only = std::getenv("BENCH_ENGINES");
  return !only || std::string_view(only).find(e.name) != std::string_view::npos;
}

using Clock = std::chrono::steady_clock;

// Runs `work` of each selected engine that has it, the engines taking turns for `rounds`
// rounds, and reports each one's best time per entry (of `entries`) and vexd's over LMDB's.
template <class Work>
void interleaved(benchmark::State& state, size_t rounds, Work work, size_t entries = kEntries) {
  if (const char* r = std::getenv("BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  for (auto _ : state) {
    double best[std::size(kEngines)];
    std::fill(std::begin(best), std::end(best), 1e300);
    bool ran[std::size(kEngines)] = {};
    for (size_t round = 0; round < rounds; ++round) {
      for (size_t i = 0; i < std::size(kEngines); ++i) {
        const Engine& e = kEngines[i];
        if (!selected(e)) continue;
        uint64_t sum = 0;
        const auto t0 = Clock::now();
        const std::optional<bool> ok = work(e, sum);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        if (!ok) continue;  // the engine lacks this case
        if (!*ok) return state.SkipWithError(e.name);
        benchmark::DoNotOptimize(sum);
        ran[i] = true;
        best[i] = std::min(best[i], ns / static_cast<double>(entries));
      }
    }
    for (size_t i = 0; i < std::size(kEngines); ++i)
      if (ran[i]) state.counters[std::string(kEngines[i].name) + "_ns_per_entry"] = best[i];
    if (ran[0] && ran[1]) state.counters["vexd_over_lmdb"] = best[1] / best[0];
  }
}

std::optional<bool> run(bool (*f)(uint64_t&), uint64_t& sum) {
  if (!f) return std::nullopt;
  return f(sum);
}

void BM_Insert(benchmark::State& state) {
  interleaved(state, 3, [](const Engine& e, uint64_t&) -> std::optional<bool> {
    const fs::path where = data().dir / e.file;
    if (e.insert_all == vexd_insert_all) g_vexd = {};  // its file lock goes with it
    fs::remove_all(where);
    return e.insert_all(where);
  });
}
void BM_Lookup(benchmark::State& state) {
  interleaved(state, 3, [](const Engine& e, uint64_t& sum) { return run(e.lookups, sum); });
}
void BM_Scan(benchmark::State& state) {
  interleaved(state, 5, [](const Engine& e, uint64_t& sum) { return run(e.scan_forward, sum); });
}
void BM_ScanBack(benchmark::State& state) {
  interleaved(state, 5, [](const Engine& e, uint64_t& sum) { return run(e.scan_backward, sum); });
}
void BM_Ranges(benchmark::State& state) {
  interleaved(state, 5, [](const Engine& e, uint64_t& sum) { return run(e.ranges, sum); });
}
void BM_Remove(benchmark::State& state) {
  interleaved(state, 5, [](const Engine& e, uint64_t& sum) { return run(e.removals, sum); }, kRemovals);
}

// The later cases read what the insert case wrote: they run in this order, once each.
BENCHMARK(BM_Insert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lookup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scan)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanBack)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ranges)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Remove)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const Data built;  // before any timed loop
  g_data = &built;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_vexd = {};
  if (g_env) mdb_env_close(g_env);
  if (g_db) sqlite3_close(g_db);
  return 0;
}
