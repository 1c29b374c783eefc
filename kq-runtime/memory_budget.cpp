// The memory budget of the program's values: taken from the machine once, replaced by tests.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "kq-runtime/memory_limits.h"

namespace kqruntime {

namespace {

constexpr std::uint64_t kMinMargin = std::uint64_t{64} << 20;

// Physical memory and address-space limit in bytes, 0 where none is known.
std::uint64_t machine_memory_budget(std::uint64_t physical, std::uint64_t address_space) {
  std::uint64_t limit = UINT64_MAX;
  if (physical != 0) limit = physical;
  if (address_space != 0) limit = std::min(limit, address_space);
  const std::uint64_t margin = std::max(limit / 4, kMinMargin);
  return limit > margin ? limit - margin : 0;
}

std::uint64_t budget_at_start() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t physical =
      pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
  std::uint64_t address_space = 0;
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    address_space = static_cast<std::uint64_t>(limit.rlim_cur);
  return machine_memory_budget(physical, address_space);
}

std::atomic<std::uint64_t>& budget_cell() {
  static std::atomic<std::uint64_t> budget{budget_at_start()};
  return budget;
}

}  // namespace

std::uint64_t memory_budget() { return budget_cell().load(std::memory_order_relaxed); }

std::uint64_t set_memory_budget(std::uint64_t bytes) {
  return budget_cell().exchange(bytes, std::memory_order_relaxed);
}

namespace {
// Taken at start-up, before the program can have changed the limits.
[[maybe_unused]] const std::uint64_t budget_taken_at_start = memory_budget();
}  // namespace

bool memory_fits(std::uint64_t bytes) {
  const std::uint64_t held = memory_held(), budget = memory_budget();
  return held <= budget && bytes <= budget - held;
}

}  // namespace kqruntime
