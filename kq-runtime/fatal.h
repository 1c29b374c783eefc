// The one way out for a violated invariant: restore the terminal, print the diagnostic, abort.
#pragma once

#include <string_view>

namespace kqruntime {

// Ends the process. Never reachable from file or program data: callers guard every such path first.
[[noreturn]] void fatal(std::string_view diagnostic);

// A hook run before the diagnostic is printed (the terminal host restores the terminal here).
using FatalHook = void (*)();
void set_fatal_hook(FatalHook hook);

}  // namespace kqruntime

#define KQ_CHECK(cond, msg)                   \
  do {                                        \
    if (!(cond)) [[unlikely]]                 \
      ::kqruntime::fatal(msg);                \
  } while (0)
