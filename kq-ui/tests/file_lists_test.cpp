// File, directory and drive lists over a temporary directory.
#include <gtest/gtest.h>

#include <fstream>

#include "kq-ui/tests/forms_fixture.h"
#include "tools/kqtest/temp_dir.h"

namespace kqui {
namespace {

using namespace testing;
using Items = std::vector<std::string>;
namespace fs = std::filesystem;

// Each test gets its own directory of mixed-case names, with files, subdirectories and a link to a
// subdirectory, plus one list control of each kind to read it.
class FileLists : public ::testing::Test {
 protected:
  // Indexes into the definitions below, in the same order; Count names no object.
  enum : std::uint16_t { F, Files, Dirs, Drives, List1, Count };

  FileLists()
      : forms({def("Form1", K::Form), def("File1", K::FileList, F), def("Dir1", K::DirectoryList, F),
               def("Drive1", K::DriveList, F), def("List1", K::ItemList, F)},
              80, 25) {
    for (const char* name : {"report.txt", "README", "b.BAS", "a.bas", "Zeta.TXT", "abc", "ac"})
      std::ofstream(dir.path() / name) << "x";
    for (const char* name : {"beta", "Alpha", "GAMMA", "x.dir"}) fs::create_directory(dir.path() / name);
    fs::create_symlink(dir.path() / "beta", dir.path() / "link_to_beta");
  }

  // Returns a copy, and an empty one also when the list has no items entry. Use items_of where
  // that difference matters.
  Items items(std::uint16_t object) {
    const auto* i = forms.items_of(plain(object));
    return i ? *i : Items{};
  }
  std::string path() const { return dir.path().string(); }

  kqtest::TempDir dir;
  FormsState forms;
};

TEST_F(FileLists, PatternsOverMixedCaseNames) {
  EXPECT_EQ(stored(forms, plain(Files), "PATTERN"), PropertyValue(std::string("*.*")));
  // The null pointer tells a list that was never filled from one that was filled with nothing.
  EXPECT_EQ(forms.items_of(plain(Files)), nullptr);  // never assigned: no items
  ASSERT_TRUE(assign(forms, plain(Files), "PATH", path()));
  // "*.*" needs a dot; directories and the link to one are left out; upper-case order.
  EXPECT_EQ(items(Files), (Items{"a.bas", "b.BAS", "report.txt", "Zeta.TXT"}));
  // The order compares upper-cased names, so README comes before report.txt (REA before REP). The
  // link appears under "*" but not under "*.*" because its name has no dot, while real directories
  // stay out even when, like x.dir, they have one. An empty pattern works like "*".
  const std::pair<std::string, Items> cases[] = {
      // A link to a directory counts as a file.
      {"*", {"a.bas", "abc", "ac", "b.BAS", "link_to_beta", "README", "report.txt", "Zeta.TXT"}},
      {"", {"a.bas", "abc", "ac", "b.BAS", "link_to_beta", "README", "report.txt", "Zeta.TXT"}},
      {"*.BAS", {"a.bas", "b.BAS"}},
      {"a?c", {"abc"}},
      {"*c", {"abc", "ac"}},
      {"nothing*", {}},
  };
  for (const auto& [pattern, expected] : cases) {
    // PATH was assigned once before the loop; changing the pattern is enough to rebuild the list
    // from it.
    ASSERT_TRUE(assign(forms, plain(Files), "PATTERN", pattern));
    EXPECT_EQ(items(Files), expected) << pattern;
  }
}

TEST_F(FileLists, EventsOfPathAndPatternAssignments) {
  ASSERT_TRUE(assign(forms, plain(Files), "PATH", path()));
  ASSERT_TRUE(assign(forms, plain(Files), "PATH", path()));  // rebuilt, but no event
  ASSERT_TRUE(assign(forms, plain(Files), "PATTERN", std::string("*.BAS")));
  ASSERT_TRUE(assign(forms, plain(Files), "PATTERN", std::string("*.BAS")));
  ASSERT_TRUE(assign(forms, plain(Dirs), "PATH", path()));
  ASSERT_TRUE(assign(forms, plain(Drives), "DRIVE", std::string("c:")));
  // Repeating a value queues nothing. A directory list reports a new PATH with two events,
  // PATHCHANGE before CHANGE, while a drive list reports CHANGE alone.
  EXPECT_EQ(take_events(forms), (Events{"PATHCHANGE 1", "PATTERNCHANGE 1", "PATHCHANGE 2", "CHANGE 2", "CHANGE 3"}));
  // The link to a directory is not among the directories.
  EXPECT_EQ(items(Dirs), (Items{"Alpha", "beta", "GAMMA", "x.dir"}));
  EXPECT_EQ(items(Drives), (Items{"\\"}));
}

TEST_F(FileLists, AMissingPathKeepsTheOldItems) {
  ASSERT_TRUE(assign(forms, plain(Files), "PATH", path()));
  // Cutting the four items to two marks the old list: a rebuild would bring back four, so two
  // after the failed assignment prove it was left alone.
  forms.list_items[plain(Files)].resize(2);
  take_events(forms);
  // A raw store, so that the index can lie past the end of the list.
  ASSERT_TRUE(forms.put_property(plain(Files), prop(K::FileList, "LISTINDEX"), std::int32_t{5}));
  EXPECT_EQ(code(assign(forms, plain(Files), "PATH", path() + "/missing")), 76);
  // The new PATH is stored before the directory is read, so it stays even though the assignment
  // fails with 76.
  EXPECT_EQ(stored(forms, plain(Files), "PATH"), PropertyValue(path() + "/missing"));  // stored before
  EXPECT_EQ(items(Files).size(), 2u);
  EXPECT_TRUE(forms.events.empty());
  EXPECT_EQ(code(assign(forms, plain(Dirs), "PATH", path() + "/report.txt")), 76);  // not a directory
  // A PATH with a NUL names no directory, whatever the text before the NUL names.
  for (const std::uint16_t list : {Files, Dirs}) {
    forms.list_items[plain(list)] = {"old"};
    // The explicit length 3 keeps the NUL in the string; without it the text would end there and
    // name the existing directory.
    EXPECT_EQ(code(assign(forms, plain(list), "PATH", path() + std::string("\0zz", 3))), 76) << list;
    EXPECT_EQ(items(list), Items{"old"}) << list;
  }
  EXPECT_TRUE(forms.events.empty());

  // LISTINDEX past the rebuilt list stays; TEXT then reads empty.
  ASSERT_TRUE(assign(forms, plain(Files), "PATH", path()));
  // Index 5 is past the four rebuilt items. Index 2, counted from 0, then reads report.txt.
  EXPECT_EQ(stored(forms, plain(Files), "LISTINDEX"), PropertyValue(std::int32_t{5}));
  auto text = forms.get_property(plain(Files), prop(K::FileList, "TEXT"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, PropertyValue(std::string()));
  ASSERT_TRUE(assign(forms, plain(Files), "LISTINDEX", std::int32_t{2}));
  text = forms.get_property(plain(Files), prop(K::FileList, "TEXT"));
  EXPECT_EQ(*text, PropertyValue(std::string("report.txt")));

  // An existing object of another kind is 421, an object that does not exist is 420.
  EXPECT_EQ(code(forms.refresh_file_list(plain(List1))), 421);
  EXPECT_EQ(code(forms.refresh_file_list(plain(Count))), 420);
}

TEST(FilePatterns, Matching) {
  // Matching ignores the case of ASCII letters, but É and é differ. "?" takes exactly one
  // character, not one byte, so it matches the two-byte é; "*" may match nothing at all.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"a?c", "ABC", true}, {"a?c", "ac", false}, {"*x", "x", true}, {"*x", "abx", true},
      {"*.*", "README", false}, {"*", "", true}, {"?", "é", true}, {"É", "é", false},
  };
  for (const auto& [pattern, name, expected] : cases) EXPECT_EQ(file_pattern_match(pattern, name), expected) << pattern << " " << name;
  EXPECT_TRUE(upper_less("alpha", "Beta"));
  // Names that differ only in case are equal, so neither is less, as a sort's strict ordering
  // requires.
  EXPECT_FALSE(upper_less("ABC", "abc"));
  EXPECT_TRUE(upper_less("ab", "abc"));
}

TEST(FilePatterns, UpperKeysAreTheFullRootUpperCase) {
  // Full mappings that change the length, ill-formed bytes as U+FFFD, no locale's special rules.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"straße", "STRASSE"}, {"\xEF\xAC\x83" "x", "FFIX"}, {"\xC7\x86", "\xC7\x84"},
      {"a\xFF" "b", "A\xEF\xBF\xBD" "B"}, {"istanbul", "ISTANBUL"}, {"\xCF\x82", "\xCE\xA3"},
      {"\xED\xA0\x80" "z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "Z"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, {"\xC3", "\xEF\xBF\xBD"},
  };
  for (const auto& [text, upper] : cases) EXPECT_EQ(upper_key(text), upper) << text;
}

}  // namespace
}  // namespace kqui
