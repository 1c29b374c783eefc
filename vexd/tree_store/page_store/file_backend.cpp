// FileBackend on POSIX.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "vexd/assert.h"
#include "vexd/tree_store/page_store/cached_file.h"

namespace vexd {
namespace {

// pread/pwrite move at most this much per call on Linux.
constexpr size_t MAX_IO_CHUNK = 0x7ffff000;
// Pieces of one pwritev on Linux (UIO_MAXIOV).
constexpr int MAX_IOV = 1024;

constexpr uint64_t ALL_BLOCKS = ~uint64_t{0};
// A window is ZERO_STEP bytes, and the ratio of 64 lets one uint64_t hold one bit for each of its
// blocks. The masks in pending_ and the 64-step loop in write_pending_zeros both depend on it.
static_assert(FileBackend::ZERO_STEP / FileBackend::ZERO_BLOCK == 64);

// Bits of the blocks of window w that [from, to) touches.
uint64_t blocks_touched(uint64_t w, uint64_t from, uint64_t to) {
  const uint64_t start = w * FileBackend::ZERO_STEP;
  // The range is clipped to the window, so a caller can pass a range spanning several windows and
  // ask about each in turn. A range that misses the window gives 0.
  const uint64_t lo = std::max(from, start), hi = std::min(to, start + FileBackend::ZERO_STEP);
  if (lo >= hi) return 0;
  const uint64_t first = (lo - start) / FileBackend::ZERO_BLOCK;
  const uint64_t last = (hi - 1 - start) / FileBackend::ZERO_BLOCK;
  // Shifting a 64-bit value by 64 is undefined, so block 63 needs its own case. With first 2 and
  // last 4, upto is 0b11111, and dropping the low two bits leaves 0b11100. A block touched by a
  // single byte counts as touched.
  const uint64_t upto = last == 63 ? ALL_BLOCKS : (uint64_t{1} << (last + 1)) - 1;
  return upto & ~((uint64_t{1} << first) - 1);
}

// Makes a new file's name durable, which syncing the file itself does not promise. The path "a.db"
// gives ".", "/a.db" gives "/" and "/x/a.db" gives "/x".
Status sync_parent_directory(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd;
  do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return StorageError::io(IoError::from_os(errno));
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  // close() may overwrite errno, so the fsync result is saved first.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return StorageError::io(IoError::from_os(err));
  return {};
}

}  // namespace

Result<std::unique_ptr<FileBackend>, OpenError> FileBackend::open(const std::string& path) {
  bool created = true;
  int fd;
  // O_EXCL tells a newly created file from an existing one, and only a new one needs its directory
  // synced below. If the file disappears between the two calls, the second open fails and that
  // error is returned.
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    do fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return OpenError(StorageError::io(IoError::from_os(errno)));

  bool lock_supported = true;
  int rc;
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. flock locks belong to the
  // open file description, so a second open within the same process is refused as well.
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    // A file system without lock support is still accepted. The backend then runs unlocked, and
    // close() has nothing to release.
    if (err == ENOLCK || err == EOPNOTSUPP) {
      lock_supported = false;
    } else {
      ::close(fd);
      if (err == EWOULDBLOCK) return OpenError::file_locked();
      return OpenError(StorageError::io(IoError::from_os(err)));
    }
  }
  // A crash right after creating the file must not lose the directory entry.
  if (created) {
    Status synced = sync_parent_directory(path);
    if (!synced.ok()) {
      ::close(fd);
      return OpenError(std::move(synced).error());
    }
  }
  return std::unique_ptr<FileBackend>(new FileBackend(fd, lock_supported));
}

FileBackend::~FileBackend() { ::close(fd_); }

std::string FileBackend::debug_string() const {
  return str_cat("FileBackend { lock_supported: ", lock_supported_ ? "true" : "false",
                 ", file: File { fd: ", fd_, " } }");
}

Result<uint64_t, IoError> FileBackend::len() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return IoError::from_os(errno);
  return static_cast<uint64_t>(st.st_size);
}

Result<void, IoError> FileBackend::read(uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  // pread may return less than asked, so the loop continues from done. When an error is returned,
  // the front of out may already be overwritten.
  while (done < out.size()) {
    const size_t chunk = std::min(out.size() - done, MAX_IO_CHUNK);
    const ssize_t n = ::pread(fd_, out.data() + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_os(errno);
    }
    if (n == 0)
      return IoError::with_message(IoError::Kind::UnexpectedEof, "failed to fill whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void, IoError> FileBackend::set_len(uint64_t len) {
  // off_t is signed, so a larger length would turn negative in the cast.
  if (len > static_cast<uint64_t>(LLONG_MAX)) return IoError::from_os(EFBIG);
  std::lock_guard guard(unwritten_lock_);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return IoError::from_os(errno);
  // The old size is taken under the lock and before the truncate, because it decides below whether
  // ranges are trimmed or added.
  const uint64_t old_len = static_cast<uint64_t>(st.st_size);
  int rc;
  do rc = ::ftruncate(fd_, static_cast<off_t>(len));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return IoError::from_os(errno);
  if (len < old_len) {
    // Nothing past the new end is unwritten space or gets zeros.
    unwritten_.erase(unwritten_.lower_bound(len), unwritten_.end());
    if (!unwritten_.empty()) {
      auto last = std::prev(unwritten_.end());
      last->second = std::min(last->second, len);
    }
    const uint64_t w = len / ZERO_STEP;
    pending_.erase(pending_.upper_bound(w), pending_.end());
    // In the window holding the new end, the block containing len and those after it are marked as
    // needing no zeros; otherwise a later zero write would make the file grow again. If len falls
    // halfway through block 5, bits 5 to 63 are set.
    if (auto it = pending_.find(w); it != pending_.end())
      it->second |= blocks_touched(w, len / ZERO_BLOCK * ZERO_BLOCK, UINT64_MAX);
  } else if (len > old_len) {
    // Each entry of unwritten_ maps the start of a range to its end. Growth that continues the
    // last range extends it: growing from 0 to 100 and then to 250 leaves the single entry 0 to
    // 250.
    auto last = unwritten_.empty() ? unwritten_.end() : std::prev(unwritten_.end());
    if (last != unwritten_.end() && last->second == old_len) {
      last->second = len;
    } else {
      unwritten_.emplace(old_len, len);
    }
  }
  tracking_.store(!unwritten_.empty() || !pending_.empty(), std::memory_order_release);
  return {};
}

Result<void, IoError> FileBackend::sync_data() {
  // The zeros go out before fdatasync so that the same sync covers them. Their failures are not
  // reported; the result is that of fdatasync alone.
  if (tracking_.load(std::memory_order_acquire)) {
    std::lock_guard guard(unwritten_lock_);
    write_pending_zeros();
  }
  int rc;
  do rc = ::fdatasync(fd_);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return IoError::from_os(errno);
  return {};
}

Result<void, IoError> FileBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  // With nothing tracked, a write needs neither the lock nor any bookkeeping. Empty writes also
  // leave here, since note_written needs at least one byte.
  if (data.empty() || !tracking_.load(std::memory_order_acquire)) return write_all(offset, data);
  // Under the lock, so that the blocks it touches are known before any zeros are written.
  std::lock_guard guard(unwritten_lock_);
  auto written = write_all(offset, data);
  note_written(offset, offset + data.size());
  return written;
}

Result<void, IoError> FileBackend::write_gathered(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) {
  uint64_t end = offset;
  for (const auto& p : pieces) end += p.size();
  if (end == offset || !tracking_.load(std::memory_order_acquire)) return write_all_gathered(offset, pieces);
  std::lock_guard guard(unwritten_lock_);
  auto written = write_all_gathered(offset, pieces);
  note_written(offset, end);
  return written;
}

// Even a failed write may have landed in part: its blocks get no zeros either way.
void FileBackend::note_written(uint64_t offset, uint64_t end) {
  // end - 1 is the last byte written, so a write ending exactly on a window boundary does not take
  // the next window. It would wrap if end were 0.
  for (uint64_t w = offset / ZERO_STEP; w <= (end - 1) / ZERO_STEP; ++w)
    take_window(w, blocks_touched(w, offset, end));
  tracking_.store(!unwritten_.empty() || !pending_.empty(), std::memory_order_release);
}

// Marks the written blocks of window w, taking the window out of the unwritten ranges first
// if it has not been taken yet.
void FileBackend::take_window(uint64_t w, uint64_t written) {
  // A window already in pending_ has had its ranges removed from unwritten_, so only its mask
  // needs updating.
  if (auto it = pending_.find(w); it != pending_.end()) {
    it->second |= written;
    return;
  }
  const uint64_t from = w * ZERO_STEP, to = from + ZERO_STEP;
  // The range starting at or before the window may reach into it, hence the step back. It may also
  // end before the window, which the stop <= from test skips.
  auto it = unwritten_.upper_bound(from);
  if (it != unwritten_.begin()) --it;
  uint64_t keep = ALL_BLOCKS;  // blocks not wholly inside an unwritten range
  bool any = false;
  while (it != unwritten_.end() && it->first < to) {
    const uint64_t start = it->first, stop = it->second;
    if (stop <= from) {
      ++it;
      continue;
    }
    const uint64_t lo = std::max(start, from), hi = std::min(stop, to);
    // The start is rounded up and the end down to block boundaries, because a block only partly in
    // the range may hold data. A range from 2.5 to 6.25 blocks into the window clears bits 3 to 5,
    // which marks those blocks for zeros.
    const uint64_t first_whole = (lo - from + ZERO_BLOCK - 1) / ZERO_BLOCK * ZERO_BLOCK + from;
    const uint64_t end_whole = (hi - from) / ZERO_BLOCK * ZERO_BLOCK + from;
    if (first_whole < end_whole) keep &= ~blocks_touched(w, first_whole, end_whole);
    any = true;
    // The parts outside the window go back as ranges of their own. If the range covers windows 0
    // to 2 and window 1 is taken, windows 0 and 2 stay unwritten as two entries.
    it = unwritten_.erase(it);
    if (start < lo) unwritten_.emplace(start, lo);
    if (hi < stop) it = unwritten_.emplace(hi, stop).first;
  }
  // A window that met no unwritten range is not recorded, so overwriting old data adds no pending
  // work.
  if (any) pending_.emplace(w, keep | written);
}

// Needs unwritten_lock_ held, as sync_data does, because a tracked write must not land between the
// mask test and the zeros.
void FileBackend::write_pending_zeros() {
  static const uint8_t zeros[ZERO_BLOCK] = {};
  for (const auto& [w, keep] : pending_) {
    for (uint64_t b = 0; b < 64; ++b) {
      if (keep >> b & 1) continue;
      const uint64_t at = w * ZERO_STEP + b * ZERO_BLOCK;
      ssize_t n;
      do n = ::pwrite(fd_, zeros, ZERO_BLOCK, static_cast<off_t>(at));
      while (n < 0 && errno == EINTR);
      // Stopping costs no correctness, since holes read as zeros too. The break leaves only this
      // window; the next ones are still tried.
      if (n != static_cast<ssize_t>(ZERO_BLOCK)) break;  // a full disk: the rest stays holes
    }
  }
  pending_.clear();
  tracking_.store(!unwritten_.empty(), std::memory_order_release);
}

Result<void, IoError> FileBackend::write_all(uint64_t offset, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const size_t chunk = std::min(data.size() - done, MAX_IO_CHUNK);
    const ssize_t n = ::pwrite(fd_, data.data() + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_os(errno);
    }
    if (n == 0)
      return IoError::with_message(IoError::Kind::WriteZero, "failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void, IoError> FileBackend::write_all_gathered(uint64_t offset,
                                                     std::span<const std::span<const uint8_t>> pieces) {
  iovec iov[MAX_IOV];
  size_t next = 0;   // first piece not yet in iov
  size_t skip = 0;   // bytes of pieces[next] already written by a short write
  while (next < pieces.size()) {
    int count = 0;
    size_t bytes = 0;
    // A batch ends at MAX_IOV pieces or once it reaches MAX_IO_CHUNK bytes. The last piece may
    // pass that size, in which case the short-write handling below picks up the remainder.
    for (size_t i = next; i < pieces.size() && count < MAX_IOV && bytes < MAX_IO_CHUNK; ++i) {
      const size_t from = i == next ? skip : 0;
      iov[count].iov_base = const_cast<uint8_t*>(pieces[i].data() + from);
      iov[count].iov_len = pieces[i].size() - from;
      bytes += iov[count].iov_len;
      ++count;
    }
    ssize_t n = ::pwritev(fd_, iov, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_os(errno);
    }
    // A batch made up solely of empty pieces legitimately writes 0 bytes, and the loop below then
    // steps over them.
    if (n == 0 && bytes != 0)
      return IoError::with_message(IoError::Kind::WriteZero, "failed to write whole buffer");
    offset += static_cast<uint64_t>(n);
    // Past the pieces the call wrote whole, into the one it wrote in part.
    size_t done = static_cast<size_t>(n);
    // With pieces of 100, 50 and 30 bytes and 120 written, next becomes 1 and skip 20. If the
    // following call writes 60, the 30 left in piece 1 and all of piece 2 are used up, and the
    // outer loop ends.
    while (next < pieces.size() && done >= pieces[next].size() - skip) {
      done -= pieces[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += done;
  }
  return {};
}

// Releases the lock but leaves the descriptor open; the destructor closes it.
Result<void, IoError> FileBackend::close() {
  if (!lock_supported_) return {};
  int rc;
  do rc = ::flock(fd_, LOCK_UN);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return IoError::from_os(errno);
  return {};
}

}  // namespace vexd
