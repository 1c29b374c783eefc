/*
 * Ends the process, first giving a registered hook one chance to run.
 */
#include "kq-runtime/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace kqruntime {
namespace {
FatalHook g_hook = nullptr;
}

void set_fatal_hook(FatalHook hook) { g_hook = hook; }

void fatal(std::string_view diagnostic) {
  if (FatalHook hook = g_hook) {
    // Cleared before the call, so a hook that itself ends in fatal is not entered again.
    g_hook = nullptr;
    hook();
  }
  std::fprintf(stderr, "kqrt: interner Fehler: %.*s\n", static_cast<int>(diagnostic.size()),
               diagnostic.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kqruntime
