// Directory listing and wildcard matching: DIR$, FILES and the forms layer's file lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kq-base/result.h"
#include "kq-runtime/errors.h"

namespace kqruntime {

// Whether the name matches the pattern, both taken as characters: "?" matches one character, "*"
// any run (the empty one too), every other character itself with only A to Z folded to a to z.
// The whole name must be matched. The pattern is split at its stars and each segment is placed at
// its leftmost possible position; this is exact for these patterns and never backtracks, so the
// time is at most name length × pattern length (no exponential blow-up on "*a*a*a*b").
bool wildcard_match(std::string_view name, std::string_view pattern);

struct DirectoryEntry {
  std::string name;  // well-formed UTF-8; bytes that are not become U+FFFD
  bool is_directory = false;  // a directory, not a link to one
};

// Every entry of the directory but "." and "..", in the order the system gives them; an entry
// that cannot be read is skipped. The error is the system's error number.
kqbase::Result<std::vector<DirectoryEntry>, int> read_directory(const std::string& native_directory);

// A directory operation's error: not found 76, otherwise io_error_code.
std::uint16_t dir_error_code(int error);

// The names that a pattern such as "sub\*.BAS" selects, sorted by their UTF-8 bytes: the last
// path component is the name pattern and the path before it the directory ("." when empty); a
// pattern without a last component (empty, a root, ending in "..") lists its whole path with "*".
// A trailing separator is ignored. Only bare names are returned.
kqbase::Result<std::vector<std::string>, RuntimeError> list_directory(std::string_view pattern);

}  // namespace kqruntime
