// libFuzzer entry: any byte string must load or be refused with a LoadError, never crash.
#include <cstddef>
#include <cstdint>

#include "kq-vm/bytecode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto program = kqvm::load_program({data, size});
  if (!program) (void)program.error().to_string();
  return 0;
}
