#include "kq-ui/toolkit.h"

#include <gtest/gtest.h>

namespace kqui {
namespace {

TEST(Toolkit, NamesCompareWithOnlyAsciiLettersFolded) {
  for (const char* name : {"ABOUT", "FileOpen", "filesave", "FILEPRINT", "FindText", "CHANGETEXT", "ColorPalette",
                           "CMNDLGCLOSE", "cmndlgregister"})
    EXPECT_TRUE(is_toolkit_name(name)) << name;
  for (const char* name : {"", "ABOUT2", "FILE", "FILEOPEN ", "ÄBOUT", "MAIN"}) EXPECT_FALSE(is_toolkit_name(name)) << name;
}

}  // namespace
}  // namespace kqui
