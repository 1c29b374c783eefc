// Test support for the database layer: databases over an in-memory file, the contents of every
// user table as bytes, and a model of tables to compare them with.
#pragma once

#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "vexd/db.h"
#include "vexd/endian.h"
#include "vexd/tests/memory_backend.h"
#include "vexd/tree_store/btree_iters.h"

namespace vexd::testing {

using Bytes = std::vector<uint8_t>;
// The engine's byte order (std::less of vectors trips a false warning of GCC 12 at -O2).
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const { return compare_bytes(a, b) < 0; }
};
using TableContents = std::map<Bytes, Bytes, BytesLess>;
using Contents = std::map<std::string, TableContents>;

inline Bytes key64(uint64_t v) {
  Bytes out(8);
  store_u64(out.data(), v);
  return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct DbFile {
  std::shared_ptr<MemFile> file = std::make_shared<MemFile>();
  std::vector<double> progress;  // what the repair callback saw
  uint64_t page_size = 4096;
  uint64_t cache_size = 64 << 20;
  std::optional<double> abort_at;  // the callback asks to stop at this progress

  DatabaseOptions options() {
    DatabaseOptions o;
    o.page_size = page_size;
    o.cache_size = cache_size;
    o.repair_callback = [this](RepairProgress& p) {
      progress.push_back(p.progress);
      if (abort_at && *abort_at == p.progress) p.abort = true;
    };
    return o;
  }
  Result<std::unique_ptr<Database>, OpenError> open() {
    progress.clear();
    return Database::open(std::make_unique<MemoryBackend>(file), options());
  }
  std::unique_ptr<Database> open_ok() {
    auto db = open();
    KQ_CHECK(db.ok(), db.error().storage_error() ? db.error().storage_error()->to_string() : std::string("open failed"));
    return std::move(db).value();
  }
  // A second file holding what the OS sees of this one now (a process that died here).
  DbFile snapshot() const {
    DbFile copy = *this;
    copy.file = std::make_shared<MemFile>();
    copy.file->data = file->data;
    return copy;
  }
};

// Every user table by name, read through a write transaction that is aborted afterwards.
// Tables are read by the kind their name says: "satz/..." records, "idx/..." indexes, else
// the metadata table.
inline Result<Contents> read_contents(Database& db) {
  KQ_TRY_ASSIGN(std::unique_ptr<WriteTransaction> txn, db.begin_write());
  Contents out;
  auto reader = txn->user_table_tree().reader();
  if (!reader.ok()) return std::move(reader).error();
  KQ_TRY_ASSIGN(std::vector<std::string> names,
                list_tables(TableTreeView{reader.value().root(), db.page_manager()}, TableKind::Normal));
  auto read = [&](auto& table) -> Status {
    TableContents& t = out[table.name()];
    KQ_TRY_ASSIGN(auto range, table.range(RangeBound::unbounded(), RangeBound::unbounded()));
    for (;;) {
      KQ_TRY_ASSIGN(std::optional<CursorEntry> e, range.next(CursorSide::Front));
      if (!e) return {};
      t.emplace(Bytes(e->key().begin(), e->key().end()), Bytes(e->value().begin(), e->value().end()));
    }
  };
  for (const std::string& name : names) {
    Status s;
    if (name.rfind("satz/", 0) == 0) {
      auto table = txn->open_table_record(name);
      if (!table.ok()) return table.error().into_storage_error_unexpected();
      s = read(table.value());
    } else if (name.rfind("idx/", 0) == 0) {
      auto table = txn->open_table_index(name);
      if (!table.ok()) return table.error().into_storage_error_unexpected();
      s = read(table.value());
    } else {
      auto table = txn->open_table_meta();
      if (!table.ok()) return table.error().into_storage_error_unexpected();
      s = read(table.value());
    }
    KQ_TRY(s);
  }
  KQ_TRY(txn->abort());
  return out;
}

// The free pages of every region, by order, as the allocators hold them.
inline std::vector<std::vector<uint32_t>> free_blocks(PageManager& pm) {
  std::vector<std::vector<uint32_t>> out;
  for (const auto& record : pm.allocator_state_records().regions) {
    BuddyAllocator a = BuddyAllocator::from_bytes(record).value();
    std::vector<uint32_t> region;
    for (uint8_t order = 0; order <= a.max_order(); ++order)
      for (uint32_t i = 0; (uint64_t{i} + 1) << order <= a.len(); ++i)
        if (a.is_free_block(i, order)) region.push_back(uint32_t{order} << 24 | i);
    out.push_back(std::move(region));
  }
  return out;
}

}  // namespace vexd::testing

namespace vexd::testing {

// A scripted workload of numbered write transactions over record tables "satz/0".."satz/3",
// an index table and "kq_meta", whose "n" entry names the last transaction committed. Each
// transaction's changes are a function of its number and the contents before it, so a model
// replays them exactly.
struct WorkloadStep {
  enum class Kind { Put, Remove, DropTable, PutIndex, RemoveIndex } kind;
  std::string table;
  Bytes key;
  Bytes value;
};

inline std::vector<WorkloadStep> workload_steps(uint64_t n, const Contents& model) {
  std::mt19937_64 rng(n * 0x9E3779B97F4A7C15ull + 1);
  std::vector<WorkloadStep> steps;
  using K = WorkloadStep::Kind;
  if (rng() % 16 == 0) {
    std::string table = "satz/" + std::to_string(rng() % 4);
    if (model.contains(table)) steps.push_back({K::DropTable, table, {}, {}});
  }
  const int count = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < count; ++i) {
    std::string table = "satz/" + std::to_string(rng() % 4);
    const uint64_t r = rng();
    auto it = model.find(table);
    if (r % 4 == 0 && it != model.end() && !it->second.empty()) {
      auto victim = it->second.begin();
      std::advance(victim, static_cast<long>((r >> 8) % it->second.size()));
      steps.push_back({K::Remove, table, victim->first, {}});
    } else if (r % 9 == 0) {
      steps.push_back({K::PutIndex, "idx/0/a", key64(r % 300), key64(n)});
    } else if (r % 13 == 0) {
      steps.push_back({K::RemoveIndex, "idx/0/a", key64(r % 300), {}});
    } else {
      const size_t size = (r >> 16) % 10 == 0 ? 4000 + (r >> 20) % 9000 : (r >> 24) % 300;
      steps.push_back({K::Put, table, key64((r >> 32) % 500), Bytes(size, static_cast<uint8_t>(n + i))});
    }
  }
  return steps;
}

inline void apply_to_model(uint64_t n, Contents& model) {
  for (const WorkloadStep& s : workload_steps(n, model)) {
    switch (s.kind) {
      case WorkloadStep::Kind::Put:
      case WorkloadStep::Kind::PutIndex:
        model[s.table][s.key] = s.value;
        break;
      case WorkloadStep::Kind::Remove:
      case WorkloadStep::Kind::RemoveIndex:
        if (auto it = model.find(s.table); it != model.end()) it->second.erase(s.key);
        break;
      case WorkloadStep::Kind::DropTable:
        model.erase(s.table);
        break;
    }
  }
  model["kq_meta"][bytes_of("n")] = key64(n);
}

// Runs transaction n against the database, given the contents before it.
inline Status run_workload_step(Database& db, uint64_t n, const Contents& before) {
  KQ_TRY_ASSIGN(std::unique_ptr<WriteTransaction> txn, db.begin_write());
  auto fail = [](const TableError& e) { return e.into_storage_error_unexpected(); };
  for (const WorkloadStep& s : workload_steps(n, before)) {
    switch (s.kind) {
      case WorkloadStep::Kind::Put:
      case WorkloadStep::Kind::Remove: {
        auto t = txn->open_table_record(s.table);
        if (!t.ok()) return fail(t.error());
        if (s.kind == WorkloadStep::Kind::Put) {
          KQ_TRY(t.value().insert(s.key, s.value));
        } else {
          KQ_TRY(t.value().remove(s.key));
        }
        break;
      }
      case WorkloadStep::Kind::PutIndex:
      case WorkloadStep::Kind::RemoveIndex: {
        auto t = txn->open_table_index(s.table);
        if (!t.ok()) return fail(t.error());
        if (s.kind == WorkloadStep::Kind::PutIndex) {
          KQ_TRY(t.value().insert(s.key, s.value));
        } else {
          KQ_TRY(t.value().remove(s.key));
        }
        break;
      }
      case WorkloadStep::Kind::DropTable: {
        auto d = txn->delete_table(s.table);
        if (!d.ok()) return fail(d.error());
        break;
      }
    }
  }
  {
    auto meta = txn->open_table_meta();
    if (!meta.ok()) return fail(meta.error());
    KQ_TRY(meta.value().insert(bytes_of("n"), key64(n)));
  }
  return txn->commit();
}

// The number of the last transaction the contents hold (0: none, or a value of another size,
// which a damaged file can give).
inline uint64_t committed_step(const Contents& contents) {
  auto meta = contents.find("kq_meta");
  if (meta == contents.end()) return 0;
  auto n = meta->second.find(bytes_of("n"));
  return n == meta->second.end() || n->second.size() != 8 ? 0 : load_u64(n->second.data());
}

// Empty tables are not kept apart from missing ones by the model.
inline Contents without_empty_tables(Contents c) {
  std::erase_if(c, [](const auto& entry) { return entry.second.empty(); });
  return c;
}

}  // namespace vexd::testing
