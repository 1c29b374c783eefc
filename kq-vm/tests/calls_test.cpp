/*
 * Runs small kqasm programs through the harness to check the built-ins for printing, constants,
 * shell calls and keyboard input, and compares the number grammar that READ and INPUT share. A run
 * yields a RunOutcome, in which an error carries its code and the line of the statement it arose
 * in. What the program did is then read from its globals, the VM's context or the scripted host.
 * Globals are numbered from 0 in the order of their .global lines. Input is queued on the host
 * before the run, because a prompt that finds none ends in error 62.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kq-runtime/input_items.h"
#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;
using kqruntime::InputEvent;

std::string screen_of(Harness& h) { return h.vm().context().screen.render_text(); }

TEST(Builtins, PrintItemsZonesAndLineEnds) {
  Harness h(R"(
.proc main
  Stmt 1
  PushStr "Hello"
  CallBuiltin PrintItem 1
  PushInt 42
  CallBuiltin PrintItem 1
  CallBuiltin PrintComma 0
  PushDbl -1.5
  CallBuiltin PrintItem2 1
  CallBuiltin PrintNewline 0
  PushStr "###.##"
  PushDbl 3.14159
  CallBuiltin PrintUsing 2
  CallBuiltin PrintNewline 0
  PushStr "a\"b"
  PushInt 7
  CallBuiltin WriteItems 2
  End
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  // "Hello" ends at column 5 and " 42 " at column 9, so the comma pads to column 14. The minus
  // sign takes the place of the leading blank a positive number gets. "###.##" makes a field six
  // wide, hence two blanks before 3.14. WriteItems doubles the inner quote and ends the line
  // itself.
  EXPECT_EQ(screen_of(h), "Hello 42      -1.5 \n  3.14\n\"a\"\"b\",7\n");
}

TEST(Builtins, PrinterChannelAndErrors) {
  Harness h(R"(
.proc main
  Stmt 1
  PushInt -2
  CallBuiltin SelectPrintChannel 1
  PushStr "AB"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  PushStr "E"
  CallBuiltin PrintItem 1
  PushInt -1
  CallBuiltin SelectPrintChannel 1
  Stmt 2
  PushInt 3
  CallBuiltin SelectPrintChannel 1
  End
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::error(52, 2));
  EXPECT_EQ(h.vm().context().print.printer_buffer, "AB\nE");
  EXPECT_EQ(h.vm().context().print.column, 0u);  // selecting the screen resets it
  EXPECT_EQ(testing::run_program(".proc main\n Stmt 1\n CallBuiltin PrintItem 0\n.end"), RunOutcome::error(5, 1));
  // LEN without its text argument.
  EXPECT_EQ(testing::run_program(".proc main\n Stmt 1\n CallBuiltin Len 0\n.end"), RunOutcome::error(13, 1));
  // The operand claims two arguments but the stack holds one. That is malformed code, reported as
  // 51 and not as an error of the BASIC statement.
  EXPECT_EQ(testing::run_program(".proc main\n Stmt 1\n PushInt 1\n CallBuiltin PrintItem 2\n.end"),
            RunOutcome::error(51, 1));
}

TEST(Builtins, NumberToTextAndConstants) {
  Harness h(R"(
.global a Empty
.global b Empty
.global c Empty
.global d Empty
.proc main
  PushInt -5
  CallBuiltin NumberToText 1
  StoreGlobal a
  CallBuiltin ConstLong65536 0
  StoreGlobal b
  PushStr "x"
  CallBuiltin ConstIntZero 1
  StoreGlobal c
  CallBuiltin CursorRow 0
  StoreGlobal d
  End
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  // The text has no trailing blank, unlike a printed number.
  EXPECT_EQ(h.global(0).as_str().view(), "-5");
  EXPECT_EQ(h.global(1).as_i4(), 65536);
  // The constant ignores its text argument and still gives Int 0.
  EXPECT_EQ(h.global(2).as_i2(), 0);
  EXPECT_EQ(h.global(3).as_i2(), 1);
}

TEST(Builtins, ShellThroughTheHost) {
  Harness h(R"(
.global code Empty
.proc main
  CallBuiltin Shell 0
  PushStr "exit 3"
  CallBuiltin ShellFunction 1
  StoreGlobal code
  End
.end
)");
  // The exit code is set on the host beforehand; ShellFunction returns it as a Lng, and the host
  // logs both commands in call order.
  h.host().set_shell_result(kqruntime::ShellResult(3));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i4(), 3);
  EXPECT_EQ(h.host().shell_commands(), (std::vector<std::string>{"", "exit 3"}));
}

TEST(LineInput, RandomizePromptOnceAndItsSeed) {
  const char* src = ".proc main\n Stmt 1\n CallBuiltin Randomize 0\n Stmt 2\n End\n.end";
  Harness h(src);
  // The keys fall due at different times, so the program has to wait with the line half typed. The
  // screen check below shows that resuming does not print the prompt again.
  h.host().schedule_at_time(10, InputEvent::key("1"));
  h.host().schedule_at_time(20, InputEvent::key("\r"));
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(screen_of(h), "Random Number Seed (-32768 to 32767)? 1\n");
  EXPECT_EQ(h.vm().context().rnd.seed, 0x3FF000u);  // the RANDOMIZE 1 rule

  Harness empty(src);
  EXPECT_EQ(empty.run(), RunOutcome::error(62, 1));
}

TEST(LineInput, EditingEchoAndCountMode) {
  Harness line(R"(
.global s Empty
.proc main
  Stmt 1
  CallBuiltin Randomize 0
  End
.end
)");
  // The line grows a, ab, a, aé, a, ac: one backspace removes both bytes of the é. The tab and the
  // extended key leave no trace. The extended key needs an explicit length because a plain literal
  // would end at its NUL.
  const std::string keys[] = {"a", "b", "\b", "\xC3\xA9", "\b", "c", "\t", std::string("\0H", 2), "\r"};
  for (const std::string& k : keys) line.host().push(InputEvent::key(k));
  EXPECT_EQ(line.run(), RunOutcome::ended());
  EXPECT_EQ(screen_of(line), "Random Number Seed (-32768 to 32767)? ac\n");

  Harness count(R"(
.global s Empty
.global t Empty
.proc main
  Stmt 1
  PushInt 3
  CallBuiltin InputChars 1
  StoreGlobal s
  PushInt 2
  CallBuiltin InputChars 1
  StoreGlobal t
  PushInt 0
  CallBuiltin InputChars 1
  End
.end
)");
  // Here the tab counts as a character, unlike in line editing. The first read takes the tab and
  // "ab", the second the remaining "cd", and the read of 0 characters finishes with no input left.
  count.host().push(InputEvent::key("\t"));
  count.host().push(InputEvent::key("abcd"));
  EXPECT_EQ(count.run(), RunOutcome::ended());
  EXPECT_EQ(count.global(0).as_str().view(), "\tab");
  EXPECT_EQ(count.global(1).as_str().view(), "cd");  // the typeahead first

  Harness waits(".proc main\n Stmt 1\n PushInt 3\n CallBuiltin InputChars 1\n End\n.end");
  waits.host().push(InputEvent::key("x"));
  waits.host().push(InputEvent::key("y"));
  // A single slice lets the test look at the VM while it waits: two of the three characters have
  // arrived.
  const RunStatus s = waits.vm().run_slice(waits.host());
  EXPECT_EQ(s.kind, RunStatus::Kind::Idle);
  ASSERT_EQ(waits.vm().stack().size(), 1u);  // the count stays on the stack while it waits
  EXPECT_EQ(testing::run_program(".proc main\n Stmt 1\n PushInt -1\n CallBuiltin InputChars 1\n.end"),
            RunOutcome::error(5, 1));
  EXPECT_EQ(testing::run_program(".proc main\n Stmt 1\n PushStr \"3\"\n CallBuiltin InputChars 1\n.end"),
            RunOutcome::error(13, 1));
}

// READ and INPUT read a number with one grammar: each item gives READ's value (or error 13) and
// the same Dbl from INPUT's conversion (or a failed item).
TEST(ReadData, NumericItemsAsInputReadsThem) {
  // NaN can serve as the error mark because items that really read as NaN are checked apart from
  // this table.
  struct Case {
    const char* item;
    double value;  // NaN marks error 13
  };
  // Blank items read as 0, and values out of range become infinity or 0 without an error. The
  // split literals end a hex escape before a digit that would otherwise be taken into it.
  const Case cases[] = {
      {" 1.5D2 ", 150}, {"", 0}, {"\t", 0}, {"-INF", -HUGE_VAL}, {"1e400", HUGE_VAL}, {"1e-400", 0},
      {".5", 0.5},      {"5.", 5}, {"+3", 3},  {"1,5", NAN},       {"&H10", NAN},       {"1 5", NAN},
      {"-", NAN},       {".", NAN}, {"1E", NAN}, {"\xC2\xA0" "7\xE3\x80\x80", 7},
      {"2d-1", 0.2},    {"+Infinity", HUGE_VAL}, {"inf", HUGE_VAL}, {"1e-310", 1e-310}, {"5.E2", 500},
      {"1.2.3", NAN},   {"0x10", NAN}, {"1_000", NAN}, {".e5", NAN}, {"1e+", NAN}, {"--1", NAN}, {"infinit", NAN},
      {"\xE2\x80\x8A" "8\xE2\x80\xA8", 8},  // U+200A and U+2028 are white space
      {"\xE2\x80\x8B" "8", NAN},              // U+200B is not
      {"\xE2\x80" "5", NAN},                   // nor an ill-formed sequence that swallows a digit
  };
  for (const Case& c : cases) {
    auto r = read_data_item(c.item);
    const std::optional<Value> input = kqruntime::convert_input_item(Value::Kind::Dbl, c.item);
    if (std::isnan(c.value)) {
      ASSERT_FALSE(r.ok()) << c.item;
      EXPECT_EQ(r.error().code, 13);
      EXPECT_FALSE(input) << c.item;
    } else {
      ASSERT_TRUE(r.ok()) << c.item;
      EXPECT_EQ(*r, c.value) << c.item;
      ASSERT_TRUE(input) << c.item;
      EXPECT_EQ(input->as_r8(), c.value) << c.item;
    }
  }
  for (const char* nan : {"nan", "-NaN"}) {
    auto r = read_data_item(nan);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(std::isnan(*r));
    // NaN never compares equal, not even to itself, so its kind and its sign are checked
    // separately.
    EXPECT_EQ(std::signbit(*r), nan[0] == '-');
    EXPECT_TRUE(std::isnan(kqruntime::convert_input_item(Value::Kind::Dbl, nan)->as_r8()));
  }
  Harness h(".data \"x\"\n.data \"2\"\n.global g Empty\n.proc main\n Stmt 1\n ReadData 1\n Stmt 2\n ReadData 1\n"
            " StoreGlobal g\n End\n.end");
  EXPECT_EQ(h.run(), RunOutcome::error(13, 1));
}

}  // namespace
}  // namespace kqvm
