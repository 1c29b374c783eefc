// Screen and keyboard statements through the real executable with piped input: the final screen
// holds what they drew.
#include "kqrt/tests/executable_fixture.h"

namespace {

using kqrt_testing::Executable;
using kqrt_testing::Ran;

TEST_F(Executable, ScreenStatementsShapeTheFinalScreen) {
  // Cls must remove "gone". ScreenChar reads row 3, column 5, the "h" of "here", and its code 104
  // is printed behind the key in row 4. The last Locate fails on purpose, to show that the screen
  // is still written after an error.
  const std::string exe = bundle(R"(.source "screen.bas"
.proc main
  .local k$ Str
  Stmt 1
  PushStr "gone"
  CallBuiltin PrintItem 1
  CallBuiltin Cls 0
  Stmt 2
  PushInt 3
  PushInt 5
  CallBuiltin Locate 2
  PushStr "here"
  CallBuiltin PrintItem 1
  Stmt 3
  PushInt 1
  PushStr "LIST"
  CallBuiltin KeyDefine 2
  PushInt 1
  CallBuiltin KeyLine 1
  Stmt 4
  CallBuiltin Sleep 0
  Stmt 5
  CallBuiltin Inkey 0
  StoreLocal k$
  PushInt 4
  PushInt 1
  CallBuiltin Locate 2
  LoadLocal k$
  CallBuiltin PrintItem 1
  Stmt 6
  PushInt 3
  PushInt 5
  CallBuiltin ScreenChar 2
  CallBuiltin PrintItem 1
  Stmt 7
  PushInt 0
  PushInt 40
  PushInt 23
  PushInt 47
  PushInt 2
  PushInt 0
  PushInt 2
  CallBuiltin Line 7
  Stmt 8
  PushInt 99
  PushInt 1
  CallBuiltin Locate 2
  End
.end)");
  // Piped input is read whole with its end, so SLEEP ends at once and INKEY$ takes the first key.
  const Ran r = run(exe, {}, "ab\n");
  const std::string softkeys = "1LIST 2 3 4 5 6 7 8 9 10 ";
  // The box covers x 0 to 23 and y 40 to 47. At 8 pixels per cell that is columns 1 to 3 of row 6.
  // Eighteen empty rows follow, and the key line fills row 25 to its full 80 columns.
  EXPECT_EQ(r.out, "\n\n    here\na 104 \n\n\u2588\u2588\u2588\n" + std::string(18, '\n') + softkeys +
                       std::string(80 - softkeys.size(), ' ') + "\n");
  EXPECT_EQ(r.err, "screen.bas:8:0: Runtime error 5: Illegal function call in line 8\n");
  EXPECT_EQ(r.exit_code, 2);
}

TEST_F(Executable, InputCharsReadsCharactersFromAFile) {
  std::ofstream(dir.path() / "chars.txt", std::ios::binary) << "h\xc3\xa9llo";
  const std::string exe = bundle(R"(.source "chars.bas"
.proc main
  Stmt 1
  PushStr "chars.txt"
  PushInt 1
  PushStr "I"
  PushInt 0
  CallBuiltin OpenFile 4
  Stmt 2
  PushInt 3
  PushInt 1
  CallBuiltin InputChars 2
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 3
  PushInt 3
  PushInt 1
  CallBuiltin InputChars 2
  CallBuiltin PrintItem 1
  End
.end)");
  const Ran r = run(exe);
  // The count is in characters, not bytes: three characters take four bytes here. Two characters
  // are left, too few for the second read, which fails with error 62 and prints nothing.
  EXPECT_EQ(r.out, "h\xc3\xa9l\n");
  EXPECT_EQ(r.err, "chars.bas:3:0: Runtime error 62: Input past end of file in line 3\n");
  EXPECT_EQ(r.exit_code, 2);
}

}  // namespace
