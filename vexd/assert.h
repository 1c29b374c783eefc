// Internal invariants of the storage engine. A violated invariant ends the process through
// kqbase's fatal path (the fatal hook runs first); file data never reaches these checks: it is
// validated where it is read.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include "kq-base/fatal.h"

namespace vexd {

template <class... Args>
std::string str_cat(const Args&... args) {
  std::ostringstream out;
  ((out << args), ...);
  return out.str();
}

}  // namespace vexd

// VEXD_CHECK(cond, message): message is the diagnostic printed when cond is false; it is
// evaluated only then.
#define VEXD_CHECK(cond, message) KQ_CHECK(cond, message)

// Ends the process with the diagnostic and the place of the call.
#define VEXD_FAIL(message) ::kqbase::fatal_at((message), __FILE__, __LINE__)

// Checks that cost too much for release builds (e.g. a double free only a test can cause).
#ifdef NDEBUG
#define VEXD_DEBUG_CHECK(cond, message) \
  do {                                  \
  } while (0)
#else
#define VEXD_DEBUG_CHECK(cond, message) VEXD_CHECK(cond, message)
#endif
