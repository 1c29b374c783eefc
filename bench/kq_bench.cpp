// Statement loops as a BASIC compiler emits them, each run to its end in a fresh interpreter.
// Only the run is timed (manual time): assembling, loading and building the Vm are not.
// bench/lua/*.lua are the same loops for Lua 5.4; bench/run.sh runs both and compares.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdlib>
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

namespace {

using kqruntime::Value;

// Where a benchmark keeps its variables: as procedure locals, or as module-level variables (globals)
// the way a compiler emits the main module's code.
enum class Scope { Local, Global };

// Writes kqasm text the way a compiler lays out statements and FOR loops.
class Emitter {
 public:
  explicit Emitter(Scope scope = Scope::Local) : scope_(scope) {}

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

  // A variable of the benchmark's scope: declared, loaded, stored, passed by reference.
  Emitter& declare(const std::string& var, const std::string& type) {
    return raw(std::string(global() ? ".global " : "  .local ") + var + " " + type + "\n");
  }
  Emitter& load(const std::string& var) { return op((global() ? "LoadGlobal " : "LoadLocal ") + var); }
  Emitter& store(const std::string& var) { return op((global() ? "StoreGlobal " : "StoreLocal ") + var); }
  Emitter& make_ref(const std::string& var) { return op((global() ? "MakeRefGlobal " : "MakeRefLocal ") + var); }
  // The global flag of the array instructions.
  std::string place(const std::string& var) const { return std::string(global() ? "1 " : "0 ") + var; }

  // FOR var = from TO limit with a Lng (or Int) counter and step 1, after the FOR's statement
  // marker: the initialisation, then the test at the loop head that NEXT jumps back to.
  Emitter& for_loop(const std::string& var, std::int64_t from, std::int64_t limit, bool int2 = false) {
    const std::string id = std::to_string(labels_++);
    loops_.push_back({var, id, int2});
    const std::string push = int2 ? "PushInt " : "PushLng ";
    op(push + std::to_string(from));
    store(var);
    text_ += "for" + id + ":\n";
    load(var);
    op(push + std::to_string(limit));
    op(int2 ? "CmpI2 Le" : "CmpI4 Le");
    op("JumpIfFalse done" + id);
    return *this;
  }

  // NEXT of the innermost open FOR, after NEXT's statement marker: increment, back to the test.
  Emitter& next() {
    const Loop loop = loops_.back();
    loops_.pop_back();
    load(loop.var);
    op(loop.int2 ? "PushInt 1" : "PushLng 1");
    op(loop.int2 ? "AddI2" : "AddI4");
    store(loop.var);
    op("Jump for" + loop.id);
    text_ += "done" + loop.id + ":\n";
    return *this;
  }

  std::string text() const { return text_; }

 private:
  bool global() const { return scope_ == Scope::Global; }
  struct Loop {
    std::string var;
    std::string id;
    bool int2;
  };
  Scope scope_;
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

std::string named(const std::string& name, Scope scope) { return scope == Scope::Global ? name + "_g" : name; }

// The result variable R (global 0) and, for the global scope, the loop's variables as globals
// after it; for the local scope they are locals of main.
Emitter begin(Scope scope, const std::string& result_type, const std::vector<std::pair<std::string, std::string>>& vars) {
  Emitter e(scope);
  e.raw(kHeader).raw(".global R " + result_type + "\n");
  if (scope == Scope::Global)
    for (const auto& [v, t] : vars) e.declare(v, t);
  e.raw(".proc main\n");
  if (scope == Scope::Local)
    for (const auto& [v, t] : vars) e.declare(v, t);
  return e;
}

// FOR I& = 1 TO n: S& = S& + I& MOD 7: NEXT — 21 instructions per pass.
Case int_mod(Scope scope, std::int64_t n) {
  Emitter e = begin(scope, "Lng", {{"I&", "Lng"}, {"S&", "Lng"}});
  e.stmt(1).for_loop("I&", 1, n);                                         // FOR I& = 1 TO n
  e.stmt(2, 3).load("S&").load("I&").op("PushLng 7").op("ModI4").op("AddI4").store("S&");  //   S& = S& + I& MOD 7
  e.stmt(3).next();                                                       // NEXT I&
  e.stmt(4).load("S&").op("StoreGlobal R");                               // R = S&
  e.stmt(5).op("End").raw(".end\n");                                      // END
  double sum = 0;
  for (std::int64_t i = 1; i <= n; ++i) sum += static_cast<double>(i % 7);
  return {named("int_mod", scope), e.text(), static_cast<std::uint64_t>(n), sum};
}

// FOR R& = 1 TO reps: FOR I% = 1 TO n: S% = (S% + I% MOD 7) AND 255: NEXT: NEXT — 16-bit
// arithmetic, 23 instructions per inner pass.
Case int2(Scope scope, std::int64_t reps, std::int64_t n) {
  Emitter e = begin(scope, "Int", {{"K&", "Lng"}, {"I%", "Int"}, {"S%", "Int"}});
  e.stmt(1).for_loop("K&", 1, reps);                                      // FOR K& = 1 TO reps
  e.stmt(2, 3).for_loop("I%", 1, n, true);                                //   FOR I% = 1 TO n
  e.stmt(3, 5).load("S%").load("I%").op("PushInt 7").op("ModI2").op("AddI2").op("PushInt 255").op("AndI2")
      .store("S%");                                                       //     S% = (S% + I% MOD 7) AND 255
  e.stmt(4, 3).next();                                                    //   NEXT I%
  e.stmt(5).next();                                                       // NEXT K&
  e.stmt(6).load("S%").op("StoreGlobal R");                               // R = S%
  e.stmt(7).op("End").raw(".end\n");
  std::int64_t s = 0;
  for (std::int64_t k = 1; k <= reps; ++k)
    for (std::int64_t i = 1; i <= n; ++i) s = (s + i % 7) & 255;
  return {named("int2", scope), e.text(), static_cast<std::uint64_t>(reps * n), static_cast<double>(s)};
}

// FOR I& = 1 TO n: S# = S# + I& * 0.5: NEXT — 22 instructions per pass.
Case dbl_mul(Scope scope, std::int64_t n) {
  Emitter e = begin(scope, "Dbl", {{"I&", "Lng"}, {"S#", "Dbl"}});
  e.stmt(1).for_loop("I&", 1, n);  // FOR I& = 1 TO n
  e.stmt(2, 3).load("S#").load("I&").op("ConvI4R8").op("PushDbl 0.5").op("MulR8").op("AddR8")
      .store("S#");                                   //   S# = S# + I& * 0.5
  e.stmt(3).next();                                   // NEXT I&
  e.stmt(4).load("S#").op("StoreGlobal R");           // R = S#
  e.stmt(5).op("End").raw(".end\n");
  const double nd = static_cast<double>(n);
  return {named("dbl_mul", scope), e.text(), static_cast<std::uint64_t>(n), 0.5 * (nd * (nd + 1) / 2)};
}

// FOR R& = 1 TO reps: S$ = "": FOR J& = 1 TO len: S$ = S$ + "x": NEXT: NEXT — 19 instructions
// per inner pass, one of them a Concat of a text of up to len characters.
Case str_concat(Scope scope, std::int64_t reps, std::int64_t len) {
  Emitter e = begin(scope, "Str", {{"K&", "Lng"}, {"J&", "Lng"}, {"S$", "Str"}});
  e.stmt(1).for_loop("K&", 1, reps);                                // FOR K& = 1 TO reps
  e.stmt(2, 3).op("PushStr \"\"").store("S$");                      //   S$ = ""
  e.stmt(3, 3).for_loop("J&", 1, len);                              //   FOR J& = 1 TO len
  e.stmt(4, 5).load("S$").op("PushStr \"x\"").op("Concat").store("S$");  //     S$ = S$ + "x"
  e.stmt(5, 3).next();                                              //   NEXT J&
  e.stmt(6).next();                                                 // NEXT K&
  e.stmt(7).load("S$").op("StoreGlobal R");                         // R = S$
  e.stmt(8).op("End").raw(".end\n");
  return {named("str_concat", scope), e.text(), static_cast<std::uint64_t>(reps * len), static_cast<double>(len)};
}

// DIM A&(n): FOR K& = 1 TO reps: FOR I& = 1 TO n: A&(I&) = I&: NEXT: NEXT — 19 instructions per
// inner pass.
Case array_fill(Scope scope, std::int64_t reps, std::int64_t n) {
  Emitter e = begin(scope, "Lng", {{"A&", "Empty"}, {"K&", "Lng"}, {"I&", "Lng"}});
  e.stmt(1).op("PushLng 0").op("PushLng " + std::to_string(n)).op("DimArr " + e.place("A&") + " 1 Lng");  // DIM A&(n)
  e.stmt(2).for_loop("K&", 1, reps);  // FOR K& = 1 TO reps
  e.stmt(3, 3).for_loop("I&", 1, n);  //   FOR I& = 1 TO n
  e.stmt(4, 5).op("LoadArr " + e.place("A&") + " 1 Lng").load("I&").load("I&").op("StoreElem 1");  // A&(I&) = I&
  e.stmt(5, 3).next();  //   NEXT I&
  e.stmt(6).next();     // NEXT K&
  e.stmt(7).op("LoadArr " + e.place("A&") + " 1 Lng").op("PushLng " + std::to_string(n)).op("LoadElem 1")
      .op("StoreGlobal R");  // R = A&(n)
  e.stmt(8).op("End").raw(".end\n");
  return {named("array_fill", scope), e.text(), static_cast<std::uint64_t>(reps * n), static_cast<double>(n)};
}

// FUNCTION F& (X&): F& = X& + 1: END FUNCTION, called as S& = F&(I&) in a FOR loop — 30
// instructions per pass plus the frame. By reference (BASIC's default) the argument is a Ref to
// I&; by value (F&((I&))) it is a copy.
Case call(Scope scope, bool by_ref, std::int64_t n) {
  Emitter e = begin(scope, "Lng", {{"I&", "Lng"}, {"S&", "Lng"}});
  e.stmt(1).for_loop("I&", 1, n);  // FOR I& = 1 TO n
  if (by_ref) e.stmt(2, 3).make_ref("I&");
  else e.stmt(2, 3).load("I&");
  e.op("Call F& 1").store("S&");                      //   S& = F&(I&)
  e.stmt(3).next();                                   // NEXT I&
  e.stmt(4).load("S&").op("StoreGlobal R");           // R = S&
  e.stmt(5).op("End").raw(".end\n");
  e.raw(".proc F& kind 2\n  .param X& Lng\n  .result Lng\n  .local F& Lng\n");  // FUNCTION F& (X&)
  e.stmt(11, 3).op("LoadRef X&").op("PushLng 1").op("AddI4").op("StoreLocal F&");  //   F& = X& + 1
  e.stmt(12).op("LoadLocal F&").op("RetFn").raw(".end\n");                         // END FUNCTION
  return {named(by_ref ? "call_byref" : "call_byval", scope), e.text(), static_cast<std::uint64_t>(n),
          static_cast<double>(n + 1)};
}

// FUNCTION H# (X#): H# = X# + 1: END FUNCTION, called as D# = H#(D# * 0.5) in a FOR loop: a
// numeric helper's shape, its Double argument an expression's value pushed for the call and its
// Double result moved back.
Case call_dbl(Scope scope, std::int64_t n) {
  Emitter e = begin(scope, "Dbl", {{"I&", "Lng"}, {"D#", "Dbl"}});
  e.stmt(1).for_loop("I&", 1, n);                                                    // FOR I& = 1 TO n
  e.stmt(2, 3).load("D#").op("PushDbl 0.5").op("MulR8").op("Call H# 1").store("D#");  //   D# = H#(D# * 0.5)
  e.stmt(3).next();                                                                  // NEXT I&
  e.stmt(4).load("D#").op("StoreGlobal R");                                          // R = D#
  e.stmt(5).op("End").raw(".end\n");
  e.raw(".proc H# kind 2\n  .param X# Dbl\n  .result Dbl\n  .local H# Dbl\n");        // FUNCTION H# (X#)
  e.stmt(11, 3).op("LoadRef X#").op("PushDbl 1").op("AddR8").op("StoreLocal H#");    //   H# = X# + 1
  e.stmt(12).op("LoadLocal H#").op("RetFn").raw(".end\n");                           // END FUNCTION
  double d = 0;
  for (std::int64_t i = 1; i <= n; ++i) d = d * 0.5 + 1;
  return {named("call_dbl", scope), e.text(), static_cast<std::uint64_t>(n), d};
}

// FOR I& = 1 TO n: GOSUB Mix: NEXT ... Mix: S& = S& XOR I&: RETURN — 24 instructions per pass.
Case gosub(Scope scope, std::int64_t n) {
  Emitter e = begin(scope, "Lng", {{"I&", "Lng"}, {"S&", "Lng"}});
  e.stmt(1).for_loop("I&", 1, n);                                       // FOR I& = 1 TO n
  e.stmt(2, 3).op("Gosub mix");                                         //   GOSUB Mix
  e.stmt(3).next();                                                     // NEXT I&
  e.stmt(4).load("S&").op("StoreGlobal R");                             // R = S&
  e.stmt(5).op("End");                                                  // END
  e.raw("mix:\n").stmt(6).load("S&").load("I&").op("XorI4").store("S&");  // Mix: S& = S& XOR I&
  e.stmt(7).op("RetGosub").raw(".end\n");                               // RETURN
  std::int64_t s = 0;
  for (std::int64_t i = 1; i <= n; ++i) s ^= i;
  return {named("gosub", scope), e.text(), static_cast<std::uint64_t>(n), static_cast<double>(s)};
}

// FUNCTION D& (N&): IF N& = 0 THEN D& = 0 ELSE D& = D&(N& - 1) + 1: END FUNCTION, called as
// S& = D&(depth) reps times: every pass is one call at a new depth on the way down, so the cost
// of a frame must not grow with the depth of the frames below it.
Case deep_call(std::int64_t reps, std::int64_t depth) {
  Emitter e = begin(Scope::Local, "Lng", {{"K&", "Lng"}, {"S&", "Lng"}});
  e.stmt(1).for_loop("K&", 1, reps);                                                      // FOR K& = 1 TO reps
  e.stmt(2, 3).op("PushLng " + std::to_string(depth)).op("Call D& 1").op("StoreLocal S&");  //   S& = D&(depth)
  e.stmt(3).next();                                                                       // NEXT K&
  e.stmt(4).op("LoadLocal S&").op("StoreGlobal R");                                       // R = S&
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

// A host as the pipe host is for a program without input: presenting shows nothing (the screen is
// written once at the end), there is no input, the clock is the monotonic one.
class BenchHost : public kqruntime::Host {
 public:
  kqruntime::ShellResult run_shell(std::string_view) override { return kqbase::Err(kqruntime::RuntimeError{53}); }
  void present(const kqruntime::TextScreen&) override {}
  std::optional<kqruntime::InputEvent> poll_event(bool) override { return std::nullopt; }
  std::optional<kqruntime::InputEvent> wait_event(std::optional<std::uint64_t>) override {
    return kqruntime::InputEvent::end_of_input();
  }
  std::uint64_t elapsed_ms() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start_)
                                          .count());
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Runs slices as the runner does until the program ends.
kqvm::RunOutcome run_to_end(kqvm::Vm& vm, kqruntime::Host& host) {
  for (;;) {
    kqvm::RunStatus s = vm.run_slice(host);
    if (s.kind == kqvm::RunStatus::Kind::Outcome) return s.outcome;
    if (s.kind == kqvm::RunStatus::Kind::Idle) {
      if (auto ev = host.wait_event(s.deadline)) kqruntime::deliver_input_event(vm.context(), std::move(*ev));
    }
  }
}

std::optional<double> result_of(const Value& v) {
  if (v.is(Value::Kind::Int)) return v.as_i2();
  if (v.is(Value::Kind::Lng)) return v.as_i4();
  if (v.is(Value::Kind::Dbl)) return v.as_r8();
  if (v.is(Value::Kind::Str)) return static_cast<double>(v.as_str().size());
  return std::nullopt;
}

// The processor time of this process, in seconds.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One run of the case in a fresh interpreter; the text of what went wrong, or empty. `took` and
// `cpu` get the wall and processor time of the run alone.
std::string run_once(const Case& c, const std::vector<std::uint8_t>& image, double* took = nullptr,
                     double* cpu = nullptr) {
  auto program = kqvm::load_program(image);
  if (!program) return "load failed: " + program.error().to_string();
  auto objects = program->objects;
  kqvm::Vm vm(std::move(program).value(), kqruntime::RuntimeContext{}, kqui::FormsState(std::move(objects), 80, 25));
  BenchHost host;

  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const kqvm::RunOutcome outcome = run_to_end(vm, host);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (took) *took = seconds.count();
  if (cpu) *cpu = cpu_seconds() - cpu_start;

  if (outcome != kqvm::RunOutcome::ended()) return "run ended with " + outcome.to_string();
  const auto got = result_of(vm.globals().at(0));
  if (!got || *got != c.check)
    return "wrong result " + (got ? std::to_string(*got) : std::string("of another kind"));
  return {};
}

void run_case(benchmark::State& state, const Case& c, const std::vector<std::uint8_t>& image) {
  double ns_per_pass_sum = 0;
  double cpu_ms_sum = 0;
  for (auto _ : state) {
    double took = 0, cpu = 0;
    const std::string error = run_once(c, image, &took, &cpu);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(took);
    ns_per_pass_sum += took * 1e9 / static_cast<double>(c.passes);
    cpu_ms_sum += cpu * 1e3;
  }
  state.counters["passes"] = static_cast<double>(c.passes);
  state.counters["check"] = c.check;
  state.counters["ns_per_pass"] = benchmark::Counter(ns_per_pass_sum, benchmark::Counter::kAvgIterations);
  state.counters["cpu_ms"] = benchmark::Counter(cpu_ms_sum, benchmark::Counter::kAvgIterations);
}

}  // namespace

int main(int argc, char** argv) {
  // Counts keep every case between about 0.1 and 1 s; bench/lua/*.lua use the same ones. The
  // environment's KQ_BENCH_SHRINK divides the outer ones (as the Lua scripts' argument does), for
  // runs under callgrind.
  static const std::vector<Case> cases = [] {
    const char* shrink_text = std::getenv("KQ_BENCH_SHRINK");
    const std::int64_t s = shrink_text && std::atoi(shrink_text) > 0 ? std::atoi(shrink_text) : 1;
    std::vector<Case> all;
    for (const Scope scope : {Scope::Local, Scope::Global}) {
      all.push_back(int_mod(scope, 20'000'000 / s));
      all.push_back(int2(scope, 800 / s, 25'000));
      all.push_back(dbl_mul(scope, 20'000'000 / s));
      all.push_back(str_concat(scope, 1'000 / s, 2'000));
      all.push_back(array_fill(scope, 120 / s, 100'000));
      all.push_back(call(scope, true, 4'000'000 / s));
      all.push_back(call(scope, false, 4'000'000 / s));
      all.push_back(call_dbl(scope, 4'000'000 / s));
      all.push_back(gosub(scope, 20'000'000 / s));
    }
    all.push_back(deep_call(20 / s, 200'000));
    return all;
  }();
  // --dump prints the assembler text of every case and exits.
  if (argc == 2 && std::string(argv[1]) == "--dump") {
    for (const Case& c : cases) std::printf("; ==== %s\n%s\n", c.name.c_str(), c.source.c_str());
    return 0;
  }
  // --run NAME runs that case once, outside the benchmark library (for callgrind: the run is
  // Vm::run_slice and what it calls), and prints its pass count.
  if (argc == 3 && std::string(argv[1]) == "--run") {
    for (const Case& c : cases) {
      if (c.name != argv[2]) continue;
      auto bytes = kqasm::assemble(c.source);
      if (!bytes) return 1;
      const std::string error = run_once(c, bytes.value());
      if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", c.name.c_str(), error.c_str());
        return 1;
      }
      std::printf("%llu\n", static_cast<unsigned long long>(c.passes));
      return 0;
    }
    std::fprintf(stderr, "no case %s\n", argv[2]);
    return 1;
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
