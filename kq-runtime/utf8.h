// Counting and cutting valid UTF-8 text by Unicode scalar values; ASCII case folding.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kqruntime {

// Number of scalar values: every byte that is not a continuation byte (10xxxxxx) starts one.
inline std::size_t count_chars(std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull, kLow = 0x0101010101010101ull;
  // Bit 7 of a byte set and bit 6 clear; the shift brings each bit 6 under its bit 7. The marks
  // are one per byte lane; a multiplication adds the lanes into the top byte (no popcount needed).
  const auto marks = [](std::uint64_t w) { return (w & ~(w << 1) & kHigh) >> 7; };
  std::size_t continuation = 0, i = 0;
  for (; s.size() - i >= 32; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, s.data() + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) == 0) continue;  // ASCII only
    continuation += static_cast<std::size_t>(((marks(w[0]) + marks(w[1]) + marks(w[2]) + marks(w[3])) * kLow) >> 56);
  }
  for (; s.size() - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    continuation += static_cast<std::size_t>((marks(w) * kLow) >> 56);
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

// The scalar value of the UTF-8 sequence at byte i, advancing i past it; -1 for an ill-formed
// sequence (a stray continuation byte, a truncated, overlong or surrogate form, a value above
// U+10FFFF), after which i has advanced past its maximal ill-formed prefix, at least one byte.
inline std::int32_t next_scalar_or_error(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  std::int32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return -1;
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    c = (c << 6) | (b & 0x3F);
  }
  i += k;
  return k == len ? c : -1;
}

// As next_scalar_or_error, with U+FFFD for an ill-formed sequence.
inline char32_t next_scalar(std::string_view s, std::size_t& i) {
  const std::int32_t c = next_scalar_or_error(s, i);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

// Appends the UTF-8 form of c; a surrogate or a value above U+10FFFF appends U+FFFD.
inline void append_scalar(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Whether the bytes are well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
inline bool is_well_formed_utf8(std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (std::size_t i = 0; i < s.size();) {
    std::uint64_t w[4];
    if (s.size() - i >= 32 && (std::memcpy(w, s.data() + i, 32), ((w[0] | w[1] | w[2] | w[3]) & kHigh) == 0)) i += 32;
    else if (s.size() - i >= 8 && (std::memcpy(w, s.data() + i, 8), (w[0] & kHigh) == 0)) i += 8;
    else if (static_cast<unsigned char>(s[i]) < 0x80) ++i;
    else if (next_scalar_or_error(s, i) < 0) return false;
  }
  return true;
}

// The text with every ill-formed part replaced by U+FFFD.
inline std::string with_replacement_chars(std::string_view s) {
  if (is_well_formed_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) append_scalar(out, next_scalar(s, i));
  return out;
}

}  // namespace kqruntime
