// libFuzzer entry: an image that loads (and so validates) is set up as the runner sets it up and
// run with the scripted host under a work budget, through the forms loop after its main code ends.
// Whatever it does, it must end, fail with a BASIC error, wait or run out of budget: never crash,
// abort, exhaust memory or run away. The scripted host runs no command, and images that would open
// files or change the file system or the environment are not run at all: what is left only reads.
#include <cstddef>
#include <cstdint>

#include "kq-runtime/builtin_ids.h"
#include "kq-runtime/host.h"
#include "kq-runtime/input.h"
#include "kq-vm/bytecode.h"
#include "kq-vm/interp.h"
#include "tools/kqtest/scripted_host.h"

namespace {

using kqruntime::InputEvent;
using kqvm::RunOutcome;
using kqvm::RunStatus;

constexpr std::uint64_t kSliceWork = 20'000;
constexpr int kSlices = 48;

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

// Built-ins that reach the machine's files or environment past the scripted host.
bool touches_the_machine(const kqvm::Program& program) {
  using B = kqruntime::BuiltinId;
  constexpr B kDenied[] = {B::OpenFile, B::Kill, B::Name, B::Chdir, B::Mkdir, B::Rmdir, B::EnvironSet};
  for (const kqvm::Procedure& p : program.procedures)
    for (const kqvm::Instr& in : p.code) {
      if (in.op != kqvm::Op::CallBuiltin) continue;
      for (B denied : kDenied)
        if (B{in.u16(0)} == denied) return true;
    }
  return false;
}

void deliver(kqvm::Vm& vm, std::optional<InputEvent> event) {
  if (event) kqruntime::deliver_input_event(vm.context(), std::move(*event));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto program = kqvm::load_program({data, size});
  if (!program || touches_the_machine(*program)) return 0;
  // A state past the memory bound is the runner's fatal path, decided before building it.
  if (!kqvm::Vm::state_fits(*program)) return 0;
  kqui::FormsState forms = build_forms(*program);
  kqvm::Vm vm(std::move(program).value(), kqruntime::RuntimeContext{}, std::move(forms));
  vm.run_control() = kqvm::RunControl::Break;
  vm.set_slice_budget(kSliceWork);

  kqtest::ScriptedHost host;
  host.set_shell_result(0);  // no command of the image ever runs
  host.push_keys("12\r");
  host.push(InputEvent::key(std::string("\0;", 2)));
  // The forms' keys and the mouse: Tab, an access key with Alt, an arrow, Backspace, Esc, and a
  // press, a drag and a release in the top left of the screen.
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

  for (int slice = 0; slice < kSlices; ++slice) {
    const bool main_done = vm.frames().empty() ||
                           vm.frames().back().pc >= vm.program().procedures[vm.frames().back().procedure].code.size();
    if (main_done) {
      // The forms loop of the runner.
      if (vm.forms().z_order.empty() || vm.exit_to_system()) break;
      vm.present_and_poll(host);
      if (!vm.pump_events(host, kqvm::PumpMode::Wait)) {
        if (vm.context().input_closed) break;
        deliver(vm, host.wait_event(vm.next_deadline(host)));
        continue;
      }
    }
    const RunStatus s = vm.run_slice(host);
    if (s.kind == RunStatus::Kind::Idle) deliver(vm, host.wait_event(s.deadline));
    if (s.kind != RunStatus::Kind::Outcome) continue;
    if (s.outcome.kind != RunOutcome::Kind::Ended || vm.exit_to_system()) break;
  }
  return 0;
}
