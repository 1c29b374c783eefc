// The random-number generator of RND and RANDOMIZE: a 24-bit linear congruential generator.
#pragma once

#include <cstdint>

namespace kqruntime {

// The low 24 bits of seed are the generator's state; last is what RND returned last.
struct RndState {
  std::uint32_t seed = 0x50000;
  float last = 0.0f;
};

// Steps the generator and returns the new value in [0, 1), which also becomes last.
float rnd_draw(RndState& state);

// The seed that RANDOMIZE x sets: from the bits of x as a Dbl, hi (bits 48..63) XOR mid (32..47),
// times 256.
std::uint32_t randomize_seed(double x);

// The seed that RND(x) sets for a negative x before it draws, so that RND(-x) repeats RANDOMIZE x
// followed by RND: the same rule with the sign bit flipped.
std::uint32_t negative_rnd_seed(double x);

}  // namespace kqruntime
