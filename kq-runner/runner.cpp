// run_program: choosing and loading, building the interpreter state, the run loop, the forms event
// loop after the main code ended, and RUN chaining.
#include "kq-runtime/utf8.h"
#include "kq-runner/runner.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "kq-base/fatal.h"
#include "kq-export/payload.h"
#include "kq-runtime/errors.h"
#include "kq-runtime/input.h"

namespace kqrunner {

using kqruntime::equal_ascii_nocase;

namespace {

using kqbase::Err;
using kqruntime::Host;
using kqruntime::RuntimeContext;
using kqvm::Op;
using kqvm::Program;
using kqvm::RunOutcome;
using kqvm::RunStatus;
using kqvm::Vm;

constexpr std::string_view kZoneWarning = "Zeitzone nicht ermittelbar — Zeitfunktionen rechnen in UTC.";

// The payload when the path is the runtime executable itself, else a ".kqc" image.
Result<Program, std::string> load_chosen(const std::string& path, const OwnExecutable& own) {
  if (same_path(path, own.path)) return kqexport::read_embedded_program(own.bytes, own.target);
  const auto extension = path_extension(path);
  if (!extension || !equal_ascii_nocase(*extension, "kqc")) return Err(std::string(kSourceRefused));
  auto bytes = read_whole_file(path);
  if (!bytes) return Err(bytes.error());
  auto program = kqvm::load_program(*bytes);
  if (!program) return Err(program.error().to_string());
  return std::move(program).value();
}

[[noreturn]] void invariant_failed(std::string_view what, kqruntime::RuntimeError e) {
  kqbase::fatal(std::string(what) + ": " + std::to_string(e.code));
}

// The forms of the image with their initial values and the start form shown. The validator
// guarantees that none of this fails.
kqui::FormsState build_forms(const Program& program) {
  kqui::FormsState forms(program.objects, 80, 25);
  for (const kqvm::InitialProperties& set : program.initial_properties) {
    const auto element = static_cast<std::int32_t>(set.element);
    if (element != 0 && !forms.elements.count({set.object, element})) {
      if (auto r = forms.load_element(set.object, element); !r)
        invariant_failed("validierte Forms-Anfangsdaten", r.error());
      kqui::FormObject& e = forms.elements.at({set.object, element});
      e.shown = true;
      e.design_time = true;
      e.set_visible_value(true);
    }
    for (const auto& [index, value] : set.properties) {
      if (auto r = forms.put_property(kqruntime::ObjRef::element_of(set.object, element), index, value); !r)
        invariant_failed("validierte Forms-Anfangsdaten", r.error());
    }
  }
  if (program.start_form) {
    if (auto r = forms.show_form(*program.start_form, false); !r)
      invariant_failed("validiertes Startformular", r.error());
  }
  return forms;
}

// The instruction a RUN with this line starts at: the first SetErl of the line, else its first Stmt.
std::optional<std::uint64_t> find_line_start(const kqvm::Procedure& main, std::uint32_t line) {
  for (const Op op : {Op::SetErl, Op::Stmt}) {
    for (std::size_t i = 0; i < main.code.size(); ++i)
      if (main.code[i].op == op && main.code[i].u32(0) == line) return i;
  }
  return std::nullopt;
}

bool has_prologue(const kqvm::Procedure& main) {
  return std::any_of(main.code.begin(), main.code.end(),
                     [](const kqvm::Instr& in) { return in.op == Op::Stmt && in.u32(0) == 0; });
}

RunResult failure(int exit_code) {
  RunResult r;
  r.failure_exit_code = exit_code;
  return r;
}

struct Built {
  std::unique_ptr<Vm> vm;
  bool line_missing = false;
};

Built build_vm(Program program, std::optional<std::uint32_t> start_line, const std::string& command_text,
               std::optional<TerminalSize> size) {
  kqui::FormsState forms = build_forms(program);
  RuntimeContext context;
  context.isam.record_types = kqruntime::clone_type_table(program.record_types);
  Built built;
  built.vm = std::make_unique<Vm>(std::move(program), std::move(context), std::move(forms));
  Vm& vm = *built.vm;
  // Test support: KQ_VM_PLAIN=1 runs every instruction without the decoded fast form, so that the
  // end-to-end tests can compare both (the two must give the same results).
  if (const char* plain = std::getenv("KQ_VM_PLAIN"); plain && std::string_view(plain) == "1") vm.set_fast_form(false);

  if (start_line) {
    const kqvm::Procedure& main = vm.program().procedures.front();
    const auto index = find_line_start(main, *start_line);
    if (!index) {
      built.line_missing = true;
      return built;
    }
    // With an initialisation prologue the first line-0 statement applies the start, so the
    // prologue runs first.
    if (has_prologue(main)) vm.set_pending_run_start(*index);
    else vm.set_main_pc(*index);
  }
  if (size) {
    vm.context().screen.resize(size->columns, size->rows);
    kqui::FormsState& f = vm.forms();
    if (size->columns != f.columns || size->rows != f.rows) {
      f.columns = size->columns;
      f.rows = size->rows;
      f.changed = true;
    }
  }
  vm.context().command_line = command_text;
  vm.run_control() = kqvm::RunControl::Break;
  if (kqruntime::clock_probe(vm.context())) write_error_line(kZoneWarning);
  return built;
}

std::optional<std::uint64_t> earliest(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// An Idle status: wait on the host for input until the deadline, unless the interpreter has
// something to deal with at once.
void wait_idle(Vm& vm, Host& host, std::optional<std::uint64_t> deadline) {
  RuntimeContext& ctx = vm.context();
  const bool input_queued = !ctx.input.entries.empty() || !ctx.input.typeahead.empty();
  if ((vm.dialog_open() && input_queued) || ctx.interrupt_requested || ctx.input_closed) return;
  // What the program wrote to its files is on disk, and what the input did is on the screen, while
  // it waits.
  ctx.files.flush_all();
  vm.present(host);
  if (auto event = host.wait_event(earliest(deadline, vm.next_deadline(host))))
    kqruntime::deliver_input_event(ctx, std::move(*event));
}

std::uint32_t top_line(const Vm& vm) { return vm.frames().empty() ? 0 : vm.frames().back().line; }

bool top_frame_has_code(const Vm& vm) {
  if (vm.frames().empty()) return false;
  const kqvm::CallFrame& f = vm.frames().back();
  return f.pc < vm.program().procedures[f.procedure].code.size();
}

// Keys and mouse input still queued reach the forms while a form is active (the event pump), where
// they can start event procedures.
bool input_for_forms(Vm& vm) { return !vm.context().input.entries.empty() && vm.forms().active_form.has_value(); }

// Once the input has ended and neither input still queued, a timer nor a queued event can start
// anything, nothing but the interpreter itself can change the run: the main frame's code after END
// (it may enter its own error handler again and again) and a modal wait then make no progress.
bool stalled(Vm& vm, Host& host) {
  return vm.context().input_closed && !input_for_forms(vm) && !vm.next_deadline(host) && !vm.has_runnable_event();
}

// A stalled run ends as at the end of input, with the forms drawn as the last event procedures left
// them, so that the screen left behind shows their changes.
RunOutcome ended_stalled(Vm& vm) {
  vm.forms().render(vm.context());
  return RunOutcome::ended();
}

bool waits_modally(const Vm& vm) { return !vm.frames().empty() && vm.frames().back().modal_wait; }

// The program's main code has ended while a form is shown: render, present and poll, run the
// event procedures the input and the timers bring, until no form is shown, SYSTEM runs, the input
// ends or a break arrives. END only hands back to this loop. After the end of input the loop never
// spins: a stalled run ends as at the end of input, and a modal wait sleeps until the next timer.
RunOutcome forms_event_loop(Vm& vm, Host& host) {
  RuntimeContext& ctx = vm.context();
  for (;;) {
    if (vm.exit_to_system() || (ctx.input_closed && vm.dialog_open() && ctx.input.entries.empty()))
      return RunOutcome::ended();
    if (!top_frame_has_code(vm)) {
      if (vm.forms().z_order.empty()) return RunOutcome::ended();
      // Also the ON TIMER due check: no statement runs here to make it.
      vm.present_and_poll(host);
      if (ctx.interrupt_requested) return RunOutcome::with_line(RunOutcome::Kind::Interrupted, top_line(vm));
      if (!vm.pump_events(host, kqvm::PumpMode::Wait)) {
        if (ctx.input_closed || vm.forms().z_order.empty()) return RunOutcome::ended();
        wait_idle(vm, host, std::nullopt);
        continue;
      }
    } else if (vm.frames().size() == 1) {
      if (stalled(vm, host)) return ended_stalled(vm);
      // The main code after END runs (its error handler, say): input typed ahead of the end of input
      // goes to the forms first, as in every wait, whatever that code does.
      if (ctx.input_closed && input_for_forms(vm)) vm.pump_events(host, kqvm::PumpMode::Wait);
    }
    RunStatus s = vm.run_slice(host);
    switch (s.kind) {
      case RunStatus::Kind::RunAgain: break;
      case RunStatus::Kind::Idle: wait_idle(vm, host, s.deadline); break;
      case RunStatus::Kind::Outcome:
        if (s.outcome.kind == RunOutcome::Kind::Ended && !vm.exit_to_system()) {
          if (!ctx.input_closed) break;
          if (stalled(vm, host)) return ended_stalled(vm);
          const auto deadline = vm.next_deadline(host);
          if (waits_modally(vm) && deadline) {
            if (auto event = host.wait_event(deadline)) kqruntime::deliver_input_event(ctx, std::move(*event));
          }
          break;
        }
        return std::move(s.outcome);
    }
  }
}

RunOutcome run_to_outcome(Vm& vm, Host& host) {
  for (;;) {
    RunStatus s = vm.run_slice(host);
    switch (s.kind) {
      case RunStatus::Kind::RunAgain: break;
      case RunStatus::Kind::Idle: wait_idle(vm, host, s.deadline); break;
      case RunStatus::Kind::Outcome:
        if (s.outcome.kind == RunOutcome::Kind::Ended && !vm.forms().z_order.empty() && !vm.exit_to_system())
          return forms_event_loop(vm, host);
        return std::move(s.outcome);
    }
  }
}

// The path of a RUN target named by the program, resolved against the current program's directory.
Result<std::string, std::string> resolve_run_target(const std::string& current, const std::string& name) {
  const std::string base = parent_directory(current);
  Result<std::string, std::string> found = Err(name + ": Programm nicht gefunden");
  if (path_extension(name)) {
    found = find_program_file(base, name);
  } else {
    for (const std::string_view ext : {"bas", "frm", "mak", "kqc"}) {
      auto r = find_program_file(base, name + "." + std::string(ext));
      if (r) {
        found = std::move(r);
        break;
      }
    }
  }
  if (!found) return found;
  return resolve_absolute_path(*found);
}

}  // namespace

RunResult run_program(std::string path, std::string command_text, const OwnExecutable& own, Host& host,
                      std::optional<TerminalSize> terminal_size) {
  std::optional<std::uint32_t> start_line;
  for (;;) {
    auto program = load_chosen(path, own);
    if (!program) {
      write_error_line(path + ": Ladefehler: " + program.error());
      return failure(1);
    }
    Built built = build_vm(std::move(program).value(), start_line, command_text, terminal_size);
    if (built.line_missing) {
      built.vm.reset();
      write_error_line("Runtime error 8: " + std::string(kqruntime::error_message(kqruntime::err::LabelNotDefined)));
      return failure(2);
    }
    RunOutcome outcome = run_to_outcome(*built.vm, host);
    if (outcome.kind != RunOutcome::Kind::Restart) {
      RunResult r;
      r.outcome = std::move(outcome);
      r.vm = std::move(built.vm);
      return r;
    }
    // The target is resolved while the old state still exists; the whole old state goes before
    // the next program is read.
    if (outcome.program) {
      auto target = resolve_run_target(path, *outcome.program);
      if (!target) {
        write_error_line(target.error());
        return failure(1);
      }
      path = std::move(target).value();
    }
    built.vm.reset();
    start_line = outcome.restart_line;
  }
}

}  // namespace kqrunner
