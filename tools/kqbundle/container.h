// Test-support writer of payload containers: a runtime executable with a program image and the
// 48-byte trailer appended, valid or damaged on request. It shares no code with kq-export on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kqbundle {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kTrailerSize = 48;

// What goes into the trailer and after it. The defaults make a valid container.
struct ContainerOptions {
  std::string magic = "KQPCODE!";  // the first 8 bytes are written, short texts padded with zeros
  std::uint32_t container_version = 1;
  std::uint32_t runtime_version = 1;
  std::uint32_t image_version = 4;
  std::optional<std::uint32_t> trailer_target = {};  // default: the target argument
  std::optional<std::uint64_t> payload_offset = {};  // default: where the payload starts
  std::optional<std::uint64_t> payload_length = {};  // default: the payload's size
  std::optional<std::uint64_t> checksum = {};        // default: FNV-1a 64 of the payload
  Bytes after_trailer = {};                          // padding or junk behind the trailer
  // For a Mach-O with a code signature: put the container in front of the signature data and move
  // the signature's data offset (and __LINKEDIT's size) by the inserted length. Off: append at the end.
  bool before_signature = true;
};

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

// The 48 trailer bytes for a payload at `offset`.
Bytes make_trailer(std::span<const std::uint8_t> payload, std::uint64_t offset, std::uint32_t target,
                   const ContainerOptions& options = {});

// exe + payload + trailer + options.after_trailer (inserted before the signature data of a signed Mach-O).
Bytes make_container(std::span<const std::uint8_t> exe, std::span<const std::uint8_t> payload, std::uint32_t target,
                     const ContainerOptions& options = {});

// The target code an executable's header suggests (1 PE, 2 Mach-O, 3 ELF x86-64, 4 ELF aarch64), if any.
std::optional<std::uint32_t> guess_target(std::span<const std::uint8_t> exe);

// Whole-file read and write; write sets the mode to 0755. Errors are the system's texts.
std::optional<Bytes> read_file(const std::string& path, std::string* error = nullptr);
bool write_executable(const std::string& path, std::span<const std::uint8_t> bytes, std::string* error = nullptr);

}  // namespace kqbundle
