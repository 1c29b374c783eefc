// The error dispatch (ON ERROR search) and the error-handling instructions.
#include "kq-vm/interp.h"

namespace kqvm {

namespace err = kqruntime::err;

std::uint64_t Vm::next_statement_after(const CallFrame& frame, std::uint64_t index) const {
  const auto& code = program_.procedures[frame.procedure].code;
  for (std::uint64_t i = index + 1; i < code.size(); ++i)
    if (code[i].op == Op::Stmt || code[i].op == Op::InitStmt) return i;
  return code.empty() ? 0 : code.size() - 1;
}

RunOutcome Vm::untrapped(std::uint16_t code, std::uint32_t line) {
  RunOutcome error = RunOutcome::error(code, line);
  if (!debug_.snapshot) return error;
  // A failed direct-mode statement: the paused program goes on as it was.
  debug_.last_direct_error = error.to_string();
  restore_direct_snapshot();
  return RunOutcome::with_line(RunOutcome::Kind::Stopped, top_line());
}

std::optional<RunOutcome> Vm::dispatch_error(std::uint16_t code) {
  // The failing statement's PRINT # items before the error are in the file, as if each had been
  // written at once; a failure of theirs came first.
  if (auto r = kqruntime::write_held_file_output(ctx_); !r) code = r.error().code;
  dialog_.reset();
  wait_ = {};
  if (!frames_.empty()) top_cold().cancel_sleep();
  const std::uint32_t line = top_line();
  // Only an active debugger is told of trapped errors: nothing else would take the stop, and until
  // it is taken no event is pumped.
  const bool report = debug_.active && debug_.stop_on_trapped_errors;
  std::optional<SourceLocation> at;
  if (report) at = current_location();
  if (in_handler_) return untrapped(code, line);
  erl_ = last_line_;

  // A local handler in the active frames, from the top down; only without one, the module-level
  // handlers of their modules, which run in the bottom frame.
  std::optional<std::size_t> handler_frame;
  ErrorHandler handler;
  for (std::size_t i = frames_.size(); i-- > 0;) {
    if (frames_.cold(i).local_handler.mode != ErrorMode::Off) {
      handler_frame = i;
      handler = frames_.cold(i).local_handler;
      break;
    }
  }
  if (!handler_frame) {
    for (std::size_t i = frames_.size(); i-- > 0;) {
      const std::uint16_t module = module_of_source(position_of(frames_[i]).source_file);
      KQ_CHECK(module < module_handlers_.size(), "Modul außerhalb der Tabelle");
      if (module_handlers_[module].mode != ErrorMode::Off) {
        handler_frame = 0;
        handler = module_handlers_[module];
        break;
      }
    }
    // A module-level handler is code of procedure 0 and runs in the bottom frame; when that runs
    // another procedure (the main program returned while forms stay shown), it cannot run.
    if (handler_frame && frames_.front().procedure != 0) handler_frame.reset();
  }
  if (!handler_frame || frames_.empty()) return untrapped(code, line);

  // No frame below the one that runs a direct-mode statement is unwound: that frame runs the
  // handler in their place, a GOTO handler with the found frame's procedure and slots.
  if (debug_.snapshot && frames_.size() > debug_.snapshot->frame_count &&
      *handler_frame < debug_.snapshot->frame_count) {
    const std::size_t direct = debug_.snapshot->frame_count;
    if (handler.mode == ErrorMode::Goto) {
      CallFrame& d = frames_[direct];
      settle_position(d);
      if (!debug_.snapshot->takeover)
        debug_.snapshot->takeover = HandlerTakeover{d.procedure, d.slot_base, d.statement_index};
      d.procedure = frames_[*handler_frame].procedure;
      d.slot_base = frames_[*handler_frame].slot_base;
      d.code = frames_[*handler_frame].code;
    }
    handler_frame = direct;
  }

  while (frames_.size() > *handler_frame + 1) pop_frame();
  CallFrame& f = top();
  while (stack_.size() > f.stack_base) stack_.pop_back();
  cold(f).cancel_line_input();
  cold(f).cancel_sleep();
  err_ = code;
  if (handler.mode == ErrorMode::ResumeNext) {
    f.pc = next_statement_after(f, f.statement_index);
  } else {
    resume_point_ = f.statement_index;
    resume_procedure_ = f.procedure;
    in_handler_ = true;
    f.pc = handler.target;
  }
  if (report) note_trapped_error(code, at);
  return std::nullopt;
}

Vm::Step Vm::exec_error_op(const Instr& in) {
  switch (in.op) {
    case Op::OnErrorGoto: {
      ErrorHandler& h = module_handlers_[current_module()];
      h.mode = ErrorMode::Goto;
      h.target = in.u32(0);
      return Step::Continue;
    }
    case Op::OnErrorLocal:
      top_cold().local_handler = {ErrorMode::Goto, in.u32(0)};
      top().needs_pop = true;  // pop_frame clears the setting with the frame
      return Step::Continue;
    case Op::OnErrorDisable:
      module_handlers_[current_module()].mode = ErrorMode::Off;
      return Step::Continue;
    case Op::OnErrorLocalDisable:
      top_cold().local_handler.mode = ErrorMode::Off;
      top().needs_pop = true;
      return Step::Continue;
    case Op::OnErrorResumeNext:
      if (in.flag(0)) {
        top_cold().local_handler.mode = ErrorMode::ResumeNext;
        top().needs_pop = true;
      } else module_handlers_[current_module()].mode = ErrorMode::ResumeNext;
      return Step::Continue;
    case Op::Resume0: case Op::ResumeNext: case Op::ResumeLabel:
      if (!in_handler_) return raise(err::ResumeWithoutError);
      if (in.op != Op::ResumeLabel && debug_.snapshot && debug_.snapshot->takeover &&
          frames_.size() == debug_.snapshot->frame_count + 1) {
        // The direct-mode frame ran a handler in place of a frame below it: it resumes its own code.
        give_back_direct_frame();
        resume_point_ = top().statement_index;
        resume_procedure_ = top().procedure;
      }
      // The resume point is an index into the handler frame's procedure: a RESUME in another
      // procedure (one the handler called, or after the handler's frame returned) has nowhere to
      // go. RESUME label jumps within its own procedure, which the validator has checked.
      if (in.op != Op::ResumeLabel && (top().procedure != resume_procedure_ ||
                                       resume_point_ >= program_.procedures[top().procedure].code.size()))
        return raise(err::ResumeWithoutError);
      in_handler_ = false;
      err_ = 0;
      if (in.op == Op::Resume0) top().pc = resume_point_;
      else if (in.op == Op::ResumeNext) top().pc = next_statement_after(top(), resume_point_);
      else top().pc = in.u32(0);
      return Step::Continue;
    case Op::RaiseError: {
      std::int16_t code;
      if (!pop_int(code)) return Step::Error;
      if (code <= 0) return raise(err::IllegalFunctionCall);
      return raise(static_cast<std::uint16_t>(code));
    }
    case Op::LoadErr: stack_.push_back(Value::i4(err_)); return Step::Continue;
    case Op::LoadErl: stack_.push_back(Value::i4(static_cast<std::int32_t>(erl_))); return Step::Continue;
    case Op::SetErr: {
      std::int32_t n;
      if (!pop_long(n)) return Step::Error;
      if (n < 0 || n > 32767) return raise(err::IllegalFunctionCall);
      err_ = static_cast<std::uint16_t>(n);
      return Step::Continue;
    }
    default: break;
  }
  kqbase::fatal("exec_error_op: keine Fehleranweisung");
}

}  // namespace kqvm
