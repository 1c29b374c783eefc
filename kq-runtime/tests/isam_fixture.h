// ISAM statements called as built-ins in a scratch directory, with a few record types, and direct
// access to a database file through the engine for setting up and inspecting stored state.
#pragma once

#include <functional>
#include <map>

#include "kq-runtime/isam_store.h"
#include "kq-runtime/tests/file_fixture.h"
#include "vexd/tree_store/page_store/cached_file.h"

namespace kqruntime::testing {

using B = BuiltinId;

inline Value I(std::int32_t v) { return Value::i4(v); }
inline Value S(std::string_view s) { return Value::str(s); }

inline Value record_of(std::vector<Value> fields) { return Value::record(RecordHandle::make(RecordBody{std::move(fields)})); }

// Runs fn in a write transaction of the file (committed when fn returns true). The file must not
// be open in a run.
inline void with_database(const std::string& path, const std::function<bool(vexd::WriteTransaction&)>& fn) {
  auto backend = vexd::FileBackend::open(path);
  ASSERT_TRUE(backend.ok());
  auto db = vexd::Database::open(std::move(*backend));
  ASSERT_TRUE(db.ok());
  auto txn = (*db)->begin_write();
  ASSERT_TRUE(txn.ok());
  if (fn(**txn)) {
    ASSERT_TRUE((*txn)->commit().ok());
  } else {
    ASSERT_TRUE((*txn)->abort().ok());
  }
}

inline std::map<std::string, Bytes> meta_of(const std::string& path) {
  std::map<std::string, Bytes> out;
  with_database(path, [&](vexd::WriteTransaction& txn) {
    auto t = txn.open_table_meta();
    EXPECT_TRUE(t.ok());
    auto range = t->range(vexd::RangeBound::unbounded(), vexd::RangeBound::unbounded());
    EXPECT_TRUE(range.ok());
    while (auto e = range->next(vexd::CursorSide::Front)) {
      if (!*e) break;
      const auto k = (*e)->key(), v = (*e)->value();
      out[std::string(k.begin(), k.end())] = Bytes(v.begin(), v.end());
    }
    return false;
  });
  return out;
}

inline std::string text_of_bytes(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A database file whose every call fails with EIO once `failing` is set: a disk that went away.
struct FaultSwitch {
  bool failing = false;
};

class FaultyBackend final : public vexd::StorageBackend {
 public:
  FaultyBackend(std::unique_ptr<vexd::StorageBackend> file, std::shared_ptr<FaultSwitch> fault)
      : file_(std::move(file)), fault_(std::move(fault)) {}
  std::string debug_string() const override { return file_->debug_string(); }
  vexd::Result<std::uint64_t, vexd::IoError> len() override {
    if (fault_->failing) return vexd::IoError::from_os(5);
    return file_->len();
  }
  vexd::Result<void, vexd::IoError> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (fault_->failing) return vexd::IoError::from_os(5);
    return file_->read(offset, out);
  }
  vexd::Result<void, vexd::IoError> set_len(std::uint64_t len) override {
    if (fault_->failing) return vexd::IoError::from_os(5);
    return file_->set_len(len);
  }
  vexd::Result<void, vexd::IoError> sync_data() override {
    if (fault_->failing) return vexd::IoError::from_os(5);
    return file_->sync_data();
  }
  vexd::Result<void, vexd::IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    if (fault_->failing) return vexd::IoError::from_os(5);
    return file_->write(offset, data);
  }
  vexd::Result<void, vexd::IoError> close() override { return file_->close(); }

 private:
  std::unique_ptr<vexd::StorageBackend> file_;
  std::shared_ptr<FaultSwitch> fault_;
};

class IsamTest : public InScratchDirectory {
 protected:
  IsamTest() { reset_run(); }

  // A fresh run: the old one's databases close and an open transaction goes uncommitted.
  void reset_run() {
    ctx = RuntimeContext{};
    ctx.isam.record_types = {
        // 0: Id Lng, Name fixed 4, Amount Dbl
        {"Row", {{ValueType::Lng, 0}, {ValueType::FixedStr, 4}, {ValueType::Dbl, 0}}},
        // 1: a field without fixed size
        {"Loose", {{ValueType::Int, 0}, {ValueType::Str, 0}}},
        // 2: Int, Sng, Cur
        {"Num", {{ValueType::Int, 0}, {ValueType::Sng, 0}, {ValueType::Cur, 0}}},
        // 3: a nested record of type 2 and an Int
        {"Nest", {{ValueType::Udt, 2}, {ValueType::Int, 0}}},
    };
  }

  std::uint16_t open_table(std::int32_t n, std::string_view table = "t", std::string_view fields = "Id,Name,Amount",
                           std::int32_t type = 0, std::string_view db = "d.vx") {
    return error_of(B::IsamOpen, {S(db), I(n), S(table), S(fields), I(type)});
  }
  static Value row(std::int32_t id, std::string_view name, double amount) {
    return record_of({Value::i4(id), Value::str(name), Value::r8(amount)});
  }
  std::uint16_t insert(std::int32_t n, std::int32_t id, std::string_view name = "x", double amount = 0) {
    return error_of(B::IsamInsert, {I(n), row(id, name, amount)});
  }
  // The Id of the current record, or -1 when RETRIEVE fails.
  std::int32_t current_id(std::int32_t n) {
    Value target = row(0, "", 0);
    if (error_of(B::IsamRetrieve, {I(n), target}) != 0) return -1;
    return target.as_record().read()->fields[0].as_i4();
  }
  // EOF and BOF of the file as "EOF BOF" with 1 for set.
  std::string flags(std::int32_t n) {
    const IsamFile& f = ctx.isam.files.at(n);
    return std::to_string(f.at_end) + std::to_string(f.at_start);
  }
  // The Ids met by MOVENEXT from MOVEFIRST in the current order (at most 1000: an index whose
  // order is broken can lead round in a circle).
  std::vector<std::int32_t> walk(std::int32_t n, bool backwards = false) {
    std::vector<std::int32_t> ids;
    EXPECT_EQ(error_of(backwards ? B::IsamMoveLast : B::IsamMoveFirst, {I(n)}), 0);
    while (ctx.isam.files.at(n).current_record && ids.size() < 1000) {
      ids.push_back(current_id(n));
      EXPECT_EQ(error_of(backwards ? B::IsamMovePrevious : B::IsamMoveNext, {I(n)}), 0);
    }
    return ids;
  }
  std::int64_t lof(std::int32_t n) { return number_of(B::Lof, {I(n)}); }
  std::string db_path() { return (fs::current_path() / "d.vx").string(); }
};

}  // namespace kqruntime::testing
