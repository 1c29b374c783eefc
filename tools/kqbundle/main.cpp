// kqbundle <runtime-exe> <image.kqc> -o <out-exe> [--target N]
// Writes a stand-alone program: the runtime with the image and a valid trailer appended, mode 0755.
// Without --target the target follows the runtime's header.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/kqbundle/container.h"

namespace {

// Exit status 2 means a wrong command line; failures with files or the target return 1.
int usage() {
  std::fprintf(stderr, "usage: kqbundle <runtime-exe> <image.kqc> -o <out-exe> [--target N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string runtime, image, out;
  std::optional<std::uint32_t> target;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Both options take the next argument, so neither may come last. They may stand anywhere, and
    // a repeated one replaces the earlier value.
    if ((arg == "-o" || arg == "--target") && i + 1 == argc) return usage();
    if (arg == "-o") {
      out = argv[++i];
    } else if (arg == "--target") {
      char* end = nullptr;
      const unsigned long n = std::strtoul(argv[++i], &end, 10);
      // The empty text needs its own test because strtoul then leaves end at the terminator, as
      // after a full number. "3x" fails on the rest, and 4294967295 is the largest value accepted.
      if (*argv[i] == '\0' || *end != '\0' || n > 0xFFFFFFFFul) return usage();
      target = static_cast<std::uint32_t>(n);
    } else if (runtime.empty()) {
      runtime = arg;
    } else if (image.empty()) {
      image = arg;
    } else {
      return usage();
    }
  }
  if (runtime.empty() || image.empty() || out.empty()) return usage();

  std::string error;
  const auto exe = kqbundle::read_file(runtime, &error);
  if (!exe) {
    std::fprintf(stderr, "kqbundle: %s: %s\n", runtime.c_str(), error.c_str());
    return 1;
  }
  const auto payload = kqbundle::read_file(image, &error);
  if (!payload) {
    std::fprintf(stderr, "kqbundle: %s: %s\n", image.c_str(), error.c_str());
    return 1;
  }
  // A given --target skips the look at the header, so a runtime of unknown kind still works with
  // it.
  if (!target) target = kqbundle::guess_target(*exe);
  if (!target) {
    std::fprintf(stderr, "kqbundle: %s: unknown executable kind, give --target\n", runtime.c_str());
    return 1;
  }
  // Both inputs are completely in memory before the output is opened and emptied, so the output
  // may have the same path as the runtime.
  if (!kqbundle::write_executable(out, kqbundle::make_container(*exe, *payload, *target), &error)) {
    std::fprintf(stderr, "kqbundle: %s: %s\n", out.c_str(), error.c_str());
    return 1;
  }
  return 0;
}
