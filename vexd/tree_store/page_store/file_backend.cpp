// FileBackend on POSIX.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
  int rc;
  do rc = ::ftruncate(fd_, static_cast<off_t>(len));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return IoError::from_os(errno);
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

Result<void, IoError> FileBackend::close() {
  if (!lock_supported_) return {};
  int rc;
  do rc = ::flock(fd_, LOCK_UN);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return IoError::from_os(errno);
  return {};
}

}  // namespace vexd
