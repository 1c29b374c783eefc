// libFuzzer entry for the readers of data files and typed text: INPUT # items, LINE INPUT # lines,
// record fields decoded from file bytes, and the item, number and wildcard parsers. Any bytes must
// give values or BASIC errors, never a crash, a hang or unbounded memory.
//
// The first byte selects the reader; the rest is the file's contents (or the texts).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kq-runtime/dir_listing.h"
#include "kq-runtime/fileio.h"
#include "kq-runtime/input_items.h"
#include "kq-runtime/record_codec.h"
#include "kq-runtime/text_case.h"

using namespace kqruntime;

namespace {

// A channel over an anonymous file holding the bytes.
int file_of(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

void read_items(const std::uint8_t* data, std::size_t size, bool lines) {
  const int fd = file_of(data, size);
  if (fd < 0) return;
  FileChannel channel(fd, "fuzz", FileMode::Input, 1);
  // Every item but the last consumes at least one byte.
  for (std::size_t i = 0; i <= size + 1; ++i) {
    if (lines ? !read_file_line(channel) : !read_file_item(channel)) break;
    if (!lines) (void)channel.input_at_end();
  }
}

void decode_fields(const std::uint8_t* data, std::size_t size) {
  const std::vector<RecordType> types = {
      {"A", {{ValueType::Int, 0}, {ValueType::FixedStr, 3}, {ValueType::Cur, 0}}},
      {"B", {{ValueType::Udt, 0}, {ValueType::Dbl, 0}, {ValueType::Udt, 0}, {ValueType::Sng, 0}}},
      {"C", {{ValueType::Lng, 0}, {ValueType::Str, 0}}},
  };
  const TypeInit kinds[] = {{ValueType::Int, 0},      {ValueType::Lng, 0}, {ValueType::Sng, 0},
                            {ValueType::Dbl, 0},      {ValueType::Cur, 0}, {ValueType::FixedStr, 5},
                            {ValueType::Udt, 0},      {ValueType::Udt, 1}, {ValueType::Udt, 2},
                            {ValueType::Udt, 7},      {ValueType::FixedStr, 0xFFFFFFFF}};
  const std::span<const std::uint8_t> bytes(data, size);
  std::vector<std::uint8_t> copy(data, data + size);
  for (std::uint64_t offset = 0; offset <= size && offset < 64; ++offset) {
    for (const TypeInit& t : kinds) {
      auto field = decode_record_field(bytes, offset, t, types);
      if (field) (void)encode_record_field(copy, offset, field->value, t, types);
    }
  }
}

void parse_texts(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\n');
  const std::string_view name = text.substr(0, cut), pattern = cut == text.npos ? "" : text.substr(cut + 1);
  (void)wildcard_match(name, pattern);
  for (std::string_view item : split_input_line(text))
    for (Value::Kind k : {Value::Kind::Int, Value::Kind::Lng, Value::Kind::Sng, Value::Kind::Dbl,
                          Value::Kind::Cur, Value::Kind::Str})
      (void)convert_input_item(k, item);
  (void)text_to_upper(text);
  (void)text_to_lower(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0: read_items(data + 1, size - 1, false); break;
    case 1: read_items(data + 1, size - 1, true); break;
    case 2: decode_fields(data + 1, size - 1); break;
    default: parse_texts(data + 1, size - 1); break;
  }
  return 0;
}
