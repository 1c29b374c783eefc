// The structure-aware mutator: mutants of the seed images still load far more often than byte
// mutants do, also after long chains of length-changing mutations, and stay within the size given.
#include "image_mutator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz_input.h"
#include "kq-vm/bytecode.h"
#include "tools/kqasm/assembler.h"

namespace kqvm_fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A byte mutator as an unaware fuzzer has it: one byte changed at a place that moves each call.
std::uint32_t byte_state = 1;
std::size_t flip_a_byte(std::uint8_t* data, std::size_t size, std::size_t) {
  if (size == 0) return 0;
  byte_state = byte_state * 1103515245u + 12345u;
  data[(byte_state >> 8) % size] ^= static_cast<std::uint8_t>(1u << (byte_state >> 4) % 8);
  return size;
}

struct Seed {
  std::string name;
  Bytes image;
};

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  for (const auto& entry : std::filesystem::directory_iterator(KQ_FUZZ_SEEDS)) {
    if (entry.path().extension() != ".kqs") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto image = kqasm::assemble(text.str());
    EXPECT_TRUE(image) << entry.path() << ": " << kqasm::format_error(image.error());
    if (image) out.push_back({entry.path().filename().string(), image.value()});
  }
  EXPECT_GE(out.size(), 8u);
  return out;
}

bool loads(const Bytes& b) { return kqvm::load_program(b).ok(); }

Bytes mutant(const Bytes& from, unsigned seed, std::size_t max_size) {
  Bytes b = from;
  b.resize(std::max(max_size, from.size()));
  b.resize(mutate_input(b.data(), from.size(), max_size, seed, flip_a_byte));
  return b;
}

TEST(ImageMutator, MostMutantsStillLoad) {
  constexpr unsigned kMutants = 400;
  for (const Seed& s : seeds()) {
    ASSERT_TRUE(loads(s.image)) << s.name;
    unsigned loaded = 0, changed = 0, byte_loaded = 0;
    for (unsigned seed = 1; seed <= kMutants; ++seed) {
      const Bytes m = mutant(s.image, seed, s.image.size() + 256);
      loaded += loads(m);
      changed += m != s.image;
      Bytes flipped = s.image;
      flip_a_byte(flipped.data(), flipped.size(), flipped.size());
      byte_loaded += loads(flipped);
    }
    EXPECT_GE(loaded, kMutants * 6 / 10) << s.name;
    EXPECT_GE(changed, kMutants * 9 / 10) << s.name;
    EXPECT_GE(loaded, 2 * byte_loaded) << s.name;
  }
}

// A fuzzer keeps mutating its mutants: after many steps, including every change of a length, the
// images still load and their events still start where the image ends.
TEST(ImageMutator, ChainsOfMutantsKeepTheImageBookkeeping) {
  for (const Seed& s : seeds()) {
    Bytes current = s.image;
    unsigned kept = 0;
    for (unsigned seed = 1; seed <= 300; ++seed) {
      const Bytes m = mutant(current, seed * 7919u, current.size() + 512);
      if (!loads(m)) continue;
      const std::size_t end = image_end(m);
      ASSERT_LE(end, m.size()) << s.name;
      ASSERT_TRUE(loads(Bytes(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(end)))) << s.name << " step " << seed;
      current = m;
      ++kept;
    }
    EXPECT_GE(kept, 150u) << s.name;
    EXPECT_NE(current, s.image) << s.name;
  }
}

TEST(ImageMutator, StaysWithinTheSizeGiven) {
  for (const Seed& s : seeds()) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
      const Bytes m = mutant(s.image, seed, s.image.size());
      EXPECT_LE(m.size(), s.image.size()) << s.name;
    }
  }
}

}  // namespace
}  // namespace kqvm_fuzz
