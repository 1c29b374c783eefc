// Counting and cutting valid UTF-8 text by Unicode scalar values; ASCII case folding.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kqruntime {

// Number of scalar values: every byte that is not a continuation byte (10xxxxxx) starts one.
inline std::size_t count_chars(std::string_view s) {
  std::size_t continuation = 0, i = 0;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Bit 7 of a byte set and bit 6 clear; the shift brings each bit 6 under its bit 7.
    continuation += static_cast<std::size_t>(std::popcount(w & ~(w << 1) & kHigh));
  }
  for (; i < s.size(); ++i) continuation += (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  return s.size() - continuation;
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

// Equal texts when only the letters A to Z are folded to a to z; every other byte must match.
inline bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace kqruntime
