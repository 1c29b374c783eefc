#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "vexd/tree_store/page_store/cached_file.h"
#include "vexd/tree_store/page_store/page_manager.h"

namespace vexd {
namespace {

class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vexd_backend_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/db.vexd";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::unique_ptr<FileBackend> open() {
    auto r = FileBackend::open(path_);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : nullptr;
  }
  std::string dir_, path_;
};

TEST_F(FileBackendTest, ReadWriteLengthAndShortRead) {
  auto b = open();
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(b->len().value(), 0u);
  std::vector<uint8_t> data(10000, 7);
  ASSERT_TRUE(b->write(0, data).ok());
  EXPECT_EQ(b->len().value(), 10000u);
  std::vector<uint8_t> out(4096);
  ASSERT_TRUE(b->read(100, out).ok());
  EXPECT_EQ(out[0], 7);
  auto short_read = b->read(10000 - 100, out);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().kind(), IoError::Kind::UnexpectedEof);
  EXPECT_EQ(StorageError::io(short_read.error()).to_string(), "I/O error: failed to fill whole buffer");
  EXPECT_TRUE(b->read(20000, std::span<uint8_t>()).ok());
  ASSERT_TRUE(b->set_len(3000).ok());
  EXPECT_EQ(b->len().value(), 3000u);
  ASSERT_TRUE(b->set_len(8192).ok());
  ASSERT_TRUE(b->read(4096, out).ok());
  EXPECT_EQ(out[0], 0);  // extended with zeros
  ASSERT_TRUE(b->sync_data().ok());
  EXPECT_TRUE(b->lock_supported());
  EXPECT_EQ(b->debug_string().rfind("FileBackend { lock_supported: true, file: File { fd: ", 0), 0u);
}

TEST_F(FileBackendTest, ExclusiveLock) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = FileBackend::open(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), OpenError::Kind::FileLocked);
  ASSERT_TRUE(first->close().ok());  // releases the lock; the file stays open
  auto third = FileBackend::open(path_);
  ASSERT_TRUE(third.ok());
}

TEST_F(FileBackendTest, MissingDirectoryIsAnIoError) {
  auto r = FileBackend::open(dir_ + "/missing/db.vexd");
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), OpenError::Kind::Storage);
  EXPECT_EQ(r.error().storage_error()->to_string(),
            "I/O error: No such file or directory (os error 2)");
}

TEST_F(FileBackendTest, DatabaseFileRoundTrip) {
  const BtreeHeader root{PageNumber(0, 3, 0), 1234, 1};
  {
    auto backend = open();
    ASSERT_TRUE(backend);
    auto opened = PageManager::open(std::move(backend), {});
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(opened.value().created);
    auto pm = opened.value().manager;
    pm->rebuild_allocators();
    ASSERT_TRUE(pm->mark_in_use().ok());
    // Held by this database: a second opener is refused.
    auto second = FileBackend::open(path_);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), OpenError::Kind::FileLocked);
    ASSERT_TRUE(pm->allocate_pages(4096, false).ok());
    ASSERT_TRUE(pm->commit(root, std::nullopt, TransactionId{1}, true, ShrinkPolicy::Never).ok());
    ASSERT_TRUE(pm->close().ok());
  }
  auto opened = PageManager::open(open(), {});
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(opened.value().repaired);  // closed cleanly
  EXPECT_EQ(opened.value().manager->get_data_root(), root);
  EXPECT_FALSE(opened.value().manager->header().recovery_required);
}

}  // namespace
}  // namespace vexd
