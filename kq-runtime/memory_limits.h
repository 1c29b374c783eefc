// Bounds on what one request may allocate. A request beyond them fails with error 7 ("Out of
// memory") before anything is allocated, so that no count taken from a program or a file can
// exhaust the process.
#pragma once

#include <cstdint>

namespace kqruntime {

// Bytes of one text made by a string function or read from a file (a line, an item).
inline constexpr std::uint64_t kMaxTextBytes = std::uint64_t{1} << 28;  // 256 MiB

// Bytes of one file buffer: a record buffer (OPEN ... LEN =) or the bytes of one binary GET or PUT.
inline constexpr std::uint64_t kMaxIoBufferBytes = std::uint64_t{1} << 28;  // 256 MiB

// Values of one decoded record (fields and nested record bodies together).
inline constexpr std::uint64_t kMaxRecordValues = std::uint64_t{1} << 24;

}  // namespace kqruntime
