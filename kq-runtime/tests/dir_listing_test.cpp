// Wildcard matching against the plain recursive definition, and directory listings by pattern.
#include "kq-runtime/dir_listing.h"

#include <random>

#include "kq-runtime/tests/file_fixture.h"
#include "kq-runtime/utf8.h"

namespace kqruntime {
namespace {

using testing::InScratchDirectory;
using testing::file_text;
using testing::write_file;
namespace fs = std::filesystem;

// The definition as written: at "*" try the rest against every rest of the name, shortest first.
bool reference_match(std::u32string_view name, std::u32string_view p) {
  // An empty pattern matches only an empty name; this ends the recursion.
  if (p.empty()) return name.empty();
  if (p[0] == U'*') {
    // k starts at 0 because "*" may stand for nothing at all, and runs up to the full length so
    // that it can also take the whole rest.
    for (std::size_t k = 0; k <= name.size(); ++k)
      if (reference_match(name.substr(k), p.substr(1))) return true;
    return false;
  }
  // Has to come after the "*" case, or "*" would not match an empty name.
  if (name.empty()) return false;
  const auto fold = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; };
  if (p[0] != U'?' && fold(p[0]) != fold(name[0])) return false;
  return reference_match(name.substr(1), p.substr(1));
}

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_scalar(out, c);
  return out;
}

TEST(Wildcard, AgreesWithTheDefinitionOnRandomPatterns) {
  // The fixed seed gives the same 20000 pairs on each run, so a mismatch can be repeated.
  std::mt19937 rng(12345);
  // Few letters, in both cases, make real matches likely. The accented one takes two bytes in
  // UTF-8 and shows whether "?" counts characters or bytes.
  const std::u32string alphabet = U"aAbB.?*\u00E9";
  const auto pick = [&](std::size_t n, bool pattern) {
    std::u32string s;
    for (std::size_t i = 0; i < n; ++i) {
      char32_t c = alphabet[rng() % alphabet.size()];
      // Names get no wildcard characters; these stand only in patterns.
      if (!pattern && (c == U'?' || c == U'*')) c = U'b';
      s += c;
    }
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::u32string name = pick(rng() % 9, false), pattern = pick(rng() % 8, true);
    ASSERT_EQ(wildcard_match(utf8(name), utf8(pattern)), reference_match(name, pattern))
        << utf8(name) << " ~ " << utf8(pattern);
  }
}

TEST(Wildcard, CasesAndPatternsThatWouldBacktrack) {
  EXPECT_TRUE(wildcard_match("a.bas", "*.BAS"));
  EXPECT_TRUE(wildcard_match("B.Bas", "*.bas"));
  // The dot is an ordinary character: "*.*" selects only names that contain one.
  EXPECT_FALSE(wildcard_match("README", "*.*"));
  EXPECT_TRUE(wildcard_match("x", "?"));
  EXPECT_FALSE(wildcard_match("xy", "?"));
  EXPECT_FALSE(wildcard_match("\xC3\xA9", "\xC3\x89"));  // no folding beyond A to Z
  EXPECT_TRUE(wildcard_match("\xC3\xA9", "?"));         // one character, two bytes
  EXPECT_TRUE(wildcard_match("", "*"));
  EXPECT_FALSE(wildcard_match("", "?"));
  // Exponential for a backtracking matcher; immediate here.
  const std::string name(100000, 'a');
  EXPECT_FALSE(wildcard_match(name, "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(wildcard_match(name + "b", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_FALSE(wildcard_match(name, "*aaaaaaaaaaaaaaaaaaaaaaab*"));
}

using DirListing = InScratchDirectory;

TEST_F(DirListing, PatternsSelectNamesInTheirDirectory) {
  for (const char* f : {"a.bas", "B.Bas", "Zeta", "alpha", "c.txt", "x"}) write_file(f, "");
  fs::create_directory("sub");
  write_file("sub/one.bas", "");
  write_file("sub/two.txt", "");
  // Turns an error into a one-element list such as "error 76", so results and failures can be
  // compared in the same way.
  const auto names = [](std::string_view pattern) {
    auto r = list_directory(pattern);
    return r ? *r : std::vector<std::string>{"error " + std::to_string(r.error().code)};
  };
  using V = std::vector<std::string>;
  // Matching ignores case, but the order does not: names sort by character code, capitals first.
  EXPECT_EQ(names("*.BAS"), (V{"B.Bas", "a.bas"}));
  EXPECT_EQ(names("*.*"), (V{"B.Bas", "a.bas", "c.txt"}));
  EXPECT_EQ(names("?"), (V{"x"}));
  EXPECT_EQ(names("*"), (V{"B.Bas", "Zeta", "a.bas", "alpha", "c.txt", "sub", "x"}));  // Zeta before alpha
  // Both "\" and "/" separate directories, and the names come back without the directory in front.
  EXPECT_EQ(names("sub\\*"), (V{"one.bas", "two.txt"}));
  EXPECT_EQ(names("sub/*.bas"), (V{"one.bas"}));
  // With nothing after the separator the directory itself is the entry, while ".." below lists
  // what its parent holds.
  EXPECT_EQ(names("sub\\"), (V{"sub"}));
  EXPECT_EQ(names("sub/.."), names("*"));
  EXPECT_EQ(names(""), names("*"));
  // A pattern without a match gives an empty list; error 76 is kept for a directory that can't be
  // opened as one.
  EXPECT_EQ(names("nothing*"), V{});
  EXPECT_EQ(names("missing/*"), V{"error 76"});
  EXPECT_EQ(names("x/*"), V{"error 76"});  // a file as directory
  EXPECT_FALSE(names("/").empty());
}

TEST_F(DirListing, EntriesTellDirectoriesFromFiles) {
  write_file("f", "");
  fs::create_directory("d");
  fs::create_directory_symlink("d", "link");
  auto entries = read_directory(".");
  ASSERT_TRUE(entries);
  // Collected in a map, so the comparison does not depend on the order of the entries. The link
  // counts as no directory although it leads to one: the entry itself decides, not its target.
  std::map<std::string, bool> kinds;
  for (const DirectoryEntry& e : *entries) kinds[e.name] = e.is_directory;
  EXPECT_EQ(kinds, (std::map<std::string, bool>{{"d", true}, {"f", false}, {"link", false}}));
}

}  // namespace
}  // namespace kqruntime
