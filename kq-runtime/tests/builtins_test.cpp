/*
 * Checks the table of built-in handlers and a sample of the handlers it leads to. Two tests look
 * at the table itself: which ids have a handler of their own, and how ids, numbers and names line
 * up. Apart from the argument readings, the other tests reach handlers through the table, then
 * look at the BuiltinResult or at the state left in the RuntimeContext. That state carries over
 * from call to call within a test, so the order of the calls is part of the expectations.
 */
#include "kq-runtime/builtins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "kq-runtime/context.h"
#include "kq-runtime/host.h"
#include "kq-runtime/memory_limits.h"

namespace kqruntime {
namespace {

using B = BuiltinId;

// The ids whose handlers this runtime holds; every other id raises error 73.
const std::set<BuiltinId> kHeldIds = {
    B::PrintItem,     B::PrintItem2,        B::PrintComma,        B::PrintTab,          B::PrintSpc,
    B::PrintNewline,  B::PrintUsing,        B::NumberToText,      B::SetCurrency,       B::CursorRow,
    B::CursorColumn,  B::CommandLine,       B::ConstIntZero,      B::Beep,              B::SelectPrintChannel,
    B::WriteItems,    B::CheckTextArgument, B::Shell,             B::ShellFunction,     B::ConstLong65536,
    B::NoOp,          B::NoOp2,             B::ConstLong8192,     B::NoOp3,             B::ConstIntZero2,
    B::EmptyText,     B::SignalUserEvent,   B::TextBufferAppend,  B::TextBufferGet,
    B::Abs,           B::Sgn,               B::Int,               B::Fix,               B::Sqr,
    B::Exp,           B::Log,               B::Sin,               B::Cos,               B::Tan,
    B::Atn,           B::Rnd,               B::Randomize,         B::Timer,             B::DateStr,
    B::TimeStr,       B::SetDate,           B::SetTime,           B::Now,               B::Dateserial,
    B::Timeserial,    B::Datevalue,         B::Timevalue,         B::Day,               B::Month,
    B::Year,          B::Weekday,           B::Hour,              B::Minute,            B::Second,
    B::Fv,            B::Pv,                B::Pmt,               B::Nper,              B::Ipmt,
    B::Ppmt,          B::Rate,              B::Npv,               B::Irr,               B::Mirr,
    B::Sln,           B::Syd,               B::Ddb,               B::LocalTimeKnown,
    // strings
    B::Len, B::LeftStr, B::RightStr, B::MidStr, B::Instr, B::UcaseStr, B::LcaseStr, B::LtrimStr, B::RtrimStr,
    B::SpaceStr, B::StringStr, B::ChrStr, B::Asc, B::StrStr, B::Val, B::HexStr, B::OctStr, B::MidStatement,
    B::NumberToBytes, B::BytesToNumber,
    // files, file system and environment
    B::OpenFile, B::CloseFile, B::CloseAllFiles, B::Eof, B::Lof, B::Loc, B::SeekPosition, B::Seek, B::Freefile,
    B::FileAttr, B::CheckFileOpen, B::PrinterColumn, B::ResetFiles, B::Kill, B::Name, B::Files, B::Chdir,
    B::Mkdir, B::Rmdir, B::Curdir, B::Dir, B::EnvironGet, B::EnvironSet,
    // Screen and keyboard statements.
    B::Cls, B::Color, B::Locate, B::Width, B::ViewPrint, B::ClsMode, B::KeyDefine, B::KeyList, B::KeyLine,
    B::ScreenChar, B::Inkey, B::InputChars, B::Sleep, B::Line, B::Paint, B::ViewGraphics,
    // ISAM
    B::IsamOpen, B::IsamCreateindex, B::IsamDeleteindex, B::IsamSetindex, B::IsamGetindex, B::IsamInsert,
    B::IsamRetrieve, B::IsamUpdate, B::IsamDelete, B::IsamDeletetable, B::IsamMoveFirst, B::IsamMoveLast,
    B::IsamMoveNext, B::IsamMovePrevious, B::IsamSeekEq, B::IsamSeekGt, B::IsamSeekGe, B::IsamBegintrans,
    B::IsamCommittrans, B::IsamRollback, B::IsamSavepoint, B::IsamBufferBudget, B::IsamBof,
};

// A host that offers nothing: a shell command fails with error 53, no input arrives and the time
// stays at 0. Its wait_event returns at once with no event instead of blocking, so a test can't
// hang in it.
class NoHost final : public Host {
 public:
  ShellResult run_shell(std::string_view) override { return Err(RuntimeError{53}); }
  void present(const TextScreen&) override {}
  std::optional<InputEvent> poll_event(bool) override { return std::nullopt; }
  std::optional<InputEvent> wait_event(std::optional<std::uint64_t>) override { return std::nullopt; }
  std::uint64_t elapsed_ms() override { return 0; }
};

// Walks the whole table and compares it with kHeldIds in both directions: an id that gains a
// handler but is not listed fails, and so does a listed id that still leads to
// builtin_unavailable. The set and the table therefore have to change together.
TEST(BuiltinTable, IdsWithoutAHandlerRaiseFeatureUnavailable) {
  RuntimeContext ctx;
  NoHost host;
  for (std::size_t id = 0; id < kBuiltinCount; ++id) {
    const bool open = kHeldIds.count(static_cast<BuiltinId>(id)) == 0;
    EXPECT_EQ(builtin_table[id].handler == builtin_unavailable, open) << id << " " << builtin_table[id].name;
    if (!open) continue;
    BuiltinResult r;
    // Called without arguments, because error 73 has to come before any look at them.
    builtin_table[id].handler(r, ctx, host, {});
    EXPECT_EQ(r.kind(), BuiltinResult::Kind::Error);
    EXPECT_EQ(r.code(), 73);
  }
}

// Pins sample ids to fixed numbers from 0 to 156. An id inserted in the middle of the enumeration
// would shift those after it and fail here.
TEST(BuiltinTable, NamesFollowTheIdOrder) {
  struct Case {
    BuiltinId id;
    std::uint16_t number;
    std::string_view handler, name;
  } cases[] = {
      {B::Len, 0, "builtin_len", "Len"},
      {B::PrintItem, 31, "builtin_print_item", "PrintItem"},
      {B::PrintItem2, 32, "builtin_print_item", "PrintItem2"},
      {B::Lof, 94, "builtin_lof", "Lof"},
      {B::NoOp3, 122, "builtin_no_op", "NoOp3"},
      {B::ConstIntZero2, 123, "builtin_const_int_zero", "ConstIntZero2"},
      {B::SignalUserEvent, 148, "builtin_signal_user_event", "SignalUserEvent"},
      {B::LocalTimeKnown, 156, "builtin_local_time_known", "LocalTimeKnown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(builtin_number(c.id), c.number) << c.name;
    // The entry's name field holds the name of the handler and its id field the name of the id,
    // which is why c.handler is compared with name and c.name with id.
    EXPECT_EQ(builtin_entry(c.id).name, c.handler);
    EXPECT_EQ(builtin_entry(c.id).id, c.name);
  }
  // Two ids may share one handler, so a handler can't be traced back to a single id.
  EXPECT_EQ(builtin_entry(B::PrintItem).handler, builtin_entry(B::PrintItem2).handler);
}

// Reading as an integer cuts toward zero, stops at the ends of the 32-bit range, and gives 0 for
// NaN and for a text, even one that looks like a number.
TEST(ArgumentRules, NumberAndIntegerReadings) {
  EXPECT_EQ(arg_as_int(Value::r4(2.9f)), 2);
  EXPECT_EQ(arg_as_int(Value::r8(-2.9)), -2);
  EXPECT_EQ(arg_as_int(Value::r8(3e9)), 2147483647);
  // The smallest int is written as a difference because 2147483648 by itself does not fit an int.
  EXPECT_EQ(arg_as_int(Value::r8(-3e9)), -2147483647 - 1);
  EXPECT_EQ(arg_as_int(Value::r8(std::nan(""))), 0);
  // Value::cy takes ten-thousandths: -25000 is -2.5, which is cut to -2, and 15000 below is 1.5.
  EXPECT_EQ(arg_as_int(Value::cy(-25000)), -2);
  EXPECT_EQ(arg_as_int(Value::str("7")), 0);
  EXPECT_EQ(arg_as_number(Value::cy(15000)), 1.5);
  EXPECT_EQ(arg_as_number(Value()), 0.0);
}

TEST(OtherBuiltins, TextBufferAndArgumentCheck) {
  RuntimeContext ctx;
  NoHost host;
  // Each call gets a fresh result, while ctx is captured by reference, so what one handler stores
  // is there for the next.
  const auto call = [&](BuiltinId id, std::vector<Value> args) {
    BuiltinResult r;
    builtin_entry(id).handler(r, ctx, host, args);
    return r;
  };
  EXPECT_EQ(call(B::TextBufferGet, {}).value().as_str().view(), "");
  call(B::TextBufferAppend, {Value::str("AB")});
  call(B::TextBufferAppend, {Value::str("C")});
  EXPECT_EQ(call(B::TextBufferGet, {}).value().as_str().view(), "ABC");
  // Reading a second time gives the same text: the read does not empty the buffer.
  EXPECT_EQ(call(B::TextBufferGet, {}).value().as_str().view(), "ABC");
  EXPECT_EQ(call(B::TextBufferAppend, {Value::i2(1)}).code(), 13);
  // The buffer is one text: past the text bound the append is error 7 and changes nothing.
  const Value quarter = Value::str(std::string(kMaxTextBytes / 4, 'q'));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(B::TextBufferAppend, {quarter}).kind(), BuiltinResult::Kind::NoValue);
  // The buffer holds "ABC" and three quarters of the bound by now. A last quarter less those 3
  // bytes fills it exactly, so the append that reaches the bound must still succeed and the next
  // one must not.
  const Value rest = Value::str(std::string(kMaxTextBytes / 4 - 3, 'r'));
  EXPECT_EQ(call(B::TextBufferAppend, {rest}).kind(), BuiltinResult::Kind::NoValue);  // at the bound
  // The two bytes are refused as a whole, with no part of them stored, as the size on the next
  // line shows.
  EXPECT_EQ(call(B::TextBufferAppend, {Value::str("xy")}).code(), 7);
  EXPECT_EQ(ctx.text_buffer.size(), kMaxTextBytes);
  EXPECT_EQ(call(B::CheckTextArgument, {Value::i2(1)}).code(), 13);
  EXPECT_EQ(call(B::CheckTextArgument, {Value::str("")}).kind(), BuiltinResult::Kind::NoValue);
  // With no argument, ShellFunction is a type mismatch, while Shell gives 53, the code NoHost
  // returns for a command.
  EXPECT_EQ(call(B::ShellFunction, {}).code(), 13);
  EXPECT_EQ(call(B::Shell, {}).code(), 53);
  EXPECT_EQ(call(B::EmptyText, {Value::i2(5)}).value().as_str().view(), "");
  EXPECT_EQ(call(B::ConstLong8192, {}).value().as_i4(), 8192);
}

TEST(PrintBuiltins, TabSpcCommaAndCurrency) {
  RuntimeContext ctx;
  NoHost host;
  const auto call = [&](BuiltinId id, std::vector<Value> args) {
    BuiltinResult r;
    builtin_entry(id).handler(r, ctx, host, args);
    return r;
  };
  // Tab counts columns from 1 and cursor_col from 0, so Tab 1 at the start of a line moves
  // nothing.
  call(B::PrintTab, {Value::i2(1)});
  EXPECT_EQ(ctx.screen.cursor_col, 0u);
  // The cursor is already past the target: Tab 5 from column 10 goes to the next row and stops at
  // cursor_col 4.
  ctx.screen.cursor_col = 10;
  call(B::PrintTab, {Value::i2(5)});
  EXPECT_EQ(ctx.screen.cursor_row, 1u);
  EXPECT_EQ(ctx.screen.cursor_col, 4u);
  call(B::PrintTab, {Value::i4(200)});  // beyond the screen width: it ends
  EXPECT_LT(ctx.screen.cursor_col, 80u);
  // From here on the output goes to the printer buffer instead of the screen.
  call(B::SelectPrintChannel, {Value::i2(-2)});
  call(B::PrintSpc, {Value::i2(3)});
  // The comma fills up to the next print zone: 3 blanks from Spc plus 11 more make 14.
  call(B::PrintComma, {});
  EXPECT_EQ(ctx.print.printer_buffer, std::string(14, ' '));
  // The code 49 makes the currency sign "DM". The field "$$###" is five characters wide and stays
  // so with the two-letter sign: two blanks, "DM" and "5".
  call(B::SetCurrency, {Value::i2(49)});
  call(B::PrintUsing, {Value::str("$$###"), Value::i2(5)});
  EXPECT_EQ(ctx.print.printer_buffer.substr(14), "  DM5");
  // The format has to be a text, else error 13; a text without any field for the value is error 5.
  EXPECT_EQ(call(B::PrintUsing, {Value::i2(1)}).code(), 13);
  EXPECT_EQ(call(B::PrintUsing, {Value::str("x"), Value::i2(1)}).code(), 5);
}

TEST(PrintBuiltins, HugeSpcOnTheScreenAndThePrinter) {
  RuntimeContext ctx;
  NoHost host;
  const auto call = [&](BuiltinId id, std::vector<Value> args) {
    BuiltinResult r;
    builtin_entry(id).handler(r, ctx, host, args);
    return r;
  };
  // The screen: computed at once, the cursor where 2^31 - 1 blanks from column 0 leave it.
  EXPECT_EQ(call(B::PrintSpc, {Value::i4(2147483647)}).kind(), BuiltinResult::Kind::NoValue);
  EXPECT_EQ(ctx.screen.cursor_row, 24u);
  // 2147483647 is 80 * 26843545 + 47, so the cursor ends in column 47. It wraps through far more
  // rows than the screen has and stays on row 24.
  EXPECT_EQ(ctx.screen.cursor_col, 2147483647u % 80u);
  // The printer: past the memory bound nothing is written; below it the blanks are all there.
  call(B::SelectPrintChannel, {Value::i2(-2)});
  call(B::PrintItem, {Value::str("ab")});
  // The size is checked before anything is written: buffer and column both keep the state that
  // "ab" left.
  EXPECT_EQ(call(B::PrintSpc, {Value::i4(2147483647)}).code(), 7);
  EXPECT_EQ(ctx.print.printer_buffer, "ab");
  EXPECT_EQ(ctx.print.column, 2u);
  EXPECT_EQ(call(B::PrintSpc, {Value::i4(100000)}).kind(), BuiltinResult::Kind::NoValue);
  EXPECT_EQ(ctx.print.printer_buffer, "ab" + std::string(100000, ' '));
  // The printer column does not wrap at a line width: 2 + 100000 is simply 100002.
  EXPECT_EQ(ctx.print.column, 100002u);
  // Tab needs over two billion blanks to get there and falls under the same memory bound as Spc.
  EXPECT_EQ(call(B::PrintTab, {Value::i4(2147483647)}).code(), 7);
}

}  // namespace
}  // namespace kqruntime
