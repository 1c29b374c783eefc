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
  const int err = errno;
  ::close(fd);
  if (rc != 0) return StorageError::io(IoError::from_os(err));
  return {};
}

}  // namespace

Result<std::unique_ptr<FileBackend>, OpenError> FileBackend::open(const std::string& path) {
  bool created = true;
  int fd;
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
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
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
  if (len > static_cast<uint64_t>(LLONG_MAX)) return IoError::from_os(EFBIG);
  std::lock_guard guard(unwritten_lock_);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return IoError::from_os(errno);
  const uint64_t old_len = static_cast<uint64_t>(st.st_size);
  int rc;
  do rc = ::ftruncate(fd_, static_cast<off_t>(len));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return IoError::from_os(errno);
  if (len < old_len) {
    // Ranges past the new end are gone; one may be cut short.
    unwritten_.erase(unwritten_.lower_bound(len), unwritten_.end());
    if (!unwritten_.empty()) {
      auto last = std::prev(unwritten_.end());
      last->second = std::min(last->second, len);
    }
  } else if (len > old_len) {
    auto last = unwritten_.empty() ? unwritten_.end() : std::prev(unwritten_.end());
    if (last != unwritten_.end() && last->second == old_len) {
      last->second = len;
    } else {
      unwritten_.emplace(old_len, len);
    }
  }
  any_unwritten_.store(!unwritten_.empty(), std::memory_order_release);
  return {};
}

Result<void, IoError> FileBackend::sync_data() {
  int rc;
  do rc = ::fdatasync(fd_);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return IoError::from_os(errno);
  return {};
}

Result<void, IoError> FileBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  if (!data.empty() && any_unwritten_.load(std::memory_order_acquire)) return write_into_unwritten(offset, data);
  return write_all(offset, data);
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

// Under the lock, so that no other write lands in a range while zeros go over it.
Result<void, IoError> FileBackend::write_into_unwritten(uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard guard(unwritten_lock_);
  auto written = write_all(offset, data);
  const uint64_t end = offset + data.size();
  // Zeros over the write's window in each range it touches (none if it failed: part of it
  // may have landed), and the window is no longer unwritten.
  const uint64_t window_start = offset / ZERO_STEP * ZERO_STEP;
  const uint64_t window_end = end > UINT64_MAX - ZERO_STEP ? end : (end + ZERO_STEP - 1) / ZERO_STEP * ZERO_STEP;
  const uint64_t from = written.ok() ? window_start : offset;
  const uint64_t to = written.ok() ? window_end : end;
  auto it = unwritten_.upper_bound(from);
  if (it != unwritten_.begin()) --it;
  while (it != unwritten_.end() && it->first < to) {
    const uint64_t start = it->first, stop = it->second;
    if (stop <= from) {
      ++it;
      continue;
    }
    const uint64_t lo = std::max(start, from), hi = std::min(stop, to);
    if (written.ok()) {
      write_zeros(lo, std::min(hi, std::max(lo, offset)));
      write_zeros(std::max(lo, std::min(hi, end)), hi);
    }
    it = unwritten_.erase(it);
    if (start < lo) unwritten_.emplace(start, lo);
    if (hi < stop) it = unwritten_.emplace(hi, stop).first;
  }
  any_unwritten_.store(!unwritten_.empty(), std::memory_order_release);
  return written;
}

void FileBackend::write_zeros(uint64_t from, uint64_t to) {
  static const uint8_t zeros[64 * 1024] = {};
  iovec parts[ZERO_STEP / sizeof zeros];
  while (from < to) {
    int count = 0;
    uint64_t bytes = 0;
    while (count < static_cast<int>(std::size(parts)) && bytes < to - from) {
      const uint64_t part = std::min<uint64_t>(sizeof zeros, to - from - bytes);
      parts[count++] = iovec{const_cast<uint8_t*>(zeros), static_cast<size_t>(part)};
      bytes += part;
    }
    const ssize_t n = ::pwritev(fd_, parts, count, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    from += static_cast<uint64_t>(n);
  }
}

Result<void, IoError> FileBackend::close() {
  if (!lock_supported_) return {};
  int rc;
  do rc = ::flock(fd_, LOCK_UN);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return IoError::from_os(errno);
  return {};
}

}  // namespace vexd
