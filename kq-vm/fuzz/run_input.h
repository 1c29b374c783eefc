// One fuzz input run as the runner runs a program: the interpreter state built as the runner
// builds it (the forms with their initial values, the ISAM record types, break handling, the
// clock check, KQ_VM_PLAIN), the scripted host fed with the input's events, the run slices and
// the forms loop after the main code ended, all inside the scratch directory. A work budget per
// slice and a bound on the slices end every run.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kq-vm/interp.h"
#include "scratch_dir.h"

namespace kqvm_fuzz {

// The memory budget of the values of a fuzz run (the machine's is tens of GiB): a text or an array
// near the language's limits takes seconds to fill under the sanitizers, and past this budget it
// is error 7 at once, as past the machine's.
inline constexpr std::uint64_t kMemoryBudget = std::uint64_t{512} << 20;

struct RunReport {
  bool ran = false;        // the image loaded and its state fits the memory bound
  std::string screen;      // the screen at the end (render_text)
  std::uint64_t slices = 0;
  kqvm::RunOutcome outcome;  // of the last slice that ended with one
};

RunReport run_input(std::span<const std::uint8_t> input, ScratchDir& scratch);

}  // namespace kqvm_fuzz
