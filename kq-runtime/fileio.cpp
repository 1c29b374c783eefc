/*
 * Keeps BASIC files open by number and does their sequential, positioned and record I/O on POSIX
 * descriptors, turning errno values into run-time error codes. Sequential reads take bytes from a
 * read-ahead buffer that refill loads, and position advances with the bytes consumed, not with
 * those already read from the descriptor. Positioned access bypasses that buffer and discards it.
 * The table owns the channels, and a channel closes its descriptor when destroyed. The table also
 * remembers the channel found last, and must forget it before that channel goes away.
 */
#include "kq-runtime/fileio.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kq-runtime/memory_limits.h"

namespace kqruntime {
namespace {

RuntimeError io_error(int error) { return RuntimeError{io_error_code(error)}; }

// Parent test of open_error_code: the path without its last component.
bool parent_is_missing(const std::string& native) {
  const std::size_t slash = native.find_last_of('/');
  // A bare name lies in the current directory, which is taken to exist.
  if (slash == std::string::npos) return false;
  // For "/a" the text before the slash is empty, so the root is named explicitly; "/a/b" gives
  // "/a".
  const std::string parent = slash == 0 ? std::string("/") : native.substr(0, slash);
  // stat would stop at the NUL and test a different, shorter path.
  if (holds_nul(parent)) return true;
  struct stat st;
  // stat follows links, so a link to a directory counts as a directory. A parent that cannot be
  // examined counts as missing.
  return ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

}  // namespace

std::int32_t file_mode_code(FileMode mode) {
  switch (mode) {
    case FileMode::Input: return 1;
    case FileMode::Output: return 2;
    case FileMode::Append: return 8;
    case FileMode::Random: return 4;
    case FileMode::Binary: return 32;
  }
  // Reached only when mode holds a value without a case above.
  return 0;
}

std::uint16_t io_error_code(int error) {
  switch (error) {
    case ENOENT: return err::FileNotFound;
    case EACCES: case EPERM: case EROFS: case EISDIR: return err::PermissionDenied;
    case EEXIST: return err::FileAlreadyExists;
    case ENOTDIR: return err::PathNotFound;
    default: return err::DeviceIoError;
  }
}

// ENOENT does not tell a missing file from a missing directory, so the parent is examined
// separately. Opening "sub\a.txt" gives 76 when sub does not exist and 53 when only a.txt is
// missing.
std::uint16_t open_error_code(int error, std::string_view path) {
  if (error == ENOENT) return parent_is_missing(native_path(path)) ? err::PathNotFound : err::FileNotFound;
  return io_error_code(error);
}

std::string native_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Where the file system has no no-replace rename, a file is linked under the new name and unlinked
// under the old one (the link fails on an existing target); a directory, or a file system without
// links, falls back to a check and the plain rename.
int rename_without_replacing(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only errors that can mean the call or its flag is unsupported lead to the fallback; others,
  // such as EEXIST, are the final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  struct stat st;
  // lstat looks at a symbolic link itself, so a link to a directory is not treated as a directory
  // here.
  if (::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0 ? 0 : errno;
    if (errno == EEXIST) return EEXIST;
  }
  // lstat also finds a link whose target is gone, so such a name counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// ---- channel ----

FileChannel::FileChannel(int fd, std::string path, FileMode mode, std::uint64_t record_length)
    : record_buffer(record_length, ' '), fd_(fd), path_(std::move(path)), mode_(mode), record_length_(record_length) {}

// The channel is the sole owner of the descriptor that FileTable::open hands it.
FileChannel::~FileChannel() { ::close(fd_); }

// write may accept fewer bytes than asked: if 4096 of 5000 are taken, the next round writes the
// remaining 904.
kqbase::Result<void, RuntimeError> FileChannel::write_all(const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    // Without progress the loop would never end, so a zero count is an error.
    if (w == 0) return RuntimeError{err::DeviceIoError};
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

kqbase::Result<void, RuntimeError> FileChannel::write_all_at(std::uint64_t offset, const std::uint8_t* data,
                                                             std::size_t n) {
  // Keeps the cast to off_t from going negative. It also catches a byte position of 0 from put_at,
  // where p - 1 wraps to the largest unsigned value.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return RuntimeError{err::DeviceIoError};
  if (!positional()) {
    // Input, Output and Append keep the handle's position for their sequential access.
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return io_error(errno);
    return write_all(reinterpret_cast<const char*>(data), n);
  }
  // pwrite leaves the handle's position alone, so the offset has to advance together with the
  // data.
  while (n > 0) {
    const ssize_t w = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (w == 0) return RuntimeError{err::DeviceIoError};
    data += w;
    offset += static_cast<std::uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Overwrites the whole buffer, so it may only run once the buffered bytes are used up or no longer
// wanted. False means end of file; both indexes are then 0, so a later call tries the read again.
kqbase::Result<bool, RuntimeError> FileChannel::refill() {
  // Allocated on the first sequential read, so a channel that never reads this way does without
  // the buffer.
  if (!ahead_) ahead_ = std::make_unique<std::uint8_t[]>(kReadAheadBytes);
  for (;;) {
    const ssize_t n = ::read(fd_, ahead_.get(), kReadAheadBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    ahead_index_ = 0;
    ahead_filled_ = static_cast<std::size_t>(n);
    // The cached hits are indexes into the old contents and would point at wrong bytes now.
    next_lf_ = next_cr_ = next_quote_ = next_comma_ = kNotSearched;
    return n > 0;
  }
}

kqbase::Result<int, RuntimeError> FileChannel::peek_byte() {
  if (ahead_index_ == ahead_filled_) {
    KQ_TRY_ASSIGN(const bool got, refill());
    if (!got) return kEndOfFile;
  }
  return static_cast<int>(ahead_[ahead_index_]);
}

// Consumes what peek_byte only looks at. At end of file nothing changes, neither position nor
// after_comma.
kqbase::Result<int, RuntimeError> FileChannel::fill_buf() {
  KQ_TRY_ASSIGN(const int b, peek_byte());
  if (b == kEndOfFile) return kEndOfFile;
  ++ahead_index_;
  ++position;
  after_comma = false;
  return b;
}

// Makes CR LF count as one line end. Any other byte after the CR stays unread, so a lone CR ends a
// line too.
kqbase::Result<void, RuntimeError> FileChannel::skip_lf_after_cr(int delivered) {
  if (delivered != '\r') return {};
  KQ_TRY_ASSIGN(const int next, peek_byte());
  if (next == '\n') KQ_TRY(fill_buf());
  return {};
}

// Finds the next c at or after the read index, or returns ahead_filled_ if the buffer has none.
// With a comma at 40, calls from index 10 to 40 share one search; at 41 the cached hit lies behind
// and the search is repeated.
std::size_t FileChannel::next_in_buffer(std::uint8_t c, std::size_t& cached) {
  if (cached == kNotSearched || cached < ahead_index_) {
    const void* hit = std::memchr(ahead_.get() + ahead_index_, c, ahead_filled_ - ahead_index_);
    cached = hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - ahead_.get()) : ahead_filled_;
  }
  return cached;
}

// Returns the next line without its line end, or no value when the file ends before any byte. An
// empty line gives an empty view instead, and a last line without a line end still counts. The
// view points into the read-ahead buffer or line_, so it holds only until the next read on this
// channel.
kqbase::Result<std::optional<std::string_view>, RuntimeError> FileChannel::read_line(std::uint64_t max_bytes) {
  line_.clear();
  bool any = false;
  for (;;) {
    if (ahead_index_ == ahead_filled_) {
      KQ_TRY_ASSIGN(const bool got, refill());
      if (!got) break;
    }
    const std::size_t end = std::min(next_in_buffer('\n', next_lf_), next_in_buffer('\r', next_cr_));
    const std::uint8_t* start = ahead_.get() + ahead_index_;
    const std::size_t taken = end - ahead_index_;
    // Tested before this piece is consumed. With a limit of 10, 8 bytes collected and 3 more
    // found, the call fails and those 3 stay unread.
    if (line_.size() + taken > max_bytes) return RuntimeError{err::OutOfMemory};
    ahead_index_ = end;
    position += taken;
    if (taken > 0) {
      any = true;
      after_comma = false;
    }
    if (end == ahead_filled_) {
      // No line end in the buffer: the piece must be saved before the next refill overwrites it.
      line_.append(reinterpret_cast<const char*>(start), taken);
      continue;
    }
    // The line end: one byte, and an LF after a CR.
    const bool cr = ahead_[end] == '\r';
    ++ahead_index_;
    ++position;
    after_comma = false;
    std::string_view line(reinterpret_cast<const char*>(start), taken);
    // A line that lies wholly in the buffer is returned without a copy; only one that crosses a
    // refill is joined in line_.
    if (!line_.empty()) {
      line_.append(line);
      line = line_;
    }
    if (cr) {
      if (ahead_index_ == ahead_filled_ && line.data() != line_.data()) {
        // The refill that looks for the LF replaces the bytes the line lies in.
        line_.assign(line);
        line = line_;
      }
      KQ_TRY(skip_lf_after_cr('\r'));
    }
    return std::optional<std::string_view>(line);
  }
  if (!any) return std::optional<std::string_view>();
  return std::optional<std::string_view>(line_);
}

// Appends the bytes before the next quote, CR or LF, and before the next comma if commas_too is
// set, up to max. Of ab,c" it takes 2 bytes with commas_too and 4 without. It never refills, so 0
// can mean a delimiter, an empty buffer or a max of 0.
std::size_t FileChannel::take_plain(std::string& out, bool commas_too, std::size_t max) {
  if (ahead_index_ == ahead_filled_) return 0;
  const std::uint8_t* const start = ahead_.get() + ahead_index_;
  const std::size_t n = std::min(ahead_filled_ - ahead_index_, max);
  std::size_t end = std::min({next_in_buffer('"', next_quote_), next_in_buffer('\r', next_cr_),
                               next_in_buffer('\n', next_lf_)});
  if (commas_too) end = std::min(end, next_in_buffer(',', next_comma_));
  const std::size_t i = std::min(end - ahead_index_, n);
  if (i == 0) return 0;
  out.append(reinterpret_cast<const char*>(start), i);
  ahead_index_ += i;
  position += i;
  after_comma = false;
  return i;
}

// Meant for a used-up buffer, since refill replaces whatever is left in it.
kqbase::Result<bool, RuntimeError> FileChannel::input_at_end_after_refill() {
  KQ_TRY_ASSIGN(const bool got, refill());
  return !got;
}

kqbase::Result<std::vector<std::uint8_t>, RuntimeError> FileChannel::read_at(std::uint64_t p, std::uint64_t k) {
  std::vector<std::uint8_t> bytes(k);
  KQ_TRY(read_at_into(p, bytes));
  return bytes;
}

kqbase::Result<void, RuntimeError> FileChannel::read_at_into(std::uint64_t p, std::span<std::uint8_t> bytes) {
  // Positions count from 1, so p = 1 is offset 0. p = 0 wraps to the largest value and fails the
  // next test.
  const std::uint64_t offset = p - 1;
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return RuntimeError{err::DeviceIoError};
  if (!positional() && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return io_error(errno);
  discard_read_ahead();
  const std::size_t k = bytes.size();
  std::size_t got = 0;
  while (got < k) {
    const ssize_t n = positional() ? ::pread(fd_, bytes.data() + got, k - got, static_cast<off_t>(offset + got))
                                   : ::read(fd_, bytes.data() + got, k - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    // A short read is an error here, unlike in get_record. The bytes already read stay in the
    // caller's span, but position is not advanced.
    if (n == 0) return RuntimeError{err::InputPastEnd};
    got += static_cast<std::size_t>(n);
  }
  position = p + k;
  return {};
}

kqbase::Result<void, RuntimeError> FileChannel::get_record(std::uint64_t n) {
  // Records count from 1: record 3 of length 128 starts at offset 256.
  const std::uint64_t offset = (n - 1) * record_length_;
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return RuntimeError{err::DeviceIoError};
  if (!positional() && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return io_error(errno);
  discard_read_ahead();
  // Blanked first, so a short or absent record shows no bytes of the previous one.
  std::fill(record_buffer.begin(), record_buffer.end(), static_cast<std::uint8_t>(' '));
  std::size_t got = 0;
  while (got < record_buffer.size()) {
    const std::size_t want = record_buffer.size() - got;
    const ssize_t r = positional()
                          ? ::pread(fd_, record_buffer.data() + got, want, static_cast<off_t>(offset + got))
                          : ::read(fd_, record_buffer.data() + got, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (r == 0) break;  // beyond the end: the rest stays blank
    got += static_cast<std::size_t>(r);
  }
  // In record access position counts records, not bytes as in read_at_into.
  position = n + 1;
  return {};
}

kqbase::Result<void, RuntimeError> FileChannel::put_at(std::uint64_t p, std::span<const std::uint8_t> bytes) {
  discard_read_ahead();
  KQ_TRY(write_all_at(p - 1, bytes.data(), bytes.size()));
  // Moved only after the whole write succeeded: 4 bytes put at 5 leave position at 9.
  position = p + bytes.size();
  return {};
}

kqbase::Result<void, RuntimeError> FileChannel::put_record(std::uint64_t n) {
  discard_read_ahead();
  KQ_TRY(write_all_at((n - 1) * record_length_, record_buffer.data(), record_buffer.size()));
  position = n + 1;
  return {};
}

kqbase::Result<std::uint64_t, RuntimeError> FileChannel::file_size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return io_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

kqbase::Result<void, RuntimeError> FileChannel::seek_handle(std::uint64_t p) {
  const std::uint64_t offset = p - 1;
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return RuntimeError{err::DeviceIoError};
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return io_error(errno);
  // Discarded only after the seek succeeded, so a failed seek keeps the unread bytes.
  discard_read_ahead();
  return {};
}

// ---- table ----

FileTable& FileTable::operator=(FileTable&& other) noexcept {
  if (this != &other) {
    // Both remembered pointers must go: this table's channels are destroyed by the move, which
    // closes their files, and the other table's channels change owner.
    forget_last();
    other.forget_last();
    channels_ = std::move(other.channels_);
  }
  return *this;
}

kqbase::Result<void, RuntimeError> FileTable::open(std::int32_t number, std::string_view path, FileMode mode,
                                                   std::int32_t record_length) {
  if (number < 1) return RuntimeError{err::BadFileNameOrNumber};
  // The argument checks come before ::open, because opening for Output would already have
  // truncated the file.
  if (contains(number)) return RuntimeError{err::FileAlreadyOpen};
  // A Random length of 0 or less becomes 1, and the other modes use 1 whatever was passed.
  const std::uint64_t length = mode == FileMode::Random ? static_cast<std::uint64_t>(std::max(record_length, 1)) : 1;
  if (length > kMaxIoBufferBytes) return RuntimeError{err::OutOfMemory};
  // The system would cut the path at the NUL and open another file, so it is reported as not
  // found.
  if (holds_nul(path)) return RuntimeError{open_error_code(ENOENT, path)};

  // The descriptor is not inherited by programs started through exec, and opening a terminal
  // device does not make it the controlling terminal.
  int flags = O_CLOEXEC | O_NOCTTY;
  switch (mode) {
    case FileMode::Input: flags |= O_RDONLY; break;
    case FileMode::Output: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case FileMode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    case FileMode::Random: case FileMode::Binary: flags |= O_RDWR | O_CREAT; break;
  }
  const std::string native = native_path(path);
  int fd;
  do {
    fd = ::open(native.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return RuntimeError{open_error_code(errno, path)};
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // A directory opens for reading here; as a file it is refused like any access it cannot have.
    ::close(fd);
    return RuntimeError{err::PermissionDenied};
  }
  // From here the channel owns fd. It keeps the path as the program wrote it, not the native form.
  channels_.emplace(number, std::make_unique<FileChannel>(fd, std::string(path), mode, length));
  return {};
}

// A hit is remembered for the next lookup; a miss returns null and leaves the remembered channel
// as it was.
FileChannel* FileTable::find_slow(std::int32_t number) {
  auto it = channels_.find(number);
  if (it == channels_.end()) return nullptr;
  last_ = it->second.get();
  last_number_ = number;
  return last_;
}

void FileTable::remove(std::int32_t number) {
  auto it = channels_.find(number);
  if (it == channels_.end()) return;
  // Forgotten before the erase destroys the channel and closes its file, so last_ never points to
  // a dead channel. An unknown number has already returned without effect.
  forget_last();
  channels_.erase(it);
}

void FileTable::clear() {
  forget_last();
  channels_.clear();
}

}  // namespace kqruntime
