/*
 * Checks the path helpers on plain strings, then the lookup, resolving and loading of files in a
 * temporary directory with mixed-case names. Expected paths start either with dir.path(), the
 * directory as given, or with root, its canonical form, and which one a test uses shows whether
 * the function merely joined the name or resolved it. Errors are compared as exact text, so a
 * changed message fails here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kq-runner/runner.h"
#include "tools/kqtest/temp_dir.h"

namespace kqrunner {
namespace {

namespace fs = std::filesystem;

TEST(ProgramPaths, SamePath) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The comparison is by text: doubled slashes, inner "." components and a trailing slash do not
  // count, while case, a leading "./" and ".." do. "/opt/x/../app/kqrt" stays different because x
  // could be a link that leads elsewhere.
  const Case cases[] = {
      {"/opt/app/kqrt", "/opt/app/kqrt", true},  {"/opt//app/kqrt", "/opt/app/kqrt", true},
      {"/opt/./app/kqrt/", "/opt/app/kqrt", true}, {"/opt/app/KQRT", "/opt/app/kqrt", false},
      {"opt/app/kqrt", "/opt/app/kqrt", false},  {"./kqrt", "kqrt", false},
      {"/opt/x/../app/kqrt", "/opt/app/kqrt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ProgramPaths, Extension) {
  struct Case {
    const char* path;
    std::optional<std::string_view> extension;
  };
  // An empty extension means the name ends in a dot, and nullopt that it has none. A leading dot
  // alone starts no extension, so ".kqc" has none, but "..." splits at its last dot into ".." and
  // "". A trailing "/" or "/." is ignored, and the case is kept.
  const Case cases[] = {
      {"prog.kqc", "kqc"},   {"dir.d/prog", std::nullopt}, {"a/b.tar.KQC", "KQC"}, {".kqc", std::nullopt},
      {"prog.", ""},         {"..", std::nullopt},         {"a/..", std::nullopt}, {"/", std::nullopt},
      {"", std::nullopt},    {"prog.kqc/", "kqc"},         {"a/prog.kqc/.", "kqc"}, {"...", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(path_extension(c.path), c.extension) << c.path;
}

TEST(ProgramPaths, ParentDirectory) {
  EXPECT_EQ(parent_directory("/opt/app/kqrt"), "/opt/app");
  EXPECT_EQ(parent_directory("/kqrt"), "/");
  // A bare name gives "." so that the result can still be used as a directory; "/" has no parent
  // and gives "." as well.
  EXPECT_EQ(parent_directory("kqrt"), ".");
  EXPECT_EQ(parent_directory("sub//prog.kqc"), "sub");
  EXPECT_EQ(parent_directory("/"), ".");
}

class ProgramFiles : public ::testing::Test {
 protected:
  // The temporary directory may itself lie behind a symbolic link, and resolved results would then
  // not start with dir.path().
  ProgramFiles() : root(fs::canonical(dir.path()).string()) {
    fs::create_directories(dir.path() / "Sub" / "Deeper");
    std::ofstream(dir.path() / "Sub" / "Deeper" / "Prog.KQC") << "x";
    std::ofstream(dir.path() / "plain.kqc") << "x";
  }

  // Must stay declared before root, whose initialiser reads it: members are initialised in
  // declaration order.
  kqtest::TempDir dir;
  std::string root;
};

TEST_F(ProgramFiles, FindsTheExactEntryFirst) {
  auto r = find_program_file(dir.path().string(), "plain.kqc");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (dir.path() / "plain.kqc").string());  // joined as given, not made absolute
  r = find_program_file(dir.path().string(), root + "/plain.kqc");  // an absolute name stands alone
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, root + "/plain.kqc");
}

TEST_F(ProgramFiles, WalksTheComponentsWithoutCase) {
  // No entry has this exact spelling, so each component is matched in turn: sub to Sub, DEEPER to
  // Deeper, ".." back to Sub, deeper to Deeper, prog.kqc to Prog.KQC. The result has the spelling
  // on disk and no dots.
  auto r = find_program_file(dir.path().string(), "sub/./DEEPER/../deeper/prog.kqc");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, root + "/Sub/Deeper/Prog.KQC");
  // The ".." climbs out of the base directory, so the lookup is not confined to it.
  r = find_program_file(dir.path().string() + "/Sub", "../PLAIN.kqc");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, root + "/plain.kqc");
}

TEST_F(ProgramFiles, Failures) {
  auto r = find_program_file(dir.path().string(), "sub/missing/prog.kqc");
  ASSERT_FALSE(r);
  // The message names the first component without a match, after the part already found in its
  // disk spelling; prog.kqc is never looked for.
  EXPECT_EQ(r.error(), root + "/Sub/missing nicht gefunden");
  // plain.kqc matches as a component, and the failure comes only when its entries are to be
  // listed.
  r = find_program_file(dir.path().string(), "plain.kqc/inner.kqc");  // listing a file
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
}

TEST_F(ProgramFiles, ResolveAbsolutePath) {
  EXPECT_EQ(resolve_absolute_path("").error(), "cannot make an empty path absolute");
  fs::create_directory_symlink(dir.path() / "Sub" / "Deeper", dir.path() / "link");
  auto r = resolve_absolute_path(dir.path().string() + "/link/./Prog.KQC");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, root + "/Sub/Deeper/Prog.KQC");
  // ".." after a link leaves the link's target; a missing tail is kept as written.
  r = resolve_absolute_path(dir.path().string() + "/link/../new/x.kqc");
  ASSERT_TRUE(r);
  // The link leads to Sub/Deeper, so ".." gives Sub. Cancelling "link/.." as text would give root
  // + "/new/x.kqc" instead.
  EXPECT_EQ(*r, root + "/Sub/new/x.kqc");

  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path() / "Sub");
  r = resolve_absolute_path("Deeper//Prog.KQC");
  // The working directory belongs to the whole process. It is put back before the assertion, which
  // would leave the function on failure and strand later tests in a temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, root + "/Sub/Deeper/Prog.KQC");
}

TEST_F(ProgramFiles, ReadWholeFile) {
  auto r = read_whole_file((dir.path() / "plain.kqc").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{'x'}));
  EXPECT_EQ(read_whole_file((dir.path() / "none").string()).error(), "No such file or directory");
  EXPECT_EQ(read_whole_file(dir.path().string()).error(), "Is a directory");
}

TEST_F(ProgramFiles, MapWholeFileGivesTheBytesAndTheReadsErrors) {
  // Copies the bytes out through the span conversion, because spans have no equality operator to
  // compare with.
  const auto bytes_of = [](const FileBytes& b) {
    const std::span<const std::uint8_t> s = b;
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  auto r = map_whole_file((dir.path() / "plain.kqc").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(bytes_of(*r), (std::vector<std::uint8_t>{'x'}));
  // Moved, the mapping goes with the value and is released once.
  FileBytes moved = std::move(r).value();
  EXPECT_EQ(bytes_of(moved), (std::vector<std::uint8_t>{'x'}));
  { std::ofstream(dir.path() / "empty.kqc"); }
  // mmap refuses a length of zero, so an empty file is an edge case of its own; it must come back
  // as a success with no bytes.
  auto empty = map_whole_file((dir.path() / "empty.kqc").string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  // The same texts as from read_whole_file, so a caller can use either function without its
  // messages changing.
  EXPECT_EQ(map_whole_file((dir.path() / "none").string()).error(), "No such file or directory");
  EXPECT_EQ(map_whole_file(dir.path().string()).error(), "Is a directory");
}

}  // namespace
}  // namespace kqrunner
