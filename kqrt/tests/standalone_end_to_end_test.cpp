// A bundled program on a machine without shared libraries: the library folders are hidden under an
// empty file system in a user and mount namespace of the child's own.
#include <elf.h>

#include <cstring>

#include "kqrt/tests/executable_fixture.h"

namespace kqrt_testing {
namespace {

// Whether the ELF file names a program interpreter, that is, needs the dynamic loader.
bool needs_dynamic_loader(const std::string& path) {
  const std::string bytes = file_text(path);
  if (bytes.size() < sizeof(Elf64_Ehdr)) return true;
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const std::size_t at = header.e_phoff + std::size_t{i} * header.e_phentsize;
    if (at + sizeof(Elf64_Phdr) > bytes.size()) return true;
    Elf64_Phdr program_header;
    std::memcpy(&program_header, bytes.data() + at, sizeof program_header);
    if (program_header.p_type == PT_INTERP) return true;
  }
  return false;
}

// The shell command that hides every shared library and the shared data, then runs "$0": an empty
// file system over /usr, which holds the library folders (/lib and /lib64 link into it). One mount,
// as mount itself needs the libraries.
constexpr const char* kHideLibraries = "mount -t tmpfs none /usr || exit 125; exec \"$0\"";

TEST_F(Executable, RunsWithTheSharedLibrariesHidden) {
  if (needs_dynamic_loader(KQRT_EXE)) GTEST_SKIP() << "this build's kqrt is linked dynamically";
  if (std::system("unshare -rm sh -c 'mount -t tmpfs none /usr' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user and mount namespaces here (unshare -rm)";
  // The zone files are hidden too: a zone given as a rule needs none.
  child_env = {{"TZ", "UTC0"}};
  const std::string exe = bundle(R"(.proc main
  Stmt 1
  PushStr "stra\u{DF}e \u{3A3}\u{399}\u{3A3}\u{3A5}\u{3A6}\u{39F}\u{3A3}"
  CallBuiltin UcaseStr 1
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  PushStr "\u{130}STANBUL \u{3A3}\u{399}\u{3A3}\u{3A5}\u{3A6}\u{39F}\u{3A3}"
  CallBuiltin LcaseStr 1
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  PushStr "|\u{6F22}|"
  CallBuiltin PrintItem 1
  End
.end)");
  // A program that needs the dynamic loader cannot start there: the check that the folders are hidden.
  const Ran dynamic = run("/usr/bin/unshare", {"-rm", "sh", "-c", kHideLibraries, "/usr/bin/unshare"});
  if (dynamic.exit_code != 127) GTEST_SKIP() << "the library folders cannot be hidden here: " << dynamic.err;
  const Ran r = run("/usr/bin/unshare", {"-rm", "sh", "-c", kHideLibraries, exe});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "STRASSE \u03A3\u0399\u03A3\u03A5\u03A6\u039F\u03A3\n"
                   "i\u0307stanbul \u03C3\u03B9\u03C3\u03C5\u03C6\u03BF\u03C2\n"
                   "|\u6F22|\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kqrt_testing
