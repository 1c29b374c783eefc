// libFuzzer entry: an input is a program image followed by the events of its run (fuzz_input.h),
// run as the runner runs it (run_input.h) in a scratch directory that its paths cannot leave
// (scratch_dir.h), under a work budget. Whatever it does, it must end, fail with a BASIC error,
// wait or run out of budget: never crash, abort, exhaust memory or run away. Mutations keep most
// images loadable (image_mutator.h).
#include <cstddef>
#include <cstdint>

#include "image_mutator.h"
#include "run_input.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kqvm_fuzz::ScratchDir scratch;
  kqvm_fuzz::run_input({data, size}, scratch);
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  return kqvm_fuzz::mutate_input(data, size, max_size, seed, LLVMFuzzerMutate);
}
