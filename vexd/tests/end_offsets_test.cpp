// Shifting runs of stored end offsets: every implementation against plain arithmetic, with
// the bytes around the run left alone.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vexd/endian.h"
#include "vexd/tree_store/end_offsets.h"

namespace vexd {
namespace {

const char* name(EndShiftPath p) { return p == EndShiftPath::Avx2 ? "avx2" : "portable"; }

// Runs of every length up to a few vector steps, at every alignment of a word, each way, by
// amounts that wrap no word or one word (the first, a middle one or the last).
TEST(EndOffsets, EveryPathShiftsTheRunAndOnlyTheRun) {
  std::mt19937_64 rng(7);
  for (const EndShiftPath path : end_shift_available_paths()) {
    for (uint32_t count = 0; count <= 41; ++count) {
      for (size_t start = 0; start < 4; ++start) {
        for (const bool subtract : {false, true}) {
          for (int wrap_at = -1; wrap_at < 3; ++wrap_at) {  // -1: none; 0, 1, 2: first, middle, last word
            SCOPED_TRACE(::testing::Message() << name(path) << ", " << count << " words at +" << start
                                              << (subtract ? ", down" : ", up") << ", wrap " << wrap_at);
            std::vector<uint8_t> bytes(start + 4 * size_t{count} + 40);
            for (auto& b : bytes) b = static_cast<uint8_t>(rng());
            const uint32_t delta = static_cast<uint32_t>(rng() % 5000) + 1;
            std::vector<uint32_t> words(count);
            for (uint32_t j = 0; j < count; ++j) {
              // Away from the ends of the range, unless this word is the one to wrap.
              words[j] = delta + static_cast<uint32_t>(rng() % 0x7FFF0000u);
              store_u32(bytes.data() + start + 4 * size_t{j}, words[j]);
            }
            bool wraps = false;
            if (wrap_at >= 0 && count > 0) {
              const uint32_t j = wrap_at == 0 ? 0 : wrap_at == 1 ? count / 2 : count - 1;
              words[j] = subtract ? delta - 1 : UINT32_MAX - delta + 1;
              store_u32(bytes.data() + start + 4 * size_t{j}, words[j]);
              wraps = true;
            }
            std::vector<uint8_t> want = bytes;
            for (uint32_t j = 0; j < count; ++j)
              store_u32(want.data() + start + 4 * size_t{j}, subtract ? words[j] - delta : words[j] + delta);
            EXPECT_EQ(shift_end_offsets_using(path, bytes.data() + start, count, delta, subtract), wraps);
            EXPECT_EQ(bytes, want);
          }
        }
      }
    }
  }
}

// The chosen path is one of them: the same words and the same verdict.
TEST(EndOffsets, TheChosenPathAgreesWithThePortableOne) {
  std::mt19937_64 rng(11);
  for (uint32_t count : {1u, 7u, 8u, 9u, 31u, 64u, 1000u}) {
    for (const bool subtract : {false, true}) {
      std::vector<uint8_t> a(4 * size_t{count});
      for (auto& b : a) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> b = a;
      const uint32_t delta = static_cast<uint32_t>(rng());
      EXPECT_EQ(shift_end_offsets(a.data(), count, delta, subtract),
                shift_end_offsets_using(EndShiftPath::Portable, b.data(), count, delta, subtract));
      EXPECT_EQ(a, b) << count << (subtract ? " down" : " up");
    }
  }
}

}  // namespace
}  // namespace vexd
