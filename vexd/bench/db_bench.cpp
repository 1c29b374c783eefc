// The database layer against LMDB and SQLite in one run, each on its own file in one fresh
// directory (BENCH_DIR or the system's temporary directory, so the same disk for all):
//   DurableCommits: write transactions of one 100-byte insert each (random 64-bit keys), each
//     committed durably. The engines take turns, 200 commits each per round for 15 rounds, so
//     that a burst of disk traffic from elsewhere hits all three alike; the counters give each
//     engine's median rate over its rounds, and vexd's writes, bytes and syncs per commit (from
//     a counting wrapper around its file backend).
//   BulkLoad: one transaction of 1M such inserts into a new file, committed durably; the
//     engines take turns for 3 rounds, and the counters give each one's best rate.
// vexd runs a record table of a Database over the file backend with its default (durable,
// one-phase) commits; LMDB runs with default flags (a sync per commit); SQLite runs a
// WITHOUT ROWID table keyed by an INTEGER in WAL mode with synchronous=FULL. BENCH_ENGINES
// (e.g. "vexd", for a profile) names the engines to run; all three by default.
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

#include "vexd/db.h"
#include "vexd/endian.h"

namespace {

using namespace vexd;
namespace fs = std::filesystem;

constexpr size_t kBulk = 1'000'000;
constexpr size_t kValue = 100;

struct Data {
  std::vector<uint64_t> keys;
  std::vector<uint8_t> value;
  fs::path dir;
  Data() : keys(kBulk), value(kValue) {
    std::mt19937_64 rng(2025);
    for (auto& k : keys) k = rng() >> 1;  // SQLite integers are signed
    for (auto& b : value) b = static_cast<uint8_t>(rng());
    const char* base = std::getenv("BENCH_DIR");
    dir = fs::path(base ? base : fs::temp_directory_path().string()) / ("vexd_db_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Data() { fs::remove_all(dir); }
};

Data& data() {
  static Data d;
  return d;
}

// One engine on one file: open afresh, insert keys [from, to) in one durable transaction.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  virtual bool open(const fs::path& base) = 0;
  virtual bool insert(size_t from, size_t to) = 0;
  virtual void close() = 0;
};

// ---- vexd ----

// Counts what reaches the file.
class CountingBackend final : public StorageBackend {
 public:
  CountingBackend(std::unique_ptr<StorageBackend> inner, uint64_t* writes, uint64_t* bytes, uint64_t* syncs)
      : inner_(std::move(inner)), writes_(writes), bytes_(bytes), syncs_(syncs) {}
  std::string debug_string() const override { return inner_->debug_string(); }
  Result<uint64_t, IoError> len() override { return inner_->len(); }
  Result<void, IoError> read(uint64_t offset, std::span<uint8_t> out) override { return inner_->read(offset, out); }
  Result<void, IoError> set_len(uint64_t len) override { return inner_->set_len(len); }
  Result<void, IoError> sync_data() override {
    ++*syncs_;
    return inner_->sync_data();
  }
  Result<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    ++*writes_;
    *bytes_ += data.size();
    return inner_->write(offset, data);
  }
  // One write for the call (the file sees one request of all the pieces).
  Result<void, IoError> write_gathered(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) override {
    ++*writes_;
    for (const auto& p : pieces) *bytes_ += p.size();
    return inner_->write_gathered(offset, pieces);
  }
  Result<void, IoError> close() override { return inner_->close(); }

 private:
  std::unique_ptr<StorageBackend> inner_;
  uint64_t *writes_, *bytes_, *syncs_;
};

class VexdEngine final : public Engine {
 public:
  uint64_t writes = 0, bytes = 0, syncs = 0;
  const char* name() const override { return "vexd"; }
  bool open(const fs::path& base) override {
    const fs::path path = base.string() + ".vexd";
    fs::remove(path);
    auto backend = FileBackend::open(path.string());
    if (!backend.ok()) return false;
    auto db = Database::open(std::make_unique<CountingBackend>(std::move(backend).value(), &writes, &bytes, &syncs));
    if (!db.ok()) return false;
    db_ = std::move(db).value();
    return true;
  }
  bool insert(size_t from, size_t to) override {
    auto txn = db_->begin_write();
    if (!txn.ok()) return false;
    {
      auto table = txn.value()->open_table_record("satz/bench");
      if (!table.ok()) return false;
      for (size_t i = from; i < to; ++i) {
        uint8_t key[8];
        store_u64(key, data().keys[i]);
        if (!table.value().insert(key, data().value).ok()) return false;
      }
    }
    return txn.value()->commit().ok();
  }
  void close() override { db_.reset(); }

 private:
  std::unique_ptr<Database> db_;
};

// ---- LMDB ----

class LmdbEngine final : public Engine {
 public:
  ~LmdbEngine() override { close(); }
  const char* name() const override { return "lmdb"; }
  bool open(const fs::path& base) override {
    const fs::path dir = base.string() + ".lmdb";
    fs::remove_all(dir);
    fs::create_directories(dir);
    MDB_txn* txn;
    return mdb_env_create(&env_) == 0 && mdb_env_set_mapsize(env_, size_t{4} << 30) == 0 &&
           mdb_env_open(env_, dir.c_str(), 0, 0644) == 0 && mdb_txn_begin(env_, nullptr, 0, &txn) == 0 &&
           mdb_dbi_open(txn, nullptr, 0, &dbi_) == 0 && mdb_txn_commit(txn) == 0;
  }
  bool insert(size_t from, size_t to) override {
    MDB_txn* txn;
    if (mdb_txn_begin(env_, nullptr, 0, &txn)) return false;
    for (size_t i = from; i < to; ++i) {
      uint8_t key[8];
      store_u64(key, data().keys[i]);
      MDB_val k{sizeof key, key};
      MDB_val v{kValue, data().value.data()};
      if (mdb_put(txn, dbi_, &k, &v, 0)) {
        mdb_txn_abort(txn);
        return false;
      }
    }
    return mdb_txn_commit(txn) == 0;
  }
  void close() override {
    if (env_) mdb_env_close(env_);
    env_ = nullptr;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// ---- SQLite ----

class SqliteEngine final : public Engine {
 public:
  ~SqliteEngine() override { close(); }
  const char* name() const override { return "sqlite"; }
  bool open(const fs::path& base) override {
    const std::string path = base.string() + ".sqlite";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    return sqlite3_open(path.c_str(), &db_) == SQLITE_OK &&
           sqlite3_exec(db_,
                        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                        "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB) WITHOUT ROWID",
                        nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db_, "INSERT INTO t VALUES (?, ?)", -1, &insert_, nullptr) == SQLITE_OK;
  }
  bool insert(size_t from, size_t to) override {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    for (size_t i = from; i < to; ++i) {
      sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(data().keys[i]));
      sqlite3_bind_blob(insert_, 2, data().value.data(), kValue, SQLITE_STATIC);
      const int rc = sqlite3_step(insert_);
      sqlite3_reset(insert_);
      if (rc != SQLITE_DONE) return false;
    }
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  void close() override {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
    insert_ = nullptr;
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// ---- the runs ----

bool selected(const Engine& e) {
  const char* only = std::getenv("BENCH_ENGINES");
  return !only || std::string_view(only).find(e.name()) != std::string_view::npos;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_DurableCommits(benchmark::State& state) {
  constexpr size_t kRounds = 15, kPerRound = 200;
  for (auto _ : state) {
    VexdEngine vexd;
    LmdbEngine lmdb;
    SqliteEngine sqlite;
    Engine* engines[] = {&lmdb, &vexd, &sqlite};
    std::vector<double> rates[3];
    for (Engine* e : engines)
      if (selected(*e) && !e->open(data().dir / "commits")) return state.SkipWithError(e->name());
    const uint64_t writes0 = vexd.writes, bytes0 = vexd.bytes, syncs0 = vexd.syncs;
    for (size_t round = 0; round < kRounds; ++round) {
      for (int i = 0; i < 3; ++i) {
        if (!selected(*engines[i])) continue;
        const auto t0 = Clock::now();
        for (size_t k = round * kPerRound; k < (round + 1) * kPerRound; ++k)
          if (!engines[i]->insert(k, k + 1)) return state.SkipWithError(engines[i]->name());
        rates[i].push_back(static_cast<double>(kPerRound) / seconds_since(t0));
      }
    }
    const double commits = kRounds * kPerRound;
    for (int i = 0; i < 3; ++i)
      if (selected(*engines[i])) state.counters[std::string(engines[i]->name()) + "_commits_per_s"] = median(rates[i]);
    state.counters["vexd_writes_per_commit"] = static_cast<double>(vexd.writes - writes0) / commits;
    state.counters["vexd_bytes_per_commit"] = static_cast<double>(vexd.bytes - bytes0) / commits;
    state.counters["vexd_syncs_per_commit"] = static_cast<double>(vexd.syncs - syncs0) / commits;
    for (Engine* e : engines) e->close();
  }
}

void BM_BulkLoad(benchmark::State& state) {
  constexpr size_t kRounds = 3;
  for (auto _ : state) {
    VexdEngine vexd;
    LmdbEngine lmdb;
    SqliteEngine sqlite;
    Engine* engines[] = {&lmdb, &vexd, &sqlite};
    double best[3] = {};
    for (size_t round = 0; round < kRounds; ++round) {
      for (int i = 0; i < 3; ++i) {
        if (!selected(*engines[i])) continue;
        if (!engines[i]->open(data().dir / "bulk")) return state.SkipWithError(engines[i]->name());
        const auto t0 = Clock::now();
        if (!engines[i]->insert(0, kBulk)) return state.SkipWithError(engines[i]->name());
        best[i] = std::max(best[i], static_cast<double>(kBulk) / seconds_since(t0));
        engines[i]->close();
      }
    }
    for (int i = 0; i < 3; ++i)
      if (selected(*engines[i])) state.counters[std::string(engines[i]->name()) + "_inserts_per_s"] = best[i];
  }
}

BENCHMARK(BM_DurableCommits)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BulkLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
