// ISAM inserts through the ISAM built-ins beside SQLite doing the same through its C API, in the
// same run and the same directory (the current one, or KQ_BENCH_DIR):
//   - 100k INSERTs into a table with two indexes inside one BEGINTRANS ... COMMITTRANS
//     (SQLite: one BEGIN ... COMMIT, a prepared INSERT, two secondary indexes);
//   - 10k single-statement INSERTs, each its own durable commit (SQLite: autocommit with its
//     default rollback journal and synchronous=FULL, and in WAL mode with synchronous=FULL).
// The rows: Id Lng, Name fixed 12 characters, Amount Dbl; indexes on Name and on (Amount, Id).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/host.h"

namespace {

namespace fs = std::filesystem;
using kqruntime::BuiltinId;
using kqruntime::BuiltinResult;
using kqruntime::Value;

class NoHost final : public kqruntime::Host {
 public:
  kqruntime::ShellResult run_shell(std::string_view) override { return kqbase::Err(kqruntime::RuntimeError{53}); }
  void present(const kqruntime::TextScreen&) override {}
  std::optional<kqruntime::InputEvent> poll_event(bool) override { return std::nullopt; }
  std::optional<kqruntime::InputEvent> wait_event(std::optional<std::uint64_t>) override { return std::nullopt; }
  std::uint64_t elapsed_ms() override { return 0; }
};

fs::path bench_dir() {
  const char* d = std::getenv("KQ_BENCH_DIR");
  return d ? fs::path(d) : fs::current_path();
}

std::string name_of(std::int64_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "n%011lld", static_cast<long long>((i * 7919) % 1000003));
  return buf;
}

struct IsamRun {
  kqruntime::RuntimeContext ctx;
  NoHost host;

  explicit IsamRun(const fs::path& db) {
    fs::remove(db);
    ctx.isam.record_types = {{"Row", {{kqruntime::ValueType::Lng, 0}, {kqruntime::ValueType::FixedStr, 12},
                                      {kqruntime::ValueType::Dbl, 0}}}};
    call(BuiltinId::IsamOpen, {Value::str(db.string()), Value::i4(1), Value::str("rows"), Value::str("Id,Name,Amount"),
                               Value::i4(0)});
    call(BuiltinId::IsamCreateindex, {Value::i4(1), Value::str("ByName"), Value::i4(0), Value::str("Name")});
    call(BuiltinId::IsamCreateindex,
         {Value::i4(1), Value::str("ByAmount"), Value::i4(0), Value::str("Amount"), Value::str("Id")});
  }
  void call(BuiltinId id, std::vector<Value> args = {}) {
    BuiltinResult r;
    kqruntime::builtin_entry(id).handler(r, ctx, host, args);
    if (r.kind() == BuiltinResult::Kind::Error) {
      std::fprintf(stderr, "ISAM error %u\n", r.code());
      std::abort();
    }
  }
  void insert(std::int64_t i) {
    Value row = Value::record(kqruntime::RecordHandle::make(kqruntime::RecordBody{
        {Value::i4(static_cast<std::int32_t>(i)), Value::str(name_of(i)), Value::r8(static_cast<double>(i % 977) * 1.5)}}));
    call(BuiltinId::IsamInsert, {Value::i4(1), std::move(row)});
  }
};

struct SqliteRun {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert_row = nullptr;

  SqliteRun(const fs::path& path, bool wal) {
    fs::remove(path);
    fs::remove(path.string() + "-journal");
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    exec(wal ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL" : "PRAGMA synchronous=FULL");
    exec("CREATE TABLE rows (rid INTEGER PRIMARY KEY, id INTEGER, name TEXT, amount REAL);"
         "CREATE INDEX by_name ON rows (name); CREATE INDEX by_amount ON rows (amount, id)");
    if (sqlite3_prepare_v2(db, "INSERT INTO rows (id, name, amount) VALUES (?, ?, ?)", -1, &insert_row, nullptr) !=
        SQLITE_OK)
      std::abort();
  }
  ~SqliteRun() {
    sqlite3_finalize(insert_row);
    sqlite3_close(db);
  }
  void exec(const char* s) {
    if (sqlite3_exec(db, s, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void insert(std::int64_t i) {
    const std::string name = name_of(i);
    sqlite3_bind_int64(insert_row, 1, i);
    sqlite3_bind_text(insert_row, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(insert_row, 3, static_cast<double>(i % 977) * 1.5);
    if (sqlite3_step(insert_row) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert_row);
  }
};

constexpr std::int64_t kBatch = 100000;
constexpr std::int64_t kSingle = 10000;

void BM_IsamInsertsInOneTransaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<IsamRun>(bench_dir() / "isam_batch.vx");
    state.ResumeTiming();
    run->call(BuiltinId::IsamBegintrans);
    for (std::int64_t i = 0; i < kBatch; ++i) run->insert(i);
    run->call(BuiltinId::IsamCommittrans);
    state.PauseTiming();
    run.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_SqliteInsertsInOneTransaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<SqliteRun>(bench_dir() / "sqlite_batch.db", false);
    state.ResumeTiming();
    run->exec("BEGIN");
    for (std::int64_t i = 0; i < kBatch; ++i) run->insert(i);
    run->exec("COMMIT");
    state.PauseTiming();
    run.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_IsamDurableSingleInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<IsamRun>(bench_dir() / "isam_single.vx");
    state.ResumeTiming();
    for (std::int64_t i = 0; i < kSingle; ++i) run->insert(i);
    state.PauseTiming();
    run.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSingle);
}

void BM_SqliteDurableSingleInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<SqliteRun>(bench_dir() / "sqlite_single.db", state.range(0) != 0);
    state.ResumeTiming();
    for (std::int64_t i = 0; i < kSingle; ++i) run->insert(i);
    state.PauseTiming();
    run.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSingle);
  state.SetLabel(state.range(0) ? "WAL, synchronous=FULL" : "rollback journal, synchronous=FULL");
}

BENCHMARK(BM_IsamInsertsInOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteInsertsInOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IsamDurableSingleInserts)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteDurableSingleInserts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
