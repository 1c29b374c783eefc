// Shifting a run of stored end offsets by one amount: what every in-place leaf edit does to
// the offset arrays behind the pair it adds or removes.
#pragma once

#include <cstdint>
#include <vector>

namespace vexd {

// Adds `delta` to (subtract: takes it from) each of the `count` little-endian 32-bit words
// at `p`, wrapping; true when some result wrapped, that is left 0 .. 2^32 - 1. The widest
// vector path the processor offers is chosen once; every path stores the same words.
bool shift_end_offsets(uint8_t* p, uint32_t count, uint32_t delta, bool subtract);

// The implementations, for tests and benchmarks.
enum class EndShiftPath { Portable, Avx2 };
std::vector<EndShiftPath> end_shift_available_paths();
bool shift_end_offsets_using(EndShiftPath path, uint8_t* p, uint32_t count, uint32_t delta, bool subtract);

}  // namespace vexd
