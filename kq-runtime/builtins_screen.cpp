// The screen statements: CLS, COLOR, LOCATE, WIDTH, VIEW PRINT, the SCREEN function, the KEY
// statements with the soft-key line, and the character-cell drawing of LINE, PAINT and VIEW.
// Rows and columns that BASIC sees are 1-based; the screen's are 0-based.
#include <algorithm>
#include <limits>
#include <vector>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/utf8.h"

namespace kqruntime {
namespace {

// Applies the screen statements to ctx.screen, the one TextScreen they share, after checking and
// converting the program's arguments. Statements with optional parts read them through int_arg,
// where a negative number means left out. LINE, PAINT and VIEW take pixel coordinates, and PAINT
// maps them to character cells of this size in both directions, so pixel (20, 9) lies in column 2,
// row 1. State carries over between calls: the text window, the graphics view that bounds PAINT,
// the last point that LINE can start from, and the soft keys, whose line takes a row from the text
// window.
constexpr std::int32_t kCellPixels = 8;

// Argument i read with arg_as_int, or `absent` beyond the count.
std::int32_t int_arg(std::span<const Value> args, std::size_t i, std::int32_t absent = -1) {
  return i < args.size() ? arg_as_int(args[i]) : absent;
}

void whole_screen_window(TextScreen& s) {
  s.view_top = 0;
  // The bottom row is inclusive: 25 rows give a window from 0 to 24.
  s.view_bottom = s.rows() - 1;
  s.view_is_full = true;
}

}  // namespace

void builtin_cls(BuiltinResult&, RuntimeContext& ctx, Host&, std::span<const Value>) { ctx.screen.clear_view(); }

void builtin_cls_mode(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (!args.empty() && arg_as_int(args[0]) > 13) return out.set_error(err::IllegalFunctionCall);
  // builtin_cls leaves the graphics view alone, while this form ends it. A refused mode returns
  // before either change.
  ctx.screen.graphics_view_on = false;
  ctx.screen.clear_view();
}

void builtin_color(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  const std::int32_t f = int_arg(args, 0), b = int_arg(args, 1);
  // Both colours are checked before either is stored, so a bad background does not leave a new
  // foreground behind. Negative values pass and mean no change.
  if (f > 31 || b > 7) return out.set_error(err::IllegalFunctionCall);
  TextScreen& s = ctx.screen;
  // The blinking colours 16 to 31 show as their bright colour.
  if (f >= 0) s.fg = static_cast<std::uint8_t>(f <= 15 ? f : (f & 7) + 8);
  if (b >= 0) s.bg = static_cast<std::uint8_t>(b);
  s.dirty = true;
}

void builtin_locate(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  TextScreen& s = ctx.screen;
  const std::int32_t r = int_arg(args, 0), c = int_arg(args, 1), cursor = int_arg(args, 2);
  // The cursor flag takes effect even when the position is refused.
  if (cursor >= 0) {
    s.cursor_visible = cursor != 0;
    s.dirty = true;
  }
  // A left-out row or column is filled with the current one, converted to the 1-based form that
  // s.locate takes. An explicit 0 is not left out and is refused below.
  const std::int64_t row = r < 0 ? static_cast<std::int64_t>(s.cursor_row) + 1 : r;
  const std::int64_t col = c < 0 ? static_cast<std::int64_t>(s.cursor_col) + 1 : c;
  // The tests for 1 come first, so a value below 1 is never cast to unsigned, where it would turn
  // into a huge position.
  if (row < 1 || col < 1 || !s.locate(static_cast<std::uint64_t>(row), static_cast<std::uint64_t>(col)))
    out.set_error(err::IllegalFunctionCall);
}

void builtin_width(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  TextScreen& s = ctx.screen;
  const std::int32_t w = int_arg(args, 0), h = int_arg(args, 1);
  // A left-out dimension keeps its current size, so WIDTH can change columns or rows alone. An
  // explicit 0 is an error.
  const std::int64_t cols = w < 0 ? static_cast<std::int64_t>(s.cols()) : w;
  const std::int64_t rows = h < 0 ? static_cast<std::int64_t>(s.rows()) : h;
  if (cols <= 0 || rows <= 0) return out.set_error(err::IllegalFunctionCall);
  s.resize(static_cast<std::uint64_t>(cols), static_cast<std::uint64_t>(rows));
}

void builtin_view_print(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  TextScreen& s = ctx.screen;
  if (args.size() >= 2) {
    const std::int32_t t = arg_as_int(args[0]), b = arg_as_int(args[1]);
    if (t >= 0) {
      if (t < 1 || t > b || static_cast<std::uint64_t>(b) > s.rows()) return out.set_error(err::IllegalFunctionCall);
      // Both ends are inclusive, so rows 3 to 20 are stored as 2 to 19.
      s.view_top = static_cast<std::uint64_t>(t) - 1;
      s.view_bottom = static_cast<std::uint64_t>(b) - 1;
      // Naming every row counts as the full window, the same state that whole_screen_window sets.
      s.view_is_full = t == 1 && static_cast<std::uint64_t>(b) == s.rows();
      return;
    }
    // A bottom without a top is refused, as is a single non-negative argument below. Only when
    // nothing is given does the window go back to the whole screen.
    if (b >= 0) return out.set_error(err::IllegalFunctionCall);
  } else if (args.size() == 1 && arg_as_int(args[0]) >= 0) {
    return out.set_error(err::IllegalFunctionCall);
  }
  whole_screen_window(s);
}

void builtin_screen_char(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  const TextScreen& s = ctx.screen;
  if (args.size() < 2) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t r = arg_as_int(args[0]), c = arg_as_int(args[1]);
  if (r < 1 || c < 1 || static_cast<std::uint64_t>(r) > s.rows() || static_cast<std::uint64_t>(c) > s.cols())
    return out.set_error(err::IllegalFunctionCall);
  const ScreenCell& cell = s.cell(static_cast<std::uint64_t>(r) - 1, static_cast<std::uint64_t>(c) - 1);
  std::uint32_t result;
  // A third argument above 0 asks for the colours, packed as background times 16 plus foreground:
  // 1 and 14 give 30.
  if (args.size() >= 3 && arg_as_int(args[2]) > 0) result = cell.bg * 16u + cell.fg;
  else result = cell.continuation != 0 ? 32 : cell.ch;
  // Characters above U+7FFF do not fit an Int and are reported as 32767.
  out.set_value(Value::i2(static_cast<std::int16_t>(std::min<std::uint32_t>(result, 32767))));
}

void builtin_key_define(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  if (args.size() < 2 || !args[1].is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);
  const std::string_view text = args[1].as_str().view();
  if ((n >= 1 && n <= 10) || n == 30 || n == 31) {
    SoftKeys& keys = ctx.softkeys;
    // The twelve texts lie side by side: keys 1 to 10 use slots 0 to 9, and keys 30 and 31 use
    // slots 10 and 11. The text is cut after kSoftKeyLength characters, never inside one.
    keys.texts[static_cast<std::size_t>(n <= 10 ? n - 1 : n - 20)] = std::string(text.substr(0, char_prefix_bytes(text, kSoftKeyLength)));
    if (keys.line_on) draw_softkey_line(ctx.screen, keys, false, true);
    return;
  }
  if (n >= kFirstUserKey && n <= kLastUserKey) {
    // Two characters, each U+00FF or below: the shift flags and the scan code.
    std::uint32_t chars[2];
    std::size_t count = 0, i = 0;
    while (i < text.size()) {
      const auto lead = static_cast<unsigned char>(text[i]);
      std::uint32_t c;
      if (lead < 0x80) {
        c = lead;
        i += 1;
      } else if (lead >= 0xC2 && lead <= 0xC3 && i + 1 < text.size()) {
        // Lead bytes C2 and C3 cover U+0080 to U+00FF. The bytes C3 A9 give (3 << 6) | 0x29, which
        // is 0xE9.
        c = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
        i += 2;
      } else {
        return out.set_error(err::IllegalFunctionCall);
      }
      // Tested before the store, so a third character cannot write past the end of the array.
      if (count == 2) return out.set_error(err::IllegalFunctionCall);
      chars[count++] = c;
    }
    if (count != 2) return out.set_error(err::IllegalFunctionCall);
    std::uint8_t modifiers = 0;
    // Either of the two lowest bits means Shift, so flags of 5 give Shift and Ctrl together.
    // Higher bits are ignored.
    if (chars[0] & 3) modifiers |= kModShift;
    if (chars[0] & 4) modifiers |= kModCtrl;
    if (chars[0] & 8) modifiers |= kModAlt;
    // Stored only after the whole text has been accepted, so a refused definition leaves the key's
    // former one in place.
    ctx.traps.user_keys[static_cast<std::size_t>(n - kFirstUserKey)] =
        UserKeyDef{true, modifiers, static_cast<std::uint8_t>(chars[1])};
    return;
  }
  out.set_error(err::IllegalFunctionCall);
}

void builtin_key_list(BuiltinResult&, RuntimeContext& ctx, Host&, std::span<const Value>) {
  for (const std::string& text : ctx.softkeys.texts) {
    // Goes straight to the screen, whatever print channel is selected.
    ctx.screen.write_text(text);
    ctx.screen.write_text("\n");
  }
}

void builtin_key_line(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const bool on = arg_as_int(args[0]) != 0;
  SoftKeys& keys = ctx.softkeys;
  // Repeating the current state does nothing, so a second ON keeps a text window that VIEW PRINT
  // has set in the meantime.
  if (on == keys.line_on) return;
  keys.line_on = on;
  TextScreen& s = ctx.screen;
  if (on) {
    s.view_top = 0;
    // The last row is left out of the text window for the soft keys: with 25 rows the window ends
    // at row 23 and row 24 is theirs.
    s.view_bottom = s.rows() - 2;
    s.view_is_full = false;
    draw_softkey_line(s, keys, false, true);
  } else {
    whole_screen_window(s);
    draw_softkey_line(s, keys, true, false);
  }
}

void builtin_line(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.size() < 7) return out.set_error(err::IllegalFunctionCall);
  TextScreen& s = ctx.screen;
  std::int64_t x1 = arg_as_int(args[0]), y1 = arg_as_int(args[1]);
  std::int64_t x2 = arg_as_int(args[2]), y2 = arg_as_int(args[3]);
  // The lowest 32-bit value marks a left-out start. Then both coordinates come from the last
  // point, and the y argument is not used.
  if (x1 == std::numeric_limits<std::int32_t>::min()) {
    x1 = s.last_x;
    y1 = s.last_y;
  }
  // Relative end points are summed in 64 bits: no sum of two 32-bit values overflows there.
  if (arg_as_int(args[5]) != 0) {
    // Runs after the start is settled, so the offset also counts from a remembered point: from
    // (100, 50) an offset of (10, -5) ends at (110, 45).
    x2 += x1;
    y2 += y1;
  }
  std::int32_t colour = arg_as_int(args[4]);
  if (colour == -1) colour = s.fg;
  else if (colour < 0 || colour > 15) return out.set_error(err::IllegalFunctionCall);
  const std::uint8_t box = static_cast<std::uint8_t>(arg_as_int(args[6]) & 0xFF);
  // Only the low byte of the last argument counts. Values 1 and 2 are passed on, as
  // builtin_view_graphics does for its border and fill, and other values become 0.
  s.draw_line(x1, y1, x2, y2, colour, box == 1 || box == 2 ? box : 0);
}

void builtin_paint(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  TextScreen& s = ctx.screen;
  std::int32_t colour = s.fg;
  if (args.size() >= 3) {
    const Value& v = args[2];
    // Unlike LINE, -1 is not accepted as the default here; leaving the colour out is what selects
    // the foreground.
    if (v.is(Value::Kind::Int)) colour = v.as_i2();
    else if (v.is(Value::Kind::Lng)) colour = v.as_i4();
    else if (!v.is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);  // a tiling pattern paints in fg
  }
  if (colour < 0 || colour > 15) return out.set_error(err::IllegalFunctionCall);
  if (args.size() < 2) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t x = arg_as_int(args[0]), y = arg_as_int(args[1]);
  // Negative coordinates count as 0, while those beyond the right or bottom edge end the statement
  // without an error.
  const std::uint64_t start_col = static_cast<std::uint64_t>(std::max(x, 0) / kCellPixels);
  const std::uint64_t start_row = static_cast<std::uint64_t>(std::max(y, 0) / kCellPixels);
  const std::uint64_t cols = s.cols(), rows = s.rows();
  if (start_col >= cols || start_row >= rows) return;
  const char32_t fill = colour != 0 ? kFullBlock : U' ';
  const char32_t start = s.cell(start_row, start_col).ch;
  // The search tells painted cells from unpainted ones by their character alone. If the two were
  // the same, cells would be reached again and again and the loop would not end.
  if (start == fill) return;

  // The region: cells reached through left, above, right and below neighbours that show the start
  // character and, while a graphics view is on, whose top-left pixel lies in it. A cell is painted
  // when it is first reached, which makes it show the fill character: it is never reached twice,
  // so the work list holds each cell at most once.
  const auto inside = [&](std::uint64_t row, std::uint64_t col) {
    if (s.cell(row, col).ch != start) return false;
    if (!s.graphics_view_on) return true;
    const std::int64_t px = static_cast<std::int64_t>(col) * kCellPixels, py = static_cast<std::int64_t>(row) * kCellPixels;
    return px >= s.view_x1 && px <= s.view_x2 && py >= s.view_y1 && py <= s.view_y2;
  };
  const auto paint = [&](std::uint64_t row, std::uint64_t col) {
    s.plot_block(static_cast<std::int32_t>(col * kCellPixels), static_cast<std::int32_t>(row * kCellPixels), colour);
  };
  // A start outside the graphics view paints nothing and leaves the last point unchanged.
  if (!inside(start_row, start_col)) return;
  // A cell is held as one number, row * cols + col. With 80 columns, row 3 and column 5 make 245,
  // and 245 / 80 and 245 % 80 give them back.
  std::vector<std::uint64_t> work{start_row * cols + start_col};
  paint(start_row, start_col);
  while (!work.empty()) {
    const std::uint64_t at = work.back();
    work.pop_back();
    const std::uint64_t row = at / cols, col = at % cols;
    const auto visit = [&](std::uint64_t r, std::uint64_t c) {
      if (!inside(r, c)) return;
      paint(r, c);
      work.push_back(r * cols + c);
    };
    // The edge tests must precede the subtraction: row and col are unsigned, and 0 - 1 would
    // become a huge index.
    if (col > 0) visit(row, col - 1);
    if (row > 0) visit(row - 1, col);
    if (col + 1 < cols) visit(row, col + 1);
    if (row + 1 < rows) visit(row + 1, col);
  }
  // The point is stored as given, not clamped, and only after a region was painted.
  s.last_x = x;
  s.last_y = y;
}

void builtin_view_graphics(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  TextScreen& s = ctx.screen;
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t x1 = arg_as_int(args[0]);
  // A negative first coordinate ends the view, and the other arguments are not looked at.
  if (x1 < 0) {
    s.graphics_view_on = false;
    return;
  }
  if (args.size() < 4) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t y1 = arg_as_int(args[1]), x2 = arg_as_int(args[2]), y2 = arg_as_int(args[3]);
  // Equal corners are allowed, since both ends belong to the view: 10 to 10 is one pixel wide.
  if (y1 < 0 || x2 < x1 || y2 < y1) return out.set_error(err::IllegalFunctionCall);
  s.graphics_view_on = true;
  s.view_x1 = x1;
  s.view_y1 = y1;
  s.view_x2 = x2;
  s.view_y2 = y2;
  // Each later argument is required; what came before it stays done.
  if (args.size() < 5) return out.set_error(err::IllegalFunctionCall);
  // The fill goes before the border, which would otherwise be painted over. A negative colour
  // skips either step.
  if (const std::int32_t fill = arg_as_int(args[4]); fill >= 0) s.draw_line(x1, y1, x2, y2, fill, 2);
  if (args.size() < 6) return out.set_error(err::IllegalFunctionCall);
  if (const std::int32_t border = arg_as_int(args[5]); border >= 0) s.draw_line(x1, y1, x2, y2, border, 1);
}

}  // namespace kqruntime
