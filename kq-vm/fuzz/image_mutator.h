// Structure-aware mutation of fuzz inputs (fuzz_input.h): most mutants of a valid image still
// load, so that the runs reach the interpreter instead of the loader's refusals.
//
// A mutation changes one operand of an instruction (a neighbouring, a boundary or a borrowed
// value), replaces an instruction by another of any size, swaps, copies, inserts or deletes
// instructions within a procedure, or replaces a constant text (often by a file, table or
// environment name). Every change of a length keeps the image's own bookkeeping right: the
// procedure's instruction count and code length, the section's size and the offsets of the
// sections after it. The events after the image are mutated as bytes or get an event appended;
// now and then the whole input is mutated as bytes, as an unaware mutator would.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kqvm_fuzz {

// A byte mutator of libFuzzer's kind (LLVMFuzzerMutate): changes data[0, size) in place, never
// past max_size, and returns the new size.
using ByteMutator = std::size_t (*)(std::uint8_t* data, std::size_t size, std::size_t max_size);

// Mutates the input in place; the result is at most max_size bytes. The seed decides everything
// the byte mutator does not.
std::size_t mutate_input(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed,
                         ByteMutator bytes);

}  // namespace kqvm_fuzz
