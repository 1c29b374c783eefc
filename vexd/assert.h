// Internal invariants of the storage engine. A violated invariant ends the process through
// invariant_failure; file data never reaches these checks (it is validated where it is read).
#pragma once

#include <source_location>
#include <sstream>
#include <string>
#include <string_view>

namespace vexd {

[[noreturn]] void invariant_failure(std::string_view message,
                                    std::source_location where = std::source_location::current());

template <class... Args>
std::string str_cat(const Args&... args) {
  std::ostringstream out;
  ((out << args), ...);
  return out.str();
}

}  // namespace vexd

// VEXD_CHECK(cond, message): message is the diagnostic printed when cond is false.
#define VEXD_CHECK(cond, ...)                    \
  do {                                           \
    if (!(cond)) [[unlikely]]                    \
      ::vexd::invariant_failure(__VA_ARGS__);    \
  } while (0)

// Checks that cost too much for release builds (e.g. a double free only a test can cause).
#ifdef NDEBUG
#define VEXD_DEBUG_CHECK(cond, ...) \
  do {                              \
  } while (0)
#else
#define VEXD_DEBUG_CHECK(cond, ...) VEXD_CHECK(cond, __VA_ARGS__)
#endif
