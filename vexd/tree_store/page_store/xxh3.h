// XXH3-128 (seed 0, default secret): the checksum of commit slots and B-tree pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vexd/endian.h"

namespace vexd {

// Stands as the checksum of a page written by the running transaction until commit.
inline constexpr u128 DEFERRED_CHECKSUM = 999;

// Stateless; safe on any thread. Inputs above 240 bytes take the widest vector path the
// processor offers (chosen once); every path gives the same value.
u128 xxh3_128(std::span<const uint8_t> data);
u128 xxh3_128(const void* data, size_t len);

// The implementations of the long path, for tests and benchmarks.
enum class Xxh3Path { Scalar, Sse2, Avx2 };
std::vector<Xxh3Path> xxh3_available_paths();
Xxh3Path xxh3_selected_path();
u128 xxh3_128_using(Xxh3Path path, const void* data, size_t len);

}  // namespace vexd
