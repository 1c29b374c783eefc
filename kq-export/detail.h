// Internal to kq-export: the container's error texts and little-endian reads over file bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kq-base/fatal.h"

namespace kqexport::detail {

// These views point at string literals, so they stay valid for the whole run and can be kept
// without copying.
inline constexpr std::string_view kTruncated = "Abgeschnittenes natives Format/Nutzlast";
inline constexpr std::string_view kPeInvalid = "Ungültiges PE-Format";
inline constexpr std::string_view kPeMachine = "PE-Architektur muss amd64 sein";
inline constexpr std::string_view kPeConsole = "PE muss PE32+ Terminalanwendung sein";
inline constexpr std::string_view kPeDll = "PE muss Executable statt DLL sein";
inline constexpr std::string_view kElfAbi = "ELF-System-ABI muss System V/Linux sein";
inline constexpr std::string_view kElfClass = "ELF muss 64-Bit Little Endian sein";
inline constexpr std::string_view kElfType = "ELF muss ausführbar sein";
inline constexpr std::string_view kElfMachine = "Nicht unterstützte ELF-Architektur";
inline constexpr std::string_view kMachOCpu = "Mach-O-Architektur muss arm64 sein";
inline constexpr std::string_view kMachOType = "Mach-O muss Executable sein";
inline constexpr std::string_view kUnknownKind = "Unbekanntes natives Zielformat (PE/ELF/Mach-O erwartet)";
inline constexpr std::string_view kMachOTableIncomplete = "Mach-O-Kommandotabelle unvollständig";
inline constexpr std::string_view kMachOCommandSize = "Ungültige Mach-O-Kommandolänge";
inline constexpr std::string_view kMachOCommands = "Ungültige Mach-O-Ladekommandos";
inline constexpr std::string_view kOverflow = "Längenüberlauf";
inline constexpr std::string_view kHostMismatch = "Executable-Target passt nicht zum Host";
inline constexpr std::string_view kDuplicateSignature = "Doppelte Mach-O-Signatur";
inline constexpr std::string_view kSignatureCommand = "Ungültiges Signaturkommando";
inline constexpr std::string_view kDataAfterSignature = "Daten hinter Mach-O-Signatur";
inline constexpr std::string_view kNoPayload = "Fehlende oder beschädigte eingebettete Nutzlast (leere kqrt-Vorlage)";
inline constexpr std::string_view kBadContainerVersion = "Inkompatible Container-Version";
inline constexpr std::string_view kBadRuntimeVersion = "Inkompatible Runtime-Version";
inline constexpr std::string_view kBadImageVersion = "Inkompatible KQC-Version";
inline constexpr std::string_view kPayloadTarget = "Nutzlast-Target passt nicht zum Executable";
inline constexpr std::string_view kPayloadBounds = "Ungültige Nutzlastgrenzen";
inline constexpr std::string_view kChecksum = "Nutzlast-Prüfsumme stimmt nicht";
// Ends in a colon and a space, unlike the texts above, so a detail can follow directly.
inline constexpr std::string_view kNotLoadable = "Eingebettetes Programm nicht ladbar: ";

// True when [offset, offset + size) lies in the bytes; false also when the end overflows.
inline bool holds(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint64_t size) {
  std::uint64_t end = 0;
  // Wraparound is ruled out before the comparison: offset 2^64 - 1 with size 2 would wrap to 1 and
  // pass a plain end check. The end may equal the size, so in 16 bytes offset 12 with size 4 holds
  // and offset 13 does not. An empty range at the very end holds too.
  return !__builtin_add_overflow(offset, size, &end) && end <= bytes.size();
}

// Callers check `holds` first: a read outside the bytes is a fault of this component, never of the file.
template <class T>
T read_le(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  // Stops the process before any byte is indexed, so the loop below needs no bounds test of its
  // own.
  KQ_CHECK(holds(bytes, offset, sizeof(T)), "kq-export: read outside the executable bytes");
  T v = 0;
  // Building the value byte by byte makes it independent of the host's byte order and of
  // alignment: 34 12 gives 0x34 | 0x12 << 8 = 0x1234. The inner cast widens the byte to T first,
  // since a shift of 32 or more on a promoted int would be undefined. The outer cast brings the
  // result back to T where T is narrower than int.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
  return v;
}

inline std::uint16_t u16_at(std::span<const std::uint8_t> b, std::uint64_t off) {
  return read_le<std::uint16_t>(b, off);
}
inline std::uint32_t u32_at(std::span<const std::uint8_t> b, std::uint64_t off) {
  return read_le<std::uint32_t>(b, off);
}
// Needs eight bytes from off: in a span of 64 bytes, 56 is the last offset that passes and 57 ends
// the process.
inline std::uint64_t u64_at(std::span<const std::uint8_t> b, std::uint64_t off) {
  return read_le<std::uint64_t>(b, off);
}

}  // namespace kqexport::detail
