// Bounds on what one request may allocate, and the budget of what the program's values hold all
// together. A request beyond either fails with error 7 ("Out of memory") before anything is
// allocated, so that no count taken from a program or a file can exhaust the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace kqruntime {

// Bytes of one text made by a string function or read from a file (a line, an item).
inline constexpr std::uint64_t kMaxTextBytes = std::uint64_t{1} << 28;  // 256 MiB

// Bytes of one file buffer: a record buffer (OPEN ... LEN =) or the bytes of one binary GET or PUT.
inline constexpr std::uint64_t kMaxIoBufferBytes = std::uint64_t{1} << 28;  // 256 MiB

// Values of one decoded record (fields and nested record bodies together).
inline constexpr std::uint64_t kMaxRecordValues = std::uint64_t{1} << 24;

// ---- the memory budget ----
//
// One account holds the bytes of every text block, array's cells and record's fields alive in the
// process; the budget is taken once, at start-up, from the machine: the smaller of the
// physical memory and the address-space limit (RLIMIT_AS), less a margin of a quarter (at least
// 64 MiB) for the code, the stacks, the screen, the allocator's own overhead and the moment a
// result and what it is built from exist together.
//
// The requests whose size comes from the program (a DIM, a fixed-length text, a concatenation,
// SPACE$ and STRING$) ask memory_fits() first and answer 7 when it says no. Other allocations are
// charged without a question (a record's fields, a built-in's copy of a text); a built-in's text
// result that took the account past the budget is given up at once with error 7.

namespace memory_detail {
inline std::atomic<std::uint64_t> held{0};
inline std::atomic<std::uint64_t> budget{0};  // 0 until taken
std::uint64_t take_budget();                   // from the machine, once
}  // namespace memory_detail

inline void memory_charge(std::uint64_t bytes) noexcept {
  memory_detail::held.fetch_add(bytes, std::memory_order_relaxed);
}
inline void memory_discharge(std::uint64_t bytes) noexcept {
  memory_detail::held.fetch_sub(bytes, std::memory_order_relaxed);
}
inline std::uint64_t memory_held() noexcept { return memory_detail::held.load(std::memory_order_relaxed); }

inline std::uint64_t memory_budget() {
  const std::uint64_t budget = memory_detail::budget.load(std::memory_order_relaxed);
  return budget != 0 ? budget : memory_detail::take_budget();
}
// Replaces the budget (tests; at least 1 byte); answers the one it replaced.
std::uint64_t set_memory_budget(std::uint64_t bytes);
// Whether `bytes` more stay within the budget.
inline bool memory_fits(std::uint64_t bytes) {
  const std::uint64_t held = memory_held(), budget = memory_budget();
  return held <= budget && bytes <= budget - held;
}
// Whether the account has passed the budget (by allocations charged without a question).
inline bool memory_over_budget() { return memory_held() > memory_budget(); }

// Bytes charged to the account for as long as the charge lives; a copy charges them once more.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  explicit MemoryCharge(std::uint64_t bytes) noexcept : bytes_(bytes) { memory_charge(bytes_); }
  MemoryCharge(const MemoryCharge& other) noexcept : bytes_(other.bytes_) { memory_charge(bytes_); }
  MemoryCharge(MemoryCharge&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  MemoryCharge& operator=(MemoryCharge other) noexcept {
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~MemoryCharge() { memory_discharge(bytes_); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};

}  // namespace kqruntime
