#!/usr/bin/env bash
# Builds kq_bench (Release), runs it and the same loops in Lua 5.4 on this machine in one go, and
# prints a table of kqrt against Lua.
#   bench/run.sh [build-dir]      default build dir: build-bench in the checkout
#   KQ_BENCH_RUNS=N               interleaved rounds (each runs every case once on each side;
#                                 default 5); best and median
#   KQ_BENCH_FILTER=REGEX         only the cases whose name matches
#   KQ_BENCH_CPU=N                pin both sides to that CPU (taskset)
#   KQ_BENCH_EXE=PATH             run that kq_bench instead of building one (e.g. an older build)
#   KQ_BENCH_CALLGRIND=1          also count machine instructions per pass of both sides with callgrind
#                                 (kqrt: inside Vm::run_slice; Lua: the whole run less an empty run)
#   KQ_BENCH_SHRINK=N             under callgrind, the outer loop counts of both sides divided by N
#                                 (default 10)
# A case whose name ends in _g keeps its variables at module level (globals); its Lua twin is the
# same script as the local case's, whose variables are the chunk's locals.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-bench}
runs=${KQ_BENCH_RUNS:-5}
shrink=${KQ_BENCH_SHRINK:-10}
filter=${KQ_BENCH_FILTER:-.}
pin=()
[ -n "${KQ_BENCH_CPU:-}" ] && pin=(taskset -c "$KQ_BENCH_CPU")

# The peer, installed like every other package; valgrind only for the instruction counts.
extra=(lua5.4)
[ "${KQ_BENCH_CALLGRIND:-0}" = 1 ] && extra+=(valgrind)
"$root/scripts/deps.sh" "${extra[@]}"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

bench=${KQ_BENCH_EXE:-$build/bench/kq_bench}
if [ -z "${KQ_BENCH_EXE:-}" ]; then
  echo "== building kq_bench (Release) in $build"
  if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKQ_BENCH=ON &&
         cmake --build "$build" --target kq_bench -j"${KQ_BENCH_JOBS:-6}"; } >"$tmp/build.log" 2>&1; then
    cat "$tmp/build.log"
    exit 1
  fi
fi

# Milliseconds of one kq_bench run of case $1 (the mean over its iterations: wall and processor
# time), and its pass count and expected result: "ms cpu_ms passes check".
kq_run() {
  env -u KQ_BENCH_SHRINK "${pin[@]}" "$bench" --benchmark_filter="^$1/" --benchmark_out="$tmp/kq.json" \
    --benchmark_out_format=json >"$tmp/kq.log" 2>&1 || { cat "$tmp/kq.log" >&2; return 1; }
  awk '
    /"run_type":/       { v = $2; gsub(/[",]/, "", v); type = v }
    /"error_occurred":/ { failed = 1 }
    /"real_time":/      { v = $2; gsub(/,/, "", v); t = v }
    /"time_unit":/      { v = $2; gsub(/[",]/, "", v); unit = v }
    /"passes":/         { v = $2; gsub(/,/, "", v); passes = v }
    /"check":/          { v = $2; gsub(/,/, "", v); check = v }
    /"cpu_ms":/         { v = $2; gsub(/,/, "", v); cpu = v }
    /^ *},?$/ {
      if (type == "iteration" && !failed && passes != "") {
        f = unit == "ns" ? 1e-6 : unit == "us" ? 1e-3 : unit == "s" ? 1e3 : 1
        printf "%.6f %s %s %s\n", t * f, cpu, passes, check
      }
      type = ""; failed = 0; passes = ""
    }' "$tmp/kq.json"
}

# Wall milliseconds of one run of a Lua script, less the start-up of lua5.4, and the processor
# milliseconds of its loops as the script measures them (os.clock): "ms cpu_ms". Its output goes to
# $tmp/out.
lua_run() {
  local t0 t1
  t0=$(date +%s%N)
  "${pin[@]}" lua5.4 "$1" >"$tmp/out" 2>"$tmp/lua.cpu"
  t1=$(date +%s%N)
  awk -v n="$((t1 - t0))" -v s="$startup_ns" -v cpu="$(cat "$tmp/lua.cpu")" \
    'BEGIN { d = (n - s) / 1e6; printf "%.6f %s\n", (d > 0 ? d : n / 1e6), cpu }'
}

# The best and the median of the runs (noise on a shared machine only ever adds time).
best() { sort -g | head -n 1; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

lua_script_of() {
  local base=${1%_g}
  case $base in
    call_dbl) echo "$here/lua/call_dbl.lua" ;;
    call_*) echo "$here/lua/call.lua" ;;
    *) echo "$here/lua/$base.lua" ;;
  esac
}

# Instructions counted by callgrind in the file $1 (inclusive of the toggled function, or total).
callgrind_total() { awk '/^summary:/ { print $2 }' "$1"; }

startup_ns=$(for ((i = 0; i < runs; i++)); do
  t0=$(date +%s%N); "${pin[@]}" lua5.4 -e ""; t1=$(date +%s%N); echo $((t1 - t0))
done | best)

lua_empty_ir=0
if [ "${KQ_BENCH_CALLGRIND:-0}" = 1 ]; then
  valgrind --tool=callgrind --callgrind-out-file="$tmp/lua0.cg" lua5.4 -e "" >/dev/null 2>&1
  lua_empty_ir=$(callgrind_total "$tmp/lua0.cg")
fi

cases=$("$bench" --benchmark_list_tests | sed 's|/.*||' | grep -E "$filter")
echo "== $runs interleaved rounds of kq_bench and lua5.4, each round every case once"
# Rounds in rotation: this host's speed changes from one stretch of seconds to the next, and a case
# whose runs all came one after the other could fall wholly into a slow stretch.
declare -A lua_state passes_of check_of
for name in $cases; do
  for f in kq.times lua.times kq.cpu lua.cpus; do : >"$tmp/$name.$f"; done
  lua_state[$name]=-
  [ -f "$(lua_script_of "$name")" ] && lua_state[$name]=ok
done
for ((r = 0; r < runs; r++)); do
  for name in $cases; do
    line=$(kq_run "$name")
    if [ -z "$line" ]; then
      echo "$name: kq_bench reported no result" >&2
      cat "$tmp/kq.log" >&2
      exit 1
    fi
    read -r ms cpu passes check <<<"$line"
    passes_of[$name]=$passes
    echo "$ms" >>"$tmp/$name.kq.times"
    echo "$cpu" >>"$tmp/$name.kq.cpu"
    if [ "${lua_state[$name]}" = ok ]; then
      script=$(lua_script_of "$name")
      read -r lms lcpu <<<"$(lua_run "$script")"
      echo "$lms" >>"$tmp/$name.lua.times"
      echo "$lcpu" >>"$tmp/$name.lua.cpus"
      got=$(cat "$tmp/out")
      if ! awk -v a="$got" -v b="$check" 'BEGIN { exit !(a + 0 == b + 0) }'; then
        echo "$script printed $got, expected $check" >&2
        lua_state[$name]=-
      fi
    fi
  done
  echo "  round $((r + 1)) of $runs done" >&2
done
rows=()
for name in $cases; do
  script=$(lua_script_of "$name")
  passes=${passes_of[$name]}
  kq_best=$(best <"$tmp/$name.kq.times")
  kq_med=$(median <"$tmp/$name.kq.times")
  kq_cpu=$(best <"$tmp/$name.kq.cpu")
  lua_best="-"
  lua_med="-"
  lua_cpu="-"
  if [ "${lua_state[$name]}" = ok ]; then
    lua_best=$(best <"$tmp/$name.lua.times")
    lua_med=$(median <"$tmp/$name.lua.times")
    lua_cpu=$(best <"$tmp/$name.lua.cpus")
  fi
  kq_ir="-"
  lua_ir="-"
  if [ "${KQ_BENCH_CALLGRIND:-0}" = 1 ]; then
    # Both sides with their outer counts divided by the same shrink factor.
    cg_passes=$(KQ_BENCH_SHRINK=$shrink valgrind --tool=callgrind --callgrind-out-file="$tmp/kq.cg" \
      --toggle-collect='kqvm::Vm::run_slice*' "$bench" --run "$name" 2>/dev/null)
    kq_ir=$(awk -v t="$(callgrind_total "$tmp/kq.cg")" -v p="$cg_passes" 'BEGIN { printf "%.0f", t / p }')
    if [ "${lua_state[$name]}" = ok ]; then
      valgrind --tool=callgrind --callgrind-out-file="$tmp/lua.cg" lua5.4 "$script" "$shrink" >/dev/null 2>&1
      lua_ir=$(awk -v t="$(callgrind_total "$tmp/lua.cg")" -v z="$lua_empty_ir" -v p="$cg_passes" \
        'BEGIN { printf "%.0f", (t - z) / p }')
    fi
  fi
  rows+=("$name $passes $kq_best $kq_med $lua_best $lua_med $kq_cpu $lua_cpu $kq_ir $lua_ir")
done

echo
echo "Best and median of $runs interleaved rounds, wall time. Lua's wall times are those of the process less the"
echo "start-up of lua5.4 ($(awk -v s="$startup_ns" 'BEGIN { printf "%.1f", s / 1e6 }') ms); ns/p is the best wall time per pass; cpu: the best processor"
echo "time of the loops (kq_bench: the run; Lua: os.clock around the script's loops) and its ratio."
[ "${KQ_BENCH_CALLGRIND:-0}" = 1 ] && echo "Ir/p: machine instructions per pass (callgrind)."
printf '%-14s %9s %8s %8s %7s %8s %8s %7s %6s %6s %8s %8s %6s %7s %7s\n' case passes "kq ms" "kq med" "kq ns/p" \
  "Lua ms" "Lua med" "Lua ns/p" ratio "r(med)" "kq cpu" "Lua cpu" "r(cpu)" "kq Ir/p" "Lua Ir/p"
for row in "${rows[@]}"; do
  read -r name passes kq_best kq_med lua_best lua_med kq_cpu lua_cpu kq_ir lua_ir <<<"$row"
  awk -v name="$name" -v passes="$passes" -v kb="$kq_best" -v km="$kq_med" -v lb="$lua_best" -v lm="$lua_med" \
      -v kc="$kq_cpu" -v lc="$lua_cpu" -v ki="$kq_ir" -v li="$lua_ir" 'BEGIN {
    kq_ns = kb * 1e6 / passes
    if (lb == "-") {
      printf "%-14s %9d %8.1f %8.1f %7.1f %8s %8s %7s %6s %6s %8.1f %8s %6s %7s %7s\n", name, passes, kb, km, kq_ns,
        "-", "-", "-", "-", "-", kc, "-", "-", ki, li
    } else {
      printf "%-14s %9d %8.1f %8.1f %7.1f %8.1f %8.1f %7.1f %5.2fx %5.2fx %8.1f %8.1f %5.2fx %7s %7s\n", name, passes, kb, km,
        kq_ns, lb, lm, lb * 1e6 / passes, kb / lb, km / lm, kc, lc, kc / lc, ki, li
    }
  }'
done
