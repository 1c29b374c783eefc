// Writes the XXH3-128 fixture from the reference library (libxxhash):
//   gen_xxh3_fixture > vexd/tests/data/xxh3_128_vectors.txt
#include <xxhash.h>

#include <cinttypes>
#include <cstdio>
#include <set>

#include "vexd/tests/xxh3_patterns.h"

int main() {
  std::printf("# XXH3_128bits, seed 0, default secret. Columns: length pattern low64 high64\n");
  std::printf("# (hex; the stored 16-byte form is low64 then high64, each little-endian)\n");
  auto emit = [](const char* pattern, size_t len) {
    std::vector<uint8_t> data = vexd::testing::xxh3_pattern(pattern, len);
    XXH128_hash_t h = XXH3_128bits(data.data(), data.size());
    std::printf("%zu %s %016" PRIx64 " %016" PRIx64 "\n", len, pattern, h.low64, h.high64);
  };
  // Lengths 0 to 1100 give 1101 lines, just enough for the test's demand of more than 1100
  // vectors.
  for (size_t len = 0; len <= 1100; ++len) emit("prng", len);
  const std::set<size_t> boundaries = {0,    1,    2,    3,    4,    7,    8,    9,    15,   16,
                                       17,   31,   32,   33,   63,   64,   65,   96,   97,   127,
                                       128,  129,  160,  192,  239,  240,  241,  255,  256,  1023,
                                       1024, 1025, 1087, 1088, 1089, 2047, 2048, 2049, 3071, 3072,
                                       3073, 4095, 4096, 4097, 5120, 8191, 8192};
  // Boundaries up to 1100 already have their prng line from the loop above, so this adds only
  // those from 2047 to 8192.
  for (size_t len : boundaries)
    if (len > 1100) emit("prng", len);
  // The other two patterns run over the whole boundary set, including length 0, where each pattern
  // yields the same empty input.
  for (size_t len : boundaries) emit("seq", len);
  for (size_t len : boundaries) emit("zero", len);
  return 0;
}
