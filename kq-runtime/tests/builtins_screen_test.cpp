// The screen and keyboard statements through their handlers.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/fileio.h"
#include "kq-runtime/host.h"

namespace kqruntime {
namespace {

// Input scheduled on a virtual clock that moves only while someone waits.
class ClockHost final : public Host {
 public:
  // Events must be added in time order, since nothing sorts them and both poll_event and
  // wait_event look just at the front of the queue. An early event queued behind a later one would
  // stay hidden until that one was taken.
  void at(std::uint64_t ms, InputEvent e) { events_.push_back({ms, std::move(e)}); }
  ShellResult run_shell(std::string_view) override { return Err(RuntimeError{53}); }
  void present(const TextScreen&) override { ++presents; }
  // Hands out the front event if its time has come on the virtual clock and never moves the clock,
  // so a handler that merely polls leaves elapsed_ms unchanged.
  std::optional<InputEvent> poll_event(bool) override {
    if (events_.empty() || events_.front().first > clock_) return std::nullopt;
    return take();
  }
  // Jumps the clock instead of blocking. With the clock at 0, an event at 300 and a deadline of
  // 1000, it returns the event and the clock reads 300; a second call with no further event moves
  // the clock to 1000 and returns nullopt.
  std::optional<InputEvent> wait_event(std::optional<std::uint64_t> deadline) override {
    if (!events_.empty() && (!deadline || events_.front().first <= *deadline)) {
      // The max keeps time from running backwards when the event was already due before the wait
      // began.
      clock_ = std::max(clock_, events_.front().first);
      return take();
    }
    // With an empty queue and no deadline nothing could ever end the wait, so the end of input is
    // reported and the test does not hang.
    if (!deadline) return InputEvent::end_of_input();
    // A deadline that has already passed leaves the clock where it is.
    clock_ = std::max(clock_, *deadline);
    return std::nullopt;
  }
  std::uint64_t elapsed_ms() override { return clock_; }
  int presents = 0;

 private:
  // The queue must not be empty; both callers check that first. The event is moved out before
  // pop_front destroys its slot.
  InputEvent take() {
    InputEvent e = std::move(events_.front().second);
    events_.pop_front();
    return e;
  }
  std::deque<std::pair<std::uint64_t, InputEvent>> events_;
  std::uint64_t clock_ = 0;
};

Value I(std::int32_t n) { return Value::i4(n); }
// The text ends at the first NUL of the literal, so a text with an embedded NUL has to be built
// with an explicit length instead.
Value S(const char* s) { return Value::str(std::string(s)); }

// Googletest builds a new fixture for each test, so the screen, the clock and the traps start
// fresh in every one, while calls within a test build on the state left by the calls before.
struct Fixture : ::testing::Test {
  // The handler's result: -1 without value or error, the error code, or the value in `value`.
  int call(BuiltinHandler h, std::vector<Value> args = {}) {
    BuiltinResult r;
    h(r, ctx, host, args);
    if (r.kind() == BuiltinResult::Kind::Error) return r.code();
    // A call that ends in an error or gives no value leaves the previous `value` in place, so
    // check the return code before reading it.
    if (r.kind() == BuiltinResult::Kind::Value) value = std::move(r.value());
    return -1;
  }
  // Takes a row counted from 0, unlike the statements, which count from 1. Each cell gives exactly
  // one char, with '#' for what is not ASCII, so positions in the string equal screen columns.
  std::string row(std::uint64_t r) const {
    std::string out;
    for (std::uint64_t c = 0; c < ctx.screen.cols(); ++c) {
      const char32_t ch = ctx.screen.cell(r, c).ch;
      out += ch < 0x80 ? static_cast<char>(ch) : '#';
    }
    return out;
  }
  RuntimeContext ctx;
  ClockHost host;
  Value value;
};

using ScreenStatements = Fixture;

// Runs refused calls against one shared screen. Since no case may change anything, the checks
// after each call also guard the starting state of the next.
TEST_F(ScreenStatements, ColorLocateWidthAndViewPrintCheckTheirRanges) {
  struct Case {
    BuiltinHandler handler;
    std::vector<Value> args;
    int result;
  };
  const Case cases[] = {
      {builtin_color, {I(32)}, 5},         {builtin_color, {I(-1), I(8)}, 5},
      {builtin_locate, {I(26), I(1)}, 5},  {builtin_locate, {I(1), I(81)}, 5},
      {builtin_locate, {Value(), I(1)}, 5},  // an empty value reads as 0
      {builtin_width, {I(0)}, 5},          {builtin_width, {I(80), I(0)}, 5},
      {builtin_view_print, {I(5), I(4)}, 5}, {builtin_view_print, {I(0), I(10)}, 5},
      {builtin_view_print, {I(1), I(26)}, 5}, {builtin_view_print, {I(-1), I(5)}, 5},
      {builtin_view_print, {I(3)}, 5},     {builtin_cls_mode, {I(14)}, 5},
      {builtin_screen_char, {I(1)}, 5},    {builtin_screen_char, {I(26), I(1)}, 5},
      {builtin_screen_char, {I(1), I(0)}, 5},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // locate counts from 1 and cursor_row from 0, so row 3 is read back as 2. The spot differs
    // from the home position, so an unwanted reset of the cursor would show.
    ctx.screen.locate(3, 4);
    EXPECT_EQ(call(c.handler, c.args), c.result) << "case " << i;
    EXPECT_EQ(ctx.screen.cursor_row, 2u);  // a failing statement moves nothing
    EXPECT_EQ(ctx.screen.fg, 7);
    EXPECT_EQ(ctx.screen.cols(), 80u);
    EXPECT_TRUE(ctx.screen.view_is_full);
  }
}

TEST_F(ScreenStatements, ColorKeepsWhatIsNegativeOrMissingAndShowsBlinkingAsBright) {
  // 20 is 16 + 4: the part from 16 up asks for blinking, which is kept as the bright variant of
  // colour 4, so fg becomes 4 + 8 = 12.
  EXPECT_EQ(call(builtin_color, {I(20)}), -1);
  EXPECT_EQ(ctx.screen.fg, 12);
  EXPECT_EQ(call(builtin_color, {I(-1), I(3)}), -1);
  EXPECT_EQ(ctx.screen.fg, 12);
  EXPECT_EQ(ctx.screen.bg, 3);
  EXPECT_EQ(call(builtin_color, {}), -1);
  EXPECT_EQ(ctx.screen.fg, 12);
  // Writing a character shows that the kept foreground and the new background both reach the cell.
  ctx.screen.write_text("x");
  EXPECT_EQ((ctx.screen.cell(0, 0)), (ScreenCell{'x', 0, 12, 3}));
}

TEST_F(ScreenStatements, LocateMovesTheCursorAndSetsItsFlagFirst) {
  // Row 0 is out of range and the call fails, yet the third argument has already taken effect. The
  // next call repeats the failure with 1 to show the flag going back on.
  EXPECT_EQ(call(builtin_locate, {I(0), I(0), I(0)}), 5);
  EXPECT_FALSE(ctx.screen.cursor_visible);
  EXPECT_EQ(call(builtin_locate, {I(0), I(0), I(1)}), 5);
  EXPECT_TRUE(ctx.screen.cursor_visible);
  // The last cell of an 80 by 25 screen is still in range: 25 and 80 become 24 and 79 counted from
  // 0.
  EXPECT_EQ(call(builtin_locate, {I(25), I(80)}), -1);
  EXPECT_EQ(ctx.screen.cursor_row, 24u);
  EXPECT_EQ(ctx.screen.cursor_col, 79u);
  EXPECT_EQ(call(builtin_locate, {I(-1), I(3)}), -1);  // the row kept
  EXPECT_EQ(ctx.screen.cursor_row, 24u);
  EXPECT_EQ(ctx.screen.cursor_col, 2u);
  EXPECT_EQ(call(builtin_locate, {I(7)}), -1);  // the column kept
  EXPECT_EQ(ctx.screen.cursor_row, 6u);
  EXPECT_EQ(ctx.screen.cursor_col, 2u);
}

TEST_F(ScreenStatements, WidthAndViewPrint) {
  EXPECT_EQ(call(builtin_width, {I(132), I(43)}), -1);
  EXPECT_EQ(ctx.screen.cols(), 132u);
  EXPECT_EQ(ctx.screen.rows(), 43u);
  // With the whole screen as text window, a resize carries the window's bottom along: 43 rows give
  // a last row of 42.
  EXPECT_EQ(ctx.screen.view_bottom, 42u);
  EXPECT_TRUE(ctx.screen.view_is_full);
  // A width of 40 is accepted but leaves 80 columns, and the row count that was left out stays at
  // 43.
  EXPECT_EQ(call(builtin_width, {I(40)}), -1);
  EXPECT_EQ(ctx.screen.cols(), 80u);
  EXPECT_EQ(ctx.screen.rows(), 43u);
  // Back to 25 rows, which the window checks below rely on: rows 1 to 25 count as the full view
  // just because the screen has 25.
  EXPECT_EQ(call(builtin_width, {I(-1), I(25)}), -1);
  EXPECT_EQ(ctx.screen.rows(), 25u);

  // Rows 3 to 10 are stored from 0 and inclusive, as 2 to 9.
  EXPECT_EQ(call(builtin_view_print, {I(3), I(10)}), -1);
  EXPECT_EQ(ctx.screen.view_top, 2u);
  EXPECT_EQ(ctx.screen.view_bottom, 9u);
  EXPECT_FALSE(ctx.screen.view_is_full);
  EXPECT_EQ(call(builtin_view_print, {I(1), I(25)}), -1);
  EXPECT_TRUE(ctx.screen.view_is_full);
  EXPECT_EQ(call(builtin_view_print, {I(3), I(10)}), -1);
  // Two negative rows restore the full window, as does the call without arguments below. The
  // narrow window is set again before each so that the restoring can be seen.
  EXPECT_EQ(call(builtin_view_print, {I(-1), I(-1)}), -1);
  EXPECT_TRUE(ctx.screen.view_is_full);
  EXPECT_EQ(ctx.screen.view_bottom, 24u);
  EXPECT_EQ(call(builtin_view_print, {I(3), I(10)}), -1);
  EXPECT_EQ(call(builtin_view_print, {}), -1);
  EXPECT_EQ(ctx.screen.view_top, 0u);
}

TEST_F(ScreenStatements, ClsClearsTheWindowAndClsNDropsTheGraphicsView) {
  ctx.screen.write_text("top\nsecond\nthird");
  // The window covers rows 2 and 3, so the clearing below must spare "top" in row 1 and put the
  // cursor at the window's first row, index 1.
  ASSERT_EQ(call(builtin_view_print, {I(2), I(3)}), -1);
  // Set directly on the screen, so the test does not depend on the graphics view statement.
  ctx.screen.graphics_view_on = true;
  EXPECT_EQ(call(builtin_cls), -1);
  EXPECT_EQ(ctx.screen.render_text(), "top\n");
  EXPECT_EQ(ctx.screen.cursor_row, 1u);
  EXPECT_TRUE(ctx.screen.graphics_view_on);
  // A negative mode is accepted here, whereas 14 is refused in the range test above.
  EXPECT_EQ(call(builtin_cls_mode, {I(-7)}), -1);
  EXPECT_FALSE(ctx.screen.graphics_view_on);
}

TEST_F(ScreenStatements, ScreenFunctionReadsCharacterOrAttribute) {
  ctx.screen.fg = 14;
  ctx.screen.bg = 1;
  ctx.screen.write_text("A\xea\xb0\x80");  // U+AC00, two cells
  // Arguments are row and column from 1, then an optional selector: 0 or nothing reads the
  // character, 1 the attribute. The attribute is background * 16 + foreground, here 1 * 16 + 14 =
  // 30.
  EXPECT_EQ(call(builtin_screen_char, {I(1), I(1)}), -1);
  EXPECT_EQ(value.as_i2(), 65);
  EXPECT_EQ(call(builtin_screen_char, {I(1), I(1), I(1)}), -1);
  EXPECT_EQ(value.as_i2(), 1 * 16 + 14);
  // 0xAC00 is 44032, more than the 32767 a signed 16-bit value can hold, so the result stops at
  // that limit.
  EXPECT_EQ(call(builtin_screen_char, {I(1), I(2)}), -1);
  EXPECT_EQ(value.as_i2(), 32767);  // U+AC00 is beyond an Int
  EXPECT_EQ(call(builtin_screen_char, {I(1), I(3), I(0)}), -1);
  EXPECT_EQ(value.as_i2(), 32);  // the continuation cell
}

TEST_F(ScreenStatements, KeyTextsAndTheSoftKeyLine) {
  // The text has 19 characters and is cut to 15.
  EXPECT_EQ(call(builtin_key_define, {I(1), S("ABCDEFGHIJKLMNOPQRS")}), -1);
  EXPECT_EQ(ctx.softkeys.texts[0], "ABCDEFGHIJKLMNO");
  // Keys 1 to 10 use slots 0 to 9, and 30 and 31 follow in slots 10 and 11, so the numbers cannot
  // serve as indexes directly.
  EXPECT_EQ(call(builtin_key_define, {I(31), S("f12")}), -1);
  EXPECT_EQ(ctx.softkeys.texts[11], "f12");
  ctx.screen.locate(25, 5);
  EXPECT_EQ(call(builtin_key_line, {I(1)}), -1);
  // Each of the ten entries is the key number, up to six characters of its text and a space; the
  // stored text of key 1 is longer than the six shown. The text of key 31 does not appear in the
  // line.
  const std::string line = "1ABCDEF 2 3 4 5 6 7 8 9 10 ";
  EXPECT_EQ(row(24), line + std::string(80 - line.size(), ' '));
  EXPECT_EQ(ctx.screen.view_bottom, 23u);
  EXPECT_FALSE(ctx.screen.view_is_full);
  EXPECT_EQ(ctx.screen.cursor_row, 23u);  // kept off the soft-key line
  EXPECT_EQ(ctx.screen.cursor_col, 4u);
  // KEY ON again draws nothing.
  ctx.screen.locate(25, 1);
  // The X is a marker over the first cell of the line: it survives if nothing is drawn and
  // disappears on a redraw, which the key definition below brings about.
  ctx.screen.write_clipped("X");
  EXPECT_EQ(call(builtin_key_line, {I(-1)}), -1);
  EXPECT_EQ(row(24)[0], 'X');
  // KEY n while the line shows draws it again.
  EXPECT_EQ(call(builtin_key_define, {I(2), S("RUN")}), -1);
  EXPECT_EQ(row(24).substr(0, 14), "1ABCDEF 2RUN 3");

  // Printing scrolls rows 1 to 24 only; KEY OFF blanks row 25 and moves nothing else.
  ctx.screen.locate(1, 1);
  for (int i = 0; i < 30; ++i) ctx.screen.write_text("line " + std::to_string(i) + "\n");
  EXPECT_EQ(row(22).substr(0, 8), "line 29 ");
  EXPECT_EQ(row(24).substr(0, 8), "1ABCDEF ");
  EXPECT_EQ(call(builtin_key_line, {I(0)}), -1);
  EXPECT_EQ(row(24), std::string(80, ' '));
  EXPECT_EQ(row(22).substr(0, 8), "line 29 ");
  EXPECT_TRUE(ctx.screen.view_is_full);
  EXPECT_EQ(ctx.screen.cursor_row, 23u);
}

TEST_F(ScreenStatements, UserKeysAndKeyErrors) {
  // The text is two characters, the shift flags and then the scan code: 4 gives Ctrl and 0x1e is
  // 30. Keys 15 to 25 map to user_keys 0 to 10.
  EXPECT_EQ(call(builtin_key_define, {I(15), S("\x04\x1e")}), -1);
  EXPECT_EQ(ctx.traps.user_keys[0].defined, true);
  EXPECT_EQ(ctx.traps.user_keys[0].shift, kModCtrl);
  EXPECT_EQ(ctx.traps.user_keys[0].scan_code, 30);
  // Length is counted in characters, not bytes: these three bytes are U+00FF followed by 0x48,
  // hence a valid pair.
  EXPECT_EQ(call(builtin_key_define, {I(25), S("\xc3\xbf\x48")}), -1);  // U+00FF: every flag
  EXPECT_EQ(ctx.traps.user_keys[10].shift, kModShift | kModCtrl | kModAlt);
  // One character too few and one too many are both refused. U+0100 below fails too, as it does
  // not fit in a byte, and 12 lies in the gap between the function keys and the user keys.
  EXPECT_EQ(call(builtin_key_define, {I(15), S("\x04")}), 5);
  EXPECT_EQ(call(builtin_key_define, {I(15), S("\x04\x1e\x01")}), 5);
  EXPECT_EQ(call(builtin_key_define, {I(16), S("\xc4\x80\x1e")}), 5);  // U+0100
  EXPECT_EQ(call(builtin_key_define, {I(12), S("x")}), 5);
  // A number in place of the text and a missing text give the same code, while a call without even
  // a key number gives a different one.
  EXPECT_EQ(call(builtin_key_define, {I(1), I(2)}), 13);
  EXPECT_EQ(call(builtin_key_define, {I(1)}), 13);
  EXPECT_EQ(call(builtin_key_define, {}), 5);
  EXPECT_EQ(call(builtin_key_line, {}), 5);
}

TEST_F(ScreenStatements, KeyListWritesEveryTextOnItsOwnLine) {
  ASSERT_EQ(call(builtin_key_define, {I(1), S("LIST")}), -1);
  // Key 30 is the eleventh text, so nine empty lines for keys 2 to 10 stand between the two. The
  // empty twelfth does not show in render_text.
  ASSERT_EQ(call(builtin_key_define, {I(30), S("eleven")}), -1);
  EXPECT_EQ(call(builtin_key_list), -1);
  EXPECT_EQ(ctx.screen.render_text(), "LIST\n\n\n\n\n\n\n\n\n\neleven\n");
}

TEST_F(ScreenStatements, LineContinuesFromTheLastPointAndChecksItsColour) {
  const Value none = I(0);
  // Coordinates are in units of which eight make a cell, so x = 16 falls in column 16 / 8 = 2.
  // Cells are addressed row first.
  EXPECT_EQ(call(builtin_line, {I(0), I(0), I(16), I(0), I(4), none, none}), -1);
  EXPECT_EQ(ctx.screen.cell(0, 2).ch, kFullBlock);
  // The smallest 32-bit integer as the first x means "start at the last point", here (16, 0),
  // where the line before ended.
  const Value from_last = I(std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(call(builtin_line, {from_last, I(99), I(16), I(16), I(-1), none, none}), -1);
  EXPECT_EQ(ctx.screen.cell(2, 2), (ScreenCell{kFullBlock, 0, 7, 0}));  // -1: the current colour
  EXPECT_EQ(call(builtin_line, {I(0), I(0), I(8), I(8), I(16), none, none}), 5);
  EXPECT_EQ(call(builtin_line, {I(0), I(0), I(8), I(8), I(-2), none, none}), 5);
  EXPECT_EQ(call(builtin_line, {I(0), I(0), I(8), I(8), I(1), none}), 5);
  // The three failed calls did not move the last point: it is still the end of the second line.
  EXPECT_EQ(ctx.screen.last_x, 16);
  // Relative: the end point counts from the start. A box of mode 0x102 is a box (low 8 bits).
  EXPECT_EQ(call(builtin_line, {I(80), I(80), I(16), I(16), I(2), I(1), I(0x102)}), -1);
  EXPECT_EQ(ctx.screen.cell(12, 12).fg, 2);
  EXPECT_EQ(ctx.screen.last_x, 96);
  // Far-off relative sums neither overflow nor loop; the last point saturates.
  const Value max = I(std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(call(builtin_line, {max, I(0), max, I(0), I(3), I(1), I(1)}), -1);
  EXPECT_EQ(ctx.screen.last_x, std::numeric_limits<std::int32_t>::max());
  // -2147483647 is one above the value that stands for the last point, so it is taken as a real
  // coordinate. The sum of two of them would be below the 32-bit range and stops at its minimum.
  EXPECT_EQ(call(builtin_line, {I(-2147483647), I(-2147483647), I(-2147483647), I(-2147483647), I(3), I(1), I(2)}),
            -1);
  EXPECT_EQ(ctx.screen.last_y, std::numeric_limits<std::int32_t>::min());
}

TEST_F(ScreenStatements, PaintFillsTheRegionOfTheStartCharacter) {
  // On a fresh screen every cell is blank, so the region of the start character is the whole
  // screen.
  EXPECT_EQ(call(builtin_paint, {I(0), I(0), I(4)}), -1);
  for (const ScreenCell& c : ctx.screen.cells()) ASSERT_EQ(c, (ScreenCell{kFullBlock, 0, 4, 0}));
  EXPECT_EQ(ctx.screen.last_x, 0);
  // A second identical PAINT does nothing, not even the last point.
  EXPECT_EQ(call(builtin_paint, {I(5), I(6), I(4)}), -1);
  EXPECT_EQ(ctx.screen.last_x, 0);
  // Colour 0 paints blanks; an outline bounds the region; the graphics view bounds it too.
  EXPECT_EQ(call(builtin_paint, {I(0), I(0), I(0)}), -1);
  // The outline runs through cells 8 / 8 = 1 to 40 / 8 = 5. The start (20, 20) is in cell 2,
  // inside it, so the fill reaches (3, 3) but not (6, 6).
  ctx.screen.draw_line(8, 8, 40, 40, 2, 1);
  EXPECT_EQ(call(builtin_paint, {I(20), I(20), S("tiles")}), -1);  // a pattern paints in fg
  EXPECT_EQ(ctx.screen.cell(3, 3), (ScreenCell{kFullBlock, 0, 7, 0}));
  EXPECT_EQ(ctx.screen.cell(2, 2).fg, 7);
  EXPECT_EQ(ctx.screen.cell(6, 6).ch, 32u);
  EXPECT_EQ(ctx.screen.last_x, 20);
  // The view is set by hand: x up to 23 allows columns 0 to 2, as 23 / 8 = 2, and y up to 800 goes
  // far below the last row, so the fill must stop at row 24 by itself.
  ctx.screen.graphics_view_on = true;
  ctx.screen.view_x1 = 0;
  ctx.screen.view_y1 = 0;
  ctx.screen.view_x2 = 23;
  ctx.screen.view_y2 = 800;
  // A start slightly off the screen still paints, and the last point keeps the -5 as given instead
  // of a clamped value.
  EXPECT_EQ(call(builtin_paint, {I(-5), I(-5), I(9)}), -1);
  EXPECT_EQ(ctx.screen.cell(24, 2).fg, 9);
  EXPECT_EQ(ctx.screen.cell(24, 3).ch, 32u);
  EXPECT_EQ(ctx.screen.last_x, -5);
  // Errors: kinds, range, count; far off is nothing.
  EXPECT_EQ(call(builtin_paint, {I(0), I(0), Value::r8(4)}), 13);
  EXPECT_EQ(call(builtin_paint, {I(0), I(0), Value()}), 13);
  EXPECT_EQ(call(builtin_paint, {I(0), I(0), I(16)}), 5);
  EXPECT_EQ(call(builtin_paint, {I(0)}), 5);
  EXPECT_EQ(call(builtin_paint, {I(2147483647), I(0), I(1)}), -1);
}

TEST_F(ScreenStatements, GraphicsViewSetsFillsAndFrames) {
  // The refused forms leave the view off: no arguments, half a rectangle, a negative corner, and a
  // right edge left of the left one.
  EXPECT_EQ(call(builtin_view_graphics, {}), 5);
  EXPECT_EQ(call(builtin_view_graphics, {I(8), I(8)}), 5);
  EXPECT_FALSE(ctx.screen.graphics_view_on);
  EXPECT_EQ(call(builtin_view_graphics, {I(8), I(-1), I(9), I(9)}), 5);
  EXPECT_EQ(call(builtin_view_graphics, {I(8), I(8), I(7), I(9)}), 5);
  EXPECT_FALSE(ctx.screen.graphics_view_on);
  // The view is set before the colours are looked for.
  EXPECT_EQ(call(builtin_view_graphics, {I(8), I(8), I(31), I(31)}), 5);
  EXPECT_TRUE(ctx.screen.graphics_view_on);
  // The fill colour comes fifth and the frame colour sixth, with -1 for none. 8 to 31 covers cells
  // 1 to 3, so cell (0, 0) stays blank.
  EXPECT_EQ(call(builtin_view_graphics, {I(8), I(8), I(31), I(31), I(1), I(-1)}), -1);
  EXPECT_EQ(ctx.screen.cell(1, 1).fg, 1);
  EXPECT_EQ(ctx.screen.cell(3, 3).fg, 1);
  EXPECT_EQ(ctx.screen.cell(0, 0).ch, 32u);
  EXPECT_EQ(call(builtin_view_graphics, {I(16), I(16), I(31), I(31), I(-1), I(20)}), -1);
  EXPECT_EQ(ctx.screen.cell(2, 2).fg, 15);  // clamped by plot_block
  EXPECT_EQ(call(builtin_view_graphics, {I(-1)}), -1);
  EXPECT_FALSE(ctx.screen.graphics_view_on);
  // Far-off rectangles are clipped, not walked.
  EXPECT_EQ(call(builtin_view_graphics, {I(0), I(0), I(2147483647), I(2147483647), I(5), I(6)}), -1);
  EXPECT_EQ(ctx.screen.cell(24, 79).fg, 5);
  EXPECT_EQ(ctx.screen.cell(0, 0).fg, 6);
}

using KeyboardStatements = Fixture;

TEST_F(KeyboardStatements, InkeyNeverWaits) {
  EXPECT_EQ(call(builtin_inkey), -1);
  EXPECT_EQ(value.as_str().view(), "");
  // The length is given because the text begins with a NUL, which would otherwise end it at once.
  host.at(0, InputEvent::key(std::string("\0H", 2)));
  host.at(0, InputEvent::key("a"));
  // Due later than the clock, so the last call finds nothing; the final check confirms that no
  // call moved the time on to reach it.
  host.at(5000, InputEvent::key("late"));
  EXPECT_EQ(call(builtin_inkey), -1);
  EXPECT_EQ(value.as_str().view(), std::string_view("\0H", 2));
  EXPECT_EQ(call(builtin_inkey), -1);
  EXPECT_EQ(value.as_str().view(), "a");
  EXPECT_EQ(call(builtin_inkey), -1);
  EXPECT_EQ(value.as_str().view(), "");
  EXPECT_EQ(host.elapsed_ms(), 0u);
}

TEST_F(KeyboardStatements, TimedSleepLastsItsTimeAndKeepsTheKeys) {
  host.at(300, InputEvent::key("x"));
  host.at(600, InputEvent::key("y"));
  // The wait goes on past the keys at 300 and 600 to its deadline at 1000, and both keys are
  // stored for later reads instead of being lost.
  EXPECT_EQ(call(builtin_sleep, {Value::r4(1.0f)}), -1);
  EXPECT_EQ(host.elapsed_ms(), 1000u);
  EXPECT_EQ(host.presents, 1);
  EXPECT_EQ(ctx.input.entries.size(), 2u);
  // An interrupt ends it early.
  host.at(1200, InputEvent::interrupt());
  EXPECT_EQ(call(builtin_sleep, {I(5)}), -1);
  EXPECT_EQ(host.elapsed_ms(), 1200u);
}

TEST_F(KeyboardStatements, SleepWithoutSecondsEndsOnTheFirstKey) {
  // No argument, zero, a negative number and a text all mean waiting for a key; "5" is not
  // converted to five seconds.
  for (const std::vector<Value>& args : {std::vector<Value>{}, std::vector<Value>{I(0)},
                                          std::vector<Value>{Value::r8(-1)}, std::vector<Value>{S("5")}}) {
    // The clock carries on from one round to the next, so the key is scheduled relative to the
    // current time.
    const std::uint64_t start = host.elapsed_ms();
    host.at(start + 250, InputEvent::key("k"));
    EXPECT_EQ(call(builtin_sleep, args), -1);
    EXPECT_EQ(host.elapsed_ms(), start + 250);
    EXPECT_TRUE(ctx.input.entries.empty());  // the key is consumed
  }
  // The end of input ends it.
  EXPECT_EQ(call(builtin_sleep), -1);
  EXPECT_TRUE(ctx.input_closed);
}

class InputCharsFromFiles : public Fixture {
 protected:
  InputCharsFromFiles() {
    // A writable array, because mkdtemp replaces the X characters in place. The name is copied
    // into dir_ before the array goes out of scope.
    char pattern[] = "/tmp/kq-input-chars-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~InputCharsFromFiles() override { std::filesystem::remove_all(dir_); }
  // A file of these bytes opened under number n.
  void open(std::int32_t n, std::string_view bytes, FileMode mode) {
    const std::string path = dir_ + "/f" + std::to_string(n);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before it is opened again below.
    std::ofstream(path, std::ios::binary) << bytes;
    // A failed ASSERT leaves just this helper, not the calling test, which would go on with the
    // number unopened.
    ASSERT_TRUE(ctx.files.open(n, path, mode, 0).ok());
  }
  std::string text() const { return std::string(value.as_str().view()); }
  std::string dir_;
};

TEST_F(InputCharsFromFiles, ReadsCharactersOfUtf8) {
  open(1, "h\xc3\xa9llo", FileMode::Input);
  // Arguments are the count and then the file number. Three characters take four bytes here, as
  // the second has two, and positions count from 1, so 5 comes next.
  EXPECT_EQ(call(builtin_input_chars, {I(3), I(1)}), -1);
  EXPECT_EQ(text(), "h\xc3\xa9l");
  EXPECT_EQ(ctx.files.find(1)->position, 5u);  // the fifth byte comes next
  // A count of 0 gives an empty text and consumes nothing, as the next read shows.
  EXPECT_EQ(call(builtin_input_chars, {I(0), I(1)}), -1);
  EXPECT_EQ(text(), "");
  EXPECT_EQ(call(builtin_input_chars, {I(2), I(1)}), -1);
  EXPECT_EQ(text(), "lo");
  EXPECT_EQ(call(builtin_input_chars, {I(1), I(1)}), 62);
}

TEST_F(InputCharsFromFiles, BinaryFilesReadFromTheirPosition) {
  open(2, "abcdef", FileMode::Binary);
  // Position 4 counted from 1 is 'd'. Two bytes later the position is 6.
  ctx.files.find(2)->position = 4;
  EXPECT_EQ(call(builtin_input_chars, {I(2), I(2)}), -1);
  EXPECT_EQ(text(), "de");
  EXPECT_EQ(ctx.files.find(2)->position, 6u);
}

TEST_F(InputCharsFromFiles, ErrorsKeepWhatWasConsumed) {
  struct Case {
    std::string bytes;
    int error;
    std::uint64_t position_after;
  };
  // The read asks for two characters, so "a" is consumed before the failure. The position then
  // also passes the bad bytes: for the four-byte overlong case it is 1 + 4 = 5, since the whole
  // sequence is read before it is judged.
  const Case cases[] = {
      {"a\xff", 57, 3},          // a byte that begins no character
      {"a\x80", 57, 3},          // a continuation byte first
      {"a\xc3", 57, 3},          // the end inside a character
      {"a\xe0\x80\x80", 57, 5},  // an overlong form
      {"a\xed\xa0\x80", 57, 5},  // a surrogate
      {"a", 62, 2},
  };
  // Every case gets its own number and file name, so the earlier files can stay open.
  std::int32_t n = 10;
  for (const Case& c : cases) {
    open(n, c.bytes, FileMode::Input);
    EXPECT_EQ(call(builtin_input_chars, {I(2), I(n)}), c.error) << n;
    EXPECT_EQ(ctx.files.find(n)->position, c.position_after) << n;
    ++n;
  }
}

// A count past the text bound is refused before a byte is read or a text is made; a count at the
// bound reads.
TEST_F(InputCharsFromFiles, CountsPastTheTextBoundAreRefused) {
  open(1, "abc", FileMode::Input);
  // The bound is 2^28 = 268435456, and the first count is just one above it. The position staying
  // at 1 proves that nothing was read.
  for (std::int32_t n : {(std::int32_t{1} << 28) + 1, 300000000, 2147483647}) {
    EXPECT_EQ(call(builtin_input_chars, {Value::i4(n), I(1)}), 7) << n;
    EXPECT_EQ(ctx.files.find(1)->position, 1u) << n;
  }
  // Exactly at the bound the read starts, takes the three bytes and fails for lack of more, with
  // another code than a refused count.
  EXPECT_EQ(call(builtin_input_chars, {Value::i4(std::int32_t{1} << 28), I(1)}), 62);
  EXPECT_EQ(ctx.files.find(1)->position, 4u);
}

TEST_F(InputCharsFromFiles, ArgumentsNumbersAndModes) {
  open(1, "x", FileMode::Output);
  open(2, "x", FileMode::Append);
  open(3, "xxxx", FileMode::Random);
  // Bad or missing arguments fail with one code, and a number that was never opened has its own.
  // The loop then shows that Output, Append and Random files are refused even though they hold
  // data.
  EXPECT_EQ(call(builtin_input_chars, {I(-1), I(1)}), 5);
  EXPECT_EQ(call(builtin_input_chars, {I(3)}), 5);
  EXPECT_EQ(call(builtin_input_chars, {}), 5);
  EXPECT_EQ(call(builtin_input_chars, {I(3), I(9)}), 52);
  for (std::int32_t f : {1, 2, 3}) EXPECT_EQ(call(builtin_input_chars, {I(1), I(f)}), 54) << f;
}

}  // namespace
}  // namespace kqruntime
