// Executable-kind checks: PE32+, ELF64 and Mach-O 64 headers, and the Mach-O load-command table.
#include <algorithm>
#include <cstring>
#include <string>

#include "kq-export/detail.h"
#include "kq-export/payload.h"

namespace kqexport {

using namespace detail;

namespace {

using Bytes = std::span<const std::uint8_t>;

Err<std::string> fail(std::string_view text) { return Err(std::string(text)); }

bool starts_with(Bytes b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

Result<std::uint32_t, std::string> pe_kind(Bytes exe) {
  // The caller has checked for 64 bytes, so bytes 60 to 63 exist. The offset is widened to 64 bits
  // because the file may claim 0xFFFFFFFF, and adding up to 94 to that must not wrap.
  const std::uint64_t pe = u32_at(exe, 60);  // e_lfanew
  // Each field is read only once the file reaches past the end of what the check needs.
  if (!holds(exe, pe, 4)) return fail(kTruncated);
  // The length is passed because the literal contains NULs: a view made from the bare pointer
  // would end after "PE".
  if (!starts_with(exe.subspan(pe), std::string_view("PE\0\0", 4))) return fail(kPeInvalid);
  if (!holds(exe, pe, 6)) return fail(kTruncated);
  if (u16_at(exe, pe + 4) != 0x8664) return fail(kPeMachine);
  if (!holds(exe, pe, 26)) return fail(kTruncated);
  if (u16_at(exe, pe + 24) != 0x20B) return fail(kPeConsole);
  if (!holds(exe, pe, 94)) return fail(kTruncated);
  if (u16_at(exe, pe + 92) != 3) return fail(kPeConsole);
  // One masked compare tests two flags: 0x0002 must be set and 0x2000 clear, so 0x0022 passes
  // while 0x2002 and 0x0000 fail.
  if ((u16_at(exe, pe + 22) & 0x2002) != 0x0002) return fail(kPeDll);
  return kTargetPe;
}

// Called with at least 64 bytes: the whole ELF64 header.
Result<std::uint32_t, std::string> elf_kind(Bytes exe) {
  if (exe[7] != 0 && exe[7] != 3) return fail(kElfAbi);
  if (exe[4] != 2 || exe[5] != 1 || exe[6] != 1) return fail(kElfClass);
  const std::uint16_t type = u16_at(exe, 16);
  if (type != 2 && type != 3) return fail(kElfType);
  switch (u16_at(exe, 18)) {
    case 62: return kTargetElfX64;
    case 183: return kTargetElfA64;
    default: return fail(kElfMachine);
  }
}

Result<std::uint32_t, std::string> macho_kind(Bytes exe) {
  if (u32_at(exe, 4) != 0x0100000C) return fail(kMachOCpu);
  if (u32_at(exe, 12) != 2) return fail(kMachOType);
  // Only success matters here; the list is dropped, and a file with a broken table gets an error
  // text instead of a kind.
  auto commands = walk_macho_commands(exe);
  if (!commands) return Err(commands.error());
  return kTargetMachO;
}

}  // namespace

Result<std::vector<MachOCommand>, std::string> walk_macho_commands(Bytes bytes) {
  if (bytes.size() < 24) return fail(kTruncated);
  // Summed in 64 bits: a size field of 0xFFFFFFFF would wrap to 31 in 32 bits and pass the next
  // check.
  const std::uint64_t end = std::uint64_t{u32_at(bytes, 20)} + 32;  // sizeofcmds + header
  if (bytes.size() < end) return fail(kTruncated);
  const std::uint32_t ncmds = u32_at(bytes, 16);

  std::vector<MachOCommand> commands;
  // Every command takes at least 8 bytes of the table, so a huge ncmds cannot make a huge list.
  commands.reserve(std::min<std::uint64_t>(ncmds, (end - 32) / 8));
  std::uint64_t offset = 32;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    std::uint64_t head_end = 0;
    if (__builtin_add_overflow(offset, 8, &head_end)) return fail(kOverflow);
    if (head_end > end) return fail(kMachOCommands);
    const std::uint32_t cmdsize = u32_at(bytes, offset + 4);
    std::uint64_t next = 0;
    if (__builtin_add_overflow(offset, std::uint64_t{cmdsize}, &next)) return fail(kOverflow);
    // Zero is a multiple of 8, so the lower bound is what stops a size of 0 from repeating one
    // entry ncmds times.
    if (cmdsize % 8 != 0 || cmdsize < 8 || next > end) return fail(kMachOCommandSize);
    commands.push_back({u32_at(bytes, offset), offset});
    offset = next;
  }
  // The commands must fill the table exactly: sizes 24 and 16 with a table size of 48 stop at 72,
  // not 80.
  if (offset != end) return fail(kMachOTableIncomplete);
  return commands;
}

Result<std::uint32_t, std::string> detect_executable_kind(Bytes exe) {
  if (exe.size() < 64) return fail(kTruncated);
  if (starts_with(exe, "MZ")) return pe_kind(exe);
  if (starts_with(exe, "\177ELF")) return elf_kind(exe);
  if (u32_at(exe, 0) == 0xFEEDFACF) return macho_kind(exe);
  return fail(kUnknownKind);
}

}  // namespace kqexport
