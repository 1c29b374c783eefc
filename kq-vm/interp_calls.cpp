// Built-in calls, object instructions, SLEEP, READ and the I/O statements.
#include <bit>

#include "kq-runtime/builtins.h"
#include "kq-runtime/input.h"
#include "kq-runtime/numconv.h"
#include "kq-vm/interp.h"

namespace kqvm {

namespace err = kqruntime::err;

Vm::Toolkit Vm::call_toolkit(std::uint16_t, std::uint8_t, Host&) {
  // The common-dialog procedures belong to the forms layer's toolkit; until it is linked in, every
  // CALL goes to the compiled procedure.
  return Toolkit::NotToolkit;
}

std::uint16_t Vm::finish_unload(std::uint16_t, std::int16_t) {
  // Only an UNLOAD started by the forms lifecycle pushes an event frame of kind 2.
  return 0;
}

namespace {

constexpr kqruntime::BuiltinId kRandomize = 30;
constexpr kqruntime::BuiltinId kInputChars = 53;
constexpr kqruntime::BuiltinId kShell = 111;
constexpr kqruntime::BuiltinId kShellFunction = 112;
constexpr kqruntime::BuiltinId kMessageBox = 149;
constexpr kqruntime::BuiltinId kInputBox = 150;

}  // namespace

Vm::Step Vm::call_builtin(const Instr& in, std::uint64_t index, Host& host) {
  const kqruntime::BuiltinId id = in.u16(0);
  const std::size_t n = in.u8(1);

  if (id == kRandomize && n == 0) {
    if (top().pending_input.mode == PendingLineInput::Mode::None)
      ctx_.screen.write_text("Random Number Seed (-32768 to 32767)? ");
    LineRead r = read_keyboard_line(host, PendingLineInput::Mode::Line, 0);
    if (r.kind == LineRead::Kind::Failed) return raise(r.code);
    if (r.kind == LineRead::Kind::Pending) {
      top().pc = index;
      return Step::Continue;
    }
    const std::uint64_t b = std::bit_cast<std::uint64_t>(kqruntime::parse_number_text(r.text));
    ctx_.rnd.seed = static_cast<std::uint32_t>((((b >> 32) ^ (b >> 48)) % 65536) * 256);
    return Step::Continue;
  }

  if (id == kInputChars && n == 1) {
    if (stack_.empty()) return raise(err::TypeMismatch);
    const Value& top_value = stack_.back();
    std::int32_t count;
    if (top_value.is(Value::Kind::Int)) count = top_value.as_i2();
    else if (top_value.is(Value::Kind::Lng)) count = top_value.as_i4();
    else return raise(err::TypeMismatch);
    if (count < 0) return raise(err::IllegalFunctionCall);
    LineRead r = read_keyboard_line(host, PendingLineInput::Mode::Count, static_cast<std::uint64_t>(count));
    if (r.kind == LineRead::Kind::Failed) return raise(r.code);
    if (r.kind == LineRead::Kind::Pending) {
      top().pc = index;
      return Step::Continue;
    }
    Value ignored;
    if (!pop_value(ignored)) return Step::Error;
    stack_.push_back(kqruntime::text_value_from_owned(std::move(r.text)));
    return Step::Continue;
  }

  if (stack_.size() < n) {
    stack_.clear();
    return raise(err::InternalError);
  }
  // The arguments first to last: the top n operands, moved out in place.
  std::vector<Value> args(std::make_move_iterator(stack_.end() - static_cast<std::ptrdiff_t>(n)),
                          std::make_move_iterator(stack_.end()));
  stack_.resize(stack_.size() - n);

  if (id == kShell || id == kShellFunction) {
    std::string command;
    if (!args.empty()) {
      auto text = value_as_text(args[0]);
      if (!text) return raise(text.error().code);
      command = std::move(text).value();
    }
    auto r = host.run_shell(command);
    if (!r) return raise(r.error().code);
    if (id == kShellFunction) stack_.push_back(Value::i4(*r));
    return Step::Continue;
  }
  if (id == kMessageBox || id == kInputBox) {
    // The message and input boxes are forms dialogs, which this runtime does not draw yet.
    return raise(err::FeatureUnavailable);
  }
  KQ_CHECK(id < kqruntime::kBuiltinCount, "Built-in-Nummer außerhalb der Tabelle");

  kqruntime::BuiltinResult result;
  kqruntime::builtin_table[id].handler(result, ctx_, host, args);
  switch (result.kind()) {
    case kqruntime::BuiltinResult::Kind::NoValue: return Step::Continue;
    case kqruntime::BuiltinResult::Kind::Error: return raise(result.code());
    case kqruntime::BuiltinResult::Kind::Value: stack_.push_back(std::move(result.value())); return Step::Continue;
  }
  return Step::Continue;
}

Vm::Step Vm::exec_object(const Instr& in, std::uint64_t, Host&) {
  if (in.op == Op::TypeOf) {
    Value v;
    if (!pop_value(v)) return Step::Error;
    const bool of_kind = v.is(Value::Kind::Object) && v.as_object().object < program_.objects.size() &&
                         program_.objects[v.as_object().object].kind == in.u8(0);
    stack_.push_back(Value::i2(of_kind ? -1 : 0));
    return Step::Continue;
  }
  // Property and method access needs the forms property layer.
  return raise(err::FeatureUnavailable);
}

Vm::Step Vm::exec_sleep(const Instr& in, std::uint64_t index, Host& host) {
  CallFrame& f = top();
  if (f.sleep.kind == SleepState::Kind::None) {
    double seconds = 0;
    if (in.flag(0) && !pop_dbl(seconds)) return Step::Error;
    if (seconds > 0) {
      const double ms = seconds * 1000.0;
      const std::uint64_t span = ms >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<std::uint64_t>(ms);
      const std::uint64_t now = host.elapsed_ms();
      top().sleep = {SleepState::Kind::UntilDeadline, kqruntime::saturating_deadline(now, span)};
    } else {
      top().sleep = {SleepState::Kind::UntilKey, 0};
    }
  }
  present_and_poll(host);
  const std::size_t depth = frames_.size();
  if (pump_events(host, PumpMode::Wait)) {
    frames_[depth - 1].sleep = {};
    return Step::Continue;
  }
  CallFrame& g = top();
  bool done = ctx_.input_closed;
  if (!done && g.sleep.kind == SleepState::Kind::UntilKey) done = kqruntime::pop_key_event(ctx_).has_value();
  if (!done && g.sleep.kind == SleepState::Kind::UntilDeadline) done = host.elapsed_ms() >= g.sleep.deadline;
  if (done) {
    g.sleep = {};
    return Step::Continue;
  }
  g.pc = index;
  wait_ = g.sleep.kind == SleepState::Kind::UntilKey ? WaitRequest{WaitRequest::Kind::Input, 0}
                                                      : WaitRequest{WaitRequest::Kind::Until, g.sleep.deadline};
  return Step::Continue;
}

Vm::Step Vm::exec_io(const Instr& in, std::uint64_t, Host&) {
  switch (in.op) {
    case Op::Restore: data_pointer_ = in.u32(0); return Step::Continue;
    case Op::ReadData: return read_data(in);
    default:
      // Keyboard and file I/O statements come with the file layer.
      return raise(err::FeatureUnavailable);
  }
}

Vm::Step Vm::read_data(const Instr& in) {
  if (data_pointer_ >= program_.data_items.size()) return raise(err::OutOfData);
  const std::string& text = program_.data_items[data_pointer_++].text;
  if (in.u8(0) == 0) {
    stack_.push_back(Value::str(text));
    return Step::Continue;
  }
  auto number = read_data_item(text);
  if (!number) return raise(number.error().code);
  stack_.push_back(Value::r8(*number));
  return Step::Continue;
}

}  // namespace kqvm
