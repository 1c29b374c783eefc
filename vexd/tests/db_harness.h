// Test support for the database layer: databases over an in-memory file, the contents of every
// user table as bytes, and a model of tables to compare them with.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexd/db.h"
#include "vexd/endian.h"
#include "vexd/tests/memory_backend.h"
#include "vexd/tree_store/btree_iters.h"

namespace vexd::testing {

using Bytes = std::vector<uint8_t>;
using TableContents = std::map<Bytes, Bytes>;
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
