// One reading of the local clock through the system zone (TZ checked and the zone asked anew at
// every reading), beside the C library's own reading of the same zone, and the DATE$ built-in.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

#include "kq-runtime/builtins.h"
#include "kq-runtime/clock.h"
#include "kq-runtime/context.h"
#include "kq-runtime/host.h"

namespace {

void set_zone() { ::setenv("TZ", "Europe/Berlin", 1); }

// The peer: clock_gettime, tzset and localtime_r, the least a reading of the local zone costs.
void BM_LibcLocalReading(benchmark::State& state) {
  set_zone();
  for (auto _ : state) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    ::tzset();
    struct tm local {};
    ::localtime_r(&ts.tv_sec, &local);
    benchmark::DoNotOptimize(local.tm_gmtoff);
  }
}
BENCHMARK(BM_LibcLocalReading);

void BM_LocalClockSeconds(benchmark::State& state) {
  set_zone();
  kqruntime::ClockSettings clock;
  for (auto _ : state) benchmark::DoNotOptimize(kqruntime::local_clock_seconds(clock));
}
BENCHMARK(BM_LocalClockSeconds);

class NoHost final : public kqruntime::Host {
 public:
  kqruntime::ShellResult run_shell(std::string_view) override { return 0; }
  void present(const kqruntime::TextScreen&) override {}
  std::optional<kqruntime::InputEvent> poll_event(bool) override { return std::nullopt; }
  std::optional<kqruntime::InputEvent> wait_event(std::optional<std::uint64_t>) override { return std::nullopt; }
  std::uint64_t elapsed_ms() override { return 0; }
};

void BM_DateStr(benchmark::State& state) {
  set_zone();
  kqruntime::RuntimeContext ctx;
  NoHost host;
  for (auto _ : state) {
    kqruntime::BuiltinResult r;
    kqruntime::builtin_date_str(r, ctx, host, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DateStr);

}  // namespace

BENCHMARK_MAIN();
