// ISAM work through the ISAM built-ins beside SQLite doing the same through its C API, in the
// same run and the same directory (the current one, or KQ_BENCH_DIR):
//   - 100k INSERTs into a table with two indexes inside one BEGINTRANS ... COMMITTRANS
//     (SQLite: one BEGIN ... COMMIT, a prepared INSERT, two secondary indexes), with the heap
//     the open transaction holds per row and the part of it that is the undo journal;
//   - single-statement INSERTs, each its own durable commit (SQLite: autocommit with its default
//     rollback journal and synchronous=FULL, and in WAL mode with synchronous=FULL);
//   - a walk of a 100k-row index: SETINDEX, then MOVENEXT to the end (SQLite: stepping a SELECT
//     of the rowids in the order of the same index through the C API, and through python3's
//     sqlite3 module, which times its own walk).
// The rows: Id Lng, Name fixed 12 characters, Amount Dbl; indexes on Name and on (Amount, Id).
// Every case is built before its timed loop and timed by the wall clock (the durable ones wait on
// the disk); the engines run interleaved, one round of every case after the other
// (KQ_BENCH_ROUNDS rounds, default 3).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

constexpr std::int64_t kBatch = 100000;
constexpr std::int64_t kSingle = 2000;
constexpr std::int64_t kWalk = 100000;

struct Row {
  std::int32_t id;
  std::string name;
  double amount;
};

Row row_of(std::int64_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "n%011lld", static_cast<long long>((i * 7919) % 1000003));
  return {static_cast<std::int32_t>(i), buf, static_cast<double>(i % 977) * 1.5};
}

// The rows of a case, built once before any timed loop.
const std::vector<Row>& rows(std::int64_t n) {
  static std::vector<Row> all;
  while (static_cast<std::int64_t>(all.size()) < n) all.push_back(row_of(static_cast<std::int64_t>(all.size())));
  return all;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

struct IsamRun {
  kqruntime::RuntimeContext ctx;
  NoHost host;
  std::vector<Value> records;  // the rows as the program's record values

  IsamRun(const fs::path& db, std::int64_t n) {
    fs::remove(db);
    ctx.isam.record_types = {{"Row", {{kqruntime::ValueType::Lng, 0}, {kqruntime::ValueType::FixedStr, 12},
                                      {kqruntime::ValueType::Dbl, 0}}}};
    call(BuiltinId::IsamOpen, {Value::str(db.string()), Value::i4(1), Value::str("rows"), Value::str("Id,Name,Amount"),
                               Value::i4(0)});
    call(BuiltinId::IsamCreateindex, {Value::i4(1), Value::str("ByName"), Value::i4(0), Value::str("Name")});
    call(BuiltinId::IsamCreateindex,
         {Value::i4(1), Value::str("ByAmount"), Value::i4(0), Value::str("Amount"), Value::str("Id")});
    records.reserve(static_cast<std::size_t>(n));
    const std::vector<Row>& all = rows(n);
    for (std::int64_t i = 0; i < n; ++i) {
      const Row& r = all[static_cast<std::size_t>(i)];
      records.push_back(Value::record(kqruntime::RecordHandle::make(
          kqruntime::RecordBody{{Value::i4(r.id), Value::str(r.name), Value::r8(r.amount)}})));
    }
  }
  void call(BuiltinId id, std::vector<Value> args = {}) {
    BuiltinResult r;
    kqruntime::builtin_entry(id).handler(r, ctx, host, args);
    if (r.kind() == BuiltinResult::Kind::Error) {
      std::fprintf(stderr, "ISAM error %u\n", r.code());
      std::abort();
    }
  }
  void insert(std::int64_t i) { call(BuiltinId::IsamInsert, {Value::i4(1), records[static_cast<std::size_t>(i)]}); }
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
    const Row& r = rows(i + 1)[static_cast<std::size_t>(i)];
    sqlite3_bind_int64(insert_row, 1, r.id);
    sqlite3_bind_text(insert_row, 2, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
    sqlite3_bind_double(insert_row, 3, r.amount);
    if (sqlite3_step(insert_row) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert_row);
  }
};

void rate(benchmark::State& state, std::int64_t n) {
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                    benchmark::Counter::kIsRate);
}

void isam_batch(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<IsamRun>(bench_dir() / "isam_batch.vx", kBatch);
    const std::size_t heap_before = heap_in_use();
    state.ResumeTiming();
    run->call(BuiltinId::IsamBegintrans);
    for (std::int64_t i = 0; i < kBatch; ++i) run->insert(i);
    state.PauseTiming();
    // What the open transaction holds, and the part of it the undo journal frees when it goes.
    const std::size_t heap_open = heap_in_use();
    std::size_t with_journal = 0;
    {
      auto journal = std::move(run->ctx.isam.transaction->journal);
      run->ctx.isam.transaction->journal.clear();
      with_journal = heap_in_use();
    }
    const std::size_t journal_bytes = with_journal - heap_in_use();
    state.counters["heap_B_per_row"] = static_cast<double>(heap_open - heap_before) / kBatch;
    state.counters["journal_B_per_row"] = static_cast<double>(journal_bytes) / kBatch;
    state.ResumeTiming();
    run->call(BuiltinId::IsamCommittrans);
    state.PauseTiming();
    run.reset();
    state.ResumeTiming();
  }
  rate(state, kBatch);
}

void sqlite_batch(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<SqliteRun>(bench_dir() / "sqlite_batch.db", false);
    const std::size_t heap_before = heap_in_use();
    state.ResumeTiming();
    run->exec("BEGIN");
    for (std::int64_t i = 0; i < kBatch; ++i) run->insert(i);
    state.PauseTiming();
    state.counters["heap_B_per_row"] = static_cast<double>(heap_in_use() - heap_before) / kBatch;
    state.ResumeTiming();
    run->exec("COMMIT");
    state.PauseTiming();
    run.reset();
    state.ResumeTiming();
  }
  rate(state, kBatch);
}

void isam_single(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<IsamRun>(bench_dir() / "isam_single.vx", kSingle);
    state.ResumeTiming();
    for (std::int64_t i = 0; i < kSingle; ++i) run->insert(i);
    state.PauseTiming();
    run.reset();
    state.ResumeTiming();
  }
  rate(state, kSingle);
}

void sqlite_single(benchmark::State& state, bool wal) {
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<SqliteRun>(bench_dir() / "sqlite_single.db", wal);
    state.ResumeTiming();
    for (std::int64_t i = 0; i < kSingle; ++i) run->insert(i);
    state.PauseTiming();
    run.reset();
    state.ResumeTiming();
  }
  rate(state, kSingle);
}

// The walked tables, filled once by the first round (before its timed loop) and kept.
IsamRun& isam_walk_table() {
  static std::unique_ptr<IsamRun> run;
  if (!run) {
    run = std::make_unique<IsamRun>(bench_dir() / "isam_walk.vx", kWalk);
    run->call(BuiltinId::IsamBegintrans);
    for (std::int64_t i = 0; i < kWalk; ++i) run->insert(i);
    run->call(BuiltinId::IsamCommittrans);
  }
  return *run;
}

SqliteRun& sqlite_walk_table() {
  static std::unique_ptr<SqliteRun> run;
  if (!run) {
    run = std::make_unique<SqliteRun>(bench_dir() / "sqlite_walk.db", true);
    run->exec("BEGIN");
    for (std::int64_t i = 0; i < kWalk; ++i) run->insert(i);
    run->exec("COMMIT");
  }
  return *run;
}

void isam_walk(benchmark::State& state) {
  IsamRun& run = isam_walk_table();
  std::int64_t seen = 0;
  for (auto _ : state) {
    run.call(BuiltinId::IsamSetindex, {Value::i4(1), Value::str("ByName")});
    seen = 0;
    while (!run.ctx.isam.files.at(1).at_end) {
      ++seen;
      run.call(BuiltinId::IsamMoveNext, {Value::i4(1)});
    }
  }
  if (seen != kWalk) state.SkipWithError("the walk did not meet every row");
  rate(state, kWalk);
}

void sqlite_walk(benchmark::State& state) {
  SqliteRun& run = sqlite_walk_table();
  sqlite3_stmt* walk = nullptr;
  if (sqlite3_prepare_v2(run.db, "SELECT rid FROM rows INDEXED BY by_name ORDER BY name", -1, &walk, nullptr) !=
      SQLITE_OK)
    std::abort();
  std::int64_t seen = 0;
  for (auto _ : state) {
    seen = 0;
    while (sqlite3_step(walk) == SQLITE_ROW) ++seen;
    sqlite3_reset(walk);
  }
  sqlite3_finalize(walk);
  if (seen != kWalk) state.SkipWithError("the walk did not meet every row");
  rate(state, kWalk);
}

// Python's sqlite3 module stepping the same SELECT over the same file: a python3 process walks
// once to warm up, then times one walk itself, so only the walk is charged to it.
void python_sqlite_walk(benchmark::State& state) {
  SqliteRun& run = sqlite_walk_table();
  (void)run;
  const std::string command =
      "python3 -c 'import sqlite3, sys, time\n"
      "con = sqlite3.connect(sys.argv[1])\n"
      "sql = \"SELECT rid FROM rows INDEXED BY by_name ORDER BY name\"\n"
      "for _ in con.execute(sql): pass\n"
      "n = 0\n"
      "t = time.perf_counter()\n"
      "for (rid,) in con.execute(sql): n += 1\n"
      "print(n, time.perf_counter() - t)' " +
      (bench_dir() / "sqlite_walk.db").string();
  std::int64_t seen = 0;
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    double seconds = 0;
    long long n = 0;
    if (!p || std::fscanf(p, "%lld %lf", &n, &seconds) != 2) {
      if (p) ::pclose(p);
      state.SkipWithError("python3 with sqlite3 did not run");
      return;
    }
    ::pclose(p);
    seen = n;
    state.SetIterationTime(seconds);
  }
  if (seen != kWalk) state.SkipWithError("the walk did not meet every row");
  rate(state, kWalk);
}

}  // namespace

int main(int argc, char** argv) {
  const char* r = std::getenv("KQ_BENCH_ROUNDS");
  const int rounds = r ? std::max(1, std::atoi(r)) : 3;
  for (int round = 0; round < rounds; ++round) {
    const std::string at = "/round:" + std::to_string(round);
    const auto add = [&](const std::string& name, auto fn) {
      benchmark::RegisterBenchmark((name + at).c_str(), fn)->Iterations(1)->UseRealTime()->Unit(
          benchmark::kMillisecond);
    };
    add("BatchInsert/isam", isam_batch);
    add("BatchInsert/sqlite", sqlite_batch);
    add("DurableSingleInsert/isam", isam_single);
    add("DurableSingleInsert/sqlite_wal_full", [](benchmark::State& s) { sqlite_single(s, true); });
    add("DurableSingleInsert/sqlite_rollback_full", [](benchmark::State& s) { sqlite_single(s, false); });
    add("IndexWalk/isam", isam_walk);
    add("IndexWalk/sqlite", sqlite_walk);
    benchmark::RegisterBenchmark(("IndexWalk/python_sqlite3" + at).c_str(), python_sqlite_walk)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
