// The one way out for a violated invariant: run the fatal hook (the terminal host restores the
// terminal there), print the diagnostic, abort. Never reachable from file or program data:
// callers validate such data where it is read.
#pragma once

#include <string_view>

namespace kqbase {

[[noreturn]] void fatal(std::string_view diagnostic);

// Like fatal, with the place of the failed check in the diagnostic.
[[noreturn]] void fatal_at(std::string_view diagnostic, const char* file, int line);

// Run once, before the diagnostic is printed.
using FatalHook = void (*)();
void set_fatal_hook(FatalHook hook);

}  // namespace kqbase

// KQ_CHECK(cond, diagnostic): an invariant; a false cond ends the process.
#define KQ_CHECK(cond, diagnostic)                             \
  do {                                                         \
    if (!(cond)) [[unlikely]]                                  \
      ::kqbase::fatal_at((diagnostic), __FILE__, __LINE__);    \
  } while (0)
