// The kqbundle tool end to end: its output is a runnable file the reader accepts.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kq-export/tests/test_support.h"

namespace kqexport::testing {
namespace {

class BundleCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a writable array rather than a
    // pointer to a literal.
    char tmpl[] = "/tmp/kqbundle_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = dir_ + "/hello.kqc";
    ASSERT_TRUE(kqbundle::write_executable(image_, hello_image()));
    // The link is resolved here because in the child process /proc/self/exe would name kqbundle,
    // not this test.
    self_ = "'" + std::filesystem::read_symlink("/proc/self/exe").string() + "'";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Exit code of kqbundle with the arguments (already quoted where needed).
  int run(const std::string& args) {
    const std::string command = std::string("'") + KQBUNDLE_EXE + "' " + args + " 2>/dev/null";
    const int status = std::system(command.c_str());
    // system() returns a wait status, not the exit code; a child ended by a signal gives -1, which
    // no expectation accepts.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_, image_, self_;  // self_: this test binary, quoted
};

TEST_F(BundleCli, BundlesTheOwnBinary) {
  const std::string out = dir_ + "/prog";
  ASSERT_EQ(run(self_ + " '" + image_ + "' -o '" + out + "'"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const auto bytes = read_whole(out);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(read_text(*bytes, native_target()), "ok");

  // Bundling succeeds even with a target that does not fit the ELF executable; the mismatch shows
  // when the reader compares the trailer with its own target.
  ASSERT_EQ(run(self_ + " '" + image_ + "' -o '" + out + "' --target 1"), 0);
  EXPECT_EQ(read_text(*read_whole(out), native_target()), "Nutzlast-Target passt nicht zum Executable");
}

TEST_F(BundleCli, BundlesASignedMachO) {
  KQ_FIXTURE_OR_SKIP(exe, "macho_signed");
  (void)exe;
  const std::string out = dir_ + "/prog-macos";
  ASSERT_EQ(run(std::string("'") + KQ_EXPORT_FIXTURES + "/macho_signed' '" + image_ + "' -o '" + out + "'"), 0);
  EXPECT_EQ(read_text(*read_whole(out), kTargetMachO), "ok");
}

// Exit code 2 stands for a malformed command line, and 1 for arguments that parse but name files
// the tool cannot bundle, such as a missing executable or an image in its place.
TEST_F(BundleCli, RefusesBadArguments) {
  EXPECT_EQ(run(""), 2);
  EXPECT_EQ(run(self_ + " '" + image_ + "'"), 2) << "no -o";
  EXPECT_EQ(run(self_ + " '" + image_ + "' -o"), 2);
  EXPECT_EQ(run(self_ + " '" + image_ + "' -o x --target three"), 2);
  EXPECT_EQ(run("'" + dir_ + "/missing' '" + image_ + "' -o '" + dir_ + "/out'"), 1);
  EXPECT_EQ(run("'" + image_ + "' '" + image_ + "' -o '" + dir_ + "/out'"), 1) << "unknown kind without --target";
}

}  // namespace
}  // namespace kqexport::testing
