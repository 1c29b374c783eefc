// Running assembled programs in the interpreter with the scripted host.
//
// Cross-check mode (environment KQ_VM_PLAIN=1, the ctest entry kq_vm_tests_plain): every Harness
// runs its program without the decoded fast form, and run() runs the same program and host script
// a second time with the fast form and expects the same outcome, globals, screen, printer text and
// host record. Then both forms run the program once more with the other kind of input (no events
// for a script that has some, else a line of text) and must agree again. A test that drives the
// Vm itself before run() is compared with nothing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kq-vm/interp.h"
#include "kq-vm/tests/test_images.h"
#include "tools/kqtest/scripted_host.h"

namespace kqvm::testing {

inline bool plain_mode() {
  const char* v = std::getenv("KQ_VM_PLAIN");
  return v != nullptr && std::string_view(v) == "1";
}

// Values equal in kind and contents; texts by their bytes, arrays and records element by element.
inline ::testing::AssertionResult same_value(const Value& a, const Value& b, int depth = 0) {
  using K = Value::Kind;
  if (a.kind() != b.kind()) return ::testing::AssertionFailure() << "kinds differ";
  switch (a.kind()) {
    case K::Int: if (a.as_i2() == b.as_i2()) return ::testing::AssertionSuccess(); break;
    case K::Lng: if (a.as_i4() == b.as_i4()) return ::testing::AssertionSuccess(); break;
    case K::Sng: if (std::bit_cast<std::uint32_t>(a.as_r4()) == std::bit_cast<std::uint32_t>(b.as_r4())) return ::testing::AssertionSuccess(); break;
    case K::Dbl: if (std::bit_cast<std::uint64_t>(a.as_r8()) == std::bit_cast<std::uint64_t>(b.as_r8())) return ::testing::AssertionSuccess(); break;
    case K::Cur: if (a.as_cy() == b.as_cy()) return ::testing::AssertionSuccess(); break;
    case K::Str: if (a.as_str().view() == b.as_str().view()) return ::testing::AssertionSuccess(); break;
    case K::Object: if (a.as_object() == b.as_object()) return ::testing::AssertionSuccess(); break;
    case K::Empty: return ::testing::AssertionSuccess();
    case K::Ref: if (a.as_ref().kind() == b.as_ref().kind()) return ::testing::AssertionSuccess(); break;
    case K::Array: {
      if (depth > 32) return ::testing::AssertionSuccess();
      auto x = a.as_array().read();
      auto y = b.as_array().read();
      if (x->bounds != y->bounds || x->elements.size() != y->elements.size())
        return ::testing::AssertionFailure() << "array shapes differ";
      for (std::size_t i = 0; i < x->elements.size(); ++i)
        if (auto r = same_value(x->elements[i], y->elements[i], depth + 1); !r) return r << " at element " << i;
      return ::testing::AssertionSuccess();
    }
    case K::Record: {
      if (depth > 32) return ::testing::AssertionSuccess();
      auto x = a.as_record().read();
      auto y = b.as_record().read();
      if (x->fields.size() != y->fields.size()) return ::testing::AssertionFailure() << "field counts differ";
      for (std::size_t i = 0; i < x->fields.size(); ++i)
        if (auto r = same_value(x->fields[i], y->fields[i], depth + 1); !r) return r << " in field " << i;
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "values differ";
}

// Empties every record and array body reachable from the values, so that bodies holding
// themselves (only hand-made images build such cycles) are released with the Vm.
inline void release_cycles(std::vector<Value>& roots) {
  std::vector<Value> pending(roots.begin(), roots.end());
  std::unordered_set<const void*> seen;
  std::vector<Value> bodies;
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    const bool record = v.is(Value::Kind::Record), array = v.is(Value::Kind::Array);
    if (!record && !array) continue;
    const void* id = record ? v.as_record().identity() : v.as_array().identity();
    if (!seen.insert(id).second) continue;
    if (record) {
      auto body = v.as_record().read();
      pending.insert(pending.end(), body->fields.begin(), body->fields.end());
    } else {
      auto body = v.as_array().read();
      pending.insert(pending.end(), body->elements.begin(), body->elements.end());
    }
    bodies.push_back(std::move(v));
  }
  for (Value& v : bodies) {
    if (v.is(Value::Kind::Record)) v.as_record().write()->fields.clear();
    else v.as_array().write()->elements.clear();
  }
}

class Harness {
 public:
  explicit Harness(std::string_view source) : source_(source) {
    vm_ = build();
    if (vm_ && plain_mode()) vm_->set_fast_form(false);
  }

  bool loaded() const { return vm_ != nullptr; }
  // A test that reaches the Vm before run() drives it itself: no second run to compare with.
  Vm& vm() {
    if (!ran_) driven_ = true;
    return *vm_;
  }
  kqtest::ScriptedHost& host() { return host_; }

  // Runs slices as the runner does, waiting on the host when the program idles.
  RunOutcome run(int max_slices = 100000) {
    if (!vm_) return {};
    const bool compare = plain_mode() && !driven_ && !ran_;
    std::optional<kqtest::ScriptedHost> twin_host, at_start;
    if (compare) {
      twin_host.emplace(host_);
      at_start.emplace(host_);
    }
    ran_ = true;
    RunOutcome outcome = *run_slices(*vm_, host_, max_slices, true);
    if (compare) {
      std::unique_ptr<Vm> twin = build();
      const RunOutcome fast = *run_slices(*twin, *twin_host, max_slices, true);
      expect_same_run("plain run against fast run", outcome, *vm_, host_, fast, *twin, *twin_host);
      release_cycles(twin->globals());
      compare_with_other_input(*at_start, max_slices);
    }
    return outcome;
  }

  const Value& global(std::size_t i) { return vm_->globals().at(i); }

 private:
  std::unique_ptr<Vm> build() const {
    auto program = load_program(assemble_or_fail(source_));
    if (!program) {
      ADD_FAILURE() << "load failed: " << program.error().to_string();
      return nullptr;
    }
    auto objects = program->objects;
    return std::make_unique<Vm>(std::move(program).value(), kqruntime::RuntimeContext{},
                                kqui::FormsState(std::move(objects), 80, 25));
  }

  // The plain and the fast form with the other kind of input than the script's. Without its own
  // input a program may run on for ever (a loop that only a key or a break ends): slices of a
  // bounded budget stop it, and a run that has not ended by then is compared with nothing.
  void compare_with_other_input(const kqtest::ScriptedHost& at_start, int max_slices) const {
    kqtest::ScriptedHost other(at_start);
    if (other.script_done()) other.push_line("1");
    else other.clear_script();
    kqtest::ScriptedHost plain_host(other), fast_host(other);
    std::unique_ptr<Vm> plain = build(), fast = build();
    if (!plain || !fast) return;
    plain->set_fast_form(false);
    plain->set_slice_budget(kOtherInputSliceWork);
    fast->set_slice_budget(kOtherInputSliceWork);
    const std::optional<RunOutcome> a = run_slices(*plain, plain_host, max_slices, false);
    const std::optional<RunOutcome> b = a ? run_slices(*fast, fast_host, max_slices, false) : std::nullopt;
    if (a && b)
      expect_same_run("plain run against fast run with the other input", *a, *plain, plain_host, *b, *fast, fast_host);
    release_cycles(plain->globals());
    release_cycles(fast->globals());
  }
  // The work of one slice of those runs, and how many slices in a row may use it all.
  static constexpr std::uint64_t kOtherInputSliceWork = 1u << 20;
  static constexpr int kOtherInputBusySlices = 8;

  // The outcome; none when the run has not ended within the slices (a failure when it must end),
  // or, when it need not, after kOtherInputBusySlices slices in a row that ran out of work.
  static std::optional<RunOutcome> run_slices(Vm& vm, kqtest::ScriptedHost& host, int max_slices, bool must_end) {
    int busy = 0;
    for (int i = 0; i < max_slices; ++i) {
      RunStatus s = vm.run_slice(host);
      if (s.kind == RunStatus::Kind::Outcome) return s.outcome;
      busy = s.kind == RunStatus::Kind::RunAgain ? busy + 1 : 0;
      if (!must_end && busy >= kOtherInputBusySlices) return std::nullopt;
      if (s.kind == RunStatus::Kind::Idle) {
        // As the runner: an open dialog takes the inputs already queued before anything is waited for.
        if (vm.dialog_open() && !vm.context().input.entries.empty()) continue;
        auto ev = host.wait_event(s.deadline);
        if (ev) kqruntime::deliver_input_event(vm.context(), std::move(*ev));
      }
    }
    if (!must_end) return std::nullopt;
    ADD_FAILURE() << "no outcome after " << max_slices << " slices";
    return RunOutcome{};
  }

  // The plain run (a) against the fast run (b).
  static void expect_same_run(const char* label, const RunOutcome& oa, Vm& a, const kqtest::ScriptedHost& ha,
                              const RunOutcome& ob, Vm& b, const kqtest::ScriptedHost& hb) {
    const auto what = [label] { return label; };
    EXPECT_EQ(oa, ob) << what();
    ASSERT_EQ(a.globals().size(), b.globals().size());
    for (std::size_t i = 0; i < a.globals().size(); ++i)
      EXPECT_TRUE(same_value(a.globals()[i], b.globals()[i])) << what() << ": global " << i;
    const auto& sa = a.context().screen;
    const auto& sb = b.context().screen;
    EXPECT_EQ(sa.render_text(), sb.render_text()) << what();
    EXPECT_TRUE(std::equal(sa.cells().begin(), sa.cells().end(), sb.cells().begin(), sb.cells().end())) << what();
    EXPECT_EQ(sa.cursor_row, sb.cursor_row) << what();
    EXPECT_EQ(sa.cursor_col, sb.cursor_col) << what();
    EXPECT_EQ(a.context().print.printer_buffer, b.context().print.printer_buffer) << what();
    EXPECT_EQ(a.err(), b.err()) << what();
    EXPECT_EQ(a.erl(), b.erl()) << what();
    EXPECT_EQ(a.frames().size(), b.frames().size()) << what();
    EXPECT_EQ(a.stack().size(), b.stack().size()) << what();
    EXPECT_EQ(a.statement_counter(), b.statement_counter()) << what();
    EXPECT_EQ(ha.frame_count(), hb.frame_count()) << what();
    EXPECT_EQ(ha.clock_ms(), hb.clock_ms()) << what();
  }

  std::string source_;
  std::unique_ptr<Vm> vm_;
  kqtest::ScriptedHost host_;
  bool driven_ = false;
  bool ran_ = false;
};

inline RunOutcome run_program(std::string_view source) {
  Harness h(source);
  return h.loaded() ? h.run() : RunOutcome{};
}

}  // namespace kqvm::testing
