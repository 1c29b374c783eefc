// Running assembled programs in the interpreter with the scripted host.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "kq-vm/interp.h"
#include "kq-vm/tests/test_images.h"
#include "tools/kqtest/scripted_host.h"

namespace kqvm::testing {

class Harness {
 public:
  explicit Harness(std::string_view source) {
    auto program = load_program(assemble_or_fail(source));
    if (!program) {
      ADD_FAILURE() << "load failed: " << program.error().to_string();
      return;
    }
    auto objects = program->objects;
    vm_ = std::make_unique<Vm>(std::move(program).value(), kqruntime::RuntimeContext{},
                               kqui::FormsState(std::move(objects), 80, 25));
  }

  bool loaded() const { return vm_ != nullptr; }
  Vm& vm() { return *vm_; }
  kqtest::ScriptedHost& host() { return host_; }

  // Runs slices as the runner does, waiting on the host when the program idles.
  RunOutcome run(int max_slices = 100000) {
    if (!vm_) return {};
    for (int i = 0; i < max_slices; ++i) {
      RunStatus s = vm_->run_slice(host_);
      if (s.kind == RunStatus::Kind::Outcome) return s.outcome;
      if (s.kind == RunStatus::Kind::Idle) {
        auto ev = host_.wait_event(s.deadline);
        if (ev) kqruntime::deliver_input_event(vm_->context(), std::move(*ev));
      }
    }
    ADD_FAILURE() << "no outcome after " << max_slices << " slices";
    return {};
  }

  const Value& global(std::size_t i) { return vm_->globals().at(i); }

 private:
  std::unique_ptr<Vm> vm_;
  kqtest::ScriptedHost host_;
};

inline RunOutcome run_program(std::string_view source) {
  Harness h(source);
  return h.loaded() ? h.run() : RunOutcome{};
}

}  // namespace kqvm::testing
