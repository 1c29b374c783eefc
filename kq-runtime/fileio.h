// Open regular files by file number: the file table, its channels, and the translation of the
// system's errors into BASIC codes.
//
// Sequential files hold UTF-8 text (PRINT # ends lines with LF; the readers accept CR, LF and
// CR LF); random-access and binary files hold the record layout of record_codec.h.
//
// Writes go to the handle directly: every text of PRINT # and WRITE # (a statement's items as one
// text, console.h) is handed to the system whole when it is written, so other channels, other
// processes and a killed run see it at once, a failed write is the error of the statement that
// wrote, and nothing is left unwritten at close. Only sequential input reads ahead.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kq-base/result.h"
#include "kq-runtime/errors.h"
#include "kq-runtime/value.h"

namespace kqruntime {

// The access mode of a channel; OPEN takes it from the first letter of its mode text.
enum class FileMode : std::uint8_t { Input, Output, Append, Random, Binary };

// FILEATTR's code of a mode: 1 Input, 2 Output, 8 Append, 4 Random, 32 Binary.
std::int32_t file_mode_code(FileMode mode);

// One variable bound by FIELD to 4 × width bytes of the record buffer at offset.
struct FieldBinding {
  Value target;  // a Ref
  std::uint64_t offset = 0;
  std::uint64_t width = 0;  // characters
};

inline constexpr std::size_t kReadAheadBytes = 8192;

// Where a path is opened, created, removed or renamed: not found 76 when the path has a parent
// that is missing or no directory, else 53; permission denied (a directory in place of a file
// included) 70; already exists 58; not a directory 76; everything else 57.
std::uint16_t open_error_code(int error, std::string_view path);
// Errors of reading, writing and positioning: the same classes without the parent test.
std::uint16_t io_error_code(int error);

// A program's path as the system takes it: "\" separates components like "/".
std::string native_path(std::string_view path);

// A text with a NUL cannot be handed to the system as a path or name, which would end it at the
// NUL: such a text names nothing, and each operation answers it as it answers a missing name.
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Renames a file or directory without ever replacing an existing target (EEXIST then); 0 or the
// system's error number.
int rename_without_replacing(const std::string& from, const std::string& to);

class FileChannel {
 public:
  // Takes ownership of the open descriptor fd.
  FileChannel(int fd, std::string path, FileMode mode, std::uint64_t record_length);
  ~FileChannel();  // closes the descriptor
  FileChannel(const FileChannel&) = delete;
  FileChannel& operator=(const FileChannel&) = delete;

  const std::string& path() const { return path_; }  // as OPEN received it
  FileMode mode() const { return mode_; }
  std::uint64_t record_length() const { return record_length_; }

  // The current record of random access: record_length blanks at open.
  std::vector<std::uint8_t> record_buffer;
  // Replaced as a whole by every FIELD on the file.
  std::vector<FieldBinding> fields;
  // Random: next record number; Binary: next byte (1-based); Input: one more than the bytes
  // delivered. Output and Append keep what OPEN or SEEK set.
  std::uint64_t position = 1;
  // INPUT # ended an item at a comma; EOF reports "not at end" while it is set.
  bool after_comma = false;
  // The bytes of the last INPUT # item (read_file_item), kept from item to item for their room.
  std::string item_text;

  static constexpr int kEndOfFile = -1;

  // The next byte of sequential input (position += 1, after_comma cleared), or kEndOfFile.
  kqbase::Result<int, RuntimeError> fill_buf();
  // The next byte without taking it, or kEndOfFile.
  kqbase::Result<int, RuntimeError> peek_byte();
  // After a delivered CR, takes an LF that follows it, so that CR LF is one line end.
  kqbase::Result<void, RuntimeError> skip_lf_after_cr(int delivered);
  // The bytes up to the next CR or LF, which is taken with an LF after a CR; at most max_bytes
  // of them (error 7 beyond). None when the file ends before the first byte. Equivalent to
  // fill_buf byte by byte, a buffer at a time. The view lies in the channel's own buffers and
  // holds until its next operation.
  kqbase::Result<std::optional<std::string_view>, RuntimeError> read_line(std::uint64_t max_bytes);
  // Takes the bytes before the first CR, LF, double quote or (unless commas_too is false) comma
  // that the read-ahead buffer holds, at most max of them, and appends them to out; the count.
  // Equivalent to fill_buf for each of them; reads nothing from the file.
  std::size_t take_plain(std::string& out, bool commas_too, std::size_t max);
  // Whether sequential input is at its end: false while the read-ahead buffer holds a byte;
  // otherwise one refill decides (and keeps what it read).
  kqbase::Result<bool, RuntimeError> input_at_end() {
    if (ahead_index_ < ahead_filled_) return false;
    return input_at_end_after_refill();
  }

  // BINARY GET: k bytes from byte p (1-based); error 62 when the file ends first. position = p + k.
  kqbase::Result<std::vector<std::uint8_t>, RuntimeError> read_at(std::uint64_t p, std::uint64_t k);
  // The same into the caller's bytes (k = their count); on an error their contents are undefined.
  kqbase::Result<void, RuntimeError> read_at_into(std::uint64_t p, std::span<std::uint8_t> bytes);
  // GET of record n (n >= 1) into record_buffer; bytes beyond the end stay blanks. position = n + 1.
  kqbase::Result<void, RuntimeError> get_record(std::uint64_t n);
  // BINARY PUT of bytes at byte p (1-based). position = p + size.
  kqbase::Result<void, RuntimeError> put_at(std::uint64_t p, std::span<const std::uint8_t> bytes);
  // PUT of record_buffer as record n (n >= 1). position = n + 1 on success.
  kqbase::Result<void, RuntimeError> put_record(std::uint64_t n);

  // PRINT # and WRITE #: the text at the handle's position (Output) or the end (Append), handed
  // to the system at once and whole; a failure leaves the bytes already accepted in the file.
  kqbase::Result<void, RuntimeError> write_text(std::string_view text) {
    return write_all(text.data(), text.size());
  }
  // The file's size in bytes.
  kqbase::Result<std::uint64_t, RuntimeError> file_size();
  // Sets the handle to byte p - 1 and empties the read-ahead buffer (SEEK on input files, INPUT$
  // of binary files).
  kqbase::Result<void, RuntimeError> seek_handle(std::uint64_t p);

 private:
  kqbase::Result<bool, RuntimeError> input_at_end_after_refill();
  // Refills the empty read-ahead buffer with one read; false at the end of the file.
  kqbase::Result<bool, RuntimeError> refill();
  void discard_read_ahead() {
    ahead_index_ = ahead_filled_ = 0;
    next_lf_ = next_cr_ = next_quote_ = next_comma_ = kNotSearched;
  }
  // The index of the first byte c at or after ahead_index_ in the read-ahead buffer, or
  // ahead_filled_ when it holds none. `cached` remembers the answer for the lines that follow, so
  // that every byte of a buffer is searched once for each of CR and LF.
  std::size_t next_in_buffer(std::uint8_t c, std::size_t& cached);
  bool positional() const { return mode_ == FileMode::Random || mode_ == FileMode::Binary; }
  kqbase::Result<void, RuntimeError> write_all_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n);
  kqbase::Result<void, RuntimeError> write_all(const char* data, std::size_t n);

  int fd_;
  std::string path_;
  FileMode mode_;
  std::uint64_t record_length_;
  std::unique_ptr<std::uint8_t[]> ahead_;  // kReadAheadBytes, made at the first read
  std::size_t ahead_index_ = 0;
  std::size_t ahead_filled_ = 0;
  static constexpr std::size_t kNotSearched = SIZE_MAX;
  std::size_t next_lf_ = kNotSearched;  // for next_in_buffer; a stale index lies below ahead_index_
  std::size_t next_cr_ = kNotSearched;
  std::size_t next_quote_ = kNotSearched;  // for take_plain
  std::size_t next_comma_ = kNotSearched;
  std::string line_;  // a line of read_line that spans refills
};

// Regular files by number, in ascending order. Part of the runtime context; empty at the start of
// every run.
class FileTable {
 public:
  FileTable() = default;
  FileTable(FileTable&& other) noexcept : channels_(std::move(other.channels_)) { other.forget_last(); }
  FileTable& operator=(FileTable&& other) noexcept;

  // Opens path with the access of mode and inserts the channel: 52 for a number below 1, 55 for
  // a number in use, 7 for a record buffer beyond the bound, open_error_code of a refusal. A
  // failure leaves the table as it was.
  kqbase::Result<void, RuntimeError> open(std::int32_t number, std::string_view path, FileMode mode,
                                          std::int32_t record_length);
  // The statements of a loop name the same file again and again: the last channel found is
  // remembered until a channel leaves the table.
  FileChannel* find(std::int32_t number) {
    if (last_ && last_number_ == number) return last_;
    return find_slow(number);
  }
  bool contains(std::int32_t number) { return find(number) != nullptr; }
  bool empty() const { return channels_.empty(); }
  // Closes the file if it is open.
  void remove(std::int32_t number);
  // Closes every file.
  void clear();

  using Map = std::map<std::int32_t, std::unique_ptr<FileChannel>>;
  Map::const_iterator begin() const { return channels_.begin(); }
  Map::const_iterator end() const { return channels_.end(); }

 private:
  FileChannel* find_slow(std::int32_t number);
  void forget_last() { last_ = nullptr; }

  Map channels_;
  FileChannel* last_ = nullptr;  // a channel of channels_, or none
  std::int32_t last_number_ = 0;
};

}  // namespace kqruntime
