// Jumps, GOSUB and RETURN, ON ... GOTO, procedure calls and returns, RUN, and the trap statements.
#include "kq-vm/interp.h"

namespace kqvm {

using Kind = Value::Kind;
namespace err = kqruntime::err;

namespace {

// Truth of a value: a non-zero number (a NaN counts as non-zero); every other kind is false.
bool is_true(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return v.as_i2() != 0;
    case Kind::Lng: return v.as_i4() != 0;
    case Kind::Sng: return v.as_r4() != 0.0f;
    case Kind::Dbl: return v.as_r8() != 0.0;
    case Kind::Cur: return v.as_cy() != 0;
    default: return false;
  }
}

}  // namespace

// Trap kind and number of a trap statement, or error 5.
std::optional<std::uint8_t> trap_slot_of(std::uint8_t kind, std::int32_t n) {
  using kqruntime::TrapKind;
  switch (static_cast<TrapKind>(kind)) {
    case TrapKind::Key:
      // The range is tested before the cast, so the narrowing to eight bits loses nothing. A
      // number such as 26 or -1 yields no slot, and exec_control turns that into an illegal
      // function call.
      if ((n >= 0 && n <= 25) || n == 30 || n == 31) return static_cast<std::uint8_t>(n);
      return std::nullopt;
    // These kinds have a single slot, so n is ignored here whatever its value. For the timer,
    // exec_control checks n itself, and only when the trap is defined.
    case TrapKind::Timer: case TrapKind::UserEvent: return 0;
    case TrapKind::Break:
      if (n == 1 || n == 2) return static_cast<std::uint8_t>(n);
      return std::nullopt;
  }
  return std::nullopt;
}

// While an instruction runs, the top frame's pc already names the one after it, which is why GOSUB
// can save pc as its return address. `index` is the position of the instruction itself, needed
// where it must run again.
Vm::Step Vm::exec_control(const Instr& in, std::uint64_t index, Host& host) {
  switch (in.op) {
    case Op::Jump: top().pc = in.u32(0); return Step::Continue;
    case Op::JumpIfFalse: case Op::JumpIfTrue: {
      Value v;
      if (!pop_value(v)) return Step::Error;
      // One comparison serves both jumps. With 0 on the stack the truth is false: JumpIfFalse
      // compares false with false and jumps, JumpIfTrue compares false with true and goes on.
      if (is_true(v) == (in.op == Op::JumpIfTrue)) top().pc = in.u32(0);
      return Step::Continue;
    }
    case Op::Gosub:
      // The return address has to be saved before pc is overwritten with the target.
      if (!push_gosub(top().pc)) return Step::Error;
      top().pc = in.u32(0);
      return Step::Continue;
    case Op::RetGosub: case Op::RetGosubTo: {
      CallFrame& f = top();
      // All frames share gosub_, and the base marks where the top frame's entries begin. Comparing
      // with it keeps a RETURN in a procedure from using up a return address of its caller.
      if (gosub_.size() > top_gosub_base()) {
        const std::uint64_t back = gosub_.back();
        gosub_.pop_back();
        f.pc = in.op == Op::RetGosub ? back : in.u32(0);
        return Step::Continue;
      }
      // With no GOSUB of its own left, the frame may leave this way only as a trap handler; any
      // other frame gets the error.
      if (cold(f).trap_kind == kNoTrap) return raise(err::ReturnWithoutGosub);
      pop_frame();  // the handler ends; its trap is re-armed
      // RETURN with a target from a handler abandons whatever was interrupted: all frames above
      // the main one go, the stack is cut to the main frame's base, and only then is pc set.
      if (in.op == Op::RetGosubTo) {
        while (frames_.size() > 1) pop_frame();
        CallFrame& main = frames_.front();
        // A handler sits only on a bottom frame of procedure 0, whose code holds the target.
        KQ_CHECK(main.procedure == 0, "Fallenbehandlung über einem fremden Rahmen");
        frames_.cold(0).cancel_line_input();
        while (stack_.size() > main.stack_base) stack_.pop_back();
        main.pc = in.u32(0);
      }
      return Step::Continue;
    }
    case Op::OnJump: {
      std::int16_t selector;
      if (!pop_int(selector)) return Step::Error;
      // As unsigned, a negative selector becomes large, -1 turning into 65535, so the one test
      // against 256 refuses both ends.
      const std::uint16_t s = static_cast<std::uint16_t>(selector);
      if (s >= 256) return raise(err::IllegalFunctionCall);
      const auto& targets = program_.jump_tables[in.u16(0)].targets;
      // Zero or a selector past the list is no error: with three targets, 4 simply goes on with
      // the next instruction.
      if (s == 0 || s > targets.size()) return Step::Continue;
      // The return address is pushed only once a target is certain; pushed earlier, a selector
      // that picks nothing would leave a stray entry for a later RETURN.
      if (in.flag(1) && !push_gosub(top().pc)) return Step::Error;
      top().pc = targets[s - 1];
      return Step::Continue;
    }
    case Op::Run:
      switch (in.u8(0)) {
        case 0: return finish_with_files_written(RunOutcome::restart(std::nullopt, std::nullopt));
        case 1: {
          std::int32_t line;
          if (!pop_long(line)) return Step::Error;
          if (line < 0) return raise(err::IllegalFunctionCall);
          return finish_with_files_written(RunOutcome::restart(std::nullopt, static_cast<std::uint32_t>(line)));
        }
        default: {
          kqruntime::SharedText name;
          if (!pop_text(name)) return Step::Error;
          return finish_with_files_written(RunOutcome::restart(name.to_text(), std::nullopt));
        }
      }
    case Op::Call: {
      // Kept as an index because call_toolkit may push frames: top() could then be another frame,
      // and a reference could dangle.
      const std::size_t self = frames_.size() - 1;
      switch (call_toolkit(in.u16(0), in.u8(1), host)) {
        // This leaves only the inner switch; the call then goes on to push_frame below as an
        // ordinary procedure call.
        case Toolkit::NotToolkit: break;
        case Toolkit::Handled:
          // A dialog that waits runs the CALL again in this frame, whatever it started above it.
          if (wait_.kind != WaitRequest::Kind::None) frames_[self].pc = index;
          return Step::Continue;
        case Toolkit::Failed: return Step::Error;
      }
      if (const std::uint16_t e = push_frame(in.u16(0), in.u8(1)); e != 0) return raise(e);
      return Step::Continue;
    }
    case Op::RetProc: {
      KQ_CHECK(!frames_.empty(), "Frame-Unterlauf");
      if (in_main_frame()) {
        // The main code ends here; the frame stays until the files are written, for ON ERROR.
        if (auto r = ctx_.files.write_out(); !r) return raise(r.error().code);
      }
      // Everything needed from the frame, Cancel in its slot included, is read before pop_frame; f
      // must not be used after that.
      const CallFrame& f = top();
      const EventMark event_kind = cold(f).event_kind;
      const std::uint16_t event_object = cold(f).event_object;
      // Cancel is the first parameter when that holds an Int; a local variable in slot 0 of a
      // procedure without parameters is no Cancel.
      std::int16_t cancel = 0;
      if (event_kind == EventMark::Unload && program_.procedures[f.procedure].param_count > 0 &&
          f.slot_base < slots_.size() && slots_[f.slot_base].is(Kind::Int))
        cancel = slots_[f.slot_base].as_i2();
      pop_frame();
      if (event_kind == EventMark::Event) {
        // Tested after the pop, so the frame that just ended no longer stands in the way. While
        // another event frame is still open, no further event is started from here.
        if (event_frames_ == 0) dispatch_form_event(DispatchMode::Normal);
      } else if (event_kind == EventMark::Unload) {
        if (auto e = finish_unload(event_object, cancel); e != 0) return raise(e);
      }
      return Step::Continue;
    }
    case Op::RetFn: {
      Value result;
      // The result comes off the stack before the frame goes and is pushed again afterwards, so it
      // lands on top of the caller's operands.
      if (!pop_value(result)) return Step::Error;
      pop_frame();
      stack_.push_back(std::move(result));
      return Step::Continue;
    }
    case Op::TrapDefine: case Op::TrapDisable: case Op::TrapSet: {
      std::int32_t n;
      if (!pop_long(n)) return Step::Error;
      const std::uint8_t kind = in.u8(0);
      const auto number = trap_slot_of(kind, n);
      if (!number) return raise(err::IllegalFunctionCall);
      auto& traps = ctx_.traps;
      const auto trap_kind = static_cast<kqruntime::TrapKind>(kind);
      if (in.op == Op::TrapDefine) {
        if (trap_kind == kqruntime::TrapKind::Timer) {
          // Only a definition uses n as seconds. An n of 5 gives an interval of 5000 ms, and the
          // first deadline is counted from the current time.
          if (n < 1 || n > 86400) return raise(err::IllegalFunctionCall);
          traps.timer_interval_ms = static_cast<std::uint64_t>(n) * 1000;
          traps.timer_deadline_ms = kqruntime::saturating_deadline(host.elapsed_ms(), traps.timer_interval_ms);
        }
        traps.define(trap_kind, *number, in.u32(1));
      } else if (in.op == Op::TrapDisable) {
        traps.define(trap_kind, *number, std::nullopt);
      } else {
        // The clock matters to the timer alone; the other kinds pass 0 and do not ask the host.
        const std::uint64_t now = trap_kind == kqruntime::TrapKind::Timer ? host.elapsed_ms() : 0;
        traps.set_state(trap_kind, *number, static_cast<kqruntime::TrapState>(in.u8(1)), now);
      }
      return Step::Continue;
    }
    case Op::EventSwitch:
      ctx_.traps.set_trapping(in.flag(0));
      return Step::Continue;
    default: break;
  }
  kqbase::fatal("exec_control: keine Ablaufanweisung");
}

}  // namespace kqvm
