/*
 * Both exits share one atomic hook slot, which is emptied before the hook runs, so a nested or
 * later failure skips it and goes on to print and abort.
 */
#include "kq-base/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kqbase {
namespace {
std::atomic<FatalHook> g_hook{nullptr};

void run_hook() {
  if (FatalHook hook = g_hook.exchange(nullptr)) hook();
}
}  // namespace

void set_fatal_hook(FatalHook hook) { g_hook.store(hook); }

void fatal(std::string_view diagnostic) {
  run_hook();
  // The view need not be null-terminated, so its length limits the print.
  std::fprintf(stderr, "kqrt: interner Fehler: %.*s\n", static_cast<int>(diagnostic.size()),
               diagnostic.data());
  std::fflush(stderr);
  std::abort();
}

void fatal_at(std::string_view diagnostic, const char* file, int line) {
  run_hook();
  std::fprintf(stderr, "kqrt: interner Fehler (%s:%d): %.*s\n", file, line,
               static_cast<int>(diagnostic.size()), diagnostic.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kqbase
