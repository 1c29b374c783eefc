// The B-tree against LMDB and SQLite in one run: 1M random 16-byte keys with 100-byte values
// inserted in one transaction and committed durably, then 1M random point lookups, then a
// full ordered scan. Then the cursors against LMDB's cursor: a forward and a backward scan of
// all entries and 1000 ranges of 1000 entries from random start keys. Each engine works on its
// own file in one fresh directory (BENCH_DIR or the system's temporary directory). LMDB runs
// with default flags; SQLite with a WITHOUT ROWID table keyed by a BLOB and its default
// settings. The vexd scans and ranges run through range cursors over a read-only handle.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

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

Data& data() {
  static Data d;
  return d;
}

void per_entry(benchmark::State& state) {
  state.counters["ns_per_entry"] =
      benchmark::Counter(static_cast<double>(kEntries), benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

// ---- vexd ----

struct VexdDb {
  std::shared_ptr<PageManager> pm;
  std::optional<BtreeHeader> root;
};
VexdDb& vexd_db() {
  static VexdDb db;
  return db;
}

void BM_Insert_vexd(benchmark::State& state) {
  for (auto _ : state) {
    auto backend = FileBackend::open((data().dir / "vexd.db").string());
    if (!backend.ok()) return state.SkipWithError("open");
    auto opened = PageManager::open(std::move(backend).value(), PageStoreOptions{});
    if (!opened.ok()) return state.SkipWithError("open");
    testing::TestDb db{nullptr, opened.value().manager, 1};
    db.pm->rebuild_allocators();
    testing::TestTxn txn(db);
    auto tree = txn.tree<StrType, BytesType>(std::nullopt);
    for (size_t i = 0; i < kEntries; ++i)
      if (!tree->insert(data().key(i), data().value(i)).ok()) return state.SkipWithError("insert");
    auto root = txn.commit(*tree);
    if (!root.ok()) return state.SkipWithError(root.error().to_string().c_str());
    vexd_db() = {db.pm, root.value()};
  }
  per_entry(state);
}

void BM_Lookup_vexd(benchmark::State& state) {
  auto tree = Btree<StrType, BytesType>::make(vexd_db().root, TransactionGuard::untracked(), vexd_db().pm);
  if (!tree.ok()) return state.SkipWithError("tree");
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i : data().probe) {
      auto got = tree.value().get(data().key(i));
      if (!got.ok() || !got.value()) return state.SkipWithError("lookup");
      sum += got.value()->value()[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  per_entry(state);
}

using VexdTree = Btree<StrType, BytesType>;

// Steps a range from one end; returns the entries seen (and sums a byte of each).
size_t step_range(TableRange<StrType, BytesType>& range, CursorSide side, size_t limit, uint64_t& sum) {
  size_t count = 0;
  while (count < limit) {
    auto e = range.next(side);
    if (!e.ok() || !e.value()) break;
    sum += e.value()->key()[0] + e.value()->value()[0];
    ++count;
  }
  return count;
}

void scan_vexd(benchmark::State& state, CursorSide side) {
  auto tree = VexdTree::make(vexd_db().root, TransactionGuard::untracked(), vexd_db().pm);
  if (!tree.ok()) return state.SkipWithError("tree");
  for (auto _ : state) {
    uint64_t sum = 0;
    auto range = tree.value().range(RangeBound::unbounded(), RangeBound::unbounded());
    if (step_range(range, side, SIZE_MAX, sum) != kEntries) return state.SkipWithError("scan count");
    benchmark::DoNotOptimize(sum);
  }
  per_entry(state);
}
void BM_Scan_vexd(benchmark::State& state) { scan_vexd(state, CursorSide::Front); }
void BM_ScanBack_vexd(benchmark::State& state) { scan_vexd(state, CursorSide::Back); }

void BM_Ranges_vexd(benchmark::State& state) {
  auto tree = VexdTree::make(vexd_db().root, TransactionGuard::untracked(), vexd_db().pm);
  if (!tree.ok()) return state.SkipWithError("tree");
  for (auto _ : state) {
    uint64_t sum = 0, count = 0;
    for (uint32_t s : data().starts) {
      auto range = tree.value().range(RangeBound::included(data().key(s)), RangeBound::unbounded());
      count += step_range(range, CursorSide::Front, kRangeLength, sum);
    }
    if (count < kRanges * kRangeLength / 2) return state.SkipWithError("range count");
    benchmark::DoNotOptimize(sum);
  }
  per_entry(state);
}

// ---- LMDB ----

MDB_env* g_env = nullptr;
MDB_dbi g_dbi;

void BM_Insert_lmdb(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path dir = data().dir / "lmdb";
    fs::create_directories(dir);
    if (mdb_env_create(&g_env) || mdb_env_set_mapsize(g_env, size_t{4} << 30) ||
        mdb_env_open(g_env, dir.c_str(), 0, 0644))
      return state.SkipWithError("open");
    MDB_txn* txn;
    mdb_txn_begin(g_env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &g_dbi);
    for (size_t i = 0; i < kEntries; ++i) {
      MDB_val k{kKey, const_cast<uint8_t*>(data().key(i).data())};
      MDB_val v{kValue, const_cast<uint8_t*>(data().value(i).data())};
      if (mdb_put(txn, g_dbi, &k, &v, 0)) return state.SkipWithError("put");
    }
    if (mdb_txn_commit(txn)) return state.SkipWithError("commit");
  }
  per_entry(state);
}

void BM_Lookup_lmdb(benchmark::State& state) {
  MDB_txn* txn;
  mdb_txn_begin(g_env, nullptr, MDB_RDONLY, &txn);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i : data().probe) {
      MDB_val k{kKey, const_cast<uint8_t*>(data().key(i).data())}, v;
      if (mdb_get(txn, g_dbi, &k, &v)) return state.SkipWithError("get");
      sum += static_cast<const uint8_t*>(v.mv_data)[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  mdb_txn_abort(txn);
  per_entry(state);
}

void scan_lmdb(benchmark::State& state, MDB_cursor_op first, MDB_cursor_op next) {
  MDB_txn* txn;
  mdb_txn_begin(g_env, nullptr, MDB_RDONLY, &txn);
  for (auto _ : state) {
    MDB_cursor* cur;
    mdb_cursor_open(txn, g_dbi, &cur);
    MDB_val k, v;
    uint64_t sum = 0, count = 0;
    for (int rc = mdb_cursor_get(cur, &k, &v, first); rc == 0; rc = mdb_cursor_get(cur, &k, &v, next)) {
      sum += static_cast<const uint8_t*>(k.mv_data)[0] + static_cast<const uint8_t*>(v.mv_data)[0];
      ++count;
    }
    mdb_cursor_close(cur);
    if (count != kEntries) return state.SkipWithError("scan count");
    benchmark::DoNotOptimize(sum);
  }
  mdb_txn_abort(txn);
  per_entry(state);
}
void BM_Scan_lmdb(benchmark::State& state) { scan_lmdb(state, MDB_FIRST, MDB_NEXT); }
void BM_ScanBack_lmdb(benchmark::State& state) { scan_lmdb(state, MDB_LAST, MDB_PREV); }

void BM_Ranges_lmdb(benchmark::State& state) {
  MDB_txn* txn;
  mdb_txn_begin(g_env, nullptr, MDB_RDONLY, &txn);
  for (auto _ : state) {
    MDB_cursor* cur;
    mdb_cursor_open(txn, g_dbi, &cur);
    uint64_t sum = 0, count = 0;
    for (uint32_t s : data().starts) {
      MDB_val k{kKey, const_cast<uint8_t*>(data().key(s).data())}, v;
      size_t n = 0;
      for (int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE); rc == 0 && n < kRangeLength;
           rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT), ++n)
        sum += static_cast<const uint8_t*>(k.mv_data)[0] + static_cast<const uint8_t*>(v.mv_data)[0];
      count += n;
    }
    mdb_cursor_close(cur);
    if (count < kRanges * kRangeLength / 2) return state.SkipWithError("range count");
    benchmark::DoNotOptimize(sum);
  }
  mdb_txn_abort(txn);
  per_entry(state);
}

// ---- SQLite ----

sqlite3* g_db = nullptr;

void BM_Insert_sqlite(benchmark::State& state) {
  for (auto _ : state) {
    if (sqlite3_open((data().dir / "sqlite.db").c_str(), &g_db) != SQLITE_OK) return state.SkipWithError("open");
    sqlite3_exec(g_db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st;
    sqlite3_prepare_v2(g_db, "INSERT INTO t VALUES (?, ?)", -1, &st, nullptr);
    for (size_t i = 0; i < kEntries; ++i) {
      sqlite3_bind_blob(st, 1, data().key(i).data(), kKey, SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, data().value(i).data(), kValue, SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) return state.SkipWithError("insert");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(g_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return state.SkipWithError("commit");
  }
  per_entry(state);
}

void BM_Lookup_sqlite(benchmark::State& state) {
  sqlite3_stmt* st;
  sqlite3_prepare_v2(g_db, "SELECT v FROM t WHERE k = ?", -1, &st, nullptr);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i : data().probe) {
      sqlite3_bind_blob(st, 1, data().key(i).data(), kKey, SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_ROW) return state.SkipWithError("select");
      sum += static_cast<const uint8_t*>(sqlite3_column_blob(st, 0))[0];
      sqlite3_reset(st);
    }
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(st);
  per_entry(state);
}

void BM_Scan_sqlite(benchmark::State& state) {
  sqlite3_stmt* st;
  sqlite3_prepare_v2(g_db, "SELECT k, v FROM t ORDER BY k", -1, &st, nullptr);
  for (auto _ : state) {
    uint64_t sum = 0, count = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      sum += static_cast<const uint8_t*>(sqlite3_column_blob(st, 0))[0] +
             static_cast<const uint8_t*>(sqlite3_column_blob(st, 1))[0];
      ++count;
    }
    sqlite3_reset(st);
    if (count != kEntries) return state.SkipWithError("scan count");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(st);
  per_entry(state);
}

#define ONCE(f) BENCHMARK(f)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
ONCE(BM_Insert_lmdb);
ONCE(BM_Insert_vexd);
ONCE(BM_Insert_sqlite);
#define SOME(f) BENCHMARK(f)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()
SOME(BM_Lookup_lmdb);
SOME(BM_Lookup_vexd);
SOME(BM_Lookup_sqlite);
SOME(BM_Scan_lmdb);
SOME(BM_Scan_vexd);
SOME(BM_Scan_sqlite);
SOME(BM_ScanBack_lmdb);
SOME(BM_ScanBack_vexd);
SOME(BM_Ranges_lmdb);
SOME(BM_Ranges_vexd);

}  // namespace
