#include "kq-runtime/rnd.h"

#include <bit>

namespace kqruntime {
namespace {

std::uint32_t seed_from_bits(double x, std::uint64_t flip) {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(x);
  return static_cast<std::uint32_t>((((b >> 48) ^ (b >> 32) ^ flip) & 0xFFFF) * 256);
}

}  // namespace

float rnd_draw(RndState& state) {
  // The product wraps in 32 bits; only the low 24 bits count.
  state.seed = (state.seed * 16598013u + 12820163u) & 0xFFFFFFu;
  state.last = static_cast<float>(state.seed) / 16777216.0f;
  return state.last;
}

std::uint32_t randomize_seed(double x) { return seed_from_bits(x, 0); }

std::uint32_t negative_rnd_seed(double x) { return seed_from_bits(x, 0x8000); }

}  // namespace kqruntime
