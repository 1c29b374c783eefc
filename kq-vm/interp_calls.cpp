// Built-in calls, object instructions, SLEEP, READ and the I/O statements.
#include "kq-runtime/input.h"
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

Vm::Step Vm::call_builtin(const Instr&, std::uint64_t, Host&) {
  // The built-in table is not linked into this interpreter yet.
  return raise(err::FeatureUnavailable);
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
  // Numeric items: the full conversion belongs to READ's item parser.
  return raise(err::FeatureUnavailable);
}

}  // namespace kqvm
