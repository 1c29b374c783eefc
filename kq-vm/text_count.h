// Counting Unicode scalar values in valid UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace kqvm {

// Number of scalar values: every byte that is not a continuation byte starts one.
inline std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Byte length of the first n scalar values (the whole text when it has fewer).
inline std::size_t char_prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == 0) return i;
      --n;
    }
  }
  return i;
}

}  // namespace kqvm
