// The file backend and the page cache in front of it.
//
// CachedFile keeps a read cache of clean page images and a write buffer of changed pages not
// yet in the file, both split into 131 stripes by offset mod 131, under one byte budget. It
// latches the first backend failure: afterwards nothing more reaches the file and every
// operation that needs the backend answers PreviousIo (DatabaseClosed after close).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "vexd/result.h"
#include "vexd/tree_store/page_store/layout.h"
#include "vexd/tree_store/page_store/lru_cache.h"
#include "vexd/tree_store/page_store/page_memory.h"
#include "vexd/tree_store/page_store/spin_lock.h"

namespace vexd {

// Positioned I/O on one file. Owned by the page cache for the life of a database.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<uint64_t, IoError> len() = 0;
  // Fills the whole buffer or fails ("failed to fill whole buffer" at the end of the file).
  virtual Result<void, IoError> read(uint64_t offset, std::span<uint8_t> out) = 0;
  virtual Result<void, IoError> set_len(uint64_t len) = 0;
  virtual Result<void, IoError> sync_data() = 0;
  virtual Result<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Writes the pieces back to back from `offset`, in their order, as write() of each would;
  // stops at the first failure (pieces before it may have landed). By default one write()
  // per piece; a backend may gather them into fewer calls.
  virtual Result<void, IoError> write_gathered(uint64_t offset, std::span<const std::span<const uint8_t>> pieces);
  // Releases the file's lock; the file itself is closed when the backend is destroyed.
  virtual Result<void, IoError> close() = 0;
};

// POSIX file backend: pread/pwrite loops, ftruncate, fdatasync, fstat, flock.
//
// Space the file gains through set_len is a hole, and the first write into a hole makes the
// file system allocate blocks, so the next sync_data commits its journal too (a second cache
// flush). So a write into space not written since set_len added it takes its ZERO_STEP-aligned
// window out of that space, and the next sync_data first writes zeros over the window's
// blocks that no write has touched (page-sized writes: the page cache sizes its folios by the
// write, and later page writes into a large folio cost the sync more). Later writes in the
// window then overwrite blocks the file already has. Holes and written zeros read alike: the
// bytes read and the length never change; the zeros reach the disk with that same sync, and
// losing them leaves holes that read the same. Failing to write them is not an error.
class FileBackend final : public StorageBackend {
 public:
  // Opens path for reading and writing, creating it when missing (and then syncing its
  // directory), and takes the exclusive whole-file lock without waiting: a lock held
  // elsewhere is FileLocked; a file system without locks gives lock_supported() false.
  static Result<std::unique_ptr<FileBackend>, OpenError> open(const std::string& path);
  ~FileBackend() override;

  bool lock_supported() const { return lock_supported_; }
  std::string debug_string() const override;
  Result<uint64_t, IoError> len() override;
  Result<void, IoError> read(uint64_t offset, std::span<uint8_t> out) override;
  Result<void, IoError> set_len(uint64_t len) override;
  Result<void, IoError> sync_data() override;
  Result<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override;
  // pwritev of the pieces, at most 1024 a call.
  Result<void, IoError> write_gathered(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) override;
  Result<void, IoError> close() override;

  static constexpr uint64_t ZERO_BLOCK = 4096;
  static constexpr uint64_t ZERO_STEP = 64 * ZERO_BLOCK;

 private:
  FileBackend(int fd, bool lock_supported) : fd_(fd), lock_supported_(lock_supported) {}
  Result<void, IoError> write_all(uint64_t offset, std::span<const uint8_t> data);
  Result<void, IoError> write_all_gathered(uint64_t offset, std::span<const std::span<const uint8_t>> pieces);
  // Marks the blocks of [offset, end) written (the unwritten-space bookkeeping of write()).
  void note_written(uint64_t offset, uint64_t end);
  void take_window(uint64_t window, uint64_t written);
  void write_pending_zeros();
  int fd_;
  bool lock_supported_;
  // Disjoint [start, end) ranges added by set_len and not written since: they read as zero
  // and may be holes.
  std::map<uint64_t, uint64_t> unwritten_;
  // Windows taken out of those ranges since the last sync (by index), each with a bit set for
  // every block that is no longer to get zeros: written since, or not wholly unwritten.
  std::map<uint64_t, uint64_t> pending_;
  std::mutex unwritten_lock_;
  // Whether either map is not empty.
  std::atomic<bool> tracking_{false};
};

// A page read through the cache. The bytes stay readable as long as the page is held.
struct CachedPage {
  PageBytes bytes;
  uint64_t len = 0;
  PageNumber page;

  std::span<const uint8_t> memory() const { return {bytes.get(), static_cast<size_t>(len)}; }
};

inline constexpr size_t CACHE_STRIPES = 131;
static_assert(CACHE_STRIPES <= UINT16_MAX, "flush lists stripe numbers in 16 bits");

namespace detail {
// A write-buffer stripe; an entry whose value is null is checked out as a WritableBuffer.
struct WriteStripe {
  SpinLock lock;
  LruCache<PageBytes> cache;
};
// A line of its own: readers on other threads write the lock word of theirs.
struct alignas(64) ReadStripe {
  SharedSpinLock lock;
  LruCache<PageBytes> cache;
};
}  // namespace detail

// A page checked out of the write buffer for changing; destroying it puts the bytes back.
class WritableBuffer {
 public:
  // Inline: results carry the buffer up through every level of a tree mutation.
  WritableBuffer(WritableBuffer&& other) noexcept
      : stripe_(std::move(other.stripe_)), bytes_(std::move(other.bytes_)), len_(other.len_), offset_(other.offset_) {}
  WritableBuffer& operator=(WritableBuffer&& other) noexcept;
  WritableBuffer(const WritableBuffer&) = delete;
  WritableBuffer& operator=(const WritableBuffer&) = delete;
  ~WritableBuffer() {
    if (stripe_) put_back();
  }

  std::span<const uint8_t> mem() const { return {bytes_.get(), static_cast<size_t>(len_)}; }
  // Nobody else may hold the bytes (a reader still holding the page is a violated invariant).
  std::span<uint8_t> mem_mut();
  uint64_t len() const { return len_; }
  uint64_t offset() const { return offset_; }
  // Asks for the line that mem_mut's check of the reference count reads: the bytes come from
  // make_shared, which puts an array's control block right after it, past the page's lines.
  void prefetch_count() const { __builtin_prefetch(bytes_.get() + len_); }
  // The bytes as a read of the page would give them; mem_mut fails while the copy is held.
  CachedPage share(PageNumber page) const { return CachedPage{bytes_, len_, page}; }

 private:
  friend class CachedFile;
  WritableBuffer(std::shared_ptr<detail::WriteStripe> stripe, PageBytes bytes, uint64_t len,
                 uint64_t offset)
      : stripe_(std::move(stripe)), bytes_(std::move(bytes)), len_(len), offset_(offset) {}
  void put_back();
  std::shared_ptr<detail::WriteStripe> stripe_;
  PageBytes bytes_;
  uint64_t len_ = 0;
  uint64_t offset_ = 0;
};

class CachedFile {
 public:
  CachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size, uint64_t max_bytes);
  // Closes the backend unless close() ran (its error is ignored).
  ~CachedFile();
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  // The read path of PageManager::get_page. known_committed: the running write transaction
  // has not written this page. A cached copy of another length is Corrupted.
  Result<CachedPage> read(PageNumber page, uint64_t offset, uint64_t len, bool known_committed);
  // Asks for the lines that read() of the offset looks up first; changes nothing.
  void prefetch(uint64_t offset, bool known_committed);
  // read() that lends the bytes instead of handing out a reference: runs visit(bytes, len)
  // while the stripe's lock keeps a cached copy alive (visit must not call into the cache,
  // and copies `bytes` to keep the page), or over a page read for it. Errors as read().
  template <class R, class F>
  Result<R> visit(PageNumber page, uint64_t offset, uint64_t len, bool known_committed, F&& visit);
  // Asks for the first lines of the cached bytes of the offset, if any; changes nothing.
  void prefetch_bytes(uint64_t offset, bool known_committed);
  // New zero-filled bytes filled from the backend; not cached.
  Result<PageBytes> read_direct(uint64_t offset, uint64_t len);
  // The first n bytes of the file, straight from the backend.
  Result<std::vector<uint8_t>> read_file_start(size_t n);
  // absent: the page is new; its bytes start as `fill` says instead of being read. A read-cache
  // copy of another length (a read through a damaged page number) is dropped; a write-buffer
  // page of another length is Corrupted.
  Result<WritableBuffer> get_writable(uint64_t offset, uint64_t len, bool absent,
                                      NewPageFill fill = NewPageFill::Zeros);
  // get_writable of a page the write buffer holds at this length, checked out under one lock;
  // none (and nothing changed) when it holds no such page or a non-durable commit left pages
  // there.
  std::optional<WritableBuffer> take_buffered(uint64_t offset, uint64_t len);
  // Writes the whole write buffer, moves it into the read cache, and syncs.
  Status flush();
  // Sets the file length, dropping read-cache pages at or beyond a smaller end first.
  Status resize(uint64_t len);
  // Syncs the backend (used after growing the file).
  Status sync_data();
  // The backend's file length.
  Result<uint64_t> file_len();
  // Drops every cached copy of a freed page, whatever its length; a copy checked out for
  // writing is a violated invariant.
  void invalidate(uint64_t offset);
  // The write buffer holds no page of another length at the offset and none checked out
  // (checked before freeing a page named by file data).
  bool can_invalidate(uint64_t offset, uint64_t len);
  void invalidate_read_cache();
  // Marks the cache closed and failed, then closes the backend.
  Status close();

  // PreviousIo or DatabaseClosed once a failure was latched.
  Status check_io() const;
  bool io_failed() const { return io_failed_.load(); }
  bool closed() const { return closed_.load(); }
  // Set by a non-durable commit that left pages in the write buffer.
  void mark_nondurable_if_dirty();

  // The write transaction's own view of its pages (WriterPages): a page's bytes in the write
  // buffer keep their address until the page leaves it. Evictions and flushes change
  // write_epoch(); a freed page is dropped (invalidate), which its freer answers for. Other
  // threads remove write-buffer pages only after a non-durable commit left pages there; while
  // that holds, writer_view_stable() is false.
  uint64_t write_epoch() const { return write_epoch_.load(std::memory_order_relaxed); }
  bool writer_view_stable() const { return !nondurable_in_write_buffer_.load(std::memory_order_relaxed); }
  // The bytes the write buffer holds for the page at the offset, or null when it holds none
  // or the page is checked out for writing.
  const uint8_t* buffered_bytes(uint64_t offset);
  uint64_t read_bytes() const { return read_bytes_.load(); }
  uint64_t write_bytes() const { return write_bytes_.load(); }
  uint64_t max_bytes() const { return max_bytes_; }
  uint64_t page_size() const { return page_size_; }

  // ---- test seam ----
  // Makes get_writable fail once, with an I/O error that is not latched, for the n-th page from
  // now on that enters the write buffer (a new page, or a page read in or taken from the read
  // cache for a change), as if that page could not be had; 0 disarms. A page already in the
  // write buffer is changed there and never fails. Only tests arm it; the check lies on the path
  // of a page entering the write buffer alone.
  void fail_page_write(uint64_t n) { write_fault_countdown_.store(n, std::memory_order_relaxed); }
  // The armed failure has not happened yet.
  bool page_write_fault_pending() const { return write_fault_countdown_.load(std::memory_order_relaxed) != 0; }

 private:
  static size_t stripe_of(uint64_t offset) { return static_cast<size_t>(offset % CACHE_STRIPES); }
  // Whether write stripe s may hold pages, looked up without its lock. write_bytes_ counts a
  // buffered page from before it enters its stripe until after it has left (or, in a flush,
  // until its clean copy is cached and its bytes are in the file), so an empty write buffer is
  // passed by without touching the stripes. A page being added concurrently belongs to the
  // running write transaction, which no other reader names.
  bool write_buffer_may_hold(size_t s) const {
    return write_bytes_.load(std::memory_order_acquire) != 0 && !write_stripes_[s]->cache.empty();
  }
  StorageError latched_error() const;
  // Marks write stripe s as holding pages; called under its lock before a page enters it.
  void note_write_stripe_used(size_t s) {
    std::atomic<uint64_t>& word = write_stripes_used_[s / 64];
    const uint64_t bit = uint64_t{1} << (s % 64);
    if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
  }
  bool write_stripe_marked(size_t s) const {
    return (write_stripes_used_[s / 64].load(std::memory_order_relaxed) >> (s % 64) & 1) != 0;
  }
  // Clears the mark of write stripe s; called under its lock once it is empty.
  void note_write_stripe_empty(size_t s) {
    write_stripes_used_[s / 64].fetch_and(~(uint64_t{1} << (s % 64)), std::memory_order_relaxed);
  }
  // Writes out and drops pages of one write stripe whose lock the caller holds.
  Result<uint64_t> evict_write_buffer(detail::WriteStripe& stripe, uint64_t wanted);
  void cache_clean_copy(uint64_t offset, PageBytes bytes, uint64_t len);
  void trim_read_cache(uint64_t excess);
  void fail() { io_failed_.store(true); }
  // The armed test failure: counts one page down, failing at the last.
  Status count_down_write_fault();

  std::array<detail::ReadStripe, CACHE_STRIPES> read_stripes_;
  std::array<std::shared_ptr<detail::WriteStripe>, CACHE_STRIPES> write_stripes_;
  // Bit s (of word s / 64): write stripe s may hold pages. Every insert into a write stripe sets
  // its bit first, and only flush clears it, for a stripe it left empty; so a stripe whose bit is
  // clear is empty, and flush visits the marked stripes alone.
  std::array<std::atomic<uint64_t>, (CACHE_STRIPES + 63) / 64> write_stripes_used_{};
  std::unique_ptr<StorageBackend> backend_;
  std::atomic<bool> io_failed_{false};
  std::atomic<bool> closed_{false};
  const uint64_t page_size_;
  std::atomic<uint64_t> read_bytes_{0};
  std::atomic<uint64_t> write_bytes_{0};
  const uint64_t max_bytes_;
  std::atomic<uint64_t> eviction_cursor_{0};
  std::atomic<bool> nondurable_in_write_buffer_{false};
  std::atomic<uint64_t> write_epoch_{0};
  std::atomic<uint64_t> write_fault_countdown_{0};  // 0: unarmed
  // flush()'s lists, kept for their storage; flush runs on the writer's thread (a commit, an
  // open or a close), one at a time.
  struct FlushPage {
    uint64_t offset;
    uint64_t len;
    const uint8_t* bytes;
  };
  std::vector<FlushPage> flush_pages_;
  std::vector<std::span<const uint8_t>> flush_run_;
  // Pages of one gathered write of a flush.
  static constexpr size_t FLUSH_RUN_PAGES = 64;
  std::vector<PageBytes> flush_held_;
  std::vector<uint16_t> flush_stripes_;
};

template <class R, class F>
Result<R> CachedFile::visit(PageNumber page, uint64_t offset, uint64_t len, bool known_committed, F&& visit) {
  const size_t s = stripe_of(offset);
  bool in_write_buffer = false;
  if (!known_committed && write_buffer_may_hold(s)) {
    detail::WriteStripe& ws = *write_stripes_[s];
    std::lock_guard guard(ws.lock);
    if (const auto* e = ws.cache.find(offset)) {
      if (e->value && e->len() == len) return visit(e->value, len);
      in_write_buffer = true;
    }
  }
  if (!in_write_buffer) {
    detail::ReadStripe& rs = read_stripes_[s];
    std::shared_lock guard(rs.lock);
    if (const auto* e = rs.cache.find(offset)) {
      if (e->len() == len) return visit(e->value, len);
    }
  }
  // A miss, or a copy read() refuses: read() answers it.
  KQ_TRY_ASSIGN(CachedPage held, read(page, offset, len, known_committed));
  return visit(held.bytes, len);
}

}  // namespace vexd
