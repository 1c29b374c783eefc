// The runner's set-up and run loop for one fuzz input, with a bounded number of slices.
#include "run_input.h"

#include <cstdlib>
#include <string_view>

#include "fuzz_input.h"
#include "kq-runtime/clock.h"
#include "kq-runtime/input.h"
#include "kq-runtime/isam.h"
#include "kq-runtime/memory_limits.h"
#include "kq-vm/bytecode.h"
#include "kq-vm/interp.h"
#include "tools/kqtest/scripted_host.h"

namespace kqvm_fuzz {
namespace {

using kqruntime::InputEvent;
using kqvm::RunOutcome;
using kqvm::RunStatus;
using kqvm::Vm;

constexpr std::uint64_t kSliceWork = 20'000;
constexpr std::uint64_t kSlices = 64;

// The forms of the image with their initial values and the start form shown; the validator makes
// every step succeed, so a failure is a finding.
kqui::FormsState build_forms(const kqvm::Program& program) {
  kqui::FormsState forms(program.objects, 80, 25);
  for (const kqvm::InitialProperties& set : program.initial_properties) {
    const auto element = static_cast<std::int32_t>(set.element);
    if (element != 0 && !forms.elements.count({set.object, element})) {
      if (!forms.load_element(set.object, element)) __builtin_trap();
      kqui::FormObject& e = forms.elements.at({set.object, element});
      e.shown = true;
      e.design_time = true;
      e.set_visible_value(true);
    }
    for (const auto& [index, value] : set.properties)
      if (!forms.put_property(kqruntime::ObjRef::element_of(set.object, element), index, value)) __builtin_trap();
  }
  if (program.start_form && !forms.show_form(*program.start_form, false)) __builtin_trap();
  return forms;
}

// Without events of its own an input gets a line, an extended key, the forms' keys and the mouse:
// Tab, an access key with Alt, an arrow, Backspace, Esc, and a press, a drag and a release in the
// top left of the screen.
void script_fixed(kqtest::ScriptedHost& host) {
  host.push_keys("12\r");
  host.push(InputEvent::key(std::string("\0;", 2)));
  host.schedule_at_time(500, InputEvent::key("\t"));
  host.schedule_at_time(500, InputEvent::key("a", kqruntime::kModAlt));
  host.schedule_at_time(500, InputEvent::key(std::string("\0P", 2)));
  host.schedule_at_time(600, InputEvent::key("\b"));
  host.schedule_at_time(600, InputEvent::key("\x1b"));
  using Mouse = InputEvent::MouseKind;
  host.schedule_at_time(700, InputEvent::mouse(3, 4, 1, 0, Mouse::Down));
  host.schedule_at_time(700, InputEvent::mouse(4, 6, 1, 0, Mouse::Move));
  host.schedule_at_time(800, InputEvent::mouse(4, 6, 1, 0, Mouse::Up));
  host.schedule_at_time(1500, InputEvent::key("x"));
  host.schedule_at_time(2500, InputEvent::end_of_input());
}

void script(kqtest::ScriptedHost& host, std::span<const std::uint8_t> events) {
  if (events.empty()) return script_fixed(host);
  for (TimedEvent& e : decode_events(events)) {
    if (e.ms == 0) host.push(std::move(e.event));
    else host.schedule_at_time(e.ms, std::move(e.event));
  }
}

void deliver(Vm& vm, std::optional<InputEvent> event) {
  if (event) kqruntime::deliver_input_event(vm.context(), std::move(*event));
}

bool top_frame_has_code(const Vm& vm) {
  if (vm.frames().empty()) return false;
  const kqvm::CallFrame& f = vm.frames().back();
  return f.pc < vm.program().procedures[f.procedure].code.size();
}

bool stalled(Vm& vm, kqruntime::Host& host) {
  return vm.context().input_closed && !vm.next_deadline(host) && !vm.has_runnable_event();
}

std::optional<std::uint64_t> earliest(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// The runner's wait on an Idle status.
void wait_idle(Vm& vm, kqruntime::Host& host, std::optional<std::uint64_t> deadline) {
  kqruntime::RuntimeContext& ctx = vm.context();
  const bool input_queued = !ctx.input.entries.empty() || !ctx.input.typeahead.empty();
  if ((vm.dialog_open() && input_queued) || ctx.interrupt_requested || ctx.input_closed) return;
  vm.present(host);
  deliver(vm, host.wait_event(earliest(deadline, vm.next_deadline(host))));
}

// The runner's run loop and its forms loop after the main code ended, until an outcome other than
// the end with a form shown, or the slice bound.
std::uint64_t run(Vm& vm, kqruntime::Host& host, RunOutcome& outcome) {
  kqruntime::RuntimeContext& ctx = vm.context();
  bool forms_loop = false;
  std::uint64_t slices = 0;
  // A slice whose work went past its budget counts as the slices that work would have filled.
  while (slices + vm.work_overdraft() / kSliceWork < kSlices) {
    if (forms_loop) {
      if (vm.exit_to_system() || (ctx.input_closed && vm.dialog_open() && ctx.input.entries.empty())) break;
      if (!top_frame_has_code(vm)) {
        if (vm.forms().z_order.empty()) break;
        vm.present_and_poll(host);
        if (ctx.interrupt_requested) break;
        if (!vm.pump_events(host, kqvm::PumpMode::Wait)) {
          if (ctx.input_closed || vm.forms().z_order.empty()) break;
          wait_idle(vm, host, std::nullopt);
          ++slices;
          continue;
        }
      } else if (vm.frames().size() == 1 && stalled(vm, host)) {
        break;
      }
    }
    ++slices;
    RunStatus s = vm.run_slice(host);
    if (s.kind == RunStatus::Kind::RunAgain) continue;
    if (s.kind == RunStatus::Kind::Idle) {
      wait_idle(vm, host, s.deadline);
      continue;
    }
    outcome = s.outcome;
    if (s.outcome.kind != RunOutcome::Kind::Ended || vm.exit_to_system()) break;
    if (!forms_loop) {
      if (vm.forms().z_order.empty()) break;
      forms_loop = true;
      continue;
    }
    if (!ctx.input_closed) continue;
    if (stalled(vm, host)) break;
    const auto deadline = vm.next_deadline(host);
    if (!vm.frames().empty() && vm.frames().back().modal_wait && deadline) deliver(vm, host.wait_event(deadline));
  }
  return slices;
}

}  // namespace

RunReport run_input(std::span<const std::uint8_t> input, ScratchDir& scratch) {
  RunReport report;
  kqruntime::set_memory_budget(kMemoryBudget);
  auto program = kqvm::load_program(input);
  // A state past the memory bound is the runner's fatal path, decided before building it.
  if (!program || !Vm::state_fits(*program)) return report;
  report.ran = true;
  {
    kqui::FormsState forms = build_forms(*program);
    kqruntime::RuntimeContext context;
    context.isam.record_types = kqruntime::clone_type_table(program->record_types);
    Vm vm(std::move(program).value(), std::move(context), std::move(forms));
    // KQ_VM_PLAIN=1 runs without the decoded fast form, as the runner does.
    if (const char* plain = std::getenv("KQ_VM_PLAIN"); plain && std::string_view(plain) == "1")
      vm.set_fast_form(false);
    vm.run_control() = kqvm::RunControl::Break;
    // The zone is looked up where the runner looks it up, before the confinement.
    (void)kqruntime::clock_probe(vm.context());
    vm.set_slice_budget(kSliceWork);
    scratch.enter();

    kqtest::ScriptedHost host;
    host.set_shell_result(0);  // no command of the image ever runs
    script(host, input.subspan(image_end(input)));
    report.slices = run(vm, host, report.outcome);
    report.screen = vm.context().screen.render_text();
  }  // the state closes its files and databases before the directory goes
  scratch.leave();
  return report;
}

}  // namespace kqvm_fuzz
