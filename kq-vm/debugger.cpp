// The debugger's helpers that need no interpreter state: the side-effect check of watch code, the
// firing rule and the watch host.
#include "kq-vm/debugger.h"

#include <algorithm>

#include "kq-runtime/builtin_ids.h"
#include "kq-runtime/errors.h"
#include "kq-runtime/shell.h"

namespace kqvm {

std::string error_text(std::uint16_t code) { return std::string(kqruntime::error_message(code)); }

namespace {

using kqruntime::BuiltinId;

// The built-ins a watch may call: the string and math functions (Len .. Atn) and NumberToText,
// which read their arguments and touch nothing else.
bool builtin_is_pure(std::uint16_t id) {
  return id <= kqruntime::builtin_number(BuiltinId::Atn) || id == kqruntime::builtin_number(BuiltinId::NumberToText);
}

// Constants, Dup and Pop (not PushUdtId), and every arithmetic, concatenation, conversion, logic and
// comparison instruction: they work on the operand stack alone.
bool opcode_is_stack_only(std::uint8_t opcode) {
  return (opcode >= 0x10 && opcode <= 0x17) || (opcode >= 0x40 && opcode <= 0x95);
}

bool allowed_in_watch(const Instr& in, std::uint16_t result_slot) {
  switch (in.op) {
    case Op::Stmt: case Op::Source: case Op::LoadGlobal: case Op::LoadLocal: case Op::LoadRef:
    case Op::LoadArr: case Op::LoadElem: case Op::LoadField: case Op::ArrBound: case Op::FixStr:
    case Op::RetFn: case Op::LoadErr: case Op::LoadErl:
      return true;
    case Op::StoreLocal: return in.u16(0) == result_slot;
    case Op::CallBuiltin: return builtin_is_pure(in.u16(0));
    default: return opcode_is_stack_only(op_info(in.op).opcode);
  }
}

}  // namespace

std::optional<Instr> watch_side_effect(std::span<const Instr> code, std::uint16_t result_slot) {
  const auto it = std::find_if(code.begin(), code.end(),
                               [&](const Instr& in) { return !allowed_in_watch(in, result_slot); });
  if (it == code.end()) return std::nullopt;
  return *it;
}

bool watch_fires(const Value& v) {
  using Kind = Value::Kind;
  switch (v.kind()) {
    case Kind::Int: return v.as_i2() != 0;
    case Kind::Lng: return v.as_i4() != 0;
    case Kind::Sng: return !(v.as_r4() == 0.0f);  // a NaN is not zero
    case Kind::Dbl: return !(v.as_r8() == 0.0);
    case Kind::Cur: return v.as_cy() != 0;
    default: return false;
  }
}

kqruntime::ShellResult WatchHost::run_shell(std::string_view command) {
  // The side-effect check never lets a watch get here; the pipe host's operation all the same.
  return kqruntime::start_and_wait(kqruntime::shell_command(command));
}

std::optional<kqruntime::InputEvent> WatchHost::wait_event(std::optional<std::uint64_t> deadline) {
  if (!deadline) return kqruntime::InputEvent::end_of_input();
  clock_ms_ = std::max(clock_ms_, *deadline);
  return std::nullopt;
}

}  // namespace kqvm
