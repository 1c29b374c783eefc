// PRINT items, comma, TAB, SPC, line end, PRINT USING, WRITE, the print channel and the currency text.
#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/print_items.h"
#include "kq-runtime/using.h"

namespace kqruntime {
namespace {

// Carries out the PRINT family by turning arguments into text or a number of blanks and sending
// both to the console writers, whose failures become the error in out. The layout handlers first
// ask for the current channel's column, so they depend on what was printed before.
// builtin_select_print_channel sets the channel in ctx.print that channel_width reads, and
// builtin_set_currency sets the text that PRINT USING and builtin_number_to_text pass on.
void write(BuiltinResult& out, RuntimeContext& ctx, std::string_view text) {
  if (auto r = write_console(ctx, text); !r) out.set_error(r.error().code);
}

// A huge count never builds one huge text and never writes the screen blank by blank.
void write_blanks(BuiltinResult& out, RuntimeContext& ctx, std::uint64_t n) {
  if (auto r = write_console_blanks(ctx, n); !r) out.set_error(r.error().code);
}

// The screen has a line width; files and the printer have none.
std::uint64_t channel_width(const RuntimeContext& ctx) {
  // A width of 0 stands for no limit, and print_tab_move receives it in that sense.
  return ctx.print.channel == PrintChannel::Screen ? ctx.screen.cols() : 0;
}

}  // namespace

void builtin_print_item(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  if (args[0].is(Value::Kind::Str)) return write(out, ctx, args[0].as_str().view());  // no copy
  write(out, ctx, print_item_text(args[0]));
}

void builtin_print_comma(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  write_blanks(out, ctx, print_comma_blanks(channel_column(ctx)));
}

void builtin_print_tab(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  // The column is taken before anything is written, since the line feed below would change it.
  const TabMove move = print_tab_move(channel_column(ctx), channel_width(ctx), arg_as_int(args[0]));
  // The line feed must go first, because the blanks are counted for the line it leads to. If it
  // fails, the blanks are still tried, and their success does not clear the error.
  if (move.line_feed) write(out, ctx, "\n");
  write_blanks(out, ctx, move.blanks);
}

void builtin_print_spc(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  write_blanks(out, ctx, print_spc_blanks(arg_as_int(args[0])));
}

void builtin_print_newline(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value>) {
  write(out, ctx, "\n");
}

void builtin_print_using(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty() || !args[0].is(Value::Kind::Str)) return out.set_error(err::TypeMismatch);
  // The first argument is the format and the rest are its values. The text is built in full first,
  // so a formatting error prints nothing.
  auto text = print_using(args[0].as_str().view(), args.subspan(1), ctx.currency);
  if (!text) return out.set_error(text.error().code);
  write(out, ctx, *text);
}

void builtin_number_to_text(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  auto text = number_to_text(args, ctx.currency);
  if (!text) return out.set_error(text.error().code);
  out.set_value(text_value_from_owned(std::move(text).value()));
}

void builtin_set_currency(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  // The context keeps its own string, so later formatting does not depend on the table's storage.
  ctx.currency = std::string(currency_text_for_code(arg_as_int(args[0])));
}

void builtin_select_print_channel(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const std::int32_t n = arg_as_int(args[0]);
  // -1 selects the screen and -2 the printer; other numbers must be known to ctx.files.
  if (n == -1) {
    ctx.print.channel = PrintChannel::Screen;
    // Only the switch to the screen resets this column; the printer and file branches leave it as
    // it is.
    ctx.print.column = 0;
  } else if (n == -2) {
    ctx.print.channel = PrintChannel::Printer;
  } else if (ctx.files.contains(n)) {
    ctx.print.channel = PrintChannel::File;
    ctx.print.file_number = n;
  } else {
    // The channel chosen earlier stays in force after this error.
    out.set_error(err::BadFileNameOrNumber);
  }
}

void builtin_write_items(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  // An empty argument list is accepted and still goes through write_items_line.
  write(out, ctx, write_items_line(args));
}

}  // namespace kqruntime
