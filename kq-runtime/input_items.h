// The items of INPUT and INPUT #: splitting a keyboard line, reading an item from a file, and
// converting an item text to the kind of its target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq-base/result.h"
#include "kq-runtime/errors.h"
#include "kq-runtime/fileio.h"
#include "kq-runtime/value.h"

namespace kqruntime {

// Every "D" and "d" of a number text replaced by "E".
std::string replace_d_exponent(std::string_view text);

// A number as INPUT and READ read it, after white space is trimmed from its ends: the empty text
// is 0; "D", "d" and "e" read as "E"; otherwise the whole text must be a decimal literal (or inf,
// infinity, nan in any case, with a sign). INPUT repeats its question for a text that is none,
// INPUT # fails with 64, READ with 13.
std::optional<double> parse_input_number(std::string_view text);

// One item converted for a target whose current value has the given kind; none when it cannot be
// (a number out of the target's range, a text that is no number, a target of no scalar kind).
std::optional<Value> convert_input_item(Value::Kind kind, std::string_view item);

// A keyboard line split at the commas outside double quotes (the quotes stay in the items).
std::vector<std::string_view> split_input_line(std::string_view line);

// Unicode White_Space removed from both ends.
std::string_view trim_unicode_white_space(std::string_view text);

// One INPUT # item from the channel: quoted items keep their text as it stands, unquoted ones are
// trimmed. 62 when the file ends before the item has begun (or inside quotes), 57 for bytes that
// are no UTF-8, 7 for an item beyond the text bound, and the channel's read errors. The text lies
// in the channel's item_text and holds until its next item.
struct FileItem {
  std::string_view text;
  bool quoted = false;
};
kqbase::Result<FileItem, RuntimeError> read_file_item(FileChannel& channel);

// One LINE INPUT # line: the bytes up to the line end. 62 at the end of the file, 57 for bytes
// that are no UTF-8, 7 beyond the text bound. The view holds until the channel's next operation.
kqbase::Result<std::string_view, RuntimeError> read_file_line(FileChannel& channel);

}  // namespace kqruntime
