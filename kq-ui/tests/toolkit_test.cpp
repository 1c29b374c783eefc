/*
 * Checks which names are recognised as toolkit procedures, and that a prefixed, mixed-case name
 * resolves to its enumerator.
 */
#include "kq-ui/toolkit.h"

#include <gtest/gtest.h>

namespace kqui {
namespace {

TEST(Toolkit, NamesCompareWithOnlyAsciiLettersFoldedAfterTheLastBang) {
  for (const char* name : {"ABOUT", "FileOpen", "filesave", "FILEPRINT", "FindText", "CHANGETEXT", "ColorPalette",
                           "CMNDLGCLOSE", "cmndlgregister", "LIB!FILEPRINT", "a!b!About", "!about"})
    EXPECT_TRUE(is_toolkit_name(name)) << name;
  // The text after the last bang must match whole: "ABOUT!" leaves an empty name, "ABOUT!X" only
  // X.
  for (const char* name : {"", "ABOUT2", "FILE", "FILEOPEN ", "ÄBOUT", "MAIN", "ABOUT!", "ABOUT!X"})
    EXPECT_FALSE(is_toolkit_name(name)) << name;
  EXPECT_EQ(toolkit_procedure("lib!ChangeText"), ToolkitProcedure::ChangeText);
}

}  // namespace
}  // namespace kqui
