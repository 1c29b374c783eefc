// The storage engine's error values and their display texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexd {

// An I/O error of the platform: an operating-system error code, or a kind with a fixed message.
class IoError {
 public:
  enum class Kind { Os, UnexpectedEof, InvalidData, WriteZero, Other };

  static IoError from_os(int code);
  static IoError with_message(Kind kind, std::string message);

  Kind kind() const { return kind_; }
  int os_code() const { return code_; }  // 0 unless kind() is Os
  // "{} (os error {})" for an operating-system error, else the fixed message.
  std::string to_string() const;

 private:
  IoError(Kind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int code_;
  std::string message_;
};

class StorageError {
 public:
  enum class Kind { Corrupted, ValueTooLarge, Io, PreviousIo, DatabaseClosed, LockPoisoned };

  static StorageError corrupted(std::string message);
  static StorageError value_too_large(uint64_t length);
  static StorageError io(IoError error);
  static StorageError previous_io();
  static StorageError database_closed();
  // The place of the poisoned lock; VEXD_LOCK_POISONED() fills it in.
  static StorageError lock_poisoned(const char* file, int line);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }   // Corrupted
  uint64_t length() const { return length_; }                // ValueTooLarge
  const std::optional<IoError>& io_error() const { return io_; }  // Io
  std::string to_string() const;

 private:
  explicit StorageError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string message_;  // Corrupted text, or the LockPoisoned location
  uint64_t length_ = 0;
  std::optional<IoError> io_;
};

// Maximum length of a stored value, in GiB.
inline constexpr uint64_t MAX_VALUE_LENGTH_GIB = 3;

struct SourceLocationText {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
};

class TableError {
 public:
  enum class Kind {
    WrongTableType,
    IsMultimapTable,
    NotMultimapTable,
    DefinitionChanged,
    TableMissing,
    TableAlreadyExists,
    TableAlreadyOpened,
    TableStorageError,
  };

  static TableError wrong_table_type(std::string table, std::string key_type, std::string value_type);
  static TableError is_multimap_table(std::string table);
  static TableError not_multimap_table(std::string table);
  static TableError definition_changed(std::string type_name, std::optional<uint32_t> width,
                                       uint64_t alignment);
  static TableError table_missing(std::string table);
  static TableError table_already_exists(std::string table);
  static TableError table_already_opened(std::string table, SourceLocationText opened_at);
  static TableError storage(StorageError error);

  Kind kind() const { return kind_; }
  const std::optional<StorageError>& storage_error() const { return storage_; }
  std::string to_string() const;

  // A wrapped storage error as it is; any other variant Corrupted "{prefix}: {text}".
  StorageError into_storage_error(std::string_view prefix) const;
  // The walks over the table trees at open and repair.
  StorageError into_storage_error_corruption() const { return into_storage_error("Internal corruption"); }
  // Commit, and the allocator-state lookup at open.
  StorageError into_storage_error_unexpected() const { return into_storage_error("Unexpected TableError"); }
  // The freed-page and savepoint system tables.
  StorageError into_storage_error_system_table() const {
    return into_storage_error("Internal error. System table is corrupted");
  }

 private:
  explicit TableError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string a_, b_, c_;
  std::optional<uint32_t> width_;
  uint64_t alignment_ = 0;
  SourceLocationText location_;
  std::optional<StorageError> storage_;
};

// The failure of opening a database. The page store itself produces Storage, FileLocked (the
// POSIX opener) and OldFormat (a commit slot of format version 1 or 2).
class OpenError {
 public:
  enum class Kind { Storage, FileLocked, RepairCancelled, OldFormat };

  OpenError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}
  static OpenError file_locked() { return OpenError(Kind::FileLocked); }
  static OpenError repair_cancelled() { return OpenError(Kind::RepairCancelled); }
  static OpenError old_format(uint8_t version) {
    OpenError e(Kind::OldFormat);
    e.version_ = version;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::optional<StorageError>& storage_error() const { return storage_; }
  uint8_t version() const { return version_; }  // OldFormat

 private:
  explicit OpenError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<StorageError> storage_;
  uint8_t version_ = 0;
};

}  // namespace vexd

#define VEXD_LOCK_POISONED() ::vexd::StorageError::lock_poisoned(__FILE__, __LINE__)
