// A statement loop while forms are shown: with one form only (the peer), and with 300 loaded button
// elements and eight running timers of which none comes due during the loop. Each statement then
// pumps the forms' events, so the loop shows what the timer pass and the event pump cost per
// statement. The forms are set up before the clock starts; only the run is timed (manual time).
//   forms_bench                      the cases interleaved, five repetitions each
//   forms_bench --run NAME           one run of a case outside the library (for callgrind)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kq-runtime/alarm.h"
#include "kq-runtime/input.h"
#include "kq-vm/bytecode.h"
#include "kq-vm/interp.h"
#include "tools/kqasm/assembler.h"

namespace {

constexpr std::int32_t kStatements = 400'000;
constexpr std::int32_t kElements = 300;
constexpr std::int32_t kTimers = 8;

// n counts the loop's passes, one statement each.
const std::string kProgram = R"(
.global n Lng
.object Form1 Form
.object Btn CommandButton parent Form1 array
.object Tmr Timer parent Form1 array
.proc main
again:
  Stmt 2
  LoadGlobal n
  PushLng 1
  AddI4
  StoreGlobal n
  LoadGlobal n
  PushLng )" + std::to_string(kStatements) + R"(
  CmpI4 Lt
  JumpIfTrue again
  End
.end
)";

struct Case {
  const char* name;
  std::int32_t elements;
  std::int32_t timers;
};

const Case kCases[] = {
    {"one_form", 0, 0},
    {"elements300_timers8", kElements, kTimers},
    {"elements300", kElements, 0},
};

// As the pipe host is for a program without input: nothing shown, no input, the monotonic clock
// with its alarm.
class BenchHost : public kqruntime::Host {
 public:
  kqruntime::ShellResult run_shell(std::string_view) override { return kqbase::Err(kqruntime::RuntimeError{53}); }
  void present(const kqruntime::TextScreen&) override {}
  std::optional<kqruntime::InputEvent> poll_event(bool) override { return std::nullopt; }
  std::optional<kqruntime::InputEvent> wait_event(std::optional<std::uint64_t>) override {
    return kqruntime::InputEvent::end_of_input();
  }
  std::uint64_t elapsed_ms() override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }
  kqruntime::Alarm* alarm() override { return &alarm_; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  kqruntime::Alarm alarm_{start_};
};

// The Vm with Form1 shown, the button elements loaded and visible, and the timer elements at the
// longest INTERVAL, so that none is due while the loop runs.
std::unique_ptr<kqvm::Vm> build(const std::vector<std::uint8_t>& image, const Case& c) {
  auto program = kqvm::load_program(image);
  if (!program) return nullptr;
  auto objects = program->objects;
  auto vm = std::make_unique<kqvm::Vm>(std::move(program).value(), kqruntime::RuntimeContext{},
                                       kqui::FormsState(std::move(objects), 80, 25));
  kqui::FormsState& forms = vm->forms();
  const auto button_visible = kqui::find_property(kqui::ControlKind::CommandButton, "VISIBLE")->index;
  const auto timer_interval = kqui::find_property(kqui::ControlKind::Timer, "INTERVAL")->index;
  for (std::int32_t e = 1; e <= c.elements; ++e) {
    if (!forms.load_element(1, e)) return nullptr;
    if (!forms.put_property(kqui::ObjRef::element_of(1, e), button_visible, true)) return nullptr;
  }
  for (std::int32_t e = 1; e <= c.timers; ++e) {
    if (!forms.load_element(2, e)) return nullptr;
    if (!forms.put_property(kqui::ObjRef::element_of(2, e), timer_interval, std::int32_t{65535})) return nullptr;
  }
  if (!forms.show_form(0, false)) return nullptr;
  return vm;
}

// Slices as the runner runs them until END; false when the run went wrong.
bool run_to_end(kqvm::Vm& vm, kqruntime::Host& host) {
  for (;;) {
    kqvm::RunStatus s = vm.run_slice(host);
    if (s.kind == kqvm::RunStatus::Kind::Outcome) return s.outcome == kqvm::RunOutcome::ended();
    if (s.kind == kqvm::RunStatus::Kind::Idle) {
      if (auto ev = host.wait_event(s.deadline)) kqruntime::deliver_input_event(vm.context(), std::move(*ev));
    }
  }
}

std::string run_once(const std::vector<std::uint8_t>& image, const Case& c, double* took = nullptr) {
  auto vm = build(image, c);
  if (!vm) return "set-up failed";
  BenchHost host;
  const auto start = std::chrono::steady_clock::now();
  const bool ended = run_to_end(*vm, host);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (took) *took = seconds.count();
  if (!ended) return "the run did not end with END";
  if (!vm->globals().at(0).is(kqruntime::Value::Kind::Lng) || vm->globals().at(0).as_i4() != kStatements)
    return "wrong pass count";
  if (!vm->forms().events.empty()) return "events left queued (a timer came due)";
  return {};
}

void run_case(benchmark::State& state, const std::vector<std::uint8_t>& image, const Case& c) {
  double ns_sum = 0;
  for (auto _ : state) {
    double took = 0;
    const std::string error = run_once(image, c, &took);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(took);
    ns_sum += took * 1e9 / kStatements;
  }
  state.counters["statements"] = kStatements;
  state.counters["ns_per_statement"] = benchmark::Counter(ns_sum, benchmark::Counter::kAvgIterations);
}

}  // namespace

int main(int argc, char** argv) {
  auto image = kqasm::assemble(kProgram);
  if (!image) {
    std::fprintf(stderr, "%s\n", kqasm::format_error(image.error()).c_str());
    return 1;
  }
  static const std::vector<std::uint8_t> bytes = std::move(image).value();
  if (argc == 3 && std::string(argv[1]) == "--run") {
    for (const Case& c : kCases) {
      if (std::string(argv[2]) != c.name) continue;
      const std::string error = run_once(bytes, c);
      if (!error.empty()) std::fprintf(stderr, "%s: %s\n", c.name, error.c_str());
      return error.empty() ? 0 : 1;
    }
    std::fprintf(stderr, "no case %s\n", argv[2]);
    return 1;
  }
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& state) { run_case(state, bytes, c); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5);
  }
  // The peers run interleaved in one run unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
