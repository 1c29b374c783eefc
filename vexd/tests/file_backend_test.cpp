#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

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

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the file system keeps [from, to) as a hole (it reports holes by SEEK_HOLE).
bool is_hole(const std::string& path, uint64_t from, uint64_t to) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
  const int err = errno;
  ::close(fd);
  return data < 0 ? err == ENXIO : static_cast<uint64_t>(data) >= to;
}

// Whether no byte of [from, to) is a hole.
bool is_allocated(const std::string& path, uint64_t from, uint64_t to) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t hole = ::lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
  ::close(fd);
  return hole >= 0 && static_cast<uint64_t>(hole) >= to;
}

// Space the file gains gets zeros at the next sync around the writes into it, a step-aligned
// window at a time, so later writes there overwrite allocated blocks; what the file reads
// and its length stay what plain writes give.
TEST_F(FileBackendTest, AWriteIntoGrownSpaceAllocatesItsWindow) {
  constexpr uint64_t step = FileBackend::ZERO_STEP, page = 4096;
  auto b = open();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->set_len(4 * step + 2 * page).ok());
  ASSERT_TRUE(b->sync_data().ok());
  if (!is_hole(path_, 0, 4 * step)) GTEST_SKIP() << "the file system shows no holes";
  const std::vector<uint8_t> data(page, 0x5a);
  const std::vector<uint64_t> writes = {
      step + 3 * page,       // inside the second window
      4 * step + page,       // the short last window
      2 * step - page / 2,   // across the second and the third
      step + 9 * page,       // the second window again, before the sync
  };
  for (uint64_t at : writes) ASSERT_TRUE(b->write(at, data).ok());
  ASSERT_TRUE(b->sync_data().ok());
  EXPECT_TRUE(is_hole(path_, 0, step));
  EXPECT_TRUE(is_allocated(path_, step, 3 * step));
  EXPECT_TRUE(is_hole(path_, 3 * step, 4 * step));
  EXPECT_TRUE(is_allocated(path_, 4 * step, 4 * step + 2 * page));
  EXPECT_EQ(b->len().value(), 4 * step + 2 * page);
  std::vector<uint8_t> expected(4 * step + 2 * page, 0);
  for (uint64_t at : writes)
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(at), page, 0x5a);
  EXPECT_EQ(file_bytes(path_), expected);
}

// Whatever mix of growth, shrinking and writes, the file reads exactly as the writes and
// length changes left it: zeros never land on written bytes, nor past the end.
TEST_F(FileBackendTest, ZerosNeverCoverWrittenBytes) {
  constexpr uint64_t step = FileBackend::ZERO_STEP;
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::filesystem::remove(path_);
    std::vector<uint8_t> model;
    {
      auto b = open();
      ASSERT_TRUE(b);
      std::mt19937 rng(seed);
      for (int op = 0; op < 120; ++op) {
        const uint32_t kind = rng() % 10;
        if (kind == 0) {
          const uint64_t len = rng() % (6 * step);
          ASSERT_TRUE(b->set_len(len).ok());
          model.resize(len, 0);
        } else if (kind < 3) {
          ASSERT_TRUE(b->sync_data().ok());
        } else {
          // Pages, odd pieces, writes across window edges and writes that extend the file.
          const uint64_t limit = model.size() + step / 2;
          const uint64_t at = rng() % 3 == 0 ? (rng() % 7) * step - rng() % 9 * 512 : rng() % limit;
          const uint64_t offset = std::min(at, limit);
          const size_t size = rng() % 2 ? 4096 : 1 + rng() % 9000;
          std::vector<uint8_t> data(size);
          for (auto& byte : data) byte = static_cast<uint8_t>(1 + rng() % 255);
          ASSERT_TRUE(b->write(offset, data).ok());
          if (model.size() < offset + size) model.resize(offset + size, 0);
          std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
        }
        ASSERT_EQ(b->len().value(), model.size()) << "after op " << op;
        if (op % 10 == 9) {
          ASSERT_EQ(file_bytes(path_), model) << "after op " << op;
        }
      }
    }
    EXPECT_EQ(file_bytes(path_), model);
  }
}

// A gathered write lands as writes of its pieces one after the other would, in growing and
// shrinking files and among plain writes: the same bytes and length, and no zeros over what
// it wrote. Pieces of any size, empty ones among them, and more pieces than one call takes.
TEST_F(FileBackendTest, GatheredWritesLandAsPlainWrites) {
  constexpr uint64_t step = FileBackend::ZERO_STEP;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::filesystem::remove(path_);
    std::vector<uint8_t> model;
    {
      auto b = open();
      ASSERT_TRUE(b);
      std::mt19937 rng(seed);
      for (int op = 0; op < 80; ++op) {
        const uint32_t kind = rng() % 8;
        if (kind == 0) {
          const uint64_t len = rng() % (6 * step);
          ASSERT_TRUE(b->set_len(len).ok());
          model.resize(len, 0);
        } else if (kind == 1) {
          ASSERT_TRUE(b->sync_data().ok());
        } else {
          const uint64_t offset = rng() % (model.size() + step / 2);
          const size_t count = rng() % 4 == 0 ? 1000 + rng() % 1500 : 1 + rng() % 70;
          const bool pages = rng() % 2 == 0;
          std::vector<std::vector<uint8_t>> pieces(count);
          for (auto& piece : pieces) {
            piece.resize(pages ? 4096 : rng() % 5 == 0 ? 0 : 1 + rng() % 300);
            for (auto& byte : piece) byte = static_cast<uint8_t>(1 + rng() % 255);
          }
          if (kind < 4) {  // a plain write, which takes windows for zeros too
            pieces.resize(1);
            ASSERT_TRUE(b->write(offset, pieces[0]).ok());
          } else {
            std::vector<std::span<const uint8_t>> views(pieces.begin(), pieces.end());
            ASSERT_TRUE(b->write_gathered(offset, views).ok());
          }
          uint64_t at = offset;
          for (const auto& piece : pieces) {
            if (model.size() < at + piece.size()) model.resize(at + piece.size(), 0);
            std::copy(piece.begin(), piece.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
            at += piece.size();
          }
        }
        ASSERT_EQ(b->len().value(), model.size()) << "after op " << op;
        if (op % 10 == 9) {
          ASSERT_EQ(file_bytes(path_), model) << "after op " << op;
        }
      }
      ASSERT_TRUE(b->sync_data().ok());
    }
    EXPECT_EQ(file_bytes(path_), model);
  }
}

// Bytes the file held when it was opened are never taken for unwritten space, even where
// they read as zero or are holes.
TEST_F(FileBackendTest, AnOpenedFileKeepsItsBytes) {
  constexpr uint64_t step = FileBackend::ZERO_STEP;
  std::vector<uint8_t> model(2 * step, 0);
  {
    auto b = open();
    ASSERT_TRUE(b);
    const std::vector<uint8_t> data(100, 0x11);
    ASSERT_TRUE(b->write(step + 50, data).ok());
    ASSERT_TRUE(b->set_len(2 * step).ok());
    std::fill_n(model.begin() + static_cast<std::ptrdiff_t>(step) + 50, 100, 0x11);
  }
  auto b = open();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->set_len(3 * step).ok());
  model.resize(3 * step, 0);
  const std::vector<uint8_t> data(100, 0x22);
  for (uint64_t at : {uint64_t{10}, step + 10, 2 * step + 10}) {
    ASSERT_TRUE(b->write(at, data).ok());
    std::fill_n(model.begin() + static_cast<std::ptrdiff_t>(at), 100, 0x22);
  }
  ASSERT_TRUE(b->sync_data().ok());
  EXPECT_EQ(file_bytes(path_), model);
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
