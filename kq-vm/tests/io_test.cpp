// INPUT and LINE INPUT from the keyboard, INPUT # and LINE INPUT #, GET and PUT, FIELD, LSET and
// RSET, run in the interpreter with the scripted host in a scratch directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using kqruntime::InputEvent;
using testing::Harness;
namespace fs = std::filesystem;

class InScratch : public ::testing::Test {
 protected:
  InScratch() {
    std::string pattern = (fs::temp_directory_path() / "kqvm-io-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~InScratch() override {
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  static void write(const char* name, std::string_view bytes) { std::ofstream(name, std::ios::binary) << bytes; }
  static std::string read(const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string screen(Harness& h) { return h.vm().context().screen.render_text(); }

 private:
  fs::path dir_, previous_;
};

using KeyboardInput = InScratch;

const char* kNameAndAge = R"(
.global name Str
.global age Int
.proc main
  Stmt 1
  MakeRefGlobal name
  MakeRefGlobal age
  Input 2 false "Name, age" true
  Stmt 2
  End
.end
)";

TEST_F(KeyboardInput, ItemsAreCountedAndConvertedOrAskedAgain) {
  Harness h(kNameAndAge);
  h.host().push_line("x");                  // one item for two targets
  h.host().push_line("Bob, 32767.5");       // rounds beyond an Int
  h.host().push_line("\"Smith, J\" , 2.5");  // quotes keep the comma; 2.5 goes to even
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_str().view(), "Smith, J");
  EXPECT_EQ(h.global(1).as_i2(), 2);
  EXPECT_EQ(screen(h),
            "Name, age? x\nRedo from start\nName, age? Bob, 32767.5\nRedo from start\n"
            "Name, age? \"Smith, J\" , 2.5\n");
  EXPECT_TRUE(h.vm().stack().empty());
}

TEST_F(KeyboardInput, EndOfInputIsError62) {
  Harness h(kNameAndAge);
  h.host().push_line("only");
  h.host().push(InputEvent::end_of_input());
  EXPECT_EQ(h.run(), RunOutcome::error(62, 1));
}

TEST_F(KeyboardInput, LineInputTakesTheWholeLineAndEmptyLinesStoreDefaults) {
  Harness h(R"(
.global line Str
.global n Dbl
.global t Str
.proc main
  Stmt 1
  MakeRefGlobal line
  Input 1 true none false
  Stmt 2
  MakeRefGlobal n
  Input 1 false none true
  Stmt 3
  MakeRefGlobal t
  Input 1 false "T" false
  End
.end
)");
  h.vm().globals()[1] = Value::r8(5);
  h.vm().globals()[2] = Value::str("old");
  h.host().push_line("a, \"b\", c");
  h.host().push_line("");
  h.host().push_line("");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_str().view(), "a, \"b\", c");
  EXPECT_EQ(h.global(1).as_r8(), 0.0);
  EXPECT_EQ(h.global(2).as_str().view(), "");
  EXPECT_EQ(screen(h), "a, \"b\", c\n? \nT\n");
}

// An ON KEY trap whose key arrives while INPUT waits: the handler runs once, on top of the waiting
// frame; INPUT then goes on with the keys typed before and after, and its prompt shows once.
TEST_F(KeyboardInput, ATrapHandlerRunsWhileInputWaits) {
  Harness h(R"(
.global text Str
.global hits Int
.proc main
  Stmt 1
  PushInt 1
  TrapDefine 0 handler
  PushInt 1
  TrapSet 0 0
  Stmt 2
  MakeRefGlobal text
  Input 1 false "?" false
  Stmt 3
  End
handler:
  Stmt 10
  LoadGlobal hits
  PushInt 1
  AddI2
  StoreGlobal hits
  RetGosub
.end
)");
  // Each key arrives while the program waits in INPUT.
  h.host().schedule_at_time(10, InputEvent::key("a"));
  h.host().schedule_at_time(20, InputEvent::key(std::string("\0;", 2)));  // F1
  h.host().schedule_at_time(30, InputEvent::key("b"));
  h.host().schedule_at_time(40, InputEvent::key("\r"));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(1).as_i2(), 1);
  EXPECT_EQ(h.global(0).as_str().view(), "ab");
  EXPECT_EQ(screen(h), "?ab\n");
}

TEST_F(KeyboardInput, OperandErrors) {
  EXPECT_EQ(testing::run_program(".proc main\n Stmt 1\n Input 1 false none false\n.end"), RunOutcome::error(51, 1));
  EXPECT_EQ(testing::run_program(".proc main\n Stmt 1\n PushInt 1\n Input 1 false none false\n.end"),
            RunOutcome::error(13, 1));
  Harness h(".proc main\n Stmt 1\n Input 0 true none false\n End\n.end");
  h.host().push_line("x");
  EXPECT_EQ(h.run(), RunOutcome::error(51, 1));
}

using FileStatements = InScratch;

TEST_F(FileStatements, InputFromFilesByItemAndByLine) {
  write("in.txt", "1, 2\nabc,\"q \"\"x\"\"\"\nlast line\r\n");
  Harness h(R"(
.global a Int
.global b Lng
.global s Str
.global q Str
.global l Str
.proc main
  Stmt 1
  PushStr "in.txt"
  PushInt 1
  PushStr "I"
  PushInt 0
  CallBuiltin OpenFile 4
  Stmt 2
  PushInt 1
  MakeRefGlobal a
  MakeRefGlobal b
  InputFile 2 false
  Stmt 3
  PushInt 1
  MakeRefGlobal s
  MakeRefGlobal q
  InputFile 2 false
  Stmt 4
  PushInt 1
  MakeRefGlobal l
  InputFile 1 true
  Stmt 5
  PushInt 1
  MakeRefGlobal l
  InputFile 1 true
  End
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::error(62, 5));
  EXPECT_EQ(h.global(0).as_i2(), 1);
  EXPECT_EQ(h.global(1).as_i4(), 2);
  EXPECT_EQ(h.global(2).as_str().view(), "abc");
  EXPECT_EQ(h.global(3).as_str().view(), "q \"x\"");
  EXPECT_EQ(h.global(4).as_str().view(), "last line");
}

// Texts read by INPUT # and LINE INPUT # go into the variable named and nowhere else: a text the
// variable shares with another one stays as it was for that one, and a text of its own takes a
// longer or shorter line whole.
TEST_F(FileStatements, TextsReadIntoAVariableLeaveItsOtherHoldersAlone) {
  write("in.txt", "first\nsecond,third\na much longer line than before\nx\n");
  Harness h(R"(
.global a Str
.global b Str
.global d Str
.proc main
  .local l Str
  Stmt 1
  PushStr "in.txt"
  PushInt 1
  PushStr "I"
  PushInt 0
  CallBuiltin OpenFile 4
  Stmt 2
  PushInt 1
  MakeRefGlobal a
  InputFile 1 true
  LoadGlobal a
  StoreGlobal b
  Stmt 3
  PushInt 1
  MakeRefGlobal a
  InputFile 1 false
  Stmt 4
  PushInt 1
  MakeRefGlobal a
  InputFile 1 false
  Stmt 5
  PushInt 1
  MakeRefGlobal a
  InputFile 1 true
  LoadGlobal a
  StoreLocal l
  Stmt 6
  PushInt 1
  MakeRefLocal l
  InputFile 1 true
  LoadLocal l
  StoreGlobal d
  End
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_str().view(), "a much longer line than before");
  EXPECT_EQ(h.global(1).as_str().view(), "first");
  EXPECT_EQ(h.global(2).as_str().view(), "x");
}

TEST_F(FileStatements, InputFileErrors) {
  write("t.txt", "abc\n");
  const auto run = [](const char* body) {
    std::string source = R"(
.global n Int
.proc main
  Stmt 1
  PushStr "t.txt"
  PushInt 1
  PushStr "I"
  PushInt 0
  CallBuiltin OpenFile 4
  PushStr "o.txt"
  PushInt 2
  PushStr "O"
  PushInt 0
  CallBuiltin OpenFile 4
  Stmt 2
)";
    source += body;
    source += "\n  End\n.end\n";
    return testing::run_program(source);
  };
  EXPECT_EQ(run("PushInt 1\n MakeRefGlobal n\n InputFile 1 false"), RunOutcome::error(64, 2));
  EXPECT_EQ(run("PushInt 2\n MakeRefGlobal n\n InputFile 1 false"), RunOutcome::error(54, 2));
  EXPECT_EQ(run("PushInt 3\n MakeRefGlobal n\n InputFile 1 false"), RunOutcome::error(52, 2));
  EXPECT_EQ(run("PushInt 3\n InputFile 0 false"), RunOutcome::ended());  // no target: no look-up
  EXPECT_EQ(run("PushInt 1\n InputFile 0 true"), RunOutcome::error(51, 2));
  EXPECT_EQ(run("PushInt 1\n PushInt 5\n InputFile 1 false"), RunOutcome::error(13, 2));
  EXPECT_EQ(run("PushStr \"1\"\n MakeRefGlobal n\n InputFile 1 false"), RunOutcome::error(13, 2));
}

// Little-endian UTF-32 of an ASCII text.
std::string utf32(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0', '\0', '\0'};
  return out;
}

TEST_F(FileStatements, FieldLsetRsetPutAndGet) {
  Harness h(R"(
.global a FixedStr(1)
.global b Str
.global loose Str
.proc main
  Stmt 1
  PushStr "r.dat"
  PushInt 1
  PushStr "R"
  PushInt 40
  CallBuiltin OpenFile 4
  Stmt 2
  PushInt 1
  PushInt 6
  MakeRefGlobal a
  PushInt 4
  MakeRefGlobal b
  Field 2
  Stmt 3
  MakeRefGlobal a
  PushStr "xy"
  LsetRset false
  MakeRefGlobal b
  PushStr "\u{E9}"
  LsetRset true
  PushInt 1
  PushInt 3
  GetPut true true 0 0
  Stmt 4
  MakeRefGlobal a
  PushStr "changed"
  LsetRset false
  PushInt 1
  PushInt 3
  GetPut false true 0 0
  Stmt 5
  MakeRefGlobal loose
  PushStr "wxyz"
  LsetRset true
  End
.end
)");
  h.vm().globals()[2] = Value::str("abc");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  // GET brought record 3 back into the buffer and the bound variables.
  EXPECT_EQ(h.global(0).as_str().view(), "xy    ");
  EXPECT_EQ(h.global(1).as_str().view(), "   \xC3\xA9");
  EXPECT_EQ(h.global(2).as_str().view(), "wxy");  // unbound: cut to its own length
  const std::string file = read("r.dat");
  ASSERT_EQ(file.size(), 120u);
  EXPECT_EQ(file.substr(80, 24), utf32("xy    "));
  EXPECT_EQ(file.substr(104, 16), utf32("   ") + std::string("\xE9\0\0\0", 4));
  EXPECT_EQ(h.vm().context().files.find(1)->position, 4u);
}

TEST_F(FileStatements, FieldAndGetPutErrors) {
  const auto run = [](const char* body) {
    std::string source = R"(
.global a Str
.global n Int
.type Big
  huge FixedStr(4294967295)
.end
.proc main
  Stmt 1
  PushStr "r.dat"
  PushInt 1
  PushStr "R"
  PushInt 39
  CallBuiltin OpenFile 4
  PushStr "b.dat"
  PushInt 2
  PushStr "B"
  PushInt 0
  CallBuiltin OpenFile 4
  Stmt 2
)";
    source += body;
    source += "\n  End\n.end\n";
    return testing::run_program(source);
  };
  EXPECT_EQ(run("PushInt 1\n PushInt 10\n MakeRefGlobal a\n Field 1"), RunOutcome::error(50, 2));
  EXPECT_EQ(run("PushInt 1\n PushInt -1\n MakeRefGlobal a\n Field 1"), RunOutcome::error(5, 2));
  EXPECT_EQ(run("PushInt 9\n PushInt 1\n MakeRefGlobal a\n Field 1"), RunOutcome::error(52, 2));
  EXPECT_EQ(run("PushInt 1\n PushInt 0\n GetPut false true 0 0"), RunOutcome::error(5, 2));
  EXPECT_EQ(run("PushInt 1\n PushInt 1\n MakeRefGlobal n\n GetPut false true 7 Big"), RunOutcome::error(59, 2));
  // A fixed string of 2^32 - 1 characters is 16 GiB: error 7 before anything is allocated or read.
  EXPECT_EQ(run("PushInt 2\n PushInt 1\n MakeRefGlobal n\n GetPut false true 7 Big"), RunOutcome::error(7, 2));
  EXPECT_EQ(run("PushInt 2\n PushInt 1\n MakeRefGlobal n\n GetPut true true 7 Big"), RunOutcome::error(7, 2));
  EXPECT_EQ(run("PushInt 1\n PushInt 1\n MakeRefGlobal n\n GetPut false true 8 0"), RunOutcome::error(13, 2));
}

// A FIELD binding of a procedure's local ends when the procedure returns: the slot it named may
// belong to another procedure's local by then, which GET, LSET and PUT must leave alone.
TEST_F(FileStatements, FieldBindingsOfLocalsEndWithTheirFrame) {
  Harness h(R"(
.global g Str
.global seen Int
.global lset Str
.proc main
  Stmt 1
  PushStr "r.dat"
  PushInt 1
  PushStr "R"
  PushInt 40
  CallBuiltin OpenFile 4
  Call bind 0
  Stmt 2
  Call reuse_int 0
  Stmt 3
  Call reuse_str 0
  Stmt 4
  PushInt 1
  PushInt 1
  GetPut false true 0 0
  End
.end
.proc bind
  .local a Str
  Stmt 10
  PushInt 1
  PushInt 5
  MakeRefGlobal g
  PushInt 5
  MakeRefLocal a
  Field 2
  MakeRefGlobal g
  PushStr "glob"
  LsetRset false
  MakeRefLocal a
  PushStr "local"
  LsetRset false
  PushInt 1
  PushInt 1
  GetPut true true 0 0
  RetProc
.end
.proc reuse_int
  .local n Int
  Stmt 20
  PushInt 7
  StoreLocal n
  PushInt 1
  PushInt 1
  GetPut false true 0 0
  LoadLocal n
  StoreGlobal seen
  RetProc
.end
.proc reuse_str
  .local s Str
  Stmt 30
  PushStr "abcdefgh"
  StoreLocal s
  MakeRefLocal s
  PushStr "zz"
  LsetRset false
  PushInt 1
  PushInt 2
  GetPut true true 0 0
  LoadLocal s
  StoreGlobal lset
  RetProc
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(1).as_i2(), 7);                     // GET left the other procedure's Int alone
  EXPECT_EQ(h.global(2).as_str().view(), "zz      ");   // LSET of an unbound text: its own length
  EXPECT_EQ(h.global(0).as_str().view(), "glob ");      // the global's binding still works
  const std::string file = read("r.dat");
  ASSERT_EQ(file.size(), 80u);
  EXPECT_EQ(file.substr(0, 40), utf32("glob local"));
  EXPECT_EQ(file.substr(40, 40), utf32("glob local"));  // record 2 is the buffer GET left
  EXPECT_EQ(h.vm().context().files.find(1)->fields.size(), 1u);
}

TEST_F(FileStatements, BinaryGetAndPut) {
  write("b.dat", "0123456789abcdef");
  Harness h(R"(
.global i Int
.global l Lng
.global t Str
.global rest Str
.proc main
  Stmt 1
  PushStr "b.dat"
  PushInt 1
  PushStr "B"
  PushInt 0
  CallBuiltin OpenFile 4
  Stmt 2
  PushInt 1
  PushInt 5
  MakeRefGlobal i
  GetPut true true 1 0
  Stmt 3
  PushInt 1
  MakeRefGlobal t
  GetPut false false 8 0
  Stmt 4
  PushInt 1
  PushInt 14
  MakeRefGlobal l
  GetPut false true 2 0
  End
.end
)");
  h.vm().globals()[0] = Value::i2(0x4241);  // "AB"
  h.vm().globals()[2] = Value::str("xy");   // a text variable reads as many characters as it has
  EXPECT_EQ(h.run(), RunOutcome::error(62, 4));  // a Lng at the last three bytes
  EXPECT_EQ(read("b.dat"), "0123AB6789abcdef");
  // Bytes 7 to 14 as two UTF-32 code points; "6789" and "abcd" are none, so they read as blanks.
  EXPECT_EQ(h.global(2).as_str().view(), "  ");
  EXPECT_EQ(h.vm().context().files.find(1)->position, 15u);
}

// The write system calls this process has made, or none where the system does not count them.
std::optional<std::uint64_t> write_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return std::nullopt;
}

// PRINT #, WRITE # and PRINT # USING hand each statement's bytes to the system with one write,
// whatever the number of its items, a trailing semicolon included.
TEST_F(FileStatements, EachPrintStatementIsOneWrite) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers make write calls of their own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers make write calls of their own";
#endif
#endif
  const std::string turn = R"(
  Stmt 2
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "a"
  CallBuiltin PrintItem 1
  LoadGlobal s
  CallBuiltin PrintItem 1
  PushInt 7
  CallBuiltin PrintItem 1
  CallBuiltin PrintComma 0
  PushStr "b"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 3
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "x"
  CallBuiltin PrintItem 1
  Stmt 4
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "w"
  PushInt 2
  CallBuiltin WriteItems 2
  Stmt 5
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "##"
  PushInt 5
  CallBuiltin PrintUsing 2
  CallBuiltin PrintNewline 0)";
  // The write calls of a run of n turns; the difference of two runs leaves out what a run makes
  // once.
  const auto writes_of = [&](int turns) -> std::optional<std::uint64_t> {
    std::string source = ".global s Str\n.proc main\n  Stmt 1\n  PushStr \"s\"\n  StoreGlobal s\n"
                         "  PushStr \"out.txt\"\n  PushInt 1\n  PushStr \"O\"\n  PushInt 0\n  CallBuiltin OpenFile 4\n";
    for (int i = 0; i < turns; ++i) source += turn;
    source += "\n  Stmt 6\n  End\n.end\n";
    Harness h(source);
    h.vm();  // one run: the count is of this one
    const auto before = write_calls();
    EXPECT_EQ(h.run(), RunOutcome::ended());
    const auto after = write_calls();
    std::string expected;
    for (int i = 0; i < turns; ++i) expected += "as 7          b\nx\"w\",2\n 5\n";
    EXPECT_EQ(read("out.txt"), expected);
    if (!before || !after) return std::nullopt;
    return *after - *before;
  };
  const auto few = writes_of(10), many = writes_of(30);
  if (!few || !many) GTEST_SKIP() << "the system counts no write calls";
  EXPECT_EQ(*many - *few, 4u * 20);
}

// The items of these PRINT # statements are computed between them; each statement's line.
struct ComputedItems {
  const char* what;
  const char* items;  // after PRINT #1,
  const char* line;
};
const ComputedItems kComputedItems[] = {
    {"a text and STR$ of a variable", R"(
  PushStr "x"
  CallBuiltin PrintItem 1
  LoadGlobal i
  CallBuiltin StrStr 1
  CallBuiltin PrintItem 1)",
     "x 5"},
    {"a variable, a joined text and a product", R"(
  LoadGlobal a
  CallBuiltin PrintItem 1
  LoadGlobal b
  LoadGlobal c
  Concat
  CallBuiltin PrintItem 1
  LoadGlobal i
  PushInt 2
  MulI2
  CallBuiltin PrintItem 1)",
     "abc 10 "},
    {"LEFT$, a computed TAB, MID$ and a negation", R"(
  LoadGlobal a
  LoadGlobal b
  Concat
  PushInt 1
  CallBuiltin LeftStr 2
  CallBuiltin PrintItem 1
  LoadGlobal i
  PushInt 3
  AddI2
  CallBuiltin PrintTab 1
  LoadGlobal c
  PushInt 1
  PushInt 1
  CallBuiltin MidStr 3
  CallBuiltin PrintItem 1
  LoadGlobal d
  NegR8
  CallBuiltin PrintItem 1)",
     "a      c-2.5 "},
};

// A program that sets i = 5, a$ = "a", b$ = "b", c$ = "c", d# = 2.5, opens out.txt as #1 and runs
// the statement `turns` times in line 2.
std::string computed_items_program(const ComputedItems& c, int turns, std::string_view after = "  Stmt 6\n  End\n") {
  std::string source = R"(.global i Int
.global a Str
.global b Str
.global c Str
.global d Dbl
.proc main
  Stmt 1
  PushInt 5
  StoreGlobal i
  PushStr "a"
  StoreGlobal a
  PushStr "b"
  StoreGlobal b
  PushStr "c"
  StoreGlobal c
  PushDbl 2.5
  StoreGlobal d
  PushStr "out.txt"
  PushInt 1
  PushStr "O"
  PushInt 0
  CallBuiltin OpenFile 4
)";
  for (int k = 0; k < turns; ++k)
    source += std::string("  Stmt 2\n  SetErl 2\n  PushInt 1\n  CallBuiltin SelectPrintChannel 1") + c.items +
              "\n  CallBuiltin PrintNewline 0\n";
  return source + std::string(after) + ".end\n";
}

// Items computed between them do not split a statement: it is still one write, also when the
// slice's work runs out in the middle of it.
TEST_F(FileStatements, AStatementOfComputedItemsIsOneWrite) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers make write calls of their own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers make write calls of their own";
#endif
#endif
  for (const ComputedItems& c : kComputedItems) {
    for (const std::uint64_t budget : {UINT64_MAX, std::uint64_t{1}, std::uint64_t{2}}) {
      const auto writes_of = [&](int turns) -> std::optional<std::uint64_t> {
        Harness h(computed_items_program(c, turns));
        h.vm().set_slice_budget(budget);
        const auto before = write_calls();
        EXPECT_EQ(h.run(), RunOutcome::ended()) << c.what;
        const auto after = write_calls();
        std::string expected;
        for (int k = 0; k < turns; ++k) expected += c.line + std::string("\n");
        EXPECT_EQ(read("out.txt"), expected) << c.what;
        if (!before || !after) return std::nullopt;
        return *after - *before;
      };
      const auto few = writes_of(10), many = writes_of(30);
      if (!few || !many) GTEST_SKIP() << "the system counts no write calls";
      EXPECT_EQ(*many - *few, 20u) << c.what << ", slice work " << budget;
    }
  }
}

// A break that arrives between two slices finds each statement whole in the file: a slice whose
// work runs out within a PRINT # statement runs on to the statement's last item.
TEST_F(FileStatements, NoSliceEndsWithinAPrintStatement) {
  for (const ComputedItems& c : kComputedItems) {
    for (const std::uint64_t budget : {1, 2, 3, 5}) {
      fs::remove("out.txt");
      // After the statement the program loops for ever; only the break ends it.
      Harness h(computed_items_program(c, 1, "forever:\n  Stmt 3\n  Jump forever\n"));
      Vm& vm = h.vm();
      vm.set_slice_budget(budget);
      std::optional<RunOutcome> outcome;
      for (int slice = 0; slice < 10000 && !outcome; ++slice) {
        RunStatus s = vm.run_slice(h.host());
        if (s.kind == RunStatus::Kind::Outcome) outcome = s.outcome;
        // Once the statement has printed something, the runner takes a break at once.
        const kqruntime::PrintState& p = vm.context().print;
        if (p.column > 0 || !p.file_held.empty() || !read("out.txt").empty()) vm.context().interrupt_requested = true;
      }
      ASSERT_TRUE(outcome) << c.what;
      EXPECT_EQ(outcome->kind, RunOutcome::Kind::Interrupted) << c.what;
      EXPECT_EQ(read("out.txt"), c.line + std::string("\n")) << c.what << ", slice work " << budget;
    }
  }
}

// What a statement printed before it calls out (a FUNCTION, a built-in that looks at files) is in
// the file for the callee to see; the rest of the statement follows it.
TEST_F(FileStatements, WhatAStatementPrintedIsInTheFileWhenItCallsOut) {
  struct Case {
    const char* what;
    const char* item;  // the item after "ab"
  };
  const Case cases[] = {
      {"LOF", "  PushInt 1\n  CallBuiltin Lof 1"},
      {"a FUNCTION that asks LOF", "  Call size 0"},
  };
  for (const Case& c : cases) {
    const std::string source = std::string(R"(.proc main
  Stmt 1
  PushStr "out.txt"
  PushInt 1
  PushStr "O"
  PushInt 0
  CallBuiltin OpenFile 4
  Stmt 2
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "ab"
  CallBuiltin PrintItem 1
)") + c.item + R"(
  CallBuiltin PrintItem 1
  PushStr "c"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 3
  End
.end
.proc size kind 2
  .result Lng
  Stmt 10
  PushInt 1
  CallBuiltin Lof 1
  RetFn
.end
)";
    EXPECT_EQ(testing::run_program(source), RunOutcome::ended()) << c.what;
    EXPECT_EQ(read("out.txt"), "ab 2 c\n") << c.what;
  }
}

// Items waiting for the rest of their statement are in the file when the statement ends early.
TEST_F(FileStatements, ItemsOfAStatementThatEndsEarlyAreWritten) {
  struct Case {
    const char* what;
    const char* rest;  // after PRINT #1, "kept";
    RunOutcome outcome;
    const char* file;
  };
  const Case cases[] = {
      {"an empty last item", "  PushStr \"\"\n  CallBuiltin PrintItem 1\n  End", RunOutcome::ended(), "kept"},
      {"a failing TAB", "  CallBuiltin PrintTab 0\n  End", RunOutcome::error(5, 2), "kept"},
      {"a failing USING", "  PushInt 1\n  PushInt 2\n  CallBuiltin PrintUsing 2\n  End", RunOutcome::error(13, 2),
       "kept"},
      {"the next statement", "  Stmt 3\n  End", RunOutcome::ended(), "kept"},
      {"a computed item that fails", "  PushInt 1\n  PushInt 0\n  IDivI2\n  CallBuiltin PrintItem 1\n  End",
       RunOutcome::error(11, 2), "kept"},
      {"a built-in that fails in a computed item",
       "  PushStr \"x\"\n  PushInt -1\n  CallBuiltin LeftStr 2\n  CallBuiltin PrintItem 1\n  End", RunOutcome::error(5, 2),
       "kept"},
  };
  for (const Case& c : cases) {
    const std::string source = std::string(R"(.proc main
  Stmt 1
  PushStr "out.txt"
  PushInt 1
  PushStr "O"
  PushInt 0
  CallBuiltin OpenFile 4
  Stmt 2
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  PushStr "kept"
  CallBuiltin PrintItem 1
)") + c.rest + "\n.end\n";
    EXPECT_EQ(testing::run_program(source), c.outcome) << c.what;
    EXPECT_EQ(read("out.txt"), c.file) << c.what;
  }
}

}  // namespace
}  // namespace kqvm
