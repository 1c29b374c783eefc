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

}  // namespace

std::uint64_t memory_detail::take_budget() {
  static const std::uint64_t machine = std::max<std::uint64_t>(budget_at_start(), 1);
  std::uint64_t expected = 0;
  // A budget a test set first stays.
  if (budget.compare_exchange_strong(expected, machine, std::memory_order_relaxed)) return machine;
  return expected;
}

std::uint64_t set_memory_budget(std::uint64_t bytes) {
  const std::uint64_t before = memory_budget();
  memory_detail::budget.store(std::max<std::uint64_t>(bytes, 1), std::memory_order_relaxed);
  return before;
}

namespace {
// Taken at start-up, before the program can have changed the limits.
[[maybe_unused]] const std::uint64_t budget_taken_at_start = memory_budget();
}  // namespace

}  // namespace kqruntime
