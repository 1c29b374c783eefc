// The ISAM part of the runtime context: record types, the open transaction, open databases and tables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kq-runtime/value.h"

namespace kqruntime {

// One open ISAM table under a file number.
struct IsamFile {
  std::string database_path;
  std::string table_name;
  std::vector<std::string> columns;
  std::string index_name;
  std::optional<std::uint64_t> current_record;
  std::uint8_t at_end = 0;

  // Releases the table's names; writes nothing and leaves the database open.
  void drop() {}
};

// An open ISAM database, held with its file lock until the run ends.
struct IsamDatabase {
  virtual ~IsamDatabase() = default;
};

// The open ISAM transaction.
struct IsamTransaction {};

inline constexpr std::int64_t kInitialJournalBudget = 65536;

struct IsamState {
  std::vector<RecordType> record_types;
  std::optional<IsamTransaction> transaction;
  std::map<std::string, std::unique_ptr<IsamDatabase>> databases;  // by canonical path
  std::map<std::int32_t, IsamFile> files;                           // by file number
  std::int64_t journal_budget = kInitialJournalBudget;
  std::int64_t journal_used = 0;

  // File numbers are one space with the regular files of the FileTable: OPEN refuses a number
  // held here, FREEFILE passes over it, CLOSE, EOF and LOC ask here first.
  bool holds(std::int32_t number) const { return files.count(number) != 0; }
  // CLOSE of a table: its entry is released; its database stays open for the rest of the run.
  void close_file(std::int32_t number) {
    auto it = files.find(number);
    if (it == files.end()) return;
    it->second.drop();
    files.erase(it);
  }
  void close_all_files() {
    for (auto& [number, file] : files) file.drop();
    files.clear();
  }
};

// A deep copy of the image's record types.
inline std::vector<RecordType> clone_type_table(std::span<const RecordType> types) {
  return {types.begin(), types.end()};
}

}  // namespace kqruntime
