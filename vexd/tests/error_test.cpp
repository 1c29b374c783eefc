/*
 * Builds storage and table errors through their factory functions and compares the text from
 * to_string() with the exact words a user would see. Changing a message therefore means changing
 * it here too. The poisoned-lock error is matched in part, because its text carries the place in
 * the source where the macro was used.
 */
#include "vexd/error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace vexd {
namespace {

TEST(StorageError, DisplayTexts) {
  EXPECT_EQ(StorageError::corrupted("x").to_string(), "DB corrupted: x");
  // 4000000000 is above 3 GiB (3221225472) and above the signed 32-bit maximum, so a length
  // narrowed to int would print as negative.
  EXPECT_EQ(StorageError::value_too_large(4000000000).to_string(),
            "The value (length=4000000000) being inserted exceeds the maximum of 3GiB");
  EXPECT_EQ(StorageError::io(IoError::with_message(IoError::Kind::UnexpectedEof,
                                                   "failed to fill whole buffer"))
                .to_string(),
            "I/O error: failed to fill whole buffer");
  // An error made from an errno value gains the system's text and the "(os error 2)" suffix; the
  // one above, made from a message, has no number to show.
  EXPECT_EQ(StorageError::io(IoError::from_os(ENOENT)).to_string(),
            "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(StorageError::previous_io().to_string(),
            "Previous I/O error occurred. Please close and re-open the database.");
  EXPECT_EQ(StorageError::database_closed().to_string(), "Database has been closed");
  std::string poisoned = VEXD_LOCK_POISONED().to_string();
  EXPECT_EQ(poisoned.rfind("Poisoned internal lock: ", 0), 0u);
  EXPECT_NE(poisoned.find("error_test.cpp:"), std::string::npos);
}

TEST(TableError, DisplayTexts) {
  EXPECT_EQ(TableError::wrong_table_type("t", "u64", "&[u8]").to_string(),
            "t is of type Table<u64, &[u8]>");
  EXPECT_EQ(TableError::is_multimap_table("t").to_string(), "t is a multimap table");
  EXPECT_EQ(TableError::not_multimap_table("t").to_string(), "t is not a multimap table");
  // The optional width prints as Some(8) or None, so a variable-width type stays distinct from a
  // fixed width.
  EXPECT_EQ(TableError::definition_changed("u64", 8u, 1).to_string(),
            "Current definition of u64 does not match stored definition (width=Some(8), "
            "alignment=1)");
  EXPECT_EQ(TableError::definition_changed("&str", std::nullopt, 1).to_string(),
            "Current definition of &str does not match stored definition (width=None, alignment=1)");
  EXPECT_EQ(TableError::table_missing("t").to_string(), "Table 't' does not exist");
  EXPECT_EQ(TableError::table_already_exists("t").to_string(), "Table 't' already exists");
  EXPECT_EQ(TableError::table_already_opened("t", {"a.cpp", 3, 9}).to_string(),
            "Table 't' already opened at: a.cpp:3:9");
  // A wrapped storage error prints its own text with no table prefix.
  EXPECT_EQ(TableError::storage(StorageError::database_closed()).to_string(),
            "Database has been closed");
}

}  // namespace
}  // namespace vexd
