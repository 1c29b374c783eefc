// libFuzzer entry for the stored ISAM metadata and rows read back from a database file: the index
// list text, and record bytes split into columns and turned into index keys. Any bytes must give
// descriptors, values or BASIC errors, never a crash; a list that parses formats back to itself.
//
// The first byte selects the reader; the rest is the stored value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kq-base/fatal.h"
#include "kq-runtime/isam.h"

using namespace kqruntime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<RecordType> types = {{"Inner", {{ValueType::Sng, 0}, {ValueType::FixedStr, 2}}}};
  const std::vector<IsamColumn> columns = {{"a", {ValueType::Int, 0}},      {"b", {ValueType::FixedStr, 3}},
                                           {"c", {ValueType::Udt, 0}},      {"d", {ValueType::Dbl, 0}},
                                           {"e", {ValueType::Cur, 0}},      {"f", {ValueType::Lng, 0}}};
  if (data[0] % 2 == 0) {
    auto list = isam_parse_index_list(text);
    if (!list) {
      KQ_CHECK(list.error().code == 88, "index list refused with another code");
      return 0;
    }
    auto again = isam_parse_index_list(isam_index_list_text(*list));
    KQ_CHECK(again && *again == *list, "index list does not round-trip");
    return 0;
  }
  const std::span<const std::uint8_t> record(data + 1, size - 1);
  const std::vector<IndexColumn> index = {{5, true}, {1, false}, {3, false}, {0, true}, {4, false}, {9, false}};
  // Without the nested column every column is a scalar: the key read from the bytes must be the
  // key of the decoded values.
  std::vector<IsamColumn> scalars = columns;
  scalars.erase(scalars.begin() + 2);
  scalars.push_back({"g", {ValueType::Sng, 0}});
  scalars.push_back({"h", {ValueType::FixedStr, 2}});
  std::vector<std::uint64_t> offsets;
  if (isam_scalar_column_offsets(scalars, record.size(), offsets)) {
    auto decoded = isam_decode_record_columns(record, scalars, types);
    KQ_CHECK(decoded.ok(), "a record of scalar columns failed to decode");
    const std::vector<IndexColumn> all = {{0, false}, {1, true}, {2, false}, {3, true}, {4, false}, {5, false}, {6, true}, {9, false}};
    Bytes direct;
    isam_build_index_key_from_record(direct, all, record, scalars, offsets, size);
    KQ_CHECK(direct == isam_build_index_key(all, *decoded, scalars, size), "keys from bytes and from values differ");
  }
  auto values = isam_decode_record_columns(record, columns, types);
  if (!values) return 0;
  const Bytes key = isam_build_index_key(index, *values, columns, size);
  KQ_CHECK(key.size() >= 8, "a key without its record id");
  return 0;
}
