// Statement loops as a BASIC compiler emits them, each run to its end in a fresh interpreter.
// Only the run is timed (manual time): assembling, loading and building the Vm are not.
// bench/lua/*.lua are the same loops for Lua 5.4; bench/run.sh runs both and compares.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kq-runtime/input.h"
#include "kq-vm/bytecode.h"
#include "kq-vm/interp.h"
#include "tools/kqasm/assembler.h"
#include "tools/kqtest/scripted_host.h"

namespace {

using kqruntime::Value;

// Writes kqasm text the way a compiler lays out statements and FOR loops.
class Emitter {
 public:
  // SetErl, Source and Stmt: what precedes every statement.
  Emitter& stmt(unsigned line, unsigned column = 1) {
    op("SetErl " + std::to_string(line));
    op("Source \"bench.bas\" " + std::to_string(column));
    op("Stmt " + std::to_string(line));
    return *this;
  }

  Emitter& op(const std::string& instr) {
    text_ += "  " + instr + "\n";
    return *this;
  }

  Emitter& raw(const std::string& text) {
    text_ += text;
    return *this;
  }

  // FOR var = from TO limit with a Lng counter and step 1, after the FOR's statement marker:
  // the initialisation, then the test at the loop head that NEXT jumps back to.
  Emitter& for_lng(const std::string& var, std::int64_t from, std::int64_t limit) {
    const std::string id = std::to_string(labels_++);
    loops_.push_back({var, id});
    op("PushLng " + std::to_string(from));
    op("StoreLocal " + var);
    text_ += "for" + id + ":\n";
    op("LoadLocal " + var);
    op("PushLng " + std::to_string(limit));
    op("CmpI4 Le");
    op("JumpIfFalse done" + id);
    return *this;
  }

  // NEXT of the innermost open FOR, after NEXT's statement marker: increment, back to the test.
  Emitter& next() {
    const Loop loop = loops_.back();
    loops_.pop_back();
    op("LoadLocal " + loop.var);
    op("PushLng 1");
    op("AddI4");
    op("StoreLocal " + loop.var);
    op("Jump for" + loop.id);
    text_ += "done" + loop.id + ":\n";
    return *this;
  }

  std::string text() const { return text_; }

 private:
  struct Loop {
    std::string var;
    std::string id;
  };
  std::string text_;
  std::vector<Loop> loops_;
  int labels_ = 0;
};

const char* const kHeader = ".module BENCH base 0\n.source \"bench.bas\"\n";

struct Case {
  std::string name;
  std::string source;
  std::uint64_t passes;  // executions of the innermost loop body
  double check;          // the value the program leaves in global 0 (for a text: its length)
};

// FOR I& = 1 TO n: S& = S& + I& MOD 7: NEXT — 21 instructions per pass.
Case int_mod(std::int64_t n) {
  Emitter e;
  e.raw(kHeader).raw(".global R& Lng\n.proc main\n  .local I& Lng\n  .local S& Lng\n");
  e.stmt(1).for_lng("I&", 1, n);                   // FOR I& = 1 TO n
  e.stmt(2, 3).op("LoadLocal S&").op("LoadLocal I&").op("PushLng 7").op("ModI4").op("AddI4")
      .op("StoreLocal S&");                         //   S& = S& + I& MOD 7
  e.stmt(3).next();                                 // NEXT I&
  e.stmt(4).op("LoadLocal S&").op("StoreGlobal R&");  // R& = S&
  e.stmt(5).op("End").raw(".end\n");                // END
  double sum = 0;
  for (std::int64_t i = 1; i <= n; ++i) sum += static_cast<double>(i % 7);
  return {"int_mod", e.text(), static_cast<std::uint64_t>(n), sum};
}

// FOR I& = 1 TO n: S# = S# + I& * 0.5: NEXT — 22 instructions per pass.
Case dbl_mul(std::int64_t n) {
  Emitter e;
  e.raw(kHeader).raw(".global R# Dbl\n.proc main\n  .local I& Lng\n  .local S# Dbl\n");
  e.stmt(1).for_lng("I&", 1, n);  // FOR I& = 1 TO n
  e.stmt(2, 3).op("LoadLocal S#").op("LoadLocal I&").op("ConvI4R8").op("PushDbl 0.5").op("MulR8")
      .op("AddR8").op("StoreLocal S#");               //   S# = S# + I& * 0.5
  e.stmt(3).next();                                   // NEXT I&
  e.stmt(4).op("LoadLocal S#").op("StoreGlobal R#");  // R# = S#
  e.stmt(5).op("End").raw(".end\n");
  const double nd = static_cast<double>(n);
  return {"dbl_mul", e.text(), static_cast<std::uint64_t>(n), 0.5 * (nd * (nd + 1) / 2)};
}

// FOR R& = 1 TO reps: S$ = "": FOR J& = 1 TO len: S$ = S$ + "x": NEXT: NEXT — 19 instructions
// per inner pass, one of them a Concat of a text of up to len characters.
Case str_concat(std::int64_t reps, std::int64_t len) {
  Emitter e;
  e.raw(kHeader).raw(".global T$ Str\n.proc main\n  .local R& Lng\n  .local J& Lng\n  .local S$ Str\n");
  e.stmt(1).for_lng("R&", 1, reps);                       // FOR R& = 1 TO reps
  e.stmt(2, 3).op("PushStr \"\"").op("StoreLocal S$");     //   S$ = ""
  e.stmt(3, 3).for_lng("J&", 1, len);                      //   FOR J& = 1 TO len
  e.stmt(4, 5).op("LoadLocal S$").op("PushStr \"x\"").op("Concat").op("StoreLocal S$");  // S$ = S$ + "x"
  e.stmt(5, 3).next();                                     //   NEXT J&
  e.stmt(6).next();                                        // NEXT R&
  e.stmt(7).op("LoadLocal S$").op("StoreGlobal T$");       // T$ = S$
  e.stmt(8).op("End").raw(".end\n");
  return {"str_concat", e.text(), static_cast<std::uint64_t>(reps * len), static_cast<double>(len)};
}

// DIM A&(n): FOR R& = 1 TO reps: FOR I& = 1 TO n: A&(I&) = I&: NEXT: NEXT — 19 instructions per
// inner pass.
Case array_fill(std::int64_t reps, std::int64_t n) {
  Emitter e;
  e.raw(kHeader).raw(".global Z& Lng\n.proc main\n  .local A& Empty\n  .local R& Lng\n  .local I& Lng\n");
  e.stmt(1).op("PushLng 0").op("PushLng " + std::to_string(n)).op("DimArr 0 A& 1 Lng");  // DIM A&(n)
  e.stmt(2).for_lng("R&", 1, reps);  // FOR R& = 1 TO reps
  e.stmt(3, 3).for_lng("I&", 1, n);  //   FOR I& = 1 TO n
  e.stmt(4, 5).op("LoadArr 0 A& 1 Lng").op("LoadLocal I&").op("LoadLocal I&").op("StoreElem 1");  // A&(I&) = I&
  e.stmt(5, 3).next();  //   NEXT I&
  e.stmt(6).next();     // NEXT R&
  e.stmt(7).op("LoadArr 0 A& 1 Lng").op("PushLng " + std::to_string(n)).op("LoadElem 1")
      .op("StoreGlobal Z&");  // Z& = A&(n)
  e.stmt(8).op("End").raw(".end\n");
  return {"array_fill", e.text(), static_cast<std::uint64_t>(reps * n), static_cast<double>(n)};
}

// FUNCTION F& (X&): F& = X& + 1: END FUNCTION, called as S& = F&(I&) in a FOR loop — 30
// instructions per pass plus the frame. By reference (BASIC's default) the argument is a Ref to
// I&; by value (F&((I&))) it is a copy.
Case call(bool by_ref, std::int64_t n) {
  Emitter e;
  e.raw(kHeader).raw(".global R& Lng\n.proc main\n  .local I& Lng\n  .local S& Lng\n");
  e.stmt(1).for_lng("I&", 1, n);  // FOR I& = 1 TO n
  e.stmt(2, 3).op(by_ref ? "MakeRefLocal I&" : "LoadLocal I&").op("Call F& 1").op("StoreLocal S&");  // S& = F&(I&)
  e.stmt(3).next();                                   // NEXT I&
  e.stmt(4).op("LoadLocal S&").op("StoreGlobal R&");  // R& = S&
  e.stmt(5).op("End").raw(".end\n");
  e.raw(".proc F& kind 2\n  .param X& Lng\n  .result Lng\n  .local F& Lng\n");  // FUNCTION F& (X&)
  e.stmt(11, 3).op("LoadRef X&").op("PushLng 1").op("AddI4").op("StoreLocal F&");  //   F& = X& + 1
  e.stmt(12).op("LoadLocal F&").op("RetFn").raw(".end\n");                         // END FUNCTION
  return {by_ref ? "call_byref" : "call_byval", e.text(), static_cast<std::uint64_t>(n),
          static_cast<double>(n + 1)};
}

// FUNCTION D& (N&): IF N& = 0 THEN D& = 0 ELSE D& = D&(N& - 1) + 1: END FUNCTION, called as
// S& = D&(depth) reps times: every pass is one call at a new depth on the way down, so the cost
// of a frame must not grow with the depth of the frames below it.
Case deep_call(std::int64_t reps, std::int64_t depth) {
  Emitter e;
  e.raw(kHeader).raw(".global R& Lng\n.proc main\n  .local K& Lng\n  .local S& Lng\n");
  e.stmt(1).for_lng("K&", 1, reps);                                                      // FOR K& = 1 TO reps
  e.stmt(2, 3).op("PushLng " + std::to_string(depth)).op("Call D& 1").op("StoreLocal S&");  //   S& = D&(depth)
  e.stmt(3).next();                                                                       // NEXT K&
  e.stmt(4).op("LoadLocal S&").op("StoreGlobal R&");                                      // R& = S&
  e.stmt(5).op("End").raw(".end\n");
  e.raw(".proc D& kind 2\n  .param N& Lng\n  .result Lng\n  .local D& Lng\n");            // FUNCTION D& (N&)
  e.stmt(11, 3).op("LoadRef N&").op("PushLng 0").op("CmpI4 Eq").op("JumpIfFalse deeper");  //   IF N& = 0 THEN
  e.stmt(12, 5).op("PushLng 0").op("StoreLocal D&").op("Jump back");                        //     D& = 0
  e.raw("deeper:\n");                                                                   //   ELSE
  e.stmt(13, 5).op("LoadRef N&").op("PushLng 1").op("SubI4").op("Call D& 1").op("PushLng 1").op("AddI4")
      .op("StoreLocal D&");                                                               //     D& = D&(N& - 1) + 1
  e.raw("back:\n");                                                                     //   END IF
  e.stmt(14).op("LoadLocal D&").op("RetFn").raw(".end\n");                               // END FUNCTION
  return {"deep_call", e.text(), static_cast<std::uint64_t>(reps * (depth + 1)), static_cast<double>(depth)};
}

// Runs slices as the runner does until the program ends.
kqvm::RunOutcome run_to_end(kqvm::Vm& vm, kqtest::ScriptedHost& host) {
  for (;;) {
    kqvm::RunStatus s = vm.run_slice(host);
    if (s.kind == kqvm::RunStatus::Kind::Outcome) return s.outcome;
    if (s.kind == kqvm::RunStatus::Kind::Idle) {
      if (auto ev = host.wait_event(s.deadline)) kqruntime::deliver_input_event(vm.context(), std::move(*ev));
    }
  }
}

std::optional<double> result_of(const Value& v) {
  if (v.is(Value::Kind::Lng)) return v.as_i4();
  if (v.is(Value::Kind::Dbl)) return v.as_r8();
  if (v.is(Value::Kind::Str)) return static_cast<double>(v.as_str().size());
  return std::nullopt;
}

void run_case(benchmark::State& state, const Case& c, const std::vector<std::uint8_t>& image) {
  double ns_per_pass_sum = 0;
  for (auto _ : state) {
    auto program = kqvm::load_program(image);
    if (!program) {
      state.SkipWithError(("load failed: " + program.error().to_string()).c_str());
      return;
    }
    auto objects = program->objects;
    kqvm::Vm vm(std::move(program).value(), kqruntime::RuntimeContext{},
                kqui::FormsState(std::move(objects), 80, 25));
    kqtest::ScriptedHost host;

    const auto start = std::chrono::steady_clock::now();
    const kqvm::RunOutcome outcome = run_to_end(vm, host);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    ns_per_pass_sum += took.count() * 1e9 / static_cast<double>(c.passes);

    if (outcome != kqvm::RunOutcome::ended()) {
      state.SkipWithError(("run ended with " + outcome.to_string()).c_str());
      return;
    }
    const auto got = result_of(vm.globals().at(0));
    if (!got || *got != c.check) {
      state.SkipWithError(("wrong result " + (got ? std::to_string(*got) : std::string("of another kind"))).c_str());
      return;
    }
  }
  state.counters["passes"] = static_cast<double>(c.passes);
  state.counters["check"] = c.check;
  state.counters["ns_per_pass"] = benchmark::Counter(ns_per_pass_sum, benchmark::Counter::kAvgIterations);
}

}  // namespace

int main(int argc, char** argv) {
  // Counts keep every case between about 0.1 and 1 s; bench/lua/*.lua use the same ones.
  static const std::vector<Case> cases = {
      int_mod(5'000'000),    dbl_mul(5'000'000),     str_concat(1'000, 2'000),
      array_fill(30, 100'000), call(true, 1'000'000), call(false, 1'000'000),
      deep_call(5, 200'000),
  };
  // --dump prints the assembler text of every case and exits.
  if (argc == 2 && std::string(argv[1]) == "--dump") {
    for (const Case& c : cases) std::printf("; ==== %s\n%s\n", c.name.c_str(), c.source.c_str());
    return 0;
  }
  static std::vector<std::vector<std::uint8_t>> images;
  for (const Case& c : cases) {
    auto bytes = kqasm::assemble(c.source);
    if (!bytes) {
      std::fprintf(stderr, "%s: %s\n%s", c.name.c_str(), kqasm::format_error(bytes.error()).c_str(),
                   c.source.c_str());
      return 1;
    }
    if (auto program = kqvm::load_program(bytes.value()); !program) {
      std::fprintf(stderr, "%s: load failed: %s\n", c.name.c_str(), program.error().to_string().c_str());
      return 1;
    }
    images.push_back(std::move(bytes.value()));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    benchmark::RegisterBenchmark(cases[i].name.c_str(),
                                 [i](benchmark::State& state) { run_case(state, cases[i], images[i]); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
