#!/usr/bin/env bash
# Builds kq_bench (Release), runs it and the same loops in Lua 5.4 on this machine in one go, and
# prints a table of kqrt against Lua.
#   bench/run.sh [build-dir]      default build dir: build-bench in the checkout
#   KQ_BENCH_RUNS=N               interleaved runs per case of each side (default 5); the best is taken
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-bench}
runs=${KQ_BENCH_RUNS:-5}

# The peer, installed like every other package.
"$root/scripts/deps.sh" lua5.4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== building kq_bench (Release) in $build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKQ_BENCH=ON &&
       cmake --build "$build" --target kq_bench -j"${KQ_BENCH_JOBS:-$(nproc)}"; } >"$tmp/build.log" 2>&1; then
  cat "$tmp/build.log"
  exit 1
fi

# Seconds of one kq_bench run of case $1 (the mean over its iterations), and its pass count and
# expected result: "ms passes check".
kq_run() {
  "$build/bench/kq_bench" --benchmark_filter="^$1/" --benchmark_out="$tmp/kq.json" \
    --benchmark_out_format=json >"$tmp/kq.log" 2>&1 || { cat "$tmp/kq.log" >&2; return 1; }
  awk '
    /"run_type":/       { v = $2; gsub(/[",]/, "", v); type = v }
    /"error_occurred":/ { failed = 1 }
    /"real_time":/      { v = $2; gsub(/,/, "", v); t = v }
    /"time_unit":/      { v = $2; gsub(/[",]/, "", v); unit = v }
    /"passes":/         { v = $2; gsub(/,/, "", v); passes = v }
    /"check":/          { v = $2; gsub(/,/, "", v); check = v }
    /^ *},?$/ {
      if (type == "iteration" && !failed && passes != "") {
        f = unit == "ns" ? 1e-6 : unit == "us" ? 1e-3 : unit == "s" ? 1e3 : 1
        printf "%.6f %s %s\n", t * f, passes, check
      }
      type = ""; failed = 0; passes = ""
    }' "$tmp/kq.json"
}

# Wall milliseconds of one run of a Lua script, less the start-up of lua5.4; its output goes to $tmp/out.
lua_run() {
  local t0 t1
  t0=$(date +%s%N)
  lua5.4 "$1" >"$tmp/out"
  t1=$(date +%s%N)
  awk -v n="$((t1 - t0))" -v s="$startup_ns" 'BEGIN { d = (n - s) / 1e6; printf "%.6f\n", (d > 0 ? d : n / 1e6) }'
}

# The best of the runs: noise on a shared machine only ever adds time.
best() { sort -g | head -n 1; }

lua_script_of() {
  case $1 in
    call_*) echo "$here/lua/call.lua" ;;
    *) echo "$here/lua/$1.lua" ;;
  esac
}

startup_ns=$(for ((i = 0; i < runs; i++)); do
  t0=$(date +%s%N); lua5.4 -e ""; t1=$(date +%s%N); echo $((t1 - t0))
done | best)

cases=$("$build/bench/kq_bench" --benchmark_list_tests | sed 's|/.*||')
echo "== $runs interleaved runs per case of kq_bench and lua5.4 (best of each)"
rows=()
for name in $cases; do
  script=$(lua_script_of "$name")
  : >"$tmp/kq.times"
  : >"$tmp/lua.times"
  lua_state="-"
  for ((r = 0; r < runs; r++)); do
    line=$(kq_run "$name")
    if [ -z "$line" ]; then
      echo "$name: kq_bench reported no result" >&2
      cat "$tmp/kq.log" >&2
      exit 1
    fi
    read -r ms passes check <<<"$line"
    echo "$ms" >>"$tmp/kq.times"
    if [ -f "$script" ]; then
      lua_run "$script" >>"$tmp/lua.times"
      got=$(cat "$tmp/out")
      if awk -v a="$got" -v b="$check" 'BEGIN { exit !(a + 0 == b + 0) }'; then
        lua_state=ok
      else
        echo "$script printed $got, expected $check" >&2
        lua_state="-"
        break
      fi
    fi
  done
  kq_ms=$(best <"$tmp/kq.times")
  lua_ms="-"
  [ "$lua_state" = ok ] && lua_ms=$(best <"$tmp/lua.times")
  printf '  %-12s kqrt %9.1f ms   Lua %s ms\n' "$name" "$kq_ms" "$lua_ms" >&2
  rows+=("$name $kq_ms $passes $lua_ms")
done

echo
echo "Best of $runs runs. Lua times are wall times less the start-up of lua5.4 ($(awk -v s="$startup_ns" 'BEGIN { printf "%.1f", s / 1e6 }') ms)."
printf '%-12s %10s %10s %12s %10s %12s %10s\n' case passes "kqrt ms" "kqrt ns/p" "Lua ms" "Lua ns/p" kqrt/Lua
for row in "${rows[@]}"; do
  read -r name kq_ms passes lua_ms <<<"$row"
  awk -v name="$name" -v kq="$kq_ms" -v passes="$passes" -v lua="$lua_ms" 'BEGIN {
    kq_ns = kq * 1e6 / passes
    if (lua == "-") {
      printf "%-12s %10d %10.1f %12.1f %10s %12s %10s\n", name, passes, kq, kq_ns, "-", "-", "-"
    } else {
      lua_ns = lua * 1e6 / passes
      printf "%-12s %10d %10.1f %12.1f %10.1f %12.1f %9.1fx\n", name, passes, kq, kq_ns, lua, lua_ns, kq / lua
    }
  }'
done
