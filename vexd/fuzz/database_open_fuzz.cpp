// libFuzzer entry: a database file the engine wrote, damaged. Byte 0 chooses the image (bit
// 0: cleanly closed or abandoned after its last commit) and whether the file is cut (bit 1,
// to the length the next two bytes give, in 512-byte units); then each group of four bytes
// flips bits: a 24-bit offset into the used part of the file and the xor byte. The damaged
// file is opened, every table read, a step committed, and opened once more: values or errors,
// never a crash, a hang or a read outside the file.
#include <cstddef>
#include <cstdint>

#include "vexd/tests/db_damage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& base = vexd::testing::damage_base();
  std::vector<uint8_t> file = (data[0] & 1) ? base.abandoned : base.clean;
  size_t at = 1;
  if ((data[0] & 2) && size >= 3) {
    file.resize(std::min<size_t>(file.size() + 4096, (size_t{data[1]} | size_t{data[2]} << 8) * 512));
    at = 3;
  }
  for (; at + 4 <= size && !file.empty(); at += 4) {
    const size_t offset = (size_t{data[at]} | size_t{data[at + 1]} << 8 | size_t{data[at + 2]} << 16) %
                          std::min(file.size(), base.used_end);  // not empty: checked above
    file[offset] ^= data[at + 3];
  }
  vexd::testing::exercise_damaged(std::move(file));
  return 0;
}
