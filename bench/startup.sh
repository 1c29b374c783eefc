#!/usr/bin/env bash
# Start-up of a bundled hello program against /bin/true, with a static C and a static C++ hello as
# further peers: interleaved runs of all, the best and the median wall time of each, their ratio to
# /bin/true and the page faults of a run; the machine instructions of one run (callgrind); the load
# before and after.
#   bench/startup.sh [build-dir]   default build dir: build-bench in the checkout
#   KQ_STARTUP_RUNS=N              interleaved runs of each (default 400)
#   KQ_STARTUP_KQRT=PATH           bundle this kqrt instead of the build's
#   KQ_STARTUP_BASE=PATH           also bundle this kqrt (e.g. an older build) and run it interleaved
#   KQ_STARTUP_CPU=N               pin the runs to CPU N
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-bench}
runs=${KQ_STARTUP_RUNS:-400}
"$root/scripts/deps.sh" valgrind python3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== building kqrt and the tools (Release) in $build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKQ_BENCH=ON -DKQ_LINE_TABLES=ON &&
       cmake --build "$build" --target kqrt kqasm_cli kqbundle -j"${KQ_BENCH_JOBS:-6}"; } >"$tmp/build.log" 2>&1; then
  cat "$tmp/build.log"
  exit 1
fi
kqrt=${KQ_STARTUP_KQRT:-$build/kqrt/kqrt}

cat >"$tmp/hello.kqs" <<'KQS'
; PRINT "hello"
.source "hello.bas"
.proc main
  SetErl 1
  Source "hello.bas" 1
  Stmt 1
  PushStr "hello"
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  RetProc
.end
KQS
"$build/tools/kqasm" "$tmp/hello.kqs" -o "$tmp/hello.kqc"
"$build/tools/kqbundle" "$kqrt" "$tmp/hello.kqc" -o "$tmp/hello"
[ "$("$tmp/hello" </dev/null)" = hello ] || { echo "the bundled hello does not print hello" >&2; exit 1; }
printf '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n' >"$tmp/c_static.c"
printf '#include <iostream>\nint main() { std::cout << "hello\\n"; }\n' >"$tmp/cxx_static.cpp"
cc -O2 -static "$tmp/c_static.c" -o "$tmp/c_static"
c++ -O2 -static "$tmp/cxx_static.cpp" -o "$tmp/cxx_static"
programs=(/bin/true "$tmp/c_static" "$tmp/cxx_static" "$tmp/hello")
if [ -n "${KQ_STARTUP_BASE:-}" ]; then
  "$build/tools/kqbundle" "$KQ_STARTUP_BASE" "$tmp/hello.kqc" -o "$tmp/hello_base"
  programs+=("$tmp/hello_base")
fi

# Interleaved: every round runs each command once, so that a busy moment costs all alike.
echo "load before: $(uptime)"
python3 - "$runs" "${KQ_STARTUP_CPU:-}" "${programs[@]}" <<'PY'
import os, statistics, sys, time
runs = int(sys.argv[1])
cpu = sys.argv[2]
cmds = sys.argv[3:]
if cpu:
    os.sched_setaffinity(0, {int(cpu)})
null = os.open(os.devnull, os.O_RDWR)
times = {c: [] for c in cmds}
faults = {c: [] for c in cmds}
for _ in range(runs):
    for c in cmds:
        t0 = time.perf_counter_ns()
        pid = os.posix_spawn(c, [c], {}, file_actions=[(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1)])
        _, _, usage = os.wait4(pid, 0)
        times[c].append((time.perf_counter_ns() - t0) / 1e6)
        faults[c].append(usage.ru_minflt + usage.ru_majflt)
best = {c: min(t) for c, t in times.items()}
med = {c: statistics.median(t) for c, t in times.items()}
pinned = f", pinned to CPU {cpu}" if cpu else ""
print(f"{runs} interleaved runs each (spawn to exit, wall time{pinned}):")
a = cmds[0]
for c in cmds:
    print(f"  {os.path.basename(c):10s} best {best[c]:6.3f} ms   median {med[c]:6.3f} ms   "
          f"ratio to true: best {best[c] / best[a]:.2f}x  median {med[c] / med[a]:.2f}x   "
          f"page faults {statistics.median(faults[c]):.0f}")
PY
echo "load after: $(uptime)"

for c in "${programs[@]}"; do
  ir=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$c" </dev/null 2>&1 >/dev/null | awk '/Collected/ { print $NF }')
  printf '  %-10s %9s instructions (callgrind, whole process)\n' "$(basename "$c")" "$ir"
done
