/*
 * Builds the error values of the storage engine and turns them into text. Each factory sets a kind
 * and fills just the fields that kind needs; to_string then switches on the kind and reads the
 * same fields, so a factory and its case must change together. Errors nest: a StorageError can
 * hold an IoError, a TableError can hold a StorageError, and the text of the inner one is reused.
 * into_storage_error goes the other way and flattens a TableError for callers that report only
 * storage errors.
 */
#include "vexd/error.h"

#include <system_error>

#include "vexd/assert.h"

namespace vexd {

// Only the number is kept; the system's text is looked up when the error is printed.
IoError IoError::from_os(int code) { return IoError(Kind::Os, code, {}); }

// The code is 0 and is not printed for these kinds.
IoError IoError::with_message(Kind kind, std::string message) {
  return IoError(kind, 0, std::move(message));
}

std::string IoError::to_string() const {
  // On Linux, code 2 gives "No such file or directory (os error 2)".
  if (kind_ == Kind::Os)
    return str_cat(std::system_category().message(code_), " (os error ", code_, ")");
  return message_;
}

StorageError StorageError::corrupted(std::string message) {
  StorageError e(Kind::Corrupted);
  e.message_ = std::move(message);
  return e;
}

StorageError StorageError::value_too_large(uint64_t length) {
  StorageError e(Kind::ValueTooLarge);
  e.length_ = length;
  return e;
}

StorageError StorageError::io(IoError error) {
  StorageError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

StorageError StorageError::previous_io() { return StorageError(Kind::PreviousIo); }

StorageError StorageError::database_closed() { return StorageError(Kind::DatabaseClosed); }

// The message is the place in the source, as in "cache.cpp:42".
StorageError StorageError::lock_poisoned(const char* file, int line) {
  StorageError e(Kind::LockPoisoned);
  e.message_ = str_cat(file, ":", line);
  return e;
}

std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::Corrupted:
      return "DB corrupted: " + message_;
    case Kind::ValueTooLarge:
      // The length is printed in bytes, the limit in GiB.
      return str_cat("The value (length=", length_, ") being inserted exceeds the maximum of ",
                     MAX_VALUE_LENGTH_GIB, "GiB");
    case Kind::Io:
      // io_ is set by the io factory, so it may be dereferenced for this kind alone.
      return "I/O error: " + io_->to_string();
    case Kind::PreviousIo:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::DatabaseClosed:
      return "Database has been closed";
    case Kind::LockPoisoned:
      return "Poisoned internal lock: " + message_;
  }
  // Every listed kind returns above; this is reached only by a value outside them, such as a new
  // kind without a case.
  VEXD_FAIL("unknown StorageError kind");
}

TableError TableError::wrong_table_type(std::string table, std::string key_type,
                                        std::string value_type) {
  TableError e(Kind::WrongTableType);
  e.a_ = std::move(table);
  e.b_ = std::move(key_type);
  e.c_ = std::move(value_type);
  return e;
}

TableError TableError::is_multimap_table(std::string table) {
  TableError e(Kind::IsMultimapTable);
  e.a_ = std::move(table);
  return e;
}

TableError TableError::not_multimap_table(std::string table) {
  TableError e(Kind::NotMultimapTable);
  e.a_ = std::move(table);
  return e;
}

// Here a_ holds a type name, while the other factories that set it store a table name.
TableError TableError::definition_changed(std::string type_name, std::optional<uint32_t> width,
                                          uint64_t alignment) {
  TableError e(Kind::DefinitionChanged);
  e.a_ = std::move(type_name);
  e.width_ = width;
  e.alignment_ = alignment;
  return e;
}

TableError TableError::table_missing(std::string table) {
  TableError e(Kind::TableMissing);
  e.a_ = std::move(table);
  return e;
}

TableError TableError::table_already_exists(std::string table) {
  TableError e(Kind::TableAlreadyExists);
  e.a_ = std::move(table);
  return e;
}

// Keeps where the table was first opened, so the message can point to the handle still in the way.
TableError TableError::table_already_opened(std::string table, SourceLocationText opened_at) {
  TableError e(Kind::TableAlreadyOpened);
  e.a_ = std::move(table);
  e.location_ = std::move(opened_at);
  return e;
}

TableError TableError::storage(StorageError error) {
  TableError e(Kind::TableStorageError);
  e.storage_ = std::move(error);
  return e;
}

// A wrapped storage error comes back unchanged and the prefix is dropped. Any other kind becomes
// corruption with the prefix in front: "Open" and a missing table t give "Open: Table 't' does not
// exist".
StorageError TableError::into_storage_error(std::string_view prefix) const {
  if (kind_ == Kind::TableStorageError) return *storage_;
  return StorageError::corrupted(str_cat(prefix, ": ", to_string()));
}

std::string TableError::to_string() const {
  switch (kind_) {
    case Kind::WrongTableType:
      return str_cat(a_, " is of type Table<", b_, ", ", c_, ">");
    case Kind::IsMultimapTable:
      return a_ + " is a multimap table";
    case Kind::NotMultimapTable:
      return a_ + " is not a multimap table";
    case Kind::DefinitionChanged: {
      // A fixed width of 8 prints as Some(8), a variable one as None.
      std::string width = width_ ? str_cat("Some(", *width_, ")") : std::string("None");
      return str_cat("Current definition of ", a_, " does not match stored definition (width=",
                     width, ", alignment=", alignment_, ")");
    }
    case Kind::TableMissing:
      return str_cat("Table '", a_, "' does not exist");
    case Kind::TableAlreadyExists:
      return str_cat("Table '", a_, "' already exists");
    case Kind::TableAlreadyOpened:
      return str_cat("Table '", a_, "' already opened at: ", location_.file, ":", location_.line,
                     ":", location_.column);
    // The inner text stands alone; no table name is added.
    case Kind::TableStorageError:
      return storage_->to_string();
  }
  VEXD_FAIL("unknown TableError kind");
}

}  // namespace vexd
