// Database files of the run (one per canonical path, opened once, held with the backend's
// exclusive whole-file lock until the run ends) and the write transaction each statement runs in.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kq-runtime/fileio.h"
#include "kq-runtime/isam_store.h"
#include "vexd/endian.h"
#include "vexd/tree_store/page_store/cached_file.h"

namespace kqruntime {
namespace {

std::optional<std::string> real_path(const std::string& name, int* error) {
  char* resolved = ::realpath(name.c_str(), nullptr);
  if (!resolved) {
    *error = errno;
    return std::nullopt;
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The version check of a database that is opened for the first time in this run. A file whose
// creation was cut short before its metadata was committed holds no table at all: it is set up
// as a new one.
IsamStatus check_version(vexd::WriteTransaction& txn, bool existed) {
  const bool blank = txn.user_table_tree().tree().len() == 0;
  KQ_TRY_ASSIGN(auto version, isam_meta_get(txn, "version"));
  if (version) {
    if (version->size() != 4 || vexd::load_u32(version->data()) >= 2) return isam_inconsistent();
    return {};
  }
  if (existed && !blank) return isam_inconsistent();
  const std::uint8_t one[4] = {1, 0, 0, 0};
  return isam_meta_put(txn, "version", one);
}

}  // namespace

IsamResult<std::string> isam_canonical_database_path(std::string_view name) {
  const std::string text(name);
  int error = 0;
  if (text.empty()) return isam_inconsistent();
  // The system would take the name only up to a NUL.
  if (holds_nul(text)) return isam_fail(err::IsamInvalidName);
  if (auto path = real_path(text, &error)) return *path;
  if (error != ENOENT) return isam_inconsistent();
  std::string absolute = text;
  if (absolute[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return isam_inconsistent();
    absolute = std::string(cwd) + "/" + text;
    std::free(cwd);
  }
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  const std::size_t slash = absolute.rfind('/');
  const std::string file = absolute.substr(slash + 1);
  if (file.empty() || file == "." || file == "..") return isam_inconsistent();
  const std::string parent = slash == 0 ? "/" : absolute.substr(0, slash);
  auto canonical_parent = real_path(parent, &error);
  if (!canonical_parent) return isam_inconsistent();
  if (canonical_parent->back() != '/') canonical_parent->push_back('/');
  return *canonical_parent + file;
}

IsamResult<std::string> isam_open_database(IsamState& state, const std::string& path) {
  if (state.databases.count(path)) return path;
  struct stat info;
  const bool existed = ::stat(path.c_str(), &info) == 0;
  auto backend = vexd::FileBackend::open(path);
  if (!backend) return isam_inconsistent();
  vexd::DatabaseOptions options;
  options.page_size = 4096;
  options.cache_size = 1073741824;
  options.repair_callback = [](vexd::RepairProgress&) {};
  std::unique_ptr<vexd::StorageBackend> file = std::move(*backend);
  if (state.wrap_backend) file = state.wrap_backend(path, std::move(file));
  auto db = vexd::Database::open(std::move(file), options);
  if (!db) return isam_inconsistent();
  int error = 0;
  auto key = real_path(path, &error);
  if (!key) return isam_inconsistent();
  {
    auto txn = (*db)->begin_write();
    if (!txn) return isam_inconsistent();
    if (auto checked = check_version(**txn, existed); !checked) {
      (void)(*txn)->abort();
      return checked.error();
    }
    if (!(*txn)->commit()) return isam_inconsistent();
  }
  if (state.databases.count(*key)) return isam_inconsistent();
  state.databases.emplace(*key, std::move(*db));
  return *key;
}

namespace {

// The database's entry in the open transaction, its write transaction begun on first use.
IsamResult<DatabaseWrite*> transaction_entry(IsamState& state, const std::string& path) {
  KQ_CHECK(state.transaction.has_value(), "ISAM-Transaktion erwartet");
  TransactionState& t = *state.transaction;
  if (t.last_write && t.last_write->first == path) return &t.last_write->second;
  auto& map = t.write_transactions;
  auto it = map.find(path);
  if (it == map.end()) {
    auto db = state.databases.find(path);
    if (db == state.databases.end()) return isam_inconsistent();
    isam_forget_walks(state);
    auto txn = db->second->begin_write();
    if (!txn) return isam_inconsistent();
    it = map.emplace(path, DatabaseWrite(std::move(*txn))).first;
  }
  t.last_write = &*it;
  return &it->second;
}

// Where a statement inside the transaction starts: the journal's length and the store writes.
struct StatementStart {
  std::size_t journal;
  std::uint64_t writes;
};

StatementStart statement_start(const IsamState& state) {
  return {state.transaction->journal.size(), isam_store_writes()};
}

// Adds the sizes of the journal's entries the statement appended to journal_used. A statement
// that failed after it tried a store change may have left half of it behind, without a journal
// entry: the database is doomed. One that failed before has changed nothing.
void account(IsamState& state, const std::string& path, const StatementStart& start, const IsamStatus& r) {
  const std::size_t before = start.journal;
  const Journal& journal = state.transaction->journal;
  for (std::size_t i = before; i < journal.size(); ++i) {
    const std::uint64_t size = journal[i].size();
    std::int64_t sum = 0;
    if (size > static_cast<std::uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(state.journal_used, static_cast<std::int64_t>(size), &sum))
      sum = INT64_MAX;
    state.journal_used = sum;
  }
  if (!r && isam_store_writes() != start.writes) state.transaction->doomed.insert(path);
}

}  // namespace

IsamResult<vexd::WriteTransaction*> isam_transaction_write(IsamState& state, const std::string& path) {
  KQ_TRY_ASSIGN(DatabaseWrite * w, transaction_entry(state, path));
  // Whatever the caller does with the write transaction, no store table of a record change is
  // open in it, and nothing those tables remember can go stale. A record counter that cannot be
  // written leaves ids given that the store does not know of: the database is doomed.
  if (auto closed = w->close_tables(); !closed) {
    state.transaction->doomed.insert(path);
    return kqbase::Err(closed.error());
  }
  return w->txn.get();
}

IsamStatus isam_write_scope(IsamState& state, const std::string& path, const WriteBody& body) {
  ++state.changes;
  if (!state.transaction) {
    auto db = state.databases.find(path);
    if (db == state.databases.end()) return isam_inconsistent();
    isam_forget_walks(state);
    auto txn = db->second->begin_write();
    if (!txn) return isam_inconsistent();
    Journal scratch;
    if (auto r = body(**txn, scratch); !r) {
      (void)(*txn)->abort();
      return r;
    }
    if (!(*txn)->commit()) return isam_inconsistent();
    return {};
  }
  KQ_TRY_ASSIGN(vexd::WriteTransaction * txn, isam_transaction_write(state, path));
  const StatementStart start = statement_start(state);
  IsamStatus r = body(*txn, state.transaction->journal);
  account(state, path, start, r);
  return r;
}

IsamStatus isam_record_scope(IsamState& state, const std::string& path, const RecordChangeBody& body) {
  ++state.changes;
  if (!state.transaction) {
    auto db = state.databases.find(path);
    if (db == state.databases.end()) return isam_inconsistent();
    isam_forget_walks(state);
    auto txn = db->second->begin_write();
    if (!txn) return isam_inconsistent();
    Journal scratch;
    IsamStatus r;
    {
      StoreTables tables(**txn);
      r = body(tables, scratch);
      if (r) r = tables.flush();
    }
    if (!r) {
      (void)(*txn)->abort();
      return r;
    }
    if (!(*txn)->commit()) return isam_inconsistent();
    return {};
  }
  KQ_TRY_ASSIGN(DatabaseWrite * w, transaction_entry(state, path));
  if (!w->tables) w->tables = std::make_unique<StoreTables>(*w->txn);
  const StatementStart start = statement_start(state);
  IsamStatus r = body(*w->tables, state.transaction->journal);
  // After a failure the next statement opens and reads everything afresh; a record counter the
  // statement advanced stays advanced.
  if (!r) (void)w->close_tables();
  account(state, path, start, r);
  return r;
}

IsamStatus isam_read_scope(IsamState& state, const std::string& path, const ReadBody& body) {
  if (!state.transaction) {
    auto db = state.databases.find(path);
    if (db == state.databases.end()) return isam_inconsistent();
    isam_forget_walks(state);
    auto txn = db->second->begin_write();
    if (!txn) return isam_inconsistent();
    IsamStatus r = body(**txn);
    (void)(*txn)->abort();
    return r;
  }
  KQ_TRY_ASSIGN(vexd::WriteTransaction * txn, isam_transaction_write(state, path));
  return body(*txn);
}

IsamResult<vexd::ReadTransaction> isam_begin_read(IsamState& state, const std::string& path) {
  auto db = state.databases.find(path);
  if (db == state.databases.end()) return isam_inconsistent();
  auto txn = db->second->begin_read();
  if (!txn) return isam_inconsistent();
  return std::move(*txn);
}

IsamResult<vexd::ReadTransaction> isam_begin_read(IsamState& state, IsamFile& file) {
  if (!file.database) {
    auto db = state.databases.find(file.database_path);
    if (db == state.databases.end()) return isam_inconsistent();
    file.database = db->second.get();
  }
  auto txn = file.database->begin_read();
  if (!txn) return isam_inconsistent();
  return std::move(*txn);
}

void isam_forget_walks(IsamState& state) {
  for (auto& [number, file] : state.files) file.walk.reset();
}

std::uint64_t isam_budget_left(const IsamState& state) {
  if (state.journal_budget <= 0) return 0;
  const __int128 left = static_cast<__int128>(state.journal_budget) - state.journal_used;
  return left <= 0 ? 0 : static_cast<std::uint64_t>(left);
}

bool isam_over_budget(const IsamState& state, std::uint64_t add) {
  return static_cast<__int128>(state.journal_used) + add > state.journal_budget;
}

IsamResult<std::uint64_t> isam_record_count_of_file(IsamState& state, std::int32_t number) {
  const IsamFile& file = state.files.at(number);
  const std::string path = file.database_path, table = file.table_name;
  std::uint64_t count = 0;
  KQ_TRY(isam_snapshot_scope(state, path, [&](auto& txn) -> IsamStatus {
    KQ_TRY_ASSIGN(count, isam_record_count(txn, table));
    return {};
  }));
  return count;
}

}  // namespace kqruntime
