// The payload container of a stand-alone program: a runtime executable with a program image and a
// 48-byte trailer appended. This module finds and checks the container and loads the image.
//
// Layout: [executable][payload][trailer][0 to 15 zero bytes] up to the end of the search region, which
// is the end of the file, or the code signature's data offset for a signed Mach-O executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kq-base/result.h"
#include "kq-vm/bytecode.h"

namespace kqexport {

using kqbase::Err;
using kqbase::Result;

// Executable kinds, also the target code of a container.
inline constexpr std::uint32_t kTargetPe = 1;      // Windows PE32+ amd64 console executable
inline constexpr std::uint32_t kTargetMachO = 2;   // Mach-O 64-bit arm64 executable
inline constexpr std::uint32_t kTargetElfX64 = 3;  // ELF 64-bit x86-64
inline constexpr std::uint32_t kTargetElfA64 = 4;  // ELF 64-bit aarch64

// The kind of this build's own executable.
constexpr std::uint32_t native_target() {
#if defined(__x86_64__)
  return kTargetElfX64;
#elif defined(__aarch64__)
  return kTargetElfA64;
#else
#error "kqrt is built as an ELF64 executable for x86-64 or aarch64"
#endif
}

// "KQRT-RUNTIME-v1!": lets tools recognise a runtime executable. The runtime never reads it; the entry
// point calls keep_runtime_marker() once so that the bytes stay in the file.
extern const char kRuntimeMarker[17];
inline void keep_runtime_marker() { asm volatile("" : : "r"(kRuntimeMarker) : "memory"); }

// Trailer, all integers little-endian:
//   0 magic "KQPCODE!", 8 container version u32 (1), 12 runtime version u32 (1),
//   16 image format version u32 (4), 20 target u32, 24 payload offset u64 (>= 64),
//   32 payload length u64 (offset + length = trailer offset), 40 FNV-1a 64 of the payload.
inline constexpr std::size_t kTrailerSize = 48;
inline constexpr std::uint32_t kContainerVersion = 1;
inline constexpr std::uint32_t kRuntimeVersion = 1;
inline constexpr std::uint64_t kMinPayloadOffset = 64;

// FNV-1a 64 over the bytes in order.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

struct MachOCommand {
  std::uint32_t cmd = 0;
  std::uint64_t offset = 0;  // of the command in the file
  friend bool operator==(const MachOCommand&, const MachOCommand&) = default;
};

// The load commands of a 64-bit Mach-O file in file order, or the error text.
Result<std::vector<MachOCommand>, std::string> walk_macho_commands(std::span<const std::uint8_t> bytes);

// The kind of the executable (kTargetPe ... kTargetElfA64), or the error text. Expects at least
// 64 bytes; fewer give the truncation text.
Result<std::uint32_t, std::string> detect_executable_kind(std::span<const std::uint8_t> exe);

// Checks the executable's kind against the target, finds and verifies the container and loads its
// payload. Every failure carries one German text. Nothing outside `exe` is read.
Result<kqvm::Program, std::string> read_embedded_program(std::span<const std::uint8_t> exe, std::uint32_t target);

}  // namespace kqexport
