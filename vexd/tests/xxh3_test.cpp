/*
 * Compares the hash code with reference results read from a text fixture, rebuilding each input
 * from its pattern name and length so the fixture holds no input bytes. Each vector goes through
 * the general entry point and then through each path reported as available. Two further tests
 * compare the paths with the scalar one on shifted buffers and pin the byte order of a stored
 * hash.
 */
#include "vexd/tree_store/page_store/xxh3.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "vexd/tests/xxh3_patterns.h"

namespace vexd {
namespace {

struct Vector {
  size_t len;
  std::string pattern;
  uint64_t low;
  uint64_t high;
};

std::vector<Vector> load_fixture() {
  std::ifstream in(VEXD_TEST_DATA "/xxh3_128_vectors.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Vector v;
    std::string low, high;
    fields >> v.len >> v.pattern >> low >> high;
    v.low = std::stoull(low, nullptr, 16);
    v.high = std::stoull(high, nullptr, 16);
    out.push_back(v);
  }
  return out;
}

TEST(Xxh3, MatchesReferenceOnEveryPath) {
  auto vectors = load_fixture();
  // A fixture that fails to open yields no vectors, and the loop below would then pass without
  // comparing anything. The prng lengths 0 to 1100 alone give 1101 lines.
  ASSERT_GT(vectors.size(), 1100u);
  auto paths = xxh3_available_paths();
  ASSERT_FALSE(paths.empty());
  for (const auto& v : vectors) {
    auto data = testing::xxh3_pattern(v.pattern, v.len);
    const u128 expected = (static_cast<u128>(v.high) << 64) | v.low;
    ASSERT_EQ(xxh3_128(data.data(), data.size()), expected) << v.len << " " << v.pattern;
    for (Xxh3Path path : paths)
      ASSERT_EQ(xxh3_128_using(path, data.data(), data.size()), expected)
          << v.len << " " << v.pattern << " path " << static_cast<int>(path);
  }
}

TEST(Xxh3, VectorPathsAgreeOnUnalignedInput) {
  std::vector<uint8_t> buffer = testing::xxh3_pattern("prng", 9000);
  // Odd offsets move the input off the buffer's alignment. The furthest read ends at 7 + 8000 =
  // 8007, inside the 9000 bytes.
  for (size_t offset : {1u, 3u, 7u})
    for (size_t len : {241u, 1024u, 4096u, 8000u}) {
      const uint8_t* p = buffer.data() + offset;
      u128 scalar = xxh3_128_using(Xxh3Path::Scalar, p, len);
      for (Xxh3Path path : xxh3_available_paths()) EXPECT_EQ(xxh3_128_using(path, p, len), scalar);
    }
}

TEST(Xxh3, StoredFormIsLowHalfFirst) {
  uint8_t bytes[16];
  u128 value = (static_cast<u128>(0x0102030405060708ULL) << 64) | 0x1112131415161718ULL;
  store_u128(bytes, value);
  EXPECT_EQ(bytes[0], 0x18);
  EXPECT_EQ(bytes[7], 0x11);
  EXPECT_EQ(bytes[8], 0x08);
  EXPECT_EQ(bytes[15], 0x01);
  EXPECT_EQ(load_u128(bytes), value);
  EXPECT_EQ(DEFERRED_CHECKSUM, u128{999});
}

}  // namespace
}  // namespace vexd
