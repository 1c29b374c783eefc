// The interpreter's side of the forms dialogs: the message box and the input box of the built-ins
// MessageBox and InputBox, and the common-dialog toolkit procedures that a CALL reaches.
//
// A dialog waits cooperatively: its instruction stays where it is with its arguments on the
// operand stack, the wait request asks for input, and each run of the instruction is one pass of
// the dialog kept in the dialog slot. Arguments are read only by the run that opens the dialog.
#include "kq-runtime/builtins.h"
#include "kq-ui/toolkit.h"
#include "kq-vm/interp.h"

namespace kqvm {

namespace err = kqruntime::err;
using kqbase::Err;
using kqruntime::BuiltinId;

namespace {

// Empty stands for an argument left out.
bool given(std::span<const Value> args, std::size_t i) { return i < args.size() && !args[i].is(Value::Kind::Empty); }

}  // namespace

void Vm::run_dialog(kqruntime::BuiltinResult& out, std::uint16_t id, std::span<const Value> args, Host& host) {
  if (!dialog_) {
    auto opened = [&]() -> Result<kqui::DialogState, RuntimeError> {
      if (args.empty()) return Err(RuntimeError{err::TypeMismatch});
      auto prompt = value_as_text(args[0]);
      if (!prompt) return Err(prompt.error());
      const auto optional_text = [&](std::size_t i) -> Result<std::string, RuntimeError> {
        if (!given(args, i)) return std::string();
        return value_as_text(args[i]);
      };
      if (id == kqruntime::builtin_number(BuiltinId::MessageBox)) {
        std::uint32_t type = 0;
        if (given(args, 1)) {
          auto v = resolve_value(args[1]);
          if (!v) return Err(v.error());
          if (v->is(Value::Kind::Int)) type = static_cast<std::uint16_t>(v->as_i2());
          else if (v->is(Value::Kind::Lng)) type = static_cast<std::uint32_t>(v->as_i4());
          else return Err(RuntimeError{err::TypeMismatch});
        }
        auto title = optional_text(2);
        if (!title) return Err(title.error());
        return kqui::open_message_box(ctx_.screen, *prompt, type, *title);
      }
      if (id == kqruntime::builtin_number(BuiltinId::InputBox)) {
        auto title = optional_text(1);
        if (!title) return Err(title.error());
        auto default_text = optional_text(2);
        if (!default_text) return Err(default_text.error());
        if (args.size() == 4) return Err(RuntimeError{err::TypeMismatch});
        std::optional<kqui::DialogPosition> position;
        if (given(args, 3) || given(args, 4)) {
          auto column = value_as_long(args[3]);
          if (!column) return Err(column.error());
          auto row = value_as_long(args[4]);
          if (!row) return Err(row.error());
          position = kqui::DialogPosition{*column, *row};
        }
        return kqui::open_input_box(ctx_.screen, *prompt, *title, *default_text, position);
      }
      return Err(RuntimeError{err::FeatureUnavailable});
    }();
    if (!opened) {
      out.set_error(opened.error().code);
      return;
    }
    dialog_.emplace(std::move(opened).value());
  }
  std::optional<Value> result = kqui::dialog_pass(*dialog_, ctx_, host);
  if (!result) {
    wait_ = WaitRequest{WaitRequest::Kind::Input, 0};
    out.set_no_value();
    return;
  }
  dialog_.reset();
  out.set_value(std::move(*result));
}

Vm::Toolkit Vm::call_toolkit(std::uint16_t procedure, std::uint8_t argc, Host& host) {
  using T = kqui::ToolkitProcedure;
  const Procedure& proc = program_.procedures[procedure];
  // Only a procedure without statements of its own is served natively.
  if (proc.code.size() != 1 || proc.code[0].op != Op::RetProc) return Toolkit::NotToolkit;
  const auto which = kqui::toolkit_procedure(proc.name);
  if (!which) return Toolkit::NotToolkit;

  // The arguments, first deepest, as copies. As for any call, values the operand stack above the
  // caller's frame lacks are missing (Empty), the first ones first; so is every position past the
  // argument count.
  const std::size_t floor = top().stack_base;
  const std::size_t available = std::min<std::size_t>(argc, stack_.size() > floor ? stack_.size() - floor : 0);
  const std::size_t first = stack_.size() - available;
  std::vector<Value> args(argc - available);
  args.insert(args.end(), stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
  const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : Value::empty(); };

  const auto fail = [&](std::uint16_t code) {
    fault_ = code;
    return Toolkit::Failed;
  };
  // A value for a by-reference argument; one passed by value (or left out) takes nothing.
  const auto write_back = [&](std::size_t i, Value v) -> bool {
    if (i >= args.size() || !args[i].is(Value::Kind::Ref)) return true;
    if (!store_through_ref(args[i].as_ref(), std::move(v))) return fault_ = err::TypeMismatch, false;
    return true;
  };
  // A dialog's result, or none while it waits (or when it failed: then fault_ is set).
  bool failed = false;
  const auto dialog = [&](BuiltinId id, std::vector<Value> values) -> std::optional<Value> {
    kqruntime::BuiltinResult r;
    run_dialog(r, kqruntime::builtin_number(id), values, host);
    if (r.kind() == kqruntime::BuiltinResult::Kind::Error) {
      failed = true;
      fault_ = r.code();
    }
    if (r.kind() != kqruntime::BuiltinResult::Kind::Value) return std::nullopt;
    return std::move(r.value());
  };
  const auto is_empty_text = [](const Value& v) { return v.is(Value::Kind::Str) && v.as_str().view().empty(); };

  switch (*which) {
    case T::About: {
      auto r = dialog(BuiltinId::MessageBox, {arg(0), Value::i4(0), Value::str(std::string_view("About"))});
      if (!r) return failed ? Toolkit::Failed : Toolkit::Handled;
      break;
    }
    case T::FileOpen:
    case T::FileSave: {
      auto name = value_as_text(arg(0));
      if (!name) return fail(name.error().code);
      auto directory = value_as_text(arg(1));
      if (!directory) return fail(directory.error().code);
      const std::string_view label = *which == T::FileOpen ? "Open file" : "Save file";
      const std::string path = directory->empty() ? *name : *directory + "\\" + *name;
      auto r = dialog(BuiltinId::InputBox, {Value::str(label), Value::str(label), Value::str(path)});
      if (!r) return failed ? Toolkit::Failed : Toolkit::Handled;
      if (!r->is(Value::Kind::Str)) return fail(err::TypeMismatch);
      const std::string_view chosen = r->as_str().view();
      if (chosen.empty()) {
        if (!write_back(7, Value::i2(-1))) return Toolkit::Failed;
        break;
      }
      const std::size_t cut = chosen.find_last_of("\\/");
      const std::string_view file = cut == std::string_view::npos ? chosen : chosen.substr(cut + 1);
      const std::string_view dir = cut == std::string_view::npos ? std::string_view() : chosen.substr(0, cut);
      if (!write_back(0, Value::str(file)) || !write_back(1, Value::str(dir)) || !write_back(7, Value::i2(0)))
        return Toolkit::Failed;
      break;
    }
    case T::FindText:
    case T::ChangeText: {
      const std::size_t source = *which == T::FindText ? 0 : 1;
      const std::string_view prompt = *which == T::FindText ? "Find text" : "Replacement text";
      auto r = dialog(BuiltinId::InputBox, {Value::str(prompt), Value::str(std::string_view("Find")), arg(source)});
      if (!r) return failed ? Toolkit::Failed : Toolkit::Handled;
      const bool cancelled = is_empty_text(*r);
      if (!write_back(source, std::move(*r))) return Toolkit::Failed;
      if (argc > 0 && !write_back(argc - 1u, Value::i2(cancelled ? -1 : 0))) return Toolkit::Failed;
      break;
    }
    case T::FilePrint:
      if (!write_back(0, Value::i2(1)) || !write_back(3, Value::i2(0))) return Toolkit::Failed;
      break;
    case T::ColorPalette:
      if (!write_back(3, Value::i2(0))) return Toolkit::Failed;
      break;
    case T::CmndlgClose: break;
    case T::CmndlgRegister:
      if (!write_back(0, Value::i2(-1))) return Toolkit::Failed;
      break;
  }
  stack_.resize(first);
  return Toolkit::Handled;
}

}  // namespace kqvm
