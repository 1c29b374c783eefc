#!/usr/bin/env bash
# Builds file_io_bench (RelWithDebInfo) and measures, in one go and on the same files, a 100 MB sequential
# file written and read line by line and a random file written and read record by record through
# the built-ins, next to cat and dd copying the same files. Prints MB/s (10^6 bytes per second), and
# for PRINT # the lines per second next to dd writing the same file in blocks of one statement's
# bytes (every PRINT # is one statement whose bytes reach the file when it runs).
#   bench/file_io.sh [build-dir]   default build dir: build-file-bench in the checkout (-O2)
#   KQ_BENCH_RUNS=N                interleaved runs per case (default 3); the best is taken
#   KQ_BENCH_MB=N                  file size in MB (default 100)
#   KQ_BENCH_DIR=dir               where the files go (default a new directory in /tmp)
#   KQ_BENCH_BASELINE=binary       another file_io_bench (an older build) run in the same rounds;
#                                  its rows carry the suffix _base
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-file-bench}
runs=${KQ_BENCH_RUNS:-3}
mb=${KQ_BENCH_MB:-100}
work=$(mktemp -d "${KQ_BENCH_DIR:-/tmp}/kq-file-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== building file_io_bench (RelWithDebInfo) in $build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKQ_BENCH=ON &&
       cmake --build "$build" --target file_io_bench -j"$(nproc)"; } >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  exit 1
fi
tool=$build/bench/file_io_bench

# Milliseconds of a command's wall time.
wall_ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$@"
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))e-3
}

best() { sort -g | head -n 1; }

kq_ms() { "${2:-$tool}" "$1" "$work" "$mb" | awk '{ print $2 }'; }
baseline=${KQ_BENCH_BASELINE:-}

declare -A times
add() { times[$1]="${times[$1]:-} $2"; }

echo "== $runs interleaved runs per case, files of $mb MB in $work"
for ((r = 0; r < runs; r++)); do
  add write_seq "$(kq_ms write_seq)"
  add write_items "$(kq_ms write_items)"
  add read_seq "$(kq_ms read_seq)"
  add read_items "$(kq_ms read_items)"
  if [ -n "$baseline" ]; then
    add write_seq_base "$(kq_ms write_seq "$baseline")"
    add write_items_base "$(kq_ms write_items "$baseline")"
    add read_seq_base "$(kq_ms read_seq "$baseline")"
    add read_items_base "$(kq_ms read_items "$baseline")"
  fi
  add cat_seq "$(wall_ms sh -c "cat '$work/seq.txt' > '$work/copy'")"
  add dd_seq_line "$(wall_ms dd if="$work/seq.txt" of="$work/copy" bs=100 status=none)"
  add dd_seq_1m "$(wall_ms dd if="$work/seq.txt" of="$work/copy" bs=1M status=none)"
  add dd_write_line "$(wall_ms dd if=/dev/zero of="$work/copy" bs=100 count=$((mb * 10000)) status=none)"
  add write_rand "$(kq_ms write_rand)"
  add read_rand "$(kq_ms read_rand)"
  if [ -n "$baseline" ]; then
    add write_rand_base "$(kq_ms write_rand "$baseline")"
    add read_rand_base "$(kq_ms read_rand "$baseline")"
  fi
  add cat_rand "$(wall_ms sh -c "cat '$work/rand.dat' > '$work/copy'")"
  add dd_rand_record "$(wall_ms dd if="$work/rand.dat" of="$work/copy" bs=128 status=none)"
  rm -f "$work/copy"
done

bytes_seq=$(stat -c %s "$work/seq.txt")
bytes_rand=$(stat -c %s "$work/rand.dat")
echo
echo "Best of $runs runs; MB/s = 10^6 bytes per second of the file's size."
printf '%-16s %10s %10s   %s\n' case ms MB/s what
row() {
  local name=$1 bytes=$2 what=$3 ms
  ms=$(tr ' ' '\n' <<<"${times[$name]}" | grep . | best)
  awk -v n="$name" -v ms="$ms" -v b="$bytes" -v w="$what" \
    'BEGIN { printf "%-16s %10.1f %10.1f   %s\n", n, ms, b / 1e6 / (ms / 1e3), w }'
}
row write_seq "$bytes_seq" "PRINT #1, L\$ per line (99 characters + LF)"
row write_items "$bytes_seq" "PRINT #1, LEFT\$(L\$, 50); MID\$(L\$, 51) per line"
row read_seq "$bytes_seq" "LINE INPUT #1, L\$ per line, EOF(1) tested before each"
row read_items "$bytes_seq" "INPUT #1, L\$ per line (one item), EOF(1) tested before each"
if [ -n "$baseline" ]; then
  row write_seq_base "$bytes_seq" "the same, $baseline"
  row write_items_base "$bytes_seq" "the same, $baseline"
  row read_seq_base "$bytes_seq" "the same, $baseline"
  row read_items_base "$bytes_seq" "the same, $baseline"
fi
row cat_seq "$bytes_seq" "cat seq.txt > copy"
row dd_seq_line "$bytes_seq" "dd bs=100 (one line per read and write)"
row dd_seq_1m "$bytes_seq" "dd bs=1M"
row dd_write_line "$bytes_seq" "dd if=/dev/zero bs=100 (one write per line)"
row write_rand "$bytes_rand" "PUT #1, I& per 128-byte record (FIELD 32 AS R\$)"
row read_rand "$bytes_rand" "GET #1, I& per record, FIELD variable refreshed"
if [ -n "$baseline" ]; then
  row write_rand_base "$bytes_rand" "the same, $baseline"
  row read_rand_base "$bytes_rand" "the same, $baseline"
fi
row cat_rand "$bytes_rand" "cat rand.dat > copy"
row dd_rand_record "$bytes_rand" "dd bs=128 (one record per read and write)"
echo
printf '%-16s %10s %12s   %s\n' case ms lines/s what
lines() {
  local name=$1 what=$2 ms
  ms=$(tr ' ' '\n' <<<"${times[$name]}" | grep . | best)
  awk -v n="$name" -v ms="$ms" -v l="$((mb * 10000))" -v w="$what" \
    'BEGIN { printf "%-16s %10.1f %12.0f   %s\n", n, ms, l / (ms / 1e3), w }'
}
lines write_seq "PRINT #1, L\$ (99 characters + LF per statement)"
[ -n "$baseline" ] && lines write_seq_base "the same, $baseline"
lines write_items "PRINT #1, LEFT\$(L\$, 50); MID\$(L\$, 51) (the same bytes, two computed items)"
[ -n "$baseline" ] && lines write_items_base "the same, $baseline"
lines dd_write_line "dd if=/dev/zero bs=100: one 100-byte write per line"
