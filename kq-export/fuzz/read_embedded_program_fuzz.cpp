// libFuzzer entry: any byte string taken as an executable must yield a program or one error text,
// never a crash, a hang or unbounded memory. Each input is read as the kind its header names and
// as this build's own kind.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kq-export/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> exe(data, size);
  const auto kind = kqexport::detect_executable_kind(exe);
  if (kind && *kind != kqexport::native_target()) (void)kqexport::read_embedded_program(exe, *kind);
  (void)kqexport::read_embedded_program(exe, kqexport::native_target());
  (void)kqexport::walk_macho_commands(exe);
  return 0;
}
