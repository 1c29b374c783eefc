// Input patterns of the XXH3 fixture; shared by the generator and the tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vexd::testing {

// "prng": splitmix64 stream seeded with the length; "seq": (i * 131 + len) mod 256; "zero".
inline std::vector<uint8_t> xxh3_pattern(std::string_view pattern, size_t len) {
  std::vector<uint8_t> out(len);
  if (pattern == "prng") {
    uint64_t state = len;
    for (size_t i = 0; i < len; i += 8) {
      state += 0x9E3779B97F4A7C15ULL;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      for (size_t b = 0; b < 8 && i + b < len; ++b) out[i + b] = static_cast<uint8_t>(z >> (8 * b));
    }
  } else if (pattern == "seq") {
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(i * 131 + len);
  }
  return out;
}

}  // namespace vexd::testing
